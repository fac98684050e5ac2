// Command-line switches: matching, values, class ids, the flag pass and classification.
#include "tv3app/command_line.h"

#include <gtest/gtest.h>
#include <unistd.h>

#include <set>

#include "tv3test/support.h"

namespace tv3app {
namespace {

TEST(AppCommandLine, SwitchMatchingAndValues) {
  struct Case {
    const char* arg;
    const char* sw;
    bool match;
    const char* value;
  };
  const Case cases[] = {
      {"/LOG:c:\\x.log", "/Log", true, "c:\\x.log"},
      {"/log=c:\\x.log", "/Log", true, "c:\\x.log"},
      {"/Logx", "/Log", true, ""},  // one separator character, nothing after it
      {"/Log", "/Log", true, ""},
      {"/Log:", "/Log", true, ""},
      {"/Lo", "/Log", false, ""},
      {"-Log:x", "/Log", false, ""},
      {"/Targetdir:/tmp/out", "/Targetdir", true, "/tmp/out"},
      {"/PARAMEXMMF:name", "/ParamExMMF", true, "name"},
      {"/Startnow", "/Start", true, "ow"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.arg);
    EXPECT_EQ(MatchSwitch(c.arg, c.sw), c.match);
    EXPECT_EQ(SwitchValue(c.arg, c.sw), c.value);
  }
}

TEST(AppCommandLine, ClassIds) {
  platform::Guid g;
  ASSERT_TRUE(ParseSwitchClassId("/Plugin{1ACACAB9-8A75-474d-AC00-097C2814E1C1}", "/Plugin", &g));
  EXPECT_EQ(g.data1, 0x1ACACAB9u);
  EXPECT_EQ(g.data2, 0x8A75u);
  EXPECT_EQ(g.data3, 0x474Du);
  const uint8_t d4[8] = {0xAC, 0x00, 0x09, 0x7C, 0x28, 0x14, 0xE1, 0xC1};
  for (int i = 0; i < 8; ++i) EXPECT_EQ(g.data4[i], d4[i]);
  const char* bad[] = {"/Plugin",
                       "/Plugin{}",
                       "/Plugin1ACACAB9-8A75-474d-AC00-097C2814E1C1",
                       "/Plugin{1ACACAB9-8A75-474d-AC00-097C2814E1CG}",
                       "/Plugin{1ACACAB9x8A75-474d-AC00-097C2814E1C1}",
                       "/Plugin{1ACACAB9-8A75-474d-AC00-097C2814E1C"};
  for (const char* b : bad) EXPECT_FALSE(ParseSwitchClassId(b, "/Plugin", &g)) << b;
}

TEST(AppCommandLine, FlagPass) {
  struct Case {
    std::vector<std::string> args;
    uint32_t flags;
    bool usage;
    const char* log;
    const char* mapping;
  };
  const Case cases[] = {
      {{"/Start", "/Closeapp"}, AF_START | AF_CLOSEAPP, false, "", ""},
      {{"/Nouser", "/Log:/tmp/a.log"}, AF_NOUSER | AF_LOG, false, "/tmp/a.log", ""},
      {{"/Log"}, 0, false, "", ""},  // no file: logging stays off
      {{"/Log:/a", "/Log"}, 0, false, "", ""},
      {{"/Queue", "/Shutdown", "/Wiz"}, AF_QUEUE | AF_SHUTDOWN | AF_WIZARD, false, "", ""},
      {{"/Plugin{1ACACAB9-8A75-474d-AC00-097C2814E1C1}", "/ParamExMMF:blk"},
       AF_PLUGIN | AF_PARAMEXMMF,
       false,
       "",
       "blk"},
      {{"/ParamExMMF"}, 0, false, "", ""},
      {{"/Droplet{1ACACAB9-8A75-474d-AC00-097C2814E1C1}"}, AF_DROPLET, false, "", ""},
      {{"/Targetdir:/x"}, AF_TARGETDIR, false, "", ""},
      {{"/Start", "/?", "/Queue"}, AF_START, true, "", ""},
      {{"clip.ts", "/Bogus"}, 0, false, "", ""},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.args.front());
    FlagPass p = RunFlagPass(c.args, {});
    EXPECT_EQ(p.flags, c.flags);
    EXPECT_EQ(p.usage, c.usage);
    if (!c.usage) {
      EXPECT_EQ(p.log_path, c.log);
      EXPECT_EQ(p.mapping_name, c.mapping);
    }
  }
}

TEST(AppCommandLine, ExistingPathsAreNeverSwitches) {
  // A folder such as /Logs or a file /Start.ts exists here: it is a path, not a switch.
  const std::set<std::string> existing = {"/Logs", "/Startfile.ts"};
  auto exists = [&](const std::string& p) { return existing.count(p) > 0; };
  FlagPass p = RunFlagPass({"/Logs", "/Startfile.ts"}, exists);
  EXPECT_EQ(p.flags, 0u);
  EXPECT_EQ(ClassifyArgument("/Logs", exists), ArgKind::Source);
  EXPECT_EQ(ClassifyArgument("/Startfile.ts", exists), ArgKind::Source);
  // A project there is a project, even where its name reads as a switch.
  const std::set<std::string> projects = {"/Logs/job.TVP"};
  auto project_there = [&](const std::string& p) { return projects.count(p) > 0; };
  EXPECT_EQ(ClassifyArgument("/Logs/job.TVP", project_there), ArgKind::Project);
  EXPECT_TRUE(NamesProject("/Logs/job.TVP", project_there));
  EXPECT_FALSE(NamesProject("/Log:job.TVP", project_there));
}

TEST(AppCommandLine, Classification) {
  struct Case {
    const char* arg;
    ArgKind kind;
  };
  const Case cases[] = {
      {"/tmp/demo.TVP", ArgKind::Project},
      {"/tmp/missing.tvp", ArgKind::Project},
      {"old.MPF", ArgKind::Project},
      {"/Wiz", ArgKind::Wizard},
      {"/Plugin{x}", ArgKind::Plugin},
      {"/Droplet{x}", ArgKind::Droplet},
      {"/Start", ArgKind::Flag},
      {"/CLOSEAPP", ArgKind::Flag},
      {"/Nouser", ArgKind::Flag},
      {"/ParamExMMF:a", ArgKind::Flag},
      {"/Log:a", ArgKind::Log},
      {"/Targetdir:/x", ArgKind::TargetDir},
      {"/Targetdir:/out/job.TVP", ArgKind::TargetDir},
      {"/Log:run.tvp", ArgKind::Log},
      {"/Bogus", ArgKind::BadSwitch},
      {"-x", ArgKind::BadSwitch},
      {"/tmp/not-there.ts", ArgKind::Source},
      {"/x.ts", ArgKind::Source},
      {"/Bogus:a.b", ArgKind::BadSwitch},
      {"clip.ts", ArgKind::Source},
  };
  for (const Case& c : cases) EXPECT_EQ(ClassifyArgument(c.arg, {}), c.kind) << c.arg;
}

TEST(AppCommandLine, ShortcutsResolveToTheirTarget) {
  tv3test::TempDir dir;
  tv3test::WriteFile(dir.File("clip.mpg"), "x", 1);
  ASSERT_EQ(symlink(dir.File("clip.mpg").c_str(), dir.File("clip.mpg.lnk").c_str()), 0);
  ASSERT_EQ(symlink(dir.File("gone.mpg").c_str(), dir.File("broken.LNK").c_str()), 0);
  char real[4096];
  ASSERT_TRUE(realpath(dir.File("clip.mpg").c_str(), real));
  EXPECT_EQ(NormaliseArgument(dir.File("clip.mpg.lnk")), real);
  EXPECT_EQ(NormaliseArgument(dir.File("broken.LNK")), dir.File("broken.LNK"));
  EXPECT_EQ(NormaliseArgument(dir.File("clip.mpg")), dir.File("clip.mpg"));
  // The desktop's own link file leads to its file too.
  const std::string link = "[Desktop Entry]\nType=Link\nURL=file://" + dir.File("clip.mpg") + "\n";
  tv3test::WriteFile(dir.File("Clip.desktop"), link.data(), link.size());
  EXPECT_TRUE(IsShortcutName(dir.File("Clip.desktop")));
  EXPECT_EQ(NormaliseArgument(dir.File("Clip.desktop")), real);
}

TEST(AppCommandLine, UsageText) {
  const std::string u = UsageText();
  EXPECT_EQ(u.substr(0, 30), "\nTransvue 3 ver.03.05.91.00/n\n");
  EXPECT_NE(u.find("Transvue3.exe [/Start] [/Closeapp] [/Shutdown] [/Queue] [/Log:<logfile>] "
                   "[/Targetdir:<dir>] [project file] [source files]\n"),
            std::string::npos);
  EXPECT_NE(u.find("    /Targetdir:<dir>   write target fikes to specified folder\n"),
            std::string::npos);
  EXPECT_NE(u.find("    /Start             starts Transvue 3 if at least one valid source and "
                   "target is loaded\n"),
            std::string::npos);
  EXPECT_EQ(u.substr(u.size() - 2), "\n\n");
}

}  // namespace
}  // namespace tv3app
