// XML keys: how values and names are stored (checked on the document's text) and read back,
// typed lookups, default values and child keys.
#include "dacontainer/xml_key.h"

#include <gtest/gtest.h>

#include <cctype>
#include <cstring>
#include <string>

#include "test_helpers.h"

namespace dacontainer {
namespace {

using testing::Adopt;
using testing::Doc;

// Checks single keys: how a value or name is spelled in the document's text, and how lookups by
// name, type and index read it back. The tests set values through the root key of a Doc, then
// compare the text that Body returns, which is the document without the standard declaration, or
// load hand-written XML to reach spellings our writer would not produce. Two parameterized suites
// hold the tables for stored values and for escaped names. A type other than string is carried by
// a suffix on the attribute name, such as .DWD, and many of the lookups here depend on that.
std::string Body(Doc& d) {
  const std::string t = d.Text();
  const std::string head = "<?xml version='1.0' encoding='UTF-8'?>";
  return t.substr(0, head.size()) == head ? t.substr(head.size()) : t;
}

// One row of the storage table. The data is a std::string so that it can hold zero bytes and
// carries its own length into SetValue.
struct StoredValue {
  const char* label;
  int type;
  std::string bytes;   // the value's data as handed to SetValue
  const char* stored;  // the root element as written
};

class DAXmlKeyStores : public ::testing::TestWithParam<StoredValue> {};

// Copies the number's bytes as they lie in memory, which is what SetValue reads through its data
// pointer. The order is that of the machine running the test.
std::string Le32(int32_t v) {
  return std::string(reinterpret_cast<const char*>(&v), 4);
}
std::string Le64(int64_t v) {
  return std::string(reinterpret_cast<const char*>(&v), 8);
}
std::string Dbl(double v) {
  return std::string(reinterpret_cast<const char*>(&v), 8);
}

TEST_P(DAXmlKeyStores, TheTextTheTableGives) {
  const StoredValue& p = GetParam();
  Doc d;
  ASSERT_EQ(d.root->SetValue(p.type, "V", p.bytes.data(), static_cast<int>(p.bytes.size())), 1);
  EXPECT_EQ(Body(d), p.stored);
  // Wide strings have no suffix of their own. They are converted to UTF-8 and stored as plain
  // strings, so the original type cannot be read back.
  EXPECT_EQ(d.root->GetValueType("V"), p.type == CDA_WSTRING ? CDA_STRING : p.type);
}

// Integers are written as signed decimals, so 0x80000000 becomes -2147483648. Doubles get six
// decimals and no exponent: 0.0000001 is stored as 0.000000 and loses its value, while -1e20 is
// written out in full. Binary data is base64. The wide string needs its explicit length of 4,
// since building it from the literal alone would stop at the first zero byte.
INSTANTIATE_TEST_SUITE_P(
    DA, DAXmlKeyStores,
    ::testing::Values(
        StoredValue{"Binary", CDA_BINARY, "hello", "<stlmXML V.BIN=\"aGVsbG8=\"></stlmXML>"},
        StoredValue{"EmptyBinary", CDA_BINARY, "", "<stlmXML V.BIN=\"\"></stlmXML>"},
        StoredValue{"Dword", CDA_DWORD, Le32(-5), "<stlmXML V.DWD=\"-5\"></stlmXML>"},
        StoredValue{"DwordHighBit", CDA_DWORD, Le32(static_cast<int32_t>(0x80000000u)),
                    "<stlmXML V.DWD=\"-2147483648\"></stlmXML>"},
        StoredValue{"Qword", CDA_QWORD, Le64(-1234567890123LL),
                    "<stlmXML V.QWD=\"-1234567890123\"></stlmXML>"},
        StoredValue{"String", CDA_STRING, "a<b>&\"c\"",
                    "<stlmXML V=\"a&lt;b&gt;&amp;&quot;c&quot;\"></stlmXML>"},
        StoredValue{"WideString", CDA_WSTRING, std::string("w\0i\0", 4),
                    "<stlmXML V=\"wi\"></stlmXML>"},
        StoredValue{"Double", CDA_DOUBLE, Dbl(29.97), "<stlmXML V.DBL=\"29.970000\"></stlmXML>"},
        StoredValue{"TinyDouble", CDA_DOUBLE, Dbl(0.0000001),
                    "<stlmXML V.DBL=\"0.000000\"></stlmXML>"},
        StoredValue{"HugeDouble", CDA_DOUBLE, Dbl(-1e20),
                    "<stlmXML V.DBL=\"-100000000000000000000.000000\"></stlmXML>"}),
    [](const auto& info) { return std::string(info.param.label); });

// A refused SetValue returns 0 and must leave no trace. The rows cover a missing name, data
// shorter than the type needs, missing string data, unknown types, a negative size and text that
// XML cannot hold.
TEST(DAXmlKey, SetValueRefusals) {
  Doc d;
  int32_t v = 1;
  double x = 1;
  const struct {
    int type;
    const char* name;
    const void* data;
    int size;
  } cases[] = {
      {CDA_DWORD, nullptr, &v, 4},
      {CDA_DWORD, "a", &v, 3},
      {CDA_QWORD, "a", &v, 4},
      {CDA_DOUBLE, "a", &x, 7},
      {CDA_STRING, "a", nullptr, 0},
      {CDA_WSTRING, "a", nullptr, 0},
      {CDA_STRING, "a", nullptr, 3},
      {0, "a", &v, 4},
      {7, "a", &v, 4},
      {CDA_BINARY, "a", &v, -1},
      // Text a document cannot hold: control characters, broken UTF-8, a lone surrogate.
      {CDA_STRING, "a", "x\x01y", 3},
      {CDA_STRING, "a", "\xc3", 1},
      {CDA_WSTRING, "a", u"\xd800", 2},
      {CDA_STRING, "", "\x1b[0m", 4},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(d.root->SetValue(c.type, c.name, c.data, c.size), 0)
        << "type " << c.type << " size " << c.size;
  }
  // Checked once after the loop: a single attribute or piece of text left behind by one of the
  // refused calls would show here.
  EXPECT_EQ(Body(d), "<stlmXML></stlmXML>");
}

TEST(DAXmlKey, GetValueNeedsTheStoredTypeAndRoom) {
  Doc d;
  d.root->SetDouble("Width", 720.0);
  int32_t out = 0;
  const int32_t def = 77;
  // The value exists only as Width.DBL.
  EXPECT_EQ(d.root->GetValue(CDA_DWORD, "Width", &out, 4, &def), -1);
  EXPECT_EQ(out, 77);
  double w = 0;
  // Numbers are not cut to fit: 7 bytes for an 8-byte double fail, and so do 3 bytes for a DWORD
  // further down. Strings and binary data are shortened instead.
  EXPECT_EQ(d.root->GetValue(CDA_DOUBLE, "Width", &w, 7, nullptr), -1);
  EXPECT_EQ(d.root->GetValue(CDA_DOUBLE, "Width", &w, 8, nullptr), 8);
  EXPECT_EQ(w, 720.0);
  EXPECT_EQ(d.root->GetValue(CDA_DOUBLE, "Width", nullptr, 8, nullptr), -1);
  EXPECT_EQ(d.root->GetValue(CDA_DOUBLE, "Width", &w, 0, nullptr), -1);
  EXPECT_EQ(d.root->GetValue(9, "Width", &w, 8, nullptr), -1);
  d.root->SetDword("N", 5);
  EXPECT_EQ(d.root->GetValue(CDA_DWORD, "N", &out, 3, nullptr), -1);
}

// The suffix makes X.DWD and X.DBL separate attributes, so setting one type does not replace the
// other. Typed getters find their own, while calls without a type take the first match.
TEST(DAXmlKey, SameNameUnderTwoTypes) {
  Doc d;
  d.root->SetDword("X", 3);
  d.root->SetDouble("X", 2.5);
  EXPECT_EQ(Body(d), "<stlmXML X.DWD=\"3\" X.DBL=\"2.500000\"></stlmXML>");
  EXPECT_EQ(d.root->GetValueType("X"), CDA_DWORD);  // the first in attribute order
  EXPECT_EQ(d.root->GetDword("X", 0), 3u);
  EXPECT_EQ(d.root->GetDouble("X", 0), 2.5);
  // Removes one attribute per call. X.DWD goes first and X.DBL remains, so clearing a name fully
  // can take several calls.
  EXPECT_EQ(d.root->DeleteValue("X"), 1);
  EXPECT_EQ(d.root->GetValueType("X"), CDA_DOUBLE);
}

// Leading blanks are skipped, the prefix picks the base, and reading stops at the first character
// that does not fit, so 12abc gives 12. Text without any number counts as missing and yields the
// default.
TEST(DAXmlKey, IntegerTextsReadAsTheCLibraryReadsThem) {
  Doc d(
      "<r a.DWD=\"010\" b.DWD=\"0x10\" c.DWD=\" -7\" d.DWD=\"4294967295\" e.DWD=\"12abc\" "
      "f.DWD=\"abc\" g.DWD=\"\" h.QWD=\"0x7fffffffffffffff\" i.QWD=\"-1\" "
      "j.DBL=\"1e3\" k.DBL=\"x\" l.DBL=\" 2.5\"/>");
  const struct {
    const char* name;
    bool ok;
    uint32_t value;
  } dwords[] = {{"a", true, 8},           {"b", true, 16}, {"c", true, static_cast<uint32_t>(-7)},
                {"d", true, 0xffffffffu}, {"e", true, 12}, {"f", false, 0},
                {"g", false, 0}};
  // The default of 99 differs from the values expected of the good rows, so a failed read cannot
  // pass for a good one.
  for (const auto& c : dwords)
    EXPECT_EQ(d.root->GetDword(c.name, 99), c.ok ? c.value : 99u) << c.name;
  EXPECT_EQ(d.root->GetQword("h", 0), 0x7fffffffffffffffull);
  // All 64 bits are set, since -1 is read as signed and returned as unsigned.
  EXPECT_EQ(d.root->GetQword("i", 0), ~0ull);
  EXPECT_EQ(d.root->GetDouble("j", 0), 1000.0);
  EXPECT_EQ(d.root->GetDouble("k", -1), -1.0);
  EXPECT_EQ(d.root->GetDouble("l", 0), 2.5);
}

TEST(DAXmlKey, StringsAreCutToTheBufferAtCharacterBoundaries) {
  Doc d;
  d.root->SetString("s", "abc\xe2\x82\xac");  // "abc€", 6 bytes
  // Sizes of strings include the terminating zero: 6 bytes of text and 1 more.
  EXPECT_EQ(d.root->GetValueSize("s"), 7);
  char buf[8];
  // With 6 bytes there is room for 5 and the terminator. The euro sign takes bytes 3 to 5 and
  // would need a sixth, so all of it is dropped: "abc" plus the terminator gives 4.
  const struct {
    int size;
    int result;
    const char* text;
  } cases[] = {{8, 7, "abc\xe2\x82\xac"},
               {7, 7, "abc\xe2\x82\xac"},
               {6, 4, "abc"},
               {4, 4, "abc"},
               {2, 2, "a"},
               {1, 1, ""}};
  for (const auto& c : cases) {
    // Filling the buffer with z makes a missing terminator show up in the string comparison.
    std::memset(buf, 'z', sizeof buf);
    EXPECT_EQ(d.root->GetValue(CDA_STRING, "s", buf, c.size, nullptr), c.result) << c.size;
    EXPECT_STREQ(buf, c.text) << c.size;
  }
  // Wide: `size` is bytes; at most size / 2 - 1 characters.
  d.root->SetString("w", "h\xc3\xa9llo");
  char16_t wide[8];
  // The result counts characters with the terminator, not bytes: 5 letters and 1 give 6. With 6
  // bytes there are 3 places, two for letters.
  EXPECT_EQ(d.root->GetValue(CDA_WSTRING, "w", wide, sizeof wide, nullptr), 6);
  EXPECT_EQ(std::u16string(wide), u"h\u00e9llo");
  EXPECT_EQ(d.root->GetValue(CDA_WSTRING, "w", wide, 6, nullptr), 3);
  EXPECT_EQ(std::u16string(wide), u"h\u00e9");
  d.root->SetStringW("pair", u"\U0001F3AC\U0001F3AC");
  // Eight bytes hold 4 units, one of them the terminator. The first character takes a surrogate
  // pair, and the second would need two more units where one is left, so it is dropped whole. The
  // result is 2 + 1 = 3.
  EXPECT_EQ(d.root->GetValue(CDA_WSTRING, "pair", wide, 8, nullptr), 3);
  EXPECT_EQ(std::u16string(wide), u"\U0001F3AC");
}

TEST(DAXmlKey, DefaultValue) {
  Doc d;
  auto k = Adopt(d.root->CreateChild("K"));
  EXPECT_EQ(k->HasValue(""), 0);
  // A missing default value reports -1, unlike a missing named value, whose size is 0.
  EXPECT_EQ(k->GetValueSize(""), -1);
  EXPECT_EQ(k->GetValueType(""), 0);
  // This child is made before the text, so in the output below the text follows it.
  auto child = Adopt(k->CreateChild("Inner"));
  ASSERT_EQ(k->SetString("", "dflt"), 1);
  EXPECT_EQ(k->HasValue(""), 1);
  EXPECT_EQ(k->GetValueSize(""), 5);
  EXPECT_EQ(k->GetValueType(""), CDA_STRING);
  ASSERT_EQ(k->SetString("", "second"), 1);  // replaces the first text
  EXPECT_EQ(Body(d), "<stlmXML><K><Inner></Inner>second</K></stlmXML>");
  k->SetDword("n", 1);
  char name[CDA_NAME_SIZE] = "x";
  // The default value, when present, is listed first under an empty name and moves the attributes
  // up by one, so n is at index 1.
  ASSERT_EQ(k->EnumValue(0, name, sizeof name), 1);
  EXPECT_STREQ(name, "");
  ASSERT_EQ(k->EnumValue(1, name, sizeof name), 1);
  EXPECT_STREQ(name, "n");
  EXPECT_EQ(k->EnumValue(2, name, sizeof name), 0);
  // Clearing the default value keeps the child keys.
  EXPECT_EQ(k->DeleteValue(""), 1);
  EXPECT_EQ(k->DeleteValue(""), 0);
  EXPECT_EQ(Body(d), "<stlmXML><K n.DWD=\"1\"><Inner></Inner></K></stlmXML>");

  // Each key keeps its own record of whether it has text, as made.
  auto k2 = Adopt(d.root->OpenChild("K"));
  // k2 was opened while K had no text, so it does not notice a change made through k. A key opened
  // afterwards does.
  k->SetString("", "again");
  EXPECT_EQ(k2->HasValue(""), 0);
  auto k3 = Adopt(d.root->OpenChild("K"));
  EXPECT_EQ(k3->HasValue(""), 1);
}

TEST(DAXmlKey, EnumValueStripsOnlyKnownSuffixes) {
  Doc d(
      "<r a.DWD=\"1\" b.BIN=\"\" c.QWD=\"2\" d.DBL=\"1.0\" e.TXT=\"x\" f.dwd=\"y\" "
      "g_2d_h.DWD=\"4\" _.DWD=\"5\"/>");
  // The suffix is removed before the name is unescaped, so g_2d_h.DWD becomes g-h. The match is
  // case-sensitive, and a lone underscore is not an escape.
  const char* want[] = {"a", "b", "c", "d", "e.TXT", "f.dwd", "g-h", "_"};
  char name[CDA_NAME_SIZE];
  for (int i = 0; i < 8; ++i) {
    ASSERT_EQ(d.root->EnumValue(i, name, sizeof name), 1);
    EXPECT_STREQ(name, want[i]);
  }
  EXPECT_EQ(d.root->EnumValue(8, name, sizeof name), 0);
  EXPECT_EQ(d.root->EnumValue(0, nullptr, 10), 0);
  EXPECT_EQ(d.root->EnumValue(0, name, 0), 0);
  EXPECT_EQ(d.root->GetValueType("e.TXT"), CDA_STRING);
  EXPECT_EQ(d.root->GetValueType("f"), CDA_STRING);  // suffixes are matched exactly
  EXPECT_EQ(d.root->GetValueType("g-h"), CDA_DWORD);
}

TEST(DAXmlKey, ValueSizesAndTypes) {
  Doc d;
  const unsigned char bytes[7] = {1, 2, 3, 4, 5, 6, 7};
  d.root->SetBinary("b", bytes, 7);
  // Binary data may be null when its size is 0, which stores an empty value. Strings refuse a null
  // pointer even then.
  d.root->SetBinary("e", nullptr, 0);
  d.root->SetDword("d", 1);
  d.root->SetQword("q", 1);
  d.root->SetDouble("f", 1);
  d.root->SetStringW("w", u"wide");
  // The wide string counts as its UTF-8 text and terminator, 4 + 1. An empty binary value and a
  // missing one both have size 0, so only the type or HasValue tells them apart.
  const struct {
    const char* name;
    int size;
    int type;
  } cases[] = {{"b", 7, CDA_BINARY}, {"e", 0, CDA_BINARY}, {"d", 4, CDA_DWORD}, {"q", 8, CDA_QWORD},
               {"f", 8, CDA_DOUBLE}, {"w", 5, CDA_STRING}, {"missing", 0, 0}};
  for (const auto& c : cases) {
    EXPECT_EQ(d.root->GetValueSize(c.name), c.size) << c.name;
    EXPECT_EQ(d.root->GetValueType(c.name), c.type) << c.name;
    EXPECT_EQ(d.root->HasValue(c.name), c.type ? 1 : 0) << c.name;
  }
  unsigned char out[4];
  EXPECT_EQ(d.root->GetValue(CDA_BINARY, "e", out, sizeof out, nullptr), 0);
  EXPECT_EQ(d.root->GetValue(CDA_BINARY, "b", out, sizeof out, nullptr), 4);  // cut, no error
}

struct EscapedName {
  const char* name;
  const char* stored;
};

class DAXmlKeyNames : public ::testing::TestWithParam<EscapedName> {};

// The same spelling serves for element and attribute names. The document is loaded again so that
// the names are unescaped from parsed text, and the lookup by the original name must still find
// the child.
TEST_P(DAXmlKeyNames, StoredEscapedAndReadBackUnchanged) {
  const EscapedName& p = GetParam();
  EXPECT_EQ(CDAXMLKey::EscapeName(p.name), p.stored);
  Doc d;
  auto child = Adopt(d.root->CreateChild(p.name));
  ASSERT_TRUE(child);
  d.root->SetString(p.name, "v");
  EXPECT_EQ(Body(d), std::string("<stlmXML ") + p.stored + "=\"v\"><" + p.stored + "></" +
                         p.stored + "></stlmXML>");
  Doc again(d.Text().c_str());
  char name[CDA_NAME_SIZE];
  ASSERT_EQ(again.root->GetChildName(0, name, sizeof name), 1);
  EXPECT_STREQ(name, p.name);
  ASSERT_EQ(again.root->EnumValue(0, name, sizeof name), 1);
  EXPECT_STREQ(name, p.name);
  EXPECT_TRUE(Adopt(again.root->OpenChild(p.name)));
}

// A byte not allowed in a name becomes its lowercase hex code between underscores: the space in
// "2nd item" gives _20_. A leading digit and the first letter of a leading xml are escaped too.
// UTF-8 is escaped byte by byte, so the last letter of "café" becomes _c3__a9_. An underscore is
// escaped only where it would read as the start of an escape: a_41_b turns into a_5f_41_b, but
// _under stays.
INSTANTIATE_TEST_SUITE_P(
    DA, DAXmlKeyNames,
    ::testing::Values(EscapedName{"Plain", "Plain"}, EscapedName{"1abc", "_31_abc"},
                      EscapedName{"xmlData", "_78_mlData"}, EscapedName{"XmlPart", "_58_mlPart"},
                      EscapedName{"2nd item", "_32_nd_20_item"}, EscapedName{"a-b", "a_2d_b"},
                      EscapedName{"a_41_b", "a_5f_41_b"}, EscapedName{"_under", "_under"},
                      EscapedName{"_41_x", "_5f_41_x"}, EscapedName{"a.b9", "a.b9"},
                      EscapedName{"a:b", "a_3a_b"}, EscapedName{"x", "x"},
                      EscapedName{"caf\xc3\xa9", "caf_c3__a9_"},
                      EscapedName{"VNT_P_Path", "VNT_P_Path"},
                      EscapedName{"CDAKeyFlag6789abcd-0064", "CDAKeyFlag6789abcd_2d_0064"}),
    [](const auto& info) {
      // Test names may hold only letters, digits and underscores, and dropping the other
      // characters could make two rows equal. The index in front keeps them apart, as in 8_5f41x.
      std::string id = std::to_string(info.index) + "_";
      for (const char* p = info.param.stored; *p; ++p)
        if (std::isalnum(static_cast<unsigned char>(*p))) id += *p;
      return id;
    });

TEST(DAXmlKey, ChildrenByIndexAndNameSkipOtherNodes) {
  // Only elements count as children, so indexes 0 to 2 are a and the two b keys, whatever text,
  // comments or other nodes lie between them.
  Doc d("<r>text<!--c--><a/>more<?p q?><b n=\"1\"/><![CDATA[z]]><b n=\"2\"/></r>");
  EXPECT_EQ(testing::ChildNames(d.root.get()), "a,b,b");
  auto b2 = Adopt(d.root->OpenChildByIndex(2));
  EXPECT_EQ(testing::GetStr(b2.get(), "n"), "2");
  EXPECT_FALSE(Adopt(d.root->OpenChildByIndex(3)));
  EXPECT_FALSE(Adopt(d.root->OpenChildByIndex(-1)));
  auto b = Adopt(d.root->OpenChild("b"));
  EXPECT_EQ(testing::GetStr(b.get(), "n"), "1");
  auto b_again = Adopt(d.root->CreateChild("b"));  // opens the first, makes nothing
  EXPECT_EQ(testing::GetStr(b_again.get(), "n"), "1");
  EXPECT_EQ(testing::ChildNames(d.root.get()), "a,b,b");
  auto added = Adopt(d.root->AddChild("a"));
  EXPECT_EQ(testing::ChildNames(d.root.get()), "a,b,b,a");
  // Deleting by name removes only the first match, so a,b,b,a becomes a,b,a and the b that remains
  // is the one with n="2".
  EXPECT_EQ(d.root->DeleteChild("b"), 1);
  EXPECT_EQ(testing::ChildNames(d.root.get()), "a,b,a");
  // The last a moved to index 2 when b went. Once it is deleted nothing is left there, so the same
  // call then returns 0.
  EXPECT_EQ(d.root->DeleteChildByIndex(2), 1);
  EXPECT_EQ(d.root->DeleteChildByIndex(2), 0);
  EXPECT_EQ(d.root->DeleteChild("nothing"), 0);
  EXPECT_EQ(testing::ChildNames(d.root.get()), "a,b");
  EXPECT_EQ(d.root->HasValue(""), 1);  // "text" is the default value
  // Positions stay right after the text between the keys is gone.
  EXPECT_EQ(d.root->DeleteValue(""), 1);
  EXPECT_EQ(testing::GetStr(Adopt(d.root->OpenChildByIndex(1)).get(), "n"), "2");
  EXPECT_FALSE(Adopt(d.root->OpenChildByIndex(2)));
  EXPECT_FALSE(Adopt(d.root->CreateChild("")));
  char name[4];
  EXPECT_EQ(d.root->GetChildName(0, nullptr, 4), 0);
  EXPECT_EQ(d.root->GetChildName(0, name, 0), 0);
  EXPECT_EQ(d.root->GetKind(), CDA_KIND_XML);
  EXPECT_EQ(d.root->AllowsDuplicateChildren(), 1);
}

}  // namespace
}  // namespace dacontainer
