// The argument passes of start-up, against a recording host, and the program's own runs.
#include <gtest/gtest.h>
#include <unistd.h>

#include <set>

#include "platform/registry.h"
#include "tv3app/application.h"
#include "tv3app/message_output.h"
#include "tv3test/support.h"
#include "win/backend.h"

namespace tv3app {
namespace {

// Checks start-up from the argument list to the exit code. AppStartupTest runs the flag pass and
// then the argument passes against RecordingHost, which does no work but notes the calls in order
// and returns what the test has set. It then compares those calls, the StartupResult and the log.
// AppProgramTest starts the built program as a separate process instead and checks its exit code,
// output and log file.
class RecordingHost : public StartupHost {
 public:
  bool engine = true;
  std::set<std::string> openable;  // projects that open
  int plugin_status = 0, droplet_status = 0;
  std::vector<std::string> calls;

  bool HasEngine() const override { return engine; }
  bool OpenProject(const std::string& p) override {
    calls.push_back("open " + p);
    return openable.count(p) > 0;
  }
  int AddSourceFile(const std::string& p) override {
    calls.push_back("source " + p);
    return 0;
  }
  int SetDefaultTargetDir(const std::string& p) override {
    calls.push_back("targetdir " + p);
    return 0;
  }
  // Records the mapping name rather than the id, so a test can see that the name given with
  // /ParamExMMF arrived here.
  int AddPluginSource(const platform::Guid&, const std::string& m) override {
    calls.push_back("plugin " + m);
    return plugin_status;
  }
  int LoadDroplet(const platform::Guid&) override {
    calls.push_back("droplet");
    return droplet_status;
  }
};

// A well-formed class id in braces; the tests need it only to parse.
constexpr const char* kClass = "{1ACACAB9-8A75-474d-AC00-097C2814E1C1}";

class AppStartupTest : public ::testing::Test {
 protected:
  void SetUp() override {
    win::UseHeadless();
    // Messages() is shared by the whole process. The reset has to come first, as it would wipe the
    // flags and log file set below; it also drops whatever an earlier test left behind.
    Messages() = MessageOutput();
    Messages().flags = AF_NOUSER | AF_LOG;
    Messages().SetLogFile(dir_.File("run.log"));
  }
  void TearDown() override { Messages() = MessageOutput(); }
  std::string Log() {
    auto b = tv3test::ReadFile(dir_.File("run.log"));
    return std::string(b.begin(), b.end());
  }
  StartupResult Run(RecordingHost& host, std::vector<std::string> args, uint32_t* flags) {
    // The flag pass goes over all arguments before anything is acted on. That is why /ParamExMMF
    // may stand after the /Plugin switch that needs its name.
    FlagPass pass = RunFlagPass(args, {});
    *flags = pass.flags;
    return RunArgumentPasses(args, flags, pass.mapping_name, host, {});
  }
  tv3test::TempDir dir_;
};

TEST_F(AppStartupTest, OnlyTheFirstProjectThatOpensIsLoaded) {
  RecordingHost host;
  host.openable = {"b.TVP", "c.tvp"};
  uint32_t flags = 0;
  Run(host, {"a.TVP", "b.TVP", "c.tvp", "clip.ts"}, &flags);
  // a.TVP is tried and fails, b.TVP opens, and c.tvp is never tried although it would open. The
  // clip is still added as a source afterwards.
  EXPECT_EQ(host.calls, (std::vector<std::string>{"open a.TVP", "open b.TVP", "source clip.ts"}));
}

TEST_F(AppStartupTest, Switches) {
  struct Case {
    const char* what;
    std::vector<std::string> args;
    bool engine;
    int plugin_status;
    bool proceed;
    std::vector<std::string> calls;
    const char* log_has;
    bool refused = false;  // the run goes on but cannot end with success
  };
  const std::string plugin = std::string("/Plugin") + kClass;
  const std::string droplet = std::string("/Droplet") + kClass;
  // Without an engine a plug-in switch is passed over, while a source file marks the run as
  // refused; neither stops it. A path such as /x.ts begins with a slash like a switch but still
  // counts as a file, whereas /Bogus:a.b is reported as a bad switch. Bytes that are not UTF-8
  // appear in the log as question marks.
  const Case cases[] = {
      {"bad switch goes on",
       {"/Bogus", "x.ts"},
       true,
       0,
       true,
       {"source x.ts"},
       "Error in command line: /Bogus"},
      {"plugin without mapping", {plugin}, true, 0, false, {}, "The plug-in cannot be opened."},
      {"plugin with mapping", {plugin, "/ParamExMMF:blk"}, true, 0, true, {"plugin blk"}, ""},
      {"plugin refused",
       {plugin, "/ParamExMMF:blk"},
       true,
       5,
       false,
       {"plugin blk"},
       "The plug-in cannot be opened."},
      {"plugin id unparsable",
       {"/Plugin{nope}", "/ParamExMMF:blk"},
       true,
       0,
       false,
       {},
       "The plug-in cannot be opened."},
      {"plugin without engine", {plugin}, false, 0, true, {}, ""},
      {"droplet", {droplet}, true, 0, true, {"droplet"}, ""},
      {"droplet id unparsable", {"/Droplet"}, true, 0, false, {}, "The droplet cannot be read."},
      {"sources need an engine", {"x.ts"}, false, 0, true, {}, "", true},
      {"a file by its full path goes to the engine, there or not, at the root too",
       {"/no/such/clip.ts", "/x.ts", "/Bogus:a.b"},
       true,
       0,
       true,
       {"source /no/such/clip.ts", "source /x.ts"},
       "Error in command line: /Bogus:a.b"},
      {"a project that does not open",
       {"gone.TVP", "x.ts"},
       true,
       0,
       true,
       {"open gone.TVP", "source x.ts"},
       "",
       true},
      {"a name that is not UTF-8 is never passed on",
       {"f\xefl\xe9.ts", "x.ts"},
       true,
       0,
       true,
       {"source x.ts"},
       "The name f?l?.ts cannot be used: it is not UTF-8 text.",
       true},
      {"a UTF-8 name passes unchanged",
       {"f\xc3\xafl\xc3\xa9 \xe6\x97\xa5.ts"},
       true,
       0,
       true,
       {"source f\xc3\xafl\xc3\xa9 \xe6\x97\xa5.ts"},
       ""},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    // A new host for each case, so the recorded calls belong to that case alone.
    RecordingHost host;
    host.engine = c.engine;
    host.plugin_status = c.plugin_status;
    uint32_t flags = 0;
    const StartupResult r = Run(host, c.args, &flags);
    EXPECT_EQ(r.proceed, c.proceed);
    EXPECT_EQ(r.refused, c.refused);
    EXPECT_EQ(host.calls, c.calls);
    // An empty log_has means that the case makes no statement about the log.
    if (*c.log_has) {
      EXPECT_NE(Log().find(c.log_has), std::string::npos) << Log();
    }
  }
}

TEST_F(AppStartupTest, TargetDir) {
  RecordingHost host;
  uint32_t flags = 0;
  // Neither level exists beforehand, so the switch has to cope with a folder whose parent is
  // missing as well.
  std::string dir = dir_.File("out/deeper");
  StartupResult r = Run(host, {"/Targetdir:" + dir}, &flags);
  // The result carries a trailing slash, ready for a file name to be appended, while the host
  // receives the folder without one.
  EXPECT_EQ(r.target_dir, dir + "/");
  EXPECT_TRUE(flags & AF_TARGETDIR);
  EXPECT_EQ(host.calls, (std::vector<std::string>{"targetdir " + dir}));

  // A relative folder is taken from the current folder.
  char cwd[4096];
  ASSERT_NE(getcwd(cwd, sizeof cwd), nullptr);
  ASSERT_EQ(chdir(dir_.path().c_str()), 0);
  RecordingHost relative;
  r = Run(relative, {"/Targetdir:rel/out", "x.ts"}, &flags);
  // The current folder belongs to the whole process, so it is put back before the checks and
  // before the temporary folder goes away.
  ASSERT_EQ(chdir(cwd), 0);
  EXPECT_TRUE(r.proceed);
  EXPECT_EQ(r.target_dir, dir_.File("rel/out") + "/");
  EXPECT_EQ(relative.calls,
            (std::vector<std::string>{"targetdir " + dir_.File("rel/out"), "source x.ts"}));
}

// A folder whose name ends like a project's is the folder, not a project to open.
TEST_F(AppStartupTest, TargetDirNamedLikeAProjectIsTheFolder) {
  RecordingHost host;
  uint32_t flags = 0;
  const std::string dir = dir_.File("clip-demo.TVP");
  StartupResult r = Run(host, {"/Targetdir:" + dir, "clip.ts"}, &flags);
  EXPECT_TRUE(r.proceed);
  EXPECT_EQ(r.target_dir, dir + "/");
  // No "open" call may appear here: the .TVP ending belongs to the switch's value, not to an
  // argument of its own.
  EXPECT_EQ(host.calls, (std::vector<std::string>{"targetdir " + dir, "source clip.ts"}));
}

// A folder that cannot take the output ends the run before any source is added, with a text
// naming the folder, and the engine's folder stays unchanged.
TEST_F(AppStartupTest, UnusableTargetDirEndsTheRun) {
  // A plain file serves two cases: nothing can be created beneath it, and it is not a folder
  // itself.
  tv3test::WriteFile(dir_.File("file"), "f", 1);
  struct Case {
    const char* what;
    std::string arg;
    const char* why;
  };
  // Each row fails for a different reason. The 300-character name is over the usual limit of 255
  // bytes for one path component, and the last row has no value at all.
  const Case cases[] = {
      {"cannot be made", "/Targetdir:" + dir_.File("file/sub"), "Not a directory"},
      {"a file", "/Targetdir:" + dir_.File("file"), "it is not a folder"},
      {"too long", "/Targetdir:" + dir_.File(std::string(300, 'x')), "the name is too long"},
      {"nothing follows", "/Targetdir", "no folder follows the switch"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    RecordingHost host;
    uint32_t flags = 0;
    StartupResult r = Run(host, {c.arg, "x.ts"}, &flags);
    EXPECT_FALSE(r.proceed);
    EXPECT_FALSE(flags & AF_TARGETDIR);
    EXPECT_TRUE(r.target_dir.empty());
    // Not even x.ts was added, so the folder is settled before any source is handled.
    EXPECT_TRUE(host.calls.empty());
    // "/Targetdir:" is 11 characters long, so the rest is the folder as typed. The bare switch has
    // 10, and the message then names the folder as a pair of quotes.
    const std::string named = c.arg.size() > 11 ? c.arg.substr(11) : "\"\"";
    EXPECT_NE(Log().find("The target folder " + named + " cannot be used: " + c.why + "."),
              std::string::npos)
        << Log();
  }
}

// The program itself, headless.
struct ProgramRun {
  int rc;
  std::string out, err;
};
ProgramRun RunProgram(const std::vector<std::string>& args) {
  // The build supplies the program's path as a macro; it becomes the first argument, as a program
  // expects.
  std::vector<std::string> argv = {TV3APP_PROGRAM};
  argv.insert(argv.end(), args.begin(), args.end());
  ProgramRun r;
  r.rc = tv3test::Run(argv, &r.out, &r.err);
  return r;
}

class AppProgramTest : public ::testing::Test {
 protected:
  std::string Read(const std::string& path) {
    auto b = tv3test::ReadFile(path);
    return std::string(b.begin(), b.end());
  }
  // The started program has to see this registry too: MissingEngineEndsTheRun writes the engine's
  // path into it and expects the program to act on it.
  tv3test::ScopedRegistry registry_;
  tv3test::TempDir dir_;
};

TEST_F(AppProgramTest, UsageEndsAtOnce) {
  ProgramRun r = RunProgram({"/Start", "/?", "/Log:" + dir_.File("never.log")});
  EXPECT_EQ(r.rc, 0);
  EXPECT_EQ(r.out, UsageText());
  // The usage switch wins over the log switch that follows it, so no log text may be left behind.
  EXPECT_FALSE(tv3test::ReadFile(dir_.File("never.log")).size());
}

TEST_F(AppProgramTest, LogLinesAndCommandLineErrors) {
  const std::string log = dir_.File("run.log");
  ProgramRun r = RunProgram({"/Nouser", "/Log:" + log, "/Bogus"});
  // A bad switch is reported in the log but does not turn the exit code into a failure.
  EXPECT_EQ(r.rc, 0);
  std::string text = Read(log);
  EXPECT_EQ(text.rfind("Starting Veltrane Transvue 3 ", 0), 0u) << text;
  // The leading newline makes the match start a line of its own, after the starting line checked
  // above.
  EXPECT_NE(text.find("\nError in command line: /Bogus\n"), std::string::npos) << text;
}

TEST_F(AppProgramTest, LogWithoutFileLeavesLoggingOff) {
  ProgramRun r = RunProgram({"/Nouser", "/Log", "/Bogus"});
  // A log switch without a file name is no reason to fail, and standard output stays empty even
  // with a bad switch to report.
  EXPECT_EQ(r.rc, 0);
  EXPECT_EQ(r.out, "");
}

TEST_F(AppProgramTest, MissingEngineEndsTheRun) {
  // Points the program at an engine file that does not exist, so loading it must fail.
  ASSERT_TRUE(platform::registry::SetString(platform::registry::Root::LocalMachine,
                                            "SOFTWARE\\Veltrane\\Transvue 3\\Common", "KernelDLL",
                                            "/nowhere/VNTKRNL.DLL"));
  const std::string log = dir_.File("engine.log");
  // /Nouser keeps the failure from waiting on a message box; the reason is looked for in the log
  // instead.
  ProgramRun r = RunProgram({"/Nouser", "/Log:" + log});
  EXPECT_NE(r.rc, 0);
  EXPECT_NE(Read(log).find("conversion engine is missing"), std::string::npos) << Read(log);
}

}  // namespace
}  // namespace tv3app
