// Two small pass-through elements of the audio encode paths: one that reports interleaved PCM
// under another precision without touching the samples (the consumer reads the precision from
// the info), and one that swaps the bytes of every 16-bit word of a byte stream.
#pragma once

#include <boost/intrusive_ptr.hpp>
#include <cstdint>
#include <memory>

#include "qvpcm/pcm.h"

namespace qvpcm {

// Only the description changes. With precision 20 over 24-bit samples in 3-byte containers,
// consumers read 20 bits per sample but still step 3 bytes, and the sample bytes stay as they
// were.
class SamplePrecisionChanger : public IlvPcmSource {
 public:
  // The source's format with another bits-per-sample figure.
  class Info : public PcmInfo {
   public:
    // Keeps the source's format alive and asks it again on each call. The source must not be null,
    // because the getters use it unchecked.
    Info(const PcmInfoPtr& source, int32_t precision) : source_(source), precision_(precision) {}
    int32_t GetSampleRate() const override { return source_->GetSampleRate(); }
    int32_t GetChannels() const override { return source_->GetChannels(); }
    int32_t GetBitsPerSample() const override { return precision_; }
    int32_t GetContainerSize() const override { return source_->GetContainerSize(); }
    int32_t GetChannelMask() const override { return source_->GetChannelMask(); }
    int32_t GetFormatTag() const override { return source_->GetFormatTag(); }

   private:
    PcmInfoPtr source_;
    int32_t precision_;
  };

  // The source unit as it is, under the changer's info.
  class Unit : public IlvPcmUnit {
   public:
    // Holds a reference to the source unit, so that unit lives at least as long as this one. The
    // memory is shared: writing through these pointers changes the source unit's samples.
    Unit(const IlvPcmUnitPtr& source, const PcmInfoPtr& info) : source_(source), info_(info) {}
    uint8_t* GetChannelData(int32_t channel) const override {
      return source_->GetChannelData(channel);
    }
    int32_t GetChannelStep(int32_t channel) const override {
      return source_->GetChannelStep(channel);
    }
    int32_t GetSampleCount() const override { return source_->GetSampleCount(); }
    // The one getter not passed on to the source unit, so a consumer that asks the unit, not the
    // element, also sees the changed precision.
    void GetInfo(boost::intrusive_ptr<PcmInfo>& info) const override { info = info_; }
    uint8_t* GetBuffer() const override { return source_->GetBuffer(); }
    // Stays right under any precision, because the byte count depends on the container size and
    // not on the significant bits.
    uint32_t GetSize() const override { return source_->GetSize(); }

   private:
    IlvPcmUnitPtr source_;
    PcmInfoPtr info_;
  };

  explicit SamplePrecisionChanger(int precision) : precision_(precision) {}
  void Connect(const IlvPcmSourcePtr& source) { source_ = source; }

  // Hands out the stored info without asking the source; the result is null as long as info_ has
  // not been set.
  void GetInfo(boost::intrusive_ptr<PcmInfo>& info) override { info = info_; }
  void GetSources(std::vector<qvstream::ElementPtr>& sources) override;
  void Activate() override;
  void Inactivate() override {}
  void NextUnit(boost::intrusive_ptr<qvstream::MediaUnit>& unit) override;

 private:
  int precision_;
  IlvPcmSourcePtr source_;
  PcmInfoPtr info_;
};
using SamplePrecisionChangerPtr = boost::intrusive_ptr<SamplePrecisionChanger>;

class EndianConverter : public qvstream::ContinuousBufferSource {
 public:
  // Owns its bytes, unlike the precision changer's unit, which borrows them. The buffer is moved
  // in and freed with the unit, and size must not exceed what was allocated, since nothing here
  // checks it.
  class NewUnit : public qvstream::ContinuousBufferUnit {
   public:
    NewUnit(std::unique_ptr<uint8_t[]> buffer, uint32_t size)
        : buffer_(std::move(buffer)), size_(size) {}
    // The pointer is writable even through a const unit and is valid only while the unit lives.
    uint8_t* GetBuffer() const override { return buffer_.get(); }
    uint32_t GetSize() const override { return size_; }

   private:
    std::unique_ptr<uint8_t[]> buffer_;
    uint32_t size_;
  };

  EndianConverter() = default;
  virtual void Connect(const qvstream::ContinuousBufferSourcePtr& source) { source_ = source; }

  void GetSources(std::vector<qvstream::ElementPtr>& sources) override;
  // Nothing to prepare or reset: the element's only member is its source.
  void Activate() override {}
  void Inactivate() override {}
  void NextUnit(boost::intrusive_ptr<qvstream::MediaUnit>& unit) override;

 private:
  qvstream::ContinuousBufferSourcePtr source_;
};
using EndianConverterPtr = boost::intrusive_ptr<EndianConverter>;

}  // namespace qvpcm
