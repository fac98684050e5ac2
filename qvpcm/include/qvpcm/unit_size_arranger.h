// Re-blocker: hands out PCM units of a fixed number of samples whatever the upstream's unit
// sizes are (encoders that take whole frames sit behind it). Output units are windows on the
// input where one input unit covers them, copies only where they span several.
#pragma once

#include <boost/intrusive_ptr.hpp>
#include <cstdint>
#include <deque>
#include <memory>

#include "qvpcm/pcm.h"

namespace qvpcm {

class UnitSizeArranger : public virtual PcmSource {
 public:
  // samples_per_unit must be positive.
  static boost::intrusive_ptr<UnitSizeArranger> CreateInstance(int samples_per_unit);
  virtual void Connect(const PcmSourcePtr& source) = 0;
  virtual void SetUnitSize(int samples_per_unit) = 0;
};
using UnitSizeArrangerPtr = boost::intrusive_ptr<UnitSizeArranger>;

namespace detail {

// A window of count samples on an input unit, from offset on; shares the input's memory.
class RangeUnit : public PcmUnit {
 public:
  RangeUnit(const PcmUnitPtr& input, int32_t offset, int32_t count);
  uint8_t* GetChannelData(int32_t channel) const override;
  int32_t GetChannelStep(int32_t channel) const override { return input_->GetChannelStep(channel); }
  int32_t GetSampleCount() const override { return count_; }
  void GetInfo(boost::intrusive_ptr<PcmInfo>& info) const override { input_->GetInfo(info); }

 private:
  PcmUnitPtr input_;
  int32_t offset_;
  int32_t count_;
  int32_t container_size_ = 0;
};

// A unit with its own writable buffer; layout 0 interleaved, 1 planar.
class MutableUnit : public PcmUnit {
 public:
  MutableUnit(const PcmInfoPtr& info, int32_t count, int layout);
  uint8_t* GetChannelData(int32_t channel) const override;
  int32_t GetChannelStep(int32_t channel) const override;
  int32_t GetSampleCount() const override { return count_; }
  void GetInfo(boost::intrusive_ptr<PcmInfo>& info) const override { info = info_; }

 private:
  PcmInfoPtr info_;
  int32_t count_;
  int layout_;
  int32_t channels_ = 0;
  int32_t container_size_ = 0;
  std::unique_ptr<uint8_t[]> buffer_;
};

class UnitSizeArranger : public qvpcm::UnitSizeArranger {
 public:
  explicit UnitSizeArranger(int samples_per_unit);
  void GetInfo(boost::intrusive_ptr<PcmInfo>& info) override;
  void Connect(const PcmSourcePtr& source) override { source_ = source; }
  void SetUnitSize(int samples_per_unit) override;
  void GetSources(std::vector<qvstream::ElementPtr>& sources) override;
  void Activate() override;
  void Inactivate() override;
  void NextUnit(boost::intrusive_ptr<qvstream::MediaUnit>& unit) override;

 private:
  void CopyInto(MutableUnit& out, int32_t n);

  int unit_size_;
  int queued_samples_ = 0;
  int front_offset_ = 0;
  std::deque<PcmUnitPtr> queue_;
  int queued_units_ = 0;
  bool ended_ = false;
  PcmSourcePtr source_;
};

}  // namespace detail
}  // namespace qvpcm
