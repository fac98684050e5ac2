// The audio encoder elements against a stand-in codec module: the set-up records exactly as
// they fill them, and how they stand up to a codec that misbehaves and to a source that
// fails (the stream ends instead of spinning, a finished run hands nothing out, and the
// source's error leaves through the element).
#include <gtest/gtest.h>

#include <cstring>
#include <stdexcept>

#include "aenc_test_util.h"
#include "qverror/exceptions.h"
#include "qvmpeg/mpeg_audio_encoder.h"
#include "qvmpeg/vob_pcm_encoder.h"
#include "qvmpeg/xqempeg_abi.h"

namespace {

using aenctest::Format;

// Serves two kinds of module. With the real codec the bit rate is a true rate such as 224000,
// while the stuck module reads the same field as its scenario number. Everything else is fixed,
// and RecordSettings overrides the fields that its test varies.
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

// The values must match the cases of the switch in the stuck module. They are plain ints because
// each one is passed as a bit rate in one half of the test and as a channel count in the other.
// Scenario 4, the record echo, is used by the record tests further down.
enum Scenario { kStall = 1, kBytesAndFinished = 2, kDrainThenStall = 3 };

TEST(AudioEncoderFaults, StreamEndsWhenTheCodecStopsProducing) {
  // 4000 stereo frames of 16 bits, cut into units of 1000, make the four units that the pull
  // counts below rely on.
  const std::vector<uint8_t> pcm(4000 * 2 * 2, 0x11);
  for (Scenario s : {kStall, kBytesAndFinished, kDrainThenStall}) {
    SCOPED_TRACE("scenario " + std::to_string(s));
    // MPEG audio: the scenario travels in the bit rate.
    auto source = aenctest::PlanarSource(pcm, Format(48000, 2, 16, 2), 1000);
    auto mpeg = qvmpeg::MpegAudioEncoder::CreateInstance(TV3_XQEMPEG_STUCK_PATH);
    mpeg->Connect(source);
    mpeg->SetParam(new Settings(s));
    mpeg->SafeActivate();
    // In scenarios 1 and 3 the codec gives no bytes and leaves the finished bit clear, so the
    // element has to notice the lack of progress itself. In scenario 2 four bytes arrive together
    // with the finished bit, and they must not come out as a unit.
    EXPECT_FALSE(mpeg->NextTypedUnit());
    EXPECT_FALSE(mpeg->NextTypedUnit()) << "the end stays the end";
    // The module asks for 1152 frames a call, so three calls take 3456. The fourth gets the last
    // 544 and meets the end on the fifth pull. An element that gave up at the first empty answer
    // would leave the count lower.
    if (s == kDrainThenStall) {
      EXPECT_EQ(source->pulls, 5) << "all four units and the end";
    }
    mpeg->SafeInactivate();

    // LPCM: the scenario travels in the channel count.
    const std::vector<uint8_t> lpcm(4000 * size_t(s) * 2, 0x22);
    // The buffer above grows with the channel count, so the source still holds 4000 frames and the
    // same five pulls apply.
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
  // Clears the caller's pointer before it can throw, so no earlier unit is left in it. The 500 * 4
  // bytes are 500 frames only for 16-bit stereo, the format both callers pass.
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
    // Two frames use 2304 of the 2500 samples per channel. The third has 196 left and needs 1152,
    // so it makes the sixth pull, the one that throws.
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
    // A try block rather than EXPECT_THROW, because both the message and the number of blocks
    // before the failure are checked. The limit of 100 stops the loop if the error never comes.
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

namespace {

// The set-up records exactly as the elements fill them, handed back by the module's echo.
class RecordSettings : public Settings {
 public:
  // The 4 given to the base as bit rate selects the scenario in which the module returns its
  // set-up record as its one block.
  RecordSettings(int mode, bool crc, bool copyright, bool original, int emphasis)
      : Settings(4),
        mode_(mode),
        crc_(crc),
        copyright_(copyright),
        original_(original),
        emphasis_(emphasis) {}
  // Inverted because an MPEG audio header marks a CRC with a protection bit of 0. With crc true
  // this returns false, and the record must then carry error_protection 1.
  bool GetProtectionBit() const override { return !crc_; }
  int GetMode() const override { return mode_; }
  bool GetCopyright() const override { return copyright_; }
  bool GetOriginal() const override { return original_; }
  int GetEmphasis() const override { return emphasis_; }

 private:
  int mode_;
  bool crc_, copyright_, original_;
  int emphasis_;
};

TEST(AudioEncoderRecords, MpegAudioRecordCarriesTheSettings) {
  struct Case {
    int mode;
    bool crc, copyright, original;
    // The channel_code is not a channel count: mode 2 expects 0 although it runs on two channels,
    // while modes 0 and 1 expect 2 and mode 3 expects 1.
    int emphasis, channel_code;
  } cases[] = {
      {0, true, false, true, 0, 2},  // the DVD settings
      {1, false, true, false, 1, 2},
      {2, true, true, true, 3, 0},
      {3, true, false, true, 0, 1},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE("mode " + std::to_string(c.mode));
    const int channels = c.mode == 3 ? 1 : 2;
    // The record's rate is the PCM's, not the settings' 48000.
    auto encoder = qvmpeg::MpegAudioEncoder::CreateInstance(TV3_XQEMPEG_STUCK_PATH);
    // The source needs a format but no units, since scenario 4 never calls the supply function.
    encoder->Connect(aenctest::Source(Format(44100, channels, 16, 2), {}));
    encoder->SetParam(new RecordSettings(c.mode, c.crc, c.copyright, c.original, c.emphasis));
    encoder->SafeActivate();
    qvmpeg::MpegAudioUnitPtr unit = encoder->NextTypedUnit();
    ASSERT_TRUE(unit);
    ASSERT_EQ(unit->GetSize(), sizeof(qvmpeg::XqempegMaeParam));
    // The size check above must come first, as the copy reads a whole record from the unit's
    // buffer.
    qvmpeg::XqempegMaeParam r;
    std::memcpy(&r, unit->GetBuffer(), sizeof r);
    EXPECT_EQ(r.record_id, qvmpeg::kXqempegMaeRecordId);
    EXPECT_EQ(r.reserved0, 0u);
    EXPECT_EQ(r.reserved1, 0u);
    EXPECT_EQ(r.bit_rate, 4);
    EXPECT_EQ(r.sample_rate, 44100);
    EXPECT_EQ(r.channel_code, c.channel_code);
    EXPECT_EQ(r.bytes_per_sample, 2);
    EXPECT_EQ(r.error_protection, c.crc ? 1 : 0);
    EXPECT_EQ(r.mode, c.mode);
    EXPECT_EQ(r.reserved2, 0);
    EXPECT_EQ(r.copyright, c.copyright ? 1 : 0);
    EXPECT_EQ(r.original, c.original ? 1 : 0);
    EXPECT_EQ(r.emphasis, c.emphasis);
    EXPECT_NE(r.supply, nullptr);
    EXPECT_EQ(r.reserved3[0] | r.reserved3[1], 0u);
    // Time and sample count are the codec's words, taken as they stand.
    EXPECT_EQ(unit->GetPTS(), 1234);
    // The module overwrites frames_per_call, 1152 at start, with 99 during the encode call, so the
    // element has to read the count after that call.
    EXPECT_EQ(unit->GetSampleCount(), 99);
    // The module's second call gives no bytes and sets the finished bit, which ends the stream.
    EXPECT_FALSE(encoder->NextTypedUnit());
    encoder->SafeInactivate();
  }
}

TEST(AudioEncoderRecords, LpcmRecordCarriesTheFormat) {
  for (int bits : {16, 20, 24}) {
    auto encoder = qvmpeg::VobPcmEncoder::CreateInstance(TV3_XQEMPEG_STUCK_PATH);
    // Four channels is both the format under test and the number that selects the echo scenario.
    // 20-bit and 24-bit samples sit in 4-byte containers.
    encoder->Connect(aenctest::Source(Format(48000, 4, bits, bits == 16 ? 2 : 4), {}));
    encoder->SafeActivate();
    qvmpeg::VobPcmUnitPtr unit = encoder->NextTypedUnit();
    ASSERT_TRUE(unit) << bits;
    ASSERT_EQ(unit->GetSize(), sizeof(qvmpeg::XqempegPaeParam));
    qvmpeg::XqempegPaeParam r;
    std::memcpy(&r, unit->GetBuffer(), sizeof r);
    EXPECT_EQ(r.reserved0[0] | r.reserved0[1] | r.reserved0[2], 0u);
    EXPECT_EQ(r.sample_rate, 48000);
    EXPECT_EQ(r.channels, 4);
    // The record carries the valid bits, not the container width: 20-bit samples in 4 bytes must
    // give 20, not 32.
    EXPECT_EQ(r.bits_per_sample, bits);
    EXPECT_EQ(r.reserved1[0] | r.reserved1[1] | r.reserved1[2], 0u);
    EXPECT_NE(r.supply, nullptr);
    EXPECT_EQ(r.reserved2[0] | r.reserved2[1], 0u);
    EXPECT_EQ(unit->GetPTS(), 1234);
    // Only the PTS is flagged as present, so the other two times must read as zero.
    EXPECT_EQ(unit->GetTimeFlags(), qvmpeg::kTimePTS);
    EXPECT_EQ(unit->GetDTS(), 0);
    EXPECT_EQ(unit->GetPTT(), 0);
    EXPECT_FALSE(encoder->NextTypedUnit());
    encoder->SafeInactivate();
  }
}

}  // namespace
