// Documents as text: the empty document, round trips through our writer and reader, what the
// reader keeps and drops, and text it must refuse without touching the document it had.
#include <gtest/gtest.h>

#include <cstdlib>
#include <cstring>
#include <string>
#include <vector>

#include "dacontainer/dacontainer.h"
#include "dacontainer/xml_dom.h"
#include "test_helpers.h"
#include "tv3test/support.h"

namespace dacontainer {
namespace {

using testing::Adopt;
using testing::Doc;
using testing::TextOf;

// Checks documents at the level of their text: a container is created or loaded, and what GetText
// writes is compared with exact strings. The text built by RichDocument feeds three tests, which
// reload it, read its values back with their types, and hand it to xmllint. Other tests load
// hand-written XML to pin what the reader keeps, converts or refuses, and the last ones cover very
// deep trees and the lifetime of keys. Keys returned by the API go through Adopt, which takes over
// their reference, except where Release itself is being tested.
constexpr char kEmpty[] = "<?xml version='1.0' encoding='UTF-8'?><stlmXML></stlmXML>";

TEST(DAXmlDocument, EmptyDocumentsAreTheKnownText) {
  {
    CDAXMLContainer c;
    ASSERT_EQ(c.Create("stlmXML"), 1);
    EXPECT_EQ(TextOf(c), kEmpty);
  }
  {
    CDAXMLContainer c;
    ASSERT_EQ(c.Load(nullptr, 0, nullptr), 1);
    EXPECT_EQ(TextOf(c), kEmpty);
  }
  {
    CDAXMLContainer c;
    ASSERT_EQ(c.Load(nullptr, 0, "WatchCommand"), 1);
    EXPECT_EQ(TextOf(c), "<?xml version='1.0' encoding='UTF-8'?><WatchCommand></WatchCommand>");
  }
  {
    CDAContainer c;
    ASSERT_EQ(c.Open(nullptr, 1, nullptr), 1);
    EXPECT_EQ(TextOf(c), kEmpty);
  }
}

// A container that was never opened returns no text and no root key, and a failed Open leaves it
// in that state. The same holds for a CDAXMLContainer before its first Create or Load.
TEST(DAXmlDocument, ContainerGuards) {
  CDAContainer closed;
  char* text = reinterpret_cast<char*>(1);
  EXPECT_EQ(closed.GetText(&text), 0);
  EXPECT_EQ(closed.GetRootKey(), nullptr);
  EXPECT_EQ(closed.Open(kEmpty, 2, nullptr), 0);  // only XML containers
  EXPECT_EQ(closed.GetRootKey(), nullptr);

  CDAXMLContainer x;
  EXPECT_EQ(x.GetRootKey(), nullptr);
  EXPECT_EQ(x.Create(nullptr), 0);
  EXPECT_EQ(x.GetText(nullptr, 0), 0);
  // Root names are element names; markup or an over-long name never reaches the document.
  EXPECT_EQ(x.Create("a b"), 0);
  // Pasted between angle brackets as it stands, this name would close its own element and open
  // another, so it has to be refused before the empty document is built.
  EXPECT_EQ(x.Load(nullptr, 0, "x></x><y"), 0);
  // The empty document of Load and Open takes roots of up to 234 characters.
  EXPECT_EQ(x.Load(nullptr, 0, std::string(235, 'r').c_str()), 0);
  EXPECT_EQ(x.Load(nullptr, 0, std::string(234, 'r').c_str()), 1);
  // The 234-character limit belongs to the empty document of Load and Open. Create takes a longer
  // root name, here 300 characters.
  EXPECT_EQ(x.Create(std::string(300, 'r').c_str()), 1);
  EXPECT_EQ(x.AttachRoot(), 1);
}

// A document with every kind of content: typed values, escaped names, duplicates, default
// values, mixed text, characters that need references, and nodes the keys pass over.
std::string RichDocument() {
  // Most values here are picked because a careless writer or reader would change them. When adding
  // one, extend TypedValuesSurviveTheRoundTrip as well, since it reads this document back value by
  // value.
  Doc d;
  CDAKey* r = d.root.get();
  auto settings = Adopt(r->CreateChild("ProjectSettings"));
  settings->SetDword("TargetOverWrite", 1);
  settings->SetString("DefaultTargetDir", "/media/out & \"final\" <v2>");
  // An empty name addresses the key's default value, which is stored as element text. An XML
  // parser turns a literal CR LF into a single LF, so the CR survives only if it is written as a
  // character reference.
  settings->SetString("", "default text\r\nwith CR LF\tand tab");
  // As a signed 64-bit number this is -9223372036854775807, so both the top bit and the lowest bit
  // have to survive the trip through decimal text.
  settings->SetQword("Big", 0x8000000000000001ull);
  settings->SetDouble("Rate", 29.97);
  const unsigned char bytes[] = {0, 1, 2, 0xfe, 0xff};
  settings->SetBinary("Blob", bytes, sizeof bytes);
  // In an attribute, a parser normalizes literal line breaks and tabs to spaces. These characters
  // come back only if the writer emits them as references.
  settings->SetString("Attr", "line1\nline2\ttab\rcr");
  // Covers UTF-8 sequences of two, three and four bytes. The literal is split because a hex escape
  // would otherwise swallow the following letter e as another hex digit.
  settings->SetString("Unicode",
                      "Gr\xc3\xbc\xc3\x9f"
                      "e \xe2\x82\xac \xf0\x9f\x8e\xac");
  // AddChild makes a new sibling even when the name is taken, whereas CreateChild would open the
  // first Module again. The Index values 0 and 1 tell the two apart later.
  for (int i = 0; i < 2; ++i) {
    auto m = Adopt(r->AddChild("Module"));
    m->SetDword("Index", i);
  }
  // Neither name is stored as it stands: the first starts with a digit and holds a space, the
  // second starts with xml. They are written as _32_nd_20_item and _78_ml_2d_ish_20_name.
  auto odd = Adopt(r->CreateChild("2nd item"));
  odd->SetString("xml-ish name", "v");
  // CreateKey takes a path separated by backslashes and makes the missing levels. Only the last
  // one, d, gets a value.
  auto deep = Adopt(r->CreateKey("a\\b\\c\\d"));
  deep->SetString("", "leaf");
  return d.Text();
}

// Loading the text and writing it again must give the same bytes, through CDAXMLContainer and
// through CDAContainer alike. This catches a writer and reader that disagree on escaping, order or
// the declaration.
TEST(DAXmlDocument, WrittenTextRoundTripsUnchanged) {
  const std::string first = RichDocument();
  CDAXMLContainer again;
  ASSERT_EQ(again.Load(first.c_str(), 0, nullptr), 1) << again.GetErrorText();
  EXPECT_EQ(TextOf(again), first);

  CDAContainer opened;
  ASSERT_EQ(opened.Open(first.c_str(), 1, nullptr), 1) << opened.GetErrorText();
  EXPECT_EQ(TextOf(opened), first);
}

TEST(DAXmlDocument, TypedValuesSurviveTheRoundTrip) {
  // The keys below come from parsed text, not from the tree that RichDocument built, so a value
  // kept only in memory would be missed here.
  Doc d(RichDocument().c_str());
  auto s = Adopt(d.root->OpenChild("ProjectSettings"));
  ASSERT_TRUE(s);
  EXPECT_EQ(s->GetDword("TargetOverWrite", 0), 1u);
  EXPECT_EQ(testing::GetStr(s.get(), "DefaultTargetDir"), "/media/out & \"final\" <v2>");
  EXPECT_EQ(testing::GetStr(s.get(), ""), "default text\r\nwith CR LF\tand tab");
  EXPECT_EQ(s->GetQword("Big", 0), 0x8000000000000001ull);
  EXPECT_DOUBLE_EQ(s->GetDouble("Rate", 0), 29.97);
  unsigned char bytes[8] = {};
  // GetBinary returns the number of bytes stored, 5, and not the size of the buffer, 8.
  ASSERT_EQ(s->GetBinary("Blob", bytes, sizeof bytes, nullptr), 5);
  EXPECT_EQ(std::vector<unsigned char>(bytes, bytes + 5),
            (std::vector<unsigned char>{0, 1, 2, 0xfe, 0xff}));
  EXPECT_EQ(testing::GetStr(s.get(), "Attr"), "line1\nline2\ttab\rcr");
  EXPECT_EQ(testing::GetStr(s.get(), "Unicode"),
            "Gr\xc3\xbc\xc3\x9f"
            "e \xe2\x82\xac \xf0\x9f\x8e\xac");
  EXPECT_EQ(testing::ChildNames(d.root.get()), "ProjectSettings,Module,Module,2nd item,a");
  // Index 0 is ProjectSettings and index 1 the first Module, so index 2 is the second one. The
  // default of 9 would show up if its Index were lost.
  auto m1 = Adopt(d.root->OpenChildByIndex(2));
  EXPECT_EQ(m1->GetDword("Index", 9), 1u);
  auto deep = Adopt(d.root->OpenKey("a\\b\\c\\d"));
  ASSERT_TRUE(deep);
  EXPECT_EQ(testing::GetStr(deep.get(), ""), "leaf");
}

// Our own reader could accept a mistake that our writer makes, so an independent parser judges the
// text too. The test needs the xmllint program to be installed.
TEST(DAXmlDocument, WrittenTextPassesXmllint) {
  tv3test::TempDir dir;
  const std::string text = RichDocument();
  const std::string path = dir.File("doc.xml");
  ASSERT_TRUE(tv3test::WriteFile(path, text.data(), text.size()));
  std::string err;
  EXPECT_EQ(tv3test::Run({"xmllint", "--noout", path}, nullptr, &err), 0) << err;
  EXPECT_EQ(err, "");  // not even a namespace warning
}

TEST(DAXmlDocument, ForeignTextIsReadAsADomWould) {
  // Indentation, comments, CDATA, processing instructions and a declaration in double quotes.
  const char* text =
      "<?xml version=\"1.0\" encoding=\"ISO-8859-1\"?>\n"
      "<!-- made elsewhere -->\n"
      "<Root>\n"
      "  <!-- a comment between keys -->\n"
      "  <First Width.DWD=\"0x10\" Octal.DWD=\"010\" Name=\"caf\xc3\xa9\"/>\n"
      "  <?pi data?>\n"
      "  <Second><![CDATA[not <a> value]]>text</Second>\n"
      "  <Blank>   </Blank>\n"
      "</Root>\n";
  Doc d(text);
  EXPECT_EQ(testing::ChildNames(d.root.get()), "First,Second,Blank");
  EXPECT_FALSE(d.root->HasValue(""));  // indentation is not a value
  auto first = Adopt(d.root->OpenChildByIndex(0));
  // The .DWD suffix marks the type and is not part of the name asked for. The number's base
  // follows its prefix: 0x10 is 16 and 010 is octal 8.
  EXPECT_EQ(first->GetDword("Width", 0), 16u);
  EXPECT_EQ(first->GetDword("Octal", 0), 8u);
  EXPECT_EQ(testing::GetStr(first.get(), "Name"), "caf\xc3\xa9");  // UTF-8 whatever it says
  auto second = Adopt(d.root->OpenChild("Second"));
  // The CDATA section comes first in the element but is not taken as the default value. It stays
  // in the tree and is written back below.
  EXPECT_EQ(testing::GetStr(second.get(), ""), "text");
  auto blank = Adopt(d.root->OpenChild("Blank"));
  EXPECT_EQ(testing::GetStr(blank.get(), ""), "   ");  // a leaf's text is data

  // Declaration, comments and processing instructions are kept as they were.
  const std::string out = d.Text();
  // Searching backwards from position 0 can match only at the start, so a result of 0 means the
  // output begins with this text. The line breaks and indentation between these nodes are gone
  // from it.
  EXPECT_EQ(out.rfind("<?xml version=\"1.0\" encoding=\"ISO-8859-1\"?><!-- made elsewhere -->"
                      "<Root><!-- a comment between keys -->",
                      0),
            0u)
      << out;
  EXPECT_NE(out.find("<?pi data?><Second><![CDATA[not <a> value]]>text</Second>"),
            std::string::npos);
}

// Prefixes are not resolved: p:k and q:u are plain names, and the undeclared prefix q does not
// stop the load.
TEST(DAXmlDocument, NamespacedNamesStayLiteral) {
  Doc d("<r xmlns:p=\"urn:x\"><p:k a=\"1\" p:b=\"2\"/><q:u/></r>");
  EXPECT_EQ(testing::ChildNames(d.root.get()), "p:k,q:u");
  auto k = Adopt(d.root->OpenChildByIndex(0));
  EXPECT_EQ(testing::GetStr(k.get(), "a"), "1");
  char name[CDA_NAME_SIZE];
  ASSERT_EQ(k->EnumValue(1, name, sizeof name), 1);
  EXPECT_STREQ(name, "p:b");
  EXPECT_EQ(testing::GetStr(k.get(), "p:b"), "2");  // found as stored
  auto pk = Adopt(d.root->OpenChild("p:k"));
  ASSERT_TRUE(pk);
  // What we write ourselves carries no prefix a reader would have to resolve.
  pk->SetString("p:b", "3");
  EXPECT_EQ(testing::GetStr(pk.get(), "p:b"), "3");
  Adopt(d.root->CreateChild("n:ew"));
  EXPECT_EQ(d.Text(),
            "<r xmlns:p=\"urn:x\"><p:k a=\"1\" p:b=\"2\" p_3a_b=\"3\"></p:k><q:u></q:u>"
            "<n_3a_ew></n_3a_ew></r>");
  // A namespace declaration is listed like any other value of the key.
  ASSERT_EQ(d.root->EnumValue(0, name, sizeof name), 1);
  EXPECT_STREQ(name, "xmlns:p");
}

// The declaration comes with documents made empty, while loaded text is written with only what it
// had. The short form <b/> comes back as a start and end tag.
TEST(DAXmlDocument, WithoutDeclarationNoneIsAdded) {
  Doc d("<a><b/></a>");
  EXPECT_EQ(d.Text(), "<a><b></b></a>");
}

TEST(DAXmlDocument, OtherCodePagesAreConverted) {
  CDAXMLContainer c;
  // The second argument is the code page of the text. Byte E9 in 1252 is U+00E9, which is held and
  // returned as the UTF-8 bytes C3 A9.
  ASSERT_EQ(c.Load("<a n=\"caf\xe9\"/>", 1252, nullptr), 1) << c.GetErrorText();
  auto root = Adopt(c.GetRootKey());
  EXPECT_EQ(testing::GetStr(root.get(), "n"), "caf\xc3\xa9");
}

struct BadText {
  const char* label;
  const char* text;
  const char* says;  // part of the error text
};

class DAXmlDocumentRefuses : public ::testing::TestWithParam<BadText> {};

TEST_P(DAXmlDocumentRefuses, WithAClearErrorAndTheOldDocumentIntact) {
  const BadText& bad = GetParam();
  CDAXMLContainer x;
  ASSERT_EQ(x.Load("<keep a=\"1\"/>", 0, nullptr), 1);
  // Holding this key through the failed load keeps its address in use, so equal pointers below
  // mean that the same root key survived, not just an equal document.
  auto old_root = Adopt(x.GetRootKey());
  EXPECT_EQ(x.Load(bad.text, 0, nullptr), 0);
  EXPECT_NE(x.GetErrorText().find(bad.says), std::string::npos) << x.GetErrorText();
  EXPECT_EQ(TextOf(x), "<keep a=\"1\"></keep>");
  auto root = Adopt(x.GetRootKey());
  EXPECT_EQ(root.get(), old_root.get());

  // The same text goes through CDAContainer, which must also keep its old document. Here any error
  // text will do.
  CDAContainer c;
  ASSERT_EQ(c.Open("<keep/>", 1, nullptr), 1);
  EXPECT_EQ(c.Open(bad.text, 1, nullptr), 0);
  EXPECT_FALSE(c.GetErrorText().empty());
  EXPECT_EQ(TextOf(c), "<keep></keep>");
}

// The labels become part of the test names, so they must be unique and made of letters and digits.
// A document type is refused with its own message, whether its entity is defined inline or refers
// to a file.
INSTANTIATE_TEST_SUITE_P(
    DA, DAXmlDocumentRefuses,
    ::testing::Values(
        BadText{"Empty", "", "empty"}, BadText{"Unclosed", "<a><b></a>", "line 1"},
        BadText{"Truncated", "<?xml version='1.0'?><stlmXML><Key a=\"1", "XML parse error"},
        BadText{"TwoRoots", "<a></a><b></b>", "XML parse error"},
        BadText{"NoRoot", "<?xml version='1.0'?><!-- only a comment -->", "XML parse error"},
        BadText{"TextOnly", "just words", "XML parse error"},
        BadText{"BadUtf8", "<a n=\"\xff\xfe\"/>", "XML parse error"},
        BadText{"ControlCharacter", "<a>\x01</a>", "XML parse error"},
        BadText{"UndefinedEntity", "<a>&bomb;</a>", "XML parse error"},
        BadText{"Doctype", "<!DOCTYPE a [<!ENTITY e 'x'>]><a>&e;</a>", "document type"},
        BadText{"ExternalEntity",
                "<!DOCTYPE a [<!ENTITY e SYSTEM 'file:///etc/passwd'>]><a>&e;</a>",
                "document type"},
        BadText{"DuplicateAttribute", "<a x=\"1\" x=\"2\"/>", "XML parse error"}),
    [](const auto& info) { return std::string(info.param.label); });

TEST(DAXmlDocument, DeepDocumentsAreReadWrittenAndFreedWithoutRecursion) {
  // At 100000 levels, code that used a stack frame per level would be likely to overflow the
  // stack. Loading, writing, flag search, copying and destruction all run on this tree.
  std::string s;
  for (int i = 0; i < 100000; ++i) s += "<k>";
  for (int i = 0; i < 100000; ++i) s += "</k>";
  CDAXMLContainer c;
  ASSERT_EQ(c.Load(s.c_str(), 0, nullptr), 1) << c.GetErrorText();
  EXPECT_EQ(TextOf(c), s);
  auto root = Adopt(c.GetRootKey());
  // The path holds 51 names, the first being the root's child, so the key it opens lies 51 levels
  // below the root.
  std::string path = "k";
  for (int i = 0; i < 50; ++i) path += "\\k";
  EXPECT_TRUE(Adopt(root->OpenKey(path.c_str())));
  // The flag is set on the root, where the search finds it at once. A search from the inner key
  // must fail, because it looks downwards and the flag sits on an ancestor.
  char* flag = root->CreateKeyFlag();
  EXPECT_EQ(root->FindKeyFlag(flag), 1);
  auto inner = Adopt(root->OpenKey(path.c_str()));
  EXPECT_EQ(inner->FindKeyFlag(flag), 0);  // walks all 99950 levels below
  root->DeleteKeyFlag(flag);

  CDAXMLContainer copy;
  ASSERT_EQ(copy.Create("k"), 1);
  auto copy_root = Adopt(copy.GetRootKey());
  // CopyFrom fills an existing key, so the outermost k and the declaration come from Create and
  // the levels below from the source. The flag was deleted first because the result is compared
  // with s, which has none.
  ASSERT_EQ(copy_root->CopyFrom(root.get(), nullptr), 1);
  EXPECT_EQ(TextOf(copy), "<?xml version='1.0' encoding='UTF-8'?>" + s);
}

TEST(DAXmlDocument, KeysOutliveTheirElementsLeavingTheTree) {
  Doc d;
  auto child = Adopt(d.root->CreateChild("Gone"));
  // The value is set before the element leaves the tree. The key still held must go on reading it,
  // while the document's text no longer shows the child.
  child->SetString("v", "still here");
  ASSERT_EQ(d.root->DeleteChild("Gone"), 1);
  EXPECT_EQ(testing::GetStr(child.get(), "v"), "still here");
  EXPECT_EQ(d.Text(), kEmpty);
}

TEST(DAXmlDocument, RootKeyReferences) {
  CDAXMLContainer c;
  ASSERT_EQ(c.Create("r"), 1);
  // Raw pointers are used because the results of Release are checked: 0 while other references
  // remain, 1 when the last one goes. Both calls return the same object, each with a reference of
  // its own.
  CDAKey* a = c.GetRootKey();
  CDAKey* b = c.GetRootKey();
  EXPECT_EQ(a, b);
  EXPECT_EQ(a->Release(), 0);
  EXPECT_EQ(b->Release(), 0);  // the container still holds it
  // Using a after both releases is valid only because the container keeps its own reference to the
  // root key.
  CDAKey* child = a->CreateChild("c");
  ASSERT_NE(child, nullptr);
  EXPECT_EQ(child->Release(), 1);
}

}  // namespace
}  // namespace dacontainer
