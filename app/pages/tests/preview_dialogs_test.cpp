// The picture window's zoom steps, the test-encode dialog's durations and start, and the
// error list with its shortened file names.
#include "tv3pages/preview_dialogs.h"

#include <gtest/gtest.h>

#include "engine_fakes.h"
#include "tv3app/registry_key.h"
#include "tv3pages/filter_pages.h"
#include "tv3pages/page_services.h"
#include "tv3test/support.h"
#include "win/backend.h"
#include "win/window.h"

using namespace win;
using namespace tv3pages;
using namespace tv3pages::testing;

namespace {

// The window lives exactly as long as the object. Declared before a dialog in a test, it outlives
// that dialog and can serve as its parent.
class Host : public mfc::CWnd {
 public:
  Host() { CreateEx(0, "Static", "view", WS_POPUP | WS_VISIBLE, RECT{0, 0, 700, 500}, nullptr, 0); }
  ~Host() override { DestroyWindow(); }
};

TEST(PreviewTimes, TicksAsTime) {
  EXPECT_EQ(FormatTicksAsTime(-1), "--:--:--");
  // Time runs at 27,000,000 ticks a second, and 3723 seconds are 3600 + 2 * 60 + 3. A negative
  // count means no time and gives dashes.
  EXPECT_EQ(FormatTicksAsTime(int64_t{27000000} * 3723), "01:02:03");
  // Past 48 hours the time is not shown.
  EXPECT_EQ(FormatTicksAsTime(int64_t{27000000} * 3600 * 49), "00:00:00");
  // The limit itself is still shown; 49 hours already falls back to zeros.
  EXPECT_EQ(FormatTicksAsTime(int64_t{27000000} * 3600 * 48), "48:00:00");
}

TEST(PreviewTimes, TestDurationsFollowTheSourceLength) {
  struct Case {
    int64_t seconds;
    std::vector<std::string> texts;
  };
  // The steps 5 and 15 appear only while they are shorter than the source, and the last choice is
  // the source's length, at most 30. So 22 gives 5, 15, 22, while 5 gives a single 5 and not a
  // duplicate, and an hour ends at 30.
  const Case cases[] = {
      {22, {"5", "15", "22"}},
      {10, {"5", "10"}},
      {0, {"0"}},
      {5, {"5"}},
      {16, {"5", "15", "16"}},
      {30, {"5", "15", "30"}},
      {3600, {"5", "15", "30"}},
  };
  for (const Case& c : cases) {
    std::vector<std::string> texts;
    for (const DurationChoice& d : TestDurations(c.seconds)) {
      texts.push_back(d.text);
      EXPECT_EQ(std::to_string(d.seconds), d.text);
    }
    EXPECT_EQ(texts, c.texts) << c.seconds;
  }
}

TEST(PictureWindow, ZoomStepsSkipMinusOneAndStartFromTheFittingStep) {
  UseHeadless();
  Host host;
  CScrWindow w;
  ASSERT_TRUE(w.Create(&host, 1821));
  w.MoveWindow(0, 0, 100, 100, TRUE);
  const SIZE picture{150, 100};  // two thirds fit: the fitting step is -2
  w.SetPictureSize(&picture);
  EXPECT_EQ(w.FitStep(), -2);
  struct Case {
    double from;
    bool in;
    double to;
  };
  // There is no step -1, so going out from 1 lands on -2 and going in from -2 lands on 1. From 0
  // the count starts at the fitting step -2: in gives 1, out gives -3. At 11 and -11 a further
  // step changes nothing.
  const Case cases[] = {{1, false, -2}, {-2, true, 1},  {2, false, 1},
                        {-3, true, -2}, {0, true, 1},   {0, false, -3},
                        {3, true, 4},   {11, true, 11}, {-11, false, -11}};
  for (const Case& c : cases) {
    w.SetZoom(c.from);
    if (c.in)
      w.ZoomIn();
    else
      w.ZoomOut();
    EXPECT_EQ(w.Zoom(), c.to) << c.from << (c.in ? " in" : " out");
  }
  // Scrolling stays inside the zoomed picture.
  w.SetZoom(2);
  // At zoom 2 the 150 wide picture is 300 wide, so x stops where the picture's right edge meets
  // the client's, at 300 less the client width. The negative y becomes 0.
  w.ScrollToPoint(POINT{1000, -5});
  RECT client;
  w.GetClientRect(&client);
  EXPECT_EQ(w.ScrollPosition().x, 300 - client.right);
  EXPECT_EQ(w.ScrollPosition().y, 0);
  w.DestroyWindow();
}

TEST(ErrorList, LongNamesKeepTheirEnd) {
  // A fixed 7 per byte makes the results countable: a width of 140 holds 20 bytes, three for the
  // dots and 17 for the end of the path.
  auto measure = [](const std::string& s) { return int(s.size()) * 7; };
  EXPECT_EQ(ShortenFromStart("short.ts", 100, measure), "short.ts");
  const std::string path = "/media/archive/2026/december/evening news/clip 0042.ts";
  const std::string shown = ShortenFromStart(path, 140, measure);
  EXPECT_EQ(shown.substr(0, 3), "...");
  EXPECT_LE(measure(shown), 140);
  EXPECT_EQ(path.substr(path.size() - (shown.size() - 3)), shown.substr(3));
  // One more character would not have fitted.
  EXPECT_GT(measure("..." + path.substr(path.size() - (shown.size() - 2))), 140);
  // Several bytes of one character go together.
  const std::string wide = "\xC3\xA9\xC3\xA9\xC3\xA9\xC3\xA9\xC3\xA9\xC3\xA9.ts";
  const std::string cut = ShortenFromStart(wide, 70, measure);
  // Byte 3 is the first one after the dots. UTF-8 continuation bytes have 10 as their top bits, so
  // this one must begin a character.
  EXPECT_EQ((static_cast<unsigned char>(cut[3]) & 0xC0) != 0x80, true) << cut;
}

TEST(ErrorList, CollectsShowsOnceAndListsOnlyNamedFiles) {
  UseHeadless();
  CErrorList errors;
  std::vector<CErrorList::Entry> shown;
  int shows = 0;
  // Takes the place of the display and copies the entries, since the list is emptied by
  // ShowAndClear.
  errors.shower = [&](const std::vector<CErrorList::Entry>& e) {
    shown = e;
    ++shows;
  };
  errors.Add("a.ts", "The file cannot be read.");
  errors.Add("", "No file named.");
  errors.Add("b.ts", "The stream is not supported.");
  errors.ShowAndClear();
  EXPECT_EQ(shows, 1);
  // The entry without a file name is handed over too; it is the dialog that leaves it out.
  ASSERT_EQ(shown.size(), 3u);
  EXPECT_TRUE(errors.Entries().empty());
  errors.ShowAndClear();  // nothing left: nothing shown
  EXPECT_EQ(shows, 1);

  Host host;
  CErrorListDlg dialog(shown, &host);
  ASSERT_TRUE(dialog.CreateIndirect(&CErrorListDlg::Template(), &host));
  // List rows and entries differ from here on: "b.ts" is row 1 but entry 2, so a row must lead to
  // its own entry for the right message to appear.
  ASSERT_EQ(dialog.list.GetCount(), 2);
  EXPECT_EQ(dialog.list.GetText(1), "b.ts");
  EXPECT_EQ(dialog.GetDlgItemText(CErrorListDlg::IDC_MESSAGE), "The file cannot be read.");
  dialog.list.SetCurSel(1);
  // SetCurSel sends no notification by itself, so the test sends what a user's click would cause.
  dialog.SendMessage(WM_COMMAND, MAKEWPARAM(CErrorListDlg::IDC_LIST, LBN_SELCHANGE), 0);
  EXPECT_EQ(dialog.GetDlgItemText(CErrorListDlg::IDC_MESSAGE), "The stream is not supported.");
  dialog.DestroyWindow();
}

TEST(TestEncode, DurationsAndStartFollowTheChosenSource) {
  UseHeadless();
  tv3test::ScopedRegistry registry;
  Log log;
  FakeSource longer(&log, "long.ts"), shorter(&log, "short.ts"), unknown(&log, "live.ts");
  longer.duration = int64_t{27000000} * 22;
  shorter.duration = int64_t{27000000} * 10;
  unknown.has_duration = false;
  tv3app::CVantiroDoc doc;
  // The order of adding gives the rows of the source box: 0 is 22 seconds long, 1 is 10 seconds, 2
  // has no known length.
  for (FakeSource* s : {&longer, &shorter, &unknown}) ASSERT_TRUE(doc.AddSourceItem(s, {}));
  // Both settings must be stored before the dialog is created, because it reads them while it
  // fills its controls.
  tv3app::CVantiroCfgMgr::SetValue(CTestEncodeDlg::kStartSetting, 12);
  tv3app::CVantiroCfgMgr::SetValue(CTestEncodeDlg::kDurationSetting, 0);
  Host host;
  CTestEncodeDlg dialog(&doc, &host, 0);
  ASSERT_TRUE(dialog.CreateIndirect(&CTestEncodeDlg::Template(), &host));
  ASSERT_EQ(dialog.sources.GetCount(), 3);
  EXPECT_EQ(dialog.sources.GetCurSel(), 0);
  ASSERT_EQ(dialog.durations.GetCount(), 3);  // 5, 15 and 22 seconds
  // 22 - 5 leaves 17 seconds to start in: the stored 12 is kept.
  EXPECT_TRUE(dialog.start.IsWindowEnabled());
  EXPECT_EQ(dialog.start.GetPos(), 12);
  EXPECT_EQ(dialog.GetDlgItemText(CTestEncodeDlg::IDC_START_TEXT), "00:00:12");
  // 15 seconds leave 7: 12 is past the range and the start goes to 0.
  dialog.durations.SetCurSel(1);
  dialog.SendMessage(WM_COMMAND, MAKEWPARAM(CTestEncodeDlg::IDC_DURATIONS, CBN_SELCHANGE), 0);
  EXPECT_EQ(dialog.start.GetPos(), 0);
  // Another source rebuilds the list: nothing of the first remains.
  dialog.sources.SetCurSel(1);
  dialog.SendMessage(WM_COMMAND, MAKEWPARAM(CTestEncodeDlg::IDC_SOURCES, CBN_SELCHANGE), 0);
  ASSERT_EQ(dialog.durations.GetCount(), 2);
  // The item data carries the duration in seconds, so the choice need not be read back from its
  // text.
  EXPECT_EQ(dialog.durations.GetItemData(1), 10u);
  EXPECT_FALSE(dialog.start.IsWindowEnabled());
  dialog.sources.SetCurSel(2);
  dialog.SendMessage(WM_COMMAND, MAKEWPARAM(CTestEncodeDlg::IDC_SOURCES, CBN_SELCHANGE), 0);
  ASSERT_EQ(dialog.durations.GetCount(), 1);
  // An unknown length is treated like one of 0 seconds: a single choice of 0, with no room to move
  // the start.
  EXPECT_EQ(dialog.durations.GetItemData(0), 0u);
  EXPECT_FALSE(dialog.start.IsWindowEnabled());
  // The chosen row is already stored while the dialog is still open.
  EXPECT_EQ(tv3app::CVantiroCfgMgr::GetValue(CTestEncodeDlg::kSourceSetting, 9), 2u);
  dialog.DestroyWindow();
}

}  // namespace
