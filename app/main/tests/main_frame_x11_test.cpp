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

class XServer {
 public:
  // The server picks a free display and tells its number through a pipe. The screen is as
  // large as the desktop the window layer reports, so the centred frame lies on it.
  XServer() {
    int fds[2];
    if (pipe(fds) != 0) return;
    std::vector<std::string> args = {"Xvfb", "-displayfd",   "3",         "-screen",
                                     "0",    "1920x1080x24", "-nolisten", "tcp"};
    std::vector<char*> argv;
    for (auto& a : args) argv.push_back(a.data());
    argv.push_back(nullptr);
    posix_spawn_file_actions_t fa;
    posix_spawn_file_actions_init(&fa);
    posix_spawn_file_actions_adddup2(&fa, fds[1], 3);
    posix_spawn_file_actions_addopen(&fa, 1, "/dev/null", O_WRONLY, 0);
    posix_spawn_file_actions_addopen(&fa, 2, "/dev/null", O_WRONLY, 0);
    pid_t pid;
    int rc = posix_spawnp(&pid, "Xvfb", &fa, nullptr, argv.data(), environ);
    posix_spawn_file_actions_destroy(&fa);
    close(fds[1]);
    if (rc != 0) {
      close(fds[0]);
      return;
    }
    std::string number;
    char c;
    pollfd pfd{fds[0], POLLIN, 0};
    while (poll(&pfd, 1, 5000) > 0 && read(fds[0], &c, 1) == 1 && c != '\n') number += c;
    close(fds[0]);
    if (number.empty()) {
      kill(pid, SIGTERM);
      waitpid(pid, nullptr, 0);
      return;
    }
    pid_ = pid;
    display_ = ":" + number;
  }
  ~XServer() {
    if (pid_ > 0) {
      kill(pid_, SIGTERM);
      waitpid(pid_, nullptr, 0);
    }
  }
  bool ok() const { return pid_ > 0; }
  const std::string& display() const { return display_; }

 private:
  pid_t pid_ = -1;
  std::string display_;
};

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
  XServer server;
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
