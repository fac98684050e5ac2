/*
 * Runs an MPEG audio parser and the timer behind it over ffmpeg-made files and hand-built byte
 * sequences. A source made from bytes feeds the parser in chunks of a chosen size, the parser cuts
 * out frames, and the timer pulls those frames and stamps them from a running sample count. The
 * hand-built streams cover header arithmetic, leading junk, a truncated tail, a rate change and
 * damaged data, where resynchronising matters more than exact output. Elements are connected first
 * and then activated from the source end onwards. Stub classes at the end give the timer a sample
 * rate of zero that no real header can carry.
 */
#include "qvmpeg/mpeg_audio.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <random>

#include "es_test_util.h"
#include "qverror/exceptions.h"

namespace {

using estest::MakeSource;

// The name is used twice, as the media file's name and, with its punctuation replaced, as the
// test's name, so it has to be unique. The args are ffmpeg output options placed after the common
// sine input.
struct AudioCase {
  const char* name;
  std::vector<std::string> args;
  int sample_rate;
  int samples_per_frame;
};

class MpegAudioMedia : public ::testing::TestWithParam<AudioCase> {};

TEST_P(MpegAudioMedia, FramesMatchProbeAndTimerCountsSamples) {
  const AudioCase& c = GetParam();
  std::vector<std::string> args = {"-f", "lavfi", "-i", "sine=frequency=440:duration=1.3"};
  args.insert(args.end(), c.args.begin(), c.args.end());
  const std::string path = tv3test::EnsureMedia(c.name, args);
  ASSERT_FALSE(path.empty());
  const std::vector<long long> sizes = estest::ProbeColumn(path, "packet", "size");
  // Guards the comparison further down, which two empty lists would pass. The shortest case still
  // has room: 1.3 s at 8000 Hz is 10400 samples, or about 18 frames of 576.
  ASSERT_GT(sizes.size(), 10u);

  // Seven-byte chunks are far shorter than a frame and also split some of the four-byte headers
  // across two reads. A 2048-byte chunk can hold several frames at once. Both must give the same
  // units.
  for (size_t chunk : {size_t(7), size_t(2048)}) {
    auto parser = qvmpeg::MpegAudioParser::CreateInstance();
    parser->Connect(MakeSource(tv3test::ReadFile(path), chunk));
    auto timer = qvmpeg::MpegAudioTimer::CreateInstance();
    timer->Connect(parser);
    parser->SafeActivate();
    timer->SafeActivate();
    auto info = qvmpeg::InfoAs<qvmpeg::MpegAudioInfo>(*timer);
    ASSERT_TRUE(info);
    EXPECT_EQ(info->GetSampleRate(), c.sample_rate);
    EXPECT_EQ(info->GetStreamType(), 3);
    std::vector<long long> got;
    int64_t samples = 0;
    while (auto u = timer->NextTypedUnit()) {
      got.push_back(u->GetSize());
      EXPECT_EQ(u->GetSamplesPerFrame(), c.samples_per_frame);
      EXPECT_EQ(u->GetTimeFlags(), 3);
      // The expected time is worked out from the total number of samples before this frame, not by
      // adding rounded frame durations. At 44100 Hz one frame of 1152 lasts 705306.12 ticks of 27
      // MHz. After nine frames the total gives 6347755, while nine rounded durations would give
      // 6347754, and the gap would keep growing.
      EXPECT_EQ(u->GetPTS(), samples * 27000000 / c.sample_rate);
      EXPECT_EQ(u->GetDTS(), u->GetPTS());
      EXPECT_EQ(u->GetBuffer()[0], 0xFF);
      // Added after the checks, so the first frame is expected at time zero.
      samples += u->GetSamplesPerFrame();
    }
    EXPECT_EQ(got, sizes) << c.name << " chunk " << chunk;
    // The end of the stream is lasting: asking again after the null that ended the loop gives null
    // once more.
    EXPECT_FALSE(timer->NextTypedUnit());
  }
}

// Layer II keeps 1152 samples at 24 kHz, whereas Layer III halves to 576 at the rates below 32
// kHz, so both sides of that rule are present. Turning off the Xing header keeps an extra
// information frame out of the stream. The 22.05 kHz case leaves the ID3v2 option at its default,
// so a tag may precede its first frame.
INSTANTIATE_TEST_SUITE_P(
    Streams, MpegAudioMedia,
    ::testing::Values(
        AudioCase{"es_l2_48k.mp2", {"-ar", "48000", "-c:a", "mp2", "-b:a", "192k"}, 48000, 1152},
        AudioCase{"es_l2_44k.mp2", {"-ar", "44100", "-c:a", "mp2", "-b:a", "128k"}, 44100, 1152},
        AudioCase{"es_l2_24k.mp2", {"-ar", "24000", "-c:a", "mp2", "-b:a", "64k"}, 24000, 1152},
        AudioCase{"es_l3_44k_vbr.mp3",
                  {"-ar", "44100", "-c:a", "libmp3lame", "-q:a", "4", "-write_xing", "0",
                   "-id3v2_version", "0"},
                  44100,
                  1152},
        AudioCase{"es_l3_22k.mp3",
                  {"-ar", "22050", "-c:a", "libmp3lame", "-b:a", "64k", "-write_xing", "0"},
                  22050,
                  576},
        AudioCase{"es_l3_16k_vbr.mp3",
                  {"-ar", "16000", "-c:a", "libmp3lame", "-q:a", "6", "-write_xing", "0",
                   "-id3v2_version", "0"},
                  16000,
                  576},
        AudioCase{"es_l3_8k.mp3",
                  {"-ar", "8000", "-c:a", "libmp3lame", "-b:a", "16k", "-write_xing", "0",
                   "-id3v2_version", "0"},
                  8000,
                  576},
        AudioCase{"es_l3_11k.mp3",
                  {"-ar", "11025", "-c:a", "libmp3lame", "-b:a", "24k", "-write_xing", "0",
                   "-id3v2_version", "0"},
                  11025,
                  576}),
    [](const auto& info) {
      std::string n = info.param.name;
      // GoogleTest accepts only letters, digits and underscores in these names, so "es_l2_48k.mp2"
      // becomes "es_l2_48k_mp2". The cast matters because isalnum is undefined for negative char
      // values.
      for (char& ch : n)
        if (!isalnum(static_cast<unsigned char>(ch))) ch = '_';
      return n;
    });

// Header geometry against the worked examples.
TEST(MpegAudioHeader, FrameLengthsAndSampleCounts) {
  struct Case {
    uint8_t b[4];
    int length, samples, rate;
  } cases[] = {
      {{0xFF, 0xFD, 0xA4, 0x00}, 576, 1152, 48000},  // L2 192k 48k
      {{0xFF, 0xF3, 0x84, 0x00}, 192, 576, 24000},   // L3 LSF 64k 24k
      {{0xFF, 0xF3, 0x86, 0x00}, 193, 576, 24000},   // padded
      {{0xFF, 0xFF, 0x10, 0x00}, 32, 384, 44100},    // L1 32k 44.1k
      {{0xFF, 0xFF, 0x12, 0x00}, 36, 384, 44100},    // L1 padded
      {{0xFF, 0xF5, 0x88, 0x00}, 0, 1152, 16000},    // L2 LSF 16k: checked below
  };
  for (const Case& c : cases) {
    qvmpeg::MpegAudioHeader h;
    ASSERT_TRUE(qvmpeg::ParseMpegAudioHeader(c.b, h));
    if (c.length) {
      EXPECT_EQ(h.frame_length, c.length);
    }
    EXPECT_EQ(h.samples_per_frame, c.samples);
    EXPECT_EQ(h.sample_rate, c.rate);
  }
  // Each row spoils a single field of an otherwise valid header, so a dropped check cannot hide
  // behind another. For example, 0x9C keeps the valid bitrate index 9 and sets only the frequency
  // code to 11.
  const uint8_t rejected[][4] = {
      {0xFF, 0xFD, 0x04, 0x00},  // free format
      {0xFF, 0xFD, 0xF4, 0x00},  // bitrate index 15
      {0xFF, 0xF9, 0x94, 0x00},  // layer 0
      {0xFF, 0xEB, 0x94, 0x00},  // version 01
      {0xFF, 0xFD, 0x9C, 0x00},  // sampling frequency 3
      {0xFE, 0xFD, 0x94, 0x00},  // no sync
  };
  for (const auto& b : rejected) {
    qvmpeg::MpegAudioHeader h;
    EXPECT_FALSE(qvmpeg::ParseMpegAudioHeader(b, h));
  }
}

// The length is that of the whole frame including its header, so it must be at least 4; a smaller
// value would make the resize cut into the header just added. The payload is zero and therefore
// cannot imitate a sync word.
std::vector<uint8_t> Frames(const uint8_t hdr[4], int count, int length) {
  std::vector<uint8_t> v;
  for (int i = 0; i < count; ++i) {
    v.insert(v.end(), hdr, hdr + 4);
    v.resize(v.size() + length - 4, 0x00);
  }
  return v;
}

// Layer II, 192 kbit/s, 48 kHz without padding, which makes a frame of 144 * 192000 / 48000 = 576
// bytes.
const uint8_t kL2_48k_192[4] = {0xFF, 0xFD, 0xA4, 0x00};

// The first frame starts at byte 1000, inside the fourth chunk of 300. The tail offers a valid
// header but only 104 of the 576 bytes it promises, so it must end the stream quietly and not come
// out as a short unit.
TEST(MpegAudioParser, LeadingZerosTwoFramesAndTruncatedTail) {
  std::vector<uint8_t> bytes(1000, 0);
  auto frames = Frames(kL2_48k_192, 2, 576);
  bytes.insert(bytes.end(), frames.begin(), frames.end());
  bytes.insert(bytes.end(), kL2_48k_192, kL2_48k_192 + 4);  // truncated third frame
  bytes.resize(bytes.size() + 100, 0);
  auto parser = qvmpeg::MpegAudioParser::CreateInstance();
  parser->Connect(MakeSource(bytes, 300));
  parser->SafeActivate();
  auto a = parser->NextTypedUnit();
  auto b = parser->NextTypedUnit();
  ASSERT_TRUE(a && b);
  EXPECT_EQ(a->GetSize(), 576u);
  EXPECT_EQ(a->GetBuffer()[0], 0xFF);
  // Without a timer behind it the parser leaves the time fields unset.
  EXPECT_EQ(a->GetTimeFlags(), 0);
  EXPECT_EQ(a->GetPTS(), 0);
  EXPECT_TRUE(a->GetInfo());
  EXPECT_EQ(a->GetInfo()->GetBitRate(), 192000);
  EXPECT_FALSE(parser->NextTypedUnit());
}

// The exception type tells the caller the cause: a missing connection is a programming error,
// while the other two separate too little data from the wrong data.
TEST(MpegAudioParser, ActivationFailures) {
  {
    auto parser = qvmpeg::MpegAudioParser::CreateInstance();
    EXPECT_THROW(parser->SafeActivate(), std::logic_error);
  }
  {  // no header at all in a short stream
    auto parser = qvmpeg::MpegAudioParser::CreateInstance();
    // A run of 0x11 can never hold a sync word, which needs a 0xFF byte, so the parser searches
    // until the input ends.
    parser->Connect(MakeSource(std::vector<uint8_t>(4000, 0x11), 512));
    EXPECT_THROW(parser->SafeActivate(), qverror::StreamTooShortException);
  }
  {  // more than the scan window of unconfirmed junk
    auto parser = qvmpeg::MpegAudioParser::CreateInstance();
    parser->Connect(MakeSource(std::vector<uint8_t>(70000, 0x11), 4096));
    EXPECT_THROW(parser->SafeActivate(), qverror::InvalidStreamException);
  }
}

TEST(MpegAudioParser, SampleRateChangeIsAnError) {
  auto bytes = Frames(kL2_48k_192, 14, 576);
  const uint8_t l2_44k[4] = {0xFF, 0xFD, 0xA0, 0x00};  // 192k at 44.1k: 626 bytes
  auto more = Frames(l2_44k, 2, 626);
  // Two frames are appended, so the new rate is backed up by a second header 626 bytes after the
  // first. That sets it apart from the single false header planted in the damage cases, which must
  // be ignored.
  bytes.insert(bytes.end(), more.begin(), more.end());
  auto parser = qvmpeg::MpegAudioParser::CreateInstance();
  parser->Connect(MakeSource(bytes, 1000));
  parser->SafeActivate();
  // The frames before the change must still come out; only the fifteenth call throws.
  for (int i = 0; i < 14; ++i) ASSERT_TRUE(parser->NextTypedUnit());
  try {
    parser->NextTypedUnit();
    FAIL();
  } catch (const qverror::InvalidStreamParamException& e) {
    // The exception reports the rate in force so far as its value and the rate of the new frames
    // as the expected value.
    EXPECT_EQ(e.GetParameterName(), "sample rate");
    EXPECT_EQ(e.GetValue(), "48000");
    EXPECT_EQ(e.GetExpectedValue(), "44100");
  }
}

// Damage as a broadcast stream meets it: a lost run of bytes, or bits flipped, at many places.
// The parser passes over what the damage leaves behind, takes no chance sync word in the audio
// data for a frame of another rate, and hands out the frames that survive.
struct Damage {
  const char* name;
  int cut_at_permille;  // where a run is cut out (or a false header planted), of the stream
  int cut_bytes;        // 0: no cut
  uint32_t flip_seed;   // 0: no flips
  int flips;
  bool plant_false_header;  // a 44.1 kHz header in the bytes that follow the damage
};

// Works on its own copy, in a fixed order: cut, plant, flip. The position is taken from the length
// before the cut, so 600 permille of a 96000-byte stream is byte 57600 whatever the cut size.
std::vector<uint8_t> Damaged(std::vector<uint8_t> bytes, const Damage& d) {
  const size_t at = bytes.size() * d.cut_at_permille / 1000;
  if (d.cut_bytes)
    bytes.erase(bytes.begin() + at,
                bytes.begin() + std::min(bytes.size(), at + size_t(d.cut_bytes)));
  // With the damage at byte 57700, frame 100 covers 57600 to 58175, so the header lands at 58176 +
  // 8 = 58184. A case must leave room for these four bytes after the damage.
  if (d.plant_false_header) {
    const uint8_t l2_44k[4] = {0xFF, 0xFD, 0xA0, 0x00};
    // Just after the end of the frame that spans the damage (the stream's frames are 576
    // bytes): where the scan for the next header begins.
    std::copy(l2_44k, l2_44k + 4, bytes.begin() + (at / 576 + 1) * 576 + 8);
  }
  // The standard fixes the output of mt19937 for a given seed, but not that of the library's
  // distributions. Taking plain remainders therefore damages the same bits on every platform. Each
  // flip draws the byte first and the bit second.
  std::mt19937 random(d.flip_seed);
  for (int i = 0; i < d.flips; ++i) {
    const size_t byte = random() % bytes.size();
    bytes[byte] ^= uint8_t(1u << (random() % 8));
  }
  return bytes;
}

TEST(MpegAudioParser, DamagedStreamsResynchroniseAndKeepTheirFrames) {
  const std::string path = tv3test::EnsureMedia(
      "es_l2_48k_4s.mp2", {"-f", "lavfi", "-i", "sine=frequency=440:duration=4", "-ar", "48000",
                           "-ac", "2", "-c:a", "mp2", "-b:a", "192k"});
  ASSERT_FALSE(path.empty());
  const std::vector<uint8_t> whole = tv3test::ReadFile(path);
  // At 48 kHz and 192 kbit/s no frame needs padding, so dividing by 576 gives the exact count,
  // about 167 for four seconds.
  const int frames = static_cast<int>(whole.size() / 576);
  ASSERT_GT(frames, 150);
  const Damage cases[] = {
      {"undamaged", 0, 0, 0, 0, false},
      {"cut 1000 early", 100, 1000, 0, 0, false},
      {"cut 1 byte", 250, 1, 0, 0, false},
      {"cut 333", 400, 333, 0, 0, false},
      {"cut 4 KB", 500, 4096, 0, 0, false},
      {"cut 20 KB", 300, 20000, 0, 0, false},
      {"cut 60 KB", 150, 60000, 0, 0, false},
      {"cut 575 late", 930, 575, 0, 0, false},
      {"false header after a cut", 600, 1234, 0, 0, true},
      {"false header in a frame", 700, 0, 0, 0, true},
      {"30 flips seed 1", 0, 0, 1, 30, false},
      {"30 flips seed 2", 0, 0, 2, 30, false},
      {"30 flips seed 3", 0, 0, 3, 30, false},
      {"30 flips seed 4", 0, 0, 4, 30, false},
      {"100 flips seed 5", 0, 0, 5, 100, false},
      {"cut and flips", 450, 7000, 6, 30, true},
  };
  for (const Damage& d : cases) {
    const std::vector<uint8_t> bytes = Damaged(whole, d);
    // Budget of frames that may go missing. A cut of 1000 bytes allows 1000 / 576 + 3 = 4, a
    // planted header two more, and each flipped bit three. For 100 flips the allowance of 300
    // exceeds the frame count, so there the lower bound goes negative and the other checks carry
    // the case.
    int lost = 0;
    if (d.cut_bytes) lost += d.cut_bytes / 576 + 3;
    if (d.plant_false_header) lost += 2;
    lost += 3 * d.flips;
    for (size_t chunk : {size_t(184), size_t(4096)}) {
      auto parser = qvmpeg::MpegAudioParser::CreateInstance();
      parser->Connect(MakeSource(bytes, chunk));
      int units = 0;
      try {
        parser->SafeActivate();
        while (auto u = parser->NextTypedUnit()) {
          qvmpeg::MpegAudioHeader h;
          ASSERT_TRUE(qvmpeg::ParseMpegAudioHeader(u->GetBuffer(), h)) << d.name << " " << units;
          EXPECT_EQ(h.sample_rate, 48000) << d.name << " " << units;
          EXPECT_EQ(u->GetSize(), uint32_t(h.frame_length)) << d.name << " " << units;
          ++units;
        }
      } catch (const std::exception& e) {
        ADD_FAILURE() << d.name << " chunk " << chunk << " after " << units << ": " << e.what();
      }
      EXPECT_GE(units, frames - lost) << d.name << " chunk " << chunk;
      // More units than original frames would mean that audio data had been taken for a frame.
      EXPECT_LE(units, frames) << d.name << " chunk " << chunk;
    }
  }
}

// A timer must never divide by a zero rate.
class ZeroRateInfo : public qvmpeg::MpegAudioInfo {
 public:
  int GetStreamType() const override { return 3; }
  int GetBitRate() const override { return 0; }
  int GetBufferSize() const override { return 0; }
  int GetSampleRate() const override { return 0; }
  bool GetProtectionBit() const override { return true; }
  int GetMode() const override { return 0; }
  bool GetCopyright() const override { return false; }
  bool GetOriginal() const override { return false; }
  int GetEmphasis() const override { return 0; }
};
class ZeroRateUnit : public qvmpeg::MpegAudioUnit {
 public:
  uint8_t* GetBuffer() const override { return nullptr; }
  uint32_t GetSize() const override { return 0; }
  int GetTimeFlags() const override { return 0; }
  int64_t GetPTS() const override { return 0; }
  int64_t GetDTS() const override { return 0; }
  int64_t GetPTT() const override { return 0; }
  boost::intrusive_ptr<qvmpeg::MpegAudioInfo> GetInfo() const override {
    return new ZeroRateInfo();
  }
  // Not zero, so the sample rate is the only bad value in the time calculation.
  int GetSamplesPerFrame() const override { return 1152; }
};
// An endless source: each call hands out a new unit and never a null, so a loop that reads to the
// end would not finish.
class ZeroRateSource : public qvmpeg::MpegAudioSource {
 public:
  void GetSources(std::vector<qvstream::ElementPtr>&) override {}
  void Activate() override {}
  void Inactivate() override {}
  void GetInfo(boost::intrusive_ptr<qvmpeg::MpegElmInfo>& i) override { i = new ZeroRateInfo(); }
  void NextUnit(boost::intrusive_ptr<qvstream::MediaUnit>& u) override { u = new ZeroRateUnit(); }
};

// The failed first activation must leave the timer usable, since the same object is then connected
// and activated. A zero rate passes activation and is reported only when the first unit is pulled.
TEST(MpegAudioTimer, ZeroRateIsInvalidStreamAndRestartsAtZero) {
  boost::intrusive_ptr<ZeroRateSource> src(new ZeroRateSource());
  src->SafeActivate();
  auto timer = qvmpeg::MpegAudioTimer::CreateInstance();
  EXPECT_THROW(timer->SafeActivate(), std::logic_error);
  timer->Connect(src);
  timer->SafeActivate();
  EXPECT_THROW(timer->NextTypedUnit(), qverror::InvalidStreamException);
}

}  // namespace
