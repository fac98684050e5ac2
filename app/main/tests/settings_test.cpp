// Settings record, registry key and numbered values.
#include <gtest/gtest.h>

#include <cstring>

#include "tv3app/app_setup.h"
#include "tv3app/registry_key.h"
#include "tv3test/support.h"

namespace tv3app {
namespace {

namespace reg = platform::registry;

// Checks the settings record and the registry access beneath it: byte offsets and defaults, saving
// and loading, the recent-project list, and single values through CRegistryKey and CVantiroCfgMgr.
// FakeSkin turns a colour index into a value that can be recognised later, and the fixture
// installs it before each test because new and loaded records take colours from that source. Each
// test also has its own ScopedRegistry.
uint32_t FakeSkin(int index) {
  return 0x10000u + uint32_t(index);
}

class AppSettingsTest : public ::testing::Test {
 protected:
  void SetUp() override { SetSkinColorSource(&FakeSkin); }
  void TearDown() override { SetSkinColorSource(nullptr); }
  tv3test::ScopedRegistry registry_;
};

TEST_F(AppSettingsTest, DefaultsAtTheirOffsets) {
  AppSetup s = DefaultSetup();
  const auto* b = reinterpret_cast<const uint8_t*>(&s);
  // Copying the bytes reads a field at a raw offset without breaking alignment or aliasing rules.
  // The value is signed so that the -1 at offset 2840 compares directly.
  auto u32 = [&](size_t off) {
    int32_t v;
    memcpy(&v, b + off, 4);
    return v;
  };
  struct Field {
    size_t offset;
    int32_t value;
  };
  // The record is stored as raw bytes, so a moved field would misread saved settings. Colours
  // start at byte 116 with four bytes each, which puts colour 6 at 140. Colour 1 holds 0x10019,
  // that is FakeSkin(25), so the skin's index is not the table's own.
  const Field fields[] = {{0, 6528},
                          {4, 280},
                          {8, 0},
                          {16, 720},
                          {20, 480},
                          {24, 0},
                          {32, 50},
                          {44, 370},
                          {52, 1},
                          {56, 1},
                          {60, 116},
                          {2776, 150},
                          {2780, 350},
                          {2840, -1},
                          {2856, 1},
                          {116 + 4 * 2, 7500402},
                          {116 + 4 * 1, 0x10000 + 25},
                          {116 + 4 * 6, 0x10000 + 0},
                          {116 + 4 * 14, 0x10000 + 10}};
  for (const Field& f : fields) EXPECT_EQ(u32(f.offset), f.value) << f.offset;
  EXPECT_STREQ(reinterpret_cast<const char*>(b + 64), "default");
  EXPECT_EQ(GetColor(s, 0), 0u);
  EXPECT_EQ(GetColor(s, 15), 0u);
  EXPECT_EQ(GetViewSetting(s, 16), -1);
  EXPECT_EQ(GetViewSetting(s, 17), -1);
  SetViewSetting(&s, 17, 5);  // ignored
  SetViewSetting(&s, 3, 77);
  EXPECT_EQ(GetViewSetting(s, 3), 77);
}

TEST_F(AppSettingsTest, StoredRecordIsTakenOnlyWhenSizeAndVersionMatch) {
  AppSetup s = DefaultSetup();
  s.window = {10, 20, 900, 700};
  s.colors[3] = 0xDEAD;  // stored colours never win over the skin's
  ASSERT_TRUE(SaveSetup(s));
  AppSetup back = LoadSetup();
  EXPECT_EQ(back.loaded, 1);
  EXPECT_EQ(back.window.right, 900);
  EXPECT_EQ(back.colors[3], 0x10000u + 25);

  struct Case {
    const char* what;
    uint32_t size_field;
    uint32_t version;
    size_t stored_bytes;
  };
  // The rows break one condition each: the version, the size field, or the length of the stored
  // value.
  const Case bad[] = {{"another version", 6528, 279, 6528},
                      {"size field differs", 6000, 280, 6528},
                      {"short value", 6528, 280, 100}};
  for (const Case& c : bad) {
    SCOPED_TRACE(c.what);
    AppSetup other = s;
    other.size = c.size_field;
    other.version = c.version;
    // The bytes go to the registry directly, so a wrong header arrives as it is. In the 100-byte
    // row the size and version fields are still right, and only the value's length gives it away.
    std::vector<uint8_t> bytes(reinterpret_cast<uint8_t*>(&other),
                               reinterpret_cast<uint8_t*>(&other) + c.stored_bytes);
    ASSERT_TRUE(reg::SetBinary(reg::Root::CurrentUser, kAppKey, "Setup", bytes));
    AppSetup d = LoadSetup();
    EXPECT_EQ(d.loaded, 0);
    // The stored record had 900 by 700 here, so 720 by 480 shows that nothing of it was kept.
    EXPECT_EQ(d.window.right, 720);
    EXPECT_EQ(d.window.bottom, 480);
  }
}

TEST_F(AppSettingsTest, NoKeyGivesDefaults) {
  AppSetup d = LoadSetup();
  EXPECT_EQ(d.loaded, 0);
  EXPECT_FALSE(reg::KeyExists(reg::Root::CurrentUser, kAppKey));  // reading creates nothing
}

TEST_F(AppSettingsTest, RecentProjects) {
  AppSetup s = DefaultSetup();
  AddRecent(&s, "");
  EXPECT_EQ(GetRecent(s, 0), "");
  // Added oldest first, since each new path goes to the top; a.TVP ends up first.
  for (const char* p : {"/p/e.TVP", "/p/d.TVP", "/p/c.TVP", "/p/b.TVP", "/p/a.TVP"})
    AddRecent(&s, p);
  // Third entry again, in another case: moved to the top, no duplicate.
  AddRecent(&s, "/P/C.tvp");
  const char* want[] = {"/P/C.tvp", "/p/a.TVP", "/p/b.TVP", "/p/d.TVP", "/p/e.TVP"};
  for (int i = 0; i < 5; ++i) EXPECT_EQ(GetRecent(s, i), want[i]) << i;
  AddRecent(&s, "/p/f.TVP");  // the fifth drops out
  EXPECT_EQ(GetRecent(s, 0), "/p/f.TVP");
  EXPECT_EQ(FindRecent(s, "/p/e.TVP"), -1);
  // The list is now f, C, a, b, d, so a.TVP is at index 2, found in spite of the different case.
  EXPECT_EQ(FindRecent(s, "/p/A.tvp"), 2);
  EXPECT_EQ(FindRecent(s, ""), -1);
  RemoveRecent(&s, 0);
  EXPECT_EQ(GetRecent(s, 0), "/P/C.tvp");
  // Removal moves the later entries up and leaves the last slot empty; index 5, past the end,
  // reads as empty too.
  EXPECT_EQ(GetRecent(s, 4), "");
  EXPECT_EQ(GetRecent(s, 5), "");
  AddRecent(&s, std::string(400, 'x'));  // cut to 259 characters
  EXPECT_EQ(GetRecent(s, 0).size(), 259u);
}

TEST_F(AppSettingsTest, RegistryKeyAndNumberedValues) {
  CRegistryKey key;
  EXPECT_FALSE(key.Open(reg::Root::CurrentUser, "SOFTWARE\\Nothing", CRegistryKey::kRead));
  // Reads on a key that failed to open return the caller's default, and a null default becomes an
  // empty string.
  EXPECT_EQ(key.ReadString("x", "dflt"), "dflt");
  EXPECT_EQ(key.ReadString("x", nullptr), "");
  EXPECT_EQ(key.ReadDword("x", 9), 9u);
  ASSERT_TRUE(key.Open(reg::Root::CurrentUser, "SOFTWARE\\T"));
  EXPECT_TRUE(key.WriteString("s", "hello world"));
  // Room for five characters and the terminator, so "hello world" is cut to "hello".
  char buf[6];
  key.ReadString("s", buf, sizeof(buf), nullptr);
  EXPECT_STREQ(buf, "hello");
  EXPECT_TRUE(key.WriteDword("d", 42));
  EXPECT_EQ(key.ReadDword("d", 0), 42u);
  EXPECT_EQ(key.ReadDword("s", 5), 5u);  // a text is not a number
  uint8_t bin[4] = {1, 2, 3, 4}, small[2] = {9, 9};
  EXPECT_TRUE(key.WriteBinary("b", bin, 4));
  // The return value is the size needed, 4, which lets a caller notice that its buffer of 2 was
  // too small.
  EXPECT_EQ(key.ReadBinary("b", small, 2), 4u);  // too small: nothing copied
  EXPECT_EQ(small[0], 9);

  EXPECT_EQ(CVantiroCfgMgr::GetValue(CVantiroCfgMgr::kNoSoundAtEnd, 0), 0u);
  EXPECT_TRUE(CVantiroCfgMgr::SetValue(CVantiroCfgMgr::kNoSoundAtEnd, 1));
  EXPECT_EQ(reg::GetDword(reg::Root::CurrentUser, kAppKey, "Module_1"), 1u);
  EXPECT_TRUE(CVantiroCfgMgr::SetString(7, "text"));
  char s[16];
  EXPECT_STREQ(CVantiroCfgMgr::GetString(7, s, sizeof(s)), "text");
  // An absent text gives null, not an empty string, so callers must test the result before using
  // it.
  EXPECT_EQ(CVantiroCfgMgr::GetString(8, s, sizeof(s)), nullptr);
}

}  // namespace
}  // namespace tv3app
