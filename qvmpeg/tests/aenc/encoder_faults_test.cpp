// How the audio encoder elements stand up to a codec that misbehaves and to a source that
// fails: the stream ends instead of spinning, a finished run hands nothing out, and the
// source's error leaves through the element.
#include <gtest/gtest.h>

#include <stdexcept>

#include "aenc_test_util.h"
#include "qverror/exceptions.h"
#include "qvmpeg/mpeg_audio_encoder.h"
#include "qvmpeg/vob_pcm_encoder.h"

namespace {

using aenctest::Format;

class Settings : public qvmpeg::MpegAudioInfo {
 public:
  explicit Settings(int bit_rate) : bit_rate_(bit_rate) {}
  int GetStreamType() const override { return qvmpeg::kStreamMpegAudio; }
  int GetBitRate() const override { return bit_rate_; }
  int GetBufferSize() const override { return 3584; }
  int GetSampleRate() const override { return 48000; }
  bool GetProtectionBit() const override { return false; }
  int GetMode() const override { return 0; }
  bool GetCopyright() const override { return false; }
  bool GetOriginal() const override { return true; }
  int GetEmphasis() const override { return 0; }

 private:
  int bit_rate_;
};

enum Scenario { kStall = 1, kBytesAndFinished = 2, kDrainThenStall = 3 };

TEST(AudioEncoderFaults, StreamEndsWhenTheCodecStopsProducing) {
  const std::vector<uint8_t> pcm(4000 * 2 * 2, 0x11);
  for (Scenario s : {kStall, kBytesAndFinished, kDrainThenStall}) {
    SCOPED_TRACE("scenario " + std::to_string(s));
    // MPEG audio: the scenario travels in the bit rate.
    auto source = aenctest::PlanarSource(pcm, Format(48000, 2, 16, 2), 1000);
    auto mpeg = qvmpeg::MpegAudioEncoder::CreateInstance(TV3_XQEMPEG_STUCK_PATH);
    mpeg->Connect(source);
    mpeg->SetParam(new Settings(s));
    mpeg->SafeActivate();
    EXPECT_FALSE(mpeg->NextTypedUnit());
    EXPECT_FALSE(mpeg->NextTypedUnit()) << "the end stays the end";
    if (s == kDrainThenStall) {
      EXPECT_EQ(source->pulls, 5) << "all four units and the end";
    }
    mpeg->SafeInactivate();

    // LPCM: the scenario travels in the channel count.
    const std::vector<uint8_t> lpcm(4000 * size_t(s) * 2, 0x22);
    auto lpcm_source = aenctest::PlanarSource(lpcm, Format(48000, s, 16, 2), 1000);
    auto vob = qvmpeg::VobPcmEncoder::CreateInstance(TV3_XQEMPEG_STUCK_PATH);
    vob->Connect(lpcm_source);
    vob->SafeActivate();
    EXPECT_FALSE(vob->NextTypedUnit());
    EXPECT_FALSE(vob->NextTypedUnit());
    if (s == kDrainThenStall) {
      EXPECT_EQ(lpcm_source->pulls, 5);
    }
    vob->SafeInactivate();
  }
}

// Hands out `good` units of silence, then fails.
class FailingSource : public aenctest::UnitSource {
 public:
  FailingSource(qvpcm::PcmInfoPtr info, int good)
      : UnitSource(info, {}), info_(info), good_(good) {}
  void NextUnit(boost::intrusive_ptr<qvstream::MediaUnit>& out) override {
    out.reset();
    if (good_-- <= 0)
      throw qverror::FileIOException("in.wav", "source read failed", "qvmpeg\\tests\\aenc",
                                     __LINE__);
    out = aenctest::Interleaved(std::vector<uint8_t>(500 * 4), info_);
  }

 private:
  qvpcm::PcmInfoPtr info_;
  int good_;
};

TEST(AudioEncoderFaults, SourceErrorLeavesThroughTheCodecCall) {
  const qvpcm::PcmInfoPtr format = Format(48000, 2, 16, 2);
  {
    boost::intrusive_ptr<FailingSource> source(new FailingSource(format, 5));
    source->SafeActivate();
    auto encoder = qvmpeg::MpegAudioEncoder::CreateInstance(TV3_XQEMPEG_PATH);
    encoder->Connect(source);
    encoder->SetParam(new Settings(224000));
    encoder->SafeActivate();
    // 2500 frames: two whole frames, then the failure inside the third.
    EXPECT_TRUE(encoder->NextTypedUnit());
    EXPECT_TRUE(encoder->NextTypedUnit());
    EXPECT_THROW(encoder->NextTypedUnit(), qverror::FileIOException);
    encoder->SafeInactivate();
  }
  {
    boost::intrusive_ptr<FailingSource> source(new FailingSource(format, 1));
    source->SafeActivate();
    auto encoder = qvmpeg::VobPcmEncoder::CreateInstance(TV3_XQEMPEG_PATH);
    encoder->Connect(source);
    encoder->SafeActivate();
    int blocks = 0;
    try {
      while (encoder->NextTypedUnit() && blocks < 100) ++blocks;
      ADD_FAILURE() << "the failure was swallowed";
    } catch (const qverror::FileIOException& e) {
      EXPECT_EQ(e.GetMessage(), "source read failed");
    }
    EXPECT_EQ(blocks, 6);  // 500 frames: six whole blocks of 80 before the failing pull
    encoder->SafeInactivate();
  }
}

}  // namespace
