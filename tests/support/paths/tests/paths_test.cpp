#include <gtest/gtest.h>
#include <stdlib.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <optional>
#include <string>

#include "tv3test/path_roots.h"
#include "tv3test/support.h"

namespace {
namespace fs = std::filesystem;
using tv3test::PathRoot;

// Sets or clears one variable for the life of the object.
class ScopedVariable {
 public:
  ScopedVariable(const char* name, const char* value) : name_(name) {
    if (const char* old = std::getenv(name)) old_ = old;
    if (value)
      ::setenv(name, value, 1);
    else
      ::unsetenv(name);
  }
  ~ScopedVariable() {
    if (old_)
      ::setenv(name_, old_->c_str(), 1);
    else
      ::unsetenv(name_);
  }

 private:
  const char* name_;
  std::optional<std::string> old_;
};

// None of the three folders named by the environment, as when a program is run by hand.
struct NoVariables {
  ScopedVariable build{"TV3_BUILD_DIR", nullptr};
  ScopedVariable source{"TV3_SOURCE_DIR", nullptr};
  ScopedVariable media{"TV3_MEDIA_DIR", nullptr};
};

// A build tree in a scratch folder: <tree>/CMakeCache.txt with the given lines, and a program
// at <tree>/bin/<program>.
struct FakeTree {
  explicit FakeTree(const std::string& cache_lines, const std::string& program = "prog") {
    fs::create_directories(fs::path(program_path(program)).parent_path());
    std::ofstream(tree() + "/CMakeCache.txt") << cache_lines;
    std::ofstream(program_path(program)) << "";
    this->program = program_path(program);
  }
  std::string tree() const { return fs::weakly_canonical(dir.path()).string(); }
  std::string program_path(const std::string& name) const { return tree() + "/bin/" + name; }

  tv3test::TempDir dir;
  std::string program;
};

const char* kCache =
    "# This is the CMakeCache file.\n"
    "//Folder for the media the tests make\n"
    "TV3_MEDIA_DIR:PATH=/media/of/tree\n"
    "CMAKE_HOME_DIRECTORY_OTHER:INTERNAL=/wrong\n"
    "CMAKE_HOME_DIRECTORY:INTERNAL=/checkout/of/tree\n";

TEST(PathRoots, FoundFromTheProgramsBuildTreeWhenTheEnvironmentSaysNothing) {
  NoVariables none;
  FakeTree fake(kCache);
  EXPECT_EQ(tv3test::FindPathRoot(PathRoot::kBuild, fake.program), fake.tree());
  EXPECT_EQ(tv3test::FindPathRoot(PathRoot::kSource, fake.program), "/checkout/of/tree");
  EXPECT_EQ(tv3test::FindPathRoot(PathRoot::kMedia, fake.program), "/media/of/tree");
}

TEST(PathRoots, TheNearestCacheAboveAProgramInASubfolder) {
  NoVariables none;
  FakeTree fake(kCache, "deeper/still/prog");
  EXPECT_EQ(tv3test::FindPathRoot(PathRoot::kBuild, fake.program), fake.tree());
}

TEST(PathRoots, EachVariableOverridesItsFolderAlone) {
  FakeTree fake(kCache);
  const std::string tree = fake.tree();
  struct Case {
    const char* variable;
    const char* value;
    PathRoot root;
    std::string found;
  } cases[] = {
      {"TV3_SOURCE_DIR", "/env/source", PathRoot::kSource, "/env/source"},
      {"TV3_SOURCE_DIR", "/env/source", PathRoot::kMedia, "/media/of/tree"},
      {"TV3_SOURCE_DIR", "/env/source", PathRoot::kBuild, tree},
      {"TV3_MEDIA_DIR", "/env/media", PathRoot::kMedia, "/env/media"},
      {"TV3_MEDIA_DIR", "/env/media", PathRoot::kSource, "/checkout/of/tree"},
      {"TV3_BUILD_DIR", "/env/build", PathRoot::kBuild, "/env/build"},
      // The cache is then looked for in the folder named, which has none.
      {"TV3_BUILD_DIR", "/env/build", PathRoot::kSource, ""},
      // An empty variable counts as none.
      {"TV3_SOURCE_DIR", "", PathRoot::kSource, "/checkout/of/tree"},
      {"TV3_BUILD_DIR", "", PathRoot::kBuild, tree},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(std::string(c.variable) + "=" + c.value + ", root " +
                 std::to_string(static_cast<int>(c.root)));
    NoVariables none;
    ScopedVariable set(c.variable, c.value);
    EXPECT_EQ(tv3test::FindPathRoot(c.root, fake.program), c.found);
  }
}

TEST(PathRoots, TheCacheReadIsThatOfTheBuildFolderTheEnvironmentNames) {
  NoVariables none;
  FakeTree named("CMAKE_HOME_DIRECTORY:INTERNAL=/named\nTV3_MEDIA_DIR:PATH=/named/media\n");
  FakeTree running(kCache);
  ScopedVariable build("TV3_BUILD_DIR", named.tree().c_str());
  EXPECT_EQ(tv3test::FindPathRoot(PathRoot::kSource, running.program), "/named");
  EXPECT_EQ(tv3test::FindPathRoot(PathRoot::kMedia, running.program), "/named/media");
}

TEST(PathRoots, NoAnswerOutsideABuildTreeOrWithoutTheEntry) {
  NoVariables none;
  tv3test::TempDir bare(tv3test::TempDir::Where::kSystem);  // outside any build tree
  EXPECT_EQ(tv3test::FindPathRoot(PathRoot::kBuild, bare.File("bin/prog")), "");
  EXPECT_EQ(tv3test::FindPathRoot(PathRoot::kSource, bare.File("bin/prog")), "");
  FakeTree without_media("CMAKE_HOME_DIRECTORY:INTERNAL=/checkout\n");
  EXPECT_EQ(tv3test::FindPathRoot(PathRoot::kMedia, without_media.program), "");
}

TEST(PathRootsDeathTest, AMissingFolderEndsTheProgramNamingTheVariable) {
  GTEST_FLAG_SET(death_test_style, "threadsafe");
  NoVariables none;
  tv3test::TempDir bare(tv3test::TempDir::Where::kSystem);  // outside any build tree
  EXPECT_DEATH(tv3test::PathRootOrDie(PathRoot::kSource, bare.File("bin/prog")),
               "TV3_SOURCE_DIR is not set");
}

TEST(PathRoots, JoinNamesTheFolderItselfForAnEmptyOrDotPath) {
  struct Case {
    const char* relative;
    const char* joined;
  } cases[] = {{"", "/root"}, {".", "/root"}, {nullptr, "/root"}, {"a/b.so", "/root/a/b.so"}};
  for (const Case& c : cases)
    EXPECT_EQ(tv3test::JoinPath("/root", c.relative), c.joined) << (c.relative ? c.relative : "");
}

// The macros tv3_path_definitions made for this program (tests/support/paths/CMakeLists.txt).
TEST(PathDefinitions, NameTheFilesTheyWereMadeFrom) {
  std::error_code ec;
  EXPECT_TRUE(fs::equivalent(PATHS_TEST_PROGRAM, "/proc/self/exe", ec)) << PATHS_TEST_PROGRAM;
  EXPECT_TRUE(fs::is_regular_file(PATHS_TEST_CACHE)) << PATHS_TEST_CACHE;
  EXPECT_TRUE(fs::equivalent(PATHS_TEST_BUILD_DIR, fs::path(PATHS_TEST_CACHE).parent_path(), ec))
      << PATHS_TEST_BUILD_DIR;
  std::ifstream source(PATHS_TEST_SOURCE);
  std::string first;
  std::getline(source, first);
  EXPECT_EQ(first, "#include <gtest/gtest.h>") << PATHS_TEST_SOURCE;
  EXPECT_EQ(std::string(PATHS_TEST_MEDIA_FILE),
            tv3test::FindPathRoot(PathRoot::kMedia, "/proc/self/exe") + "/paths_test_probe");
}

TEST(PathDefinitions, KeepTheirTextWhileOthersAreMade) {
  const char* first = PATHS_TEST_CACHE;
  const std::string copy = first;
  for (int i = 0; i < 1000; ++i) tv3_build_path(("many/" + std::to_string(i)).c_str());
  EXPECT_EQ(first, PATHS_TEST_CACHE);
  EXPECT_EQ(copy, first);
}

// A test's scratch folder lies in the build tree, where CTest names it and where a program the
// tests start with an empty environment finds it from its own place, and it goes with its
// object, contents and all.
TEST(TempDir, LiesInTheBuildTreeAndGoesWithItsObject) {
  // CTest names the three folders, not the first alone.
  if (std::getenv("TV3_MEDIA_DIR")) {
    EXPECT_NE(std::getenv("TV3_BUILD_DIR"), nullptr);
    EXPECT_NE(std::getenv("TV3_SOURCE_DIR"), nullptr);
  }
  const std::string tree = tv3test::FindPathRoot(PathRoot::kBuild, "/proc/self/exe");
  ASSERT_FALSE(tree.empty());
  for (bool named : {true, false}) {
    SCOPED_TRACE(named ? "named" : "found from the program");
    std::optional<NoVariables> none;
    if (!named) none.emplace();
    std::string path;
    {
      tv3test::TempDir dir;
      path = dir.path();
      EXPECT_EQ(path.rfind(tree + "/tmp/tv3test.", 0), 0u) << path;
      fs::create_directories(dir.File("deeper"));
      std::ofstream(dir.File("deeper/file")) << "x";
    }
    EXPECT_FALSE(fs::exists(path)) << path;
  }
}

}  // namespace
