// Silence of a given format for a cell without a sound it can decode.
#include "vntsvob/fake_audio.h"

#include <algorithm>

namespace vntsvob {

FakeAudioUnit::FakeAudioUnit(const qvpcm::PcmInfoPtr& format, int32_t samples)
    : format_(format), samples_(std::max(0, samples)) {
  channels_ = format ? std::max(0, format->GetChannels()) : 0;
  container_ = format ? std::max(0, format->GetContainerSize()) : 0;
  buffer_.assign(size_t(samples_) * size_t(channels_) * size_t(container_), 0);
}

uint8_t* FakeAudioUnit::GetChannelData(int32_t channel) const {
  return buffer_.data() + size_t(std::max(0, channel)) * size_t(container_);
}

void FakeAudio::SetFormat(int32_t sample_rate, int32_t channels, int32_t bits_per_sample) {
  int32_t mask = 0;
  switch (channels) {
    case 1:
      mask = 0x4;
      break;
    case 2:
      mask = 0x3;
      break;
    case 5:
      mask = 0x607;
      break;
    case 6:
      mask = 0x3F;
      break;
    default:
      break;
  }
  format_ = new qvpcm::BasicPcmInfo(sample_rate, bits_per_sample, bits_per_sample <= 16 ? 2 : 4,
                                    channels, mask, 1);
}

void FakeAudio::NextUnit(boost::intrusive_ptr<qvstream::MediaUnit>& unit) {
  unit.reset();
  if (position_ >= duration_ || !format_) return;
  const uint64_t rate = uint64_t(std::max(0, format_->GetSampleRate()));
  const uint64_t left = duration_ - position_;
  // rate x left overflows only past about 10^10 s of 96 kHz sound.
  const uint64_t n = std::min<uint64_t>(rate * left / 27000000u, 1000u);
  // Less than a sample frame left is the end: a run of empty units would never end.
  if (n > 0) unit = new FakeAudioUnit(format_, int32_t(n));
}

}  // namespace vntsvob
