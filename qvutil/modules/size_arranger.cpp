// Buffer size arranger: fixed-size units over a byte stream of any unit sizes.
#include "qvutil/size_arranger.h"

#include <algorithm>
#include <climits>
#include <cstring>
#include <new>
#include <vector>

#include "qvutil/exception.h"

namespace qvutil {

ContinuousBufferSourceSizeArrangerPtr ContinuousBufferSourceSizeArranger::CreateInstance() {
  return ContinuousBufferSourceSizeArrangerPtr(new detail::ContinuousBufferSourceSizeArranger);
}

namespace detail {

namespace {
// Units may be released on another thread than the one that made them (a tee hands them
// over); each thread keeps what it frees, up to a bound, and gives the rest back to the heap.
struct FreeList {
  std::vector<void*> blocks;
  size_t block_size = 0;
  ~FreeList();
};
constexpr size_t kMaxCached = 4096;
thread_local FreeList t_free;
// Units released while the thread ends (after its list is gone) go straight to the heap.
thread_local bool t_free_gone = false;
FreeList::~FreeList() {
  t_free_gone = true;
  for (void* p : blocks) ::operator delete(p);
}
}  // namespace

void* SizeArrangedContinuousBufferUnit::operator new(size_t size) {
  if (t_free_gone) return ::operator new(size);
  FreeList& f = t_free;
  if (size == f.block_size && !f.blocks.empty()) {
    void* p = f.blocks.back();
    f.blocks.pop_back();
    return p;
  }
  return ::operator new(size);
}

void SizeArrangedContinuousBufferUnit::operator delete(void* p, size_t size) {
  if (t_free_gone) return ::operator delete(p);
  FreeList& f = t_free;
  if (f.block_size == 0) f.block_size = size;
  if (size == f.block_size && f.blocks.size() < kMaxCached) {
    f.blocks.push_back(p);
    return;
  }
  ::operator delete(p);
}

namespace {
// Empty upstream units may have no buffer at all.
void Copy(uint8_t* to, const uint8_t* from, uint32_t offset, uint32_t n) {
  if (n) std::memcpy(to, from + offset, n);
}
}  // namespace

void ContinuousBufferSourceSizeArranger::GetSources(std::vector<qvstream::ElementPtr>& sources) {
  if (source_) sources.push_back(source_);
}

void ContinuousBufferSourceSizeArranger::Activate() {
  end_ = false;
  if (!source_) throw Exception(2, "no source.....Call Connect");
}

void ContinuousBufferSourceSizeArranger::Inactivate() {
  DropCurrent();
  read_offset_ = 0;
}

void ContinuousBufferSourceSizeArranger::DropCurrent() {
  if (current_) DropReferences(current_.get(), prepaid_);
  prepaid_ = 0;
  current_.reset();
  current_data_ = nullptr;
  current_size_ = 0;
}

bool ContinuousBufferSourceSizeArranger::TakeNext() {
  DropCurrent();
  read_offset_ = 0;
  current_ = source_->NextTypedUnit();
  if (!current_) return false;
  current_data_ = current_->GetBuffer();
  current_size_ = current_->GetSize();
  return true;
}

void ContinuousBufferSourceSizeArranger::CutSlices(boost::intrusive_ptr<qvstream::MediaUnit>* units,
                                                   size_t n, size_t& filled) {
  const uint32_t u = unit_size_;
  const uint32_t remaining = current_size_ - read_offset_;
  if (u == 0 || u >= remaining) return;
  // The slices that leave at least one byte behind them.
  const uint32_t slices = (remaining - 1) / u;
  if (prepaid_ == 0) {
    // Every slice this unit still holds, counted at once.
    prepaid_ = static_cast<int32_t>(std::min<uint32_t>(slices, INT32_MAX / 2));
    AddReferences(current_.get(), prepaid_);
  }
  const size_t end = filled + std::min<size_t>({n - filled, slices, static_cast<size_t>(prepaid_)});
  qvstream::ContinuousBufferUnit* source = current_.get();
  // The counts move with each slice, so that a failed allocation leaves them right.
  while (filled < end) {
    units[filled] = qvstream::AdoptNew(new SizeArrangedContinuousBufferUnit(
        source, current_data_ + read_offset_, read_offset_, u));
    --prepaid_;
    read_offset_ += u;
    ++filled;
  }
}

void ContinuousBufferSourceSizeArranger::NextUnits(boost::intrusive_ptr<qvstream::MediaUnit>* units,
                                                   size_t n, size_t& filled) {
  while (filled < n) {
    if (!end_ && current_) {
      const size_t before = filled;
      CutSlices(units, n, filled);
      if (filled != before) continue;
    }
    NextUnit(units[filled]);
    if (!units[filled++]) break;
  }
}

void ContinuousBufferSourceSizeArranger::NextUnit(boost::intrusive_ptr<qvstream::MediaUnit>& unit) {
  unit.reset();
  if (end_) return;
  const uint32_t u = unit_size_;
  if (u == 0) throw Exception(2, "unit size not set.....Call SetUnitSize");
  if (!current_ && !TakeNext()) return;
  const uint32_t remaining = current_size_ - read_offset_;
  if (u < remaining) {
    size_t filled = 0;
    CutSlices(&unit, 1, filled);
    return;
  }

  // The block straddles upstream units (or ends the stream): assemble it.
  qvstream::PooledBlock buffer(u);
  Copy(buffer.get(), current_data_, read_offset_, remaining);
  uint32_t filled = remaining;
  bool ended = false;
  for (;;) {
    if (!TakeNext()) {
      ended = true;
      break;
    }
    const uint32_t size = current_size_;
    if (static_cast<uint64_t>(filled) + size > u) break;
    Copy(buffer.get() + filled, current_data_, 0, size);
    filled += size;
  }
  if (ended) {
    end_ = true;
    // An empty remainder is no unit: the stream simply ends.
    if (filled > 0)
      unit = qvstream::AdoptNew(new SizeArrangedContinuousBufferUnit(std::move(buffer), filled));
    return;
  }
  const uint32_t need = u - filled;
  Copy(buffer.get() + filled, current_data_, 0, need);
  read_offset_ = need;
  unit = qvstream::AdoptNew(new SizeArrangedContinuousBufferUnit(std::move(buffer), u));
}

}  // namespace detail
}  // namespace qvutil
