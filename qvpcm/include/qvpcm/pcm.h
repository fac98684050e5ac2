// PCM audio as it moves through the graphs. A unit exposes each channel as a start pointer and
// a step, so decoders can hand out planar data, interleaved data or slices of a larger block
// without copying. Samples are little-endian signed integers in containers of
// GetContainerSize bytes.
#pragma once

#include <boost/intrusive_ptr.hpp>
#include <cstdint>

#include "qvstream/media_source.h"
#include "qvstream/media_unit.h"

namespace qvpcm {

class PcmInfo : public virtual qvstream::Object {
 public:
  virtual int32_t GetSampleRate() const = 0;  // samples per second per channel
  virtual int32_t GetChannels() const = 0;
  virtual int32_t GetBitsPerSample() const = 0;  // significant bits (16, 20, 24 ...)
  virtual int32_t GetContainerSize() const = 0;  // bytes holding one sample
  virtual int32_t GetChannelMask() const = 0;    // WAVE speaker mask (3 stereo, 63 for 5.1)
  virtual int32_t GetFormatTag() const = 0;      // 1: integer PCM
};
using PcmInfoPtr = boost::intrusive_ptr<PcmInfo>;

// The plain format description. Note the argument order differs from the getters' order.
class BasicPcmInfo : public PcmInfo {
 public:
  BasicPcmInfo(int32_t sample_rate, int32_t bits_per_sample, int32_t container_size,
               int32_t channels, int32_t channel_mask, int32_t format_tag)
      : sample_rate_(sample_rate),
        bits_per_sample_(bits_per_sample),
        container_size_(container_size),
        channels_(channels),
        channel_mask_(channel_mask),
        format_tag_(format_tag) {}

  int32_t GetSampleRate() const override { return sample_rate_; }
  int32_t GetChannels() const override { return channels_; }
  int32_t GetBitsPerSample() const override { return bits_per_sample_; }
  int32_t GetContainerSize() const override { return container_size_; }
  int32_t GetChannelMask() const override { return channel_mask_; }
  int32_t GetFormatTag() const override { return format_tag_; }

 private:
  int32_t sample_rate_, bits_per_sample_, container_size_, channels_, channel_mask_, format_tag_;
};

class PcmUnit : public virtual qvstream::MediaUnit {
 public:
  // First sample of a channel.
  virtual uint8_t* GetChannelData(int32_t channel) const = 0;
  // Distance between two samples of a channel, in samples (times the container size for bytes).
  virtual int32_t GetChannelStep(int32_t channel) const = 0;
  // Samples per channel.
  virtual int32_t GetSampleCount() const = 0;
  virtual void GetInfo(boost::intrusive_ptr<PcmInfo>& info) const = 0;
};
using PcmUnitPtr = boost::intrusive_ptr<PcmUnit>;

// An interleaved unit that is also one byte block: GetBuffer is channel 0's first sample,
// GetSize is sample count x channels x container size.
class IlvPcmUnit : public virtual PcmUnit, public virtual qvstream::ContinuousBufferUnit {};
using IlvPcmUnitPtr = boost::intrusive_ptr<IlvPcmUnit>;

class PcmSource : public virtual qvstream::MediaSource {
 public:
  virtual void GetInfo(boost::intrusive_ptr<PcmInfo>& info) = 0;
  PcmInfoPtr GetPcmInfo() {
    PcmInfoPtr info;
    GetInfo(info);
    return info;
  }
  // Null at the end, when inactive, and for a unit of another class.
  PcmUnitPtr NextTypedUnit() { return PullAs<PcmUnit>(); }
};
using PcmSourcePtr = boost::intrusive_ptr<PcmSource>;

class IlvPcmSource : public virtual qvstream::ContinuousBufferSource, public virtual PcmSource {
 public:
  IlvPcmUnitPtr NextTypedUnit() {
    PcmUnitPtr u = PcmSource::NextTypedUnit();
    return IlvPcmUnitPtr(dynamic_cast<IlvPcmUnit*>(u.get()));
  }
};
using IlvPcmSourcePtr = boost::intrusive_ptr<IlvPcmSource>;

}  // namespace qvpcm
