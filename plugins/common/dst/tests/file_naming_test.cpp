/*
 * Drives the naming code from outside, through commands sent to a loaded test module, and checks
 * the names, attributes and display texts that come back. The fixture makes a fresh instance for
 * each test; the tests then set folder, base name, split length and sources, and read the list
 * through Names. The module has two outputs, .mpg and .ac3, so a source gives at least two names
 * once its template is valid. DestFileUseSource is written straight into the setting's memory,
 * which runs no code, so a command that refreshes the names has to follow.
 */
#include "tpidst/file_naming.h"

#include <gtest/gtest.h>

#include <cstring>
#include <filesystem>
#include <regex>
#include <set>

#include "tpihost/host.h"
#include "tv3test/support.h"

namespace {

using tpihost::Host;

// Names that a template gives for each source and split, read back through the engine's
// enumeration commands.
class Naming : public ::testing::Test {
 protected:
  void SetUp() override {
    std::string error;
    ASSERT_TRUE(host_.Load(TPIDST_TEST_MODULE, &error)) << error;
    ASSERT_EQ(host_.Initialize(), 0);
    int r = -1;
    inst_ = host_.CreateInstance(TPI_CMD_CREATE_TARGET_INSTANCE, &r);
    ASSERT_EQ(r, 0);
  }
  void TearDown() override { host_.DestroyInstance(inst_); }

  void AddSource(const char* name, int64_t length) {
    CSourceRecord rec{};
    // The record is zeroed and one byte is held back, so even a name that is too long stays
    // terminated.
    std::strncpy(rec.name, name, sizeof rec.name - 1);
    rec.length = length;
    ASSERT_EQ(host_.Execute(inst_, TPI_CMD_ADD_OUTPUT_FILE, Host::Arg(&rec)), 0);
  }
  void SetSplit(int64_t length) {
    // The 64-bit length travels as two 32-bit halves, the low one first: 30 becomes {30, 0}.
    uintptr_t words[2] = {static_cast<uint32_t>(length), static_cast<uint32_t>(length >> 32)};
    ASSERT_EQ(host_.Execute(inst_, TPI_CMD_SET_FILE_OPTION, Host::Arg(words)), 0);
  }
  // The first command rewinds the enumeration, and the second is repeated until it returns
  // something other than 0. An empty result means that there are no names, for instance after a
  // refused template. Attributes are collected in the same order as the names.
  std::vector<std::string> Names(std::vector<uint32_t>* attributes = nullptr) {
    std::vector<std::string> names;
    if (host_.Execute(inst_, TPI_CMD_FIRST_OUTPUT_FILE) != 0) return names;
    TPIOutputFileRecord rec{};
    while (host_.Execute(inst_, TPI_CMD_NEXT_OUTPUT_FILE, 0, Host::Arg(&rec)) == 0) {
      names.push_back(rec.name);
      if (attributes) attributes->push_back(rec.value);
    }
    return names;
  }
  // Returns the command's result unchecked, because some tests pass a base that is refused.
  // Success is TPI_CONFIG_UNCHANGED here, not 0.
  int SetBase(const char* base) {
    return host_.Execute(inst_, TPI_CMD_SET_BASE_FILE_NAME, 0, Host::Arg(base));
  }
  std::string Display() {
    // Zeroed so that a failing command reads as an empty text.
    char text[260] = {};
    host_.Execute(inst_, TPI_CMD_GET_OUTPUT_DISPLAY_NAME, 0, Host::Arg(text));
    return text;
  }
  TPIConfigItem* Key(const char* key) { return host_.ConfigList(inst_)->FindKey(key); }

  tv3test::ScopedRegistry registry_;
  Host host_;
  uintptr_t inst_ = 0;
};

// Names are always absolute: without a folder (or with an empty one) they land in the current
// folder, and a relative folder is taken from there.
TEST_F(Naming, FolderDefaultsToTheCurrentOneAndIsMadeAbsolute) {
  ASSERT_NE(Key("VNT_P_BaseFileName"), nullptr);
  EXPECT_STREQ(static_cast<char*>(Key("VNT_P_BaseFileName")->value), "%s_DVD");
  EXPECT_STREQ(static_cast<char*>(Key("VNT_P_Path")->value), "");
  EXPECT_EQ(Key("VNT_P_Path")->state & 0x20, 0x20u);
  EXPECT_EQ(Key("DestFileUseSource")->state & 0x20, 0x20u);
  EXPECT_EQ(*static_cast<int32_t*>(Key("DestFileUseSource")->value), 1);
  // Added before any folder is set, so the first check covers the untouched default.
  AddSource("clip", 100);
  const std::string cwd = std::filesystem::current_path().string();
  auto in = [](const std::string& folder) {
    return std::vector<std::string>{folder + "/clip_DVD.mpg", folder + "/clip_DVD.ac3"};
  };
  EXPECT_EQ(Names(), in(cwd));
  struct Case {
    const char* folder;
    std::string names_in;
  };
  // The cases run on one instance, so the empty folder also shows that an earlier choice can be
  // undone. A slash at the end must not be doubled in the names.
  const Case cases[] = {
      {"/out", "/out"}, {"rel/sub", cwd + "/rel/sub"}, {"", cwd}, {"/out/", "/out"}};
  for (const Case& c : cases) {
    SCOPED_TRACE(c.folder);
    EXPECT_EQ(host_.Execute(inst_, TPI_CMD_SET_TARGET_PATH, 0, Host::Arg(c.folder)),
              TPI_CONFIG_UNCHANGED);
    EXPECT_EQ(Names(), in(c.names_in));
    EXPECT_NE(Display().find(c.names_in + "/"), std::string::npos) << Display();
  }
}

TEST_F(Naming, TemplatesAndTokens) {
  struct Case {
    const char* base;
    int use_source;
    std::vector<std::pair<const char*, int64_t>> sources;
    int64_t split;
    std::vector<std::string> names;
    const char* display;
  };
  // In "%S-%m" both escapes give the source's name, and case does not matter. The "movie" cases
  // show the name being appended only with several sources, while the display text shows
  // "{Source}" for one source as well.
  const Case cases[] = {
      {"%s_DVD",
       1,
       {{"clip", 0}},
       0,
       {"/out/clip_DVD.mpg", "/out/clip_DVD.ac3"},
       "/out/{Source}_DVD(mpg/ac3)"},
      {"movie",
       1,
       {{"clip", 0}, {"take", 0}},
       0,
       {"/out/movie_clip.mpg", "/out/movie_clip.ac3", "/out/movie_take.mpg", "/out/movie_take.ac3"},
       "/out/movie_{Source}(mpg/ac3)"},
      {"movie",
       1,
       {{"clip", 0}},
       0,
       {"/out/movie.mpg", "/out/movie.ac3"},
       "/out/movie_{Source}(mpg/ac3)"},
      {"%S-%m",
       1,
       {{"a", 0}, {"b", 0}},
       0,
       {"/out/a-a.mpg", "/out/a-a.ac3", "/out/b-b.mpg", "/out/b-b.ac3"},
       "/out/{Source}-{Source}(mpg/ac3)"},
      {"a%%b", 0, {{"c", 0}}, 0, {"/out/a%b.mpg", "/out/a%b.ac3"}, "/out/a%b(mpg/ac3)"},
      {"a%xb", 0, {{"c", 0}}, 0, {"/out/a%xb.mpg", "/out/a%xb.ac3"}, "/out/a%xb(mpg/ac3)"},
      // The forced split: 100 units in splits of 30 give four names per output.
      {"v_%n",
       0,
       {{"c", 100}},
       30,
       {"/out/v_0.mpg", "/out/v_1.mpg", "/out/v_2.mpg", "/out/v_3.mpg", "/out/v_0.ac3",
        "/out/v_1.ac3", "/out/v_2.ac3", "/out/v_3.ac3"},
       "/out/v_{split}(mpg/ac3)"},
      // Splits without a split escape still never share a name.
      {"v",
       0,
       {{"c", 60}},
       30,
       {"/out/v.mpg", "/out/v_2.mpg", "/out/v.ac3", "/out/v_2.ac3"},
       "/out/v(mpg/ac3)"},
      // Two sources of the same name without the source mark.
      {"same",
       0,
       {{"c", 0}, {"c", 0}},
       0,
       {"/out/same.mpg", "/out/same.ac3", "/out/same_2.mpg", "/out/same_2.ac3"},
       "/out/same(mpg/ac3)"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.base);
    // All cases share one instance, so the sources of the previous case must go or they would add
    // names to this one.
    ASSERT_EQ(host_.Execute(inst_, TPI_CMD_CLEAR_OUTPUT_FILES), 0);
    SetSplit(c.split);
    *static_cast<int32_t*>(Key("DestFileUseSource")->value) = c.use_source;
    host_.Execute(inst_, TPI_CMD_SET_TARGET_PATH, 0, Host::Arg("/out"));
    // Comes after the flag is written, because this command is what applies the flag to the names.
    ASSERT_EQ(SetBase(c.base), TPI_CONFIG_UNCHANGED);
    for (auto& [name, length] : c.sources) AddSource(name, length);
    std::vector<uint32_t> attributes;
    EXPECT_EQ(Names(&attributes), c.names);
    // The attribute of an ordinary file output; no output here is a folder and no name was made on
    // demand.
    for (uint32_t a : attributes) EXPECT_EQ(a, 128u);
    EXPECT_EQ(Display(), c.display);
  }
}

TEST_F(Naming, GuidTokenIsFreshForEveryJob) {
  host_.Execute(inst_, TPI_CMD_SET_TARGET_PATH, 0, Host::Arg("/out"));
  *static_cast<int32_t*>(Key("DestFileUseSource")->value) = 0;
  ASSERT_EQ(SetBase("job_%g"), TPI_CONFIG_UNCHANGED);
  AddSource("clip", 0);
  // The fixed 4 and the choice of 8, 9, A or B are the version and variant digits of a random
  // GUID; the braces and capital letters are part of the name.
  const std::regex guid(
      R"(/out/job_\{[0-9A-F]{8}-[0-9A-F]{4}-4[0-9A-F]{3}-[89AB][0-9A-F]{3}-[0-9A-F]{12}\}\.mpg)");
  std::vector<std::string> first = Names();
  ASSERT_EQ(first.size(), 2u);
  EXPECT_TRUE(std::regex_match(first[0], guid)) << first[0];
  // The next job: the engine hands the sources over again.
  ASSERT_EQ(host_.Execute(inst_, TPI_CMD_CLEAR_OUTPUT_FILES), 0);
  // Adding the source renders the templates anew, which draws another GUID although template and
  // source are the same as before.
  AddSource("clip", 0);
  std::vector<std::string> second = Names();
  ASSERT_EQ(second.size(), 2u);
  EXPECT_TRUE(std::regex_match(second[0], guid)) << second[0];
  EXPECT_NE(first[0], second[0]);
}

TEST_F(Naming, RefusedTemplatesAndIndexChecks) {
  host_.Execute(inst_, TPI_CMD_SET_TARGET_PATH, 0, Host::Arg("/out"));
  AddSource("clip", 0);
  *static_cast<int32_t*>(Key("DestFileUseSource")->value) = 0;
  // The mark accepts only a lower-case "s" after it, so both a capital "S" and the end of the text
  // make the template invalid.
  for (const char* bad : {"x\x1eS", "x\x1e"}) {
    SCOPED_TRACE(bad);
    SetBase(bad);
    EXPECT_EQ(host_.Execute(inst_, TPI_CMD_FIRST_OUTPUT_FILE), 2);
    // With no valid template the display row shows an explanatory text in place of a name.
    EXPECT_EQ(std::string(static_cast<char*>(Key("DestFileDisp")->value)).rfind("The file", 0), 0u);
  }
  // The source was kept while the templates were refused, so a valid base is enough to bring both
  // names back.
  SetBase("ok");
  EXPECT_EQ(Names().size(), 2u);
  EXPECT_EQ(host_.Execute(inst_, TPI_CMD_SELECT_OUTPUT, 1), 2);  // one source only
  // Arrives as the largest unsigned value and is read back as -1, which must fail as a negative
  // index.
  EXPECT_EQ(host_.Execute(inst_, TPI_CMD_SELECT_OUTPUT, static_cast<uintptr_t>(-1)), 2);
  EXPECT_EQ(host_.Execute(inst_, TPI_CMD_SELECT_OUTPUT, 0), 0);
  TPIOutputFileRecord rec{};
  // There are two names, at 0 and 1, so this is the first index past the end.
  rec.index = 2;
  std::strcpy(rec.name, "/elsewhere/x.mpg");
  EXPECT_EQ(host_.Execute(inst_, TPI_CMD_SET_OUTPUT_FILE_NAME, 0, Host::Arg(&rec)), 2);
  rec.index = 1;
  EXPECT_EQ(host_.Execute(inst_, TPI_CMD_SET_OUTPUT_FILE_NAME, 0, Host::Arg(&rec)), 0);
  // The replacement is taken as given, even in another folder, and leaves the other name alone.
  EXPECT_EQ(Names(), (std::vector<std::string>{"/out/ok.mpg", "/elsewhere/x.mpg"}));
}

TEST_F(Naming, StartAnnouncesTheCurrentSourcesNamesAndLooksUpSplitsOnDemand) {
  host_.SetTextNotification(TPI_HOST_OUTPUT_FILE_DONE);
  host_.Execute(inst_, TPI_CMD_SET_TARGET_PATH, 0, Host::Arg("/out"));
  *static_cast<int32_t*>(Key("DestFileUseSource")->value) = 0;
  SetBase("v%n");
  AddSource("clip", 100);
  SetSplit(30);
  ASSERT_EQ(host_.Execute(inst_, TPI_CMD_SELECT_OUTPUT, 0), 0);
  // 100 units in splits of 30 plan the splits 0 to 3, so number 5 has no entry when the job
  // starts.
  uint32_t record[3] = {0, 0, 5};  // split number 5: made on demand
  ASSERT_EQ(host_.Execute(inst_, TPI_CMD_START, 0, Host::Arg(record)), 0);
  std::vector<uint32_t> attributes;
  std::vector<std::string> names = Names(&attributes);
  // Four planned splits for two outputs are 8 names, at 0 to 7. The start adds one per output for
  // split 5, at 8 and 9, without moving the others.
  ASSERT_EQ(names.size(), 10u);
  EXPECT_EQ(names[8], "/out/v5.mpg");
  // Zero marks a name made on demand, unlike the planned ones.
  EXPECT_EQ(attributes[8], 0u);
  EXPECT_EQ(host_.Execute(inst_, TPI_CMD_STOP, 0, 0), 0);
  // Only the names of the split that ran are announced, not the eight planned ones.
  EXPECT_EQ(host_.NotificationTexts(TPI_HOST_OUTPUT_FILE_DONE),
            (std::vector<std::string>{"/out/v5.mpg", "/out/v5.ac3"}));
}

}  // namespace
