// Source progress reaches the window AddSourceFile is given, also when the call runs on a
// worker thread while the window's thread pumps its messages (the program's add-files thread).
#include <gtest/gtest.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <functional>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "engine_module.h"
#include "platform/module_loader.h"
#include "plugin_folder.h"
#include "tv3test/support.h"
#include "vntkrnl/vntkrnl.h"
#include "win/window.h"

using namespace win;

namespace {

// These tests check that the engine's messages reach a window, both the progress of adding a
// source and the registered notification. Each test points a global at a local vector, makes a
// window, starts the work and pumps messages until a condition holds. ProgressProc appends to the
// vector on the window's thread, which is also where the tests read it, so the vectors carry no
// lock. At the end the window is destroyed and the global cleared, because the vector dies with
// the test.
std::vector<LPARAM>* g_progress = nullptr;
std::vector<std::pair<WPARAM, LPARAM>>* g_notices = nullptr;

LRESULT ProgressProc(HWND h, UINT msg, WPARAM wp, LPARAM lp) {
  if (msg == VNT_SOURCE_PROGRESS_MESSAGE && g_progress) {
    g_progress->push_back(lp);
    return 0;
  }
  // The same name gives the same message number to whoever registers it, so this matches what the
  // engine sends. The number is only known at run time.
  if (msg == RegisterWindowMessage(VNT_NOTIFY_MESSAGE_NAME) && g_notices) {
    g_notices->emplace_back(wp, lp);
    return 0;
  }
  return DefWindowProc(h, msg, wp, lp);
}

// The class is registered once per process, through the static's initialiser; later windows reuse
// it.
HWND MakeWindow() {
  static bool registered = [] {
    WNDCLASS wc;
    wc.lpfnWndProc = ProgressProc;
    wc.lpszClassName = "EngineProgressWindow";
    return RegisterClass(wc) != 0;
  }();
  (void)registered;
  return CreateWindowEx(0, "EngineProgressWindow", "progress", WS_OVERLAPPED, 0, 0, 10, 10, nullptr,
                        nullptr, nullptr, nullptr);
}

// The condition is tested before any waiting, so one already met returns at once. The time limit
// is looked at between pumps, in steps of about 20 ms, so a slow message handler can overrun it.
bool PumpUntil(const std::function<bool()>& pred, int ms = 5000) {
  auto end = std::chrono::steady_clock::now() + std::chrono::milliseconds(ms);
  while (!pred()) {
    if (std::chrono::steady_clock::now() > end) return false;
    WaitMessage(20);
    PumpMessages();
  }
  return true;
}

class SourceProgress : public ::testing::TestWithParam<bool> {
 protected:
  void SetUp() override {
    ASSERT_NO_FATAL_FAILURE(enginetest::LoadEngine(module_));
    auto create = module_->Function<VNTCreateJobMgrFn>("CreateJobMgr");
    JobManager* jm = nullptr;
    ASSERT_EQ(create(&jm, nullptr, VNT_NOTIFY_MESSAGE_NAME, VNT_CLIENT_PROGRAM), 0);
    jm_.reset(jm);
  }
  // The job manager is destroyed while the module holding its code is still loaded.
  void TearDown() override { jm_.reset(); }

  tv3test::ScopedRegistry registry_;
  std::unique_ptr<platform::LoadedModule> module_;
  std::unique_ptr<JobManager> jm_;
};

TEST_P(SourceProgress, RunsFromNoneToFull) {
  const bool worker = GetParam();
  std::vector<LPARAM> progress;
  g_progress = &progress;
  HWND window = MakeWindow();
  ASSERT_NE(window, nullptr);
  // -1 means the call has not returned yet. It is atomic because the worker writes it while this
  // thread polls it.
  std::atomic<int> status{-1};
  CVNTSrcModule* src = nullptr;
  auto add = [&] {
    status = jm_->AddSourceFile("/media/clip.mpg", &src, window, VNT_SOURCE_PROGRESS_MESSAGE);
  };
  if (worker) {
    std::thread t(add);
    // Pumping comes before the join: a worker waiting for this window to handle a message would
    // never end if this thread were already blocked in the join.
    EXPECT_TRUE(PumpUntil([&] { return status.load() != -1 && progress.size() >= 2; }));
    t.join();
  } else {
    add();
    EXPECT_TRUE(PumpUntil([&] { return progress.size() >= 2; }));
  }
  EXPECT_EQ(status.load(), 0);
  ASSERT_GE(progress.size(), 2u);
  EXPECT_EQ(progress.front(), 0);
  EXPECT_EQ(progress.back(), 255);
  for (size_t i = 1; i < progress.size(); ++i) EXPECT_GE(progress[i], progress[i - 1]);
  EXPECT_EQ(jm_->GetSourceCount(), 1);
  DestroyWindow(window);
  g_progress = nullptr;
}

// The program's route: notifications arrive as the registered message on the window's thread.
class EngineNotify : public SourceProgress {};

TEST_F(EngineNotify, ConversionReachesTheWindow) {
  std::vector<std::pair<WPARAM, LPARAM>> notices;
  g_notices = &notices;
  HWND window = MakeWindow();
  ASSERT_EQ(jm_->SetNotifyWindow(window, VNT_NOTIFY_MESSAGE_NAME), 0);
  CVNTSrcModule* src = nullptr;
  // No window and message 0 here, so the test rests on the registered notification alone.
  ASSERT_EQ(jm_->AddSourceFile("/media/clip.mpg", &src, nullptr, 0), 0);
  tv3test::TempDir out;
  ASSERT_EQ(jm_->SetDefaultTargetDir(out.path().c_str()), 0);
  // The template is looked up by name, so its place in the list does not matter; the target count
  // below shows that exactly one was added.
  for (int i = 0; i < jm_->GetTemplateCount(); ++i) {
    VNTPresetInfo t{};
    ASSERT_EQ(jm_->GetTemplate(i, &t), 0);
    if (std::string(t.name) == "Sink") {
      ASSERT_EQ(jm_->AddTargetsFromTemplate(&t, nullptr), 0);
    }
  }
  ASSERT_EQ(jm_->GetTargetCount(), 1);
  ASSERT_EQ(jm_->StartConversion(FALSE), 0);
  auto has = [&](WPARAM code) {
    for (const auto& n : notices)
      if (n.first == code) return true;
    return false;
  };
  // The conversion gets 20 seconds in place of the usual 5, with messages pumped all the while.
  EXPECT_TRUE(PumpUntil([&] { return has(VNT_MSG_CNV_FINISHED); }, 20000));
  ASSERT_FALSE(notices.empty());
  // The window was set before the source and target were added, so this also checks that adding
  // them sent no notice ahead of the pass start.
  EXPECT_EQ(notices.front().first, WPARAM(VNT_MSG_CNV_PASS_START));
  EXPECT_TRUE(has(VNT_MSG_CNV_PROGRESS));
  EXPECT_TRUE(has(VNT_MSG_CONVERTLIST_ADDED));
  // The item sent in lParam is still there when the window reads it.
  for (const auto& n : notices) {
    // This runs after the finish notice, so the pointer is followed well after the message that
    // carried it was handled.
    if (n.first == WPARAM(VNT_MSG_CONVERTLIST_ADDED)) {
      EXPECT_STREQ(reinterpret_cast<VNTConvertItem*>(n.second)->path, "sink.txt");
    }
  }
  DestroyWindow(window);
  g_notices = nullptr;
}

INSTANTIATE_TEST_SUITE_P(Engine, SourceProgress, ::testing::Values(false, true),
                         [](const auto& info) { return info.param ? "Worker" : "UiThread"; });

}  // namespace
