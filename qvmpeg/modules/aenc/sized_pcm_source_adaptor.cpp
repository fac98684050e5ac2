// The reader the audio encoders hand to the codec module: planar PCM units of any length in,
// interleaved blocks of exactly the requested length out. It reads each unit along its
// channel steps, so planar, interleaved and sliced storage all come out the same.
#include "qvmpeg/sized_pcm_source_adaptor.h"

#include <algorithm>
#include <cstring>
#include <string>

#include "platform/strings.h"
#include "qverror/exceptions.h"

namespace qvmpeg {
namespace detail {
namespace {
// Cuts a stream of PCM units into the block lengths a codec asks for. The constructor fixes the
// channel count and container size that later units are held to. Read copies frames and keeps its
// place in the current unit between calls; when that unit is used up, NextUnit fetches another and
// caches its channel pointers and steps. SupplyPcm is the codec's way in: it finds the reader
// through the instance's user data and turns an empty read into the finished flag.
const char kModule[] = "qvmpeg\\modules\\NT\\sized_pcm_source_adaptor.cpp";
}

SizedPcmSourceAdaptor::SizedPcmSourceAdaptor(const boost::intrusive_ptr<qvpcm::PcmSource>& source)
    : source_(source) {
  qvpcm::PcmInfoPtr info;
  // A null source leaves info empty, so it ends in the same exception as a source without a
  // format.
  if (source_) source_->GetInfo(info);
  if (!info)
    throw qverror::InvalidStreamException(
        "[SizedPcmSourceAdaptor::SizedPcmSourceAdaptor] PCM source has no format.", kModule,
        __LINE__);
  channels_ = info->GetChannels();
  container_ = info->GetContainerSize();
  // The channel count later bounds the index into data_ and step_, so it is checked before any
  // unit is read.
  if (channels_ < 1 || channels_ > kMaxChannels)
    throw qverror::InvalidStreamParamException(
        "channels", std::to_string(channels_), "1 to 64",
        platform::Format("[SizedPcmSourceAdaptor::SizedPcmSourceAdaptor] Not supported channel "
                         "number: %d.",
                         channels_),
        kModule, __LINE__);
  if (container_ < 1 || container_ > 8)
    throw qverror::InvalidStreamParamException(
        "container size", std::to_string(container_), "1 to 8",
        platform::Format("[SizedPcmSourceAdaptor::SizedPcmSourceAdaptor] Not supported "
                         "container size: %d bytes.",
                         container_),
        kModule, __LINE__);
}

SizedPcmSourceAdaptor::~SizedPcmSourceAdaptor() = default;

// Pulls the next unit with samples; false at the end of the source.
bool SizedPcmSourceAdaptor::NextUnit() {
  for (;;) {
    unit_ = source_->NextTypedUnit();
    consumed_ = 0;
    if (!unit_) {
      // Once set, Read returns 0 at once and the source is not asked again.
      end_ = true;
      return false;
    }
    // A unit of another shape than the stream's would be read past its channels.
    qvpcm::PcmInfoPtr info;
    unit_->GetInfo(info);
    if (info && (info->GetChannels() != channels_ || info->GetContainerSize() != container_)) {
      const int32_t channels = info->GetChannels(), container = info->GetContainerSize();
      // Dropping the unit makes a later Read fetch a new one instead of using this one with the
      // previous unit's pointers.
      unit_.reset();
      throw qverror::InvalidStreamParamException(
          "PCM unit format", platform::Format("%d channels, %d bytes", channels, container),
          platform::Format("%d channels, %d bytes", channels_, container_),
          platform::Format("[SizedPcmSourceAdaptor::Read] PCM unit format changed: %d "
                           "channels of %d bytes, the stream has %d channels of %d bytes.",
                           channels, container, channels_, container_),
          kModule, __LINE__);
    }
    // Read doesn't check the count again after a refill, and a negative one would turn into a huge
    // uint32_t there.
    if (unit_->GetSampleCount() <= 0) continue;
    for (int32_t c = 0; c < channels_; ++c) {
      data_[c] = unit_->GetChannelData(c);
      step_[c] = unit_->GetChannelStep(c);
      if (!data_[c] || step_[c] < 1) {
        unit_.reset();
        throw qverror::InvalidStreamException(
            platform::Format("[SizedPcmSourceAdaptor::Read] PCM unit has no data for channel %d.",
                             c),
            kModule, __LINE__);
      }
    }
    return true;
  }
}

// Returns fewer frames than asked only when the source ends. Asked for 1152 with units of 1000, it
// copies 1000, fetches the next unit, copies 152 and leaves consumed_ at 152 for the next call.
uint32_t SizedPcmSourceAdaptor::Read(void* destination, uint32_t frames) {
  if (end_ || !destination) return 0;
  uint8_t* out = static_cast<uint8_t*>(destination);
  const size_t size = static_cast<size_t>(container_);
  uint32_t written = 0;
  while (written < frames) {
    if (!unit_ || consumed_ >= unit_->GetSampleCount()) {
      if (!NextUnit()) break;
    }
    const uint32_t left = static_cast<uint32_t>(unit_->GetSampleCount() - consumed_);
    const uint32_t n = std::min(frames - written, left);
    if (channels_ == 2 && size == 2) {
      // The common DVD case, without the per-sample size dispatch.
      const uint8_t* l = data_[0] + size_t(consumed_) * step_[0] * 2;
      // Steps count samples, not bytes: with a step of 2, frame 3 starts 3 * 2 * 2 = 12 bytes in.
      const uint8_t* r = data_[1] + size_t(consumed_) * step_[1] * 2;
      const size_t sl = size_t(step_[0]) * 2, sr = size_t(step_[1]) * 2;
      for (uint32_t f = 0; f < n; ++f, l += sl, r += sr, out += 4) {
        std::memcpy(out, l, 2);
        std::memcpy(out + 2, r, 2);
      }
    } else {
      for (uint32_t f = 0; f < n; ++f) {
        const size_t frame = size_t(consumed_) + f;
        for (int32_t c = 0; c < channels_; ++c, out += size)
          std::memcpy(out, data_[c] + frame * step_[c] * size, size);
      }
    }
    consumed_ += static_cast<int32_t>(n);
    written += n;
  }
  // The encoders compare this total before and after an encode call to see whether it took input.
  frames_read_ += written;
  return written;
}

// A short block is passed on with its real count and no flag; the flag is set by a call that gets
// nothing, which includes one made while no reader is attached.
int32_t SupplyPcm(XqempegEncoderInstance* instance, void* destination) {
  if (!instance) return 0;
  auto* state = reinterpret_cast<PcmSupplyState*>(instance->user_data);
  uint32_t got = 0;
  if (state && state->reader) got = state->reader->Read(destination, instance->frames_per_call);
  if (got == 0) instance->status_flags |= static_cast<int32_t>(kXqempegEncoderFinished);
  return static_cast<int32_t>(got);
}

}  // namespace detail
}  // namespace qvmpeg
