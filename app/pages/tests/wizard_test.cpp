// The wizard's pages on a simulated clock: the progress page follows a scripted run of engine
// notifications with its speed and remaining-time labels, the source page steps, wraps and
// repeats a held button at its rates.
#include "tv3pages/wizard.h"

#include <gtest/gtest.h>

#include "engine_fakes.h"
#include "tv3pages/page_services.h"
#include "win/backend.h"
#include "win/controls.h"
#include "win/window.h"

using namespace win;
using namespace tv3pages;
using namespace tv3pages::testing;

namespace {

TEST(WizardTimes, LabelsFollowTheStepsDone) {
  struct Case {
    uint64_t elapsed;
    unsigned done, total;
    const char *elapsed_text, *remaining, *total_text, *fps;
  };
  const Case cases[] = {
      // A quarter done in 10 s: 30 s to go, 40 s in all, 5 steps a second.
      {10000, 50, 200, "0:00:10", "0:00:30", "0:00:40", "5.000 fps"},
      // The total counts whole seconds of each part: 1.5 s + 4.5 s gives 5 s.
      {1500, 1, 4, "0:00:01", "0:00:04", "0:00:05", "0.667 fps"},
      // More steps than the total: nothing remains.
      {3723000, 30, 20, "1:02:03", "0:00:00", "1:02:03", "0.008 fps"},
  };
  for (const Case& c : cases) {
    const ProgressLabels l = MakeProgressLabels(c.elapsed, c.done, c.total);
    EXPECT_EQ(l.elapsed, c.elapsed_text) << c.elapsed;
    EXPECT_EQ(l.remaining, c.remaining) << c.elapsed;
    EXPECT_EQ(l.total, c.total_text) << c.elapsed;
    EXPECT_EQ(l.fps, c.fps) << c.elapsed;
  }
  EXPECT_EQ(TimeMsToText(-1), "--:--:--");
  // Past 24 days of milliseconds the count still fits.
  EXPECT_EQ(TimeMsToText(int64_t{3000} * 3600 * 1000), "3000:00:00");
}

class Host : public mfc::CWnd {
 public:
  Host() { CreateEx(0, "Static", "view", WS_POPUP | WS_VISIBLE, RECT{0, 0, 700, 500}, nullptr, 0); }
  ~Host() override { DestroyWindow(); }
};

class WizardTest : public ::testing::Test {
 protected:
  void SetUp() override {
    UseHeadless();
    Services().report_status = [](int s) { return s; };
    PageClock() = [this] { return now; };
    CWizProg::FinishedSound() = [this] { ++sounds; };
  }
  void TearDown() override {
    PageClock() = nullptr;
    CWizProg::FinishedSound() = nullptr;
    ResetServices();
  }
  // The page as the sheet makes it: a child of the sheet's window.
  template <class Page>
  bool Make(CWizSheet* sheet, Page* page, Host* host) {
    sheet->AddPage(page);
    return page->CreateIndirect(page->pageTemplate, host) != FALSE;
  }
  uint64_t now = 1000000;
  int sounds = 0;
};

TEST_F(WizardTest, ProgressFollowsPassStartProgressAndFinished) {
  Log log;
  FakeJobs jm(&log);
  jm.steps = 100;
  CWizSheet sheet("Transvue 3", nullptr, 0, false, &jm, nullptr);
  CWizProg page;
  Host host;
  ASSERT_TRUE(Make(&sheet, &page, &host));
  page.OnSetActive();
  EXPECT_EQ(jm.notify_window, page.m_hWnd);
  page.SendMessage(WM_COMMAND, CWizProg::IDC_START, 0);
  ASSERT_TRUE(page.converting);
  EXPECT_EQ(jm.starts, 1);
  EXPECT_FALSE(page.GetDlgItem(CWizProg::IDC_START)->IsWindowEnabled());
  EXPECT_TRUE(page.GetDlgItem(CWizProg::IDC_STOP)->IsWindowEnabled());

  const UINT engine = RegisterWindowMessage("TV3STLMWMJN");
  // Two passes of 100 steps.
  EXPECT_EQ(page.SendMessage(engine, 0x1004, MAKELPARAM(1, 2)), 1);
  EXPECT_EQ(page.totalSteps, 200u);
  for (int i = 0; i < 50; ++i) page.SendMessage(engine, 0x1003, 0);
  EXPECT_EQ(page.progressCount, 50u);
  now += 10000;
  page.OnTimer(CWizProg::kClockTimer);
  EXPECT_EQ(page.Text(CWizProg::IDC_ELAPSED), "0:00:10");
  EXPECT_EQ(page.Text(CWizProg::IDC_REMAINING), "0:00:30");
  EXPECT_EQ(page.Text(CWizProg::IDC_TOTAL), "0:00:40");
  EXPECT_EQ(page.Text(CWizProg::IDC_FPS), "5.000 fps");
  EXPECT_EQ(page.progress.GetPos(), 50);

  const char* info = "Pass 2 of 2";
  page.SendMessage(engine, 0x1005, reinterpret_cast<LPARAM>(info));
  EXPECT_EQ(page.Text(CWizProg::IDC_INFO), info);
  // Progress past the total is not counted.
  for (int i = 0; i < 200; ++i) page.SendMessage(engine, 0x1003, 0);
  EXPECT_EQ(page.progressCount, 200u);
  now += 30000;
  page.OnTimer(CWizProg::kClockTimer);
  EXPECT_EQ(page.Text(CWizProg::IDC_REMAINING), "0:00:00");

  EXPECT_EQ(page.SendMessage(engine, 0x1001, 0), 1);
  EXPECT_FALSE(page.converting);
  // The total keeps the time the run took; the running clocks are blanked.
  EXPECT_EQ(page.Text(CWizProg::IDC_TOTAL), "0:00:40");
  EXPECT_EQ(page.Text(CWizProg::IDC_ELAPSED), "--:--:--");
  EXPECT_EQ(page.Text(CWizProg::IDC_REMAINING), "--:--:--");
  EXPECT_EQ(page.Text(CWizProg::IDC_FPS), "");
  EXPECT_TRUE(page.GetDlgItem(CWizProg::IDC_START)->IsWindowEnabled());
  EXPECT_FALSE(page.waitCursor);
  EXPECT_EQ(sounds, 1);
  // A finished run is not stopped on the engine again; late progress is refused.
  EXPECT_EQ(jm.stops, 0);
  EXPECT_EQ(page.SendMessage(engine, 0x1003, 0), 0);
  page.DestroyWindow();
}

TEST_F(WizardTest, StopDuringARunStopsTheEngineAndAFailedStartReturnsToStopped) {
  Log log;
  FakeJobs jm(&log);
  jm.steps = 0;  // the engine gives no step count: 1000 a pass
  CWizSheet sheet("Transvue 3", nullptr, 0, true, &jm, nullptr);
  CWizProg page;
  Host host;
  ASSERT_TRUE(Make(&sheet, &page, &host));
  page.OnSetActive();
  EXPECT_EQ(page.stepsPerPass, 1000);
  // Without a source page there is no way on to the full program.
  EXPECT_FALSE(page.GetDlgItem(CWizProg::IDC_FULL_PROGRAM)->IsWindowVisible());
  page.SendMessage(WM_COMMAND, CWizProg::IDC_START, 0);
  ASSERT_TRUE(page.converting);
  page.SendMessage(WM_COMMAND, CWizProg::IDC_STOP, 0);
  EXPECT_FALSE(page.converting);
  EXPECT_EQ(jm.stops, 1);
  // The wait lasts until the engine says the run has ended.
  EXPECT_TRUE(page.waitCursor);
  page.SendMessage(RegisterWindowMessage("TV3STLMWMJN"), 0x100B, 0);
  EXPECT_FALSE(page.waitCursor);

  jm.start_status = 0x20005;
  page.SendMessage(WM_COMMAND, CWizProg::IDC_START, 0);
  EXPECT_FALSE(page.converting);
  EXPECT_TRUE(page.GetDlgItem(CWizProg::IDC_START)->IsWindowEnabled());
  EXPECT_FALSE(page.GetDlgItem(CWizProg::IDC_STOP)->IsWindowEnabled());
  page.DestroyWindow();
}

class WizardSourceTest : public WizardTest {
 protected:
  void Open(int frames) {
    source.frames = frames;
    sheet.source = &source;
    ASSERT_TRUE(Make(&sheet, &page, &host));
  }
  int Frame() const { return page.slider.GetPos(); }
  Log log;
  FakeJobs jm{&log};
  FakeSource source{&log, "clip.ts"};
  CWizSheet sheet{"Transvue 3", nullptr, 0, false, &jm, nullptr};
  CWizSrc page;
  Host host;
};

TEST_F(WizardSourceTest, StepsWrapAtBothEndsAndTheEndButtonsFollow) {
  Open(10);
  EXPECT_EQ(page.frameCount, 10);
  EXPECT_EQ(Frame(), 0);
  EXPECT_EQ(page.GetDlgItemText(CWizSrc::IDC_LENGTH), "00:00:00:10");
  EXPECT_FALSE(page.ButtonEnabled(CWizSrc::ID_PREVIOUS));
  EXPECT_FALSE(page.ButtonEnabled(CWizSrc::ID_FIRST));
  EXPECT_TRUE(page.ButtonEnabled(CWizSrc::ID_NEXT));
  // The wheel turned away from the user steps back: from frame 0 to the last.
  page.OnMouseWheel(0, 120, POINT{0, 0});
  EXPECT_EQ(Frame(), 9);
  EXPECT_EQ(page.GetDlgItemText(CWizSrc::IDC_FRAME), "9");
  EXPECT_FALSE(page.ButtonEnabled(CWizSrc::ID_NEXT));
  EXPECT_FALSE(page.ButtonEnabled(CWizSrc::ID_LAST));
  page.OnMouseWheel(0, -120, POINT{0, 0});
  EXPECT_EQ(Frame(), 0);
  // Scrubbing seeks to the frame's time: frame 6 at 900900 ticks a frame.
  source.seeks.clear();
  page.slider.SetPos(6);
  page.SendMessage(WM_HSCROLL, MAKEWPARAM(TB_THUMBTRACK, 6),
                   reinterpret_cast<LPARAM>(page.slider.m_hWnd));
  ASSERT_FALSE(source.seeks.empty());
  EXPECT_EQ(source.seeks.back(), 6 * 900900);
  EXPECT_EQ(page.GetDlgItemText(CWizSrc::IDC_POSITION), "00:00:00:06");
  page.SendMessage(WM_COMMAND, CWizSrc::ID_LAST, 0);
  EXPECT_EQ(Frame(), 9);
  page.SendMessage(WM_COMMAND, CWizSrc::ID_FIRST, 0);
  EXPECT_EQ(Frame(), 0);
  page.DestroyWindow();
}

TEST_F(WizardSourceTest, AHeldButtonStepsAtOnceThenEverySecondThenFasterAndStopsAtTheEnd) {
  Open(30);
  page.PressStep(CWizSrc::kRepeatNext);
  EXPECT_EQ(Frame(), 1);
  EXPECT_EQ(page.repeatPeriod, 1000u);
  now += 1000;
  page.OnTimer(CWizSrc::kRepeatNext);
  EXPECT_EQ(Frame(), 2);
  EXPECT_EQ(page.repeatPeriod, 200u);
  // Until 5 s have passed since the press the steps come every 200 ms, then every 100 ms.
  now += 4000;
  page.OnTimer(CWizSrc::kRepeatNext);
  EXPECT_EQ(page.repeatPeriod, 200u);
  now += 1;
  page.OnTimer(CWizSrc::kRepeatNext);
  EXPECT_EQ(page.repeatPeriod, 100u);
  EXPECT_EQ(Frame(), 4);
  for (int i = 0; i < 40; ++i) {
    now += 100;
    page.OnTimer(CWizSrc::kRepeatNext);
  }
  // Held at the last frame: no wrap, the repeat still runs until the release.
  EXPECT_EQ(Frame(), 29);
  EXPECT_EQ(page.repeatTimer, UINT_PTR(CWizSrc::kRepeatNext));
  page.ReleaseStep();
  EXPECT_EQ(page.repeatTimer, 0u);
  EXPECT_EQ(Frame(), 29);
  // The click that follows a press moves no further.
  page.PressStep(CWizSrc::kRepeatPrevious);
  page.SendMessage(WM_COMMAND, CWizSrc::ID_PREVIOUS, 0);
  EXPECT_EQ(Frame(), 28);
  EXPECT_EQ(page.repeatTimer, 0u);
  page.DestroyWindow();
}

TEST_F(WizardSourceTest, ASourceWithoutDurationHasFrameZeroOnly) {
  source.has_duration = false;
  Open(10);
  EXPECT_EQ(page.frameCount, 0);
  EXPECT_EQ(Frame(), 0);
  EXPECT_EQ(page.GetDlgItemText(CWizSrc::IDC_FRAME), "0");
  EXPECT_EQ(page.GetDlgItemText(CWizSrc::IDC_LENGTH), "00:00:00:00");
  page.OnMouseWheel(0, -120, POINT{0, 0});
  EXPECT_EQ(Frame(), 0);
  page.DestroyWindow();
}

}  // namespace
