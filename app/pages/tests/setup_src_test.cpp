// The source's setup tab over a stand-in source on a simulated clock: scrubbing, wrap-around,
// in and out points, playing in a loop between them, held step buttons and the shuttle.
#include "tv3pages/setup_src.h"

#include <gtest/gtest.h>

#include "engine_fakes.h"
#include "tv3pages/page_services.h"
#include "tv3pages/wizard.h"
#include "win/backend.h"
#include "win/controls.h"
#include "win/window.h"

using namespace win;
using namespace tv3pages;
using namespace tv3pages::testing;

namespace {

// 27,000,000 ticks * 1001 / 30000 = 900,900, so frame positions are whole numbers of ticks and can
// be compared exactly.
constexpr int64_t kFrame = 900900;  // ticks of one frame at 29.97

class Host : public mfc::CWnd {
 public:
  Host() { CreateEx(0, "Static", "view", WS_POPUP | WS_VISIBLE, RECT{0, 0, 800, 560}, nullptr, 0); }
  ~Host() override { DestroyWindow(); }
};

// Gives each test one source of 100 frames in a document and a clock that moves only when the test
// moves it. The pages are locals of the test bodies, so they are gone before TearDown takes the
// clock away and before the document and host are destroyed.
class SetupSrcTest : public ::testing::Test {
 protected:
  void SetUp() override {
    UseHeadless();
    Services().report_status = [](int s) { return s; };
    // The page reads the time through this hook. It returns the member, so adding to now makes
    // time pass without waiting.
    PageClock() = [this] { return now; };
    source.duration = 100 * kFrame;
    source.info_flags = VNT_MI_INOUT_POINTS;
    source.info_controls = VNT_MI_POSITION_BUTTONS | VNT_MI_PLAY_STOP;
    ASSERT_TRUE(doc.AddSourceItem(&source, tv3app::SourceRow{}));
    // The page writes to the row, for example its preview position, but the document hands its
    // rows out as const. The pointer is good only while the document keeps this row.
    item = const_cast<tv3app::CSrcDocModule*>(&doc.Sources().front());
  }
  void TearDown() override {
    // The clock function holds this fixture's address and must not outlive it.
    PageClock() = nullptr;
    ResetServices();
  }
  // Returns null when the window cannot be created, so callers check the page first. Messages are
  // pumped in several rounds, so that those posted during creation, and those they post in turn,
  // are handled before the test looks at the page.
  std::unique_ptr<CSetupSrc> Open() {
    PageContext c;
    c.doc = &doc;
    c.jm = &jm;
    c.confirm = false;
    auto page = std::make_unique<CSetupSrc>(c, item, &host);
    if (!page->CreatePage(&host)) return nullptr;
    for (int i = 0; i < 3; ++i) PumpMessages();
    return page;
  }
  // SetPos alone sends no notification, so the scroll message of a dragged thumb follows it. The
  // frame travels in the upper 16 bits of wParam and must fit there.
  void Scrub(CSetupSrc* page, int frame) {
    page->slider.SetPos(frame);
    page->SendMessage(WM_HSCROLL, MAKEWPARAM(TB_THUMBTRACK, frame),
                      reinterpret_cast<LPARAM>(page->slider.m_hWnd));
  }
  uint64_t now = 5000000;
  Log log;
  FakeJobs jm{&log};
  FakeSource source{&log, "clip.ts"};
  tv3app::CVantiroDoc doc;
  tv3app::CSrcDocModule* item = nullptr;
  Host host;
};

TEST_F(SetupSrcTest, ScrubbingSeeksAndTheWheelWrapsAtBothEnds) {
  auto page = Open();
  ASSERT_TRUE(page);
  ASSERT_TRUE(page->pageReady);
  ASSERT_TRUE(page->playerAttached);
  // The duration holds 100 frames, so the slider runs from 0 to 99.
  EXPECT_EQ(page->timeline.stepCount, 100);
  Scrub(page.get(), 30);
  EXPECT_EQ(source.position, 30 * kFrame);
  EXPECT_EQ(page->Text(CSetupSrc::IDC_FRAME_EDIT), "30");
  page->SendMessage(WM_COMMAND, CSetupSrc::ID_JUMP_BACK, 0);
  EXPECT_EQ(page->slider.GetPos(), 0);
  // The button stops at the first frame although the wheel, just below, goes round from there.
  EXPECT_FALSE(page->ButtonEnabled(CSetupSrc::ID_PREVIOUS));
  // Away from the user at frame 0: the last frame; towards the user there: frame 0 again.
  page->OnMouseWheel(0, 120, POINT{0, 0});
  EXPECT_EQ(page->slider.GetPos(), 99);
  EXPECT_EQ(source.position, 99 * kFrame);
  EXPECT_FALSE(page->ButtonEnabled(CSetupSrc::ID_NEXT));
  page->OnMouseWheel(0, -120, POINT{0, 0});
  EXPECT_EQ(page->slider.GetPos(), 0);
  page->SendMessage(WM_COMMAND, CSetupSrc::ID_JUMP_FORWARD, 0);
  EXPECT_EQ(page->slider.GetPos(), 99);
  page->SendMessage(WM_COMMAND, CBaseDialog::kCloseId, 0);
  // The next page starts at the frame this one left.
  EXPECT_EQ(item->preview_position, 99);
}

TEST_F(SetupSrcTest, InAndOutPointsTrimAndSurviveReopening) {
  auto page = Open();
  ASSERT_TRUE(page);
  EXPECT_EQ(page->Text(CSetupSrc::IDC_OUT_FRAME), "N/A");
  Scrub(page.get(), 10);
  page->SendMessage(WM_COMMAND, CSetupSrc::IDC_IN, 0);
  // The in point is the start of its frame, while the out point further down is the end of its
  // frame.
  EXPECT_EQ(source.set_in, 10 * kFrame);
  EXPECT_EQ(page->Text(CSetupSrc::IDC_IN_FRAME), "10");
  Scrub(page.get(), 50);
  page->SendMessage(WM_COMMAND, CSetupSrc::IDC_OUT, 0);
  EXPECT_EQ(page->Text(CSetupSrc::IDC_OUT_FRAME), "50");
  // Both ends count: 50 - 10 + 1 = 41.
  EXPECT_EQ(page->Text(CSetupSrc::IDC_SELECTED_FRAMES), "41");
  EXPECT_EQ(page->Text(CSetupSrc::IDC_TOTAL_FRAMES), "100");
  // The engine's out point ends the clip after frame 50.
  EXPECT_EQ(source.set_out, 51 * kFrame);
  // Out needs a frame at or after the in point, In one at or before the out point.
  Scrub(page.get(), 5);
  EXPECT_FALSE(page->Enabled(CSetupSrc::IDC_OUT));
  EXPECT_TRUE(page->Enabled(CSetupSrc::IDC_IN));
  Scrub(page.get(), 60);
  EXPECT_FALSE(page->Enabled(CSetupSrc::IDC_IN));
  EXPECT_TRUE(page->Enabled(CSetupSrc::IDC_OUT));
  // Jumps stop at the points first.
  page->SendMessage(WM_COMMAND, CSetupSrc::ID_JUMP_BACK, 0);
  // From frame 60 the way back meets the out point at 50 first, then the in point at 10.
  EXPECT_EQ(page->slider.GetPos(), 50);
  page->SendMessage(WM_COMMAND, CSetupSrc::ID_JUMP_BACK, 0);
  EXPECT_EQ(page->slider.GetPos(), 10);
  page->SendMessage(WM_COMMAND, CSetupSrc::ID_JUMP_FORWARD, 0);
  EXPECT_EQ(page->slider.GetPos(), 50);
  // The first page must be gone before the second opens, so the points can come back only from
  // what the source and the document kept. The engine's out point of 51 frames has to read as
  // frame 50 again.
  page.reset();

  auto again = Open();
  ASSERT_TRUE(again);
  EXPECT_EQ(again->Text(CSetupSrc::IDC_IN_FRAME), "10");
  EXPECT_EQ(again->Text(CSetupSrc::IDC_OUT_FRAME), "50");
  EXPECT_EQ(again->Text(CSetupSrc::IDC_SELECTED_FRAMES), "41");
}

// A source whose player can neither play nor stop keeps a position only and draws nothing:
// the page shows it through thumbnails of the frames it is moved to.
TEST_F(SetupSrcTest, ASourceWhosePlayerCannotPlayIsShownThroughThumbnails) {
  // Only the play and stop flag is missing compared with the fixture's default, and that alone
  // switches the page to thumbnails.
  source.info_controls = VNT_MI_POSITION_BUTTONS;
  auto page = Open();
  ASSERT_TRUE(page);
  ASSERT_TRUE(page->pageReady);
  EXPECT_FALSE(page->playerAttached);
  EXPECT_FALSE(page->ButtonEnabled(CSetupSrc::ID_PLAY));
  // Opening asks for exactly one picture, that of frame 0.
  ASSERT_EQ(source.thumbnails.size(), 1u);
  EXPECT_EQ(source.thumbnails[0], 0);
  Scrub(page.get(), 30);
  ASSERT_FALSE(source.thumbnails.empty());
  EXPECT_EQ(source.thumbnails.back(), 30 * kFrame);
  page->SendMessage(WM_COMMAND, CSetupSrc::IDC_OUT, 0);
  EXPECT_EQ(page->Text(CSetupSrc::IDC_OUT_FRAME), "30");
}

// The test plays the engine's part: it sets the source's position by hand and calls the timer
// handler directly, so no real time passes. The selection is frames 10 to 20.
TEST_F(SetupSrcTest, PlayingLoopsFromTheOutPointBackToTheIn) {
  auto page = Open();
  ASSERT_TRUE(page);
  Scrub(page.get(), 10);
  page->SendMessage(WM_COMMAND, CSetupSrc::IDC_IN, 0);
  Scrub(page.get(), 20);
  page->SendMessage(WM_COMMAND, CSetupSrc::IDC_OUT, 0);
  Scrub(page.get(), 15);
  page->SendMessage(WM_COMMAND, CSetupSrc::ID_PLAY, 0);
  ASSERT_TRUE(source.playing);
  ASSERT_NE(page->playTimer, 0u);
  EXPECT_FALSE(page->ButtonEnabled(CSetupSrc::ID_PLAY));
  // Starting playback has already counted, so the restart is measured against this number.
  const int plays = source.plays;
  source.position = 18 * kFrame;
  page->OnTimer(CSetupSrc::kPlayTimer);
  EXPECT_EQ(page->slider.GetPos(), 18);
  // Frame 20 is the last one selected, so 21 is past the end: the page seeks to frame 10 and
  // starts the player again.
  source.position = 21 * kFrame;
  page->OnTimer(CSetupSrc::kPlayTimer);
  EXPECT_EQ(page->slider.GetPos(), 10);
  EXPECT_EQ(source.plays, plays + 1);
  EXPECT_EQ(source.seeks.back(), 10 * kFrame);
  page->SendMessage(WM_COMMAND, CSetupSrc::ID_STOP, 0);
  EXPECT_EQ(page->playTimer, 0u);
  EXPECT_TRUE(page->ButtonEnabled(CSetupSrc::ID_PLAY));
}

// The press itself makes the first step and waits 1000 ms. The first timer call shortens the
// period to 200 ms, and once the button has been held for more than 5000 ms it drops to 100 ms.
TEST_F(SetupSrcTest, AHeldStepButtonRepeatsAtItsRates) {
  auto page = Open();
  ASSERT_TRUE(page);
  page->PressStep(CSetupSrc::kRepeatNext);
  EXPECT_EQ(page->slider.GetPos(), 1);
  EXPECT_EQ(page->repeatPeriod, 1000u);
  now += 1000;
  page->OnTimer(CSetupSrc::kRepeatNext);
  EXPECT_EQ(page->slider.GetPos(), 2);
  EXPECT_EQ(page->repeatPeriod, 200u);
  now += 4000;  // 5000 ms held: still 200 ms
  page->OnTimer(CSetupSrc::kRepeatNext);
  EXPECT_EQ(page->repeatPeriod, 200u);
  now += 1;
  page->OnTimer(CSetupSrc::kRepeatNext);
  EXPECT_EQ(page->repeatPeriod, 100u);
  // One step from the press and one from each of the three timer calls.
  EXPECT_EQ(page->slider.GetPos(), 4);
  page->ReleaseStep();
  EXPECT_EQ(page->repeatTimer, 0u);
  // Spin buttons: a negative delta is the next frame.
  NMUPDOWN ud{};
  ud.hdr.idFrom = 1816;
  ud.hdr.code = UDN_DELTAPOS;
  ud.iDelta = -1;
  page->SendMessage(WM_NOTIFY, 1816, reinterpret_cast<LPARAM>(&ud));
  EXPECT_EQ(page->slider.GetPos(), 5);
  ud.iDelta = 1;
  page->SendMessage(WM_NOTIFY, 1816, reinterpret_cast<LPARAM>(&ud));
  EXPECT_EQ(page->slider.GetPos(), 4);
}

TEST_F(SetupSrcTest, ASourceWithoutTimeBaseCountsHundredthsAndHasNoFrameColumn) {
  source.has_video = false;
  source.duration = 3 * 27000000;
  auto page = Open();
  ASSERT_TRUE(page);
  EXPECT_FALSE(page->timeline.hasTimeBase);
  // Without video a step is a hundredth of a second, 270,000 ticks, so 3 seconds make 300 steps
  // and step 150 lies at 1.5 seconds.
  EXPECT_EQ(page->timeline.stepCount, 300);
  for (UINT id : {CSetupSrc::IDC_IN_FRAME, CSetupSrc::IDC_OUT_FRAME, CSetupSrc::IDC_SELECTED_FRAMES,
                  CSetupSrc::IDC_TOTAL_FRAMES}) {
    EXPECT_EQ(page->Text(id), "N/A") << id;
  }
  EXPECT_FALSE(page->Enabled(CSetupSrc::IDC_FRAME_EDIT));
  Scrub(page.get(), 150);
  EXPECT_EQ(source.position, 150 * 270000);
}

TEST_F(SetupSrcTest, TheShuttleSetsSpeedsAndSpringsBack) {
  source.info_flags |= VNT_MI_PLAYER_ONLY;
  auto page = Open();
  ASSERT_TRUE(page);
  ASSERT_TRUE(page->shuttleMode);
  EXPECT_EQ(page->slider.GetRangeMin(), -4);
  EXPECT_EQ(page->slider.GetRangeMax(), 4);
  struct Case {
    int position, speed;
  };
  // The speeds are codes, not multiples. The centre gives 1, the tested positions to the right
  // give the position plus 2, and those to the left give 7 plus the distance: -2 gives 9 and -4
  // gives 11.
  for (const Case& c : {Case{-2, 9}, Case{0, 1}, Case{1, 3}, Case{4, 6}, Case{-4, 11}}) {
    page->slider.SetPos(c.position);
    // The message carries position 0 in every case, so the page has to read the slider itself.
    page->SendMessage(WM_HSCROLL, MAKEWPARAM(TB_THUMBTRACK, 0),
                      reinterpret_cast<LPARAM>(page->slider.m_hWnd));
    ASSERT_FALSE(source.speeds.empty());
    EXPECT_EQ(source.speeds.back(), c.speed) << c.position;
  }
  // Letting go returns the slider to the centre; the next notification makes the player stand.
  page->OnLButtonUp(0, POINT{0, 0});
  EXPECT_EQ(page->slider.GetPos(), 0);
  page->SendMessage(WM_HSCROLL, MAKEWPARAM(TB_ENDTRACK, 0),
                    reinterpret_cast<LPARAM>(page->slider.m_hWnd));
  EXPECT_EQ(source.speeds.back(), 1);
  // The position is the player's own.
  source.position = 42 * kFrame;
  // The slider stands at 0 here, so 42 can only come from the source.
  EXPECT_EQ(page->CurrentFrame(), 42);
}

}  // namespace
