// The MPEG audio decoder over the codec module against ffmpeg's decode of ffmpeg- and lame-made
// files: the same samples (within 1 LSB), the same count, and the header bits as the file
// itself carries them.
#include "qvmpeg/mpeg_audio_decoder.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <cstdlib>
#include <cstring>
#include <string>
#include <vector>

#include "es_test_util.h"

namespace {

std::string CodecPath() {
  return TV3_XQEMPEG_PATH;
}

// The first frame header of an MPEG audio file, read from its bytes (past an ID3v2 tag).
struct HeaderBits {
  int layer = 0, mode = -1, emphasis = -1;
  bool protection_bit = false, copyright = false, original = false;
};

HeaderBits ReadHeaderBits(const std::vector<uint8_t>& b) {
  size_t i = 0;
  if (b.size() >= 10 && std::memcmp(b.data(), "ID3", 3) == 0)
    i = 10 + ((b[6] & 0x7Fu) << 21 | (b[7] & 0x7Fu) << 14 | (b[8] & 0x7Fu) << 7 | (b[9] & 0x7Fu));
  HeaderBits h;
  for (; i + 4 <= b.size(); ++i) {
    if (b[i] != 0xFF || (b[i + 1] & 0xE0) != 0xE0 || ((b[i + 1] >> 1) & 3) == 0) continue;
    h.layer = 4 - ((b[i + 1] >> 1) & 3);
    h.protection_bit = b[i + 1] & 1;  // as stored: set when no CRC follows
    h.mode = b[i + 3] >> 6;
    h.copyright = (b[i + 3] >> 3) & 1;
    h.original = (b[i + 3] >> 2) & 1;
    h.emphasis = b[i + 3] & 3;
    break;
  }
  return h;
}

// A second of a 440 Hz tone encoded by lame itself: copyright set, not original, 50/15 us
// emphasis, no LAME tag (so ffmpeg has no delay to trim).
bool MakeLameMarked(const std::string& path) {
  tv3test::TempDir tmp;
  const std::string wav = tmp.File("in.wav");
  if (tv3test::Run({"ffmpeg", "-v", "error", "-y", "-f", "lavfi", "-i",
                    "sine=f=440:sample_rate=48000:duration=1", "-ac", "1", wav}) != 0)
    return false;
  return tv3test::Run({"lame", "--quiet", "-m", "m", "-b", "64", "-c", "-o", "-e", "5", "-t", wav,
                       path}) == 0;
}

// Layer II that starts in the middle of its first frame, as a cut file or a stream joined in
// progress does: the decoder starts at the first whole frame, as ffmpeg does.
bool MakeCutLayer2(const std::string& path) {
  tv3test::TempDir tmp;
  const std::string whole = tmp.File("whole.mp2");
  if (tv3test::Run({"ffmpeg", "-v", "error", "-y", "-f", "lavfi", "-i",
                    "sine=f=440:sample_rate=48000:duration=1", "-ac", "2", "-c:a", "mp2", "-b:a",
                    "192k", "-f", "mp2", whole}) != 0)
    return false;
  const std::vector<uint8_t> b = tv3test::ReadFile(whole);
  if (b.size() < 1000) return false;
  return tv3test::WriteFile(path, b.data() + 300, b.size() - 300);
}

struct AudioCase {
  const char* name;
  std::vector<std::string> ffmpeg_args;  // empty: made by the maker
  bool (*maker)(const std::string&);
  int layer, channels, mode, emphasis;
  bool copyright, original;
};

class MpegAudioDecodeTest : public ::testing::TestWithParam<AudioCase> {};

TEST_P(MpegAudioDecodeTest, PcmAndHeaderMatchTheFile) {
  const AudioCase& c = GetParam();
  std::string path;
  if (c.maker) {
    path = tv3test::EnsureFile(c.name, c.maker);
  } else {
    std::vector<std::string> args = {"-f", "lavfi", "-i",
                                     "sine=f=440:sample_rate=48000:duration=1"};
    args.insert(args.end(), c.ffmpeg_args.begin(), c.ffmpeg_args.end());
    path = tv3test::EnsureMedia(c.name, args);
  }
  const std::vector<uint8_t> file = tv3test::ReadFile(path);
  ASSERT_FALSE(file.empty());
  // What the encoder really wrote; the table states it too, so a case that stops exercising
  // the bits it is there for shows up.
  const HeaderBits bits = ReadHeaderBits(file);
  EXPECT_EQ(bits.layer, c.layer);
  EXPECT_EQ(bits.mode, c.mode);
  EXPECT_EQ(bits.emphasis, c.emphasis);
  EXPECT_EQ(bits.copyright, c.copyright);
  EXPECT_EQ(bits.original, c.original);

  tv3test::TempDir tmp;
  const std::string raw = tmp.File("ref.raw");
  ASSERT_EQ(tv3test::Run({"ffmpeg", "-v", "error", "-y", "-i", path, "-f", "s16le", raw}), 0);
  const std::vector<uint8_t> ref = tv3test::ReadFile(raw);
  ASSERT_FALSE(ref.empty());

  auto decoder = qvmpeg::MpegAudioDecoder::CreateInstance(CodecPath());
  decoder->Connect(estest::MakeSource(file, 777));
  decoder->SafeActivate();
  qvpcm::PcmInfoPtr info = decoder->GetPcmInfo();
  ASSERT_TRUE(info);
  EXPECT_EQ(info->GetChannels(), c.channels);
  EXPECT_EQ(info->GetChannelMask(), c.channels == 1 ? 4 : 3);
  EXPECT_EQ(info->GetSampleRate(), 48000);
  auto mpa = decoder->GetMpegAudioInfo();
  ASSERT_TRUE(mpa);
  EXPECT_EQ(mpa->GetMode(), bits.mode);
  EXPECT_EQ(mpa->GetEmphasis(), bits.emphasis);
  EXPECT_EQ(mpa->GetCopyright(), bits.copyright);
  EXPECT_EQ(mpa->GetOriginal(), bits.original);
  EXPECT_EQ(mpa->GetProtectionBit(), bits.protection_bit);
  std::vector<int16_t> ours;
  while (qvpcm::PcmUnitPtr u = decoder->NextTypedUnit()) {
    for (int s = 0; s < u->GetSampleCount(); ++s)
      for (int j = 0; j < c.channels; ++j)
        ours.push_back(reinterpret_cast<const int16_t*>(u->GetChannelData(j))[s]);
  }
  decoder->SafeInactivate();
  // Every frame of the file is decoded: no frame lost at the start or held back at the end.
  ASSERT_EQ(ours.size() * 2, ref.size())
      << (static_cast<long>(ref.size() / 2) - static_cast<long>(ours.size())) / c.channels
      << " samples per channel short";
  int worst = 0;
  size_t at = 0;
  for (size_t i = 0; i < ours.size(); ++i) {
    int16_t r;
    std::memcpy(&r, &ref[2 * i], 2);
    if (std::abs(ours[i] - r) > worst) {
      worst = std::abs(ours[i] - r);
      at = i;
    }
  }
  EXPECT_LE(worst, 1) << "at sample " << at / c.channels;
}

INSTANTIATE_TEST_SUITE_P(
    Streams, MpegAudioDecodeTest,
    ::testing::Values(
        // ffmpeg's own Layer II encoder always sets the original bit.
        AudioCase{"mad_l2_stereo.mp2",
                  {"-ac", "2", "-c:a", "mp2", "-b:a", "192k", "-f", "mp2"},
                  nullptr,
                  2,
                  2,
                  0,
                  0,
                  false,
                  true},
        AudioCase{"mad_l2_dual_crc.mp2",
                  {"-ac", "2", "-c:a", "libtwolame", "-b:a", "192k", "-mode", "dual_channel",
                   "-error_protection", "1", "-copyright", "1", "-original", "0", "-f", "mp2"},
                  nullptr,
                  2,
                  2,
                  2,
                  0,
                  true,
                  false},
        // libmp3lame marks its frames original; ffmpeg puts an ID3v2 tag before the first.
        AudioCase{
            "mad_l3_mono.mp3",
            {"-ac", "1", "-c:a", "libmp3lame", "-b:a", "64k", "-write_xing", "0", "-f", "mp3"},
            nullptr,
            3,
            1,
            3,
            0,
            false,
            true},
        AudioCase{
            "mad_l3_joint.mp3",
            {"-ac", "2", "-c:a", "libmp3lame", "-b:a", "128k", "-write_xing", "0", "-f", "mp3"},
            nullptr,
            3,
            2,
            1,
            0,
            false,
            true},
        AudioCase{"mad_l3_marked.mp3", {}, MakeLameMarked, 3, 1, 3, 1, true, false},
        AudioCase{"mad_l2_cut.mp2", {}, MakeCutLayer2, 2, 2, 0, 0, false, true}),
    [](const auto& i) {
      std::string n = std::string(i.param.name).substr(4);
      return n.substr(0, n.find('.'));
    });

// Layer II parts of half a second: mono at 440 Hz; stereo with 440 Hz left and 1 kHz right.
std::string MonoPart() {
  return tv3test::EnsureMedia(
      "mad_part_mono.mp2", {"-f", "lavfi", "-i", "sine=f=440:sample_rate=48000:duration=0.5", "-ac",
                            "1", "-c:a", "mp2", "-b:a", "96k", "-f", "mp2"});
}
std::string StereoPart() {
  return tv3test::EnsureMedia(
      "mad_part_stereo.mp2",
      {"-f", "lavfi", "-i", "sine=f=440:sample_rate=48000:duration=0.5", "-f", "lavfi", "-i",
       "sine=f=1000:sample_rate=48000:duration=0.5", "-filter_complex", "amerge=inputs=2", "-c:a",
       "mp2", "-b:a", "192k", "-f", "mp2"});
}
bool Join(const std::string& path, const std::string& first, const std::string& second) {
  std::vector<uint8_t> b = tv3test::ReadFile(first);
  const std::vector<uint8_t> tail = tv3test::ReadFile(second);
  if (b.empty() || tail.empty()) return false;
  b.insert(b.end(), tail.begin(), tail.end());
  return tv3test::WriteFile(path, b.data(), b.size());
}
bool MakeMonoThenStereo(const std::string& path) {
  return Join(path, MonoPart(), StereoPart());
}
bool MakeStereoThenMono(const std::string& path) {
  return Join(path, StereoPart(), MonoPart());
}

// ffmpeg's decode of a file, interleaved 16-bit.
std::vector<int16_t> FfmpegPcm(const std::string& path) {
  tv3test::TempDir tmp;
  const std::string raw = tmp.File("ref.raw");
  if (tv3test::Run({"ffmpeg", "-v", "error", "-y", "-i", path, "-f", "s16le", raw}) != 0) return {};
  const std::vector<uint8_t> b = tv3test::ReadFile(raw);
  std::vector<int16_t> v(b.size() / 2);
  if (!v.empty()) std::memcpy(v.data(), b.data(), v.size() * 2);
  return v;
}

TEST(MpegAudioDecoder, ChannelCountChangeMidStream) {
  // The units keep the first frame's channel count. A stereo frame in a mono stream gives its
  // first channel; a mono frame in a stereo stream fills both. Each frame is read with its own
  // channel count, so nothing past the codec's blocks shows up as samples. The first frame after
  // the change still carries the other part's filter history and is not compared.
  const std::vector<int16_t> mono = FfmpegPcm(MonoPart()), stereo = FfmpegPcm(StereoPart());
  ASSERT_FALSE(mono.empty());
  ASSERT_FALSE(stereo.empty());
  const size_t mono_n = mono.size(), stereo_n = stereo.size() / 2;
  struct Case {
    const char* name;
    bool (*maker)(const std::string&);
    int channels;
  } cases[] = {{"mad_mono_then_stereo.mp2", MakeMonoThenStereo, 1},
               {"mad_stereo_then_mono.mp2", MakeStereoThenMono, 2}};
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    auto decoder = qvmpeg::MpegAudioDecoder::CreateInstance(CodecPath());
    decoder->Connect(
        estest::MakeSource(tv3test::ReadFile(tv3test::EnsureFile(c.name, c.maker)), 1000));
    decoder->SafeActivate();
    ASSERT_TRUE(decoder->GetPcmInfo());
    EXPECT_EQ(decoder->GetPcmInfo()->GetChannels(), c.channels);
    std::vector<std::vector<int16_t>> ours(c.channels);
    while (qvpcm::PcmUnitPtr u = decoder->NextTypedUnit()) {
      qvpcm::PcmInfoPtr unit_info;
      u->GetInfo(unit_info);
      ASSERT_EQ(unit_info->GetChannels(), c.channels);
      for (int j = 0; j < c.channels; ++j) {
        const int16_t* p = reinterpret_cast<const int16_t*>(u->GetChannelData(j));
        ours[j].insert(ours[j].end(), p, p + u->GetSampleCount());
      }
    }
    decoder->SafeInactivate();
    const size_t first_n = c.channels == 1 ? mono_n : stereo_n;
    ASSERT_EQ(ours[0].size(), mono_n + stereo_n);
    int worst_first = 0, worst_second = 0;
    for (int j = 0; j < c.channels; ++j)
      for (size_t i = 0; i < ours[j].size(); ++i) {
        const bool second = i >= first_n;
        if (second && i < first_n + 1152) continue;
        const bool from_mono = (c.channels == 1) != second;
        const size_t k = second ? i - first_n : i;
        // Mono part: its one channel; stereo part: its left channel in a mono stream, else
        // the channel itself.
        const int16_t ref = from_mono ? mono[k] : stereo[2 * k + (c.channels == 2 ? j : 0)];
        int& worst = second ? worst_second : worst_first;
        worst = std::max(worst, std::abs(ours[j][i] - ref));
      }
    EXPECT_LE(worst_first, 1);
    EXPECT_LE(worst_second, 1);
  }
}

}  // namespace

namespace {

// The stream's bit rate is that of its frame headers, for every layer and rate.
TEST(MpegAudioDecoder, BitRateIsTheFramesOwn) {
  struct RateCase {
    const char* name;
    const char* codec;
    int kbits;
  };
  const RateCase cases[] = {
      {"mad_rate_l2_64k.mp2", "mp2", 64},        {"mad_rate_l2_192k.mp2", "mp2", 192},
      {"mad_rate_l2_384k.mp2", "mp2", 384},      {"mad_rate_l3_32k.mp3", "libmp3lame", 32},
      {"mad_rate_l3_96k.mp3", "libmp3lame", 96}, {"mad_rate_l3_320k.mp3", "libmp3lame", 320},
  };
  for (const RateCase& c : cases) {
    const bool mp3 = std::string(c.codec) == "libmp3lame";
    std::vector<std::string> args = {"-f",   "lavfi",
                                     "-i",   "sine=f=440:sample_rate=48000:duration=0.5",
                                     "-ac",  "2",
                                     "-c:a", c.codec,
                                     "-b:a", std::to_string(c.kbits) + "k"};
    if (mp3)
      args.insert(args.end(), {"-write_xing", "0", "-id3v2_version", "0", "-f", "mp3"});
    else
      args.insert(args.end(), {"-f", "mp2"});
    const std::string path = tv3test::EnsureMedia(c.name, args);
    ASSERT_FALSE(path.empty()) << c.name;
    auto decoder = qvmpeg::MpegAudioDecoder::CreateInstance(CodecPath());
    decoder->Connect(estest::MakeSource(tv3test::ReadFile(path), 4096));
    decoder->SafeActivate();
    auto mpa = decoder->GetMpegAudioInfo();
    ASSERT_TRUE(mpa) << c.name;
    EXPECT_EQ(mpa->GetBitRate(), c.kbits * 1000) << c.name;
    decoder->SafeInactivate();
  }
}

// Releasing a decoder whose decode thread is still running stops and joins the thread first.
TEST(MpegAudioDecoder, ReleasedWhileRunning) {
  const std::string path = tv3test::EnsureMedia(
      "mad_release.mp2", {"-f", "lavfi", "-i", "sine=f=440:sample_rate=48000:duration=2", "-ac",
                          "2", "-c:a", "mp2", "-b:a", "192k", "-f", "mp2"});
  const std::vector<uint8_t> file = tv3test::ReadFile(path);
  ASSERT_FALSE(file.empty());
  for (int i = 0; i < 40; ++i) {
    auto decoder = qvmpeg::MpegAudioDecoder::CreateInstance(CodecPath());
    decoder->Connect(estest::MakeSource(file, 500));
    decoder->SafeActivate();
    ASSERT_TRUE(decoder->NextTypedUnit()) << i;
  }
}

}  // namespace
