// SMPTE 302M parser and PCM converter: header vectors, unit geometry, refusals, and streams
// ffmpeg wrote, decoded bit for bit like ffmpeg's own decoder.
#include "qvaes3/smpte302m.h"

#include <gtest/gtest.h>

#include "pes_doubles.h"
#include "qverror/exceptions.h"
#include "qvmpeg/packet_to_payload.h"
#include "tv3test/support.h"

namespace {

using aes3test::MakePacket;

// Packs the four-byte data header: the size goes high byte first, the channel code into the top
// two bits of the third byte and the width code into bits 4 and 5 of the fourth. Header(8010, 0,
// 0) gives 1F 4A 00 00. Channel codes 0 to 3 mean 2, 4, 6 and 8 channels; width codes 0 to 2 mean
// 16, 20 and 24 bits.
std::vector<uint8_t> Header(uint16_t packet_size, int channel_code, int bits_code) {
  return {uint8_t(packet_size >> 8), uint8_t(packet_size), uint8_t(channel_code << 6),
          uint8_t(bits_code << 4)};
}

// packet_size is written as given and never checked against the length of audio, so a test can
// announce one size and carry another.
std::vector<uint8_t> Body(uint16_t packet_size, int channel_code, int bits_code,
                          const std::vector<uint8_t>& audio) {
  std::vector<uint8_t> b = Header(packet_size, channel_code, bits_code);
  b.insert(b.end(), audio.begin(), audio.end());
  return b;
}

// Only the packet list is activated here. The parser comes back connected but inactive, so the
// caller decides when SafeActivate runs and can check how it fails.
qvaes3::Smpte302mParserPtr ParserOver(std::deque<boost::intrusive_ptr<aes3test::Packet>> packets) {
  auto parser = qvaes3::Smpte302mParser::CreateInstance();
  parser->Connect(aes3test::Activated<aes3test::PacketList>(std::move(packets)));
  return parser;
}

// Refused rows still need their real channels and bits, because the expected error text is built
// from them; their bit_rate is not looked at.
struct InfoCase {
  uint16_t packet_size;
  int channel_code, bits_code;
  int channels, bits, mode;  // mode -1: refused
  int bit_rate;
};

// A frame of one sample per channel takes (bits + 4) * channels / 8 bytes, as four flag bits go
// with each sample. The mode follows from packet size over frame size, rounded down: 8007 / 5
// gives 1601 samples, mode 0. The bit rate counts the flag bits too: 48000 * 4 channels * 20 bits
// is 3840000.
TEST(Smpte302mInfo, HeaderVectors) {
  const InfoCase cases[] = {
      {16000, 1, 0, 4, 16, 0, 3840000},  // 1600 samples
      {8007, 0, 0, 2, 16, 0, 1920000},   // 1601, remainder dropped
      {8010, 0, 0, 2, 16, 0, 1920000},   // 1602
      {9600, 0, 0, 2, 16, 1, 1920000},   // 1920: 25 fps
      {10010, 0, 0, 2, 16, 2, 1920000},  // 2002: 23.976 fps
      {46080, 3, 1, 8, 20, 1, 9216000},  // 1920 at 8 channels, 20 bits
      {42042, 2, 2, 6, 24, 2, 8064000},  // 2002 at 6 channels, 24 bits
      {8000, 0, 1, 2, 20, -1, 0},        // 1333
      {10000, 0, 0, 2, 16, -1, 0},       // 2000: 24 fps exactly
      {4800, 0, 0, 2, 16, -1, 0},        // 960: 50 fps
      {5120, 0, 0, 2, 16, -1, 0},        // 1024: ffmpeg's default
  };
  for (const InfoCase& c : cases) {
    SCOPED_TRACE(c.packet_size);
    const std::vector<uint8_t> h = Header(c.packet_size, c.channel_code, c.bits_code);
    if (c.mode < 0) {
      try {
        // The constructor itself must throw. FAIL() returns from the test, so a wrongly accepted
        // row also ends the rest of the table.
        qvaes3::detail::Smpte302mInfo info(h.data());
        FAIL() << "accepted";
      } catch (const qverror::InvalidStreamParamException& e) {
        EXPECT_EQ(e.GetParameterName(), "audio_packet_size");
        EXPECT_EQ(e.GetValue(), std::to_string(c.packet_size));
        // The sizes that would have fitted, in bytes of this width and channel count.
        const int frame = (c.bits + 4) * c.channels / 8;
        // The upper end is one byte short of 1603 frames because the division drops a remainder:
        // for two channels of 16 bits the range reads 8000 to 8014, and 8014 / 5 is still 1602.
        EXPECT_NE(e.GetExpectedValue().find(std::to_string(1600 * frame) + " to " +
                                            std::to_string(1603 * frame - 1)),
                  std::string::npos)
            << e.GetExpectedValue();
        EXPECT_NE(e.GetExpectedValue().find(std::to_string(1920 * frame)), std::string::npos);
        EXPECT_NE(e.GetExpectedValue().find(std::to_string(2002 * frame)), std::string::npos);
        EXPECT_NE(std::string(e.what()).find(
                      "failed to get video frame mode for smpte302m. audio_packet_size = " +
                      std::to_string(c.packet_size) + ", sample bits = " + std::to_string(c.bits) +
                      ", channels = " + std::to_string(c.channels)),
                  std::string::npos)
            << e.what();
      }
      continue;
    }
    qvaes3::detail::Smpte302mInfo info(h.data());
    EXPECT_EQ(info.GetChannels(), c.channels);
    EXPECT_EQ(info.GetBitsPerSample(), c.bits);
    EXPECT_EQ(info.GetVideoFrameMode(), c.mode);
    EXPECT_EQ(info.GetBitRate(), c.bit_rate);
    EXPECT_EQ(info.GetStreamType(), 6);
    EXPECT_EQ(info.GetBufferSize(), 65024);
    EXPECT_EQ(info.GetSampleRate(), 48000);
  }
}

// Width code 3 stands for no sample width, so it has to be refused with the same exception type as
// a packet size that fits no mode.
TEST(Smpte302mInfo, ReservedWidthRefused) {
  const std::vector<uint8_t> h = Header(8010, 0, 3);
  EXPECT_THROW(qvaes3::detail::Smpte302mInfo info(h.data()), qverror::InvalidStreamParamException);
}

// The 18 bytes skipped are nine fixed PES header bytes, five bytes of PTS and the four-byte data
// header; the test writes them as 13 + 5.
TEST(Smpte302mParser, UnitPointsIntoPacketAfterHeaders) {
  std::vector<uint8_t> audio(1920);
  for (size_t i = 0; i < audio.size(); ++i) audio[i] = uint8_t(i * 7);
  // 8010 announces 1602 samples; the data need not be that long for the header to hold.
  auto packet = MakePacket(Body(8010, 0, 0, audio), true, 123456, 5);
  auto parser = ParserOver({packet});
  parser->SafeActivate();
  auto unit = parser->NextTypedUnit();
  ASSERT_TRUE(unit);
  EXPECT_EQ(unit->GetSize(), packet->GetSize() - 13 - 5);
  // Comparing addresses, not contents, shows that the unit is a view into the packet's own memory
  // and that nothing was copied.
  EXPECT_EQ(unit->GetBuffer(), packet->GetBuffer() + 13 + 5);
  EXPECT_EQ(unit->GetTimeFlags(), 1);
  EXPECT_EQ(unit->GetPTS(), 123456);
  EXPECT_EQ(unit->GetDTS(), 0);
  EXPECT_EQ(unit->GetPTT(), 0);
  // The count comes from the bytes that are present, 1920 / 5 = 384, and not from the 1602 samples
  // the header announces.
  EXPECT_EQ(unit->GetSampleCount(), 1920u / 5u);
  EXPECT_EQ(parser->GetInfo()->GetChannels(), 2);
  EXPECT_FALSE(parser->NextTypedUnit());
}

// Activation already reads the first packet to learn the format, so an empty source, a first
// packet without PTS and a parser without a source all fail here and not at the first pull.
TEST(Smpte302mParser, ActivationFailures) {
  {
    auto parser = ParserOver({});
    EXPECT_THROW(parser->SafeActivate(), qverror::StreamTooShortException);
    EXPECT_FALSE(parser->IsActive());
  }
  {
    // A first packet without PTS fails with the PTS message, not as too short.
    auto parser = ParserOver({MakePacket(Body(8010, 0, 0, {}), false)});
    // Catch clauses are tried in order, so the too-short type stands first: it would be reported
    // as such even if the second clause could catch it as well.
    try {
      parser->SafeActivate();
      FAIL();
    } catch (const qverror::StreamTooShortException&) {
      FAIL() << "too short";
    } catch (const qverror::InvalidStreamException& e) {
      EXPECT_NE(std::string(e.what()).find("SMPTE302m packet does not have PTS value. It "
                                           "violates the specification. (5.10)."),
                std::string::npos);
    }
  }
  {
    auto parser = qvaes3::Smpte302mParser::CreateInstance();
    EXPECT_THROW(parser->SafeActivate(), std::logic_error);
  }
}

// Each of the three packets breaks at a different depth, so every length has to be checked before
// the bytes behind it are read.
TEST(Smpte302mParser, ShortPacketsRefusedWithoutReadingPast) {
  // Header length pointing beyond the packet, a payload shorter than the data header, and a
  // packet cut inside its PES header.
  std::vector<boost::intrusive_ptr<aes3test::Packet>> bad = {
      new aes3test::Packet({0, 0, 1, 0xBD, 0, 0, 0x80, 0x80, 200, 1, 2, 3, 4, 5}, 2, 0, 9),
      MakePacket({0x1F, 0x4A, 0x00}, true),
      new aes3test::Packet({0, 0, 1, 0xBD, 0, 0, 0x80, 0x80}, 2, 0, 8),
  };
  // The first packet claims 200 header bytes but has 14 in all, the second has three of the four
  // data header bytes, and the third stops after eight bytes, just before the header length byte.
  for (auto& p : bad) {
    auto parser = ParserOver({p});
    EXPECT_THROW(parser->SafeActivate(), qverror::InvalidStreamException);
  }
  // A bad packet in mid-stream is consumed; the next pull goes on after it.
  auto parser = ParserOver({MakePacket(Body(8010, 0, 0, {}), true, 1),
                            MakePacket(Body(8010, 0, 0, {}), false),
                            MakePacket(Body(8010, 0, 0, {}), true, 3)});
  // The packet read during activation is not lost: the first pull below returns it as a unit.
  parser->SafeActivate();
  EXPECT_TRUE(parser->NextTypedUnit());
  // Unlike a data header that does not fit, a missing PTS in mid-stream throws. The parser stays
  // usable, and the pull after it must return the packet with PTS 3, neither the bad one again nor
  // the end of the stream.
  EXPECT_THROW(parser->NextTypedUnit(), qverror::InvalidStreamException);
  auto third = parser->NextTypedUnit();
  ASSERT_TRUE(third);
  EXPECT_EQ(third->GetPTS(), 3);
}

// Once the first packet has set the stream's format, a packet whose data header does not fit
// it becomes silence in that format, as long as the packet's own samples; the stream goes on.
TEST(Smpte302mParser, MidStreamHeaderThatDoesNotFitBecomesSilence) {
  // Each count follows from the packet's own layout where that can be read: 19200 / 10 bytes for
  // four channels, 13440 / 7 for 24 bits. With a damaged size or a reserved width, the 9600 bytes
  // present are divided by the stream's own 5-byte frame. All four come to 1920.
  struct Case {
    const char* what;
    std::vector<uint8_t> body;
    uint32_t samples;  // of silence, 2 channels of 16 bits
  } cases[] = {
      {"damaged packet size", Body(0xFFFF, 0, 0, std::vector<uint8_t>(9600, 0x5A)), 1920},
      {"four channels for a stretch", Body(19200, 1, 0, std::vector<uint8_t>(19200, 0x5A)), 1920},
      {"24 bits for a stretch", Body(13440, 0, 2, std::vector<uint8_t>(13440, 0x5A)), 1920},
      {"reserved width", Body(9600, 0, 3, std::vector<uint8_t>(9600, 0x5A)), 1920},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    // Both input kinds run through the same checks, as packets and as payloads wrapping those
    // packets, since the replacement by silence must not depend on which one is connected.
    for (bool payloads : {false, true}) {
      std::deque<boost::intrusive_ptr<aes3test::Packet>> packets = {
          MakePacket(Body(9600, 0, 0, std::vector<uint8_t>(9600, 0x11)), true, 1000),
          MakePacket(c.body, true, 2000),
          MakePacket(Body(9600, 0, 0, std::vector<uint8_t>(9600, 0x11)), true, 3000)};
      auto parser = qvaes3::Smpte302mParser::CreateInstance();
      if (payloads) {
        std::deque<boost::intrusive_ptr<aes3test::Payload>> list;
        for (auto& p : packets) list.push_back(new aes3test::Payload(p));
        parser->Connect(aes3test::Activated<aes3test::PayloadList>(std::move(list)));
      } else {
        parser->Connect(aes3test::Activated<aes3test::PacketList>(std::move(packets)));
      }
      parser->SafeActivate();
      ASSERT_TRUE(parser->NextTypedUnit());
      auto silent = parser->NextTypedUnit();
      ASSERT_TRUE(silent);
      // The silent unit keeps the PTS of the packet it replaces, so the timeline has no gap, while
      // its info stays that of the first packet: 9600 / 5 = 1920 samples, mode 1.
      EXPECT_EQ(silent->GetPTS(), 2000);
      EXPECT_EQ(silent->GetInfo()->GetChannels(), 2);
      EXPECT_EQ(silent->GetInfo()->GetBitsPerSample(), 16);
      EXPECT_EQ(silent->GetInfo()->GetVideoFrameMode(), 1);
      EXPECT_EQ(silent->GetSampleCount(), c.samples);
      // The replaced packets are filled with 0x5A, so audio bytes let through by mistake would
      // show up as non-zero.
      const uint8_t* b = silent->GetBuffer();
      EXPECT_TRUE(std::all_of(b, b + silent->GetSize(), [](uint8_t x) { return x == 0; }));
      auto third = parser->NextTypedUnit();
      ASSERT_TRUE(third);
      EXPECT_EQ(third->GetPTS(), 3000);
      EXPECT_FALSE(parser->NextTypedUnit());
    }
  }
}

// The two sources differ in PTS and channel count, 1 and two channels against 777 and four, so the
// unit itself tells which of them was read.
TEST(Smpte302mParser, PayloadSourceWinsAndGivesItsPacketsPts) {
  auto parser = qvaes3::Smpte302mParser::CreateInstance();
  auto packets =
      aes3test::Activated<aes3test::PacketList>(std::deque<boost::intrusive_ptr<aes3test::Packet>>{
          MakePacket(Body(8010, 0, 0, {}), true, 1)});
  auto payloads = aes3test::Activated<aes3test::PayloadList>(
      std::deque<boost::intrusive_ptr<aes3test::Payload>>{
          new aes3test::Payload(MakePacket(Body(19200, 1, 0, {}), true, 777))});
  parser->Connect(packets);
  parser->Connect(payloads);
  std::vector<qvstream::ElementPtr> sources;
  parser->GetSources(sources);
  ASSERT_EQ(sources.size(), 1u);
  // The cast brings the payload list to the same base class that GetSources returns, so the two
  // pointers can be compared for identity.
  EXPECT_EQ(sources[0].get(), static_cast<qvstream::Element*>(payloads.get()));
  parser->SafeActivate();
  auto unit = parser->NextTypedUnit();
  ASSERT_TRUE(unit);
  EXPECT_EQ(unit->GetPTS(), 777);
  EXPECT_EQ(unit->GetInfo()->GetChannels(), 4);
  // The packet source must not be touched at all; pulling from it and dropping the result would
  // also be wrong.
  EXPECT_EQ(packets->pulls, 0);
}

// Decodes one hand-made group of the given width and returns the two samples as stored.
std::pair<uint32_t, uint32_t> DecodeGroup(int bits_code, const std::vector<uint8_t>& group) {
  // Announces 1602 samples of this group size so that activation finds a valid mode, 8010 for a
  // 5-byte group or 11214 for a 7-byte one, although the packet carries a single group.
  const uint16_t size = uint16_t(1602 * group.size());
  auto parser = ParserOver({MakePacket(Body(size, 0, bits_code, group), true)});
  auto pcm = qvaes3::Smpte302mToPcm::CreateInstance();
  pcm->Connect(parser);
  parser->SafeActivate();
  pcm->SafeActivate();
  auto unit = pcm->NextTypedUnit();
  EXPECT_TRUE(unit);
  // The ASSERT macros need a function that returns void, so a missing unit is recorded by
  // EXPECT_TRUE and then left by hand before it is dereferenced.
  if (!unit) return {};
  EXPECT_EQ(unit->GetSampleCount(), 1);
  const uint8_t* p = unit->GetBuffer();
  // 16-bit samples are stored in two bytes each, low byte first; the wider ones take four bytes
  // each and go through word below.
  if (bits_code == 0) return {p[0] | p[1] << 8, p[2] | p[3] << 8};
  // The top byte is made unsigned before the shift, because shifting a value of 0x80 or more by 24
  // would not fit a signed int.
  auto word = [](const uint8_t* q) {
    return uint32_t(q[0] | q[1] << 8 | q[2] << 16) | uint32_t(q[3]) << 24;
  };
  return {word(p), word(p + 4)};
}

// Audio bits arrive lowest first, so each byte is mirrored: 0x80 in the first byte becomes bit 0
// of the first sample. At 16 bits the last byte holds bits 12 to 15 of the second sample in its
// high half, hence 0x80 gives 0x1000 and 0x10 gives 0x8000, and flags in its low half. Samples of
// 20 and 24 bits sit at the top of a 32-bit word with zeros below.
TEST(Smpte302mToPcm, PairVectors) {
  struct Case {
    int bits_code;
    std::vector<uint8_t> group;
    uint32_t first, second;
  };
  const Case cases[] = {
      {0, {0x80, 0, 0, 0, 0}, 0x0001, 0x0000},
      {0, {0, 0, 0, 0, 0x80}, 0x0000, 0x1000},
      {0, {0, 0, 0, 0, 0x10}, 0x0000, 0x8000},  // the second sample's sign bit
      {0, {0, 0, 0, 0, 0x08}, 0x0000, 0x0000},  // a flag bit
      {0, {0, 0, 0xF0, 0, 0x0F}, 0x0000, 0x0000},
      {2, {0xFF, 0xFF, 0xFF, 0x0F, 0xFF, 0xFF, 0xF0}, 0xFFFFFF00, 0xFFFFFF00},
      {1, {0xFF, 0xFF, 0xF0, 0xFF, 0xFF, 0xF0}, 0xFFFFF000, 0xFFFFF000},
      {1, {0, 0, 0x0F, 0, 0, 0x0F}, 0, 0},  // only flag bits
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(testing::Message()
                 << "bits code " << c.bits_code << " first byte " << int(c.group[0]));
    const auto got = DecodeGroup(c.bits_code, c.group);
    EXPECT_EQ(got.first, c.first);
    EXPECT_EQ(got.second, c.second);
  }
}

TEST(Smpte302mToPcm, FrameLayoutAndTrailingBytes) {
  // Eight channels at 20 bits: 24-byte frames; 10 trailing bytes are ignored.
  std::vector<uint8_t> audio(1920 * 24 + 10, 0);
  auto parser = ParserOver({MakePacket(Body(46080, 3, 1, audio), true)});
  auto pcm = qvaes3::Smpte302mToPcm::CreateInstance();
  pcm->Connect(parser);
  parser->SafeActivate();
  pcm->SafeActivate();
  auto info = pcm->GetPcmInfo();
  EXPECT_EQ(info->GetChannels(), 8);
  EXPECT_EQ(info->GetBitsPerSample(), 20);
  EXPECT_EQ(info->GetContainerSize(), 4);
  EXPECT_EQ(info->GetChannelMask(), 0);
  EXPECT_EQ(info->GetFormatTag(), 1);
  auto unit = pcm->NextTypedUnit();
  ASSERT_TRUE(unit);
  EXPECT_EQ(unit->GetSampleCount(), 1920);
  EXPECT_EQ(unit->GetSize(), 1920u * 8 * 4);
  // The step is counted in samples and equals the channel count, whereas the channel's start is a
  // byte offset: channel 3 begins at 3 * 4 = 12.
  EXPECT_EQ(unit->GetChannelStep(3), 8);
  EXPECT_EQ(unit->GetChannelData(3), unit->GetBuffer() + 12);

  // Four channels at 16 bits: pair group 1 goes to channels 2 and 3.
  std::vector<uint8_t> four = {0, 0, 0, 0, 0, 0x80, 0, 0, 0, 0x80};
  // 16020 is 1602 frames of two 5-byte groups, which gives a valid mode; the data holds one such
  // frame. In the second group 0x80 in the first byte makes channel 2 equal 1, and 0x80 in the
  // last byte makes channel 3 equal 0x1000, stored as 00 10.
  parser = ParserOver({MakePacket(Body(16020, 1, 0, four), true)});
  pcm = qvaes3::Smpte302mToPcm::CreateInstance();
  pcm->Connect(parser);
  parser->SafeActivate();
  pcm->SafeActivate();
  unit = pcm->NextTypedUnit();
  ASSERT_TRUE(unit);
  const uint8_t* p = unit->GetBuffer();
  EXPECT_EQ(std::vector<uint8_t>(p, p + 8), (std::vector<uint8_t>{0, 0, 0, 0, 1, 0, 0, 0x10}));
}

// ---------------------------------------------------------------------------------------
// Streams written by ffmpeg.

struct MediaCase {
  int bits;
  int channels;
  int samples;  // per packet
  // The frame mode the parser should report for this packet length; MakeStream does not use it.
  int mode;
};

// Every channel gets its own frequency and phase, 300 Hz, 470 Hz, 640 Hz and so on, so swapped or
// shifted channels cannot compare equal. Returns what EnsureMedia gives, which callers check for
// being empty.
std::string MakeStream(const MediaCase& c, bool chunked) {
  std::string expr;
  for (int ch = 0; ch < c.channels; ++ch) {
    if (ch) expr += "|";
    expr += "0.9*sin(" + std::to_string(300 + 170 * ch) + "*2*PI*t+" + std::to_string(ch) + ")";
  }
  std::vector<std::string> args = {"-f", "lavfi", "-i", "aevalsrc=" + expr + ":s=48000:d=0.4"};
  // Cuts the audio into blocks of exactly the wanted length, and p=1 pads the last with zeros so
  // that every packet is full. Without the filter ffmpeg's own block size of 1024 samples applies.
  if (chunked)
    args.insert(args.end(), {"-af", "asetnsamples=n=" + std::to_string(c.samples) + ":p=1"});
  args.insert(args.end(), {"-c:a", "s302m", "-strict", "-2"});
  // Both 20 and 24 bits are fed to the encoder as 32-bit samples; the raw sample width is what
  // selects 20.
  if (c.bits == 16)
    args.insert(args.end(), {"-sample_fmt", "s16"});
  else if (c.bits == 20)
    args.insert(args.end(), {"-sample_fmt", "s32", "-bits_per_raw_sample", "20"});
  else
    args.insert(args.end(), {"-sample_fmt", "s32"});
  args.insert(args.end(), {"-f", "mpegts"});
  // The name holds all that varies between the streams, so two different recipes never share a
  // file.
  const std::string name = "aes3_" + std::to_string(c.bits) + "b_" + std::to_string(c.channels) +
                           "ch_" + (chunked ? std::to_string(c.samples) : std::string("default")) +
                           ".ts";
  return tv3test::EnsureMedia(name, args);
}

TEST(Smpte302mMedia, BitExactAgainstFfmpegDecode) {
  // Every width with every channel count; each packet length (and so frame mode) comes up
  // for every width.
  const MediaCase cases[] = {
      {16, 2, 1602, 0}, {16, 4, 2002, 2}, {16, 6, 1920, 1}, {16, 8, 1920, 1},
      {20, 2, 2002, 2}, {20, 4, 1920, 1}, {20, 6, 1602, 0}, {20, 8, 2002, 2},
      {24, 2, 1920, 1}, {24, 4, 1602, 0}, {24, 6, 2002, 2}, {24, 8, 1602, 0},
  };
  for (const MediaCase& c : cases) {
    SCOPED_TRACE(testing::Message()
                 << c.bits << " bits, " << c.channels << " channels, " << c.samples << " samples");
    const std::string ts = MakeStream(c, true);
    ASSERT_FALSE(ts.empty());
    tv3test::TempDir tmp;
    const std::string ref = tmp.File("ref.raw");
    // The reference must have the converter's sample layout: two bytes at 16 bits, four bytes for
    // 20 and 24.
    ASSERT_EQ(0, tv3test::Run({"ffmpeg", "-v", "error", "-i", ts, "-c:a",
                               c.bits == 16 ? "pcm_s16le" : "pcm_s32le", "-f",
                               c.bits == 16 ? "s16le" : "s32le", ref}));
    const std::vector<uint8_t> expected = tv3test::ReadFile(ref);

    // ffmpeg's transport stream muxer gives the first stream PID 0x100 by default.
    aes3test::TsChain chain(tv3test::ReadFile(ts), 0x100);
    auto parser = qvaes3::Smpte302mParser::CreateInstance();
    parser->Connect(chain.pes);
    auto pcm = qvaes3::Smpte302mToPcm::CreateInstance();
    pcm->Connect(parser);
    parser->SafeActivate();
    pcm->SafeActivate();
    auto info = parser->GetInfo();
    ASSERT_TRUE(info);
    EXPECT_EQ(info->GetVideoFrameMode(), c.mode);
    EXPECT_EQ(info->GetChannels(), c.channels);
    EXPECT_EQ(info->GetBitsPerSample(), c.bits);
    std::vector<uint8_t> got;
    int units = 0;
    while (auto u = pcm->NextTypedUnit()) {
      EXPECT_EQ(u->GetSampleCount(), c.samples);
      got.insert(got.end(), u->GetBuffer(), u->GetBuffer() + u->GetSize());
      ++units;
    }
    // Guards against a comparison of almost nothing. 0.4 s is 19200 samples, which makes ten
    // packets of 1920.
    EXPECT_GT(units, 3);
    EXPECT_EQ(got.size(), expected.size());
    EXPECT_TRUE(got == expected);
    pcm->SafeInactivate();
    parser->SafeInactivate();
  }
}

// A stream cut on output ends with a short packet: it is delivered with the stream's mode,
// and every sample ffmpeg decodes comes out.
TEST(Smpte302mMedia, ShortLastPacketIsDelivered) {
  // The -t option ends the output at 0.39 s, or 18720 samples: eleven packets of 1602 and 1098
  // samples left over. On its own a packet of 1098 would fit no mode, so it can pass only because
  // the stream's mode is already set.
  const std::string ts = tv3test::EnsureMedia(
      "aes3_24b_8ch_short_last.ts",
      {"-f", "lavfi", "-i", "aevalsrc=0.5*sin(440*2*PI*t)|0.5*sin(660*2*PI*t):s=48000:d=0.5", "-af",
       "asetnsamples=n=1602:p=1", "-ac", "8", "-c:a", "s302m", "-strict", "-2", "-sample_fmt",
       "s32", "-t", "0.39", "-f", "mpegts"});
  ASSERT_FALSE(ts.empty());
  tv3test::TempDir tmp;
  const std::string ref = tmp.File("ref.raw");
  ASSERT_EQ(0, tv3test::Run(
                   {"ffmpeg", "-v", "error", "-i", ts, "-c:a", "pcm_s32le", "-f", "s32le", ref}));
  const std::vector<uint8_t> expected = tv3test::ReadFile(ref);
  // A full packet decodes to 1602 * 8 * 4 = 51264 bytes. If the reference were a multiple of that,
  // there would be no short packet and the test would prove nothing.
  ASSERT_NE(expected.size() % (1602 * 8 * 4), 0u) << "the sample should end with a short packet";

  aes3test::TsChain chain(tv3test::ReadFile(ts), 0x100);
  auto parser = qvaes3::Smpte302mParser::CreateInstance();
  parser->Connect(chain.pes);
  auto pcm = qvaes3::Smpte302mToPcm::CreateInstance();
  pcm->Connect(parser);
  parser->SafeActivate();
  pcm->SafeActivate();
  std::vector<uint8_t> got;
  uint32_t last = 0;
  while (auto u = pcm->NextTypedUnit()) {
    got.insert(got.end(), u->GetBuffer(), u->GetBuffer() + u->GetSize());
    // Overwritten on each round, so after the loop it holds the count of the final unit.
    last = u->GetSampleCount();
  }
  EXPECT_LT(last, 1602u);
  EXPECT_GT(last, 0u);
  EXPECT_TRUE(got == expected) << got.size() << " bytes of " << expected.size();
  pcm->SafeInactivate();
  parser->SafeInactivate();
}

TEST(Smpte302mMedia, PtsStepsByOnePacketOfSamples) {
  const MediaCase c{16, 2, 1920, 1};
  const std::string ts = MakeStream(c, true);
  ASSERT_FALSE(ts.empty());
  // Through the payload input this time: the units still carry their packets' PTS.
  aes3test::TsChain chain(tv3test::ReadFile(ts), 0x100);
  // Puts a payload element between the PES source and the parser; it is activated first, because
  // the parser reads from it during its own activation.
  auto payloads = qvmpeg::MpegPacketToPayload::CreateInstance();
  payloads->Connect(chain.pes);
  payloads->SafeActivate();
  auto parser = qvaes3::Smpte302mParser::CreateInstance();
  parser->Connect(payloads);
  parser->SafeActivate();
  std::vector<int64_t> pts;
  while (auto u = parser->NextTypedUnit()) pts.push_back(u->GetPTS());
  ASSERT_GT(pts.size(), 3u);
  // PTS runs at 27 MHz here, so 1920 samples at 48 kHz step by 1080000 ticks, which is 40 ms.
  for (size_t i = 1; i < pts.size(); ++i) EXPECT_EQ(pts[i] - pts[i - 1], 1920 * 27000000LL / 48000);
}

TEST(Smpte302mMedia, DefaultPacketSizeRefused) {
  // With chunked false the sample count is not passed to ffmpeg; 1024 only records its default,
  // and 1024 * 5 gives the 5120 in the message below.
  const std::string ts = MakeStream({16, 2, 1024, 0}, false);
  ASSERT_FALSE(ts.empty());
  aes3test::TsChain chain(tv3test::ReadFile(ts), 0x100);
  auto parser = qvaes3::Smpte302mParser::CreateInstance();
  parser->Connect(chain.pes);
  try {
    parser->SafeActivate();
    FAIL() << "1024-sample packets accepted";
  } catch (const qverror::InvalidStreamParamException& e) {
    EXPECT_EQ(e.GetParameterName(), "audio_packet_size");
    EXPECT_NE(
        std::string(e.what()).find("failed to get video frame mode for smpte302m. "
                                   "audio_packet_size = 5120, sample bits = 16, channels = 2"),
        std::string::npos)
        << e.what();
  }
  // A refused first packet must leave the parser inactive, not half activated.
  EXPECT_FALSE(parser->IsActive());
}

}  // namespace
