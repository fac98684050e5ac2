// The add-source worker: waiting for the dialog, progress commands, cancel, collected errors.
#include "tv3app/add_sources.h"

#include <gtest/gtest.h>
#include <unistd.h>

#include <cstdio>
#include <mutex>
#include <thread>

#include "tv3test/support.h"

namespace tv3app {
namespace {

class FakeAdder : public SourceAdder {
 public:
  std::vector<std::string> added;
  std::function<void(const std::string&)> on_add;
  int GetSourceCount() override { return int(added.size()); }
  int AddSourceFile(const std::string& path, win::HWND, win::UINT message) override {
    EXPECT_EQ(message, 2304u);
    if (on_add) on_add(path);
    if (path.find("bad") != std::string::npos) return 2;
    if (path.find("silent") != std::string::npos) return 3;
    added.push_back(path);
    return 0;
  }
  bool GetErrorInfo(int status, VNTErrorInfo* info) override {
    if (status == 3) info->flags = VNT_EI_NOTEXT;
    snprintf(info->message, sizeof(info->message), "no plug-in takes it");
    return true;
  }
};

struct Posted {
  std::mutex lock;
  std::vector<std::pair<win::UINT, win::LPARAM>> commands;
  PostCommand Post() {
    return [this](win::UINT c, win::LPARAM l) {
      std::lock_guard<std::mutex> g(lock);
      commands.emplace_back(c, l);
    };
  }
};

TEST(AppAddSources, FailuresDoNotStopTheOthers) {
  FakeAdder engine;
  AddSourceState state;
  state.ready = true;
  Posted posted;
  AddSourcesJob job;
  job.files = {"/m/a.ts", "/m/bad.ts", "/m/silent.ts", "/m/c.ts"};
  AddSourcesResult r = AddSourceFiles(engine, state, job, posted.Post());
  EXPECT_EQ(engine.added, (std::vector<std::string>{"/m/a.ts", "/m/c.ts"}));
  EXPECT_EQ(r.added, 2);
  EXPECT_EQ(r.last_source, "/m/c.ts");
  ASSERT_EQ(r.errors.size(), 2u);
  EXPECT_EQ(r.errors[0], SourceError("/m/bad.ts", "no plug-in takes it"));
  EXPECT_EQ(r.errors[1], SourceError("/m/silent.ts", "The file cannot be read."));
  const std::vector<std::pair<win::UINT, win::LPARAM>> want = {{1979, 4 * 65536 + 1},
                                                               {1980, 0},
                                                               {1978, 0},
                                                               {1979, 4 * 65536 + 2},
                                                               {1980, 0},
                                                               {1979, 4 * 65536 + 3},
                                                               {1980, 0},
                                                               {1979, 4 * 65536 + 4},
                                                               {1980, 0},
                                                               {1978, 1},
                                                               {1981, 0}};
  EXPECT_EQ(posted.commands, want);
  EXPECT_EQ(state.Text(), "/m/c.ts");
}

TEST(AppAddSources, PathsStandAsGivenAndOverlongOnesAreRefused) {
  FakeAdder engine;
  AddSourceState state;
  state.ready = true;
  Posted posted;
  AddSourcesJob job;
  const std::string overlong = "/m/" + std::string(257, 'x');  // 260 characters
  job.files = {"/m/10:30 a.ts", "/m/b\\c.ts", overlong, "/m/" + std::string(256, 'y')};
  AddSourcesResult r = AddSourceFiles(engine, state, job, posted.Post());
  // Colons and backslashes are part of the name; 259 characters still fit.
  EXPECT_EQ(engine.added, (std::vector<std::string>{"/m/10:30 a.ts", "/m/b\\c.ts",
                                                    "/m/" + std::string(256, 'y')}));
  ASSERT_EQ(r.errors.size(), 1u);
  EXPECT_EQ(r.errors[0], SourceError(overlong, "The path is longer than 259 characters."));
}

TEST(AppAddSources, CancelStopsBeforeTheNextFile) {
  FakeAdder engine;
  AddSourceState state;
  state.ready = true;
  engine.on_add = [&](const std::string& p) {
    if (p == "/m/2.ts") state.cancel = true;  // the user presses Cancel meanwhile
  };
  Posted posted;
  AddSourcesJob job;
  job.files = {"/m/1.ts", "/m/2.ts", "/m/3.ts"};
  AddSourcesResult r = AddSourceFiles(engine, state, job, posted.Post());
  EXPECT_EQ(engine.added, (std::vector<std::string>{"/m/1.ts", "/m/2.ts"}));
  EXPECT_EQ(posted.commands.back().first, 1981u);
  EXPECT_TRUE(r.errors.empty());
}

TEST(AppAddSources, WaitsForTheDialogOnItsOwnThread) {
  FakeAdder engine;
  AddSourceState state;
  Posted posted;
  AddSourcesJob job;
  job.files = {"/m/a.ts"};
  job.poll = std::chrono::milliseconds(5);
  AddSourcesResult r;
  std::thread worker([&] { r = AddSourceFiles(engine, state, job, posted.Post()); });
  std::this_thread::sleep_for(std::chrono::milliseconds(30));
  state.ready = true;
  worker.join();
  EXPECT_EQ(r.added, 1);

  // A dialog that never comes: done is posted and nothing is added.
  AddSourceState never;
  Posted none;
  job.polls = 3;
  FakeAdder idle;
  r = AddSourceFiles(idle, never, job, none.Post());
  EXPECT_TRUE(idle.added.empty());
  ASSERT_EQ(none.commands.size(), 1u);
  EXPECT_EQ(none.commands[0].first, 1981u);
}

TEST(AppAddSources, ShortcutsAreFollowedAndBrokenOnesSkipped) {
  tv3test::TempDir dir;
  tv3test::WriteFile(dir.File("clip.mpg"), "x", 1);
  ASSERT_EQ(symlink(dir.File("clip.mpg").c_str(), dir.File("clip.lnk").c_str()), 0);
  ASSERT_EQ(symlink(dir.File("gone").c_str(), dir.File("broken.lnk").c_str()), 0);
  FakeAdder engine;
  AddSourceState state;
  state.ready = true;
  Posted posted;
  AddSourcesJob job;
  job.files = {dir.File("clip.lnk"), dir.File("broken.lnk")};
  AddSourcesResult r = AddSourceFiles(engine, state, job, posted.Post());
  ASSERT_EQ(engine.added.size(), 1u);
  EXPECT_NE(engine.added[0].find("clip.mpg"), std::string::npos);
  EXPECT_TRUE(r.errors.empty());
}

TEST(AppAddSources, EmptyPathSucceedsWithoutTheEngine) {
  FakeAdder engine;
  std::string error;
  int index = -1;
  EXPECT_TRUE(AddSourceFileTask(engine, "", &error, &index, nullptr, 2304));
  EXPECT_TRUE(engine.added.empty());
  EXPECT_EQ(index, -1);
}

}  // namespace
}  // namespace tv3app
