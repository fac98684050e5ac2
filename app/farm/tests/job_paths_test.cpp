// Farm job paths: network forms from the mount table, and the stamps a job document gets.
#include "tv3farm/job_paths.h"

#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <fstream>

#include "dacontainer/dacontainer.h"
#include "platform/registry.h"
#include "tv3farm/farm_wire.h"
#include "tv3test/support.h"

namespace tv3farm {
namespace {

using dacontainer::CDAKeyPtr;
using dacontainer::CDAXMLContainer;

TEST(JobPaths, MountTable) {
  // The first two lines have an optional "shared" field before the lone dash and the third has
  // none, so the type and source must be found from the dash and not from a fixed column. The
  // mount point holds \040, the octal escape for a space. The last line has no such form and must
  // be dropped without losing the others.
  const std::string text =
      "22 1 0:21 / / rw,relatime shared:1 - ext4 /dev/sda1 rw\n"
      "40 22 0:35 / /mnt/media\\040share rw,relatime shared:20 - cifs //files/Media rw,vers=3\n"
      "41 22 0:36 / /mnt/nfs rw - nfs4 store:/export/video rw\n"
      "garbage line\n";
  const std::vector<MountEntry> m = ParseMountInfo(text);
  ASSERT_EQ(m.size(), 3u);
  EXPECT_EQ(m[1].mount_point, "/mnt/media share");
  EXPECT_EQ(m[1].fs_type, "cifs");
  EXPECT_EQ(m[1].source, "//files/Media");
  EXPECT_EQ(m[2].source, "store:/export/video");
}

TEST(JobPaths, NetworkForms) {
  tv3test::TempDir dir;
  mkdir(dir.File("sub").c_str(), 0755);
  JobPathEnvironment env;
  // The mounts overlap on purpose: a path under "sub" also lies under the folder and under "/",
  // and the deepest one must win. The share source ends in a slash, which must not be doubled in
  // the result. "/mnt/other" checks that a mount matches whole path parts, so "/mnt/otherwise/x"
  // is not on it.
  env.mounts = {{"/", "ext4", "/dev/sda1"},
                {dir.path(), "cifs", "//files/Media/"},
                {dir.File("sub"), "nfs", "store:/export"},
                {"/mnt/other", "cifs", "//x/y"}};
  struct Case {
    std::string path;
    bool ok;
    std::string network;
  };
  // A cifs source turns into a backslash form, while an nfs source keeps its "store:" form and
  // forward slashes. None of the files exists yet, so these mappings work on the path text alone.
  const Case cases[] = {
      {dir.File("clip.ts"), true, "\\\\files\\Media\\clip.ts"},
      {dir.path(), true, "\\\\files\\Media"},
      {dir.File("sub/a/b.ts"), true, "store:/export/a/b.ts"},
      {"/usr/share/x.ts", false, ""},  // a local disk: no network form
      {"/mnt/otherwise/x", false, ""},
      {"relative/x", false, ""},
      {"", false, ""},  // a target left on the default folder
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.path);
    // The filled buffer shows that a refused path leaves the caller's text as it was.
    char out[1040] = "untouched";
    EXPECT_EQ(MapToNetworkPath(out, sizeof out, c.path.c_str(), true, false, env), c.ok);
    EXPECT_EQ(std::string(out), c.ok ? c.network : "untouched");
  }
  // A link is followed to its target; a result longer than the buffer is refused.
  tv3test::TempDir elsewhere;
  std::ofstream(dir.File("clip.ts")) << "x";
  // The link lies outside the share, on the "/" entry, so it gets a network form only if its
  // target is used.
  ASSERT_EQ(symlink(dir.File("clip.ts").c_str(), elsewhere.File("clip.lnk").c_str()), 0);
  char out[1040];
  EXPECT_TRUE(
      MapToNetworkPath(out, sizeof out, elsewhere.File("clip.lnk").c_str(), false, false, env));
  EXPECT_STREQ(out, "\\\\files\\Media\\clip.ts");
  // The form of clip.ts has 21 characters and needs 22 bytes with its terminator.
  char small[10];
  EXPECT_FALSE(
      MapToNetworkPath(small, sizeof small, dir.File("clip.ts").c_str(), true, false, env));
  // With the write test, a folder that takes no file has no form.
  chmod(dir.File("sub").c_str(), 0555);
  // Mode bits do not stop root, so the refusal is checked only where the folder really rejects
  // writes.
  if (access(dir.File("sub").c_str(), W_OK) != 0) {  // (root may write anyway)
    EXPECT_FALSE(MapToNetworkPath(out, sizeof out, dir.File("sub").c_str(), true, true, env));
  }
  EXPECT_TRUE(MapToNetworkPath(out, sizeof out, dir.path().c_str(), true, true, env));
  chmod(dir.File("sub").c_str(), 0755);
}

TEST(JobPaths, StampsOfAJob) {
  tv3test::ScopedRegistry registry;
  tv3test::TempDir dir;
  JobPathEnvironment env;
  env.mounts = {{dir.path(), "cifs", "//files/Media"}};
  // Covers both kinds of source: a file named on the module itself and files nested under
  // SourceModules. Module_2 is left out, so the numbering has a gap before Module_3.
  const std::string project =
      "<stlmXML><Sources>"
      "<Module_0 Filename=\"" +
      dir.File("a.ts") +
      "\"/>"
      "<Module_1><ModuleData><SourceModules>"
      "<MultiSrcModule_0 Filename=\"" +
      dir.File("b1.ts") +
      "\"/>"
      "<MultiSrcModule_1 Filename=\"/local/b2.ts\"/>"
      "</SourceModules></ModuleData></Module_1>"
      "<Module_3 Filename=\"" +
      dir.File("skipped.ts") +
      "\"/>"
      "</Sources><Destinations>"
      "<Module_0 VNT_P_Path=\"" +
      dir.path() +
      "\"><ModuleData/></Module_0>"
      "</Destinations></stlmXML>";
  // Each call loads and stamps a fresh document, so no stamp carries over from an earlier check
  // and the registry switch set further down takes effect. "<missing>" stands for an absent key as
  // well as an absent value.
  auto stamped = [&](const char* path, const char* name) {
    CDAXMLContainer c;
    EXPECT_TRUE(c.Load(project.c_str(), 0, nullptr));
    CDAKeyPtr root(c.GetRootKey(), false);
    StampJobPaths(root.get(), env);
    CDAKeyPtr key(root->OpenKey(path), false);
    char value[1040] = "<missing>";
    if (key) key->GetString(name, value, sizeof value, "<missing>");
    return std::string(value);
  };
  EXPECT_EQ(stamped("Sources\\Module_0", "FullUnmappedFilename"), "\\\\files\\Media\\a.ts");
  EXPECT_EQ(stamped("Sources\\Module_0", "FullUNCFilename"), "\\\\files\\Media\\a.ts");
  EXPECT_EQ(
      stamped("Sources\\Module_1\\ModuleData\\SourceModules\\MultiSrcModule_0", "FullUNCFilename"),
      "\\\\files\\Media\\b1.ts");
  // No mount covers /local, so this file gets no stamp at all, while its neighbour in the same
  // list does.
  EXPECT_EQ(
      stamped("Sources\\Module_1\\ModuleData\\SourceModules\\MultiSrcModule_1", "FullUNCFilename"),
      "<missing>");
  EXPECT_EQ(stamped("Sources\\Module_3", "FullUNCFilename"), "<missing>");  // after a gap
  EXPECT_EQ(stamped("Destinations\\Module_0", "FullUNCPath"), "\\\\files\\Media");
  EXPECT_EQ(stamped("Destinations\\Module_0", "FullUnmappedPath"), "\\\\files\\Media");
  // Stamping adds values beside the original path and does not replace it.
  EXPECT_EQ(stamped("Destinations\\Module_0", "VNT_P_Path"), dir.path());
  char machine[520];
  // The expected name comes from the same helper, so the test does not depend on the machine it
  // runs on. The user name below is checked only for being there.
  ASSERT_TRUE(GetWorkstationName(machine));
  EXPECT_EQ(stamped("Destinations\\Module_0", "CreatorMachine"), machine);
  EXPECT_NE(stamped("Destinations\\Module_0", "CreatorUser"), "<missing>");

  // The switch turns the source stamps off; targets are still stamped.
  ASSERT_TRUE(platform::registry::SetDword(platform::registry::Root::LocalMachine, kOrbiqKey,
                                           "DontResolveWatchJobToUNC", 1));
  EXPECT_FALSE(IsUncResolutionAllowed());
  EXPECT_EQ(stamped("Sources\\Module_0", "FullUNCFilename"), "<missing>");
  EXPECT_EQ(stamped("Destinations\\Module_0", "FullUNCPath"), "\\\\files\\Media");
}

}  // namespace
}  // namespace tv3farm
