// The main frame on a real X server (Xvfb, started here): it opens with a loaded project, its
// tool view and status bar show the job's counts, the picture is saved as a PNG, and the frame
// closes cleanly from its close box.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <poll.h>
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstdlib>
#include <set>
#include <string>
#include <thread>
#include <vector>

#include "tv3app/main_frame.h"
#include "tv3test/support.h"
#include "win/backend.h"
#include "win/window.h"

extern char** environ;

namespace tv3app {
namespace {

// A project with two sources and one target.
class LoadedEngine : public FrameEngine {
 public:
  explicit LoadedEngine(CVantiroDoc* doc) : doc_(doc) {}
  int OpenProject(const std::string&) override {
    doc_->AddSourceItem(reinterpret_cast<CVNTSrcModule*>(uintptr_t(0x1000)),
                        SourceRow{"interview_1080i.ts", "", "", ""});
    doc_->AddSourceItem(reinterpret_cast<CVNTSrcModule*>(uintptr_t(0x1010)),
                        SourceRow{"b-roll_1080i.ts", "", "", ""});
    doc_->AddTargetItem(reinterpret_cast<CVNTDstModule*>(uintptr_t(0x2000)), "DVD-Video", "");
    return 0;
  }
  int SaveProject(const std::string&) override { return 0; }
  bool OnlyWarnings(int) override { return false; }
  bool StitchSources() override { return false; }

 private:
  CVantiroDoc* doc_;
};

void Settle() {
  for (int i = 0; i < 30; ++i) {
    win::PumpMessages();
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }
}

TEST(AppMainFrameX11Test, OpensWithAProjectShowsItsCountsAndCloses) {
  tv3test::Xvfb server("1920x1080x24");  // a full-size desktop; the frame opens centred on it
  if (!server.ok()) GTEST_SKIP() << "no X server could be started";
  ASSERT_TRUE(win::UseX11(server.display().c_str())) << server.display();

  tv3test::ScopedRegistry registry;
  AppSetup setup = DefaultSetup();
  setup.ask_save_on_exit = 0;  // no save question to wait on at the close box
  {
    CVantiroDoc doc;
    LoadedEngine engine(&doc);
    CMainFrame frame(&doc, &setup, 0);
    frame.SetEngine(&engine);
    ASSERT_TRUE(frame.CreateFrame());
    EXPECT_EQ(win::WindowBackend(frame.m_hWnd), win::Backend::X11);
    ASSERT_TRUE(frame.OpenProject("/projects/evening news.TVP", TRUE));
    frame.ShowWindow(win::SW_SHOW);
    Settle();
    EXPECT_EQ(frame.GetWindowText(), "evening news.TVP - Transvue 3");
    EXPECT_EQ(frame.StatusText(2), "Sources: 2");
    EXPECT_EQ(frame.StatusText(3), "Targets: 1");

    win::Snapshot shot = win::TakeDisplaySnapshot(frame.m_hWnd);
    ASSERT_GT(shot.width, 0);
    ASSERT_GT(shot.height, 0);
    // Not blank: the views, the texts and the status bar give many colours.
    std::set<uint32_t> colours(shot.pixels.begin(), shot.pixels.end());
    EXPECT_GT(colours.size(), 8u);
    // The tool view's dark band is on the left, the main view's light face to its right.
    uint32_t tool = shot.At(4, shot.height / 2);
    uint32_t view = shot.At(shot.width - 20, shot.height / 2);
    EXPECT_LT(((tool >> 16) & 0xFF) + ((tool >> 8) & 0xFF) + (tool & 0xFF), 300u);
    EXPECT_GT(((view >> 16) & 0xFF) + ((view >> 8) & 0xFF) + (view & 0xFF), 600u);
    // The status bar along the bottom, below the main view.
    EXPECT_NE(shot.At(shot.width / 2, shot.height - 8), view);
    if (const char* dir = std::getenv("TV3_BUILD_DIR")) {
      EXPECT_TRUE(shot.SavePng(std::string(dir) + "/tv3app_main_frame.png"));
    }

    win::input::CloseBox(frame.m_hWnd);
    Settle();
    EXPECT_EQ(frame.m_hWnd, nullptr);
  }
  win::UseHeadless();
  win::CloseX11();
}

}  // namespace
}  // namespace tv3app
