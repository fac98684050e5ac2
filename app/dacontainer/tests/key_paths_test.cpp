// Paths, copies and moves of values and subtrees, typed accessors and key flags, on XML keys
// and on a small by-name key of our own (a second implementation, as a registry-like store
// would be).
#include <gtest/gtest.h>

#include <cstdlib>
#include <cstring>
#include <functional>
#include <map>
#include <memory>
#include <string>
#include <vector>

#include "dacontainer/xml_key.h"
#include "test_helpers.h"

namespace dacontainer {
namespace {

using testing::Adopt;
using testing::ChildNames;
using testing::Doc;
using testing::GetStr;

// Drops the XML declaration, so that the expected texts can start at the root element. It relies
// on Text() beginning with a declaration.
std::string Body(Doc& d) {
  const std::string t = d.Text();
  return t.substr(t.find("?>") + 2);
}

// ---- typed accessors

TEST(DATypedAccessors, DefaultsAndNullNames) {
  Doc d;
  CDAKey* k = d.root.get();
  EXPECT_EQ(k->GetDword("missing", 7), 7u);
  // A null name gives 0 and not the caller's default, which is used when a valid name has no
  // value.
  EXPECT_EQ(k->GetDword(nullptr, 7), 0u);
  EXPECT_EQ(k->GetQword("missing", 70), 70u);
  EXPECT_EQ(k->GetDouble("missing", 1.5), 1.5);
  EXPECT_EQ(k->GetDouble(nullptr, 1.5), 0.0);
  EXPECT_EQ(k->SetDword(nullptr, 1), 0);
  EXPECT_EQ(k->SetString(nullptr, "x"), 0);
  EXPECT_EQ(k->SetString("x", nullptr), 0);
  EXPECT_EQ(k->SetStringW("x", nullptr), 0);
  EXPECT_EQ(k->SetBinary(nullptr, "x", 1), 0);
  unsigned char b[2];
  EXPECT_EQ(k->GetBinary(nullptr, b, 2, nullptr), -1);

  char buf[6];
  // The default is copied but the result is still -1, so a caller can tell a default from a stored
  // value.
  EXPECT_EQ(k->GetString("missing", buf, sizeof buf, "default text"), -1);
  EXPECT_STREQ(buf, "defau");  // cut to size - 1 and terminated
  EXPECT_EQ(k->GetString(nullptr, buf, sizeof buf, "dflt"), -1);
  EXPECT_STREQ(buf, "dflt");
  // A null buffer is accepted even with a size above zero; there is just nowhere to copy the
  // default.
  EXPECT_EQ(k->GetString("missing", nullptr, 6, "dflt"), -1);
  // The size counts char16_t units and not bytes: four units hold "wid" and the terminator.
  char16_t wide[4];
  EXPECT_EQ(k->GetStringW("missing", wide, 4, u"wide default"), -1);
  EXPECT_EQ(std::u16string(wide), u"wid");
}

TEST(DATypedAccessors, ValuesRoundTrip) {
  Doc d;
  CDAKey* k = d.root.get();
  // The integers have their top bit set, so a signed conversion on the way to text and back would
  // show. -0.25 is exact in binary, which allows the comparison for equality below.
  ASSERT_EQ(k->SetDword("d", 0xdeadbeef), 1);
  ASSERT_EQ(k->SetQword("q", 0xfedcba9876543210ull), 1);
  ASSERT_EQ(k->SetDouble("f", -0.25), 1);
  ASSERT_EQ(k->SetString("s", "text"), 1);
  ASSERT_EQ(k->SetStringW("w", u"\u00e9t\u00e9 \U0001F3AC"), 1);
  EXPECT_EQ(k->GetDword("d", 0), 0xdeadbeefu);
  EXPECT_EQ(k->GetQword("q", 0), 0xfedcba9876543210ull);
  EXPECT_EQ(k->GetDouble("f", 0), -0.25);
  EXPECT_EQ(GetStr(k, "s"), "text");
  // Text set as UTF-16 reads back as UTF-8 through the narrow accessor, so both kinds share one
  // stored string.
  EXPECT_EQ(GetStr(k, "w"), "\xc3\xa9t\xc3\xa9 \xf0\x9f\x8e\xac");
  char16_t wide[16];
  // The result counts units including the terminator: three letters, a space, two surrogates for
  // the character above U+FFFF and the zero make 7. "text" below gives 5 in the same way.
  EXPECT_EQ(k->GetStringW("w", wide, 16, nullptr), 7);
  EXPECT_EQ(std::u16string(wide), u"\u00e9t\u00e9 \U0001F3AC");
  EXPECT_EQ(k->GetStringW("s", wide, 16, nullptr), 5);
  EXPECT_EQ(std::u16string(wide), u"text");
}

TEST(DATypedAccessors, Guids) {
  Doc d;
  const GUID g{0x12345678, 0x9abc, 0xdef0, {0x01, 0x23, 0x45, 0x67, 0x89, 0xab, 0xcd, 0xef}};
  ASSERT_EQ(d.root->SetGuid("GUID", &g), 1);
  EXPECT_EQ(GetStr(d.root.get(), "GUID"), "{12345678-9ABC-DEF0-0123-456789ABCDEF}");
  GUID out{};
  EXPECT_EQ(d.root->GetGuid("GUID", &out, nullptr), 1);
  EXPECT_EQ(out, g);

  // Differs from both g and an all-zero GUID, so a copied default can't be mistaken for a parsed
  // value or for an untouched output.
  const GUID def{1, 2, 3, {4, 5, 6, 7, 8, 9, 10, 11}};
  // In turn: too short, a last digit that isn't hexadecimal, no braces, and a "+" where a hyphen
  // belongs.
  for (const char* text :
       {"1234", "{12345678-9ABC-DEF0-0123-456789ABCDEG}", "12345678-9ABC-DEF0-0123-456789ABCDEF",
        "{12345678+9ABC-DEF0-0123-456789ABCDEF}"}) {
    d.root->SetString("Bad", text);
    // Cleared on each pass; otherwise the default left by the previous text would satisfy the
    // check.
    out = GUID{};
    EXPECT_EQ(d.root->GetGuid("Bad", &out, &def), 0) << text;
    EXPECT_EQ(out, def) << text;
  }
  d.root->SetString("Lower", "{12345678-9abc-def0-0123-456789abcdef}");
  EXPECT_EQ(d.root->GetGuid("Lower", &out, nullptr), 1);
  EXPECT_EQ(out, g);
  out = GUID{};
  // A null name differs from unreadable text here: both return 0, but unreadable text copies the
  // default.
  EXPECT_EQ(d.root->GetGuid(nullptr, &out, &def), 0);
  EXPECT_EQ(out, GUID{});  // a null name copies nothing
  EXPECT_EQ(d.root->SetGuid(nullptr, &g), 0);
}

// ---- values between keys

TEST(DAValueCopies, CopyMoveRename) {
  Doc d;
  auto a = Adopt(d.root->CreateChild("A"));
  auto b = Adopt(d.root->CreateChild("B"));
  a->SetDouble("x", 1.5);
  a->SetBinary("empty", nullptr, 0);
  // A null target means the key itself, so this and the next call both name one value as source
  // and destination and are refused.
  EXPECT_EQ(a->CopyValue("x", "x", nullptr), 0);
  EXPECT_EQ(a->CopyValue("x", "x", a.get()), 0);
  EXPECT_EQ(a->CopyValue("x", "y", nullptr), 1);
  // The copy keeps the stored type and doesn't turn the value into a string.
  EXPECT_EQ(a->GetValueType("y"), CDA_DOUBLE);
  EXPECT_EQ(a->CopyValue("missing", "z", nullptr), 0);
  // The failed copy must not leave an empty "z" behind.
  EXPECT_EQ(a->HasValue("z"), 0);
  EXPECT_EQ(a->CopyValue(nullptr, "z", nullptr), 0);
  EXPECT_EQ(a->CopyValue("empty", "empty2", b.get()), 1);  // an empty binary value is a value
  EXPECT_EQ(b->GetValueType("empty2"), CDA_BINARY);

  EXPECT_EQ(a->MoveValue("y", "moved", b.get()), 1);
  EXPECT_EQ(a->HasValue("y"), 0);
  EXPECT_EQ(b->GetDouble("moved", 0), 1.5);
  EXPECT_EQ(a->RenameValue("x", "renamed"), 1);
  EXPECT_EQ(a->MoveValue("renamed", "again", nullptr), 1);  // no target: a rename
  // Renaming is a copy followed by a delete, so accepting the same name twice would lose the
  // value. The next check shows that it is still there.
  EXPECT_EQ(a->RenameValue("again", "again"), 0);
  EXPECT_EQ(a->GetDouble("again", 0), 1.5);
  EXPECT_EQ(a->HasValue("renamed"), 0);
}

// ---- paths

TEST(DAKeyPaths, CreateOpenDelete) {
  Doc d;
  // Creates the missing parents on the way down and returns the key of the last component.
  auto c = Adopt(d.root->CreateKey("a\\b\\c"));
  ASSERT_TRUE(c);
  EXPECT_EQ(Body(d), "<stlmXML><a><b><c></c></b></a></stlmXML>");
  // CreateKey opens what exists: the document stays as it was, and the new key object shares its
  // element with c, as the value written through c and read through same shows.
  auto same = Adopt(d.root->CreateKey("\\a\\b\\c"));  // a leading "\" is ignored
  EXPECT_EQ(Body(d), "<stlmXML><a><b><c></c></b></a></stlmXML>");
  c->SetString("v", "1");
  EXPECT_EQ(GetStr(same.get(), "v"), "1");
  auto b = Adopt(d.root->OpenKey("a\\b"));
  ASSERT_TRUE(b);
  EXPECT_TRUE(Adopt(d.root->OpenKey("a\\\\b\\")));  // empty components are passed over
  EXPECT_FALSE(Adopt(d.root->OpenKey("a\\x")));
  EXPECT_FALSE(Adopt(d.root->OpenKey(nullptr)));
  EXPECT_FALSE(Adopt(d.root->OpenKey("")));
  // A path made up of separators has no component left, so it is treated like the empty path and
  // doesn't open the key itself.
  EXPECT_FALSE(Adopt(d.root->OpenKey("\\")));
  EXPECT_FALSE(Adopt(d.root->CreateKey("")));
  // Components are at most 259 characters.
  EXPECT_FALSE(Adopt(d.root->CreateKey(("a\\" + std::string(260, 'n')).c_str())));
  // 259 characters is the longest component accepted; one more is refused above. The key is
  // deleted again so that the exact document texts below still hold.
  EXPECT_TRUE(Adopt(d.root->CreateKey(("a\\" + std::string(259, 'n')).c_str())));
  EXPECT_EQ(d.root->DeleteKey(("a\\" + std::string(259, 'n')).c_str()), 1);

  // Removes the last component with everything below it, here "b" and "c", and leaves the parent
  // "a".
  EXPECT_EQ(d.root->DeleteKey("a\\b"), 1);
  EXPECT_EQ(Body(d), "<stlmXML><a></a></stlmXML>");
  EXPECT_EQ(d.root->DeleteKey("a\\b"), 0);
  EXPECT_EQ(d.root->DeleteKey("x\\y"), 0);
  EXPECT_EQ(d.root->DeleteKey(""), 0);
  EXPECT_EQ(d.root->DeleteKey(nullptr), 0);
  // A key taken before stays usable after its subtree left the document.
  EXPECT_EQ(GetStr(c.get(), "v"), "1");
}

TEST(DAKeyPaths, CopyKeyAcrossDocuments) {
  Doc src, dst;
  auto k = Adopt(src.root->CreateKey("Sources\\Module_0"));
  k->SetString("Filename", "/in/a.mpg");
  k->SetDword("Flags", 3);
  // AddChild makes a second "Part" where CreateChild would open the first. The different values of
  // n let the expected text prove that both arrive, and in their order.
  Adopt(k->AddChild("Part"))->SetDword("n", 0);
  Adopt(k->AddChild("Part"))->SetDword("n", 1);
  // What is copied is the content of "Sources" and not its name: Module_0 ends up directly below
  // "Here". The missing parts of the destination path are created.
  EXPECT_EQ(src.root->CopyKey("Sources", "Copied\\Here", dst.root.get(), 1), 1);
  EXPECT_EQ(Body(dst),
            "<stlmXML><Copied><Here><Module_0 Filename=\"/in/a.mpg\" Flags.DWD=\"3\">"
            "<Part n.DWD=\"0\"></Part><Part n.DWD=\"1\"></Part></Module_0></Here></Copied>"
            "</stlmXML>");
  // With a null target the destination lies in the source's own tree, so the path names its own
  // source. Passing the root explicitly comes to the same.
  EXPECT_EQ(src.root->CopyKey("Sources", "Sources", nullptr, 1), 0);
  EXPECT_EQ(src.root->CopyKey("Sources", "Sources", src.root.get(), 1), 0);
  EXPECT_EQ(src.root->CopyKey("Missing", "X", dst.root.get(), 1), 0);
  EXPECT_FALSE(Adopt(dst.root->OpenKey("X")));  // nothing made for a missing source
  EXPECT_EQ(src.root->CopyKey(nullptr, "X", nullptr, 1), 0);
}

TEST(DAKeyPaths, MoveKeyIntoItsOwnSubtreeIsRefused) {
  Doc d;
  Adopt(d.root->CreateKey("a\\b"))->SetDword("v", 1);
  const std::string before = Body(d);
  const struct {
    const char* path;
    // The destinations cover an existing child, a new child, and deeper paths whose first
    // component exists or not. Path components made before the refusal would show up in the
    // comparison below.
    const char* newPath;
  } refused[] = {{"a", "a\\b"}, {"a", "a\\new"}, {"a", "a\\b\\c\\d"}, {"a", "a\\x\\y"}};
  for (const auto& r : refused) {
    EXPECT_EQ(d.root->MoveKey(r.path, r.newPath, d.root.get(), 1), 0) << r.newPath;
    EXPECT_EQ(Body(d), before) << r.newPath;  // nothing created, no flag left behind
  }
  // A child key as the target: still inside the source.
  auto b = Adopt(d.root->OpenKey("a\\b"));
  // The path "inner" gives no hint of the source; what puts the destination inside "a" is the
  // position of the target key.
  EXPECT_EQ(d.root->MoveKey("a", "inner", b.get(), 1), 0);
  EXPECT_EQ(Body(d), before);
}

TEST(DAKeyPaths, MoveAndRenameKeys) {
  Doc d;
  Adopt(d.root->CreateKey("x\\deep"))->SetString("v", "payload");
  Adopt(d.root->CreateKey("other"));
  // The new path is created at the end of the root and "x" is deleted after the copy, so "other"
  // now comes first.
  EXPECT_EQ(d.root->MoveKey("x", "y\\z", d.root.get(), 1), 1);
  EXPECT_EQ(Body(d), "<stlmXML><other></other><y><z><deep v=\"payload\"></deep></z></y></stlmXML>");
  EXPECT_EQ(d.root->RenameKey("y\\z", "y\\w"), 1);
  EXPECT_EQ(Body(d), "<stlmXML><other></other><y><w><deep v=\"payload\"></deep></w></y></stlmXML>");
  // The source must survive this refusal: a move deletes its source at the end, and here that is
  // also the destination.
  EXPECT_EQ(d.root->MoveKey("y\\w", "y\\w", nullptr, 1), 0);
  EXPECT_EQ(d.root->MoveKey("nothing", "q", d.root.get(), 1), 0);
  EXPECT_EQ(d.root->RenameKey(nullptr, "q"), 0);

  // Into another document.
  Doc other;
  EXPECT_EQ(d.root->MoveKey("y", "moved", other.root.get(), 1), 1);
  EXPECT_EQ(Body(d), "<stlmXML><other></other></stlmXML>");
  EXPECT_EQ(Body(other), "<stlmXML><moved><w><deep v=\"payload\"></deep></w></moved></stlmXML>");
  // Key flags are stored as ordinary values, so one that was left behind or copied along with the
  // subtree would be found in the text.
  EXPECT_EQ(other.Text().find("CDAKeyFlag"), std::string::npos);
}

// Copies and moves whose destination is their own source, spelt another way or reached through
// a second key object over the same element. A move deletes its source after the copy, so each
// of these used to lose what it moved.
TEST(DAKeyPaths, CopiesAndMovesOntoThemselvesChangeNothing) {
  // Each case on a fresh document: the root, a second key object over the root element, and
  // two key objects over "a".
  struct Keys {
    // Borrowed pointers; the adopted keys in the loop below own the objects and outlive the call.
    CDAKey *r, *r2, *a1, *a2;
  };
  struct Case {
    const char* what;
    // Returns the result of the operation, which has to be 0 for each of these cases.
    std::function<int(const Keys&)> run;
  };
  // Comparing path strings or key pointers wouldn't catch these. For example, "b" below a2 is the
  // same element as "a\b" below the root, though both the path and the key object differ. A last
  // argument of 0 turns the guard off, and the refusal has to hold even then.
  const Case cases[] = {
      {"RenameKey a to \\a", [](const Keys& k) { return k.r->RenameKey("a", "\\a"); }},
      {"RenameKey a to a\\", [](const Keys& k) { return k.r->RenameKey("a", "a\\"); }},
      {"RenameKey x\\y to x\\\\y", [](const Keys& k) { return k.r->RenameKey("x\\y", "x\\\\y"); }},
      {"RenameKey \\x\\y\\ to x\\y",
       [](const Keys& k) { return k.r->RenameKey("\\x\\y\\", "x\\y"); }},
      {"MoveKey a to a, other root object",
       [](const Keys& k) { return k.r->MoveKey("a", "a", k.r2, 1); }},
      {"MoveKey a to a, unguarded", [](const Keys& k) { return k.r->MoveKey("a", "a", k.r2, 0); }},
      {"MoveKey a\\b to b below another a object",
       [](const Keys& k) { return k.r->MoveKey("a\\b", "b", k.a2, 1); }},
      {"MoveKey a to a\\c, unguarded",
       [](const Keys& k) { return k.r->MoveKey("a", "a\\c", k.r, 0); }},
      {"MoveKey a to c below a, unguarded",
       [](const Keys& k) { return k.r->MoveKey("a", "c", k.a2, 0); }},
      {"MoveChild a to a, other root object",
       [](const Keys& k) { return k.r->MoveChild("a", "a", k.r2, 1); }},
      {"CopyKey a to \\a", [](const Keys& k) { return k.r->CopyKey("a", "\\a", nullptr, 1); }},
      {"CopyKey a to a, other root object",
       [](const Keys& k) { return k.r->CopyKey("a", "a", k.r2, 1); }},
      {"CopyChild a to a, other root object",
       [](const Keys& k) { return k.r->CopyChild("a", "a", k.r2, 1); }},
      {"MoveValue v to v, other root object",
       [](const Keys& k) { return k.r->MoveValue("v", "v", k.r2); }},
      {"MoveValue v to v, other a object",
       [](const Keys& k) { return k.a1->MoveValue("v", "v", k.a2); }},
      {"CopyValue v to v, other root object",
       [](const Keys& k) { return k.r->CopyValue("v", "v", k.r2); }},
  };
  for (const Case& c : cases) {
    Doc d;
    // The value name "v" is used at the root, in "a" and in "a\b" with different contents, so an
    // operation that reached the wrong level would change the text.
    Adopt(d.root->CreateKey("a\\b"))->SetDword("v", 1);
    Adopt(d.root->OpenKey("a"))->SetString("v", "a value");
    Adopt(d.root->CreateKey("x\\y\\z"))->SetString("s", "deep");
    d.root->SetString("v", "root value");
    const std::string before = d.Text();
    // The cast is needed because the element and the mode are read through the XML key class; the
    // root of a Doc is such a key.
    auto* xml_root = static_cast<CDAXMLKey*>(d.root.get());
    auto root2 = Adopt(CDAXMLKey::CreateInstance(xml_root->GetElement(), xml_root->GetMode()));
    // Opening one child twice gives two key objects over one element. The assertion below makes
    // sure of it, since with a single object the cases would test less than they claim.
    auto a1 = Adopt(d.root->OpenKey("a"));
    auto a2 = Adopt(d.root->OpenKey("a"));
    ASSERT_TRUE(root2 && a1 && a2);
    ASSERT_NE(a1.get(), a2.get());
    EXPECT_EQ(c.run(Keys{d.root.get(), root2.get(), a1.get(), a2.get()}), 0) << c.what;
    // Compares the whole document text, so a lost value, a half-made destination and a leftover
    // flag would all show.
    EXPECT_EQ(d.Text(), before) << c.what;
  }

  // The same operations still work where source and destination differ.
  Doc d;
  Adopt(d.root->CreateKey("a\\b"))->SetDword("v", 1);
  d.root->SetString("v", "root value");
  auto* xml_root = static_cast<CDAXMLKey*>(d.root.get());
  auto root2 = Adopt(CDAXMLKey::CreateInstance(xml_root->GetElement(), xml_root->GetMode()));
  // root2 is again a second object over the root. A different key object must not be a reason to
  // refuse when the names differ.
  EXPECT_EQ(d.root->MoveValue("v", "w", root2.get()), 1);
  EXPECT_EQ(GetStr(d.root.get(), "w"), "root value");
  EXPECT_EQ(d.root->MoveKey("a", "moved", root2.get(), 1), 1);
  EXPECT_EQ(Adopt(d.root->OpenKey("moved\\b"))->GetDword("v", 0), 1u);
  EXPECT_EQ(d.Text().find("CDAKeyFlag"), std::string::npos);
}

TEST(DAKeyPaths, ChildOperationsRefuseBackslashes) {
  Doc d;
  Adopt(d.root->CreateChild("c"))->SetDword("v", 1);
  EXPECT_EQ(d.root->CopyChild("c", "d", nullptr, 1), 1);
  EXPECT_EQ(d.root->CopyChild("c", "c", nullptr, 1), 0);
  // A backslash is refused in a child name, where CopyKey would read it as a path and create "e"
  // with "f" below it.
  EXPECT_EQ(d.root->CopyChild("c", "e\\f", nullptr, 1), 0);
  EXPECT_EQ(d.root->MoveChild("c\\x", "e", nullptr, 1), 0);
  EXPECT_EQ(d.root->RenameChild("d", "e"), 1);
  EXPECT_EQ(d.root->MoveChild("e", "e", d.root.get(), 1), 0);
  // Lists what the calls so far have left: the copy "d" is now "e", and the refused calls added
  // nothing.
  EXPECT_EQ(ChildNames(d.root.get()), "c,e");
  EXPECT_EQ(Adopt(d.root->OpenChild("e"))->GetDword("v", 0), 1u);
  auto c = Adopt(d.root->OpenChild("c"));
  EXPECT_EQ(d.root->MoveChild("e", "inside", c.get(), 1), 1);
  EXPECT_EQ(Body(d), "<stlmXML><c v.DWD=\"1\"><inside v.DWD=\"1\"></inside></c></stlmXML>");
  // Source and target are the same element here, reached by name from the root and through the key
  // c.
  EXPECT_EQ(d.root->MoveChild("c", "again", c.get(), 1), 0);  // into itself
}

// ---- subtrees

TEST(DASubtrees, ImportMergesAndKeepsDuplicatesApart) {
  // Holds an attribute, two children of the same name and text directly in the root, so that one
  // import covers all three.
  Doc project(
      "<VNTProject><ProjectSettings a.DWD=\"1\"/><Sources><Module_0/><Module_0/>"
      "</Sources>root text</VNTProject>");
  Doc command;
  auto watch = Adopt(command.root->CreateChild("WatchCommand"));
  watch->SetString("Command", "SubmitSources");
  // Brings in the content of the project root but not its name. The text lands after the existing
  // WatchCommand and before the imported elements, and both Module_0 elements stay separate.
  ASSERT_EQ(command.root->Import(project.root.get(), 1), 1);
  EXPECT_EQ(Body(command),
            "<stlmXML><WatchCommand Command=\"SubmitSources\"></WatchCommand>root text"
            "<ProjectSettings a.DWD=\"1\"></ProjectSettings><Sources><Module_0></Module_0>"
            "<Module_0></Module_0></Sources></stlmXML>");
  EXPECT_EQ(command.root->Import(nullptr, 1), 0);
  // An empty path means the key itself, unlike in OpenKey and CreateKey, which return nothing for
  // it. A null path is still refused.
  EXPECT_EQ(command.root->ImportAt("", project.root.get(), 1), 1);
  EXPECT_EQ(command.root->ImportAt(nullptr, project.root.get(), 1), 0);
  EXPECT_EQ(command.root->ImportAt("In\\Here", project.root.get(), 1), 1);
  auto here = Adopt(command.root->OpenKey("In\\Here"));
  EXPECT_EQ(ChildNames(here.get()), "ProjectSettings,Sources");
}

TEST(DASubtrees, GuardedImportIntoItselfOrBelow) {
  Doc d;
  d.root->SetDword("top", 1);
  Adopt(d.root->CreateKey("a\\b"))->SetDword("v", 2);
  auto child = Adopt(d.root->CreateChild("child"));
  const std::string before = Body(d);

  // Importing a key into itself counts as a success even though nothing changes.
  EXPECT_EQ(d.root->Import(d.root.get(), 1), 1);
  EXPECT_EQ(Body(d), before);  // into itself: nothing

  // The target is part of the source. Without the guard the copy would meet "child" again inside
  // itself; with it, "child" receives the value "top" and the subtree "a" but no nested "child".
  EXPECT_EQ(child->Import(d.root.get(), 1), 1);  // all of the parent but the child itself
  EXPECT_EQ(Body(d),
            "<stlmXML top.DWD=\"1\"><a><b v.DWD=\"2\"></b></a><child top.DWD=\"1\"><a>"
            "<b v.DWD=\"2\"></b></a></child></stlmXML>");
  EXPECT_EQ(d.Text().find("CDAKeyFlag"), std::string::npos);
}

TEST(DASubtrees, UnguardedCopiesIntoThemselvesEnd) {
  Doc d;
  Adopt(d.root->CreateKey("a\\b"));
  // Without the guard the import does double the content, but it takes just the children that were
  // there at the start and doesn't follow those it adds.
  EXPECT_EQ(d.root->Import(d.root.get(), 0), 1);  // the children there once more
  EXPECT_EQ(ChildNames(d.root.get()), "a,a");
  auto a = Adopt(d.root->OpenChild("a"));
  // Each level of the copy would be a new child of the source: the copy stops at a depth
  // no document reaches, and says so.
  EXPECT_EQ(a->CopyFrom(d.root.get(), nullptr), 0);
}

TEST(DASubtrees, CopyFromStopsAtAFlaggedSource) {
  Doc d;
  // Marks the source by hand, the way a guarded copy marks the place it must not enter.
  char* flag = d.root->CreateKeyFlag();
  ASSERT_NE(flag, nullptr);
  Doc other;
  // The copy looks for the flag before it writes: it fails and the target stays empty.
  EXPECT_EQ(other.root->CopyFrom(d.root.get(), flag), 0);
  EXPECT_EQ(Body(other), "<stlmXML></stlmXML>");
  d.root->DeleteKeyFlag(flag);
}

// ---- key flags

TEST(DAKeyFlags, CreateFindDelete) {
  Doc d;
  auto deep = Adopt(d.root->CreateKey("a\\b\\c"));
  Adopt(d.root->AddChild("a"));
  // Index 1 is the second of two children named "a". By name, the first one would be opened.
  auto second_a = Adopt(d.root->OpenChildByIndex(1));
  auto under_second = Adopt(second_a->CreateChild("x"));

  char* flag = deep->CreateKeyFlag();
  ASSERT_NE(flag, nullptr);
  EXPECT_EQ(std::strncmp(flag, "CDAKeyFlag", 10), 0);
  // The ten characters of the prefix and 13 more. The text check below shows how they divide: a
  // character at index 18 that gets escaped, then the last four.
  EXPECT_EQ(std::strlen(flag), 23u);
  EXPECT_EQ(deep->HasKeyFlag(flag), 1);
  EXPECT_EQ(deep->GetDword(flag, 0), CDA_KEYFLAG_MARKER);
  const std::string text = d.Text();
  // The character at index 18 can't stand as it is in the stored name and is written as "_2d_".
  // The type suffix follows, then the marker in decimal.
  EXPECT_NE(text.find(std::string(flag, 18) + "_2d_" + (flag + 19) + ".DWD=\"1128546635\""),
            std::string::npos)
      << text;
  char name[CDA_NAME_SIZE];
  ASSERT_EQ(deep->EnumValue(0, name, sizeof name), 1);  // enumerated like any value
  EXPECT_STREQ(name, flag);
  // FindKeyFlag searches the key and everything below it, while HasKeyFlag looks at the key alone.
  // The root therefore finds the flag here but doesn't have it below.
  EXPECT_EQ(d.root->FindKeyFlag(flag), 1);
  EXPECT_EQ(second_a->FindKeyFlag(flag), 0);
  EXPECT_EQ(d.root->HasKeyFlag(flag), 0);
  EXPECT_EQ(d.root->FindKeyFlag(nullptr), 0);

  // A flag below the second of two same-named children is found too.
  char* flag2 = under_second->CreateKeyFlag();
  ASSERT_NE(flag2, nullptr);
  // A search that went down by name would open the first "a" twice and miss this flag, so the walk
  // has to go by index.
  EXPECT_EQ(d.root->FindKeyFlag(flag2), 1);
  under_second->DeleteKeyFlag(flag2);

  // Only a value holding the marker is removed.
  d.root->SetDword(flag, 5);
  // A heap copy of the name is handed over because flag itself is still needed in the calls below.
  // The test doesn't free the copy.
  char* copy = static_cast<char*>(std::malloc(CDA_NAME_SIZE));
  std::strcpy(copy, flag);
  d.root->DeleteKeyFlag(copy);
  EXPECT_EQ(d.root->GetDword(flag, 0), 5u);

  deep->DeleteKeyFlag(flag);
  // The bare prefix isn't a value name, and the enumeration below shows that the key has no values
  // left.
  EXPECT_EQ(deep->HasValue("CDAKeyFlag"), 0);
  EXPECT_EQ(deep->EnumValue(0, name, sizeof name), 0);
  deep->DeleteKeyFlag(nullptr);
}

// ---- another key implementation: children by name only, no duplicates

class MapKey : public CDAKey {
 public:
  // The data behind a key. Key objects share it through shared_ptr, so two keys over one node see
  // each other's writes, and a node removed from its parent lives on while a key still holds it.
  // Children keep the order in which they were made; values are enumerated sorted by name.
  struct Node {
    std::map<std::string, std::pair<int, std::string>> values;  // type and raw bytes
    std::vector<std::pair<std::string, std::shared_ptr<Node>>> children;
  };
  // Returns a new key object over the given node; the caller owns it, and the tests wrap it with
  // Adopt.
  static CDAKey* Make(std::shared_ptr<Node> n) { return new MapKey(std::move(n)); }
  explicit MapKey(std::shared_ptr<Node> n) : n_(std::move(n)) {}

  uint32_t GetKind() override { return 0x4D4150; }
  CDAKey* OpenChild(const char* name) override {
    for (auto& [k, v] : n_->children)
      if (k == name) return Make(v);
    return nullptr;
  }
  CDAKey* CreateChild(const char* name) override {
    // Opening first is what keeps names unique in this store: a second creation with the same name
    // returns the existing child.
    if (CDAKey* k = OpenChild(name)) return k;
    n_->children.emplace_back(name, std::make_shared<Node>());
    return Make(n_->children.back().second);
  }
  int DeleteChild(const char* name) override {
    for (auto it = n_->children.begin(); it != n_->children.end(); ++it) {
      if (it->first == name) {
        // The erase invalidates the iterator, so the loop must be left at once.
        n_->children.erase(it);
        return 1;
      }
    }
    return 0;
  }
  int GetChildName(int index, char* buffer, int size) override {
    // The sign is tested before the cast, since a negative index would turn into a huge unsigned
    // one. The 0 past the end is what stops an enumeration.
    if (index < 0 || static_cast<size_t>(index) >= n_->children.size()) return 0;
    std::snprintf(buffer, size, "%s", n_->children[index].first.c_str());
    return 1;
  }
  int GetValue(int type, const char* name, void* buffer, int size, const void*) override {
    auto it = n_->values.find(name);
    // The stored type has to match exactly; nothing is converted. The default, an unnamed
    // parameter, isn't copied here.
    if (it == n_->values.end() || it->second.first != type) return -1;
    const std::string& b = it->second.second;
    int n = static_cast<int>(b.size()) < size ? static_cast<int>(b.size()) : size;
    std::memcpy(buffer, b.data(), n);
    if (type == CDA_STRING) {
      // When the text fills the buffer, its last character gives way to the terminator. With a
      // size of 4, "text" comes back as "tex" with result 4; with 16 it is whole with result 5.
      if (n == size) --n;
      static_cast<char*>(buffer)[n] = 0;
      return n + 1;
    }
    return n;
  }
  int SetValue(int type, const char* name, const void* data, int size) override {
    std::string bytes(static_cast<const char*>(data), size);
    // Cuts the string at its first zero, so the terminator isn't part of the stored bytes.
    // GetValue and GetValueSize add it back.
    if (type == CDA_STRING) bytes = bytes.c_str();
    n_->values[name] = {type, bytes};
    return 1;
  }
  int DeleteValue(const char* name) override { return n_->values.erase(name) ? 1 : 0; }
  int HasValue(const char* name) override { return n_->values.count(name) ? 1 : 0; }
  int EnumValue(int index, char* buffer, int size) override {
    for (auto& [k, v] : n_->values) {
      // Counts the index down while walking the map. A negative index doesn't reach 0, so it ends
      // in the failure below, like one past the end.
      if (index-- == 0) {
        std::snprintf(buffer, size, "%s", k.c_str());
        return 1;
      }
    }
    return 0;
  }
  int GetValueSize(const char* name) override {
    auto it = n_->values.find(name);
    if (it == n_->values.end()) return 0;
    // The comparison adds 1 for strings, for the terminator that isn't stored.
    return static_cast<int>(it->second.second.size()) + (it->second.first == CDA_STRING);
  }
  int GetValueType(const char* name) override {
    auto it = n_->values.find(name);
    return it == n_->values.end() ? 0 : it->second.first;
  }

 private:
  std::shared_ptr<Node> n_;
};

TEST(DAOtherKeys, CopiesBetweenKindsMergeDuplicatesByName) {
  Doc d("<r><Dup a=\"1\"/><Dup b=\"2\"/><Other n.DWD=\"5\"/></r>");
  auto map = Adopt(MapKey::Make(std::make_shared<MapKey::Node>()));
  EXPECT_EQ(map->Import(d.root.get(), 1), 1);  // other kind: no flag is set
  // The two "Dup" elements become one child, because creating the second opens the first.
  EXPECT_EQ(ChildNames(map.get()), "Dup,Other");
  // By name, the first of the two is what the name opens, so only its values arrive.
  auto dup = Adopt(map->OpenChild("Dup"));
  EXPECT_EQ(GetStr(dup.get(), "a"), "1");
  EXPECT_EQ(dup->HasValue("b"), 0);
  EXPECT_EQ(Adopt(map->OpenChild("Other"))->GetDword("n", 0), 5u);

  // And back into XML, through the shared path operations of the other kind.
  Doc back;
  // Reads from the map key and writes into an XML key, and the DWORD type survives the change of
  // kind.
  EXPECT_EQ(map->CopyKey("Other", "Again\\Other", back.root.get(), 1), 1);
  EXPECT_EQ(Body(back), "<stlmXML><Again><Other n.DWD=\"5\"></Other></Again></stlmXML>");
  auto k = Adopt(map->CreateKey("p\\q"));
  ASSERT_TRUE(k);
  EXPECT_EQ(map->DeleteKey("p\\q"), 1);
  EXPECT_EQ(ChildNames(Adopt(map->OpenKey("p")).get()), "");
  // Source and destination are siblings in the same map. "p2" is appended and "p" is erased after
  // it, which puts "p2" at index 2 for the deletion below.
  EXPECT_EQ(map->MoveKey("p", "p2", map.get(), 1), 1);
  EXPECT_EQ(ChildNames(map.get()), "Dup,Other,p2");
  // Index operations fall back to names.
  EXPECT_TRUE(Adopt(map->OpenChildByIndex(1)));
  EXPECT_EQ(map->DeleteChildByIndex(2), 1);
  EXPECT_EQ(ChildNames(map.get()), "Dup,Other");
  EXPECT_EQ(map->AllowsDuplicateChildren(), 0);
}

TEST(DAOtherKeys, PackedValuesWorkOnAnyKey) {
  auto map = Adopt(MapKey::Make(std::make_shared<MapKey::Node>()));
  const std::string data(5000, 'q');
  // MapKey has no packing code of its own, so this goes through the base class and the plain
  // binary values of the map.
  ASSERT_EQ(map->SetPackedBinary("p", data.data(), 5000), 1);
  EXPECT_EQ(map->GetPackedBinarySize("p"), 5000);
  std::string out(5000, 0);
  EXPECT_EQ(map->GetPackedBinary("p", out.data(), 5000, nullptr), 5000);
  EXPECT_EQ(out, data);
}

}  // namespace
}  // namespace dacontainer
