// The capture-mode setup tab over a stand-in source with segments, and the typed segment.
#include "tv3pages/setup_multi.h"

#include <gtest/gtest.h>

#include "engine_fakes.h"
#include "tv3pages/page_services.h"
#include "win/backend.h"
#include "win/window.h"

using namespace win;
using namespace tv3pages;
using namespace tv3pages::testing;

namespace {

constexpr int64_t kSecond = 27000000;
constexpr int64_t kPal = 1080000;  // one frame at 25 a second

VNTTimeBase Pal() {
  VNTTimeBase b{};
  b.duration.Clear();
  b.duration.f[0] = {kPal, 1};
  return b;
}

TEST(SegmentText, InOutAndLength) {
  struct Case {
    const char* text;
    int64_t in, out;
  };
  const Case cases[] = {
      {"00:00:10:00+00:00:05:00", 10 * kSecond, 15 * kSecond},
      {"00:00:10:00 - 00:00:05:00", 10 * kSecond, 5 * kSecond},
      {"  00:00:02:00  ", 2 * kSecond, -1},
      {"- 00:00:04:00", -1, 4 * kSecond},
      {"00:00:01:00 00:00:03:12", kSecond, 3 * kSecond + 12 * kPal},
      {"", -1, -1},
  };
  for (const Case& c : cases) {
    const SegmentText r = ParseSegment(c.text, Pal(), false);
    EXPECT_EQ(r.in, c.in) << c.text;
    EXPECT_EQ(r.out, c.out) << c.text;
  }
  EXPECT_EQ(SegmentLine(kSecond, 3 * kSecond, Pal(), false),
            "00:00:01:00\t-\t00:00:03:00\t:\t00:00:02:00");
  // No length when the segment would end before it starts.
  EXPECT_EQ(SegmentLine(3 * kSecond, kSecond, Pal(), false),
            "00:00:03:00\t-\t00:00:01:00\t:\t--:--:--:--");
}

class Host : public mfc::CWnd {
 public:
  Host() { CreateEx(0, "Static", "view", WS_POPUP | WS_VISIBLE, RECT{0, 0, 800, 560}, nullptr, 0); }
  ~Host() override { DestroyWindow(); }
};

TEST(SegmentDialog, OkOnlyForASegmentThatEndsAfterItStarts) {
  UseHeadless();
  Host host;
  CCaptureSegmentDlg dialog(&host, 2 * kSecond, 6 * kSecond, Pal(), false);
  ASSERT_TRUE(dialog.CreateIndirect(&CCaptureSegmentDlg::Template(), &host));
  EXPECT_EQ(dialog.GetDlgItemText(CCaptureSegmentDlg::IDC_TEXT), "00:00:02:00 - 00:00:06:00");
  EXPECT_EQ(dialog.in, 2 * kSecond);
  EXPECT_EQ(dialog.out, 6 * kSecond);
  EXPECT_TRUE(dialog.GetDlgItem(IDOK)->IsWindowEnabled());
  dialog.SetDlgItemText(CCaptureSegmentDlg::IDC_TEXT, "00:00:10:00-00:00:05:00");
  dialog.OnTextChanged();
  EXPECT_FALSE(dialog.GetDlgItem(IDOK)->IsWindowEnabled());
  dialog.SetDlgItemText(CCaptureSegmentDlg::IDC_TEXT, "00:00:10:00+00:00:05:00");
  dialog.OnTextChanged();
  EXPECT_TRUE(dialog.GetDlgItem(IDOK)->IsWindowEnabled());
  EXPECT_EQ(dialog.out, 15 * kSecond);
  dialog.DestroyWindow();
}

class SetupMultiTest : public ::testing::Test {
 protected:
  void SetUp() override {
    UseHeadless();
    Services().report_status = [](int s) { return s; };
    source.num = kPal;
    source.duration = 100 * kPal;
    source.info_flags = VNT_MI_INOUT_POINTS;
    source.info_controls = VNT_MI_POSITION_BUTTONS | VNT_MI_PLAY_STOP;
    ASSERT_TRUE(doc.AddSourceItem(&source, tv3app::SourceRow{}));
    item = const_cast<tv3app::CSrcDocModule*>(&doc.Sources().front());
  }
  void TearDown() override { ResetServices(); }
  CSetupMultiIOSrc* Open(uint32_t flags = kCaptureModeFlag) {
    PageContext c;
    c.doc = &doc;
    c.jm = &jm;
    page = MakeSetupPage(flags, c, item, &host);
    for (int i = 0; i < 3; ++i) PumpMessages();
    return dynamic_cast<CSetupMultiIOSrc*>(page.get());
  }
  void At(int frame) {
    page->slider.SetPos(frame);
    page->SetPosition(frame);
  }
  Log log;
  FakeJobs jm{&log};
  FakeSource source{&log, "capture.ts"};
  tv3app::CVantiroDoc doc;
  tv3app::CSrcDocModule* item = nullptr;
  Host host;
  std::unique_ptr<CSetupSrc> page;
};

TEST_F(SetupMultiTest, OnlyCaptureModeGivesTheSegmentPage) {
  EXPECT_EQ(Open(0), nullptr);
  ASSERT_TRUE(page);
  page.reset();
  EXPECT_NE(Open(), nullptr);
}

TEST_F(SetupMultiTest, WorkingPairsBecomeSegmentsWithATotal) {
  CSetupMultiIOSrc* p = Open();
  ASSERT_TRUE(p);
  for (auto [in, out] : {std::pair{10, 19}, std::pair{30, 34}, std::pair{50, 59}}) {
    At(in);
    p->SendMessage(WM_COMMAND, CSetupSrc::IDC_IN, 0);
    At(out);
    p->SendMessage(WM_COMMAND, CSetupSrc::IDC_OUT, 0);
    p->SendMessage(WM_COMMAND, CSetupMultiIOSrc::IDC_ADD_SEGMENT, 0);
  }
  ASSERT_EQ(source.segments.size(), 3u);
  // The out point ends a segment after its last frame.
  EXPECT_EQ(source.segments[0], (std::pair<int64_t, int64_t>{10 * kPal, 20 * kPal}));
  EXPECT_EQ(p->segments.GetText(1), "00:00:01:05\t-\t00:00:01:10\t:\t00:00:00:05");
  EXPECT_EQ(p->total.GetText(0), "Total:\t\t\t\t00:00:01:00");  // 10 + 5 + 10 frames
  // The working pair was cleared on the engine after each addition.
  EXPECT_EQ(source.in, -1);
  EXPECT_EQ(source.out, -1);

  // Deleting the first row selects the new first; deleting the second selects the first.
  p->segments.SetCurSel(0);
  p->SendMessage(WM_COMMAND, CSetupMultiIOSrc::IDC_DELETE, 0);
  EXPECT_EQ(source.segments.size(), 2u);
  EXPECT_EQ(p->segments.GetCurSel(), 0);
  EXPECT_FALSE(p->Enabled(CSetupMultiIOSrc::IDC_SEGMENT_UP));
  EXPECT_TRUE(p->Enabled(CSetupMultiIOSrc::IDC_SEGMENT_DOWN));
  p->SendMessage(WM_COMMAND, CSetupMultiIOSrc::IDC_SEGMENT_DOWN, 0);
  EXPECT_EQ(source.segments[1].first, 30 * kPal);
  EXPECT_EQ(p->segments.GetCurSel(), 1);
  p->SendMessage(WM_COMMAND, CSetupMultiIOSrc::IDC_DELETE, 0);
  EXPECT_EQ(p->segments.GetCurSel(), 0);
  ASSERT_EQ(source.segments.size(), 1u);
  EXPECT_EQ(source.segments[0].first, 50 * kPal);
}

TEST_F(SetupMultiTest, AnInPointAfterTheOutClearsThePairFirst) {
  CSetupMultiIOSrc* p = Open();
  ASSERT_TRUE(p);
  At(40);
  p->OnSetOut();
  EXPECT_EQ(source.out, 41 * kPal);
  At(60);
  p->OnSetIn();
  // The pair was cleared before the in point went in: no out point is left behind it.
  EXPECT_EQ(source.in, 60 * kPal);
  EXPECT_EQ(source.out, -1);
}

TEST_F(SetupMultiTest, TypedSegmentsAndKeyCommands) {
  CSetupMultiIOSrc* p = Open();
  ASSERT_TRUE(p);
  p->enterSegment = [](int64_t* in, int64_t* out) {
    *in = 2 * kSecond;
    *out = 4 * kSecond;
    return true;
  };
  p->SendMessage(WM_COMMAND, CSetupMultiIOSrc::IDC_ENTER_SEGMENT, 0);
  ASSERT_EQ(source.segments.size(), 1u);
  EXPECT_EQ(source.segments[0].second, 4 * kSecond);
  // Shift+Ctrl+Alt letters: C and D walk the list round, J sets play speed 8.
  EXPECT_TRUE(p->OnKeyCommand('D'));
  EXPECT_EQ(p->segments.GetCurSel(), 0);
  EXPECT_TRUE(p->OnKeyCommand('C'));
  EXPECT_EQ(p->segments.GetCurSel(), 0);
  EXPECT_TRUE(p->OnKeyCommand('J'));
  EXPECT_EQ(source.speeds.back(), 8);
  EXPECT_TRUE(p->OnKeyCommand('Q'));
  EXPECT_EQ(source.speeds.back(), 6);
  EXPECT_FALSE(p->OnKeyCommand('Z'));
}

TEST_F(SetupMultiTest, AnOpenSegmentMakesTheTotalUnknown) {
  source.has_duration = false;
  source.segments = {{kSecond, 3 * kSecond}, {-1, 5 * kSecond}};
  CSetupMultiIOSrc* p = Open();
  ASSERT_TRUE(p);
  EXPECT_EQ(p->total.GetText(0), "Total:\t\t\t\t--:--:--;--");
  source.segments.pop_back();
  p->RebuildSegmentList();
  EXPECT_EQ(p->total.GetText(0), "Total:\t\t\t\t00:00:02:00");
}

}  // namespace

namespace {

// A larger page keeps the segment page's arrangement: the picture takes the new room, the
// controls under it follow it down and stay centred under it, the segment buttons and the
// total line keep their distance from its right edge, and the segment list fills the space
// between them.
TEST_F(SetupMultiTest, AResizedPageKeepsItsArrangement) {
  CSetupMultiIOSrc* p = Open();
  ASSERT_TRUE(p);
  auto at = [&](int id) {
    RECT r{};
    if (win::mfc::CWnd* c = p->GetDlgItem(id)) {
      c->GetWindowRect(&r);
      p->ScreenToClient(&r);
    }
    return r;
  };
  RECT client;
  p->GetClientRect(&client);
  p->OnResize(client.right, client.bottom);
  const RECT pic0 = at(CSetupSrc::IDC_PICTURE), in0 = at(CSetupSrc::IDC_IN),
             update0 = at(CSetupMultiIOSrc::IDC_UPDATE), total0 = at(CSetupMultiIOSrc::IDC_TOTAL);
  p->MoveWindow(0, 0, client.right + 200, client.bottom + 100, TRUE);
  p->OnResize(client.right + 200, client.bottom + 100);
  const RECT pic = at(CSetupSrc::IDC_PICTURE), in = at(CSetupSrc::IDC_IN),
             update = at(CSetupMultiIOSrc::IDC_UPDATE), total = at(CSetupMultiIOSrc::IDC_TOTAL),
             segments = at(CSetupMultiIOSrc::IDC_SEGMENTS);
  EXPECT_EQ(pic.right - pic0.right, 200);
  EXPECT_EQ(pic.bottom - pic0.bottom, 100);
  // Group one: down with the picture's bottom, centred: half the new width to the right.
  EXPECT_EQ(in.top - in0.top, 100);
  EXPECT_EQ(in.left - in0.left, 100);
  // Group two and the total line: along with the picture's right edge.
  EXPECT_EQ(update.left - update0.left, 200);
  EXPECT_EQ(update.top, update0.top);
  EXPECT_EQ(total.left - total0.left, 200);
  EXPECT_EQ(total.bottom, pic.bottom);
  // The segment list between group two and the total line.
  EXPECT_EQ(segments.top, update.bottom);
  EXPECT_EQ(segments.bottom, total.top);
}

}  // namespace
