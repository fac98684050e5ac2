// The professional AC-3 path as the DVD destination builds it: re-blocker, interleaver, this
// encoder, word swapper. ffmpeg decodes the result; the frame's own header carries the
// dialogue normalisation and mix levels asked.
#include "qvdolby/pro_ac3_encoder.h"

#include <gtest/gtest.h>

#include <cmath>
#include <cstring>
#include <stdexcept>
#include <string>
#include <vector>

#include "qverror/exceptions.h"
#include "qvpcm/pcm_conversions.h"
#include "qvpcm/pcm_to_ilv_pcm.h"
#include "qvpcm/unit_size_arranger.h"
#include "test_util.h"

namespace {

using dolbytest::Power;
using dolbytest::ToneSource;
using dolbytest::ToneUnit;
using qvstream::Ptr;

// The coding mode and LFE answers stay at 7 and true for every case, yet the stereo and mono cases
// expect acmod 2 and 1 with lfeon 0, so the layout in the header has to come from the source.
struct Settings : qvdolby::Ac3EncoderParam {
  int data_rate = 15;
  int GetSampleRateCode() override { return 0; }
  int GetAudioCodingMode() override { return 7; }
  int GetDataRateCode() override { return data_rate; }
  bool HasLfe() override { return true; }
  bool GetOptionFlag1() override { return false; }
  bool GetOptionFlag2() override { return false; }
  bool GetOptionFlag3() override { return false; }
};

// The fields can be changed after construction, so a test sets its values before the encoder reads
// them through the overridden getters. Whatever is not overridden here is answered by the adaptor
// around the settings.
struct Tuned : ProAc3ParamAdaptor {
  int dialnorm = 27, center = 4, surround = 4, mix = 105;
  explicit Tuned(const qvdolby::Ac3EncoderParamPtr& s) : ProAc3ParamAdaptor(s) {}
  int GetDialogNormalization() override { return dialnorm; }
  int GetCenterMix() override { return center; }
  int GetSurroundMix() override { return surround; }
  int GetMixLevel() override { return mix; }
};

// Reads bits of the frame header, most significant first.
struct Bits {
  // Held by reference, so the vector must outlive the reader and must not grow while it is in use.
  const std::vector<uint8_t>& d;
  size_t pos;
  int Get(int n) {
    int v = 0;
    // The bit position gives the byte (pos / 8) and the shift from its top bit. From position 40,
    // Get(5) takes the top five bits of byte 5, so a byte of 0x30 gives 00110, which is 6.
    for (int i = 0; i < n; ++i, ++pos) v = v << 1 | ((d[pos / 8] >> (7 - pos % 8)) & 1);
    return v;
  }
};

struct ProCase {
  const char* name;
  std::vector<double> freqs;  // source order; ffmpeg decodes in the same order
  int mask;
  int dialnorm, center, surround;
  // The codes expected in the header, not the values asked: centre 4 and 6 become 0 and 2,
  // surround 4 and 7 become 0 and 2. Stereo and mono headers have neither mix field, so their
  // zeros are not compared.
  int want_acmod, want_cmix, want_surmix;
};

class ProAc3Test : public testing::TestWithParam<ProCase> {};

TEST_P(ProAc3Test, TonesAndHeaderSurviveThePath) {
  const ProCase& tc = GetParam();
  const int channels = static_cast<int>(tc.freqs.size());
  const int whole = 20;
  Ptr<ToneSource> src(new ToneSource);
  src->info = new qvpcm::BasicPcmInfo(48000, 16, 2, channels, tc.mask, 1);
  src->freqs = tc.freqs;
  // This makes 30820 samples. The source hands them out 1000 at a time, so the arranger has to
  // join and cut units to reach 1536, and the last 100 samples start a 21st frame.
  src->total = 1536 * whole + 100;
  auto arranger = qvpcm::UnitSizeArranger::CreateInstance(1536);
  arranger->Connect(src);
  auto ilv = qvpcm::PcmToIlvPcm::CreateInstance();
  ilv->Connect(arranger);
  Ptr<Tuned> param(new Tuned(new Settings));
  param->dialnorm = tc.dialnorm;
  param->center = tc.center;
  param->surround = tc.surround;
  auto enc = qvac3professional::AC3Encoder::CreateInstance(dolbytest::CodecPath("quoac3enc.dll"),
                                                           dolbytest::CodecPath("tarnenc.dll"));
  enc->Connect(ilv);
  enc->SetParam(param);
  Ptr<qvpcm::EndianConverter> swap(new qvpcm::EndianConverter);
  swap->Connect(enc);
  // Activation runs from the source down, so each element finds its upstream already active.
  // Deactivation below runs the other way round.
  for (qvstream::ElementPtr e : std::vector<qvstream::ElementPtr>{src, arranger, ilv, enc, swap})
    e->SafeActivate();
  std::vector<uint8_t> stream;
  int frames = 0;
  while (auto u = swap->NextTypedUnit()) {
    // 1792 bytes for 1536 samples at 48 kHz, that is 14336 bits in 32 ms, or 448 kbit/s, for the
    // rate code 15 in Settings.
    ASSERT_EQ(u->GetSize(), 448u * 4);
    // The AC-3 sync word has to leave the word swapper high byte first, as ffmpeg and the bit
    // reader below expect it.
    ASSERT_EQ(u->GetBuffer()[0], 0x0B);
    ASSERT_EQ(u->GetBuffer()[1], 0x77);
    stream.insert(stream.end(), u->GetBuffer(), u->GetBuffer() + u->GetSize());
    // Stops the test if the chain never reports the end of the stream.
    ASSERT_LT(++frames, 100);
  }
  EXPECT_EQ(frames, whole + 1);  // the short last unit is padded, not dropped
  for (qvstream::ElementPtr e : std::vector<qvstream::ElementPtr>{swap, enc, ilv, arranger, src})
    e->SafeInactivate();

  // Skips the five bytes of sync word, checksum, sample rate and frame size codes. From here on
  // the reads must follow the header's field order exactly, because one field too many or too few
  // shifts all that come after it.
  Bits bits{stream, 40};
  // The 3/2 mode carries the preferred downmix and its levels in the alternate syntax.
  const int bsid = bits.Get(5);
  EXPECT_EQ(bsid, tc.want_acmod == 7 ? 6 : 8) << "bsid";
  bits.Get(3);
  const int acmod = bits.Get(3);
  ASSERT_EQ(acmod, tc.want_acmod);
  // The centre level is present only with three front channels, which are the odd modes other than
  // 1. Mode 7 has both this field and the surround level, mode 2 has neither.
  if ((acmod & 1) && acmod != 1) {
    EXPECT_EQ(bits.Get(2), tc.want_cmix) << "cmixlev";
  }
  if (acmod & 4) {
    EXPECT_EQ(bits.Get(2), tc.want_surmix) << "surmixlev";
  }
  // Stereo alone has a two-bit Dolby Surround field at this place.
  if (acmod == 2) bits.Get(2);
  EXPECT_EQ(bits.Get(1), channels == 6 ? 1 : 0) << "lfeon";
  EXPECT_EQ(bits.Get(5), tc.dialnorm) << "dialnorm";
  // A flag bit says whether the eight-bit value follows, so the value is skipped only when it is
  // there.
  if (bits.Get(1)) bits.Get(8);  // compr
  if (bits.Get(1)) bits.Get(8);  // langcod
  ASSERT_EQ(bits.Get(1), 1) << "audprodie";
  // The header stores the mix level as an offset from 80, so the 105 set in Tuned reads back as
  // 25.
  EXPECT_EQ(bits.Get(5), 105 - 80) << "mixlevel";
  EXPECT_EQ(bits.Get(2), 0) << "roomtyp";
  bits.Get(2);  // copyrightb, origbs
  if (bsid == 6) {
    ASSERT_EQ(bits.Get(1), 1) << "xbsi1e";
    EXPECT_EQ(bits.Get(2), 1) << "dmixmod: Lt/Rt preferred";
    for (const char* level : {"ltrtcmixlev", "ltrtsurmixlev", "lorocmixlev", "lorosurmixlev"})
      EXPECT_EQ(bits.Get(3), 4) << level;
  }

  tv3test::TempDir dir;
  const std::string ac3 = dir.File("out.ac3"), raw = dir.File("out.raw");
  ASSERT_TRUE(tv3test::WriteFile(ac3, stream.data(), stream.size()));
  std::string err;
  ASSERT_EQ(tv3test::Run({"ffmpeg", "-v", "error", "-nostdin", "-y", "-i", ac3, "-f", "s16le",
                          "-acodec", "pcm_s16le", raw},
                         nullptr, &err),
            0)
      << err;
  const std::vector<uint8_t> bytes = tv3test::ReadFile(raw);
  std::vector<int16_t> pcm(bytes.size() / 2);
  std::memcpy(pcm.data(), bytes.data(), pcm.size() * 2);
  // Each decoded channel must hold its own tone at 100 times (20 dB) the power of every other
  // channel's tone. A swapped pair or a channel mixed into another fails here even when the header
  // is right.
  for (int c = 0; c < channels; ++c) {
    for (int o = 0; o < channels; ++o) {
      if (o == c) continue;
      EXPECT_GT(Power(pcm, channels, c, tc.freqs[c], 48000),
                100 * Power(pcm, channels, c, tc.freqs[o], 48000))
          << "decoded channel " << c << " carries the tone of " << o;
    }
  }
}

// The 60 Hz tone sits fourth because the fourth channel of mask 0x3F is the LFE, which carries
// only low frequencies. Dialnorm 31 and 1 are the two ends of the accepted range.
INSTANTIATE_TEST_SUITE_P(
    Layouts, ProAc3Test,
    testing::Values(
        ProCase{"FivePointOneDefaults", {300, 500, 700, 60, 1100, 1300}, 0x3F, 27, 4, 4, 7, 0, 0},
        ProCase{"FivePointOneLowMixes", {300, 500, 700, 60, 1100, 1300}, 0x3F, 20, 6, 7, 7, 2, 2},
        ProCase{"Stereo", {440, 1000}, 0x3, 31, 4, 4, 2, 0, 0},
        ProCase{"Mono", {650}, 0x4, 1, 4, 4, 1, 0, 0}),
    [](const testing::TestParamInfo<ProCase>& i) { return std::string(i.param.name); });

TEST(ProAc3Encoder, RefusesBadSettingsAndSources) {
  struct Case {
    const char* name;
    int channels, container, format_tag, rate, dialnorm, center, surround, mix;
  };
  // The numeric rows sit just outside what is accepted: dialnorm 0 and 32 around 1 to 31, and mix
  // level 79 below the 80 that the header stores as 0. Centre mix 7 is refused although 7 is a
  // valid surround mix.
  const Case cases[] = {
      {"five channels", 5, 2, 1, 48000, 27, 4, 4, 105},
      {"22050 Hz", 2, 2, 1, 22050, 27, 4, 4, 105},
      {"dialnorm 0", 2, 2, 1, 48000, 0, 4, 4, 105},
      {"dialnorm 32", 2, 2, 1, 48000, 32, 4, 4, 105},
      {"centre mix 7", 6, 2, 1, 48000, 27, 7, 4, 105},
      {"surround mix 5", 6, 2, 1, 48000, 27, 4, 5, 105},
      {"mix level 79", 6, 2, 1, 48000, 27, 4, 4, 79},
      {"3-byte containers", 2, 3, 1, 48000, 27, 4, 4, 105},
      {"float", 2, 4, 3, 48000, 27, 4, 4, 105},
  };
  for (const Case& c : cases) {
    Ptr<ToneSource> src(new ToneSource);
    src->info = new qvpcm::BasicPcmInfo(c.rate, c.container * 8, c.container, c.channels, 0x3F,
                                        c.format_tag);
    auto ilv = qvpcm::PcmToIlvPcm::CreateInstance();
    ilv->Connect(src);
    Ptr<Tuned> param(new Tuned(new Settings));
    param->dialnorm = c.dialnorm;
    param->center = c.center;
    param->surround = c.surround;
    param->mix = c.mix;
    auto enc = qvac3professional::AC3Encoder::CreateInstance(dolbytest::CodecPath("quoac3enc.dll"),
                                                             dolbytest::CodecPath("tarnenc.dll"));
    enc->Connect(ilv);
    enc->SetParam(param);
    bool threw = false;
    try {
      // The source holds no samples and is not activated, so the refusal has to come from the
      // format and the parameters alone, before any unit is pulled.
      enc->Activate();
    } catch (const qverror::InvalidParameterException& e) {
      threw = true;
      EXPECT_FALSE(e.GetExpectedValue().empty()) << c.name;
    } catch (const std::logic_error&) {
      threw = true;
    }
    EXPECT_TRUE(threw) << c.name;
  }

  Ptr<Settings> settings(new Settings);
  ProAc3ParamAdaptor adaptor(settings);
  EXPECT_EQ(adaptor.GetDataRateCode(), 15);
  // Changed behind the adaptor's back: it must ask the settings on every call rather than keep the
  // first answer. 18 is the last code accepted.
  settings->data_rate = 18;
  EXPECT_EQ(adaptor.GetDataRateCode(), 18);
  settings->data_rate = 19;
  EXPECT_THROW(adaptor.GetDataRateCode(), std::logic_error);

  // The same object is activated three times, so a failed activation must leave it usable. The
  // checks are expected in the order parameters, source, module.
  auto missing = qvac3professional::AC3Encoder::CreateInstance("/nonexistent/quoac3enc.dll", "");
  Ptr<ToneSource> src(new ToneSource);
  src->info = new qvpcm::BasicPcmInfo(48000, 16, 2, 2, 3, 1);
  auto ilv = qvpcm::PcmToIlvPcm::CreateInstance();
  ilv->Connect(src);
  EXPECT_THROW(missing->Activate(), std::logic_error);  // no parameters yet
  missing->SetParam(new ProAc3ParamAdaptor(settings));
  EXPECT_THROW(missing->Activate(), std::logic_error);  // no source yet
  missing->Connect(ilv);
  // The settings still hold the refused rate code 19, so the module has to be loaded before the
  // rate code is read; otherwise a logic_error from the adaptor would come first.
  EXPECT_THROW(missing->Activate(), qverror::ModuleNotAvailableException);
}

TEST(ProAc3Encoder, RefusesUnitsOfAnotherSizeOrShape) {
  Ptr<Settings> settings(new Settings);
  // 2000-sample units straight from the source: more than one frame.
  Ptr<ToneSource> src(new ToneSource);
  src->info = new qvpcm::BasicPcmInfo(48000, 16, 2, 2, 3, 1);
  src->freqs = {440, 880};
  src->total = 6000;
  src->unit = 2000;
  auto ilv = qvpcm::PcmToIlvPcm::CreateInstance();
  ilv->Connect(src);
  auto enc = qvac3professional::AC3Encoder::CreateInstance(dolbytest::CodecPath("quoac3enc.dll"),
                                                           dolbytest::CodecPath("tarnenc.dll"));
  enc->Connect(ilv);
  enc->SetParam(new ProAc3ParamAdaptor(settings));
  src->SafeActivate();
  ilv->SafeActivate();
  enc->SafeActivate();
  EXPECT_THROW(enc->NextTypedUnit(), std::logic_error);
  enc->SafeInactivate();

  // A short unit that is not the last.
  src->unit = 1000;
  // Reactivating the source sets its position back to 0, so the encoder meets the new unit size
  // from the first sample.
  src->SafeInactivate();
  src->SafeActivate();
  enc->SafeActivate();
  // The very first call must fail, so the encoder has to learn that another unit follows the 1000
  // samples before it hands out a padded frame.
  EXPECT_THROW(enc->NextTypedUnit(), std::logic_error);
  enc->SafeInactivate();

  // A unit whose channel count differs from the one seen at activation.
  src->unit = 1536;
  src->SafeInactivate();
  src->SafeActivate();
  enc->SafeActivate();
  // Replaced after the encoder was activated on stereo. Mono alone is a valid source, and 1536
  // samples are a valid size, so only the change between the two can be refused.
  src->info = new qvpcm::BasicPcmInfo(48000, 16, 2, 1, 4, 1);
  src->freqs = {440};
  EXPECT_THROW(enc->NextTypedUnit(), qverror::InvalidStreamParamException);
  enc->SafeInactivate();
}

}  // namespace
