#include "platform/text.h"

#include <gtest/gtest.h>

#include <cstring>

namespace text = platform::text;

namespace {

TEST(Text, Utf8AndUtf16RoundTrip) {
  const std::string samples[] = {"", "plain", "caf\xc3\xa9", "\xe3\x82\xbd\xe3\x83\xbc\xe3\x82\xb9",
                                 "\xf0\x9f\x8e\xac clip"};
  for (const std::string& s : samples) {
    auto wide = text::Utf8ToUtf16(s);
    ASSERT_TRUE(wide) << s;
    EXPECT_EQ(text::Utf16ToUtf8(*wide).value_or("?"), s);
  }
  EXPECT_EQ(text::Utf8ToUtf16("\xf0\x9f\x8e\xac")->size(), 2u);  // a surrogate pair
}

TEST(Text, IllFormedInputIsRefused) {
  const std::string bad[] = {"\xc3", "\xc0\xaf", "\xed\xa0\x80", "\xff", "\xe3\x82"};
  for (const std::string& s : bad) EXPECT_FALSE(text::Utf8ToUtf16(s)) << s.size();
  EXPECT_FALSE(text::Utf16ToUtf8(std::u16string(1, char16_t(0xD800))));
  EXPECT_FALSE(text::Utf16ToUtf8(std::u16string(1, char16_t(0xDC00))));
}

TEST(Text, AnsiCodePageIsASetting) {
  text::SetAnsiCodePage("");
  // By default the single-byte texts are UTF-8: names pass both ways unchanged.
  EXPECT_EQ(text::AnsiCodePage(), "UTF-8");
  for (const std::string name : {"Z\xc3\xaf"
                                 "el",
                                 "f\xc3\xafl\xc3\xa9 \xe6\x97\xa5\xe6\x9c\xac.ts"}) {
    EXPECT_EQ(text::Utf8ToAnsi(name), name);
    EXPECT_EQ(text::AnsiToUtf8(name).value_or("?"), name);
  }
  text::SetAnsiCodePage("WINDOWS-1252");
  // 0x80 is the euro sign in Windows-1252.
  EXPECT_EQ(text::AnsiToUtf8("\x80").value_or("?"), "\xe2\x82\xac");
  EXPECT_EQ(text::Utf8ToAnsi("caf\xc3\xa9"), "caf\xe9");
  EXPECT_EQ(text::Utf8ToAnsi("\xe3\x81\x82 x"), "? x");  // not in the code page
  text::SetAnsiCodePage("SHIFT_JIS");
  EXPECT_EQ(text::Utf8ToAnsi("\xe3\x81\x82"), "\x82\xa0");
  EXPECT_EQ(text::AnsiToUtf16("\x82\xa0").value_or(u"?"), u"\u3042");
  text::SetAnsiCodePage("NO-SUCH-CODE-PAGE");
  EXPECT_FALSE(text::AnsiToUtf8("x"));
  text::SetAnsiCodePage("");
}

// A text cut to a fixed field keeps whole characters: 2-, 3- and 4-byte UTF-8 characters across
// the field's end are left out entirely, and bytes of other code pages are cut where they stand.
TEST(Text, CutsToAFieldOnCharacterBoundaries) {
  struct Case {
    std::string text;
    size_t max;
    size_t length;
  };
  const Case cases[] = {
      {"abc", 8, 3},
      {"abc", 3, 3},
      {"ab\xc3\xa9", 3, 2},         // é split after its lead byte
      {"ab\xc3\xa9z", 4, 4},        // é whole, z left out
      {"a\xe3\x82\xbd", 2, 1},      // ソ split after one byte
      {"a\xe3\x82\xbd", 3, 1},      // and after two
      {"a\xf0\x9f\x8e\xac", 4, 1},  // a 4-byte character split after three
      {"a\xf0\x9f\x8e\xac", 5, 5},
      {"caf\xe9 au lait", 4, 4},       // Windows-1252 é: no lead byte behind it
      {"\x80\x80\x80\x80\x80", 2, 2},  // stray continuation bytes
      {"\xc3\xa9\xc3\xa9", 0, 0},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.text + " in " + std::to_string(c.max));
    EXPECT_EQ(text::FittingLength(c.text, c.max), c.length);
    char field[16];
    std::memset(field, 'x', sizeof field);
    const bool whole = text::CopyToField(field, c.max + 1, c.text);
    EXPECT_EQ(whole, c.length == c.text.size());
    EXPECT_EQ(std::string(field), c.text.substr(0, c.length));
  }
  EXPECT_FALSE(text::CopyToField(nullptr, 4, "a"));
  char none[1] = {'x'};
  EXPECT_FALSE(text::CopyToField(none, 0, "a"));
  EXPECT_EQ(none[0], 'x');
}

}  // namespace
