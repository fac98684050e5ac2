/*
 * Checks the block framing and the line reader without sockets. Values are serialized into a
 * MemoryStream, their raw bytes are compared with the expected layout, and the same stream is then
 * read back. Broken input is built by hand from a header block and given to the stream directly.
 * Reading only moves the stream's position, so the written bytes stay available for inspection
 * throughout.
 */
#include "qvnet2/framing.h"

#include <gtest/gtest.h>

#include <string>

#include "memory_stream.h"

using namespace qvnet2;
using qvnet2::test::MemoryStream;

namespace {

// Each byte is widened before its shift; as a plain int, a first byte of 0x80 or more would be
// shifted into the sign bit. The vector must hold at least four bytes.
uint32_t HeaderLength(const std::vector<uint8_t>& b) {
  return (uint32_t{b[0]} << 24) | (uint32_t{b[1]} << 16) | (uint32_t{b[2]} << 8) | b[3];
}

// Builds a length block without its payload, which lets a test announce any length, true or not.
// For 200 the first four bytes are 0, 0, 0, 200 and the rest stay zero.
std::vector<uint8_t> Header(uint32_t n) {
  std::vector<uint8_t> b(kBlockSize, 0);
  b[0] = static_cast<uint8_t>(n >> 24);
  b[1] = static_cast<uint8_t>(n >> 16);
  b[2] = static_cast<uint8_t>(n >> 8);
  b[3] = static_cast<uint8_t>(n);
  return b;
}

}  // namespace

TEST(Framing, StringLayoutAndRoundTrip) {
  // The announced length is the text plus one zero byte, but at least 128. So 126 and 127
  // characters both give 128, and 128 characters give 129.
  struct Case {
    size_t length;
    uint32_t header;
  } cases[] = {{0, 128}, {5, 128}, {126, 128}, {127, 128}, {128, 129}, {200, 201}};
  for (const auto& c : cases) {
    SCOPED_TRACE(c.length);
    std::string text;
    for (size_t i = 0; i < c.length; ++i) text.push_back(static_cast<char>('a' + i % 26));
    MemoryStream stream;
    ErrorChecker listener;
    SerializeString(stream, text, 1000, listener);
    ASSERT_FALSE(listener.HasError());
    const auto& b = stream.Bytes();
    ASSERT_EQ(b.size(), kBlockSize + c.header);
    EXPECT_EQ(HeaderLength(b), c.header);
    for (size_t i = 4; i < kBlockSize; ++i) ASSERT_EQ(b[i], 0) << i;
    EXPECT_EQ(std::string(b.begin() + kBlockSize, b.begin() + kBlockSize + c.length), text);
    // Covers the closing zero and the padding: a text of 5 characters is followed by 123 zero
    // bytes.
    for (size_t i = kBlockSize + c.length; i < b.size(); ++i) ASSERT_EQ(b[i], 0) << i;
    EXPECT_EQ(DeserializeString(stream, 1000, listener), text);
    EXPECT_FALSE(listener.HasError());
  }
}

TEST(Framing, IntegerBlocksAreBigEndian) {
  MemoryStream stream;
  ErrorChecker listener;
  SerializeInt(stream, -2, 1000, listener);
  SerializeInt64(stream, 0x0102030405060708LL, 1000, listener);
  const auto& b = stream.Bytes();
  ASSERT_EQ(b.size(), 2 * kBlockSize);
  // -2 in two's complement is 0xFFFFFFFE, so the sign travels in the same four bytes.
  EXPECT_EQ(HeaderLength(b), 0xFFFFFFFEu);
  for (int i = 0; i < 8; ++i) EXPECT_EQ(b[kBlockSize + i], i + 1);
  EXPECT_EQ(DeserializeInt(stream, 1000, listener), -2);
  EXPECT_EQ(DeserializeInt64(stream, 1000, listener), 0x0102030405060708LL);
  EXPECT_FALSE(listener.HasError());
}

TEST(Framing, PayloadWithoutZeroIsTakenWhole) {
  auto bytes = Header(3);
  // Neither a closing zero nor padding up to 128 is required on reading; the header's count alone
  // decides where the text ends.
  bytes.insert(bytes.end(), {'a', 'b', 'c'});
  MemoryStream stream(bytes);
  ErrorChecker listener;
  EXPECT_EQ(DeserializeString(stream, 1000, listener), "abc");
  EXPECT_FALSE(listener.HasError());
}

TEST(Framing, BadStringsAreRefused) {
  struct Case {
    const char* name;
    std::vector<uint8_t> bytes;
    int32_t code;
  };
  auto truncated = Header(200);
  // The header promises 200 bytes but only 50 follow.
  truncated.resize(kBlockSize + 50);
  std::vector<Case> cases = {
      {"4 GiB length", Header(0xFFFFFFFFu), kErrorLimit},
      {"just over the cap", Header(kDefaultMaxStringLength + 1), kErrorLimit},
      {"payload cut short", truncated, kErrorInterrupted},
      {"header cut short", std::vector<uint8_t>(60, 0), kErrorInterrupted},
      {"nothing at all", {}, kErrorInterrupted},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    MemoryStream stream(c.bytes);
    ErrorChecker listener;
    EXPECT_EQ(DeserializeString(stream, 1000, listener), "");
    EXPECT_TRUE(listener.HasError());
    EXPECT_EQ(listener.GetLastErrorCode(), c.code);
  }
  MemoryStream stream(Header(0xFFFFFFFFu));
  ErrorChecker listener;
  DeserializeString(stream, 1000, listener);
  // The refused length must appear as an unsigned number, not as -1, together with the cap it
  // broke.
  EXPECT_NE(listener.GetMessage().find("4294967295"), std::string::npos) << listener.GetMessage();
  EXPECT_NE(listener.GetMessage().find("limit of 1048576"), std::string::npos);
}

TEST(Framing, LinesDropCarriageReturnsAndStopAtTheirCap) {
  const std::string text = "LIST\r_ENCODERS\r\nsecond\nlast-without-newline";
  MemoryStream stream(std::vector<uint8_t>(text.begin(), text.end()));
  ErrorChecker listener;
  // A carriage return is dropped in mid-line too, not just before the newline.
  EXPECT_EQ(ReadLine(stream, 64, 1000, 5000, listener), "LIST_ENCODERS");
  EXPECT_EQ(ReadLine(stream, 64, 1000, 5000, listener), "second");
  // The end of the stream closes a last line that has no newline, without an error.
  EXPECT_EQ(ReadLine(stream, 64, 1000, 5000, listener), "last-without-newline");
  EXPECT_FALSE(listener.HasError());

  const std::string long_line(100, 'x');
  MemoryStream too_long(std::vector<uint8_t>(long_line.begin(), long_line.end()));
  // A line over its cap yields nothing at all, not its first 64 characters.
  EXPECT_EQ(ReadLine(too_long, 64, 1000, 5000, listener), "");
  EXPECT_EQ(listener.GetLastErrorCode(), kErrorLimit);
}
