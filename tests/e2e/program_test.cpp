// The program as a user runs it: from the build tree and from a prefix made by `cmake --install`,
// with none of our environment variables set, a scratch home, and the current folder a scratch
// folder. Each run checks the exit status, the log's words and what is on disk.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <thread>

#include "dvd_media.h"
#include "e2e_support.h"
#include "tv3test/support.h"

namespace {

namespace fs = std::filesystem;

enum class Layout { BuildTree, Installed };

struct Outcome {
  int status = -1;  // exit status, or 128 + signal
  std::string err;
};

// A program started with exactly this environment and current folder.
class Spawned {
 public:
  Spawned(const std::vector<std::string>& argv, const std::vector<std::string>& env,
          const std::string& cwd, const std::string& err_file) {
    posix_spawn_file_actions_t fa;
    posix_spawn_file_actions_init(&fa);
    posix_spawn_file_actions_addopen(&fa, 0, "/dev/null", O_RDONLY, 0);
    posix_spawn_file_actions_addopen(&fa, 1, "/dev/null", O_WRONLY, 0);
    posix_spawn_file_actions_addopen(&fa, 2, err_file.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
    posix_spawn_file_actions_addchdir_np(&fa, cwd.c_str());
    std::vector<char*> args, envp;
    for (const auto& a : argv) args.push_back(const_cast<char*>(a.c_str()));
    args.push_back(nullptr);
    for (const auto& e : env) envp.push_back(const_cast<char*>(e.c_str()));
    envp.push_back(nullptr);
    if (posix_spawn(&pid_, argv[0].c_str(), &fa, nullptr, args.data(), envp.data()) != 0) pid_ = -1;
    posix_spawn_file_actions_destroy(&fa);
  }
  ~Spawned() {
    if (pid_ > 0) {
      kill(pid_, SIGKILL);
      Wait();
    }
  }
  void Signal(int s) const {
    if (pid_ > 0) kill(pid_, s);
  }
  int Wait() {
    if (pid_ <= 0) return -1;
    int st = 0;
    while (waitpid(pid_, &st, 0) < 0 && errno == EINTR) {
    }
    pid_ = -1;
    return WIFEXITED(st) ? WEXITSTATUS(st) : 128 + WTERMSIG(st);
  }

 private:
  pid_t pid_ = -1;
};

// The prefix made once for all installed runs.
const std::string& InstalledPrefix() {
  // Outside the build tree, which the installed copy must not name; removed at exit.
  static tv3test::TempDir dir(tv3test::TempDir::Where::kSystem);
  static const std::string prefix = [] {
    std::string out, err;
    const int rc = tv3test::Run(
        {"cmake", "--install", E2E_BUILD_DIR, "--prefix", dir.File("prefix")}, &out, &err);
    if (rc != 0) ADD_FAILURE() << "cmake --install failed: " << out << err;
    return dir.File("prefix");
  }();
  return prefix;
}

class ProgramRun : public ::testing::TestWithParam<Layout> {
 protected:
  void SetUp() override {
    if (const std::string why = e2e::ProgramMissing(); !why.empty()) GTEST_SKIP() << why;
#ifdef E2E_PROGRAM
    if (GetParam() == Layout::Installed) {
      const std::string prefix = InstalledPrefix();
      program_ = prefix + "/bin/Transvue3";
      demo_ = prefix + "/share/transvue3/examples/demo.TVP";
      ASSERT_TRUE(fs::exists(prefix + "/bin/VNTKRNL.so"));
      ASSERT_TRUE(fs::exists(prefix + "/lib/transvue3/plugins/VNTDSTDVD.so"));
      ASSERT_TRUE(fs::exists(prefix + "/lib/transvue3/plugins/VNTSRCSMPTE302M.so"));
      ASSERT_TRUE(fs::exists(prefix + "/lib/transvue3/codecs/xqempeg3.so"));
      // The installed store names the installed engine, not the build tree's.
      const std::string store = e2e::ReadText(prefix + "/etc/transvue3/registry-machine.reg");
      EXPECT_NE(store.find("\"KernelDLL\"=sz:\"" + prefix + "/bin/VNTKRNL.so\""), std::string::npos)
          << store;
      EXPECT_EQ(store.find(E2E_BUILD_DIR), std::string::npos) << store;
    } else {
      program_ = E2E_PROGRAM;
      demo_ = std::string(E2E_SOURCE_DIR) + "/examples/demo.TVP";
    }
    env_ = {"PATH=/usr/bin:/bin", "HOME=" + home_.path(), "XDG_CONFIG_HOME=" + home_.File("config"),
            "TMPDIR=" + home_.path()};
    // The sanitizer build's own settings pass on; they change nothing the program does.
    for (const char* name : {"ASAN_OPTIONS", "UBSAN_OPTIONS", "LSAN_OPTIONS"})
      if (const char* v = getenv(name)) env_.push_back(std::string(name) + "=" + v);
#endif
  }

  // The program with these arguments, in the scratch folder.
  Outcome Start(const std::vector<std::string>& args) {
    std::vector<std::string> argv = {program_};
    argv.insert(argv.end(), args.begin(), args.end());
    Spawned p(argv, env_, dir_.path(), dir_.File("stderr.txt"));
    Outcome r;
    r.status = p.Wait();
    r.err = e2e::ReadText(dir_.File("stderr.txt"));
    return r;
  }
  // The demo's command: headless, logged, started and closed by itself.
  Outcome Job(const std::vector<std::string>& more) {
    std::vector<std::string> args = {"/Nouser", "/Log:" + log_, "/Start", "/Closeapp", demo_};
    args.insert(args.end(), more.begin(), more.end());
    return Start(args);
  }
  std::string Log() {
    return e2e::ReadText(log_);
  }
  std::string Vob(const std::string& folder) {
    const auto vobs = e2e::FindFiles(folder, "VTS_01_1.VOB");
    return vobs.size() == 1 ? vobs[0] : "";
  }

  tv3test::TempDir home_;
  tv3test::TempDir dir_;
  std::string program_, demo_;
  std::vector<std::string> env_;
  std::string log_ = dir_.File("run.log");
};

// With no set-up at all, the program finds its engine beside it; a relative folder is taken
// from the current folder.
TEST_P(ProgramRun, ConvertsWithNoSetUp) {
  const std::string media = e2e::Ts302m(2);
  ASSERT_FALSE(media.empty());
  const Outcome r = Job({"/Targetdir:out", media});
  const std::string log = Log();
  EXPECT_EQ(r.status, 0) << log << r.err;
  EXPECT_NE(log.find("Converting: " + dir_.File("out") + "/"), std::string::npos) << log;
  EXPECT_NE(log.find("Conversion Finished"), std::string::npos) << log;
  EXPECT_EQ(log.find("Error"), std::string::npos) << log;
  const std::string vob = Vob(dir_.File("out"));
  ASSERT_FALSE(vob.empty()) << log;
  EXPECT_EQ(e2e::PackProblem(vob), "");
  const std::vector<e2e::ProbedStream> probed = e2e::Probe(vob);
  const e2e::ProbedStream* v = e2e::FirstOf(probed, "video");
  ASSERT_NE(v, nullptr);
  EXPECT_EQ(v->at("codec_name"), "mpeg2video");
}

// An H.264 transport stream converts with the same command, read by the H.264 import.
TEST_P(ProgramRun, ConvertsAnH264TransportStream) {
  const std::string media = e2e::H264Ts("e2e_h264_ntsc_ac3.ts", "ac3", 2);
  ASSERT_FALSE(media.empty());
  const Outcome r = Job({"/Targetdir:out", media});
  const std::string log = Log();
  EXPECT_EQ(r.status, 0) << log << r.err;
  EXPECT_NE(log.find("Conversion Finished"), std::string::npos) << log;
  EXPECT_EQ(log.find("Error"), std::string::npos) << log;
  const std::string vob = Vob(dir_.File("out"));
  ASSERT_FALSE(vob.empty()) << log;
  EXPECT_EQ(e2e::PackProblem(vob), "");
}

// Without /Targetdir the target's own folder setting holds; the example project leaves it
// empty, so the set lands in the current folder.
TEST_P(ProgramRun, WithoutATargetFolderConvertsIntoTheCurrentFolder) {
  const std::string media = e2e::Ts302m(2);
  ASSERT_FALSE(media.empty());
  const Outcome r = Job({media});
  const std::string log = Log();
  EXPECT_EQ(r.status, 0) << log << r.err;
  const std::string set = dir_.File(fs::path(media).stem().string() + "_DVD");
  EXPECT_NE(log.find("Converting: " + set), std::string::npos) << log;
  EXPECT_NE(log.find("Conversion Finished"), std::string::npos) << log;
  EXPECT_EQ(log.find("Error"), std::string::npos) << log;
  const std::string vob = Vob(set);
  ASSERT_FALSE(vob.empty()) << log;
  for (const char* f : {"VIDEO_TS.IFO", "VIDEO_TS.BUP", "VTS_01_0.IFO", "VTS_01_0.BUP"})
    EXPECT_TRUE(fs::exists(fs::path(vob).parent_path() / f)) << f;
  EXPECT_EQ(e2e::PackProblem(vob), "");
  const std::vector<e2e::ProbedStream> probed = e2e::Probe(vob);
  const e2e::ProbedStream* v = e2e::FirstOf(probed, "video");
  ASSERT_NE(v, nullptr);
  EXPECT_EQ(v->at("codec_name"), "mpeg2video");
}

// A folder set in the project that cannot take files fails the target's start, before the
// source is read, with the file writer's words naming the folder.
TEST_P(ProgramRun, UnwritableProjectFolderFailsAtTheTargetsStart) {
  const std::string media = e2e::Ts302m(2);
  ASSERT_FALSE(media.empty());
  ASSERT_TRUE(tv3test::WriteFile(dir_.File("plain"), "x", 1));
  ASSERT_TRUE(fs::create_directory(dir_.File("locked")));
  fs::permissions(dir_.File("locked"), fs::perms::owner_read | fs::perms::owner_exec);
  const std::string demo = e2e::ReadText(demo_);
  const std::string empty_folder = "VNT_P_Path=\"\"";
  ASSERT_NE(demo.find(empty_folder), std::string::npos);
  struct Case {
    std::string folder;
    std::string words;  // the writer's text for the failure
  };
  const Case cases[] = {
      {dir_.File("plain/out"), "Failed to perform a requested operation due to File I/O error"},
      {"/proc/transvue-out", "Failed to perform a requested operation due to File I/O error"},
      {dir_.File("locked"), "Access to the file was refused"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.folder);
    if (c.folder == dir_.File("locked") && geteuid() == 0) continue;  // root writes anywhere
    std::string text = demo;
    text.replace(text.find(empty_folder), empty_folder.size(), "VNT_P_Path=\"" + c.folder + "\"");
    const std::string project = dir_.File("folder.TVP");
    ASSERT_TRUE(tv3test::WriteFile(project, text.data(), text.size()));
    fs::remove(log_);
    const Outcome r = Start({"/Nouser", "/Log:" + log_, "/Start", "/Closeapp", project, media});
    const std::string log = Log();
    EXPECT_NE(r.status, 0) << log;
    EXPECT_NE(log.find("The target for " + media + " could not be started: " + c.words),
              std::string::npos)
        << log;
    EXPECT_NE(log.find(c.folder), std::string::npos) << log;
    EXPECT_NE(log.find("Module: DVD target for preview"), std::string::npos) << log;
    EXPECT_EQ(log.find("Converting:"), std::string::npos) << log;
  }
  fs::permissions(dir_.File("locked"), fs::perms::owner_all);
  EXPECT_TRUE(fs::is_empty(dir_.File("locked")));
  EXPECT_FALSE(fs::exists("/proc/transvue-out"));
}

// A refused source fails the run even when the others convert.
TEST_P(ProgramRun, RefusedSourceFailsTheRun) {
  const std::string media = e2e::Ts302m(2);
  ASSERT_FALSE(media.empty());
  ASSERT_TRUE(tv3test::WriteFile(dir_.File("empty.ts"), "", 0));
  const Outcome r = Job({"/Targetdir:out", media, dir_.File("empty.ts")});
  const std::string log = Log();
  EXPECT_NE(r.status, 0) << log;
  EXPECT_NE(log.find("Error: The file " + dir_.File("empty.ts")), std::string::npos) << log;
  EXPECT_NE(log.find("Conversion Finished"), std::string::npos) << log;
  EXPECT_FALSE(Vob(dir_.File("out")).empty()) << log;
}

// A target folder that cannot take the output ends the run before anything is read or written.
TEST_P(ProgramRun, UnusableTargetFolderEndsTheRunFirst) {
  const std::string media = e2e::Ts302m(2);
  ASSERT_FALSE(media.empty());
  ASSERT_TRUE(tv3test::WriteFile(dir_.File("plain"), "x", 1));
  ASSERT_TRUE(fs::create_directory(dir_.File("locked")));
  fs::permissions(dir_.File("locked"), fs::perms::owner_read | fs::perms::owner_exec);
  struct Case {
    std::string folder;
    std::string why;
  };
  const Case cases[] = {
      {dir_.File(std::string(280, 'x')), "the name is too long"},
      {dir_.File("plain"), "it is not a folder"},
      {"/proc", "Permission denied"},
      {dir_.File("locked"), "Permission denied"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.why);
    if (c.why == "Permission denied" && geteuid() == 0) continue;  // root writes anywhere
    fs::remove(log_);
    const Outcome r = Job({"/Targetdir:" + c.folder, media});
    const std::string log = Log();
    EXPECT_NE(r.status, 0) << log;
    EXPECT_NE(log.find("The target folder " + c.folder + " cannot be used: " + c.why + "."),
              std::string::npos)
        << log;
    EXPECT_EQ(log.find("Converting:"), std::string::npos) << log;
  }
  fs::permissions(dir_.File("locked"), fs::perms::owner_all);
  EXPECT_TRUE(fs::is_empty(dir_.File("locked")));
}

TEST_P(ProgramRun, UnwritableLogEndsTheRunFirst) {
  const std::string media = e2e::Ts302m(2);
  ASSERT_FALSE(media.empty());
  const std::string log = dir_.File("no/such/folder/run.log");
  const Outcome r =
      Start({"/Nouser", "/Log:" + log, "/Targetdir:out", "/Start", "/Closeapp", demo_, media});
  EXPECT_NE(r.status, 0);
  EXPECT_NE(r.err.find("The log file " + log + " cannot be written: No such file or directory."),
            std::string::npos)
      << r.err;
  EXPECT_FALSE(fs::exists(dir_.File("out")));
}

// A log that fills up mid-run (/dev/full takes the open and refuses every write): its lines
// reach standard error, the output stays, and the run does not end as a clean one.
TEST_P(ProgramRun, LogThatCannotTakeALineFailsTheRun) {
  if (!fs::exists("/dev/full")) GTEST_SKIP() << "no /dev/full";
  const std::string media = e2e::Ts302m(2);
  ASSERT_FALSE(media.empty());
  const Outcome r =
      Start({"/Nouser", "/Log:/dev/full", "/Targetdir:out", "/Start", "/Closeapp", demo_, media});
  EXPECT_EQ(r.status, 1) << r.err;
  EXPECT_EQ(r.err.find("The log file /dev/full cannot be written: No space left on device.\n"), 0u)
      << r.err;
  EXPECT_NE(r.err.find("\nConverting: " + dir_.File("out") + "/"), std::string::npos) << r.err;
  EXPECT_NE(r.err.find("\nConversion Finished\n"), std::string::npos) << r.err;
  EXPECT_FALSE(Vob(dir_.File("out")).empty()) << r.err;
}

// Standard error read by a pipe whose reader has gone (`... 2>&1 | grep -m1 Error`): the
// messages are lost, but the job still converts and its status says a source was refused.
TEST_P(ProgramRun, StandardErrorIntoAClosedPipeKeepsTheJob) {
  const std::string media = e2e::Ts302m(2);
  ASSERT_FALSE(media.empty());
  int pipe_fds[2];
  ASSERT_EQ(pipe(pipe_fds), 0);
  close(pipe_fds[0]);
  posix_spawn_file_actions_t fa;
  posix_spawn_file_actions_init(&fa);
  posix_spawn_file_actions_addopen(&fa, 0, "/dev/null", O_RDONLY, 0);
  posix_spawn_file_actions_addopen(&fa, 1, "/dev/null", O_WRONLY, 0);
  posix_spawn_file_actions_adddup2(&fa, pipe_fds[1], 2);
  posix_spawn_file_actions_addchdir_np(&fa, dir_.path().c_str());
  // Without a log every message goes to standard error; the missing source gives one first.
  std::vector<std::string> argv = {program_,    "/Nouser", "/Targetdir:out",     "/Start",
                                   "/Closeapp", demo_,     dir_.File("gone.ts"), media};
  std::vector<char*> args, envp;
  for (auto& a : argv) args.push_back(a.data());
  args.push_back(nullptr);
  for (auto& e : env_) envp.push_back(e.data());
  envp.push_back(nullptr);
  pid_t pid = -1;
  ASSERT_EQ(posix_spawn(&pid, program_.c_str(), &fa, nullptr, args.data(), envp.data()), 0);
  posix_spawn_file_actions_destroy(&fa);
  close(pipe_fds[1]);
  int st = 0;
  while (waitpid(pid, &st, 0) < 0 && errno == EINTR) {
  }
  const int status = WIFEXITED(st) ? WEXITSTATUS(st) : 128 + WTERMSIG(st);
  EXPECT_EQ(status, 1);
  EXPECT_FALSE(Vob(dir_.File("out")).empty());
}

// A signal stops the job as the stop command does: the log says so and names the output that
// is not whole, and the status is the signal's.
TEST_P(ProgramRun, SignalStopsTheJob) {
  const std::string media = e2e::Ts302m(8);
  ASSERT_FALSE(media.empty());
  for (int sig : {SIGTERM, SIGINT, SIGHUP}) {
    SCOPED_TRACE(sig);
    tv3test::TempDir out;
    fs::remove(log_);
    Spawned p({program_, "/Nouser", "/Log:" + log_, "/Targetdir:" + out.path(), "/Start",
               "/Closeapp", demo_, media},
              env_, dir_.path(), dir_.File("stderr.txt"));
    const auto limit = std::chrono::steady_clock::now() + std::chrono::seconds(60);
    while (Log().find("Converting: ") == std::string::npos &&
           std::chrono::steady_clock::now() < limit)
      std::this_thread::sleep_for(std::chrono::milliseconds(10));
    p.Signal(sig);
    const int status = p.Wait();
    const std::string log = Log();
    EXPECT_EQ(status, 128 + sig) << log;
    const std::string name = sig == SIGTERM ? "SIGTERM" : sig == SIGINT ? "SIGINT" : "SIGHUP";
    EXPECT_NE(log.find("Stopped: the program was asked to end (" + name + ")."), std::string::npos)
        << log;
    EXPECT_NE(log.find("The conversion ended before the end; this output was not written: " +
                       out.path() + "/"),
              std::string::npos)
        << log;
    EXPECT_EQ(log.find("Conversion Finished"), std::string::npos) << log;
  }
}

// A signal the program was started ignoring (a script's job in the background ignores SIGINT)
// stays ignored: the conversion goes on to its end.
TEST_P(ProgramRun, ASignalItsStarterIgnoresLeavesTheJobRunning) {
  const std::string media = e2e::Ts302m(2);
  ASSERT_FALSE(media.empty());
  tv3test::TempDir out;
  fs::remove(log_);
  struct sigaction ignore {
  }, before{};
  ignore.sa_handler = SIG_IGN;
  sigemptyset(&ignore.sa_mask);
  ASSERT_EQ(sigaction(SIGINT, &ignore, &before), 0);
  Spawned p({program_, "/Nouser", "/Log:" + log_, "/Targetdir:" + out.path(), "/Start", "/Closeapp",
             demo_, media},
            env_, dir_.path(), dir_.File("stderr.txt"));
  sigaction(SIGINT, &before, nullptr);
  const auto limit = std::chrono::steady_clock::now() + std::chrono::seconds(60);
  while (Log().find("Converting: ") == std::string::npos &&
         std::chrono::steady_clock::now() < limit)
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  p.Signal(SIGINT);
  const int status = p.Wait();
  const std::string log = Log();
  EXPECT_EQ(status, 0) << log;
  EXPECT_NE(log.find("Conversion Finished"), std::string::npos) << log;
  EXPECT_EQ(log.find("Stopped"), std::string::npos) << log;
}

// Names pass as UTF-8 to the file system; a name that is not UTF-8 is refused, never changed.
TEST_P(ProgramRun, NamesTravelAsUtf8) {
  const std::string media = e2e::Ts302m(2);
  ASSERT_FALSE(media.empty());
  const std::string source = dir_.File("f\xc3\xafl\xc3\xa9 \xe6\x97\xa5\xe6\x9c\xac.ts");
  fs::copy_file(media, source);
  const std::string folder = dir_.File(
      "Z\xc3\xaf"
      "el");
  const Outcome r = Job({"/Targetdir:" + folder, source});
  const std::string log = Log();
  EXPECT_EQ(r.status, 0) << log;
  EXPECT_TRUE(fs::exists(folder + "/f\xc3\xafl\xc3\xa9 \xe6\x97\xa5\xe6\x9c\xac_DVD/VIDEO_TS/"
                                  "VTS_01_1.VOB"))
      << log;
  EXPECT_FALSE(
      fs::exists(dir_.File("Z\xc3\x83\xc2\xaf"
                           "el")));  // read as Windows-1252

  const std::string bad = dir_.File("f\xe9.ts");
  fs::copy_file(media, bad);
  fs::remove(log_);
  const Outcome refused = Job({"/Targetdir:" + dir_.File("latin"), bad});
  EXPECT_NE(refused.status, 0);
  EXPECT_NE(Log().find("The name " + dir_.File("f?.ts") + " cannot be used: it is not UTF-8 text."),
            std::string::npos)
      << Log();
  EXPECT_TRUE(Vob(dir_.File("latin")).empty());
}

// Without a display and without "/Nouser" the boxes' texts go to standard error.
TEST_P(ProgramRun, WithoutADisplayMessagesGoToStandardError) {
  const Outcome r = Start({"missing.TVP"});
  EXPECT_NE(r.status, 0);
  EXPECT_NE(r.err.find("missing.TVP"), std::string::npos) << r.err;
}

// A machine store without the common key: nothing can convert, and the program says why.
TEST_P(ProgramRun, WithoutAnEngineStartFails) {
  env_.push_back("TRANSVUE_SYSTEM_DIR=" + home_.File("empty-store"));
  for (const char* sw : {"/Start", "/Droplet{1ACACAB9-8A75-474d-AC00-097C2814E1C1}", "/Wiz",
                         "/Plugin{1ACACAB9-8A75-474d-AC00-097C2814E1C1}"}) {
    SCOPED_TRACE(sw);
    fs::remove(log_);
    const Outcome r = Start({"/Nouser", "/Log:" + log_, sw, demo_});
    EXPECT_NE(r.status, 0);
    EXPECT_NE(Log().find("the conversion engine is missing"), std::string::npos) << Log();
  }
}

// A project holding the AVI target, made by the engine of this build and run by the program
// of each layout: the AVI has the source's frames, and the prefix holds the target's modules.
TEST_P(ProgramRun, ConvertsIntoAnAviWithTheSourcesFrames) {
  if (!e2e::HaveAvi()) GTEST_SKIP() << "the AVI target is not built";
  if (GetParam() == Layout::Installed) {
    const std::string prefix = InstalledPrefix();
    ASSERT_TRUE(fs::exists(prefix + "/lib/transvue3/plugins/VNTAVIDST2.so"));
    ASSERT_TRUE(fs::exists(prefix + "/lib/transvue3/codecs/vntdssrc.ax"));
    ASSERT_TRUE(fs::exists(prefix + "/lib/transvue3/codecs/audcompwrap.ax"));
  }
  const std::string media = e2e::Ts302m(2);
  ASSERT_FALSE(media.empty());
  const std::string project = dir_.File("avi.TVP");
  {
    tv3test::ScopedRegistry registry;  // the project is made without touching the user's store
    e2e::EngineJob job;
    ASSERT_TRUE(job.ok()) << job.why();
    CVNTDstModule* target = nullptr;
    ASSERT_EQ(job.AddTarget("AVI", &target), 0);
    ASSERT_EQ(job.SetTargetValue(target, "video_frame_rate_code", 14), 0);
    ASSERT_EQ(job->SaveProject(project.c_str()), 0);
  }
  const Outcome r =
      Start({"/Nouser", "/Log:" + log_, "/Targetdir:out", "/Start", "/Closeapp", project, media});
  ASSERT_EQ(r.status, 0) << r.err << Log();
  const std::vector<std::string> avi = e2e::FindFiles(dir_.File("out"), ".avi");
  ASSERT_EQ(avi.size(), 1u) << Log();
  std::string want, got;
  for (auto [file, out] : {std::pair{media, &want}, std::pair{avi[0], &got}})
    ASSERT_EQ(
        tv3test::Run({"ffprobe", "-v", "error", "-count_frames", "-select_streams", "v:0",
                      "-show_entries", "stream=nb_read_frames", "-of", "default=nw=1:nk=1", file},
                     out),
        0);
  // A transport stream lists its streams once more under its program.
  EXPECT_EQ(got.substr(0, got.find('\n')), want.substr(0, want.find('\n')));
  EXPECT_NE(got, "0\n");
  // The target's sound is MP3 unless set otherwise: the filter came from the codec folder.
  std::string audio;
  ASSERT_EQ(tv3test::Run({"ffprobe", "-v", "error", "-select_streams", "a:0", "-show_entries",
                          "stream=codec_name", "-of", "default=nw=1:nk=1", avi[0]},
                         &audio),
            0);
  EXPECT_EQ(audio, "mp3\n");
}

// The example AVI project with its settings replaced or added (key="value" attributes of its
// target), written into the scratch folder.
std::string AviProject(const std::string& example, const std::string& path,
                       const std::vector<std::pair<std::string, std::string>>& settings) {
  std::string text = e2e::ReadText(example);
  for (const auto& [key, value] : settings) {
    const std::string attribute = key + "=\"" + value + "\"";
    const size_t at = text.find(" " + key + "=\"");
    if (at == std::string::npos) {
      text.insert(text.find("<ModuleData") + 11, " " + attribute);
    } else {
      const size_t end = text.find('"', at + key.size() + 3);
      text.replace(at + 1, end + 1 - (at + 1), attribute);
    }
  }
  std::ofstream(path) << text;
  return path;
}

// The video stream of a file as ffprobe reads it: "codec_name=...", "width=...", ...
std::string VideoFacts(const std::string& file) {
  std::string out;
  tv3test::Run({"ffprobe", "-v", "error", "-select_streams", "v:0", "-show_entries",
                "stream=codec_name,width,height,color_range", "-of", "default=nw=1", file},
               &out);
  return out;
}

// The FFmpeg libraries' own messages never reach standard error: a damaged picture stream makes
// the MPEG-2 decoder complain, and its complaints are in the log; a full-range compressor is
// set up without the old full-range pixel formats the scaler warns about.
TEST_P(ProgramRun, TheCodecLibrariesSpeakOnlyInTheLog) {
  if (!e2e::HaveAvi()) GTEST_SKIP() << "the AVI target is not built";
  const std::string media = e2e::Ts302m(2);
  ASSERT_FALSE(media.empty());
  const std::string example = fs::path(demo_).parent_path() / "avi.TVP";
  const std::string project =
      AviProject(example, dir_.File("mjpeg.TVP"),
                 {{"VNT_V_SizeX", "334"}, {"VNT_V_SizeY", "200"}, {"video_encoder", "1030"}});
  Outcome r =
      Start({"/Nouser", "/Log:" + log_, "/Targetdir:mjpeg", "/Start", "/Closeapp", project, media});
  std::string log = Log();
  ASSERT_EQ(r.status, 0) << r.err << log;
  EXPECT_EQ(r.err, "");
  EXPECT_EQ(log.find("FFmpeg"), std::string::npos) << log;
  const std::vector<std::string> avi = e2e::FindFiles(dir_.File("mjpeg"), ".avi");
  ASSERT_EQ(avi.size(), 1u) << log;
  EXPECT_EQ(VideoFacts(avi[0]), "codec_name=mjpeg\nwidth=334\nheight=200\ncolor_range=pc\n");

  // Some packets' pictures damaged, their headers whole.
  std::string bytes = e2e::ReadText(media);
  for (size_t packet = 40; (packet + 1) * 188 <= bytes.size(); packet += 97)
    for (size_t i = 20; i < 180; i += 7) bytes[packet * 188 + i] ^= 0x5a;
  const std::string damaged = dir_.File("damaged.ts");
  std::ofstream(damaged, std::ios::binary) << bytes;
  fs::remove(log_);
  r = Job({"/Targetdir:dvd", damaged});
  log = Log();
  EXPECT_EQ(r.err.find("[mpeg2video"), std::string::npos) << r.err;
  EXPECT_EQ(r.err.find(" @ 0x"), std::string::npos) << r.err;
  EXPECT_NE(log.find("\nWarning: FFmpeg (mpeg2video): "), std::string::npos) << log << r.err;
}

// The AVI target keeps frame sizes on the steps its compressor takes, moving a size off them
// down; the log says which size was written instead of the one set.
TEST_P(ProgramRun, AnAviFrameSizeOffItsStepsIsWrittenSmallerAndTheLogSaysSo) {
  if (!e2e::HaveAvi()) GTEST_SKIP() << "the AVI target is not built";
  const std::string media = e2e::Ts302m(2);
  ASSERT_FALSE(media.empty());
  const std::string example = fs::path(demo_).parent_path() / "avi.TVP";
  struct Case {
    const char* encoder;  // 0 uncompressed RGB, 1032 Huffyuv (widths in steps of 4)
    const char *width, *height;
    const char* facts;  // of the file written
    const char* note;   // the log's line, "" for none
  };
  const Case cases[] = {
      {"0", "333", "199", "codec_name=rawvideo\nwidth=332\nheight=198\n",
       "Warning: The frame size 333x199 was written as 332x198: the chosen video compressor "
       "takes the width in steps of 2 and the height in steps of 2.\n"},
      {"0", "334", "201", "codec_name=rawvideo\nwidth=334\nheight=200\n",
       "Warning: The frame size 334x201 was written as 334x200: the chosen video compressor "
       "takes the height in steps of 2.\n"},
      {"0", "334", "200", "codec_name=rawvideo\nwidth=334\nheight=200\n", ""},
      {"1032", "334", "200", "codec_name=huffyuv\nwidth=332\nheight=200\n",
       "Warning: The frame size 334x200 was written as 332x200: the chosen video compressor "
       "takes the width in steps of 4.\n"},
  };
  int n = 0;
  for (const Case& c : cases) {
    const std::string name = "size" + std::to_string(n++);
    const std::string project = AviProject(
        example, dir_.File(name + ".TVP"),
        {{"VNT_V_SizeX", c.width}, {"VNT_V_SizeY", c.height}, {"video_encoder", c.encoder}});
    fs::remove(log_);
    const Outcome r = Start(
        {"/Nouser", "/Log:" + log_, "/Targetdir:" + name, "/Start", "/Closeapp", project, media});
    const std::string log = Log();
    ASSERT_EQ(r.status, 0) << name << r.err << log;
    const std::vector<std::string> avi = e2e::FindFiles(dir_.File(name), ".avi");
    ASSERT_EQ(avi.size(), 1u) << name << log;
    std::string facts = VideoFacts(avi[0]);
    facts = facts.substr(0, facts.find("color_range"));
    EXPECT_EQ(facts, c.facts) << name;
    if (*c.note)
      EXPECT_NE(log.find(c.note), std::string::npos) << name << "\n" << log;
    else
      EXPECT_EQ(log.find("frame size"), std::string::npos) << name << "\n" << log;
  }
}

// A hand-written AVI project holding a value its target does not take is refused by name, with
// what the setting takes, before anything is written. Without the compressor's stored type and
// name its list value alone names it, so one the list lacks is refused like any other.
TEST_P(ProgramRun, AnAviProjectValueTheTargetDoesNotTakeIsRefusedByName) {
  if (!e2e::HaveAvi()) GTEST_SKIP() << "the AVI target is not built";
  const std::string media = e2e::Ts302m(1);
  ASSERT_FALSE(media.empty());
  const std::string example = fs::path(demo_).parent_path() / "avi.TVP";
  struct Case {
    std::vector<std::pair<std::string, std::string>> settings;  // the last is the refused one
    const char* takes;
  };
  const std::string no_quality = "video_is_default_quality_used";
  const Case cases[] = {
      {{{"video_encoder", "2"}}, "one of 0 (Uncompressed RGB), 1024 (RGB32 Uncompressed), "},
      {{{"video_encoder", "-1"}}, "one of 0 (Uncompressed RGB), 1024 (RGB32 Uncompressed), "},
      {{{"audio_encoder_type", "5"}}, "one of 0 (PCM (uncompressed)), 1 (MP3), "},
      {{{"audio_mp3_sample_rate", "22050"}},
       "one of 32000 (32.000), 44100 (44.100), 48000 (48.000)."},
      {{{"audio_mp3_bitrate", "100"}}, "one of 32 (32), 40 (40), "},
      {{{"audio_mp3_quality", "0"}}, "a number from 0.01 to 1."},
      {{{"video_encoder", "1030"}, {no_quality, "0"}, {"video_quality", "1.5"}},
       "a number from 0 to 1."},
      {{{"video_encoder", "1027"}, {"video_bitrate", "5"}}, "a whole number from 10 to 100000."},
      {{{"VNT_V_SizeX", "8"}}, "a whole number from 16 to 2048."},
      {{{"VNT_V_SizeY", "4000"}}, "a whole number from 16 to 2048."},
      {{{"mux_interleave", "5"}}, "one of 1 (Every video frame), 2 (0.5 s), 3 (1.0 s), 4 (2.0 s)."},
      {{{"VNT_P_SplitSelection", "1"}, {"VNT_P_SplitTime", "2"}}, "a whole number from 3 to 360."},
      {{{"VNT_P_SplitSelection", "2"}}, "one of 0 (No split), 1 (Split by time)."},
  };
  int n = 0;
  for (const Case& c : cases) {
    const auto& [key, value] = c.settings.back();
    SCOPED_TRACE(key + "=" + value);
    const std::string name = "refused" + std::to_string(n++);
    const std::string project = AviProject(example, dir_.File(name + ".TVP"), c.settings);
    fs::remove(log_);
    const Outcome r = Start(
        {"/Nouser", "/Log:" + log_, "/Targetdir:" + name, "/Start", "/Closeapp", project, media});
    const std::string log = Log();
    EXPECT_EQ(r.status, 1) << r.err << log;
    EXPECT_NE(log.find("The project " + project + " holds " + key + "=\"" + value +
                       "\", which the target refuses; it takes " + c.takes),
              std::string::npos)
        << log;
    EXPECT_EQ(log.find("Converting:"), std::string::npos) << log;
    EXPECT_TRUE(e2e::FindFiles(dir_.File(name), ".avi").empty()) << log;
  }
}

// ---- The MP3 target, the DVD-Video import and the host export, in either layout.

// A project the operator saved with the targets `add` puts in, made on this build's engine in
// a store of its own.
template <class Add>
std::string SavedProject(const std::string& path, Add add) {
  tv3test::ScopedRegistry registry;
  e2e::EngineJob job;
  EXPECT_TRUE(job.ok()) << job.why();
  if (!job.ok()) return path;
  add(job);
  EXPECT_EQ(job->SaveProject(path.c_str()), 0);
  return path;
}

// The tree the run uses: the installed prefix or the build tree.
std::string Tree(Layout layout) {
  return layout == Layout::Installed ? InstalledPrefix() : std::string(E2E_BUILD_DIR);
}

TEST_P(ProgramRun, ConvertsToAnMp3File) {
  const std::string tree = Tree(GetParam());
  ASSERT_TRUE(fs::exists(tree + "/lib/transvue3/plugins/VNTDSTFHMP3.so"));
  const std::string media = e2e::Ts302m(2);
  ASSERT_FALSE(media.empty());
  const std::string project = SavedProject(dir_.File("mp3.TVP"), [](e2e::EngineJob& job) {
    CVNTDstModule* target = nullptr;
    ASSERT_EQ(job.AddTarget("MP3", &target), 0);
    EXPECT_EQ(job.SetTargetValue(target, "bitrate", 192000), 0);
  });
  const Outcome r =
      Start({"/Nouser", "/Log:" + log_, "/Targetdir:out", "/Start", "/Closeapp", project, media});
  const std::string log = Log();
  EXPECT_EQ(r.status, 0) << log << r.err;
  EXPECT_NE(log.find("Conversion Finished"), std::string::npos) << log;
  EXPECT_EQ(log.find("Error"), std::string::npos) << log;
  const std::vector<std::string> mp3 = e2e::FindFiles(dir_.File("out"), ".mp3");
  ASSERT_EQ(mp3.size(), 1u) << log;
  EXPECT_EQ(e2e::DecodeErrors(mp3[0]), "");
  const std::vector<e2e::ProbedStream> probed = e2e::Probe(mp3[0]);
  const e2e::ProbedStream* a = e2e::FirstOf(probed, "audio");
  ASSERT_NE(a, nullptr);
  EXPECT_EQ(a->at("codec_name"), "mp3");
  EXPECT_EQ(a->at("sample_rate"), "48000");
  std::string raw;
  ASSERT_EQ(tv3test::Run({"ffmpeg", "-v", "error", "-threads", "1", "-i", mp3[0], "-f", "s16le",
                          "-ac", "2", "-"},
                         &raw),
            0);
  // Two seconds of sound, in whole frames of 1152 samples.
  EXPECT_NEAR(double(raw.size()) / (4.0 * 48000), 2.0, 1152.0 / 48000 + 0.001);
}

// A file size limit (ulimit -f) is met as a full disk: the run fails with the target's text and
// removes its partial output, and what was in the folder before stays. A limit below the grid's
// shared memory is told as the limit, not as the call that failed.
TEST_P(ProgramRun, FileSizeLimitFailsAsAFullDisk) {
  const std::string prlimit = "/usr/bin/prlimit";
  if (!fs::exists(prlimit)) GTEST_SKIP() << "no " << prlimit;
  const std::string media = e2e::Ts302m(8);
  ASSERT_FALSE(media.empty());
  const std::string mp3 = SavedProject(dir_.File("mp3.TVP"), [](e2e::EngineJob& job) {
    CVNTDstModule* target = nullptr;
    ASSERT_EQ(job.AddTarget("MP3", &target), 0);
    EXPECT_EQ(job.SetTargetValue(target, "bitrate", 192000), 0);
  });
  struct Case {
    std::string project, module;
    std::string limit;
    std::string words = "stopped: The target disk is full.";
  };
  const Case cases[] = {
      // Below the output, above the grid's shared sections.
      {demo_, "DVD target for preview", "5000000"},
      {mp3, "MP3 audio exporter", "100000"},
      {demo_, "DVD target for preview", "300000",
       "stopped: The DVD output failed: The file size limit (ulimit -f) or a full disk stopped "
       "the job: the memory the encoders share could not be made."}};
  for (const Case& c : cases) {
    SCOPED_TRACE(c.module + " under " + c.limit);
    tv3test::TempDir out;
    ASSERT_TRUE(tv3test::WriteFile(out.File("kept.txt"), "earlier", 7));
    fs::remove(log_);
    // 8 s of pictures at 6 Mbit/s, or of sound at 192 kbit/s, do not fit.
    const std::vector<std::string> argv = {prlimit,        "--fsize=" + c.limit,
                                           program_,       "/Nouser",
                                           "/Log:" + log_, "/Targetdir:" + out.path(),
                                           "/Start",       "/Closeapp",
                                           c.project,      media};
    Spawned p(argv, env_, dir_.path(), dir_.File("stderr.txt"));
    const int status = p.Wait();
    const std::string log = Log();
    EXPECT_EQ(status, 1) << log;
    EXPECT_NE(log.find(c.words), std::string::npos) << log;
    EXPECT_EQ(log.find("CreateFileMapping"), std::string::npos) << log;
    EXPECT_NE(log.find("Module: " + c.module), std::string::npos) << log;
    EXPECT_EQ(log.find("Conversion Finished"), std::string::npos) << log;
    std::vector<std::string> left;
    for (const auto& e : fs::directory_iterator(out.path()))
      left.push_back(e.path().filename().string());
    EXPECT_EQ(left, std::vector<std::string>{"kept.txt"}) << log;
    EXPECT_EQ(e2e::ReadText(out.File("kept.txt")), "earlier");
  }
}

// A DVD-Video folder authored by dvdauthor, opened by its VIDEO_TS.IFO, into the DVD target.
TEST_P(ProgramRun, ImportsADvdVideoFolder) {
  const std::string tree = Tree(GetParam());
  ASSERT_TRUE(fs::exists(tree + "/lib/transvue3/plugins/VNTSVOB.so"));
  for (const char* codec : {"xqempeg3.so", "qvac3d.so"})
    EXPECT_TRUE(fs::exists(tree + "/lib/transvue3/codecs/" + codec)) << codec;
  const std::string set = vobtest::VideoTs();
  ASSERT_FALSE(set.empty());
  const Outcome r = Job({"/Targetdir:out", set + "VIDEO_TS.IFO"});
  const std::string log = Log();
  EXPECT_EQ(r.status, 0) << log << r.err;
  EXPECT_NE(log.find("Conversion Finished"), std::string::npos) << log;
  EXPECT_EQ(log.find("Error"), std::string::npos) << log;
  const std::string vob = Vob(dir_.File("out"));
  ASSERT_FALSE(vob.empty()) << log;
  EXPECT_EQ(e2e::PackProblem(vob), "");
  std::string count;
  ASSERT_EQ(tv3test::Run(
                {"ffprobe", "-v", "error", "-count_frames", "-select_streams", "v:0",
                 "-show_entries", "stream=codec_name,nb_read_frames", "-of", "default=nw=1", vob},
                &count),
            0);
  EXPECT_NE(count.find("codec_name=mpeg2video"), std::string::npos) << count;
  // Title 1: three cells of 28, 30 and 32 frames.
  EXPECT_NE(count.find("nb_read_frames=90"), std::string::npos) << count;
  const std::vector<e2e::ProbedStream> probed = e2e::Probe(vob);
  EXPECT_NE(e2e::FirstOf(probed, "audio"), nullptr);
}

// The host editor, a program of its own elsewhere on the disk, loads the export module from the
// tree; the module finds its tree's store, starts that tree's program for the settings and
// pushes the timeline through that tree's engine into the DVD target.
TEST_P(ProgramRun, ExportsTheHostTimeline) {
#if defined(E2E_HOST_EDITOR) && defined(TVEX_STD_MODULE)
  if (GetParam() == Layout::BuildTree)
    GTEST_SKIP() << "the build tree's program is not replaced; HostExport runs its modules";
  const std::string tree = Tree(GetParam());
  const std::string module = tree + "/lib/transvue3/hostexport/tvexstd.so";
  ASSERT_TRUE(fs::exists(module));
  ASSERT_TRUE(fs::exists(tree + "/bin/Transvue3Wizard"));
  const std::string out = dir_.File("export");
  fs::create_directories(out);
  const std::string project = SavedProject(dir_.File("settings.TVP"), [&](e2e::EngineJob& job) {
    EXPECT_EQ(job->SetDefaultTargetDir(out.c_str()), 0);
    CVNTDstModule* target = nullptr;
    ASSERT_EQ(job.AddDvdTarget(1, &target), 0);  // a program stream
    EXPECT_EQ(job.SetTargetValue(target, "audio_type", 1), 0);
    EXPECT_EQ(job.SetTargetValue(target, "pcm_channels", 2), 0);
  });
  // The operator's answers in the settings program: queue the job as set. The installed
  // program stays in the tree's bin/ folder under another name, and is put back afterwards.
  const std::string program = tree + "/bin/Transvue3";
  const std::string real = tree + "/bin/Transvue3.operator";
  fs::rename(program, real);
  struct PutBack {
    std::string from, to;
    ~PutBack() {
      std::error_code ec;
      fs::remove(to, ec);
      fs::rename(from, to, ec);
    }
  } put_back{real, program};
  const std::string answers = "#!/bin/sh\nexec \"" + real + "\" /Nouser /Queue \"" + project +
                              "\" \"/Targetdir:" + out + "\" \"$@\"\n";
  ASSERT_TRUE(tv3test::WriteFile(program, answers.data(), answers.size()));
  fs::permissions(program, fs::perms::owner_all);

  const std::string editor = home_.File("editor/bin/hosteditor");
  fs::create_directories(fs::path(editor).parent_path());
  fs::copy_file(E2E_HOST_EDITOR, editor);
  Spawned host({editor, module, "30"}, env_, dir_.path(), dir_.File("stderr.txt"));
  const int status = host.Wait();
  const std::string err = e2e::ReadText(dir_.File("stderr.txt"));
  ASSERT_EQ(status, 0) << err;
  EXPECT_NE(err.find("C:\\Transvue 3"), std::string::npos) << err;
  const std::vector<std::string> files = e2e::FindFiles(out, ".mpg");
  ASSERT_EQ(files.size(), 1u) << err;
  EXPECT_EQ(e2e::PackProblem(files[0]), "");
  EXPECT_EQ(e2e::DecodeErrors(files[0]), "");
  std::string count;
  ASSERT_EQ(tv3test::Run(
                {"ffprobe", "-v", "error", "-count_frames", "-select_streams", "v:0",
                 "-show_entries", "stream=nb_read_frames,width", "-of", "default=nw=1", files[0]},
                &count),
            0);
  EXPECT_NE(count.find("nb_read_frames=30"), std::string::npos) << count;
  EXPECT_NE(count.find("width=720"), std::string::npos) << count;
#else
  GTEST_SKIP() << "the export modules or the test host editor are not built";
#endif
}

// A DV movie with PCM sound: the tree holds the QuickTime import and the DV codec it loads
// from the codec folder, and the set holds every picture of the movie.
TEST_P(ProgramRun, ImportsAQuickTimeDvMovie) {
  const std::string tree = Tree(GetParam());
  ASSERT_TRUE(fs::exists(tree + "/lib/transvue3/plugins/VNTIQT3.so"));
  for (const char* codec : {"xqedvh.so", "xqempeg3.so"})
    EXPECT_TRUE(fs::exists(tree + "/lib/transvue3/codecs/" + codec)) << codec;
  const std::string movie = tv3test::EnsureMedia(
      "program_qt_dv.mov",
      {"-f",       "lavfi",   "-i",   "testsrc2=size=720x480:rate=30000/1001:duration=1",
       "-f",       "lavfi",   "-i",   "sine=frequency=1000:sample_rate=48000:duration=1",
       "-threads", "1",       "-c:v", "dvvideo",
       "-pix_fmt", "yuv411p", "-c:a", "pcm_s16le",
       "-ac",      "2",       "-f",   "mov"});
  ASSERT_FALSE(movie.empty());
  const Outcome r = Job({"/Targetdir:out", movie});
  const std::string log = Log();
  EXPECT_EQ(r.status, 0) << log << r.err;
  EXPECT_NE(log.find("Conversion Finished"), std::string::npos) << log;
  EXPECT_EQ(log.find("Error"), std::string::npos) << log;
  const std::string vob = Vob(dir_.File("out"));
  ASSERT_FALSE(vob.empty()) << log;
  EXPECT_EQ(e2e::PackProblem(vob), "");
  std::string count;
  ASSERT_EQ(tv3test::Run({"ffprobe", "-v", "error", "-count_frames", "-select_streams", "v:0",
                          "-show_entries", "stream=nb_read_frames", "-of", "default=nw=1", vob},
                         &count),
            0);
  EXPECT_NE(count.find("nb_read_frames=30"), std::string::npos) << count;
  const std::vector<e2e::ProbedStream> probed = e2e::Probe(vob);
  EXPECT_NE(e2e::FirstOf(probed, "audio"), nullptr);
}

INSTANTIATE_TEST_SUITE_P(Layouts, ProgramRun,
                         ::testing::Values(Layout::BuildTree, Layout::Installed),
                         [](const auto& info) {
                           return info.param == Layout::BuildTree ? "BuildTree" : "Installed";
                         });

}  // namespace
