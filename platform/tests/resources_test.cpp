/*
 * Checks string lookup by module, language and id, and the bounded copy into a caller's buffer.
 * Both tests take their module handle from the same Anchor, so they register tables for one module
 * and stay apart by using different ids. The language is set outside the tables, so the first test
 * puts it back to 0 after reading the Japanese texts.
 */
#include "platform/resources.h"

#include <gtest/gtest.h>

#include <cstring>

#include "platform/text.h"

namespace res = platform::resources;

namespace {

// Its address matters, not its value: ModuleOf derives the handle from it.
int Anchor = 0;

TEST(Resources, TablesByModuleAndLanguage) {
  const res::ModuleHandle module = res::ModuleOf(&Anchor);
  ASSERT_NE(module, 0u);
  const res::StringEntry en[] = {{4101, "SMPTE 302m Importer"}, {4102, "File Importer"}};
  const res::StringEntry ja[] = {
      {4101, "\xe3\x82\xa4\xe3\x83\xb3\xe3\x83\x9d\xe3\x83\xbc\xe3\x82\xbf"}};
  res::RegisterStringTable(module, res::kLanguageDefault, en, 2);
  res::RegisterStringTable(module, res::kLanguageJapanese, ja, 1);
  EXPECT_EQ(res::LoadString(module, 4101).value_or(""), "SMPTE 302m Importer");
  EXPECT_FALSE(res::LoadString(module, 9999));
  EXPECT_FALSE(res::LoadString(module + 1, 4101));  // another module's table
  res::SetLanguage(res::kLanguageJapanese);
  EXPECT_EQ(res::LoadString(module, 4101).value_or(""), ja[0].text);
  EXPECT_EQ(res::LoadString(module, 4102).value_or(""), "File Importer");  // falls back
  res::SetLanguage(0);
  // Defaults a library registers stay beneath the module's own texts.
  const res::StringEntry lib[] = {{4101, "library text"}, {4103, "library only"}};
  // The last argument, false, ranks this table below the earlier one.
  res::RegisterStringTable(module, res::kLanguageDefault, lib, 2, false);
  EXPECT_EQ(res::LoadString(module, 4101).value_or(""), "SMPTE 302m Importer");
  EXPECT_EQ(res::LoadString(module, 4103).value_or(""), "library only");
}

TEST(Resources, LoadStringABoundsItsCopy) {
  const res::ModuleHandle module = res::ModuleOf(&Anchor);
  const res::StringEntry en[] = {{5001, "Sample rate (kHz)"}};
  res::RegisterStringTable(module, res::kLanguageDefault, en, 1);
  char small[7];
  std::memset(small, 'x', sizeof small);
  // Seven bytes hold six characters and the terminator; the count returned leaves the terminator
  // out.
  EXPECT_EQ(res::LoadStringA(module, 5001, small, sizeof small), 6);
  EXPECT_STREQ(small, "Sample");
  EXPECT_EQ(res::LoadStringA(module, 777, small, sizeof small), 0);
  EXPECT_STREQ(small, "");
  EXPECT_EQ(res::LoadStringA(module, 5001, nullptr, 10), 0);
  EXPECT_EQ(res::LoadStringW(module, 5001).value_or(u""), u"Sample rate (kHz)");
}

}  // namespace
