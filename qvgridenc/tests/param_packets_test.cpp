// The parameters of the grid's other encoder kinds: the FLV and H.264 packets byte for byte and
// back, the grid parameters by kind, and the D10 and FLV records of the worker path.
#include "qvgridenc/param_packets.h"

#include <gtest/gtest.h>
#include <unistd.h>

#include <cstring>
#include <string>
#include <vector>

#include "qvgridenc/extra_encode_data.h"
#include "qvgridenc/grid_param.h"
#include "qvgridenc/outproc.h"
#include "qvipc/outproc_records.h"
#include "qvipc/shared_section.h"
#include "qvnet2/framing.h"
#include "venc_test_util.h"

using namespace qvgridenc;
using namespace qvgridenc::detail;

namespace {

// Plays both ends of a connection: Write appends to data and Read consumes it from at, so a packet
// serialized into an object can be deserialized from the same object without a rewind. The third
// argument and the listener are ignored, so no call here waits or reports an error.
class Bytes : public qvnet2::StreamWriter, public qvnet2::StreamReader {
 public:
  int32_t Write(const void* b, uint32_t n, int32_t, qvnet2::ErrorListener&) override {
    data.insert(data.end(), static_cast<const uint8_t*>(b), static_cast<const uint8_t*>(b) + n);
    return int32_t(n);
  }
  // Gives what is left when fewer than n bytes remain, and 0 at the end. Because k is capped this
  // way, at never passes data.size() and the subtraction cannot wrap.
  int32_t Read(void* b, uint32_t n, int32_t, qvnet2::ErrorListener&) override {
    const uint32_t k = std::min<uint32_t>(n, uint32_t(data.size() - at));
    std::memcpy(b, data.data() + at, k);
    at += k;
    return int32_t(k);
  }
  void ShutdownSend() override {}
  void ShutdownReceive() override {}
  std::vector<uint8_t> data;
  size_t at = 0;
};

// A value sits big-endian in the first four bytes of its 128-byte block: 00 00 03 e9 reads as
// 1001, and ff ff ff f9 as -7. The bytes are joined as uint32_t because shifting a high byte into
// the sign bit of a signed int is best avoided. The block must exist, as the index is not checked.
int32_t BlockValue(const std::vector<uint8_t>& b, size_t block) {
  const uint8_t* p = &b[block * 128];
  return int32_t(uint32_t(p[0]) << 24 | uint32_t(p[1]) << 16 | uint32_t(p[2]) << 8 | p[3]);
}

// A string of fewer than 127 characters: a length block of 128, then the text padded to 128.
void ExpectShortString(const std::vector<uint8_t>& b, size_t block, const std::string& text) {
  EXPECT_EQ(BlockValue(b, block), 128);
  for (size_t i = 4; i < 128; ++i) ASSERT_EQ(b[block * 128 + i], 0) << i;
  // The string is built up to the first zero byte, so this relies on the padding that the next
  // loop checks.
  EXPECT_EQ(std::string(reinterpret_cast<const char*>(&b[(block + 1) * 128])), text);
  for (size_t i = text.size(); i < 128; ++i) ASSERT_EQ(b[(block + 1) * 128 + i], 0) << i;
}

// The negative second value shows that the sign survives both the packet and the shared record.
class Flv : public qvflash::FLVEncoderParam2 {
 public:
  int32_t GetValue1() const override { return 15; }
  int32_t GetValue2() const override { return -7; }
};
// 50000000 is 0x02faf080, four different bytes, so a record with its bytes in the wrong order
// cannot match.
class D10 : public qvmpeg::D10VideoEncoderParam {
 public:
  int32_t GetValue1() const override { return 50000000; }
  int32_t GetValue2() const override { return 2; }
  int32_t GetValue3() const override { return -1; }
};

// Getter k gives 1000 + k, the pair 21 gives (1021, 2021); flags come out as 1.
H264Param::Values Numbered() {
  H264Param::Values v{};
  for (int k = 1; k <= 43; ++k) v[size_t(k)] = 1000 + k;
  // Slots 1 to 43 belong to the getters of those numbers, which leaves slot 0 for the second half
  // of pair 21.
  v[0] = 2021;
  return v;
}

}  // namespace

TEST(ParamPackets, FlvPacketAndBack) {
  Bytes b;
  qvnet2::ErrorChecker l;
  FlvParam(Flv()).Serialize(b, 1000, l);
  ASSERT_FALSE(l.HasError());
  // Two blocks for the start string, one for each of the two values and two for the end string.
  ASSERT_EQ(b.data.size(), 6u * 128);
  ExpectShortString(b.data, 0, "FlvParamStart");
  EXPECT_EQ(BlockValue(b.data, 2), 15);
  EXPECT_EQ(BlockValue(b.data, 3), -7);
  for (size_t i = 4; i < 128; ++i) ASSERT_EQ(b.data[3 * 128 + i], 0);
  ExpectShortString(b.data, 4, "FlvParamEnd");
  auto back = FlvParam::Deserialize(b, 1000, l);
  ASSERT_TRUE(back) << l.GetMessage();
  EXPECT_EQ(back->GetValue1(), 15);
  EXPECT_EQ(back->GetValue2(), -7);
  // A packet of another kind is refused, not misread.
  Bytes other;
  // The write reports to l and the read below to a fresh checker, so an error found in ol can only
  // come from the refusal.
  H264Param(Numbered()).Serialize(other, 1000, l);
  qvnet2::ErrorChecker ol;
  EXPECT_FALSE(FlvParam::Deserialize(other, 1000, ol));
  EXPECT_TRUE(ol.HasError());
}

TEST(ParamPackets, H264PacketCarriesTheGettersInItsOrderAndBack) {
  const H264Param p(Numbered());
  Bytes b;
  qvnet2::ErrorChecker l;
  p.Serialize(b, 1000, l);
  // The 43 getters fill 44 blocks because getter 21 gives two values; the start and end strings
  // take two blocks each.
  ASSERT_EQ(b.data.size(), (2 + 44 + 2) * 128u);
  ExpectShortString(b.data, 0, "H264ParamStart");
  ExpectShortString(b.data, 46, "H264ParamEnd");
  struct Row {
    size_t block;  // 1-based, as the packet's table counts them
    int32_t value;
  } rows[] = {{1, 1021}, {2, 2021},  {3, 1001},  {7, 1},     {8, 1009},  {9, 1},     {19, 1020},
              {20, 1},   {21, 1023}, {24, 1027}, {25, 1},    {28, 1031}, {30, 1038}, {35, 1043},
              {36, 1},   {38, 1},    {39, 1006}, {40, 1007}, {41, 1},    {44, 1}};
  // The start string fills blocks 0 and 1, so the table's block 1 is at index 2 and its block 44
  // at index 45, just before the end string at 46.
  for (const Row& r : rows) EXPECT_EQ(BlockValue(b.data, r.block + 1), r.value) << r.block;
  auto back = H264Param::Deserialize(b, 1000, l);
  ASSERT_TRUE(back) << l.GetMessage();
  EXPECT_EQ(back->GetValue1(), 1001);
  EXPECT_EQ(back->GetValue20(), 1020);
  EXPECT_EQ(back->GetValue26(), 1);
  EXPECT_EQ(back->GetValue37(), 1);
  EXPECT_EQ(back->GetValue43(), 1043);
  int32_t first = 0, second = 0;
  back->GetValue21(first, second);
  EXPECT_EQ(first, 1021);
  EXPECT_EQ(second, 2021);
  // Getter 5 is a flag: it went in as 1005 and comes back as 1, while getter 6 keeps its full
  // 1006.
  EXPECT_EQ(back->GetValue5(), 1);
  EXPECT_EQ(back->GetValue6(), 1006);
}

TEST(GridParamKinds, EachKindAnswersItsOwnGetterOnly) {
  auto flv = GridParam::CreateInstance(new Flv);
  EXPECT_EQ(flv->GetType(), GridParam::kFlv);
  EXPECT_TRUE(flv->GetFlvParam());
  // One false result covers all three getters, since any parameter present would make the whole
  // expression true.
  EXPECT_FALSE(flv->GetMpegParam() || flv->GetH264Param() || flv->GetD10Param());
  auto d10 = GridParam::CreateInstance(new D10);
  EXPECT_EQ(d10->GetType(), GridParam::kD10);
  EXPECT_TRUE(d10->GetD10Param());
  auto h264 = GridParam::CreateInstance(new H264Param(Numbered()));
  EXPECT_EQ(h264->GetType(), GridParam::kH264);
  EXPECT_TRUE(h264->GetH264Param());
  EXPECT_FALSE(h264->GetMpegParam() || h264->GetFlvParam() || h264->GetD10Param());
  auto mpeg = GridParam::CreateInstance(new venctest::Param);
  EXPECT_EQ(mpeg->GetType(), GridParam::kMpeg);
  EXPECT_TRUE(mpeg->GetMpegParam());
  EXPECT_FALSE(mpeg->GetH264Param() || mpeg->GetFlvParam() || mpeg->GetD10Param());
}

TEST(GridParamRecords, D10AndFlvRecordsAndTheirReaders) {
  // The process id keeps test runs going on at the same time from sharing sections.
  const std::string channel = "GRID_OUTPROC_CHANNEL_0x" + std::to_string(getpid()) + "_params";
  // Opens the section by its name instead of going through the returned reader, so the comparison
  // covers the raw bytes and the exact size.
  auto bytes_of = [&] {
    auto s = qvipc::SharedSection::OpenInstance(GridParamSectionName(channel),
                                                qvipc::SharedSection::READ);
    return std::vector<uint8_t>(s->GetPt(), s->GetPt() + s->GetSize());
  };
  {
    auto reader = WriteGridParamBlock(channel, *GridParam::CreateInstance(new D10));
    // Little-endian 32-bit words: a leading 2 for the kind, then 50000000 as 80 f0 fa 02, then 2,
    // then -1 as four ff bytes.
    const std::vector<uint8_t> expect = {2, 0, 0, 0, 0x80, 0xf0, 0xfa, 0x02,
                                         2, 0, 0, 0, 0xff, 0xff, 0xff, 0xff};
    EXPECT_EQ(bytes_of(), expect);
    EXPECT_EQ(reader->GetType(), GridParam::kD10);
    ASSERT_TRUE(reader->GetD10Param());
    EXPECT_EQ(reader->GetD10Param()->GetValue1(), 50000000);
    EXPECT_EQ(reader->GetD10Param()->GetValue3(), -1);
    EXPECT_FALSE(reader->GetMpegParam() || reader->GetFlvParam() || reader->GetH264Param());
  }
  {
    auto reader = WriteGridParamBlock(channel, *GridParam::CreateInstance(new Flv));
    // The leading word is 3 for this kind, followed by 15 and by -7 as f9 ff ff ff.
    const std::vector<uint8_t> expect = {3, 0, 0, 0, 15, 0, 0, 0, 0xf9, 0xff, 0xff, 0xff};
    EXPECT_EQ(bytes_of(), expect);
    EXPECT_EQ(reader->GetType(), GridParam::kFlv);
    ASSERT_TRUE(reader->GetFlvParam());
    EXPECT_EQ(reader->GetFlvParam()->GetValue2(), -7);
    EXPECT_FALSE(reader->GetMpegParam() || reader->GetD10Param() || reader->GetH264Param());
  }
  {
    auto reader = WriteGridParamBlock(channel, *GridParam::CreateInstance(new venctest::Param));
    EXPECT_EQ(bytes_of().size(), 160u);
    EXPECT_EQ(reader->GetType(), GridParam::kMpeg);
    ASSERT_TRUE(reader->GetMpegParam());
    EXPECT_EQ(reader->GetMpegParam()->GetBitRate(), venctest::Param().GetBitRate());
  }
  // H.264 parameters have no record on this path, so writing them throws, although GridParam
  // itself accepts them.
  EXPECT_THROW(WriteGridParamBlock(channel, *GridParam::CreateInstance(new H264Param(Numbered()))),
               std::logic_error);
}

TEST(GridRecords, ExtraDataAndCodecLocationsReadBackFromTheirSections) {
  const std::string channel = "GRID_OUTPROC_CHANNEL_0x" + std::to_string(getpid()) + "_extra";
  ExtraEncodeData extra;
  extra.Set("skip_frames", "2");
  extra.Set("filter", "hd_scaler");
  auto read = WriteExtraDataSection(channel, extra);
  EXPECT_EQ(read->Get().GetMap(), extra.GetMap());
  auto empty = WriteExtraDataSection(channel + "_empty", ExtraEncodeData());
  EXPECT_TRUE(empty->Get().GetMap().empty());

  const std::string folder = "/opt/tv3/codecs";
  // The folder has 15 characters, so 239 x's with the slash and ".dll" make 259, the longest path
  // that leaves room for a closing zero in a 260-byte slot.
  const std::string longest = folder + "/" + std::string(259 - folder.size() - 1 - 4, 'x') + ".dll";
  ASSERT_EQ(longest.size(), 259u);
  const std::string texts[7] = {folder + "/xqempeg3.dll", "", "", "", longest, "", ""};
  auto location = DllLocation::CreateInstance(texts, 7);
  auto back = WriteDllLocationSection(channel, location.get(), folder);
  for (int i = 0; i < 7; ++i) EXPECT_EQ(back->GetLocation(i), texts[i]) << i;
  auto s = qvipc::SharedSection::OpenInstance(DllLocationSectionName(channel),
                                              qvipc::SharedSection::READ);
  // Seven slots of 260 bytes each, whatever the lengths of the paths.
  ASSERT_EQ(s->GetSize(), 1820u);
  EXPECT_EQ(std::string(reinterpret_cast<const char*>(s->GetPt())), texts[0]);
  // Slot 4 starts at byte 1040; its last character is at offset 258 and the zero at 259, so the
  // longest path does not run into slot 5.
  EXPECT_EQ(s->GetPt()[4 * 260 + 258], 'l');
  EXPECT_EQ(s->GetPt()[4 * 260 + 259], 0);
  // A module outside the codec folder is refused before anything is written.
  const std::string outside[1] = {"/tmp/xqempeg3.dll"};
  // The file name is the same as in the accepted set, so it is the folder that decides.
  EXPECT_THROW(WriteDllLocationSection(channel + "_out",
                                       DllLocation::CreateInstance(outside, 1).get(), folder),
               std::invalid_argument);
}
