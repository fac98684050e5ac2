// The MPEG audio encoder element over the codec module: format and settings refusals, the
// header bits each setting asks for (read from the frames themselves), ffprobe's view of the
// stream, and ffmpeg's decode of an ffmpeg-made tone back at its frequency and level.
#include "qvmpeg/mpeg_audio_encoder.h"

#include <gtest/gtest.h>

#include <cmath>
#include <stdexcept>

#include "aenc_test_util.h"
#include "qverror/exceptions.h"

namespace {

using aenctest::Format;

class AudioSettings : public qvmpeg::MpegAudioInfo {
 public:
  int GetStreamType() const override { return qvmpeg::kStreamMpegAudio; }
  int GetBitRate() const override { return bit_rate; }
  int GetBufferSize() const override { return 3584; }
  int GetSampleRate() const override { return 48000; }
  bool GetProtectionBit() const override { return !crc; }
  int GetMode() const override { return mode; }
  bool GetCopyright() const override { return copyright; }
  bool GetOriginal() const override { return original; }
  int GetEmphasis() const override { return emphasis; }

  int bit_rate = 224000;
  bool crc = true;
  int mode = 0;
  bool copyright = false;
  bool original = true;
  int emphasis = 0;
};

struct Encoded {
  std::vector<uint8_t> bytes;  // the frames one after another
  std::vector<int64_t> pts;
  std::vector<int> samples, sizes;
};

Encoded Encode(const std::vector<uint8_t>& pcm, int channels,
               const boost::intrusive_ptr<AudioSettings>& settings, size_t unit_frames = 1000) {
  auto encoder = qvmpeg::MpegAudioEncoder::CreateInstance(TV3_XQEMPEG_PATH);
  encoder->Connect(aenctest::PlanarSource(pcm, Format(48000, channels, 16, 2), unit_frames));
  encoder->SetParam(settings);
  encoder->SafeActivate();
  Encoded e;
  while (qvmpeg::MpegAudioUnitPtr u = encoder->NextTypedUnit()) {
    e.bytes.insert(e.bytes.end(), u->GetBuffer(), u->GetBuffer() + u->GetSize());
    EXPECT_EQ(u->GetTimeFlags(), qvmpeg::kTimePTS);
    EXPECT_EQ(u->GetInfo(), settings);
    e.pts.push_back(u->GetPTS());
    e.samples.push_back(u->GetSampleCount());
    e.sizes.push_back(static_cast<int>(u->GetSize()));
    if (e.pts.size() > 10000) break;
  }
  // The end stays the end.
  EXPECT_FALSE(encoder->NextTypedUnit());
  encoder->SafeInactivate();
  return e;
}

struct Header {
  int id, layer, protection, bitrate_index, rate_index, padding, mode, copyright, original,
      emphasis;
};

// Every frame header, walking the stream by the frame lengths the headers give.
std::vector<Header> Headers(const std::vector<uint8_t>& s) {
  static const int kRates[] = {44100, 48000, 32000};
  static const int kLayer2[] = {0, 32, 48, 56, 64, 80, 96, 112, 128, 160, 192, 224, 256, 320, 384};
  std::vector<Header> out;
  size_t at = 0;
  while (at + 4 <= s.size()) {
    const uint8_t* p = &s[at];
    if (p[0] != 0xFF || (p[1] & 0xE0) != 0xE0) {
      ADD_FAILURE() << "no sync at " << at;
      break;
    }
    Header h{(p[1] >> 3) & 1, (p[1] >> 1) & 3, p[1] & 1,        p[2] >> 4,       (p[2] >> 2) & 3,
             (p[2] >> 1) & 1, p[3] >> 6,       (p[3] >> 3) & 1, (p[3] >> 2) & 1, p[3] & 3};
    out.push_back(h);
    if (h.rate_index > 2 || h.bitrate_index < 1 || h.bitrate_index > 14) break;
    at += size_t(144) * kLayer2[h.bitrate_index] * 1000 / kRates[h.rate_index] + h.padding;
  }
  EXPECT_EQ(at, s.size()) << "frames do not tile the stream";
  return out;
}

std::string Activation(const qvpcm::PcmInfoPtr& format,
                       const boost::intrusive_ptr<AudioSettings>& settings) {
  auto encoder = qvmpeg::MpegAudioEncoder::CreateInstance(TV3_XQEMPEG_PATH);
  encoder->Connect(aenctest::Source(format, {}));
  if (settings) encoder->SetParam(settings);
  try {
    encoder->Activate();
  } catch (const qverror::RuntimeException& e) {
    return e.GetMessage();
  } catch (const std::exception& e) {
    return e.what();
  }
  encoder->Inactivate();
  return "ok";
}

TEST(MpegAudioEncoder, RefusesFormatsAndSettingsInOrder) {
  boost::intrusive_ptr<AudioSettings> stereo(new AudioSettings);
  boost::intrusive_ptr<AudioSettings> mono(new AudioSettings);
  mono->mode = 3;
  mono->bit_rate = 192000;  // the highest Layer II rate for one channel
  struct Case {
    qvpcm::PcmInfoPtr format;
    boost::intrusive_ptr<AudioSettings> settings;
    std::string message;
  } cases[] = {
      {Format(48000, 2, 16, 2), stereo, "ok"},
      {Format(48000, 1, 16, 2), mono, "ok"},
      // Channels first, then the container, then the format tag.
      {Format(48000, 6, 24, 4, 3), stereo, "[MpegAudioEncoder::Activate] invalid channel number."},
      {Format(48000, 2, 24, 4, 3), stereo, "[MpegAudioEncoder::Activate] invalid container size."},
      {Format(48000, 2, 16, 2, 3), stereo, "[MpegAudioEncoder::Activate] invalid PCM format."},
      {Format(48000, 2, 16, 2), nullptr,
       "You must call MpegAudioEncoder::SetParam() before activation."},
      // The codec takes as many PCM channels as the mode codes; another width is refused.
      {Format(48000, 2, 16, 2), mono, "[MpegAudioEncoder::Activate] invalid channel number."},
      {Format(48000, 1, 16, 2), stereo, "[MpegAudioEncoder::Activate] invalid channel number."},
  };
  for (const Case& c : cases)
    EXPECT_EQ(Activation(c.format, c.settings), c.message)
        << c.format->GetChannels() << " channels, " << c.format->GetContainerSize() << " bytes";

  struct Setting {
    int mode, emphasis, bit_rate;
    std::string message;
  } settings[] = {
      {4, 0, 224000, "Unknown mpeg audio ACM"},
      {-1, 0, 224000, "Unknown mpeg audio ACM"},
      {0, 2, 224000, "Unknown mpeg audio emphasis"},
      {0, 4, 224000, "Unknown mpeg audio emphasis"},
      {0, 3, 224000, "ok"},
      // Rates outside the Layer II table, or not allowed for the channels: the codec refuses.
      {0, 0, 100000,
       "xqempeg3 failed to initialize audio encoder with error_code: 2, status_flags: "
       "0x80000000."},
      {0, 0, 48000,
       "xqempeg3 failed to initialize audio encoder with error_code: 2, status_flags: "
       "0x80000000."},
      {3, 0, 224000,
       "xqempeg3 failed to initialize audio encoder with error_code: 2, status_flags: "
       "0x80000000."},
      {3, 0, 48000, "ok"},
  };
  for (const Setting& s : settings) {
    boost::intrusive_ptr<AudioSettings> p(new AudioSettings);
    p->mode = s.mode;
    p->emphasis = s.emphasis;
    p->bit_rate = s.bit_rate;
    EXPECT_EQ(Activation(Format(48000, s.mode == 3 ? 1 : 2, 16, 2), p), s.message)
        << s.mode << " " << s.emphasis << " " << s.bit_rate;
  }
  auto loose = qvmpeg::MpegAudioEncoder::CreateInstance(TV3_XQEMPEG_PATH);
  EXPECT_THROW(loose->Activate(), std::logic_error);
  // Without activation there is nothing to hand out.
  EXPECT_FALSE(loose->NextTypedUnit());
}

TEST(MpegAudioEncoder, HeadersCarryTheBitsAsked) {
  const std::vector<uint8_t> stereo_pcm =
      aenctest::Tone("aenc_tone_1k_stereo.s16", 48000, "1000,1500", 2, 0.2, "s16le");
  const std::vector<uint8_t> mono_pcm =
      aenctest::Tone("aenc_tone_1k_mono.s16", 48000, "1000", 1, 0.2, "s16le");
  struct Case {
    int mode;
    bool crc, copyright, original;
    int emphasis, bit_rate, bitrate_index;
  } cases[] = {
      {0, true, false, true, 0, 224000, 11},  // the DVD settings
      {0, false, true, false, 1, 224000, 11},  {1, true, true, true, 3, 192000, 10},
      {2, false, false, false, 0, 384000, 14}, {3, true, false, true, 0, 128000, 8},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE("mode " + std::to_string(c.mode) + " rate " + std::to_string(c.bit_rate));
    boost::intrusive_ptr<AudioSettings> p(new AudioSettings);
    p->mode = c.mode;
    p->crc = c.crc;
    p->copyright = c.copyright;
    p->original = c.original;
    p->emphasis = c.emphasis;
    p->bit_rate = c.bit_rate;
    const Encoded e = Encode(c.mode == 3 ? mono_pcm : stereo_pcm, c.mode == 3 ? 1 : 2, p);
    const std::vector<Header> headers = Headers(e.bytes);
    ASSERT_EQ(headers.size(), e.pts.size());
    for (const Header& h : headers) {
      EXPECT_EQ(h.id, 1);
      EXPECT_EQ(h.layer, 2);  // '10': Layer II
      EXPECT_EQ(h.protection, c.crc ? 0 : 1);
      EXPECT_EQ(h.bitrate_index, c.bitrate_index);
      EXPECT_EQ(h.rate_index, 1);  // 48 kHz
      EXPECT_EQ(h.padding, 0);
      // Joint stereo frames that need no intensity coding are coded, and marked, as stereo.
      if (c.mode == 1)
        EXPECT_TRUE(h.mode == 0 || h.mode == 1) << h.mode;
      else
        EXPECT_EQ(h.mode, c.mode);
      EXPECT_EQ(h.copyright, c.copyright ? 1 : 0);
      EXPECT_EQ(h.original, c.original ? 1 : 0);
      EXPECT_EQ(h.emphasis, c.emphasis);
    }
  }
}

// Tone frequency from the zero crossings and level in dB of full scale, of channel `c`.
void Measure(const std::vector<int16_t>& pcm, int channels, int c, size_t from, size_t to,
             double* hz, double* db) {
  int crossings = 0;
  double sum = 0;
  for (size_t f = from; f + 1 < to; ++f) {
    const int a = pcm[f * channels + c], b = pcm[(f + 1) * channels + c];
    if ((a < 0) != (b < 0)) ++crossings;
    sum += double(a) * a;
  }
  *hz = crossings / 2.0 * 48000.0 / double(to - from);
  *db = 10 * std::log10(sum / double(to - from) / (32768.0 * 32768.0));
}

TEST(MpegAudioEncoder, DvdStreamDecodesToTheSameTones) {
  // 0.5 s at 48 kHz is 24000 frames: 20 whole frames and 960 left over, padded into a 21st.
  const std::vector<uint8_t> pcm =
      aenctest::Tone("aenc_tone_dvd.s16", 48000, "1000,440", 2, 0.5, "s16le");
  ASSERT_EQ(pcm.size(), 24000u * 4);
  boost::intrusive_ptr<AudioSettings> p(new AudioSettings);
  const Encoded e = Encode(pcm, 2, p, 700);
  ASSERT_EQ(e.pts.size(), 21u) << "the last part frame is coded, not dropped";
  for (size_t i = 0; i < e.pts.size(); ++i) {
    EXPECT_EQ(e.samples[i], 1152);
    EXPECT_EQ(e.sizes[i], 672);  // 144 x 224000 / 48000
    EXPECT_EQ(e.pts[i], int64_t(i) * 1152 * 27000000 / 48000);
  }

  tv3test::TempDir tmp;
  const std::string mp2 = tmp.File("tone.mp2");
  ASSERT_TRUE(tv3test::WriteFile(mp2, e.bytes.data(), e.bytes.size()));
  std::string out;
  ASSERT_EQ(
      tv3test::Run({"ffprobe", "-v", "error", "-show_entries",
                    "stream=codec_name,sample_rate,channels,bit_rate", "-of", "default=nw=1", mp2},
                   &out),
      0);
  EXPECT_EQ(out, "codec_name=mp2\nsample_rate=48000\nchannels=2\nbit_rate=224000\n");
  // The CRC of every frame is right: ffmpeg checks it when asked and would complain.
  std::string err;
  ASSERT_EQ(tv3test::Run({"ffmpeg", "-v", "error", "-err_detect", "crccheck", "-i", mp2, "-f",
                          "s16le", "-c:a", "pcm_s16le", tmp.File("decoded.raw")},
                         &out, &err),
            0);
  EXPECT_EQ(err, "");
  const std::vector<uint8_t> raw = tv3test::ReadFile(tmp.File("decoded.raw"));
  ASSERT_GE(raw.size(), 24000u * 4);
  std::vector<int16_t> dec(raw.size() / 2);
  for (size_t i = 0; i < dec.size(); ++i) dec[i] = int16_t(raw[2 * i] | raw[2 * i + 1] << 8);
  // Inside the stream, away from the decoder's start-up: each channel its own tone at the
  // input's level (0.5 of full scale: -9.03 dB).
  const double want_hz[2] = {1000, 440};
  for (int c = 0; c < 2; ++c) {
    double hz = 0, db = 0;
    Measure(dec, 2, c, 4800, 20400, &hz, &db);
    EXPECT_NEAR(hz, want_hz[c], 5) << "channel " << c;
    EXPECT_NEAR(db, -9.03, 0.5) << "channel " << c;
  }
}

}  // namespace
