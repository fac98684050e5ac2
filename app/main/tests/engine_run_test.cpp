// The program against the real engine module, headless: the engine's texts reach the log and
// the exit status follows the outcome.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/mman.h>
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
    // The program's autosave goes to the scratch folder, not the user's temporary folder.
    if (const char* old = getenv("TMPDIR")) old_tmp_ = old, had_tmp_ = true;
    setenv("TMPDIR", dir_.path().c_str(), 1);
#if defined(TV3APP_ENGINE)
    engine_ = TV3APP_ENGINE;
#endif
    if (!std::filesystem::exists(engine_)) GTEST_SKIP() << "no engine module at " << engine_;
    ASSERT_TRUE(reg::SetString(reg::Root::LocalMachine, "SOFTWARE\\Veltrane\\Transvue 3\\Common",
                               "KernelDLL", engine_));
  }
  void TearDown() override {
    if (had_tmp_)
      setenv("TMPDIR", old_tmp_.c_str(), 1);
    else
      unsetenv("TMPDIR");
  }
  std::string old_tmp_;
  bool had_tmp_ = false;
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

// The frame keeps the job in the temporary folder when it goes; the engine reads it back.
TEST_F(AppEngineRunTest, AutosaveOfARunOpensAsAProject) {
  const std::string autosave = dir_.File("Transvue 3AutoSave.TVP");
  int first = Run({"/Nouser", "/Log:" + log_, "/Targetdir:" + dir_.path()});
  int second = Run({"/Nouser", "/Log:" + dir_.File("second.log"), autosave});
  EXPECT_EQ(first, 0);
  ASSERT_TRUE(std::filesystem::exists(autosave)) << Log();
  EXPECT_EQ(second, 0);
  auto b = tv3test::ReadFile(dir_.File("second.log"));
  std::string log(b.begin(), b.end());
  EXPECT_EQ(log.find("Error: "), std::string::npos) << log;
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
