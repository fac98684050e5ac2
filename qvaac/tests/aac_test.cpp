// ADTS parser and AAC timer: header fields, damaged headers, cut streams, and streams ffmpeg
// wrote whose frames and times must equal what ffprobe lists.
#include "qvaac/aac.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <sstream>

#include "qverror/exceptions.h"
#include "qvutil/exception.h"
#include "tv3test/stream_doubles.h"
#include "tv3test/support.h"

namespace {

using tv3test::BytesSource;

// One ADTS frame of `length` bytes (header included), filled with a running byte.
std::vector<uint8_t> Frame(uint32_t length, int rate_index = 3, int channel_config = 2,
                           int blocks = 1, bool crc = false, int profile = 1,
                           int fullness = 0x7FF) {
  // At least a whole header is written even when length is smaller, so Frame(3) yields 7 bytes
  // that claim to be 3.
  std::vector<uint8_t> f(std::max<uint32_t>(length, 7), 0);
  f[0] = 0xFF;
  // The bit means "protection absent", hence 0 when a CRC is wanted. No CRC value is computed; the
  // bytes after the header are plain filler.
  f[1] = uint8_t(0xF0 | (crc ? 0 : 1));
  f[2] = uint8_t(profile << 6 | rate_index << 2 | (channel_config >> 2));
  // The 13-bit length is spread over bytes 3 to 5: two bits here, eight in the next byte and three
  // at the top of byte 5.
  f[3] = uint8_t((channel_config & 3) << 6 | ((length >> 11) & 3));
  f[4] = uint8_t(length >> 3);
  f[5] = uint8_t((length & 7) << 5 | (fullness >> 6));
  f[6] = uint8_t((fullness & 0x3F) << 2 | (blocks - 1));
  // Each byte holds its own index modulo 256, so a test can tell whether a payload is in the right
  // place.
  for (size_t i = 7; i < f.size(); ++i) f[i] = uint8_t(i);
  return f;
}

// Connects source, parser and timer. Only the source is activated here: activating the parser
// already reads a frame and may throw, which several tests want to observe themselves. The chunk
// size sets how the bytes are split, so frames can straddle chunks.
struct Chain {
  explicit Chain(std::vector<uint8_t> bytes, size_t chunk = 100) {
    source = new BytesSource(std::move(bytes), chunk);
    source->SafeActivate();
    parser = qvaac::AACParser::CreateInstance();
    parser->Connect(source);
    timer = qvaac::AACTimer::CreateInstance();
    timer->Connect(parser);
  }
  boost::intrusive_ptr<BytesSource> source;
  qvaac::AACParserPtr parser;
  qvaac::AACTimerPtr timer;
};

std::vector<uint8_t> Concat(std::initializer_list<std::vector<uint8_t>> parts) {
  std::vector<uint8_t> v;
  for (const auto& p : parts) v.insert(v.end(), p.begin(), p.end());
  return v;
}

TEST(AACParserInfo, Fields) {
  struct Case {
    int rate_index, channel_config;
    int rate, channels, bit_rate, buffer;
  };
  // The bit rate is rate * channels * 6, for example 44100 * 1 * 6 = 264600, so configuration 0
  // gives 0. The buffer size steps from 3582 to 8976 above two channels.
  const Case cases[] = {
      {3, 2, 48000, 2, 576000, 3582}, {4, 1, 44100, 1, 264600, 3582},
      {3, 0, 48000, 0, 0, 3582},      {3, 7, 48000, 8, 2304000, 8976},
      {11, 6, 8000, 6, 288000, 8976}, {0, 3, 96000, 3, 1728000, 8976},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(testing::Message() << c.rate_index << "/" << c.channel_config);
    const std::vector<uint8_t> f = Frame(100, c.rate_index, c.channel_config, 1, true, 2);
    qvaac::detail::AACParserInfo info(f.data());
    EXPECT_EQ(info.GetSampleRate(), c.rate);
    EXPECT_EQ(info.GetChannels(), c.channels);
    EXPECT_EQ(info.GetBitRate(), c.bit_rate);
    EXPECT_EQ(info.GetBufferSize(), c.buffer);
    EXPECT_EQ(info.GetStreamType(), 0x0F);
    EXPECT_EQ(info.GetProtectionAbsent(), 0);
    EXPECT_EQ(info.GetProfile(), 2);
    EXPECT_EQ(info.GetId(), 0);
  }
  // 12 is the first index past the rate table and 15 the largest that fits the field. Construction
  // has to succeed; only the getter throws.
  for (int index : {12, 15}) {
    const std::vector<uint8_t> f = Frame(100, index);
    qvaac::detail::AACParserInfo info(f.data());
    EXPECT_THROW(info.GetSampleRate(), qverror::InvalidStreamException);
  }
}

TEST(AACParser, FramesAndTimes) {
  // A CRC frame, a four-block frame, then a frame at another rate the info ignores.
  Chain c(Concat({Frame(300, 3, 2, 1, true, 1, 0x123), Frame(41, 3, 2, 4), Frame(64, 4, 1)}), 13);
  // The parser reads the first frame ahead here, so the 300-byte frame must still be the first one
  // out below.
  c.parser->SafeActivate();
  c.timer->SafeActivate();
  auto info = boost::intrusive_ptr<qvaac::AACInfo>(
      dynamic_cast<qvaac::AACInfo*>(c.timer->GetElmInfo().get()));
  ASSERT_TRUE(info);
  EXPECT_EQ(info->GetSampleRate(), 48000);
  auto u = c.timer->NextTypedUnit();
  ASSERT_TRUE(u);
  EXPECT_EQ(u->GetSize(), 300u);
  EXPECT_EQ(u->GetBuffer()[7], 7);  // CRC bytes stay in the unit
  EXPECT_EQ(u->GetBufferFullness(), 0x123);
  EXPECT_EQ(u->GetTimeFlags(), 1);
  EXPECT_EQ(u->GetPTS(), 0);
  EXPECT_EQ(u->GetDTS(), 0);
  // One block of 1024 samples at 48000 Hz: 1024 * 27000000 / 48000 = 576000 ticks.
  EXPECT_EQ(u->GetPTT(), 576000);
  u = c.timer->NextTypedUnit();
  ASSERT_TRUE(u);
  EXPECT_EQ(u->GetRawDataBlockCount(), 4);
  EXPECT_EQ(u->GetSampleCount(), 4096);
  EXPECT_EQ(u->GetPTS(), 576000);
  // The duration stays that of a single block although this frame carries four.
  EXPECT_EQ(u->GetPTT(), 576000);
  u = c.timer->NextTypedUnit();
  ASSERT_TRUE(u);
  // One block from the first frame and four from the second lie before this one.
  EXPECT_EQ(u->GetPTS(), 5 * 576000);
  // The third header says 44100 Hz, but units carry the info made from the first header, and the
  // timer computes with that rate.
  EXPECT_EQ(u->GetInfo()->GetSampleRate(), 48000);
  EXPECT_FALSE(c.timer->NextTypedUnit());
  c.timer->SafeInactivate();
  c.parser->SafeInactivate();
}

TEST(AACParser, ParserUnitsCarryNoTimes) {
  Chain c(Frame(20));
  c.parser->SafeActivate();
  auto u = c.parser->NextTypedUnit();
  ASSERT_TRUE(u);
  EXPECT_EQ(u->GetTimeFlags(), 0);
  EXPECT_EQ(u->GetPTS(), 0);
  EXPECT_EQ(u->GetPTT(), 0);
  c.parser->SafeInactivate();
}

TEST(AACParser, ActivationFailures) {
  {
    // Never connected, so Activate must fail before it touches any graph.
    auto parser = qvaac::AACParser::CreateInstance();
    try {
      parser->SafeActivate();
      FAIL();
    } catch (const qverror::LogicException& e) {
      EXPECT_EQ(e.GetMessage(), "AACParser::Activate no source.  Call Connect");
    }
  }
  {
    // With no bytes there is no header, so the read-ahead gives a null unit and activation reports
    // a stream that is too short.
    Chain c({});
    EXPECT_THROW(c.parser->SafeActivate(), qverror::StreamTooShortException);
  }
  {
    // Cut inside the first frame: no unit, so no format either.
    auto f = Frame(200);
    // The header survives and asks for 193 more bytes, but only 143 remain.
    f.resize(150);
    Chain c(f);
    EXPECT_THROW(c.parser->SafeActivate(), qverror::StreamTooShortException);
  }
  {
    auto f = Frame(20);
    // Breaks the first byte of the sync word, which is tested before the layer bits, so this
    // message is the one expected.
    f[0] = 0xFE;
    Chain c(f);
    try {
      c.parser->SafeActivate();
      FAIL();
    } catch (const qverror::InvalidStreamException& e) {
      EXPECT_EQ(e.GetMessage(), "AAC Parser: expected 12-bit syncword from ADTS header");
    }
    // The bad header still described the stream.
    EXPECT_TRUE(c.parser->GetElmInfo());
  }
  {
    auto f = Frame(20);
    // Turns 0xF1 into 0xF3: the sync bits stay intact and only the layer field becomes non-zero.
    f[1] |= 2;
    Chain c(f);
    try {
      c.parser->SafeActivate();
      FAIL();
    } catch (const qverror::InvalidStreamException& e) {
      EXPECT_EQ(e.GetMessage(), "AAC Parser: 00 code in ADTS header to indicate Layer 2");
    }
  }
}

TEST(AACParser, LengthsBelowAFrameAreRefused) {
  // frame_length 3: shorter than the header it sits in.
  {
    Chain c(Concat({Frame(3), Frame(30)}));
    // Raised by the parser's own length check, unlike the case below, where the exception comes
    // from the arranger and has another type.
    EXPECT_THROW(c.parser->SafeActivate(), qverror::InvalidStreamException);
  }
  // frame_length 7: no raw data at all; the arranger refuses a rest of 0 bytes.
  {
    Chain c(Concat({Frame(7), Frame(30)}));
    EXPECT_THROW(c.parser->SafeActivate(), qvutil::Exception);
  }
}

TEST(AACParser, CutLastFrameEndsTheStream) {
  auto bytes = Concat({Frame(40), Frame(40), Frame(40)});
  // The last frame keeps its header and 28 of its 33 remaining bytes, so two frames come out and
  // then a null unit, with no exception.
  bytes.resize(bytes.size() - 5);
  Chain c(bytes, 7);
  c.parser->SafeActivate();
  c.timer->SafeActivate();
  EXPECT_TRUE(c.timer->NextTypedUnit());
  EXPECT_TRUE(c.timer->NextTypedUnit());
  EXPECT_FALSE(c.timer->NextTypedUnit());
  c.parser->SafeInactivate();
}

TEST(AACTimer, NoRoundingDrift) {
  std::vector<uint8_t> bytes;
  for (int i = 0; i < 3; ++i) bytes = Concat({bytes, Frame(50, 4, 2)});
  Chain c(bytes);
  c.parser->SafeActivate();
  c.timer->SafeActivate();
  // 2048 samples at 44100 Hz are 1253877.55 ticks. Adding the rounded 626938 twice would give
  // 1253876, so the third value shows that times come from the sample total.
  const int64_t expected[] = {0, 626938, 1253877};
  for (int64_t e : expected) {
    auto u = c.timer->NextTypedUnit();
    ASSERT_TRUE(u);
    EXPECT_EQ(u->GetPTS(), e);
  }
  c.parser->SafeInactivate();
}

struct MediaCase {
  int rate, channels;
};

TEST(AACMedia, FramesAndTimesEqualFfprobe) {
  // Mixes rates whose frame time in ticks is whole (48000, 32000) with ones where it is not
  // (44100, 22050), and one to six channels.
  const MediaCase cases[] = {{48000, 2}, {44100, 1}, {22050, 6}, {32000, 2}};
  for (const MediaCase& mc : cases) {
    SCOPED_TRACE(testing::Message() << mc.rate << " Hz, " << mc.channels << " channels");
    const std::string name =
        "aac_" + std::to_string(mc.rate) + "_" + std::to_string(mc.channels) + ".aac";
    const std::string path = tv3test::EnsureMedia(
        name, {"-f", "lavfi", "-i",
               "sine=frequency=523:duration=0.6:sample_rate=" + std::to_string(mc.rate), "-ac",
               std::to_string(mc.channels), "-c:a", "aac", "-f", "adts"});
    ASSERT_FALSE(path.empty());
    std::string out;
    ASSERT_EQ(0, tv3test::Run({"ffprobe", "-v", "error", "-show_packets", "-show_entries",
                               "packet=pts,size,pos", "-of", "csv=p=0", path},
                              &out));
    struct Row {
      long long pts, size, pos;
    };
    std::vector<Row> rows;
    std::istringstream in(out);
    std::string line;
    while (std::getline(in, line)) {
      Row r{};
      // Lines that do not begin with three numbers are skipped rather than treated as failures.
      if (std::sscanf(line.c_str(), "%lld,%lld,%lld", &r.pts, &r.size, &r.pos) == 3)
        rows.push_back(r);
    }
    // Guards against a comparison that passes because almost nothing was listed.
    ASSERT_GT(rows.size(), 5u);
    const std::vector<uint8_t> bytes = tv3test::ReadFile(path);
    // Chunks of 1000 bytes ignore the frame borders, so the arranger has to join and split them.
    Chain c(bytes, 1000);
    c.parser->SafeActivate();
    c.timer->SafeActivate();
    auto info = boost::intrusive_ptr<qvaac::AACInfo>(
        dynamic_cast<qvaac::AACInfo*>(c.parser->GetElmInfo().get()));
    ASSERT_TRUE(info);
    EXPECT_EQ(info->GetSampleRate(), mc.rate);
    EXPECT_EQ(info->GetChannels(), mc.channels);
    size_t i = 0;
    long long pos = 0;
    while (auto u = c.timer->NextTypedUnit()) {
      // Must come before rows[i] is read: an extra frame from the parser would otherwise index
      // past the end.
      ASSERT_LT(i, rows.size());
      EXPECT_EQ(u->GetSize(), rows[i].size) << "frame " << i;
      // pos adds up the sizes returned so far, so agreement here means no bytes were lost or
      // repeated between frames.
      EXPECT_EQ(pos, rows[i].pos) << "frame " << i;
      EXPECT_TRUE(std::equal(u->GetBuffer(), u->GetBuffer() + u->GetSize(), bytes.begin() + pos));
      // ffprobe counts in 1/28224000 s; both are the same sample count.
      const long long samples = rows[i].pts * mc.rate / 28224000;
      // Going back to a sample count first applies the timer's own rounding. At 48000 Hz a pts of
      // 602112 is 1024 samples, which becomes 576000 ticks.
      EXPECT_EQ(u->GetPTS(), samples * 27000000 / mc.rate) << "frame " << i;
      pos += u->GetSize();
      ++i;
    }
    // The loop alone would accept a parser that stops early; this requires that every listed
    // packet was matched.
    EXPECT_EQ(i, rows.size());
    c.parser->SafeInactivate();
  }
}

}  // namespace
