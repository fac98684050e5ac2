// The MP3 encoder element on its own: the bit rates it offers, the bit-rate check, the order
// of its calls, and the frame count it hands out for inputs of every kind of length.
#include "qvmp3/mp3_audio_encoder.h"

#include <gtest/gtest.h>

#include <cmath>
#include <cstring>
#include <vector>

#include "qverror/exceptions.h"
#include "qvmpeg/elementary.h"

namespace {

// Interleaved 16-bit PCM of a given length, in blocks.
class ToneSource : public qvpcm::IlvPcmSource {
 public:
  // The default block of 1000 samples doesn't divide the coder's 1152 or 576 sample frames, so
  // coded frames draw on input from more than one unit.
  ToneSource(int32_t rate, int32_t channels, int64_t frames, int32_t block = 1000)
      : info_(new qvpcm::BasicPcmInfo(rate, 16, 2, channels, channels == 2 ? 3 : 4, 1)),
        channels_(channels),
        left_(frames),
        block_(block) {}
  void GetSources(std::vector<qvstream::ElementPtr>&) override {}
  void Activate() override {}
  void Inactivate() override {}
  void GetInfo(boost::intrusive_ptr<qvpcm::PcmInfo>& info) override { info = info_; }
  // A null unit marks the end, and the encoder's feeder takes it as the sign that its input count
  // is final. With 1153 samples and blocks of 1000 the calls give 1000, then 153, then null on
  // each later call.
  void NextUnit(boost::intrusive_ptr<qvstream::MediaUnit>& unit) override {
    unit.reset();
    if (left_ <= 0) return;
    const int32_t n = static_cast<int32_t>(std::min<int64_t>(block_, left_));
    // done_ is the index of the unit's first sample in the whole tone, so it must be passed before
    // it is advanced; otherwise the sine would jump at each block edge.
    unit = new Unit(info_, n, channels_, done_);
    done_ += n;
    left_ -= n;
  }

 private:
  class Unit : public qvpcm::IlvPcmUnit {
   public:
    Unit(qvpcm::PcmInfoPtr info, int32_t n, int32_t channels, int64_t first)
        : info_(std::move(info)), n_(n), channels_(channels), data_(size_t(n) * channels) {
      // Each channel gets the same value, and the peak of 8000 stays well inside the 16-bit range.
      // With zero channels the inner loop doesn't run and the data stays empty.
      for (int32_t i = 0; i < n; ++i)
        for (int32_t c = 0; c < channels; ++c)
          data_[size_t(i) * channels + c] = static_cast<int16_t>(
              8000 * std::sin(2 * M_PI * 440.0 * double(first + i) / info_->GetSampleRate()));
    }
    uint8_t* GetChannelData(int32_t c) const override { return GetBuffer() + 2 * c; }
    // The step is counted in 16-bit samples, whereas GetChannelData offsets by bytes: in stereo,
    // channel 1 starts 2 bytes in and its next sample is 2 samples, or 4 bytes, further on.
    int32_t GetChannelStep(int32_t) const override { return channels_; }
    int32_t GetSampleCount() const override { return n_; }
    void GetInfo(boost::intrusive_ptr<qvpcm::PcmInfo>& info) const override { info = info_; }
    // The interface wants a writable pointer from a const method, hence the cast. The bytes belong
    // to the unit, so the pointer is good for as long as the unit lives.
    uint8_t* GetBuffer() const override {
      return reinterpret_cast<uint8_t*>(const_cast<int16_t*>(data_.data()));
    }
    uint32_t GetSize() const override { return static_cast<uint32_t>(data_.size() * 2); }

   private:
    qvpcm::PcmInfoPtr info_;
    int32_t n_, channels_;
    std::vector<int16_t> data_;
  };
  qvpcm::PcmInfoPtr info_;
  int32_t channels_;
  // left_ falls by as much as done_ rises, so their sum stays the requested length.
  int64_t left_, done_ = 0;
  int32_t block_;
};

// The defaults form a combination that SetParam accepts; tests change the plain fields before
// handing the object over.
struct Param : qvmp3::MP3EncoderParam {
  int32_t rate = 44100, channels = 2;
  uint32_t bit_rate = 128000;
  int32_t GetQuality() const override { return 1; }
  uint32_t GetBitRate() const override { return bit_rate; }
  int32_t GetSampleRate() const override { return rate; }
  int32_t GetChannels() const override { return channels; }
  bool IsDualMono() const override { return false; }
  int32_t GetPaddingMode() const override { return 0; }
  int32_t GetVbrQuality() const override { return 0; }
  bool HasPrivateBit() const override { return false; }
  bool HasCopyrightBit() const override { return false; }
  bool HasOriginalBit() const override { return true; }
};

TEST(MP3AudioEncoder, AllowedBitRates) {
  auto e = qvmp3::MP3AudioEncoder::CreateInstance();
  const std::vector<uint32_t> stereo = e->GetAllowedBitrates(44100, 2, 2);
  ASSERT_GE(stereo.size(), 3u);
  // The kit's stereo table for this rate starts at 80000, so this entry and the next are expected
  // on top of what the kit lists.
  EXPECT_EQ(stereo[0], 48000u);
  EXPECT_EQ(stereo[1], 64000u);
  const std::vector<uint32_t> mono = e->GetAllowedBitrates(44100, 1, 2);
  ASSERT_FALSE(mono.empty());
  EXPECT_EQ(std::count(mono.begin(), mono.end(), 48000u), 1);  // the kit's own, no addition
  EXPECT_EQ(e->GetAllowedBitrates(22050, 2, 0).at(0), 32000u);
  // Rates and channel counts the kit refuses give nothing.
  EXPECT_TRUE(e->GetAllowedBitrates(96000, 2, 2).empty());
  EXPECT_TRUE(e->GetAllowedBitrates(48000, 3, 2).empty());
  EXPECT_TRUE(e->GetAllowedBitrates(11025, 1, 2).empty());
}

TEST(MP3AudioEncoder, BitRateOutsideTheListIsRefused) {
  struct Case {
    int32_t rate;
    uint32_t bit_rate;
    const char* message;
    // The bound the exception reports, as text. For 96000 Hz the list is empty, so SetParam's
    // lowest keeps its start value 0xFFFFFFFF, which any smaller rate falls below and which
    // Decimal prints as a signed -1.
    const char* allowed;
  } cases[] = {
      {96000, 128000, "bitrate is below minimum allowed bitrate", "-1"},
      {48000, 32000, "bitrate is below minimum allowed bitrate", "80000"},
      {22050, 192000, "bitrate is above maximum allowed bitrate", "160000"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.rate);
    // Neither a source nor activation is needed here, since SetParam checks the rate against the
    // list before it stores anything.
    auto e = qvmp3::MP3AudioEncoder::CreateInstance();
    boost::intrusive_ptr<Param> p(new Param);
    p->rate = c.rate;
    p->bit_rate = c.bit_rate;
    try {
      e->SetParam(p);
      ADD_FAILURE() << "accepted";
    } catch (const qverror::InvalidParameterException& x) {
      EXPECT_EQ(x.GetMessage(), c.message);
      EXPECT_EQ(x.GetParameterName(), "MP3 bitrate");
      EXPECT_EQ(x.GetValue(), std::to_string(c.bit_rate));
      EXPECT_EQ(x.GetExpectedValue(), c.allowed);
    }
  }
}

// The frames cover the input to the frame: k whole frames give k frames, a short tail one more.
TEST(MP3AudioEncoder, FramesCoverTheInputExactly) {
  // The expected count is samples divided by the frame length, rounded up. A frame holds 1152
  // samples at 32000 Hz and above, and 576 at the lower rates: 30000 / 1152 gives 27, and 5000 /
  // 576 gives 9.
  struct Case {
    int32_t rate, channels;
    uint32_t bit_rate;
    int64_t samples;
    int64_t frames;
  } cases[] = {
      {44100, 2, 128000, 1, 1},    {44100, 2, 128000, 576, 1},      {44100, 2, 128000, 1152, 1},
      {44100, 2, 128000, 1153, 2}, {44100, 2, 128000, 1152 * 7, 7}, {48000, 1, 64000, 30000, 27},
      {22050, 2, 64000, 5000, 9},  {16000, 1, 24000, 576 * 4, 4},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(std::to_string(c.rate) + " Hz, " + std::to_string(c.samples) + " samples");
    boost::intrusive_ptr<ToneSource> src(new ToneSource(c.rate, c.channels, c.samples));
    auto e = qvmp3::MP3AudioEncoder::CreateInstance();
    boost::intrusive_ptr<Param> p(new Param);
    p->rate = c.rate;
    p->channels = c.channels;
    p->bit_rate = c.bit_rate;
    e->Connect(src);
    e->SetParam(p);
    // The encoder's feeder reports no upstream elements, so the test activates the source itself,
    // ahead of the encoder that draws on it.
    src->SafeActivate();
    e->SafeActivate();
    int64_t frames = 0, samples = 0;
    // The loop ends at the first null unit. For 1153 samples, one frame covers 1152 and is not
    // enough; after the second, 2304 covers the input and whatever the flush still yields is
    // withheld.
    while (qvmpeg::MpegAudioUnitPtr u = e->NextTypedUnit()) {
      ++frames;
      samples += u->GetSampleCount();
      // An MPEG audio frame header takes 4 bytes, and its sync word starts with a byte of all
      // ones.
      ASSERT_GE(u->GetSize(), 4u);
      EXPECT_EQ(u->GetBuffer()[0], 0xFF);
    }
    EXPECT_EQ(frames, c.frames);
    EXPECT_GE(samples, c.samples);
    e->SafeInactivate();
  }
}

TEST(MP3AudioEncoder, ActivationNeedsParametersEveryTime) {
  boost::intrusive_ptr<ToneSource> src(new ToneSource(44100, 2, 5000));
  auto e = qvmp3::MP3AudioEncoder::CreateInstance();
  e->Connect(src);
  e->SetParam(new Param);
  src->SafeActivate();
  e->SafeActivate();
  e->SafeInactivate();
  try {
    // The parameters from the first SetParam don't carry over to a second activation, so a caller
    // has to set them again before each one.
    e->SafeActivate();
    ADD_FAILURE() << "activated without parameters";
  } catch (const qverror::LogicException& x) {
    EXPECT_EQ(x.GetMessage(), "qvmp3::MP3AudioEncoder::Activate: SetParam not called?");
  }
  // A source without channels is refused by name.
  boost::intrusive_ptr<ToneSource> none(new ToneSource(44100, 0, 10));
  auto e2 = qvmp3::MP3AudioEncoder::CreateInstance();
  e2->Connect(none);
  // SetParam succeeds because Param states two channels of its own; the source's zero channels
  // come to light at activation.
  e2->SetParam(new Param);
  none->SafeActivate();
  try {
    e2->SafeActivate();
    ADD_FAILURE() << "activated without channels";
  } catch (const qverror::InvalidParameterException& x) {
    EXPECT_EQ(x.GetParameterName(), "Number Of Audio Channels");
  }
}

}  // namespace
