// Loads arbitrary text as a document, walks every key and value, copies the tree, and checks
// that what we write reads back to the same text.
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <string>

#include "dacontainer/dacontainer.h"

using namespace dacontainer;

namespace {

// Reads each value of a key as every type in the range, whatever type it was stored as, so
// conversions that do not fit are tried too. The same 64-byte buffer serves as output and as
// default.
void Walk(CDAKey* key, CDAKey* copy, int depth) {
  char name[CDA_NAME_SIZE];
  unsigned char buf[64];
  for (int i = 0; i < 64 && key->EnumValue(i, name, sizeof name); ++i) {
    const int type = key->GetValueType(name);
    key->GetValueSize(name);
    for (int t = CDA_BINARY; t <= CDA_DOUBLE; ++t) key->GetValue(t, name, buf, sizeof buf, buf);
    key->GetPackedBinary(name, buf, sizeof buf, nullptr);
    GUID g;
    key->GetGuid(name, &g, nullptr);
    if (type) key->CopyValue(name, name, copy);
  }
  // A key at depth 65 still has its values read and copied; only its children are left unopened,
  // which bounds the recursion.
  if (depth > 64) return;
  for (int i = 0; i < 64 && key->GetChildName(i, name, sizeof name); ++i) {
    CDAKeyPtr child(key->OpenChildByIndex(i), false);
    CDAKeyPtr target(copy->AddChild(name), false);
    if (child && target) Walk(child.get(), target.get(), depth + 1);
  }
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  // The string supplies the terminating zero that Load relies on, so the document ends at the
  // first zero byte of the input.
  const std::string text(reinterpret_cast<const char*>(data), size);
  CDAXMLContainer doc;
  if (!doc.Load(text.c_str(), 0, nullptr)) return 0;
  CDAKeyPtr root(doc.GetRootKey(), false);

  CDAXMLContainer copy;
  copy.Create("copy");
  CDAKeyPtr copy_root(copy.GetRootKey(), false);
  Walk(root.get(), copy_root.get(), 0);
  // The copy already holds the walked tree, so the import meets names that exist.
  copy_root->Import(root.get(), 1);
  // This comes before GetText, so the round trip below covers whatever tree the move leaves.
  root->MoveKey("a", "a\\b", root.get(), 1);

  char* out = nullptr;
  if (!doc.GetText(&out, 0)) std::abort();
  CDAXMLContainer again;
  if (!again.Load(out, 0, nullptr)) std::abort();  // what we write must read back
  char* out2 = nullptr;
  if (!again.GetText(&out2, 0) || std::strcmp(out, out2) != 0) std::abort();
  // The caller owns the text GetText hands out.
  std::free(out);
  std::free(out2);
  return 0;
}
