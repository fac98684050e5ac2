// Packed binary values: round trips, the bytes another zlib reads and writes, cut reads, and
// stored values that lie about themselves.
#include <gtest/gtest.h>
#include <zlib.h>

#include <cstring>
#include <string>
#include <vector>

#include "dacontainer/base64.h"
#include "test_helpers.h"
#include "tv3test/support.h"

namespace dacontainer {
namespace {

using testing::Doc;

// Gives the same bytes on each run: every seventh one comes from a generator whose 32-bit
// wraparound is intended, and the others repeat modulo 13. The data therefore shrinks when packed,
// but not to almost nothing.
std::vector<unsigned char> Pattern(size_t n) {
  std::vector<unsigned char> v(n);
  uint32_t x = 12345;
  for (size_t i = 0; i < n; ++i) {
    x = x * 1103515245 + 12345;
    v[i] = static_cast<unsigned char>(i % 7 == 0 ? (x >> 16) : i % 13);
  }
  return v;
}

// Reads the value as it stands in the document text, past the accessors under test. The name needs
// its type suffix, as in "P.BIN".
std::string Attribute(Doc& d, const char* attr) {
  const std::string text = d.Text();
  const std::string key = std::string(attr) + "=\"";
  size_t at = text.find(key);
  if (at == std::string::npos) return "<missing>";
  at += key.size();
  return text.substr(at, text.find('"', at) - at);
}

// The raw bytes of a packed value: the header and a zlib stream.
std::vector<unsigned char> Packed(const std::vector<unsigned char>& data, uint32_t stated) {
  // compressBound gives the worst case; compress then lowers n to the real length, and the vector
  // is cut to match.
  uLongf n = compressBound(data.size());
  std::vector<unsigned char> out(8 + n);
  EXPECT_EQ(compress(out.data() + 8, &n, data.data(), data.size()), Z_OK);
  out.resize(8 + n);
  std::memcpy(out.data(), "CadC", 4);
  // The stated length is stored low byte first: 5000 is 0x1388 and gives 88 13 00 00. It comes
  // from the caller and not from the data, which lets the tests build headers that lie.
  for (int i = 0; i < 4; ++i) out[4 + i] = static_cast<unsigned char>(stated >> (8 * i));
  return out;
}

TEST(DAPackedBinary, RoundTripsThroughTheDocumentText) {
  for (size_t n : {size_t{0}, size_t{1}, size_t{1000}, size_t{70000}}) {
    const auto data = Pattern(n);
    Doc d;
    ASSERT_EQ(d.root->SetPackedBinary("P", data.data(), static_cast<int>(n)), 1);
    EXPECT_EQ(d.root->IsPackedBinary("P"), 1);
    EXPECT_EQ(d.root->GetPackedBinarySize("P"), static_cast<int>(n));
    // Parsed afresh from the text, so the value must have survived being written out and not just
    // sit in the first document.
    Doc again(d.Text().c_str());
    // One byte more than needed: the result has to be the length of the data and not of the room.
    // It also keeps the buffer non-empty when n is 0.
    std::vector<unsigned char> out(n + 1);
    EXPECT_EQ(again.root->GetPackedBinary("P", out.data(), static_cast<int>(n + 1), nullptr),
              static_cast<int>(n));
    out.resize(n);
    EXPECT_EQ(out, data) << n;
  }
}

TEST(DAPackedBinary, ZerosReadWholeOrAsTheirHead) {
  const std::vector<unsigned char> zeros(100000, 0);
  Doc d;
  ASSERT_EQ(d.root->SetPackedBinary("Z", zeros.data(), 100000), 1);
  EXPECT_LT(d.root->GetValueSize("Z"), 1000);  // stored small; reported unpacked
  EXPECT_EQ(d.root->GetPackedBinarySize("Z"), 100000);
  std::vector<unsigned char> whole(100000, 1);
  EXPECT_EQ(d.root->GetPackedBinary("Z", whole.data(), 100000, nullptr), 100000);
  EXPECT_EQ(whole, zeros);
  // Asks for 10 of 100000 bytes. Too little room isn't an error for a sound value: the start is
  // delivered and its length returned.
  unsigned char head[10];
  std::memset(head, 1, sizeof head);
  EXPECT_EQ(d.root->GetPackedBinary("Z", head, 10, nullptr), 10);
  EXPECT_EQ(std::vector<unsigned char>(head, head + 10), std::vector<unsigned char>(10, 0));
}

TEST(DAPackedBinary, PlainValuesReadAsThemselves) {
  Doc d;
  const unsigned char plain[] = {9, 8, 7};
  d.root->SetBinary("B", plain, 3);
  EXPECT_EQ(d.root->IsPackedBinary("B"), 0);
  EXPECT_EQ(d.root->GetPackedBinarySize("B"), 3);
  unsigned char out[3];
  EXPECT_EQ(d.root->GetPackedBinary("B", out, 3, nullptr), 3);
  EXPECT_EQ(std::memcmp(out, plain, 3), 0);
  EXPECT_EQ(d.root->GetPackedBinary(nullptr, out, 3, nullptr), -1);
  EXPECT_EQ(d.root->SetPackedBinary(nullptr, plain, 3), 0);
  // Null data with a length above zero is refused and not stored as an empty value.
  EXPECT_EQ(d.root->SetPackedBinary("N", nullptr, 3), 0);
  EXPECT_EQ(d.root->SetPackedBinary("N", plain, -1), 0);
  EXPECT_EQ(d.root->GetPackedBinarySize(nullptr), 0);
  EXPECT_EQ(d.root->IsPackedBinary("missing"), 0);
}

struct Liar {
  const char* label;
  std::vector<unsigned char> stored;
  // The size of the output buffer; some rows keep it far below the length of the data on purpose.
  int room;
};

class DAPackedBinaryRefuses : public ::testing::TestWithParam<Liar> {};

TEST_P(DAPackedBinaryRefuses, WithTheDefaultCopied) {
  const Liar& p = GetParam();
  Doc d;
  // Stored with SetBinary, so the bytes go in as they are, without being packed again.
  ASSERT_EQ(d.root->SetBinary("L", p.stored.data(), static_cast<int>(p.stored.size())), 1);
  // The check looks at the start of the value and doesn't unpack it, so a broken value still
  // counts as packed.
  EXPECT_EQ(d.root->IsPackedBinary("L"), 1);
  // Filled with another byte than the default, so the comparison shows that the default was copied
  // over the whole room and that no partly unpacked data remains.
  std::vector<unsigned char> out(p.room, 0x11);
  const std::vector<unsigned char> def(p.room, 0x5a);
  EXPECT_EQ(d.root->GetPackedBinary("L", out.data(), p.room, def.data()), -1);
  EXPECT_EQ(out, def);
  EXPECT_EQ(d.root->GetPackedBinary("L", out.data(), p.room, nullptr), -1);
}

std::vector<unsigned char> Truncated() {
  auto v = Packed(Pattern(5000), 5000);
  v.resize(v.size() / 2);
  return v;
}

std::vector<unsigned char> Flipped() {
  auto v = Packed(Pattern(5000), 5000);
  // A zlib stream ends with a checksum of the unpacked data. The data itself still unpacks to the
  // right length here, so nothing but the checksum gives the value away.
  v[v.size() - 1] ^= 0xff;  // the checksum
  return v;
}

// The rows ending in "Cut" have room for 100 bytes, less than either length. Filling the buffer
// therefore isn't enough: the whole stream has to be checked against the stated length. In the
// ratio row, 1000 zeros claim to be 50000000 bytes, more than so short a stream could unpack to.
INSTANTIATE_TEST_SUITE_P(
    DA, DAPackedBinaryRefuses,
    ::testing::Values(
        // A plain value that happens to start with the magic.
        Liar{"PlainWithMagic", {'C', 'a', 'd', 'C', 1, 2, 3, 4, 5, 6, 7, 8, 9, 10}, 16},
        Liar{"HeaderOnly", {'C', 'a', 'd', 'C', 4, 0, 0, 0}, 16},
        Liar{"LengthTooSmall", Packed(Pattern(5000), 4000), 6000},
        Liar{"LengthTooSmallCut", Packed(Pattern(5000), 4000), 100},
        Liar{"LengthTooLarge", Packed(Pattern(5000), 6000), 7000},
        Liar{"LengthTooLargeCut", Packed(Pattern(5000), 6000), 100},
        Liar{"LengthHuge", Packed(Pattern(5000), 0xfffffff0u), 100},
        Liar{"LengthBeyondAnyRatio", Packed(std::vector<unsigned char>(1000, 0), 50000000), 100},
        Liar{"Truncated", Truncated(), 6000}, Liar{"BadChecksum", Flipped(), 6000}),
    [](const auto& info) { return std::string(info.param.label); });

TEST(DAPackedBinary, CorruptBase64IsRefused) {
  // In turn: a character outside the alphabet inside a group, 13 characters that leave one over
  // after three groups, and a single character.
  for (const char* stored : {"Q2FkQ!AAAA", "Q2FkQwQAAAB4n", "Q"}) {
    Doc d((std::string("<r P.BIN=\"") + stored + "\"/>").c_str());
    unsigned char out[8];
    const unsigned char def[8] = {1, 2, 3, 4, 5, 6, 7, 8};
    EXPECT_EQ(d.root->GetPackedBinary("P", out, 8, def), -1) << stored;
    EXPECT_EQ(std::memcmp(out, def, 8), 0) << stored;
    unsigned char room[64];
    // The plain read fails as well, so the refusal comes from decoding the text and not from
    // unpacking.
    EXPECT_EQ(d.root->GetBinary("P", room, sizeof room, nullptr), -1) << stored;
  }
}

// Another zlib (Python's) reads what we pack and packs what we read.
TEST(DAPackedBinary, InteroperatesWithPythonZlib) {
  tv3test::TempDir dir;
  const auto data = Pattern(30000);
  ASSERT_TRUE(tv3test::WriteFile(dir.File("data.bin"), data.data(), data.size()));

  Doc d;
  ASSERT_EQ(d.root->SetPackedBinary("P", data.data(), static_cast<int>(data.size())), 1);
  const std::string b64 = Attribute(d, "P.BIN");
  ASSERT_TRUE(tv3test::WriteFile(dir.File("ours.txt"), b64.data(), b64.size()));

  // Checks our base64 strictly, then the header, the data and that the stream equals one packed at
  // zlib's default level. It then writes its own value at level 9, so the reading side meets a
  // stream that our packer wouldn't produce for this data.
  const char* script =
      "import base64, struct, sys, zlib\n"
      "d = sys.argv[1]\n"
      "raw = base64.b64decode(open(d + '/ours.txt').read(), validate=True)\n"
      "assert raw[:4] == b'CadC', raw[:4]\n"
      "data = open(d + '/data.bin', 'rb').read()\n"
      "assert struct.unpack('<I', raw[4:8])[0] == len(data)\n"
      "assert zlib.decompress(raw[8:]) == data\n"
      "assert raw[8:] == zlib.compress(data), 'not the default level'\n"
      "theirs = b'CadC' + struct.pack('<I', len(data)) + zlib.compress(data, 9)\n"
      "open(d + '/theirs.txt', 'w').write(base64.b64encode(theirs).decode())\n";
  std::string out, err;
  // Needs python3 to be installed. A failed assert in the script ends it with a nonzero code, and
  // its message arrives in err.
  ASSERT_EQ(tv3test::Run({"python3", "-c", script, dir.path()}, &out, &err), 0) << err;

  const auto theirs = tv3test::ReadFile(dir.File("theirs.txt"));
  // The base64 alphabet has no character that needs escaping in an attribute, so the text can be
  // pasted in directly.
  const std::string doc = "<r P.BIN=\"" + std::string(theirs.begin(), theirs.end()) + "\"></r>";
  Doc back(doc.c_str());
  std::vector<unsigned char> got(data.size());
  EXPECT_EQ(back.root->GetPackedBinary("P", got.data(), static_cast<int>(got.size()), nullptr),
            static_cast<int>(data.size()));
  EXPECT_EQ(got, data);
}

}  // namespace
}  // namespace dacontainer
