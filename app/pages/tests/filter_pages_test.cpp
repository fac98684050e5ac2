// The filter pages' rules apart from the engine: the source timeline, the preview window's
// sizing, and the audio pages' playing and clean-up over stand-in engine objects.
#include "tv3pages/filter_pages.h"

#include <gtest/gtest.h>

#include <memory>
#include <string>
#include <vector>

#include "engine_fakes.h"
#include "tv3app/document.h"
#include "tv3pages/page_services.h"
#include "win/backend.h"
#include "win/window.h"

using namespace win;
using namespace tv3pages;

using namespace tv3pages::testing;

namespace {

// A parameterised case's test name: its description with spaces as underscores.
template <class Case>
std::string CaseName(const ::testing::TestParamInfo<Case>& info) {
  std::string n = info.param.what;
  for (char& ch : n)
    if (ch == ' ') ch = '_';
  return n;
}

// ---- timeline

struct TimelineCase {
  const char* what;
  bool has_duration;
  int64_t duration;
  bool has_video;
  int64_t num, den, in, out;
  int64_t want_duration;
  BOOL want_time_base;
  int want_steps, want_in, want_out_last;
};

class TimelineTest : public ::testing::TestWithParam<TimelineCase> {};

TEST_P(TimelineTest, StepsAndPointsFollowTheTimeBase) {
  const TimelineCase& c = GetParam();
  Log log;
  FakeSource s(&log, "a.ts");
  s.has_duration = c.has_duration;
  s.duration = c.duration;
  s.has_video = c.has_video;
  s.num = c.num;
  s.den = c.den;
  s.in = c.in;
  s.out = c.out;
  CSrcTimeline t;
  EXPECT_EQ(t.inPoint, -1);
  t.Load(&s);
  EXPECT_EQ(t.valid, 1);
  EXPECT_EQ(t.duration, c.want_duration);
  EXPECT_EQ(t.hasTimeBase, c.want_time_base);
  EXPECT_EQ(t.stepCount, c.want_steps);
  EXPECT_EQ(t.inIndex, c.want_in);
  EXPECT_EQ(t.outLastIndex, c.want_out_last);
}

constexpr int64_t kSecond = 27000000;
INSTANTIATE_TEST_SUITE_P(Sources, TimelineTest,
                         ::testing::Values(
                             // 4 s at 29.97: 119.88 frames round to 120; in at 1 s is frame 30, out
                             // at 2 s ends with frame 59.
                             TimelineCase{"ntsc", true, 4 * kSecond, true, 900900, 1, kSecond,
                                          2 * kSecond, 4 * kSecond, TRUE, 120, 30, 59},
                             // The same rate as a fraction: 2702700 / 3 ticks.
                             TimelineCase{"fraction", true, 4 * kSecond, true, 2702700, 3, -1, -1,
                                          4 * kSecond, TRUE, 120, 0, -1},
                             // Sound only: steps of 1/100 second.
                             TimelineCase{"no video", true, 3 * kSecond, false, 900900, 1, -1, -1,
                                          3 * kSecond, FALSE, 300, 0, -1},
                             // A time base of 0/1 counts as none.
                             TimelineCase{"zero base", true, kSecond, true, 0, 1, -1, -1, kSecond,
                                          FALSE, 100, 0, -1},
                             // A numerator of 0 with another denominator: every quotient is 0.
                             TimelineCase{"zero numerator", true, kSecond, true, 0, 5, kSecond,
                                          kSecond, kSecond, TRUE, 0, 0, -1},
                             TimelineCase{"unknown", false, 5 * kSecond, true, 900900, 1, -1, -1,
                                          kUnknownDuration, TRUE, 2589411, 0, -1},
                             TimelineCase{"zero", true, 0, true, 900900, 1, -1, -1,
                                          kUnknownDuration, TRUE, 2589411, 0, -1},
                             TimelineCase{"one tick", true, 1, true, 900900, 1, -1, -1,
                                          kUnknownDuration, TRUE, 2589411, 0, -1},
                             TimelineCase{"negative", true, -40, true, 900900, 1, -1, -1,
                                          kUnknownDuration, TRUE, 2589411, 0, -1}),
                         CaseName<TimelineCase>);

TEST(Timeline, PositionsBecomeTicks) {
  CSrcTimeline t;
  t.timeBase.duration.f[0] = {2702700, 3};
  EXPECT_EQ(t.TimeOf(0), 0);
  EXPECT_EQ(t.TimeOf(30), 27027000);
  // 2^31 - 1 frames need 64 bits.
  EXPECT_EQ(t.TimeOf(2147483647), int64_t{2147483647} * 900900);
  t.timeBase.duration.f[0] = {5, 0};
  EXPECT_EQ(t.TimeOf(10), 0);
}

// ---- the preview window's sizing

PreviewGeometry Geometry(bool stacked) {
  PreviewGeometry g;
  g.W0 = 420;
  g.H0 = 400;
  g.w0 = 180;
  g.h0 = 135;
  g.stacked = stacked;
  return g;
}

struct SizingCase {
  const char* what;
  bool stacked;
  int side;
  RECT drag;
  RECT want;
};

class SizingTest : public ::testing::TestWithParam<SizingCase> {};

TEST_P(SizingTest, TheWindowKeepsThePicturesProportions) {
  const SizingCase& c = GetParam();
  const RECT r = Geometry(c.stacked).Sizing(c.side, c.drag, 1600, 1000);
  EXPECT_EQ(r.left, c.want.left);
  EXPECT_EQ(r.top, c.want.top);
  EXPECT_EQ(r.right, c.want.right);
  EXPECT_EQ(r.bottom, c.want.bottom);
}

// Outside the pictures: 60 across, 130 down. Stacked the pictures measure 180 x 270 at the
// smallest, side by side 360 x 135.
INSTANTIATE_TEST_SUITE_P(
    Sides, SizingTest,
    ::testing::Values(
        // Right edge to 780: pictures 720 wide, so 540 high side by side.
        SizingCase{"right", false, 2, {100, 100, 880, 300}, {100, 100, 880, 100 + 130 + 270}},
        SizingCase{"left", false, 1, {100, 100, 880, 300}, {100, 100, 880, 100 + 400}},
        // The bottom edge to a height of 670: pictures 540 high, 1440 wide.
        SizingCase{"bottom", false, 6, {0, 0, 10, 670}, {0, 0, 1500, 670}},
        SizingCase{"top", false, 3, {0, 30, 10, 700}, {0, 30, 1500, 700}},
        SizingCase{"top left", false, 4, {0, 0, 780, 50}, {0, 50 - 400, 780, 50}},
        SizingCase{"bottom left", false, 7, {100, 0, 880, 10}, {100, 0, 880, 400}},
        // Stacked, dragged wider: 240 across means pictures 180 x 270.
        SizingCase{"stacked right", true, 2, {0, 0, 240, 10}, {0, 0, 240, 400}},
        SizingCase{"stacked bottom right", true, 8, {0, 0, 420, 10}, {0, 0, 420, 130 + 540}},
        // Too small: back to the layout's smallest window.
        SizingCase{"too narrow", false, 2, {0, 0, 200, 10}, {0, 0, 420, 265}},
        SizingCase{"stacked too low", true, 6, {0, 0, 10, 200}, {0, 0, 240, 400}},
        // Wider than the desktop allows in height: the height stops at the desktop's and the
        // width follows it.
        SizingCase{"desktop", false, 2, {0, 0, 3000, 10}, {0, 0, 60 + 870 * 360 / 135, 1000}},
        // An unknown side changes nothing.
        SizingCase{"none", false, 9, {1, 2, 3, 4}, {1, 2, 3, 4}}),
    CaseName<SizingCase>);

TEST(PreviewGeometry, NothingHappensBeforeTheWindowIsMeasured) {
  PreviewGeometry g;
  const RECT r = g.Sizing(2, RECT{0, 0, 5, 5}, 1600, 1000);
  EXPECT_EQ(r.right, 5);
  EXPECT_EQ(r.bottom, 5);
}

TEST(PreviewGeometry, PicturesGoOneAboveTheOtherOnlyWhereThatMakesThemLarger) {
  PreviewGeometry g = Geometry(false);
  RECT a, b;
  // A wide area: side by side, 20 pixels apart.
  EXPECT_FALSE(g.PlacePictures(RECT{10, 20, 810, 320}, &a, &b));
  EXPECT_EQ(a.left, 10);
  EXPECT_EQ(b.left, a.right + 20);
  EXPECT_EQ(b.top, a.top);
  EXPECT_EQ(a.right - a.left, 390);
  EXPECT_EQ(a.bottom - a.top, 292);
  // A tall area: stacked.
  EXPECT_TRUE(g.PlacePictures(RECT{0, 0, 400, 900}, &a, &b));
  EXPECT_EQ(b.top, a.bottom + 20);
  EXPECT_EQ(b.left, a.left);
  EXPECT_EQ(a.right - a.left, 400);
  EXPECT_EQ(a.bottom - a.top, 300);
  EXPECT_EQ(g.MinTrack().cx, 420);
  EXPECT_EQ(g.MinTrack().cy, 200);
  EXPECT_EQ(Geometry(true).MinTrack().cx, 210);
}

// ---- audio pages

class Host : public mfc::CWnd {
 public:
  Host() { CreateEx(0, "Static", "view", WS_POPUP | WS_VISIBLE, RECT{0, 0, 800, 560}, nullptr, 0); }
  ~Host() override { DestroyWindow(); }
};

class AudioPageTest : public ::testing::Test {
 protected:
  void SetUp() override {
    UseHeadless();
    Services().compile_config_list = [](CVNTPropertyList*, int) { return 0; };
    Services().report_status = [this](int s) {
      if (s) reported.push_back(s);
      return s;
    };
    FilterHooks() = FilterPageHooks();
  }
  void TearDown() override {
    ResetServices();
    FilterHooks() = FilterPageHooks();
  }
  static void Settle() {
    for (int i = 0; i < 5; ++i) PumpMessages();
  }
  // The document's source with its one filter, the audio page open on it over host at the
  // preview position, settled.
  void OpenAudioPage(tv3app::CVantiroDoc* doc, JobManager* jm, FakeSource* source,
                     FakeFilter* filter, Host* host, std::unique_ptr<CFilterPage>* page,
                     int preview_position = 0) {
    ASSERT_TRUE(doc->AddSourceItem(source, tv3app::SourceRow{}));
    ASSERT_TRUE(doc->AddFilterItem(source, filter, false));
    auto* item = const_cast<tv3app::CSrcDocModule*>(&doc->Sources().front());
    item->preview_position = preview_position;
    *page = OpenFilterPage(2, Context(doc, jm), item, nullptr, host);
    ASSERT_TRUE(*page);
    Settle();
  }
  PageContext Context(tv3app::CVantiroDoc* doc, JobManager* jm) {
    PageContext c;
    c.doc = doc;
    c.jm = jm;
    c.confirm = false;
    return c;
  }
  std::vector<int> reported;
};

TEST_F(AudioPageTest, PlayTimesGiveTheirLengthsFromTheSliderPosition) {
  Log log;
  FakeJobs jm(&log);
  FakeSource source(&log, "a");
  FakeFilter gain;
  tv3app::CVantiroDoc doc;
  Host host;
  std::unique_ptr<CFilterPage> page;
  // Two seconds in.
  ASSERT_NO_FATAL_FAILURE(OpenAudioPage(&doc, &jm, &source, &gain, &host, &page, 20));
  auto* audio = dynamic_cast<CFilterAudio*>(page.get());
  ASSERT_TRUE(audio);
  EXPECT_EQ(audio->stepCount, 40);
  EXPECT_EQ(audio->slider.GetPos(), 20);
  ASSERT_EQ(page->FilterCount(), 1);
  EXPECT_EQ(audio->Preview(), &jm.preview);

  const int64_t lengths[4] = {54000000, 135000000, 270000000, 405000000};
  for (int entry = 0; entry < 4; ++entry) {
    audio->playTimes.SetCurSel(entry);
    page->SendMessage(WM_COMMAND, CFilterAudio::IDC_PLAY_UNFILTERED, 0);
    EXPECT_EQ(source.played_length, lengths[entry]) << entry;
    EXPECT_EQ(source.played_start, 2 * kSecond) << entry;
  }
  // The buttons come back after playing, the filtered one as it was.
  EXPECT_TRUE(page->Enabled(CFilterAudio::IDC_PLAY_UNFILTERED));
  EXPECT_TRUE(page->Enabled(CFilterAudio::IDC_PLAY_FILTERED));
  page->SendMessage(WM_COMMAND, CFilterAudio::IDC_PLAY_FILTERED, 0);
  EXPECT_EQ(jm.preview.played_length, lengths[3]);
  EXPECT_EQ(CFilterAudio::PlayLength(4), 60 * kSecond);

  // No play time chosen: nothing plays.
  source.played_length = -1;
  audio->playTimes.SetCurSel(-1);
  page->SendMessage(WM_COMMAND, CFilterAudio::IDC_PLAY_UNFILTERED, 0);
  EXPECT_EQ(source.played_length, -1);
  EXPECT_TRUE(reported.empty());
}

TEST_F(AudioPageTest, AFailedPlayIsReportedAndClosesThePageWhichGivesEverythingBack) {
  Log log;
  FakeJobs jm(&log);
  FakeSource source(&log, "a");
  source.play_status = 0x40007;
  FakeFilter gain;
  tv3app::CVantiroDoc doc;
  Host host;
  std::unique_ptr<CFilterPage> page;
  ASSERT_NO_FATAL_FAILURE(OpenAudioPage(&doc, &jm, &source, &gain, &host, &page));
  log.calls.clear();
  page->SendMessage(WM_COMMAND, CFilterAudio::IDC_PLAY_UNFILTERED, 0);
  Settle();
  EXPECT_EQ(reported, std::vector<int>{0x40007});
  EXPECT_TRUE(page->closing);
  EXPECT_FALSE(page->m_hWnd && IsWindow(page->m_hWnd));
  // Closed before given back; the page's own source is closed but stays the engine's.
  EXPECT_EQ(log.Joined(), "a.play a.close preview.close preview.release");
}

TEST_F(AudioPageTest, RemovingTheLastFilterClosesItsPreview) {
  Log log;
  FakeJobs jm(&log);
  FakeSource source(&log, "a");
  FakeFilter gain;
  tv3app::CVantiroDoc doc;
  Host host;
  std::unique_ptr<CFilterPage> page;
  ASSERT_NO_FATAL_FAILURE(OpenAudioPage(&doc, &jm, &source, &gain, &host, &page));
  log.calls.clear();
  page->SendMessage(WM_COMMAND, CFilterPage::IDC_REMOVE, 0);
  Settle();
  EXPECT_EQ(page->FilterCount(), 0);
  EXPECT_TRUE(doc.Sources().front().filters.empty());
  EXPECT_FALSE(page->Enabled(CFilterAudio::IDC_PLAY_FILTERED));
  EXPECT_EQ(log.Joined(), "preview.close preview.release");
  EXPECT_EQ(dynamic_cast<CFilterAudio*>(page.get())->Preview(), nullptr);
}

TEST_F(AudioPageTest, AFailedRemovalStillTakesTheFilterOutOfTheTreeThenCloses) {
  Log log;
  FakeJobs jm(&log);
  jm.remove_status = 0x40002;
  FakeSource source(&log, "a");
  FakeFilter gain;
  tv3app::CVantiroDoc doc;
  Host host;
  std::unique_ptr<CFilterPage> page;
  ASSERT_NO_FATAL_FAILURE(OpenAudioPage(&doc, &jm, &source, &gain, &host, &page));
  page->SendMessage(WM_COMMAND, CFilterPage::IDC_REMOVE, 0);
  EXPECT_EQ(page->FilterCount(), 0);
  // The engine kept it, so does the document.
  EXPECT_EQ(doc.Sources().front().filters.size(), 1u);
  Settle();
  EXPECT_EQ(reported, std::vector<int>{0x40002});
  EXPECT_TRUE(page->closing);
}

}  // namespace
