/*
 * Checks how ExtraEncodeData travels over a stream, with an in-memory byte buffer in place of a
 * connection. One test writes a map, reads the raw items back in order and then lets a second
 * object parse the same bytes. The other feeds hand-built blocks to the parser and tells those
 * refused with an exception from those that only leave an error code or count as empty.
 */
#include "qvgridenc/extra_encode_data.h"

#include <gtest/gtest.h>

#include <cstring>
#include <vector>

#include "qvgridenc/net_error.h"
#include "qvnet2/framing.h"

using namespace qvgridenc;
using qvgridenc::detail::ExtraEncodeData;

namespace {

// Writes append and reads advance pos, so one object serves both directions. A copy carries its
// own read position.
class Bytes : public qvnet2::StreamReader, public qvnet2::StreamWriter {
 public:
  // Returns fewer bytes than asked for, down to 0, once the data runs out; this is how a block cut
  // short shows itself to the parser.
  int32_t Read(void* buffer, uint32_t length, int32_t, qvnet2::ErrorListener&) override {
    const size_t n = std::min<size_t>(length, bytes.size() - pos);
    if (n) std::memcpy(buffer, bytes.data() + pos, n);
    pos += n;
    return static_cast<int32_t>(n);
  }
  int32_t Write(const void* buffer, uint32_t length, int32_t, qvnet2::ErrorListener&) override {
    const uint8_t* p = static_cast<const uint8_t*>(buffer);
    bytes.insert(bytes.end(), p, p + length);
    return static_cast<int32_t>(length);
  }
  void ShutdownReceive() override {}
  void ShutdownSend() override {}
  std::vector<uint8_t> bytes;
  size_t pos = 0;
};

}  // namespace

TEST(ExtraEncodeData, TravelsInKeyOrderAndKeepsFirstValues) {
  ExtraEncodeData data;
  data.Set("skip_frames", "3");
  data.Set("hd_scaler", "yes");
  // The second value for the key is dropped: the count below is 2 and the value sent is still 3.
  data.Set("skip_frames", "9");
  Bytes stream;
  qvnet2::ErrorChecker l;
  data.Serialize(stream, 1000, l);
  // Read back item by item: the exact order on the wire.
  Bytes copy = stream;
  EXPECT_EQ(qvnet2::DeserializeString(copy, 1000, l), "Start_ExtraEncodeData");
  EXPECT_EQ(qvnet2::DeserializeInt(copy, 1000, l), 2);
  for (const char* text : {"hd_scaler", "yes", "skip_frames", "3", "End_ExtraEncodeData"})
    EXPECT_EQ(qvnet2::DeserializeString(copy, 1000, l), text);
  // Nothing may follow the end marker. Reading the copy has left the position of stream at 0 for
  // the parse below.
  EXPECT_EQ(copy.pos, copy.bytes.size());

  ExtraEncodeData read;
  read.Deserialize(stream, 1000, l);
  EXPECT_FALSE(l.HasError());
  EXPECT_EQ(read.GetMap(), data.GetMap());

  ExtraEncodeData empty;
  Bytes e;
  empty.Serialize(e, 1000, l);
  // Even an empty map sends both markers and its count, 640 bytes in all.
  EXPECT_EQ(e.bytes.size(), 2 * 256u + 128u);
}

TEST(ExtraEncodeData, BadBlocksAreRefused) {
  // Each item is a flag and a text; a true flag sends the text as an integer.
  auto block = [](const std::vector<std::pair<bool, std::string>>& items) {
    Bytes b;
    qvnet2::ErrorChecker l;
    for (const auto& [is_int, text] : items) {
      if (is_int)
        qvnet2::SerializeInt(b, std::stoi(text), 1000, l);
      else
        qvnet2::SerializeString(b, text, 1000, l);
    }
    return b;
  };
  struct Case {
    const char* name;
    Bytes bytes;
    bool throws;
    // The code carried by the exception if one is expected, otherwise the last code left in the
    // listener, with 0 for none.
    int32_t code;
  } cases[] = {
      {"end marker first", block({{false, "End_ExtraEncodeData"}}), true, qvnet2::kErrorOther},
      {"missing end marker", block({{false, "Start_ExtraEncodeData"}, {true, "0"}, {false, "x"}}),
       true, qvnet2::kErrorOther},
      {"too many entries", block({{false, "Start_ExtraEncodeData"}, {true, "1000000"}}), true,
       qvnet2::kErrorLimit},
      {"cut after the count", block({{false, "Start_ExtraEncodeData"}, {true, "2"}}), false,
       qvnet2::kErrorInterrupted},
      {"negative count",
       block({{false, "Start_ExtraEncodeData"}, {true, "-5"}, {false, "End_ExtraEncodeData"}}),
       false, 0},
  };
  // The block with 1000000 entries ends right after its count, so the limit must be applied before
  // any entry is read; the same cut after a count of 2 gives an interruption instead. A negative
  // count acts as no entries, and the end marker is expected next.
  for (auto& c : cases) {
    SCOPED_TRACE(c.name);
    ExtraEncodeData data;
    qvnet2::ErrorChecker l;
    if (c.throws) {
      try {
        data.Deserialize(c.bytes, 1000, l);
        ADD_FAILURE() << "no exception";
      } catch (const NetworkException& e) {
        EXPECT_EQ(e.GetErrorCode(), c.code);
      }
    } else {
      data.Deserialize(c.bytes, 1000, l);
      EXPECT_EQ(l.GetLastErrorCode(), c.code);
      EXPECT_TRUE(data.GetMap().empty());
    }
  }
}
