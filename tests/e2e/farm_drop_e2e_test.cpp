// A job without targets goes to a drop box of the render farm, as a person sends it: the real
// program on its own X server, its Queue button clicked, the drop-box dialog worked with the
// pointer, and the farm's stand-ins receiving what was sent.
#include <gtest/gtest.h>

#include <chrono>
#include <cstdlib>
#include <filesystem>

#include "e2e_support.h"
#include "farm_fakes.h"
#include "tv3test/support.h"
#include "tv3test/xdriver.h"

namespace {

namespace fs = std::filesystem;
using std::chrono::milliseconds;

class FarmDropE2E : public e2e::ProgramTest {
 protected:
  void SetUp() override {
    e2e::ProgramTest::SetUp();
    if (IsSkipped()) return;
#ifndef E2E_PROGRAM
    GTEST_SKIP() << "the program is not built";
#endif
    old_runtime_ = getenv("XDG_RUNTIME_DIR") ? getenv("XDG_RUNTIME_DIR") : "";
    // The program and the stand-in job server meet at this user's socket in this folder.
    setenv("XDG_RUNTIME_DIR", runtime_.path().c_str(), 1);
    media_ = e2e::TsMp2At48k(2);
    ASSERT_FALSE(media_.empty());
    second_ = e2e::TsMp2At44k(2);
    ASSERT_FALSE(second_.empty());
    server_ = std::make_unique<tv3farm::testing::FakeJobServer>();
    server_->SetFarm(1, {"127.0.0.1"});
    service_ = std::make_unique<tv3farm::testing::FakeFarmService>();
    service_->SetReply("CM_GetMediaSubmitFolder", "<stlmXML MediaSubmitFolder=\"M:\"/>");
    service_->SetReply("CW_WatchGetList",
                       "<stlmXML><B Path=\"D:\\Watch\\News\" "
                       "GUID=\"{11111111-2222-3333-4455-66778899AABB}\"/></stlmXML>");
  }
  void TearDown() override {
    if (program_) program_->Stop();
    program_.reset();
    service_.reset();
    server_.reset();
    if (old_runtime_.empty())
      unsetenv("XDG_RUNTIME_DIR");
    else
      setenv("XDG_RUNTIME_DIR", old_runtime_.c_str(), 1);
    e2e::ProgramTest::TearDown();
  }
  void Start(const std::vector<std::string>& args) {
    std::vector<std::string> env = {"PATH=/usr/bin:/bin", "HOME=" + home_.path(),
                                    "XDG_RUNTIME_DIR=" + runtime_.path(), "NO_AT_BRIDGE=1"};
    for (const char* name : {"TRANSVUE_SYSTEM_DIR", "XDG_CONFIG_HOME", "ASAN_OPTIONS",
                             "UBSAN_OPTIONS", "LSAN_OPTIONS"})
      if (const char* v = getenv(name)) env.push_back(std::string(name) + "=" + v);
#ifdef E2E_PROGRAM
    std::vector<std::string> argv = {E2E_PROGRAM};
    argv.insert(argv.end(), args.begin(), args.end());
    program_ = std::make_unique<tv3test::ProgramUnderX>(argv, env, dir_.path());
#endif
  }

  static constexpr long kQueueButton = 1942, kDropBox = 1999, kDialogQueue = 1549;
  static constexpr const char* kBmpButton = "Stlm.VantirBmpBtn.1";
  tv3test::TempDir home_, runtime_;
  std::string old_runtime_, media_, second_;
  std::unique_ptr<tv3farm::testing::FakeJobServer> server_;
  std::unique_ptr<tv3farm::testing::FakeFarmService> service_;
  std::unique_ptr<tv3test::ProgramUnderX> program_;
};

// Both sources of the job reach the box (the drop box always takes the job with its
// overwrite policy).
TEST_F(FarmDropE2E, JobWithoutTargetsGoesToTheFarmsDropBox) {
  Start({media_, second_});
  if (!program_->ok()) GTEST_SKIP() << program_->why();
  // With the source loaded and no target, Queue is offered because the farm has a drop box.
  tv3test::WindowDump d = program_->WaitFor(
      [](const tv3test::WindowDump& w) {
        const tv3test::DumpedWindow* q = w.Visible(kQueueButton, kBmpButton);
        return q && q->enabled;
      },
      milliseconds(30000));
  const tv3test::DumpedWindow* queue = d.Visible(kQueueButton, kBmpButton);
  ASSERT_TRUE(queue && queue->enabled) << d.Describe() << program_->Errors();
  program_->Click(queue->rect.CenterX(), queue->rect.CenterY());
  d = program_->WaitFor(
      [](const tv3test::WindowDump& w) {
        const tv3test::DumpedWindow* box = w.Visible(kDropBox);
        return box && box->enabled && box->seltext == "Drop Box 0 (\\News)";
      },
      milliseconds(15000));
  const tv3test::DumpedWindow* box = d.Visible(kDropBox);
  ASSERT_TRUE(box) << d.Describe();
  EXPECT_EQ(box->seltext, "Drop Box 0 (\\News)") << d.Describe();
  program_->Snapshot(dir_.File("drop-box-dialog.png"));
  const tv3test::DumpedWindow* send = d.Visible(kDialogQueue);
  ASSERT_TRUE(send && send->enabled) << d.Describe();
  program_->Click(send->rect.CenterX(), send->rect.CenterY());
  // The look-up when the program made its document, the dialog's list, then the submission of
  // the source to that box.
  const auto connections = service_->WaitForConnections(3);
  ASSERT_GE(connections.size(), 3u);
  std::string submitted;
  for (const std::string& m : connections.back()) submitted += m;
  EXPECT_NE(submitted.find("SubmitSources"), std::string::npos) << submitted;
  EXPECT_NE(submitted.find("{11111111-2222-3333-4455-66778899AABB}"), std::string::npos)
      << submitted;
  for (const std::string& source : {media_, second_})
    EXPECT_NE(submitted.find(fs::path(source).filename().string()), std::string::npos) << submitted;
}

}  // namespace
