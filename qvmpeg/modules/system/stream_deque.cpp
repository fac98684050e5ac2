// Byte queue over units. Positions count from the first byte of the first queued unit, so
// the bytes already consumed in it are included; erasing shifts them down.
#include "qvmpeg/stream_deque.h"

#include <algorithm>
#include <cstring>
#include <stdexcept>

namespace qvmpeg {

// Presents a list of separate buffers as one run of bytes. units_ and ends_ run in parallel: ends_
// holds the running end offset of each unit, counted from the last Clear, and base_ is the offset
// where the first queued unit begins. Iterators keep a position relative to that unit and cache
// the unit they last touched, so positions taken before EraseUntil removes units no longer fit.
// The searches and CopyBytes work through one contiguous piece at a time.
void StreamDeque::Iterator::Locate(int32_t position) const {
  unit_ = queue_->FindUnit(position, start_, end_);
  if (!unit_) {
    // Reading at or past the end is the caller's fault; keep the iterator harmless.
    start_ = end_ = -1;
    throw std::out_of_range("[StreamDeque::Iterator] read past the end of the queue.");
  }
  data_ = unit_->GetBuffer();
}

// Unlike Locate this does not throw: at or past the end it returns 0 and leaves the cached unit as
// it was. In a unit covering 10 to 30, position 25 gives 5.
int32_t StreamDeque::Iterator::ContiguousBytes() const {
  if (position_ < start_ || position_ >= end_) {
    int32_t s, e;
    const qvstream::ContinuousBufferUnit* u = queue_->FindUnit(position_, s, e);
    if (!u) return 0;
    unit_ = u;
    start_ = s;
    end_ = e;
    data_ = u->GetBuffer();
  }
  return end_ - position_;
}

// The size and the front buffer are recorded here, so a unit must not change its size or move its
// data while queued.
void StreamDeque::AddUnit(const boost::intrusive_ptr<qvstream::ContinuousBufferUnit>& unit) {
  if (!unit) throw std::logic_error("[StreamDeque::AddUnit] invalid arg: null.");
  const uint32_t size = unit->GetSize();
  if (size == 0) return;  // adds no byte, and an empty unit would break position lookup
  if (size > static_cast<uint32_t>(INT32_MAX - total_))
    throw std::length_error("[StreamDeque::AddUnit] queue would exceed 2 GiB.");
  units_.push_back(unit);
  ends_.push_back(base_ + total_ + size);
  if (units_.size() == 1) {
    front_size_ = size;
    front_data_ = unit->GetBuffer();
  }
  total_ += static_cast<int32_t>(size);
}

// Drops only units that lie wholly before the position. With sizes 10 and 20 and position 15, the
// first goes, base_ grows by 10 and consumed_ becomes 5; position 10 also drops it and leaves
// consumed_ at 0.
void StreamDeque::EraseUntil(const Iterator& it) {
  int32_t removed = 0;
  while (!units_.empty()) {
    const int32_t size = static_cast<int32_t>(units_.front()->GetSize());
    if (it.GetPosition() < removed + size) break;
    removed += size;
    units_.pop_front();
    ends_.pop_front();
  }
  // Moving base_ keeps the remaining ends_ valid without rewriting them.
  base_ += removed;
  total_ -= removed;
  front_size_ = units_.empty() ? 0 : units_.front()->GetSize();
  front_data_ = units_.empty() ? nullptr : units_.front()->GetBuffer();
  consumed_ = it.GetPosition() - removed;
  if (consumed_ < 0) consumed_ = 0;
  if (consumed_ > total_) consumed_ = total_;
}

void StreamDeque::Clear() {
  units_.clear();
  ends_.clear();
  base_ = 0;
  consumed_ = 0;
  total_ = 0;
  front_size_ = 0;
  front_data_ = nullptr;
}

const qvstream::ContinuousBufferUnit* StreamDeque::FindUnit(int32_t position, int32_t& start,
                                                            int32_t& end) const {
  if (position < 0 || position >= total_) return nullptr;
  // Parsers fed in tiny units look up positions all the time: this must not walk the list.
  const auto hit = std::upper_bound(ends_.begin(), ends_.end(), base_ + position);
  if (hit == ends_.end()) return nullptr;
  const size_t index = static_cast<size_t>(hit - ends_.begin());
  const int64_t unit_start = index == 0 ? base_ : ends_[index - 1];
  start = static_cast<int32_t>(unit_start - base_);
  end = static_cast<int32_t>(*hit - base_);
  return units_[index].get();
}

StreamDeque::Iterator StreamDeque::FindByte(const Iterator& first, const Iterator& last,
                                            uint8_t value) const {
  Iterator it = first;
  while (it < last) {
    const int32_t run = it.ContiguousBytes();
    if (run <= 0) return last;
    // The run may reach beyond last, and a hit there must not count.
    const int32_t n = std::min(run, last - it);
    const uint8_t* p = it[0];
    const void* hit = std::memchr(p, value, static_cast<size_t>(n));
    if (hit) return it + static_cast<int32_t>(static_cast<const uint8_t*>(hit) - p);
    it = it + n;
  }
  return last;
}

// The code has to lie wholly before last, and last is returned when there is none. The skips
// assume a code of the form 00 00 01 xx.
StreamDeque::Iterator StreamDeque::FindStartCode(const Iterator& first, const Iterator& last,
                                                 uint32_t code) const {
  const uint8_t c0 = static_cast<uint8_t>(code >> 24), c1 = static_cast<uint8_t>(code >> 16),
                c2 = static_cast<uint8_t>(code >> 8), c3 = static_cast<uint8_t>(code);
  Iterator it = first;
  while (last - it >= 4) {
    // Fast path: a run of the current unit that holds at least 4 bytes is searched in place.
    const int32_t run = std::min(it.ContiguousBytes(), last - it);
    if (run >= 4) {
      const uint8_t* p = it[0];
      int32_t i = 0;
      while (i + 4 <= run) {
        const uint8_t b1 = p[i + 1], b2 = p[i + 2], b3 = p[i + 3];
        if (p[i] == c0 && b1 == c1 && b2 == c2 && b3 == c3) return it + i;
        // The step is the nearest place where 00 00 01 could still begin. 00 00 01 in the last
        // three bytes allows a start one byte on; any other nonzero b3 rules out all four; b3 zero
        // after a nonzero b2 leaves only b3 itself; two zeros may be the start of a prefix.
        if (b1 == 0 && b2 == 0 && b3 == 1)
          i += 1;
        else if (b3 != 0)
          i += 4;
        else if (b2 != 0)
          i += 3;
        else
          i += 2;
      }
      // At most 3 bytes of the run are left now, too few for a test in place.
      it = it + i;
      if (last - it < 4) break;
    }
    // Slow path across a unit boundary.
    const uint8_t b0 = *it, b1 = *(it + 1), b2 = *(it + 2), b3 = *(it + 3);
    if (b0 == c0 && b1 == c1 && b2 == c2 && b3 == c3) return it;
    if (b1 == 0 && b2 == 0 && b3 == 1)
      it = it + 1;
    else if (b3 != 0)
      it = it + 4;
    else if (b2 != 0)
      it = it + 3;
    else
      it = it + 2;
  }
  return last;
}

// dest needs room for last - first bytes. The result points just behind the last byte written, so
// it shows a copy cut short by the end of the queue.
uint8_t* StreamDeque::CopyBytes(const Iterator& first, const Iterator& last, uint8_t* dest) const {
  Iterator it = first;
  while (it < last) {
    const int32_t run = it.ContiguousBytes();
    if (run <= 0) break;
    const int32_t n = std::min(run, last - it);
    std::memcpy(dest, it[0], static_cast<size_t>(n));
    dest += n;
    it = it + n;
  }
  return dest;
}

}  // namespace qvmpeg
