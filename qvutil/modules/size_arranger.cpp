// Buffer size arranger: fixed-size units over a byte stream of any unit sizes.
#include "qvutil/size_arranger.h"

#include <algorithm>
#include <climits>
#include <cstring>
#include <new>
#include <utility>
#include <vector>

#include "qvutil/exception.h"

namespace qvutil {

ContinuousBufferSourceSizeArrangerPtr ContinuousBufferSourceSizeArranger::CreateInstance() {
  return ContinuousBufferSourceSizeArrangerPtr(new detail::ContinuousBufferSourceSizeArranger);
}

namespace detail {

namespace {
// What each thread keeps of the arranger's units.
//
// Units may be released on another thread than the one that made them (a tee hands them
// over); each thread keeps the unit blocks it frees, up to a bound, and gives the rest back
// to the heap.
//
// A slice holds a reference to its upstream unit, and giving it back is a locked subtract
// per slice, a good part of the cost of a small unit. So the thread that cuts the slices of
// an upstream unit takes one reference of its own to it (`held`); slices of that unit let go
// of on this thread only count themselves in `returned`, paid back in one subtract when the
// arranger moves to its next unit, stops, or the thread ends. Slices let go of elsewhere, or
// after that, give back their reference as usual. An arranger that moves to another thread
// while it holds a unit leaves that one unit held by the first thread until that thread
// cuts slices again or ends.
//
// The state is trivial, so reaching it costs no initialisation check on every unit; the
// returner below is touched once per thread, when the thread first keeps something, and
// settles and frees what it keeps when the thread ends.
struct FreeBlock {
  FreeBlock* next;
};
struct ThreadUnits {
  FreeBlock* blocks;
  size_t cached;
  size_t block_size;
  const qvstream::ContinuousBufferUnit* held;
  int32_t returned;
  bool registered;
  bool gone;  // the thread is ending: units go straight to and from the heap
};
struct ThreadUnitsReturner {
  ~ThreadUnitsReturner();
};
constexpr size_t kMaxCached = 4096;
// Paid back on the way, far below the count's limit.
constexpr int32_t kMaxReturned = 1 << 30;
thread_local ThreadUnits t_units;
thread_local ThreadUnitsReturner t_returner;

inline void Register(ThreadUnits& t) {
  if (t.registered) return;
  t.registered = true;
  static_cast<void>(&t_returner);
}

// Lets go of the held unit with the references its slices gave back here.
void Settle(ThreadUnits& t) {
  const qvstream::ContinuousBufferUnit* held = std::exchange(t.held, nullptr);
  if (!held) return;
  DropReferences(held, std::exchange(t.returned, 0));
  intrusive_ptr_release(held);
}

ThreadUnitsReturner::~ThreadUnitsReturner() {
  ThreadUnits& t = t_units;
  // The held unit may be a slice itself: its block still comes back to the list here.
  Settle(t);
  t.gone = true;
  for (FreeBlock* b = std::exchange(t.blocks, nullptr); b;)
    ::operator delete(std::exchange(b, b->next));
  t.cached = 0;
}

[[gnu::noinline]] void PayBack(ThreadUnits& t) {
  DropReferences(t.held, std::exchange(t.returned, 0));
}
}  // namespace

SizeArrangedContinuousBufferUnit::~SizeArrangedContinuousBufferUnit() {
  if (!source_) return;
  ThreadUnits& t = t_units;
  if (t.held != source_.get() || t.gone) return;
  source_.detach();
  if (++t.returned == kMaxReturned) PayBack(t);
}

void* SizeArrangedContinuousBufferUnit::operator new(size_t size) {
  ThreadUnits& t = t_units;
  if (size == t.block_size && t.blocks) {
    FreeBlock* b = t.blocks;
    t.blocks = b->next;
    --t.cached;
    return b;
  }
  return ::operator new(size);
}

void SizeArrangedContinuousBufferUnit::operator delete(void* p, size_t size) {
  static_assert(sizeof(SizeArrangedContinuousBufferUnit) >= sizeof(FreeBlock));
  ThreadUnits& t = t_units;
  if (size != t.block_size || t.cached >= kMaxCached || t.gone) {
    if (t.block_size != 0 || t.gone) {
      ::operator delete(p);
      return;
    }
    // The first unit freed on this thread sets the size kept.
    Register(t);
    t.block_size = size;
  }
  auto* b = static_cast<FreeBlock*>(p);
  b->next = t.blocks;
  t.blocks = b;
  ++t.cached;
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
  if (current_) {
    if (t_units.held == current_.get() && !t_units.gone) Settle(t_units);
    DropReferences(current_.get(), prepaid_);
  }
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
    // Every slice this unit still holds, counted at once, with the thread's own reference
    // where it does not hold this unit yet.
    prepaid_ = static_cast<int32_t>(std::min<uint32_t>(slices, INT32_MAX / 2));
    int32_t add = prepaid_;
    if (t_units.held != current_.get() && !t_units.gone) {
      ThreadUnits& t = t_units;
      Register(t);
      Settle(t);
      t.held = current_.get();
      ++add;
    }
    AddReferences(current_.get(), add);
  }
  const size_t end = filled + std::min<size_t>({n - filled, slices, static_cast<size_t>(prepaid_)});
  qvstream::ContinuousBufferUnit* source = current_.get();
  const bool prefetch = u <= kPrefetchMax;
  // The counts move with each slice, so that a failed allocation leaves them right.
  while (filled < end) {
    // Small slices are read one after the other as soon as they are handed out; their lines
    // are asked for a few KiB ahead. That hides the wait for each line, which is long where
    // another core wrote the block (the file reader's copy workers).
    if (prefetch && current_size_ - read_offset_ > kPrefetchAhead) {
      const uint8_t* ahead = current_data_ + read_offset_ + kPrefetchAhead;
      for (uint32_t k = 0; k < u; k += 64) __builtin_prefetch(ahead + k);
    }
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
