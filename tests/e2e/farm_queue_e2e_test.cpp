// The render farm through the program as a user runs it: "/Queue" hands the job to the farm's
// job server, which may refuse it; a refusal is told (here in the log) and fails the run.
#include <gtest/gtest.h>

#include <cstdlib>

#include "e2e_support.h"
#include "farm_fakes.h"
#include "tv3test/support.h"

namespace {

class FarmQueueRun : public ::testing::Test {
 protected:
  void SetUp() override {
    if (const std::string why = e2e::ProgramMissing(); !why.empty()) GTEST_SKIP() << why;
    old_runtime_ = getenv("XDG_RUNTIME_DIR") ? getenv("XDG_RUNTIME_DIR") : "";
    // The program and the stand-in job server meet at this user's socket in this folder.
    setenv("XDG_RUNTIME_DIR", runtime_.path().c_str(), 1);
  }
  void TearDown() override {
    if (old_runtime_.empty())
      unsetenv("XDG_RUNTIME_DIR");
    else
      setenv("XDG_RUNTIME_DIR", old_runtime_.c_str(), 1);
  }

  // The demo project with one source, queued headless and closed by itself.
  int Queue(std::string* err) {
#ifdef E2E_PROGRAM
    const std::string media = e2e::Ts302m(2);
    if (media.empty()) return -1;
    return tv3test::Run(
        {"env", "-i", "PATH=/usr/bin:/bin", "HOME=" + home_.path(),
         "XDG_CONFIG_HOME=" + home_.File("config"), "TMPDIR=" + home_.path(),
         "XDG_RUNTIME_DIR=" + runtime_.path(), "ASAN_OPTIONS=" + Env("ASAN_OPTIONS"),
         "UBSAN_OPTIONS=" + Env("UBSAN_OPTIONS"), "LSAN_OPTIONS=" + Env("LSAN_OPTIONS"),
         E2E_PROGRAM, "/Nouser", "/Log:" + log_, "/Queue", "/Closeapp",
         std::string(E2E_SOURCE_DIR) + "/examples/demo.TVP", media},
        nullptr, err);
#else
    (void)err;
    return -1;
#endif
  }
  static std::string Env(const char* name) {
    const char* v = getenv(name);
    return v ? v : "";
  }

  tv3test::TempDir home_, runtime_;
  std::string old_runtime_;
  std::string log_ = home_.File("run.log");
};

TEST_F(FarmQueueRun, RefusedJobIsToldAndFailsTheRun) {
  tv3farm::testing::FakeJobServer server(int32_t(0x80040001));
  std::string err;
  EXPECT_NE(Queue(&err), 0) << err;
  const std::string log = e2e::ReadText(log_);
  EXPECT_NE(log.find("The render farm's job server refused the job (error 0x80040001)."),
            std::string::npos)
      << log << err;
  const auto subs = server.Submissions();
  ASSERT_EQ(subs.size(), 1u) << log;
  EXPECT_NE(subs[0].text.find("<Destinations>"), std::string::npos);
}

TEST_F(FarmQueueRun, AcceptedJobEndsTheRunWell) {
  tv3farm::testing::FakeJobServer server;
  std::string err;
  EXPECT_EQ(Queue(&err), 0) << err << e2e::ReadText(log_);
  const auto subs = server.Submissions();
  ASSERT_EQ(subs.size(), 1u);
  EXPECT_EQ(subs[0].info.priority, 5);
  EXPECT_STREQ(subs[0].info.application, "Transvue 3");
  EXPECT_EQ(std::string(subs[0].info.name).rfind("Job (", 0), 0u);
  EXPECT_NE(subs[0].text.find("MultiSourceSplitting.DWD=\"1\""), std::string::npos) << subs[0].text;
}

TEST_F(FarmQueueRun, MissingJobServerIsTold) {
  std::string err;
  EXPECT_NE(Queue(&err), 0) << err;
  const std::string log = e2e::ReadText(log_);
  EXPECT_NE(log.find("The render farm's job server is not installed or cannot be started."),
            std::string::npos)
      << log;
}

}  // namespace
