/*
 * Checks the time codes written into MPEG-2 GOP headers, first as bare bit packing and then
 * through the stamping element. The element is fed picture doubles with chosen field counts, which
 * show how repeated fields advance the frame number and which pictures are copied. Last, two real
 * encodes are joined and run through parser and stamper to show that the codes carry on across the
 * join. Every test reads the result back with the same bit reader, which is written independently
 * of the code under test.
 */
#include "qvgridenc/tc_stamper.h"

#include <gtest/gtest.h>

#include <cstdio>
#include <deque>
#include <string>
#include <vector>

#include "qvmpeg/mpeg_video.h"
#include "tv3test/stream_doubles.h"
#include "tv3test/support.h"

namespace {
using qvgridenc::detail::WriteGopTimeCode;

// "hh:mm:ss:pp" from the 4 time-code bytes after a GOP start code, read bit by bit.
std::string ReadTimeCode(const uint8_t* b) {
  // The bytes form one big-endian word: bit 31 is the drop-frame flag, then come 5 bits of hours,
  // 6 of minutes, the marker at bit 19, 6 of seconds and 6 of pictures. Bits 6 to 0 are not part
  // of the time, and the shifts below skip them.
  const uint32_t v = uint32_t{b[0]} << 24 | uint32_t{b[1]} << 16 | uint32_t{b[2]} << 8 | b[3];
  char text[32];
  std::snprintf(text, sizeof text, "%02u:%02u:%02u:%02u", (v >> 26) & 0x1f, (v >> 20) & 0x3f,
                (v >> 13) & 0x3f, (v >> 7) & 0x3f);
  return text;
}

// WriteGopTimeCode has to change the time fields in place and leave the neighbouring flag bits as
// they were.
TEST(GopTimeCodeTest, FramesAreCountedAtTheNominalRateAndFlagsAreKept) {
  struct Case {
    int frame;
    qvvideo::Rational rate;
    const char* expected;
  };
  // The rate is rounded up to a whole number for counting, so 30000/1001 counts as 30 and frame 30
  // starts second 1. In the last case 90000 frames at 25 are one hour, 61 * 25 are 1 minute 1
  // second, and 7 frames remain.
  const Case cases[] = {
      {0, {30000, 1001}, "00:00:00:00"},   {15, {30000, 1001}, "00:00:00:15"},
      {30, {30000, 1001}, "00:00:01:00"},  {45, {30000, 1001}, "00:00:01:15"},
      {29, {30000, 1001}, "00:00:00:29"},  {25, {25, 1}, "00:00:01:00"},
      {119, {60000, 1001}, "00:00:01:59"}, {23, {24000, 1001}, "00:00:00:23"},
      {24, {24000, 1001}, "00:00:01:00"},  {90000 + 61 * 25 + 7, {25, 1}, "01:01:01:07"},
  };
  for (const Case& c : cases) {
    // Bit 7 of the last byte is clear because it belongs to the picture count: for frame 15 the
    // count's lowest bit lands there and the byte becomes 0xff.
    uint8_t bytes[4] = {0, 0, 0, 0x7f};  // closed_gop, broken_link and the rest set
    WriteGopTimeCode(bytes, c.frame, c.rate);
    EXPECT_EQ(ReadTimeCode(bytes), c.expected) << c.frame;
    EXPECT_EQ(bytes[0] & 0x80, 0) << "drop-frame flag";
    // The buffer starts with this bit at 0, so the writer has to set it itself.
    EXPECT_EQ(bytes[1] & 0x08, 0x08) << "marker bit";
    EXPECT_EQ(bytes[3] & 0x7f, 0x7f) << "low bits of the last byte";
  }
  uint8_t bytes[4] = {};
  // A rate of zero leaves no frames per second to divide by, so it must be refused with an
  // exception.
  EXPECT_THROW(WriteGopTimeCode(bytes, 0, {0, 1}), std::invalid_argument);
}

// A picture double: 12 bytes, a GOP header at byte 0 (or none), a display field count.
struct Picture : qvmpeg::MpegVideoUnit {
  Picture(bool gop, int fields) : gop(gop), fields(fields) {}
  uint8_t* GetBuffer() const override { return const_cast<uint8_t*>(bytes); }
  uint32_t GetSize() const override { return sizeof bytes; }
  int GetTimeFlags() const override { return 0; }
  int64_t GetPTS() const override { return 0; }
  int64_t GetDTS() const override { return 0; }
  int64_t GetPTT() const override { return 0; }
  bool IsFrameStart() const override { return true; }
  bool IsFrameEnd() const override { return true; }
  bool HasSequenceEndCode() const override { return false; }
  int GetSequenceHeaderOffset() const override { return -1; }
  int GetSequenceExtensionOffset() const override { return -1; }
  // The bytes hold a GOP start code in either case; only this offset tells the stamper whether
  // there is a header, and -1 means none.
  int GetGopHeaderOffset() const override { return gop ? 0 : -1; }
  int GetPictureHeaderOffset() const override { return 8; }
  int GetPictureCodingExtensionOffset() const override { return -1; }
  int GetPictureCodingType() const override { return 1; }
  int GetDisplayFieldCount() const override { return fields; }
  int GetPictureStructure() const override { return 3; }
  bool gop;
  int fields;
  // GOP start code, four time-code bytes with only closed_gop (0x40) set, then a picture start
  // code at byte 8, matching the offsets above.
  uint8_t bytes[12] = {0, 0, 1, 0xB8, 0, 0, 0, 0x40, 0, 0, 1, 0};
};

// Of these values the expected codes depend on the frame rate: 30000/1001 counts as 30 frames to
// the second.
struct Info : qvmpeg::MpegVideoInfo {
  int GetStreamType() const override { return 2; }
  int GetBitRate() const override { return 0; }
  int GetBufferSize() const override { return 0; }
  qvvideo::FrameSize GetFrameSize() const override { return {720, 480}; }
  qvvideo::Rational GetFrameRate() const override { return {30000, 1001}; }
  int GetAspectRatioCode() const override { return 2; }
  int GetVbvBufferSize() const override { return 0; }
  bool IsVariableBitRate() const override { return false; }
  int GetProfileAndLevel() const override { return 0x48; }
  int GetFrameMode() const override { return 0; }
  int GetChromaFormat() const override { return 1; }
};

// Overriding GetInfo would hide the base class's other overloads of that name, so the using
// declaration brings them back.
struct PictureSource : tv3test::ListSource<qvmpeg::MpegVideoSource, Picture> {
  using ListSource::ListSource;
  using MpegVideoSource::GetInfo;
  void GetInfo(qvmpeg::MpegElmInfoPtr& info) override { info = new Info; }
};

TEST(TCStamperTest, RepeatedFieldsCountHalfFramesAndOtherPicturesPassUnchanged) {
  // 3-field pictures advance 1.5 frames each; the frame number is the truncated half.
  std::deque<boost::intrusive_ptr<Picture>> pictures = {new Picture(true, 3), new Picture(false, 3),
                                                        new Picture(true, 3), new Picture(false, 2),
                                                        new Picture(true, 3)};
  // The addresses are taken before the deque is moved away; they are compared with the stamper's
  // output to tell a passed-on picture from a copy.
  const std::vector<Picture*> originals = {pictures[0].get(), pictures[1].get(), pictures[2].get(),
                                           pictures[3].get(), pictures[4].get()};
  auto upstream = tv3test::Activated<PictureSource>(std::move(pictures));
  auto stamper = qvgridenc::detail::TCStamper::CreateInstance();
  stamper->Connect(upstream);
  stamper->SafeActivate();
  std::vector<std::string> codes;
  for (size_t i = 0; i < originals.size(); ++i) {
    qvmpeg::MpegVideoUnitPtr unit = stamper->NextTypedUnit();
    ASSERT_TRUE(unit);
    if (!originals[i]->gop) {
      EXPECT_EQ(unit.get(), originals[i]) << "a picture without a GOP header is not copied";
      continue;
    }
    EXPECT_NE(unit->GetBuffer(), originals[i]->bytes) << "the upstream's bytes stay untouched";
    // The top bit is masked off because it belongs to the picture count: frame 3 is odd, so the
    // whole byte there is 0xc0.
    EXPECT_EQ(unit->GetBuffer()[7] & 0x7f, 0x40) << "closed_gop kept";
    EXPECT_EQ(unit->GetDisplayFieldCount(), originals[i]->fields);
    // The GOP header sits at byte 0, so adding 4 steps over its start code to the time code.
    codes.push_back(ReadTimeCode(unit->GetBuffer() + 4));
  }
  EXPECT_FALSE(stamper->NextTypedUnit());
  // Fields before each GOP picture: 0, 6 (3 frames), 11 (5 frames).
  EXPECT_EQ(codes, (std::vector<std::string>{"00:00:00:00", "00:00:00:03", "00:00:00:05"}));
}

// Activates upstream first and inactivates in the opposite order. Pictures without a GOP header
// are pulled as well but add no code to the result.
std::vector<std::string> StampedTimeCodes(const std::string& path) {
  auto reader = tv3test::MakeSource(tv3test::ReadFile(path), 4096);
  auto parser = qvmpeg::MpegVideoParser::CreateInstance();
  parser->Connect(reader);
  auto stamper = qvgridenc::detail::TCStamper::CreateInstance();
  stamper->Connect(parser);
  parser->SafeActivate();
  stamper->SafeActivate();
  std::vector<std::string> codes;
  while (auto unit = stamper->NextTypedUnit())
    if (unit->GetGopHeaderOffset() != -1)
      codes.push_back(ReadTimeCode(unit->GetBuffer() + unit->GetGopHeaderOffset() + 4));
  stamper->SafeInactivate();
  parser->SafeInactivate();
  return codes;
}

// Left as encoded, the second half would start again at 00:00:00:00; the stamper has to go on from
// the 30 pictures before it.
TEST(TCStamperTest, JoinedSegmentsGetContinuousTimeCodes) {
  // Two encodes that each start at time code 0, joined as the grid joins segments.
  const std::string a = tv3test::EnsureMedia(
      "grid_tc_ip.m2v",
      {"-f", "lavfi", "-i", "testsrc=size=176x144:rate=30000/1001:duration=1", "-threads", "1",
       "-c:v", "mpeg2video", "-g", "15", "-bf", "0", "-f", "mpeg2video"});
  ASSERT_FALSE(a.empty());
  std::vector<uint8_t> joined = tv3test::ReadFile(a);
  // A sequence end code between the two would end the stream early.
  if (joined.size() >= 4 && joined[joined.size() - 1] == 0xB7) joined.resize(joined.size() - 4);
  // The file is read again because joined may have lost its last four bytes, and a vector must not
  // be inserted into itself by its own iterators.
  const std::vector<uint8_t> second = tv3test::ReadFile(a);
  joined.insert(joined.end(), second.begin(), second.end());
  tv3test::TempDir tmp;
  const std::string path = tmp.File("joined.m2v");
  ASSERT_TRUE(tv3test::WriteFile(path, joined.data(), joined.size()));

  // 30 pictures per encode, a GOP every 15: 60 pictures in 4 GOPs.
  EXPECT_EQ(StampedTimeCodes(path),
            (std::vector<std::string>{"00:00:00:00", "00:00:00:15", "00:00:01:00", "00:00:01:15"}));
}

}  // namespace
