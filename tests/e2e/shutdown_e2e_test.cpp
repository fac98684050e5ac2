// "/Shutdown" as the installed program runs it: after a conversion that finished, logind is
// asked to power the machine off; after a stop or an error it is not; a refusal fails the run.
// Every run talks to a message bus of the test's own, started here, with a stand-in for
// logind on it: no run starts unless the program's system bus is that bus.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <signal.h>
#include <spawn.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <string>
#include <thread>
#include <vector>

#include "e2e_support.h"
#include "tv3test/support.h"

extern char** environ;

namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;

pid_t Spawn(const std::vector<std::string>& args) {
  std::vector<char*> argv;
  for (const auto& a : args) argv.push_back(const_cast<char*>(a.c_str()));
  argv.push_back(nullptr);
  posix_spawn_file_actions_t fa;
  posix_spawn_file_actions_init(&fa);
  posix_spawn_file_actions_addopen(&fa, 1, "/dev/null", O_WRONLY, 0);
  posix_spawn_file_actions_addopen(&fa, 2, "/dev/null", O_WRONLY, 0);
  pid_t pid = -1;
  if (posix_spawnp(&pid, argv[0], &fa, nullptr, argv.data(), environ) != 0) pid = -1;
  posix_spawn_file_actions_destroy(&fa);
  return pid;
}

int Wait(pid_t pid) {
  int status = 0;
  if (waitpid(pid, &status, 0) != pid) return -1;
  return WIFEXITED(status) ? WEXITSTATUS(status) : 128 + WTERMSIG(status);
}

void End(pid_t* pid) {
  if (*pid <= 0) return;
  kill(*pid, SIGTERM);
  Wait(*pid);
  *pid = -1;
}

template <class F>
bool WaitFor(F ready, std::chrono::milliseconds limit) {
  const auto until = std::chrono::steady_clock::now() + limit;
  while (!ready()) {
    if (std::chrono::steady_clock::now() > until) return false;
    std::this_thread::sleep_for(20ms);
  }
  return true;
}

// 20 s of small pictures with MP2 sound: long enough to be stopped while it converts.
std::string Mp2Ts20s() {
  return tv3test::EnsureMedia(
      "e2e_shutdown_mp2_20s.ts",
      {"-f",   "lavfi",      "-i",   "testsrc2=size=352x240:rate=30000/1001:duration=20",
       "-f",   "lavfi",      "-i",   "sine=f=1000:r=48000:d=20",
       "-c:v", "mpeg2video", "-b:v", "500k",
       "-g",   "15",         "-c:a", "mp2",
       "-b:a", "128k",       "-f",   "mpegts"});
}

class Shutdown : public e2e::ProgramTest {
 protected:
  void SetUp() override {
    e2e::ProgramTest::SetUp();
    if (IsSkipped()) return;
#if !defined(E2E_PROGRAM) || !defined(E2E_LOGIN1_STANDIN)
    GTEST_SKIP() << "the program or the logind stand-in is not built";
#else
    if (!e2e::HaveMp3()) GTEST_SKIP() << "the MP3 target is not built";
    if (system("command -v dbus-daemon >/dev/null 2>&1") != 0)
      GTEST_SKIP() << "dbus-daemon is not installed";
    if (const char* old = getenv("DBUS_SYSTEM_BUS_ADDRESS"))
      old_address_ = old, had_address_ = true;
    socket_ = dir_.File("bus");
    const std::string config = dir_.File("bus.conf");
    const std::string text =
        "<!DOCTYPE busconfig PUBLIC \"-//freedesktop//DTD D-BUS Bus Configuration 1.0//EN\" "
        "\"http://www.freedesktop.org/standards/dbus/1.0/busconfig.dtd\"><busconfig>"
        "<listen>unix:path=" +
        socket_ +
        "</listen><auth>EXTERNAL</auth><policy context=\"default\"><allow user=\"*\"/>"
        "<allow own=\"*\"/><allow send_destination=\"*\"/><allow receive_sender=\"*\"/>"
        "</policy></busconfig>";
    ASSERT_TRUE(tv3test::WriteFile(config, text.data(), text.size()));
    daemon_ = Spawn({"dbus-daemon", "--config-file=" + config, "--nofork", "--nopidfile"});
    ASSERT_GT(daemon_, 0);
    ASSERT_TRUE(WaitFor([&] { return fs::exists(socket_); }, 5s)) << "the test's bus did not start";
    address_ = "unix:path=" + socket_;
    setenv("DBUS_SYSTEM_BUS_ADDRESS", address_.c_str(), 1);
#endif
  }
  void TearDown() override {
    End(&standin_);
    End(&daemon_);
    if (had_address_)
      setenv("DBUS_SYSTEM_BUS_ADDRESS", old_address_.c_str(), 1);
    else
      unsetenv("DBUS_SYSTEM_BUS_ADDRESS");
    e2e::ProgramTest::TearDown();
  }
  // The stand-in for logind on the test's bus, ready once it owns the name.
  void StartLogind(bool refuse) {
#ifdef E2E_LOGIN1_STANDIN
    record_ = dir_.File("login1.txt");
    std::vector<std::string> args = {E2E_LOGIN1_STANDIN, address_, record_};
    if (refuse) args.push_back("--refuse");
    standin_ = Spawn(args);
    ASSERT_GT(standin_, 0);
    ASSERT_TRUE(
        WaitFor([&] { return e2e::ReadText(record_).find("ready") != std::string::npos; }, 5s))
        << "the logind stand-in did not take its name";
#else
    (void)refuse;
#endif
  }
  // Nothing runs the program unless its system bus is this test's own, alive, with the
  // stand-in on it: a run on the machine's own bus could power the machine off.
  bool OwnBus() const {
    const char* address = getenv("DBUS_SYSTEM_BUS_ADDRESS");
    struct stat st {};
    return address && !address_.empty() && address_ == address &&
           socket_.rfind(dir_.path() + "/", 0) == 0 && stat(socket_.c_str(), &st) == 0 &&
           S_ISSOCK(st.st_mode) && daemon_ > 0 && kill(daemon_, 0) == 0 && standin_ > 0 &&
           kill(standin_, 0) == 0;
  }
  std::vector<std::string> Args(const std::string& project, const std::string& source,
                                const std::string& folder) {
    log_path_ = dir_.File("run" + std::to_string(++runs_) + ".log");
#ifdef E2E_PROGRAM
    return {E2E_PROGRAM, "/Nouser", "/Log:" + log_path_, "/Targetdir:" + folder,
            "/Shutdown", "/Start",  "/Closeapp",         project,
            source};
#else
    (void)project, (void)source, (void)folder;
    return {};
#endif
  }
  std::string Project() {
    const std::string path = dir_.File("mp3.TVP");
    e2e::EngineJob job;
    EXPECT_TRUE(job.ok()) << job.why();
    EXPECT_EQ(job.AddTarget("MP3"), 0);
    EXPECT_EQ(job->SaveProject(path.c_str()), 0);
    return path;
  }
  int PowerOffs() const {
    const std::string text = e2e::ReadText(record_);
    int n = 0;
    for (size_t at = text.find("PowerOff"); at != std::string::npos;
         at = text.find("PowerOff", at + 1))
      ++n;
    return n;
  }

  pid_t daemon_ = -1, standin_ = -1;
  std::string socket_, address_, record_, log_path_, old_address_;
  bool had_address_ = false;
  int runs_ = 0;
};

// A finished conversion powers off once, with the user's rights (no interactive question);
// a run that ends with an error does not.
TEST_F(Shutdown, AFinishedConversionPowersOffAndAFailedOneDoesNot) {
  StartLogind(false);
  const std::string project = Project();
  const std::string source = e2e::TsMp2At48k(2);
  const std::string folder = dir_.File("out");
  fs::create_directories(folder);
  ASSERT_TRUE(OwnBus()) << "refusing to run: the system bus is not the test's own";
  EXPECT_EQ(tv3test::Run(Args(project, source, folder)), 0) << e2e::ReadText(log_path_);
  EXPECT_EQ(e2e::FindFiles(folder, ".mp3").size(), 1u);
  EXPECT_EQ(PowerOffs(), 1) << e2e::ReadText(record_);
  EXPECT_NE(e2e::ReadText(record_).find("PowerOff interactive=0"), std::string::npos);

  // The target's folder is a file: the conversion fails.
  const std::string blocked = dir_.File("blocked");
  ASSERT_TRUE(tv3test::WriteFile(blocked, "x", 1));
  ASSERT_TRUE(OwnBus()) << "refusing to run: the system bus is not the test's own";
  EXPECT_EQ(tv3test::Run(Args(project, source, blocked + "/out")), 1) << e2e::ReadText(log_path_);
  EXPECT_EQ(PowerOffs(), 1) << e2e::ReadText(record_);
}

// A conversion stopped while it runs (the program is told to end) does not power off.
TEST_F(Shutdown, AStoppedConversionDoesNotPowerOff) {
  StartLogind(false);
  const std::string project = Project();
  const std::string source = Mp2Ts20s();
  ASSERT_FALSE(source.empty());
  const std::string folder = dir_.File("out");
  fs::create_directories(folder);
  ASSERT_TRUE(OwnBus()) << "refusing to run: the system bus is not the test's own";
  const pid_t program = Spawn(Args(project, source, folder));
  ASSERT_GT(program, 0);
  const bool converting = WaitFor(
      [&] { return e2e::ReadText(log_path_).find("Converting") != std::string::npos; }, 30s);
  kill(program, SIGTERM);
  Wait(program);
  ASSERT_TRUE(converting) << e2e::ReadText(log_path_);
  EXPECT_EQ(e2e::ReadText(log_path_).find("Conversion Finished"), std::string::npos)
      << "the conversion ended before it could be stopped";
  EXPECT_EQ(PowerOffs(), 0) << e2e::ReadText(record_);
}

// logind's refusal is written to the log and makes the run fail.
TEST_F(Shutdown, ARefusalIsLoggedAndFailsTheRun) {
  StartLogind(true);
  const std::string project = Project();
  const std::string source = e2e::TsMp2At48k(2);
  const std::string folder = dir_.File("out");
  fs::create_directories(folder);
  ASSERT_TRUE(OwnBus()) << "refusing to run: the system bus is not the test's own";
  EXPECT_EQ(tv3test::Run(Args(project, source, folder)), 1) << e2e::ReadText(log_path_);
  EXPECT_EQ(PowerOffs(), 1);
  const std::string log = e2e::ReadText(log_path_);
  EXPECT_NE(log.find("cannot be powered off"), std::string::npos) << log;
  EXPECT_NE(log.find("Access denied by the stand-in"), std::string::npos) << log;
}

}  // namespace
