// The base64 codec: standard text, line-break mode, decoding of groups, bad characters, cuts.
#include "dacontainer/base64.h"

#include <gtest/gtest.h>

#include <cstring>
#include <string>

namespace dacontainer {
namespace {

// The result is copied into the returned string before the local codec goes away. A null result
// becomes "<null>", which no encoding can equal because "<" is outside the base64 alphabet.
std::string Encode(const std::string& bytes, int lineBreaks = 0) {
  CDABase64 codec;
  const char* t = codec.Encode(reinterpret_cast<const unsigned char*>(bytes.data()),
                               static_cast<unsigned>(bytes.size()), lineBreaks);
  return t ? t : "<null>";
}

struct Decoded {
  bool ok;
  std::string bytes;
  int status;
};

// With room 0 the codec gets a null buffer and a size of 0 and has to supply the memory itself;
// otherwise it decodes into buf, which holds room bytes. The bytes and the status are taken while
// the codec is still alive.
Decoded Decode(const char* text, unsigned room = 0) {
  CDABase64 codec;
  std::string buf(room, '\0');
  unsigned size = room;
  void* out = codec.Decode(text, room ? buf.data() : nullptr, &size);
  Decoded d{out != nullptr, {}, codec.GetStatus()};
  if (out) d.bytes.assign(static_cast<const char*>(out), size);
  // Checked on failing decodes too: the size written back and the length the codec remembers have
  // to agree.
  EXPECT_EQ(codec.GetLastLength(), size);
  return d;
}

TEST(DABase64, EncodesStandardText) {
  const struct {
    // A std::string with an explicit length, so that the last row can begin with a zero byte. Its
    // bytes 00 ff fe split into the 6-bit values 0, 15, 63, 62, which are "AP/+" and so cover both
    // non-alphanumeric characters.
    std::string in;
    const char* out;
  } cases[] = {{"", ""},
               {"f", "Zg=="},
               {"fo", "Zm8="},
               {"foo", "Zm9v"},
               {"foob", "Zm9vYg=="},
               {"fooba", "Zm9vYmE="},
               {"foobar", "Zm9vYmFy"},
               {std::string("\0\xff\xfe", 3), "AP/+"}};
  for (const auto& c : cases) EXPECT_EQ(Encode(c.in), c.out) << c.in;
  CDABase64 codec;
  EXPECT_EQ(codec.Encode(nullptr, 3, 0), nullptr);
  EXPECT_EQ(codec.GetStatus(), CDABase64::kNoInput);
}

TEST(DABase64, LineBreakModeCutsAt76Characters) {
  // 57 bytes are 19 groups of three, which give 76 characters.
  const std::string data(57 * 2 + 3, 'x');  // two full lines and one group
  const std::string text = Encode(data, 1);
  ASSERT_EQ(text.size(), 76u + 2 + 76 + 2 + 4);
  EXPECT_EQ(text.substr(76, 2), "\r\n");
  EXPECT_EQ(text.substr(154, 2), "\r\n");
  EXPECT_EQ(Encode(std::string(57, 'x'), 1).size(), 76u);  // no break after the last line
  EXPECT_EQ(Decode(text.c_str()).bytes, data);
  EXPECT_EQ(CDABase64::DecodedSize(text.c_str()), data.size());
  // Both EncodedSize results are one above the text length, the room a terminating zero takes: 161
  // for the 160 characters here, and 157 without the four break characters.
  EXPECT_EQ(CDABase64::EncodedSize(data.size(), 1), text.size() + 1);
  EXPECT_EQ(CDABase64::EncodedSize(data.size(), 0), 156u + 1);
  // 160 characters less two breaks of two are 156, or 39 groups of three bytes. Counting the
  // breaks as text would give 120.
  EXPECT_EQ(CDABase64::DecodedCapacity(text.size(), 1), 117u);
}

TEST(DABase64, EncodeIntoASmallBufferStopsAtWholeGroups) {
  CDABase64 codec;
  // Six characters and a terminator would fit, but the second group needs four more after "Zm9v",
  // so the output ends after the first group.
  char buf[7];
  const unsigned char data[] = "foobar";
  EXPECT_STREQ(codec.Encode(data, 6, 0, buf, sizeof buf), "Zm9v");
  EXPECT_EQ(codec.GetStatus(), CDABase64::kCut);
}

TEST(DABase64, DecodesGroups) {
  const struct {
    const char* text;
    bool ok;
    std::string bytes;
  } cases[] = {
      {"", true, ""},
      {"Zm9v", true, "foo"},
      {"Zm8=", true, "fo"},
      {"Zg==", true, "f"},
      {"Zg", true, "f"},  // padding may be missing
      {"Zm9vYmFy", true, "foobar"},
      {"Zm9v\r\nYmFy", true, "foobar"},
      {"  Zm9v  ", true, "foo"},
      {"Z", false, ""},      // a group of one character
      {"Zm9vY", false, ""},  // one character left over
      {"Z=9v", false, ""},
      {"Zm!v", false, ""},  // outside the alphabet inside a group
      {"Zm9\xc3v", false, ""},
      {"Zg==Zg==", true, "ff"},
  };
  // The bytes are compared for accepted rows and the status for refused ones. The last row shows
  // that padding ends a group and not the text: both halves give their "f".
  for (const auto& c : cases) {
    Decoded d = Decode(c.text);
    EXPECT_EQ(d.ok, c.ok) << c.text;
    if (c.ok) {
      EXPECT_EQ(d.bytes, c.bytes) << c.text;
    } else {
      EXPECT_EQ(d.status, CDABase64::kBadCharacter) << c.text;
    }
  }
  CDABase64 codec;
  unsigned size = 5;
  EXPECT_EQ(codec.Decode(nullptr, nullptr, &size), nullptr);
  EXPECT_EQ(codec.GetStatus(), CDABase64::kNoInput);
}

TEST(DABase64, DecodeIntoASmallBufferIsCut) {
  // Unlike encoding, decoding may stop inside a group: "foo" takes three bytes and the fourth gets
  // the "b" of the next group.
  Decoded d = Decode("Zm9vYmFy", 4);
  EXPECT_TRUE(d.ok);
  EXPECT_EQ(d.bytes, "foob");
  EXPECT_EQ(d.status, CDABase64::kCut);
  d = Decode("Zm9vYmFy", 3);  // room used up exactly: done, even with text left
  EXPECT_TRUE(d.ok);
  EXPECT_EQ(d.bytes, "foo");
  EXPECT_EQ(d.status, CDABase64::kDone);
  d = Decode("Zg==", 1);
  EXPECT_EQ(d.bytes, "f");
}

TEST(DABase64, DecodedSizeCountsRuns) {
  const struct {
    const char* text;
    unsigned size;
  } cases[] = {{nullptr, 0}, {"", 0},         {"Zg==", 1},         {"Zm8=", 2},
               {"Zm9v", 3},  {"Zm9vYmFy", 6}, {"Zm9v\r\nYmFy", 6}, {"Zm!v", 1}};
  // "Zm!v" counts as 1 although Decode refuses it: the run "Zm" holds 12 bits, enough for one
  // byte, and the lone "v" adds none. A size above zero therefore doesn't mean that the text will
  // decode.
  for (const auto& c : cases)
    EXPECT_EQ(CDABase64::DecodedSize(c.text), c.size) << (c.text ? c.text : "null");
}

TEST(DABase64, EveryByteSurvives) {
  std::string all;
  for (int i = 0; i < 256; ++i) all += static_cast<char>(i);
  // 37 leaves remainder 1 when divided by 3, so successive lengths 0, 37, 74 end in a full group,
  // in "==" and in "=" in turn.
  for (size_t n = 0; n <= all.size(); n += 37) {
    const std::string part = all.substr(0, n);
    const std::string text = Encode(part);
    EXPECT_EQ(Decode(text.c_str()).bytes, part) << n;
    EXPECT_EQ(CDABase64::DecodedSize(text.c_str()), n);
  }
}

}  // namespace
}  // namespace dacontainer
