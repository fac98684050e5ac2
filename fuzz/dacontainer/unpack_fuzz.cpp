// Stored binary values as they may come in a document: arbitrary base64 text, and arbitrary
// bytes behind a packed value's header, read into buffers of several sizes.
#include <cstdint>
#include <cstring>
#include <string>
#include <vector>

#include "dacontainer/base64.h"
#include "dacontainer/dacontainer.h"

using namespace dacontainer;

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  if (size < 1) return 0;
  const uint8_t mode = data[0];
  ++data;
  --size;

  {
    // The bytes as base64 text.
    std::string text(reinterpret_cast<const char*>(data), size);
    CDABase64 codec;
    unsigned room = mode;
    std::vector<unsigned char> buf(room);
    codec.Decode(text.c_str(), room ? buf.data() : nullptr, &room);
    CDABase64::DecodedSize(text.c_str());
  }

  CDAXMLContainer doc;
  doc.Create("r");
  CDAKeyPtr root(doc.GetRootKey(), false);
  // The bytes as a stored value; with mode's top bit, behind a packed header whose length
  // comes from the next four bytes.
  std::vector<unsigned char> stored;
  if (mode & 0x80) stored = {'C', 'a', 'd', 'C'};
  stored.insert(stored.end(), data, data + size);
  if (!root->SetBinary("v", stored.data(), static_cast<int>(stored.size()))) return 0;
  const int full = root->GetPackedBinarySize("v");
  for (int room : {1, 7, 64, 4096, full > 0 && full < (1 << 20) ? full : 16}) {
    std::vector<unsigned char> out(room), def(room, 0x5a);
    int n = root->GetPackedBinary("v", out.data(), room, def.data());
    if (n > room) __builtin_trap();
    if (n == -1 && out != def) __builtin_trap();
  }
  return 0;
}
