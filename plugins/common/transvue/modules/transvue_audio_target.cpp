// Audio end of the import graphs: one block of PCM per host sample, interleaved into the
// host's container size sample by sample.
#include "qvtransvue/transvue_audio_target.h"

#include <cstring>

#include "platform/strings.h"
#include "qverror/exceptions.h"

namespace qvtransvue {
namespace detail {

namespace {
// Pulls one PCM unit per host sample, compares its format with the host buffer, and copies it
// channel by channel into interleaved frames. Nothing is resampled or remixed: a difference in
// rate, channel count or channel mask throws before the buffer is changed. Only the sample size is
// adapted, and only in the combinations the copy loop lists. Without a connected source, or once
// the source returns no unit, the call reports the end of the audio.
constexpr const char* kSource = "src\\transvue_audio_target";

// Called from inside the copy loop. The sizes it complains about are the same for the whole block,
// so it throws on the first sample copied, not midway.
[[noreturn]] void Bits(int32_t unit_bits, const char* expected, const char* message, int line) {
  throw qverror::InvalidStreamParamException("sample bits", platform::Format("%d bits", unit_bits),
                                             expected, message, kSource, line);
}
}  // namespace

class TransvueAudioTarget : public qvtransvue::TransvueAudioTarget {
 public:
  void Connect(const qvpcm::PcmSourcePtr& source) override { source_ = source; }
  void GetSources(std::vector<qvstream::ElementPtr>& sources) override {
    if (source_) sources.push_back(source_);
  }
  void Activate() override {}
  void Inactivate() override {}

  bool NextSample(TPISample* sample) override {
    if (!source_) return false;
    // The unit is pulled before the buffer is looked at, so the end of the audio returns false
    // even without a buffer, while a missing buffer throws after a block has been taken from the
    // source.
    qvpcm::PcmUnitPtr unit = source_->PullAs<qvpcm::PcmUnit>();
    if (!unit) return false;
    TPISampleBuffer* b = sample ? sample->GetBuffer() : nullptr;
    if (!b || !b->audio_data)
      throw qverror::InvalidStreamParamException("sample buffer", "none", "an audio buffer",
                                                 "[transvue_audio_target] no buffer", kSource, 52);
    qvpcm::PcmInfoPtr info;
    unit->GetInfo(info);
    if (!info)
      throw qverror::StreamComponentNotFoundException("pcm info", "pcm info is not found.", kSource,
                                                      55);
    const int32_t count = unit->GetSampleCount();
    // The sign is tested first, because a negative count cast to unsigned would turn into a huge
    // one.
    if (count < 0 || uint32_t(count) > b->capacity)
      throw qverror::InvalidStreamParamException(
          "audio frames", platform::Format("%d frames", count),
          platform::Format("max: %d frames", int(b->capacity)), "Excess Audio", kSource, 59);
    if (int32_t(b->sample_rate) != info->GetSampleRate())
      throw qverror::InvalidStreamParamException(
          "sample rate", platform::Format("%d Hz", info->GetSampleRate()),
          platform::Format("%d Hz", int(b->sample_rate)), "Invalid sample rate", kSource, 66);
    if (int32_t(b->channels) != info->GetChannels())
      throw qverror::InvalidStreamParamException(
          "channels", platform::Format("%d", info->GetChannels()),
          platform::Format("%d", int(b->channels)), "Invalid number of channels", kSource, 73);
    if (b->speaker_mask != uint32_t(info->GetChannelMask()))
      throw qverror::InvalidStreamParamException(
          "channel mask", platform::Format("0x%08x", unsigned(info->GetChannelMask())),
          platform::Format("0x%08x", unsigned(b->speaker_mask)), "Invalid channel configuration",
          kSource, 80);
    // Bytes per interleaved frame; it is also the distance from one sample of a channel to the
    // next in the host buffer.
    const uint32_t block = b->GetBlockAlign();
    // The buffer's real size bounds the write, whatever its capacity word says.
    if (block == 0 || (b->audio_bytes && uint64_t(count) * block > b->audio_bytes))
      throw qverror::InvalidStreamParamException(
          "audio frames", platform::Format("%d frames", count),
          platform::Format("max: %d frames", block ? int(b->audio_bytes / block) : 0),
          "Excess Audio", kSource, 59);
    b->sample_count = uint32_t(count);
    const int32_t host_bits = int32_t(b->bits_per_sample);
    // Depths from 17 to 32 bits travel in 32-bit containers, so 20 and 24 become 32, while 8 and
    // 16 stay as they are.
    const int32_t container_bits = host_bits > 16 && host_bits <= 32 ? 32 : host_bits;
    const int32_t c = info->GetContainerSize();
    const int32_t unit_bits = info->GetBitsPerSample();
    for (uint32_t ch = 0; ch < b->channels; ++ch) {
      const uint8_t* from = unit->GetChannelData(int32_t(ch));
      // The unit's step counts samples, so it is scaled to bytes: a step of 2 with 2-byte
      // containers advances 4 bytes.
      const int32_t step = unit->GetChannelStep(int32_t(ch)) * c;
      // Each channel starts one container further into the frame: channel 1 begins at byte 2 for
      // 16 bits and at byte 4 for 32 bits.
      uint8_t* to = b->audio_data + size_t(ch) * (container_bits / 8);
      for (int32_t i = 0; i < count && from; ++i, from += step, to += block) {
        switch (container_bits) {
          case 8:
            if (c != 1)
              Bits(unit_bits, "8 bits",
                   "Any sample bits other than 8 is supported when container size is 1 byte", 116);
            *to = *from;
            break;
          case 16:
            if (c == 2) {
              if (unit_bits != 16)
                Bits(unit_bits, "16 bits",
                     "Any sample bits other than 16 is supported when container size is 2 bytes",
                     141);
              std::memcpy(to, from, 2);
            } else if (c == 4) {
              int32_t v;
              std::memcpy(&v, from, 4);
              // Keeps the upper half of the 32-bit sample without rounding: 0x12345678 becomes
              // 0x1234.
              const int16_t s = int16_t(v >> 16);
              std::memcpy(to, &s, 2);
            } else {
              Bits(unit_bits, "16 bits", "unknown sample size?", 175);
            }
            break;
          case 32:
            if (host_bits == 20 || host_bits == 24) {
              if (c == 3) {
                // Three little-endian bytes are placed at the top of the 32-bit word, leaving the
                // low byte zero: 56 34 12 becomes 0x12345600.
                const uint32_t v = (uint32_t(from[2]) << 16 | uint32_t(from[1]) << 8 | from[0])
                                   << 8;
                std::memcpy(to, &v, 4);
              } else if (c == 4) {
                // Four-byte samples are copied unchanged, so their bits keep the position they had
                // in the source.
                std::memcpy(to, from, 4);
              } else {
                Bits(unit_bits, "16 bits", "unknown sample size?", 227);
              }
            } else if (host_bits == 32) {
              // A 32-bit host takes full 32-bit samples only; narrower ones are not widened here.
              if (unit_bits != 32 || c != 4) Bits(unit_bits, "32 bits", "unknown sample size", 250);
              std::memcpy(to, from, 4);
            } else {
              // Depths such as 18, which round up to a 32-bit container but are not 20, 24 or 32,
              // end here.
              Bits(unit_bits, "unknow bits", "unknown sample size?", 260);
            }
            break;
          default:
            return true;
        }
      }
    }
    return true;
  }

 private:
  qvpcm::PcmSourcePtr source_;
};

}  // namespace detail

boost::intrusive_ptr<TransvueAudioTarget> TransvueAudioTarget::CreateInstance() {
  // The detail class has the same name as the interface, so the qualifier is what selects the
  // implementation.
  return new detail::TransvueAudioTarget;
}

}  // namespace qvtransvue
