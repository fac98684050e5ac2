// The program against the real engine module, headless: the engine's texts reach the log and
// the exit status follows the outcome.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/mman.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstring>
#include <filesystem>

#include "platform/registry.h"
#include "tv3app/plugin_exchange.h"
#include "tv3test/support.h"

namespace tv3app {
namespace {

namespace reg = platform::registry;

class AppEngineRunTest : public ::testing::Test {
 protected:
  void SetUp() override {
    // The program's autosave goes to the scratch folder, not the user's state folder.
    if (const char* old = getenv("XDG_STATE_HOME")) old_state_ = old, had_state_ = true;
    setenv("XDG_STATE_HOME", dir_.path().c_str(), 1);
#if defined(TV3APP_ENGINE)
    engine_ = TV3APP_ENGINE;
#endif
    if (!std::filesystem::exists(engine_)) GTEST_SKIP() << "no engine module at " << engine_;
    ASSERT_TRUE(reg::SetString(reg::Root::LocalMachine, "SOFTWARE\\Veltrane\\Transvue 3\\Common",
                               "KernelDLL", engine_));
  }
  void TearDown() override {
    if (had_state_)
      setenv("XDG_STATE_HOME", old_state_.c_str(), 1);
    else
      unsetenv("XDG_STATE_HOME");
  }
  std::string old_state_;
  bool had_state_ = false;
  int Run(std::vector<std::string> args) {
    args.insert(args.begin(), TV3APP_PROGRAM);
    std::string out, err;
    return tv3test::Run(args, &out, &err);
  }
  std::string Log() {
    auto b = tv3test::ReadFile(log_);
    return std::string(b.begin(), b.end());
  }
  tv3test::ScopedRegistry registry_;
  tv3test::TempDir dir_;
  std::string engine_;
  std::string log_ = dir_.File("run.log");
};

TEST_F(AppEngineRunTest, MissingProjectLogsTheEnginesText) {
  int rc = Run({"/Nouser", "/Log:" + log_, dir_.File("missing.TVP")});
  // A refused project does not end start-up, but the run does not end with success.
  EXPECT_NE(rc, 0);
  std::string log = Log();
  EXPECT_EQ(log.rfind("Starting Veltrane Transvue 3 ", 0), 0u);
  EXPECT_NE(log.find("\nError: "), std::string::npos) << log;
}

TEST_F(AppEngineRunTest, RefusedSourceAndStartEndOnAnError) {
  tv3test::WriteFile(dir_.File("junk.xyz"), "not media", 9);
  int rc = Run({"/Nouser", "/Log:" + log_, "/Start", "/Closeapp", dir_.File("junk.xyz")});
  EXPECT_NE(rc, 0);  // nothing to convert: the run ended on an error
  EXPECT_NE(Log().find("\nError: "), std::string::npos) << Log();
}

// The frame keeps the job in the user's state folder when it goes; the engine reads it back.
TEST_F(AppEngineRunTest, AutosaveOfARunOpensAsAProject) {
  const std::string autosave = dir_.File("transvue3/Transvue 3AutoSave.TVP");
  int first = Run({"/Nouser", "/Log:" + log_, "/Targetdir:" + dir_.path()});
  int second = Run({"/Nouser", "/Log:" + dir_.File("second.log"), autosave});
  EXPECT_EQ(first, 0);
  ASSERT_TRUE(std::filesystem::exists(autosave)) << Log();
  EXPECT_EQ(second, 0);
  auto b = tv3test::ReadFile(dir_.File("second.log"));
  std::string log(b.begin(), b.end());
  EXPECT_EQ(log.find("Error: "), std::string::npos) << log;
}

// Each user's copy lies in that user's home, private, and a link planted at its name is
// replaced, never written through.
TEST_F(AppEngineRunTest, AutosavesOfTwoHomesNeverMeetAndALinkIsNotFollowed) {
  namespace fs = std::filesystem;
  const std::string a = dir_.File("a"), b = dir_.File("b");
  fs::create_directories(a);
  fs::create_directories(b + "/.local/state/transvue3");
  const std::string victim = dir_.File("victim.txt");
  ASSERT_TRUE(tv3test::WriteFile(victim, "mine", 4));
  const std::string b_copy = b + "/.local/state/transvue3/Transvue 3AutoSave.TVP";
  fs::create_symlink(victim, b_copy);
  auto run_as = [&](const std::string& home, const std::string& target) {
    std::vector<std::string> args = {
        "env",          "-u",      "XDG_STATE_HOME", "HOME=" + home,
        TV3APP_PROGRAM, "/Nouser", "/Log:" + log_,   "/Targetdir:" + target};
    return tv3test::Run(args);
  };
  ASSERT_EQ(run_as(a, dir_.File("out-a")), 0) << Log();
  const std::string a_copy = a + "/.local/state/transvue3/Transvue 3AutoSave.TVP";
  struct stat first;
  ASSERT_EQ(stat(a_copy.c_str(), &first), 0) << Log();
  ASSERT_EQ(run_as(b, dir_.File("out-b")), 0) << Log();
  struct stat after;
  ASSERT_EQ(stat(a_copy.c_str(), &after), 0);
  // The second home's run did not touch the first home's copy.
  EXPECT_EQ(after.st_ino, first.st_ino);
  EXPECT_EQ(after.st_mtim.tv_nsec, first.st_mtim.tv_nsec);
  EXPECT_EQ(after.st_mtim.tv_sec, first.st_mtim.tv_sec);
  for (const std::string& home : {a, b}) {
    const std::string copy = home + "/.local/state/transvue3/Transvue 3AutoSave.TVP";
    SCOPED_TRACE(copy);
    struct stat st;
    ASSERT_EQ(lstat(copy.c_str(), &st), 0);
    EXPECT_TRUE(S_ISREG(st.st_mode));
    EXPECT_EQ(st.st_mode & 0777, 0600u);
    ASSERT_EQ(stat((home + "/.local/state/transvue3").c_str(), &st), 0);
    EXPECT_EQ(st.st_mode & 077, 0u);
    // Nothing is left beside it.
    int entries = 0;
    for (auto& e : fs::directory_iterator(home + "/.local/state/transvue3")) (void)e, ++entries;
    EXPECT_EQ(entries, 1);
  }
  auto left = tv3test::ReadFile(victim);
  EXPECT_EQ(std::string(left.begin(), left.end()), "mine");
  EXPECT_FALSE(fs::exists(dir_.File("transvue3")));  // no run wrote to the shared state folder
}

TEST_F(AppEngineRunTest, PluginModeHandsTheJobBack) {
  const std::string name = "h16run-" + std::to_string(getpid());
  const std::string object = HostBlockObjectName(name);
  shm_unlink(object.c_str());
  int fd = shm_open(object.c_str(), O_RDWR | O_CREAT | O_EXCL, 0600);
  ASSERT_GE(fd, 0);
  const size_t size = 1 << 20;
  ASSERT_EQ(ftruncate(fd, off_t(size)), 0);
  auto* block =
      static_cast<uint8_t*>(mmap(nullptr, size, PROT_READ | PROT_WRITE, MAP_SHARED, fd, 0));
  close(fd);
  const uint32_t word = uint32_t(size);
  memcpy(block, &word, 4);
  int rc = Run({"/Nouser", "/Log:" + log_, "/Queue",
                "/Plugin{1ACACAB9-8A75-474d-AC00-097C2814E1C1}", "/ParamExMMF:" + name});
  uint32_t status;
  memcpy(&status, block, 4);
  std::string text(reinterpret_cast<char*>(block + 32),
                   strnlen(reinterpret_cast<char*>(block + 32), size - 32));
  munmap(block, size);
  shm_unlink(object.c_str());
  EXPECT_EQ(rc, 0) << Log();
  EXPECT_EQ(status, 1u);
  EXPECT_FALSE(text.empty());
}

}  // namespace
}  // namespace tv3app
