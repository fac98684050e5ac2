// Interleaver: put it in front of a consumer that needs one contiguous interleaved byte block
// (file writers, encoders, delivery to the host). Every unit becomes an interleaved unit; the
// copy happens lazily, on the reading thread, and only when the data is not already laid out
// interleaved.
#pragma once

#include <atomic>
#include <boost/intrusive_ptr.hpp>
#include <boost/thread/mutex.hpp>
#include <cstdint>
#include <memory>

#include "qvpcm/pcm.h"

namespace qvpcm {

class PcmToIlvPcm : public virtual IlvPcmSource {
 public:
  static boost::intrusive_ptr<PcmToIlvPcm> CreateInstance();
  // Replaces any earlier upstream.
  virtual void Connect(const PcmSourcePtr& source) = 0;
};
using PcmToIlvPcmPtr = boost::intrusive_ptr<PcmToIlvPcm>;

namespace detail {

// Interleaved view of one PCM unit, prepared on first access: the source unit's memory in
// place when it is already interleaved, else an interleaved copy (the source unit is then let
// go). Safe to read from several threads.
class PcmToIlvPcmUnit : public IlvPcmUnit {
 public:
  // Throws std::invalid_argument for a null unit.
  explicit PcmToIlvPcmUnit(const PcmUnitPtr& source);
  ~PcmToIlvPcmUnit() override;

  uint8_t* GetChannelData(int32_t channel) const override;
  int32_t GetChannelStep(int32_t) const override { return channels_; }
  int32_t GetSampleCount() const override { return sample_count_; }
  void GetInfo(boost::intrusive_ptr<PcmInfo>& info) const override { info = info_; }
  uint8_t* GetBuffer() const override;
  uint32_t GetSize() const override;

  // True once the first access found the source interleaved and kept it (no copy).
  bool UsesSourceInPlace() const;

 private:
  void Prepare() const;

  mutable PcmUnitPtr source_;
  mutable std::unique_ptr<uint8_t[]> buffer_;
  PcmInfoPtr info_;
  int32_t sample_count_ = 0;
  int32_t channels_ = 0;
  int32_t container_size_ = 0;
  mutable std::atomic<bool> prepared_{false};
  mutable boost::mutex mutex_;
};

}  // namespace detail
}  // namespace qvpcm
