// The sound of a cell whose chosen stream this import cannot decode (DTS, say), or that lacks
// it: silence of the announced format, so the host still receives the sound it was offered.
#pragma once

#include <cstdint>
#include <vector>

#include "qvpcm/pcm.h"

namespace vntsvob {

class FakeAudioUnit : public qvpcm::IlvPcmUnit {
 public:
  FakeAudioUnit(const qvpcm::PcmInfoPtr& format, int32_t samples);
  uint8_t* GetBuffer() const override { return buffer_.data(); }
  uint32_t GetSize() const override { return static_cast<uint32_t>(buffer_.size()); }
  uint8_t* GetChannelData(int32_t channel) const override;
  int32_t GetChannelStep(int32_t) const override { return channels_; }
  int32_t GetSampleCount() const override { return samples_; }
  void GetInfo(qvpcm::PcmInfoPtr& info) const override { info = format_; }

 private:
  qvpcm::PcmInfoPtr format_;
  int32_t samples_ = 0, channels_ = 0, container_ = 0;
  mutable std::vector<uint8_t> buffer_;
};

class FakeAudio : public qvpcm::IlvPcmSource {
 public:
  static boost::intrusive_ptr<FakeAudio> CreateInstance() { return new FakeAudio; }

  // 27 MHz ticks; 0 ends the stream at once.
  void SetDuration(uint64_t duration) { duration_ = duration; }
  // Containers of 2 bytes up to 16 bits, else 4.
  void SetFormat(int32_t sample_rate, int32_t channels, int32_t bits_per_sample);

  void GetSources(std::vector<qvstream::ElementPtr>&) override {}
  void Activate() override { position_ = 0; }
  void Inactivate() override { position_ = 0; }
  // Units of at most 1000 sample frames, for as long as the consumer pulls: nothing moves the
  // position, the consumer takes what its length asks.
  void NextUnit(boost::intrusive_ptr<qvstream::MediaUnit>& unit) override;
  void GetInfo(qvpcm::PcmInfoPtr& info) override { info = format_; }

 private:
  FakeAudio() = default;

  uint64_t duration_ = 0;
  uint64_t position_ = 0;
  qvpcm::PcmInfoPtr format_;
};
using FakeAudioPtr = boost::intrusive_ptr<FakeAudio>;

}  // namespace vntsvob
