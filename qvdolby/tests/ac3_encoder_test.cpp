// The AC-3 encoder element over the encoder library: a tone per channel goes in, ffmpeg
// decodes the result, and each decoded channel must carry its own tone.
#include "qvdolby/ac3_encoder.h"

#include <gtest/gtest.h>

#include <cmath>
#include <cstring>
#include <stdexcept>
#include <string>
#include <vector>

#include "qverror/exceptions.h"
#include "test_util.h"

namespace {

using dolbytest::Power;
using dolbytest::ToneSource;
using dolbytest::ToneUnit;
using qvstream::Ptr;

// The defaults describe 48 kHz stereo: rate code 0 is 48 kHz, acmod 2 is left and right, and data
// rate index 15 is 448 kbit/s in the table used below. Tests overwrite only the fields they care
// about.
struct Param : qvdolby::Ac3EncoderParam {
  int rate_code = 0, acmod = 2, data_rate = 15;
  bool lfe = false;
  int GetSampleRateCode() override { return rate_code; }
  int GetAudioCodingMode() override { return acmod; }
  int GetDataRateCode() override { return data_rate; }
  bool HasLfe() override { return lfe; }
  bool GetOptionFlag1() override { return false; }
  bool GetOptionFlag2() override { return false; }
  bool GetOptionFlag3() override { return false; }
};

// The size of in_freqs sets the source's channel count, and that of out_freqs the count expected
// after decoding. Both lists must follow the channel order of their side, since tones are matched
// by position.
struct ToneCase {
  const char* name;
  int acmod;
  bool lfe;
  int data_rate;
  int mask;
  std::vector<double> in_freqs;   // per source channel
  std::vector<double> out_freqs;  // per decoded channel, in ffmpeg's order
};

class Ac3ToneTest : public testing::TestWithParam<ToneCase> {};

// Swapped or mixed channels would still give a valid stream of the right size, so the test gives
// each channel its own frequency. It then checks which tone comes out where.
TEST_P(Ac3ToneTest, EveryChannelKeepsItsOwnTone) {
  const ToneCase& tc = GetParam();
  const int channels = static_cast<int>(tc.in_freqs.size());
  Ptr<ToneSource> src(new ToneSource);
  src->info = new qvpcm::BasicPcmInfo(48000, 16, 2, channels, tc.mask, 1);
  src->freqs = tc.in_freqs;
  src->total = 48000;  // one second: 31.25 frames, so the last one is padded
  Ptr<Param> param(new Param);
  param->acmod = tc.acmod;
  param->lfe = tc.lfe;
  param->data_rate = tc.data_rate;
  auto enc = qvdolby::Ac3Encoder::CreateInstance(dolbytest::CodecPath("qvac3e.dll"));
  enc->Connect(src);
  enc->SetParam(param);
  std::vector<qvstream::ElementPtr> up;
  // Only the connected source may be listed as upstream; the parameter object is not a stream
  // element and must not appear.
  enc->GetSources(up);
  ASSERT_EQ(up.size(), 1u);
  // The test starts the source itself, ahead of the encoder that pulls from it.
  src->SafeActivate();
  enc->SafeActivate();
  std::vector<uint8_t> stream;
  int frames = 0;
  while (auto u = enc->NextTypedUnit()) {
    // The size is asserted first because the next two checks read the buffer. Each unit must begin
    // with the sync word, so units and syncframes correspond one to one.
    ASSERT_GT(u->GetSize(), 0u);
    ASSERT_EQ(u->GetBuffer()[0], 0x0B);
    ASSERT_EQ(u->GetBuffer()[1], 0x77);
    // Frame size from the bit rate at 48 kHz: kbit/s * 4 bytes.
    static const int kRates[19] = {32,  40,  48,  56,  64,  80,  96,  112, 128, 160,
                                   192, 224, 256, 320, 384, 448, 512, 576, 640};
    // A frame covers 1536 samples, which is 32 ms at 48 kHz. At 448 kbit/s that makes 448000 *
    // 0.032 = 14336 bits, or 1792 bytes = 448 * 4. The factor 4 holds at this sample rate only.
    EXPECT_EQ(u->GetSize(), static_cast<uint32_t>(kRates[tc.data_rate] * 4));
    stream.insert(stream.end(), u->GetBuffer(), u->GetBuffer() + u->GetSize());
    ++frames;
    // About 32 frames are due, so 100 is a generous limit that stops the loop if the encoder never
    // reports an end.
    ASSERT_LT(frames, 100);
  }
  // The end must be stable: another pull after the null unit gives null again.
  EXPECT_FALSE(enc->NextTypedUnit());
  enc->SafeInactivate();
  EXPECT_GE(frames, 32);  // 31 whole frames and the padded rest

  tv3test::TempDir dir;
  const std::string ac3 = dir.File("out.ac3"), raw = dir.File("out.raw");
  ASSERT_TRUE(tv3test::WriteFile(ac3, stream.data(), stream.size()));
  std::string out, err;
  ASSERT_EQ(tv3test::Run({"ffprobe", "-v", "error", "-show_entries",
                          "stream=codec_name,channels,sample_rate,bit_rate", "-of", "csv=p=0", ac3},
                         &out, &err),
            0)
      << err;
  // ffprobe prints the fields in its own order and not in the order requested, so the sample rate
  // comes before the channel count in the expected text.
  EXPECT_NE(out.find("ac3,48000," + std::to_string(tc.out_freqs.size())), std::string::npos) << out;
  ASSERT_EQ(tv3test::Run({"ffmpeg", "-v", "error", "-nostdin", "-y", "-i", ac3, "-f", "s16le",
                          "-acodec", "pcm_s16le", raw},
                         nullptr, &err),
            0)
      << err;
  const std::vector<uint8_t> bytes = tv3test::ReadFile(raw);
  // Two bytes make one sample. The plain copy works because the raw file is little-endian, like
  // the host this test expects.
  std::vector<int16_t> pcm(bytes.size() / 2);
  std::memcpy(pcm.data(), bytes.data(), pcm.size() * 2);
  const int out_ch = static_cast<int>(tc.out_freqs.size());
  ASSERT_GE(pcm.size() / out_ch, 48000u);
  for (int c = 0; c < out_ch; ++c) {
    // Power is compared within one decoded channel: its own tone against the tones of the others.
    // The factor 100 is 20 dB, which leaves room for coding noise but not for a swapped channel.
    const double own = Power(pcm, out_ch, c, tc.out_freqs[c], 48000);
    for (int o = 0; o < out_ch; ++o) {
      // Equal frequencies are skipped because a tone cannot be 100 times stronger than itself.
      // With mono the inner loop compares nothing, so that case rests on the stream checks above.
      if (o == c || tc.out_freqs[o] == tc.out_freqs[c]) continue;
      EXPECT_GT(own, 100 * Power(pcm, out_ch, c, tc.out_freqs[o], 48000))
          << "decoded channel " << c << " carries the tone of " << o;
    }
  }
}

// The LFE tone is 60 Hz because that channel carries only low frequencies, and a higher tone would
// be lost. The data rate indices 15, 10 and 6 select 448, 192 and 96 kbit/s.
INSTANTIATE_TEST_SUITE_P(
    Modes, Ac3ToneTest,
    testing::Values(
        // Source order L R C LFE Ls Rs; ffmpeg decodes 5.1 as FL FR FC LFE SL SR.
        ToneCase{"FivePointOne448",
                 7,
                 true,
                 15,
                 0x3F,
                 {300, 500, 700, 60, 1100, 1300},
                 {300, 500, 700, 60, 1100, 1300}},
        ToneCase{"FiveChannelsNoLfe",
                 7,
                 false,
                 15,
                 0x37,
                 {300, 500, 700, 1100, 1300},
                 {300, 500, 700, 1100, 1300}},
        ToneCase{"Stereo192", 2, false, 10, 0x3, {440, 1000}, {440, 1000}},
        ToneCase{"Mono96", 1, false, 6, 0x4, {650}, {650}}),
    [](const testing::TestParamInfo<ToneCase>& i) { return std::string(i.param.name); });

// Rate, channels, mask and format_tag describe the source, while acmod and lfe describe what the
// encoder is told to expect. A refusal comes from the two sides together.
struct BadCase {
  const char* name;
  int rate;
  int channels;
  int mask;
  int format_tag;
  int acmod;
  bool lfe;
};

class Ac3BadInputTest : public testing::TestWithParam<BadCase> {};

// Activation succeeds even with a bad format. The input is checked when the first unit is pulled,
// and that is where the exception must appear.
TEST_P(Ac3BadInputTest, IsRefusedAsInvalidInput) {
  const BadCase& tc = GetParam();
  Ptr<ToneSource> src(new ToneSource);
  src->info = new qvpcm::BasicPcmInfo(tc.rate, 16, 2, tc.channels, tc.mask, tc.format_tag);
  src->freqs.assign(tc.channels, 440.0);
  src->total = 3000;
  Ptr<Param> param(new Param);
  param->acmod = tc.acmod;
  param->lfe = tc.lfe;
  auto enc = qvdolby::Ac3Encoder::CreateInstance(dolbytest::CodecPath("qvac3e.dll"));
  enc->Connect(src);
  enc->SetParam(param);
  src->SafeActivate();
  enc->SafeActivate();
  try {
    enc->NextTypedUnit();
    FAIL() << "accepted";
  } catch (const qverror::InvalidStreamException& e) {
    EXPECT_NE(std::string(e.what()).find("Ac3 Encoder Failure. Invalid Input Pcm Unit."),
              std::string::npos);
  }
  enc->SafeInactivate();
}

// The mask 0x0F | 0x20 = 0x2F has five bits for five channels but lacks 0x10, one of the two
// surrounds. 0x37 lacks the LFE bit 0x08. Five channels are one short of mode 7 with LFE, which
// needs six. Mode 3 is refused although its three channels and mask 0x7 agree. Tag 3 is
// floating-point PCM.
INSTANTIATE_TEST_SUITE_P(
    Cases, Ac3BadInputTest,
    testing::Values(BadCase{"Rate44100WithCode0", 44100, 2, 3, 1, 2, false},
                    BadCase{"NoSurroundBit", 48000, 5, 0x0F | 0x20, 1, 7, false},
                    BadCase{"LfeWithoutLfeBit", 48000, 6, 0x37, 1, 7, true},
                    BadCase{"TooFewForLfe", 48000, 5, 0x3F, 1, 7, true},
                    BadCase{"Mode3CheckedFirst", 48000, 3, 0x7, 1, 3, false},
                    BadCase{"FloatTag", 48000, 2, 3, 3, 2, false},
                    BadCase{"MoreThan64Channels", 48000, 65, 0x3F, 1, 7, true}),
    [](const testing::TestParamInfo<BadCase>& i) { return std::string(i.param.name); });

TEST(Ac3Encoder, ActivationFailures) {
  Ptr<ToneSource> src(new ToneSource);
  src->info = new qvpcm::BasicPcmInfo(48000, 16, 2, 2, 3, 1);
  Ptr<Param> param(new Param);
  {
    // The path given at creation is not checked until Activate, and the exception then returns it
    // unchanged as the module name.
    auto enc = qvdolby::Ac3Encoder::CreateInstance("/nonexistent/qvac3e.dll");
    enc->Connect(src);
    enc->SetParam(param);
    try {
      enc->Activate();
      FAIL();
    } catch (const qverror::ModuleNotAvailableException& e) {
      EXPECT_EQ(e.GetModuleName(), "/nonexistent/qvac3e.dll");
      EXPECT_NE(std::string(e.what()).find("Ac3Encoder Activate Failed. DLL not found."),
                std::string::npos);
    }
  }
  {
    // A module without the encoder's exports.
    auto enc = qvdolby::Ac3Encoder::CreateInstance(dolbytest::CodecPath("qvac3d.dll"));
    // The decoder library loads without trouble, so this failure comes from looking up the
    // encoder's functions. It has the same exception class as a missing file, and only the text
    // tells them apart.
    enc->Connect(src);
    enc->SetParam(param);
    try {
      enc->Activate();
      FAIL();
    } catch (const qverror::ModuleNotAvailableException& e) {
      EXPECT_NE(std::string(e.what()).find("Export function xEncode is not found."),
                std::string::npos);
    }
  }
  {
    // One object is used for both failures. A failed Activate must leave it usable, so that the
    // source can be connected and the parameters removed before the second try. Both are errors of
    // the caller, hence logic_error and not a module or stream error.
    auto enc = qvdolby::Ac3Encoder::CreateInstance(dolbytest::CodecPath("qvac3e.dll"));
    enc->SetParam(param);
    EXPECT_THROW(enc->Activate(), std::logic_error);
    enc->Connect(src);
    enc->SetParam(nullptr);
    EXPECT_THROW(enc->Activate(), std::logic_error);
  }
}

// The source's total is not set for the first run, and the immediate end relies on that default
// meaning no samples. No padded frame may be made out of nothing.
TEST(Ac3Encoder, EmptySourceEndsAndReactivationStartsAfresh) {
  Ptr<ToneSource> src(new ToneSource);
  src->info = new qvpcm::BasicPcmInfo(48000, 16, 2, 2, 3, 1);
  src->freqs = {440, 880};
  Ptr<Param> param(new Param);
  auto enc = qvdolby::Ac3Encoder::CreateInstance(dolbytest::CodecPath("qvac3e.dll"));
  enc->Connect(src);
  enc->SetParam(param);
  src->SafeActivate();
  enc->SafeActivate();
  EXPECT_FALSE(enc->NextTypedUnit());
  EXPECT_FALSE(enc->NextTypedUnit());
  enc->SafeInactivate();
  src->SafeInactivate();

  // The total is changed only while both elements are stopped. The second run uses the same
  // encoder, so an end flag left over from the first would show up as zero frames.
  src->total = 1536 * 3;
  src->SafeActivate();
  enc->SafeActivate();
  int frames = 0;
  while (enc->NextTypedUnit()) ++frames;
  // The input is exactly three frames, 4608 samples per channel. A fourth is allowed in case the
  // encoder flushes delayed samples at the end.
  EXPECT_GE(frames, 3);
  EXPECT_LE(frames, 4);
  enc->SafeInactivate();
}

}  // namespace

namespace {
// Settings the encoder library cannot take must fail the stream, never end it as if finished.
TEST(Ac3Encoder, LibraryThatCannotEncodeFailsTheStream) {
  Ptr<ToneSource> src(new ToneSource);
  // The format and the mode agree here: six channels, mask 0x3F, mode 7 with LFE. The input check
  // therefore passes, and the failure has to come from the encoding itself.
  src->info = new qvpcm::BasicPcmInfo(48000, 16, 2, 6, 0x3F, 1);
  src->freqs.assign(6, 440.0);
  src->total = 1536 * 4;
  Ptr<Param> param(new Param);
  param->acmod = 7;
  param->lfe = true;
  // Index 0 gives frames of 32 * 4 = 128 bytes for six channels.
  param->data_rate = 0;  // 32 kbit/s: far too little for 5.1
  auto enc = qvdolby::Ac3Encoder::CreateInstance(dolbytest::CodecPath("qvac3e.dll"));
  enc->Connect(src);
  enc->SetParam(param);
  src->SafeActivate();
  enc->SafeActivate();
  // The loop lets the error arrive on whichever pull detects it. If the encoder returned null
  // instead, the loop would end quietly and the missing exception would fail the test.
  EXPECT_THROW(
      {
        while (enc->NextTypedUnit()) {
        }
      },
      qverror::InvalidStreamException);
  enc->SafeInactivate();
}
}  // namespace
