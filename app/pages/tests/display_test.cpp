// The controls on a real X server (Xvfb, started here) show exactly what the headless backend
// draws for them.
#include <gtest/gtest.h>

#include <chrono>
#include <memory>
#include <thread>

#include "fakes.h"
#include "tv3pages/ctrl_list.h"
#include "tv3pages/filter_list_box.h"
#include "tv3pages/misc_controls.h"
#include "tv3pages/option_tree.h"
#include "tv3pages/tab_bar.h"
#include "tv3pages/time_edit.h"
#include "tv3test/support.h"

using namespace win;
using namespace tv3pages;
using namespace tv3pages::testing;

namespace {

// One page with every control that draws itself, in a fixed state.
struct Furnished {
  // Members are destroyed in reverse order, so the properties outlive the list built from them and
  // the page outlives its child controls.
  FakeList props;
  std::unique_ptr<Page> page;
  CScrCtrlList list;
  CVantirTabCtrl tabs{"MS Sans Serif"};
  CVantirBtnCtrl buttons{"MS Sans Serif"};
  CProgressCtrlEx progress;
  CFilterListBox presets{0};
  COptionTree tree;
  CTimeEditCtrl time{FALSE};
  VNTTimeBase pal{};
  Furnished() {
    props.Add(12, 4, "Video", "");
    props.Add(3, 4, "Width")->i = 720;
    props.Add(2, 1, "Interlaced")->i = 1;
    FakeProperty* info = props.Add(13, 2, "Source");
    info->s = "clip_01.mpg";
    FakeProperty* choice = props.Add(10, 4, "Aspect");
    choice->choices = "4:3\n16:9";
    // No choice_values are given, so GetChoiceValue returns the index itself and 1 stands for the
    // second choice, 16:9.
    choice->i = 1;
    page = std::make_unique<Page>(600, 420);
    list.Create(WS_CHILD | WS_VISIBLE, RECT{0, 0, 360, 200}, page.get());
    list.Build(&props, 3);
    tabs.Create("Setup\nVideo filters\nAudio filters", WS_CHILD | WS_VISIBLE,
                RECT{0, 210, 360, 240}, page.get(), 1542);
    tabs.SelectTab(1, FALSE);
    buttons.Create("Source\nTarget\nConvert", WS_CHILD | WS_VISIBLE, RECT{470, 0, 590, 180},
                   page.get(), 1884);
    buttons.SelectItem(1, FALSE);
    progress.Create(PROGRESS_CLASS, "", WS_CHILD | WS_VISIBLE, RECT{0, 250, 360, 264}, page.get(),
                    4001);
    progress.SetRange32(0, 100);
    progress.SetPos(40);
    presets.Create(WS_CHILD | WS_VISIBLE | WS_BORDER, RECT{370, 200, 590, 300}, page.get(), 1);
    VNTPresetInfo p{};
    std::strcpy(p.name, "DVD 16:9");
    presets.AddPreset(&p);
    presets.SelectItem(0);
    tree.Create(WC_TREEVIEW, "", WS_CHILD | WS_VISIBLE, RECT{0, 270, 360, 410}, page.get(), 1038);
    tree.AddPath("Video\\Size", "Width", nullptr);
    tree.ExpandAll();
    // At 27000000 ticks a second, 1080000 ticks a frame is 25 frames a second; frame 1234 set
    // below is then 49 seconds and 9 frames.
    pal.duration.Set(1080000, 1);
    time.Create(WC_EDIT, "", WS_CHILD | WS_VISIBLE | WS_BORDER, RECT{370, 310, 470, 330},
                page.get(), 1200);
    // The control keeps a pointer to a sibling member, so a Furnished must stay where it was
    // built.
    time.timeBase = &pal;
    time.maxFrames = 100000;
    time.SetFrames(1234);
  }
};

TEST(ControlsOnDisplay, ShowWhatHeadlessDraws) {
  tv3test::Xvfb server("800x600x24");
  if (!server.ok()) GTEST_SKIP() << "no X server could be started";
  // Its constructor selects the headless backend, so it has to run before UseX11 below.
  QuietServices services;
  Snapshot want;
  {
    // The inner scope destroys this set of windows before the backend is switched; only the
    // snapshot survives.
    Furnished headless;
    want = TakeSnapshot(headless.page->m_hWnd);
  }
  ASSERT_TRUE(UseX11(server.display().c_str()));
  {
    Furnished shown;
    // Without this check a silent fall back to headless would compare the headless drawing with
    // itself and pass.
    ASSERT_EQ(WindowBackend(shown.page->m_hWnd), Backend::X11);
    // Let the server map the window and report its exposure.
    for (int i = 0; i < 20; ++i) {
      PumpMessages();
      std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
    Snapshot got = TakeDisplaySnapshot(shown.page->m_hWnd);
    // Equal sizes must hold before the loop below, which indexes both pixel arrays with one
    // counter.
    ASSERT_EQ(got.width, want.width);
    ASSERT_EQ(got.height, want.height);
    size_t differ = 0;
    // Each unequal pair adds 1, so a failure gives one total and not a message per pixel.
    for (size_t i = 0; i < got.pixels.size(); ++i) differ += got.pixels[i] != want.pixels[i];
    EXPECT_EQ(differ, 0u);
  }
  // Done after the shown windows are gone, so that tests run later in the same process start
  // headless again.
  UseHeadless();
  CloseX11();
}

}  // namespace
