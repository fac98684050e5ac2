/*
 * Feeds hand-made or ffmpeg-written PES payloads through the audio elements and compares formats,
 * sample bytes and times with known values. A payload source is connected to a parser and, for the
 * PCM formats, the parser to a decoder; they are activated in that order, and units are then
 * pulled from the last element until it returns null. Pulling from the decoder uses up the
 * parser's input, so a check on parser units builds a second parser. Times are in 27 MHz ticks,
 * which makes one 48 kHz sample 562.5 ticks.
 */
#include "qvmpeg/pes_audio.h"

#include <gtest/gtest.h>

#include "es_test_util.h"
#include "pes_test_util.h"
#include "qverror/exceptions.h"

namespace {

std::string Hex(uint8_t v) {
  // Two hex digits, a space and the terminator fill the four bytes exactly.
  char t[4];
  snprintf(t, sizeof t, "%02x ", v);
  return t;
}

using estest::MakePayload;
using estest::MakePayloadSource;

struct LpcmCase {
  const char* name;
  int channels;
  int rate;
  const char* sample_fmt;  // ffmpeg input format picks 16 or 24 bits
  int bits;
  // Expected speaker bits: 3 is front left and right, 4 is front centre alone, 0x3F is the six
  // speakers of 5.1.
  int mask;
};

class LpcmMedia : public ::testing::TestWithParam<LpcmCase> {};

// ffmpeg writes the DVD stream; its own pcm_dvd decode is the reference, byte for byte.
TEST_P(LpcmMedia, DecodesBitExactAgainstFfmpeg) {
  const LpcmCase& c = GetParam();
  const std::string vob =
      tv3test::EnsureMedia(c.name, {"-f", "lavfi", "-i", "sine=frequency=997:duration=0.7", "-af",
                                    "aformat=sample_fmts=" + std::string(c.sample_fmt), "-ac",
                                    std::to_string(c.channels), "-ar", std::to_string(c.rate),
                                    "-c:a", "pcm_dvd", "-f", "dvd"});
  ASSERT_FALSE(vob.empty());
  tv3test::TempDir tmp;
  const std::string ref = tmp.File("ref.raw");
  // The decoder puts 24-bit samples in the top of 4-byte little-endian containers with a zero low
  // byte, the same layout ffmpeg gives as s32le, so the two outputs can be compared directly.
  const std::string codec = c.bits == 16 ? "pcm_s16le" : "pcm_s32le";
  ASSERT_EQ(0, tv3test::Run({"ffmpeg", "-v", "error", "-i", vob, "-c:a", codec, "-f",
                             c.bits == 16 ? "s16le" : "s32le", ref}));
  const std::vector<uint8_t> expected = tv3test::ReadFile(ref);
  ASSERT_FALSE(expected.empty());

  // DVD LPCM travels in private stream 1 (0xBD), and 0xA0 is the substream id of the first LPCM
  // track.
  auto payloads = estest::SplitProgramStream(tv3test::ReadFile(vob), 0xBD, 0xA0);
  ASSERT_GT(payloads.size(), 2u);
  const int64_t first_pts = payloads.front()->GetPacket()->GetPTS();
  auto parser = qvmpeg::VobPcmParser::CreateInstance();
  parser->Connect(MakePayloadSource(payloads));
  auto decoder = qvmpeg::VobPcmDecoder::CreateInstance();
  decoder->Connect(parser);
  parser->SafeActivate();
  decoder->SafeActivate();
  // Format details are read before any unit is pulled, so they have to be available once
  // activation is done.
  auto info = qvmpeg::InfoAs<qvmpeg::VobPcmInfo>(*parser);
  ASSERT_TRUE(info);
  EXPECT_EQ(info->GetStreamType(), 0x801);
  EXPECT_EQ(info->GetChannels(), c.channels);
  EXPECT_EQ(info->GetSampleRate(), c.rate);
  EXPECT_EQ(info->GetBitsPerSample(), c.bits);
  auto format = decoder->GetPcmInfo();
  ASSERT_TRUE(format);
  EXPECT_EQ(format->GetContainerSize(), c.bits == 16 ? 2 : 4);
  EXPECT_EQ(format->GetChannelMask(), c.mask);
  std::vector<uint8_t> got;
  while (auto u = decoder->NextTypedUnit()) {
    // The step counts samples, not bytes. For mono, channel 1 is just the address one container
    // further on; it is compared, not read through.
    EXPECT_EQ(u->GetChannelStep(0), c.channels);
    EXPECT_EQ(u->GetChannelData(1), u->GetBuffer() + format->GetContainerSize());
    got.insert(got.end(), u->GetBuffer(), u->GetBuffer() + u->GetSize());
  }
  EXPECT_EQ(got.size(), expected.size());
  // This says only whether the streams differ; the loop below finds where.
  EXPECT_TRUE(got == expected);
  for (size_t i = 0; i < std::min(got.size(), expected.size()); ++i)
    if (got[i] != expected[i]) {
      std::string a, b;
      // Shows the 48-byte row holding the difference. 48 is a multiple of every frame size used
      // here (2, 4, 8 and 12 bytes), so a row starts on a frame boundary.
      for (size_t k = i - (i % 48); k < i - (i % 48) + 48 && k < got.size(); ++k) {
        a += Hex(got[k]);
        b += Hex(expected[k]);
      }
      ADD_FAILURE() << "first difference at byte " << i << "\n" << a << "\n" << b;
      break;
    }

  // Times: first unit at its packet's PTS; units without a PTS follow on from the last.
  auto p2 = qvmpeg::VobPcmParser::CreateInstance();
  // The decoder has already drained the first parser, so the file is split again for a fresh one.
  p2->Connect(MakePayloadSource(estest::SplitProgramStream(tv3test::ReadFile(vob), 0xBD, 0xA0)));
  p2->SafeActivate();
  auto u = p2->NextTypedUnit();
  ASSERT_TRUE(u);
  EXPECT_EQ(u->GetPTS(), first_pts);
  EXPECT_EQ(u->GetTimeFlags() & 1, 1);
}

// Tests are named by index because gtest allows only letters, digits and underscores in names, and
// the file names contain dots.
INSTANTIATE_TEST_SUITE_P(Streams, LpcmMedia,
                         ::testing::Values(LpcmCase{"es_lpcm_16_2_48.vob", 2, 48000, "s16", 16, 3},
                                           LpcmCase{"es_lpcm_16_1_96.vob", 1, 96000, "s16", 16, 4},
                                           LpcmCase{"es_lpcm_24_2_48.vob", 2, 48000, "s32", 24, 3},
                                           LpcmCase{"es_lpcm_16_6_48.vob", 6, 48000, "s16", 16,
                                                    0x3F}),
                         [](const auto& i) { return std::to_string(i.index); });

// Builds a payload with the 7-byte LPCM header in front of the samples. In the format byte, bits
// 7-6 give the sample size, bits 5-4 the rate and bits 2-0 the channel count less one. For
// example, 0x91 is binary 10 01 0 001: 24 bits, 96 kHz, 2 channels.
std::vector<uint8_t> LpcmPayload(uint8_t format, const std::vector<uint8_t>& samples) {
  std::vector<uint8_t> v = {0xA0, 0x01, 0x00, 0x04, 0x00, format, 0x80};
  v.insert(v.end(), samples.begin(), samples.end());
  return v;
}

TEST(VobPcmParser, FormatByteAndCarriedTimes) {
  // Bit rate is rate × channels × bits, so 0x45 gives 48000 × 6 × 20 = 5760000. 0xC1 has both size
  // bits set and is expected to read as 16 bits.
  struct Case {
    uint8_t b5;
    int rate, channels, bits, bit_rate;
  } cases[] = {{0x01, 48000, 2, 16, 1536000},
               {0x91, 96000, 2, 24, 4608000},
               {0xC1, 48000, 2, 16, 1536000},
               {0x45, 48000, 6, 20, 5760000}};
  for (const Case& c : cases) {
    auto parser = qvmpeg::VobPcmParser::CreateInstance();
    parser->Connect(
        MakePayloadSource({MakePayload(LpcmPayload(c.b5, std::vector<uint8_t>(120)), 2, 1000)}));
    parser->SafeActivate();
    auto info = qvmpeg::InfoAs<qvmpeg::VobPcmInfo>(*parser);
    ASSERT_TRUE(info);
    EXPECT_EQ(info->GetSampleRate(), c.rate);
    EXPECT_EQ(info->GetChannels(), c.channels);
    EXPECT_EQ(info->GetBitsPerSample(), c.bits);
    EXPECT_EQ(info->GetBitRate(), c.bit_rate);
  }
  // 2008 sample bytes of 16-bit stereo: 502 samples, 282375 ticks.
  const auto samples = std::vector<uint8_t>(2008);
  auto parser = qvmpeg::VobPcmParser::CreateInstance();
  // The second argument holds the PTS flags: 2 means a PTS is present, 0 none. The short payload
  // gives no unit, and neither does the second, since no time is known yet to carry on from. After
  // that, a payload without a PTS starts where the previous unit ends, and a new PTS replaces the
  // running time even across a gap.
  parser->Connect(MakePayloadSource({MakePayload({1, 2, 3}, 2, 5),  // shorter than its header
                                     MakePayload(LpcmPayload(0x01, samples), 0),
                                     MakePayload(LpcmPayload(0x01, samples), 2, 900000),
                                     MakePayload(LpcmPayload(0x01, samples), 0),
                                     MakePayload(LpcmPayload(0x01, samples), 2, 5000000),
                                     MakePayload(LpcmPayload(0x01, samples), 0)}));
  parser->SafeActivate();
  std::vector<int64_t> pts;
  while (auto u = parser->NextTypedUnit()) {
    EXPECT_EQ(u->GetSize(), 2008u);
    EXPECT_TRUE(u->GetTimeFlags() & 1);
    pts.push_back(u->GetPTS());
  }
  EXPECT_EQ(pts, (std::vector<int64_t>{900000, 900000 + 282375, 5000000, 5000000 + 282375}));
}

// 16-bit samples only have their bytes swapped. Wider ones come in groups of two frames: first the
// high 16 bits of each sample, then the low bits. With 24-bit mono, AA BB and EE become 00 EE BB
// AA. With 20-bit mono the two samples share the last byte: 5A gives its high nibble to the first,
// as 50, and its low nibble to the second, as A0.
TEST(VobPcmDecoder, SampleLayouts) {
  struct Case {
    uint8_t b5;
    std::vector<uint8_t> in;
    std::vector<uint8_t> out;
  } cases[] = {
      {0x01, {0x12, 0x34, 0x56, 0x78}, {0x34, 0x12, 0x78, 0x56}},
      {0x80,
       {0xAA, 0xBB, 0xCC, 0xDD, 0xEE, 0xFF},
       {0x00, 0xEE, 0xBB, 0xAA, 0x00, 0xFF, 0xDD, 0xCC}},
      {0x40, {0xAA, 0xBB, 0xCC, 0xDD, 0x5A}, {0x00, 0x50, 0xBB, 0xAA, 0x00, 0xA0, 0xDD, 0xCC}},
  };
  for (const Case& c : cases) {
    auto parser = qvmpeg::VobPcmParser::CreateInstance();
    parser->Connect(MakePayloadSource({MakePayload(LpcmPayload(c.b5, c.in), 2, 0)}));
    auto decoder = qvmpeg::VobPcmDecoder::CreateInstance();
    decoder->Connect(parser);
    parser->SafeActivate();
    decoder->SafeActivate();
    auto u = decoder->NextTypedUnit();
    ASSERT_TRUE(u);
    EXPECT_EQ(std::vector<uint8_t>(u->GetBuffer(), u->GetBuffer() + u->GetSize()), c.out);
    EXPECT_FALSE(decoder->NextTypedUnit());
    // Asking again after the end must still give null.
    EXPECT_FALSE(decoder->NextTypedUnit());
  }
}

TEST(VobPcmDecoder, OutputUnitsCloseOnWholeGroups) {
  // 20-bit, 3 channels: groups of 15 bytes; inputs of 10 bytes close every third input.
  std::deque<boost::intrusive_ptr<estest::TestPayload>> in;
  for (int i = 0; i < 7; ++i)
    in.push_back(MakePayload(LpcmPayload(0x42, std::vector<uint8_t>(10)), 2, i));
  auto parser = qvmpeg::VobPcmParser::CreateInstance();
  parser->Connect(MakePayloadSource(in));
  auto decoder = qvmpeg::VobPcmDecoder::CreateInstance();
  decoder->Connect(parser);
  parser->SafeActivate();
  decoder->SafeActivate();
  // The seventh input is left alone and still produces a unit, of size 0. An empty unit is
  // therefore not the end of the stream; only null is.
  std::vector<uint32_t> sizes;
  while (auto u = decoder->NextTypedUnit()) sizes.push_back(u->GetSize());
  // 30 bytes = 2 groups = 4 frames × 3 × 4 bytes; the last 10 bytes hold no whole group.
  EXPECT_EQ(sizes, (std::vector<uint32_t>{48, 48, 0}));
}

TEST(VobPcm, ActivationWithoutSource) {
  EXPECT_THROW(qvmpeg::VobPcmParser::CreateInstance()->SafeActivate(), std::logic_error);
  EXPECT_THROW(qvmpeg::VobPcmDecoder::CreateInstance()->SafeActivate(), std::logic_error);
  auto parser = qvmpeg::VobPcmParser::CreateInstance();
  // An empty source is not an error: both elements activate and the first pull returns null.
  parser->Connect(MakePayloadSource({}));
  auto decoder = qvmpeg::VobPcmDecoder::CreateInstance();
  decoder->Connect(parser);
  parser->SafeActivate();
  decoder->SafeActivate();
  EXPECT_FALSE(decoder->NextTypedUnit());
}

TEST(Vela8ChPcm, UnitsAndChannelLayout) {
  // One frame is 8 channels × 4 bytes = 32 bytes, so 6144 bytes make 192 samples per channel.
  std::vector<uint8_t> payload(6144);
  for (size_t i = 0; i < payload.size(); ++i) payload[i] = static_cast<uint8_t>(i);
  auto parser = qvmpeg::Vela8ChPcmParser::CreateInstance();
  parser->Connect(MakePayloadSource(
      {MakePayload(payload, 2, 1000), MakePayload(std::vector<uint8_t>(100), 0)}));
  auto decoder = qvmpeg::Vela8ChPcmDecoder::CreateInstance();
  decoder->Connect(parser);
  parser->SafeActivate();
  decoder->SafeActivate();
  auto info = qvmpeg::InfoAs<qvmpeg::Vela8ChPcmInfo>(*parser);
  ASSERT_TRUE(info);
  EXPECT_EQ(info->GetStreamType(), 0x83);
  EXPECT_EQ(info->GetBitRate(), 1536000);
  EXPECT_EQ(info->GetBufferSize(), 6144);
  auto format = decoder->GetPcmInfo();
  EXPECT_EQ(format->GetChannels(), 8);
  EXPECT_EQ(format->GetBitsPerSample(), 24);
  EXPECT_EQ(format->GetContainerSize(), 4);
  EXPECT_EQ(format->GetChannelMask(), 0);
  EXPECT_EQ(format->GetSampleRate(), 48000);
  auto pcm = decoder->NextTypedUnit();
  ASSERT_TRUE(pcm);
  EXPECT_EQ(pcm->GetSampleCount(), 192);
  const uint8_t* base = pcm->GetChannelData(0);
  // Byte offsets within a frame: channels 4 and 5 are swapped against their stored order, and so
  // are 6 and 7.
  const int offsets[8] = {0, 4, 8, 12, 20, 16, 28, 24};
  for (int c = 0; c < 8; ++c) EXPECT_EQ(pcm->GetChannelData(c) - base, offsets[c]);
  EXPECT_EQ(pcm->GetChannelStep(0), 8);

  auto p2 = qvmpeg::Vela8ChPcmParser::CreateInstance();
  p2->Connect(MakePayloadSource(
      {MakePayload(payload, 2, 1000), MakePayload(std::vector<uint8_t>(100), 0)}));
  p2->SafeActivate();
  auto a = p2->NextTypedUnit();
  auto b = p2->NextTypedUnit();
  ASSERT_TRUE(a && b);
  // The payload's PTS plus the unit's own length: 192 samples × 562.5 = 108000 ticks.
  EXPECT_EQ(a->GetPTT(), 1000 + 108000);
  EXPECT_EQ(a->GetTimeFlags(), 1);
  // 100 bytes hold three whole 32-byte frames; the last 4 bytes do not count.
  EXPECT_EQ(b->GetSampleCount(), 3u);
  EXPECT_EQ(b->GetTimeFlags(), 0);
  // Without a PTS nothing is carried over from the unit before, unlike in VobPcmParser: the value
  // is the bare length of 3 samples, 1687.5 cut to 1687.
  EXPECT_EQ(b->GetPTT(), 3 * 27000000 / 48000);
}

TEST(AstraAn0073Parser, FillsMissingFramesWithinBound) {
  // t is one second, and f is one frame at 30000/1001 frames per second: 27000000 × 1001 / 30000 =
  // 900900 ticks.
  const int64_t t = 90000 * 300, f = 900900;
  auto parser = qvmpeg::AstraAn0073Parser::CreateInstance();
  parser->Connect(MakePayloadSource(
      {MakePayload({1, 2, 3}, 2, t), MakePayload({4}, 2, t + f), MakePayload({5}, 2, t + 4 * f),
       MakePayload({6}, 2, t + 5 * f + 1000), MakePayload({7}, 2, t + 5 * f + 1000),
       // a corrupt jump of hours: no flood of filler units
       MakePayload({8}, 2, t + 5 * f + 1000 + 40000 * f), MakePayload({9}, 0)}));
  parser->SafeActivate();
  auto info = qvmpeg::InfoAs<qvmpeg::AstraAn0073Info>(*parser);
  ASSERT_TRUE(info);
  EXPECT_EQ(info->GetStreamType(), 0x803);
  EXPECT_EQ(info->GetBitRate(), 720000);
  EXPECT_EQ(info->GetBufferSize(), 6000);
  struct Out {
    int64_t pts;
    uint32_t size;
  };
  // The 5-byte units are fillers, one per f missing between two inputs. A step of exactly f needs
  // none; the step from t + 4f to t + 5f + 1000 is longer than f, so one goes in at t + 5f. A
  // repeated PTS passes through unchanged.
  const std::vector<Out> expected = {{t, 3},
                                     {t + f, 1},
                                     {t + 2 * f, 5},
                                     {t + 3 * f, 5},
                                     {t + 4 * f, 1},
                                     {t + 5 * f, 5},
                                     {t + 5 * f + 1000, 1},
                                     {t + 5 * f + 1000, 1},
                                     {t + 5 * f + 1000 + 40000 * f, 1}};
  for (const Out& o : expected) {
    auto u = parser->NextTypedUnit();
    ASSERT_TRUE(u);
    EXPECT_EQ(u->GetPTS(), o.pts);
    EXPECT_EQ(u->GetSize(), o.size);
    EXPECT_EQ(u->GetTimeFlags(), 1);
  }
  // The last payload has no PTS, which this parser refuses. The throw also consumes that payload,
  // so the next call finds the end of the source.
  EXPECT_THROW(parser->NextTypedUnit(), qverror::StreamComponentNotFoundException);
  EXPECT_FALSE(parser->NextTypedUnit());
}

}  // namespace
