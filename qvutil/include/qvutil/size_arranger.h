// Cuts a byte stream into units of one fixed size (the last unit of the stream holds what is
// left). A block that lies inside one upstream unit is handed out as a slice of it, without
// copying; only blocks that straddle upstream units are assembled in a buffer of their own.
#pragma once

#include <boost/intrusive_ptr.hpp>
#include <cstdint>

#include "qvstream/media_source.h"
#include "qvstream/pooled_block.h"

namespace qvutil {

class ContinuousBufferSourceSizeArranger;
using ContinuousBufferSourceSizeArrangerPtr =
    boost::intrusive_ptr<ContinuousBufferSourceSizeArranger>;

class ContinuousBufferSourceSizeArranger : public qvstream::ContinuousBufferSource {
 public:
  static ContinuousBufferSourceSizeArrangerPtr CreateInstance();

  // The upstream; replaces an earlier one.
  virtual void Connect(const qvstream::ContinuousBufferSourcePtr& source) = 0;
  // Bytes per output unit.
  virtual void SetUnitSize(uint32_t size) = 0;
};

namespace detail {

// A unit of the arranger: either a slice of an upstream unit (kept alive by reference) or a
// block of its own.
class SizeArrangedContinuousBufferUnit final : public qvstream::ContinuousBufferUnit {
 public:
  SizeArrangedContinuousBufferUnit(const qvstream::ContinuousBufferUnitPtr& source, uint32_t offset,
                                   uint32_t size)
      : source_(source), data_(source->GetBuffer() + offset), offset_(offset), size_(size) {}
  // A slice that adopts a reference to source the caller has already counted.
  SizeArrangedContinuousBufferUnit(qvstream::ContinuousBufferUnit* counted, uint8_t* data,
                                   uint32_t offset, uint32_t size)
      : source_(counted, false), data_(data), offset_(offset), size_(size) {}
  SizeArrangedContinuousBufferUnit(qvstream::PooledBlock buffer, uint32_t size)
      : own_(std::move(buffer)), data_(own_.get()), size_(size) {}
  // A slice let go of on the thread that cut it gives its reference back there, unlocked.
  ~SizeArrangedContinuousBufferUnit() override;

  uint8_t* GetBuffer() const override { return data_; }
  uint32_t GetSize() const override { return size_; }
  // True for a slice of an upstream unit (no copy was made).
  bool IsSlice() const { return source_ != nullptr; }
  const qvstream::ContinuousBufferUnitPtr& GetSourceUnit() const { return source_; }
  uint32_t GetOffset() const { return offset_; }

  // Slices come and go once per output unit; a per-thread free list keeps them off the heap.
  static void* operator new(size_t size);
  static void operator delete(void* p, size_t size);

 private:
  qvstream::ContinuousBufferUnitPtr source_;
  qvstream::PooledBlock own_;
  uint8_t* data_ = nullptr;
  uint32_t offset_ = 0;
  uint32_t size_ = 0;
};

class ContinuousBufferSourceSizeArranger : public qvutil::ContinuousBufferSourceSizeArranger {
 public:
  ~ContinuousBufferSourceSizeArranger() override { DropCurrent(); }
  void Connect(const qvstream::ContinuousBufferSourcePtr& source) override { source_ = source; }
  void SetUnitSize(uint32_t size) override { unit_size_ = size; }
  void GetSources(std::vector<qvstream::ElementPtr>& sources) override;
  void Activate() override;
  void Inactivate() override;
  void NextUnit(boost::intrusive_ptr<qvstream::MediaUnit>& unit) override;
  // A run of slices of the current upstream unit is cut in one loop.
  void NextUnits(boost::intrusive_ptr<qvstream::MediaUnit>* units, size_t n,
                 size_t& filled) override;

  // Bytes of the current upstream unit already handed out (for tests and dumps).
  uint32_t GetReadOffset() const { return read_offset_; }

 private:
  qvstream::ContinuousBufferSourcePtr source_;
  uint32_t unit_size_ = 0;
  // Lets go of the current upstream unit with the references taken ahead for its slices.
  void DropCurrent();
  // Takes the next upstream unit; false at the end of the stream.
  bool TakeNext();
  // Slices of the current unit into units[filled], ... up to n, counted in filled: those
  // that leave bytes behind them in the unit, as NextUnit cuts them.
  void CutSlices(boost::intrusive_ptr<qvstream::MediaUnit>* units, size_t n, size_t& filled);

  qvstream::ContinuousBufferUnitPtr current_;
  uint8_t* current_data_ = nullptr;
  uint32_t current_size_ = 0;
  // References to current_ counted in one go for the slices still to come: a slice per unit
  // would otherwise cost a locked increment each.
  int32_t prepaid_ = 0;
  uint32_t read_offset_ = 0;
  // How far ahead small slices' lines are prefetched, and the largest slice that is.
  static constexpr uint32_t kPrefetchAhead = 4096;
  static constexpr uint32_t kPrefetchMax = 1024;
  bool end_ = false;
};

}  // namespace detail
}  // namespace qvutil
