// Byte queue over received units: parsers see one run of bytes addressed by iterators while
// the bytes stay in the units they arrived in; consumed units are released as soon as the
// parser erases past them. Not thread-safe: one queue belongs to one pulling thread.
#pragma once

#include <boost/intrusive_ptr.hpp>
#include <cstdint>
#include <deque>

#include "qvstream/media_unit.h"

namespace qvmpeg {

class StreamDeque {
 public:
  class Iterator {
   public:
    Iterator() = default;
    Iterator(const StreamDeque* queue, int32_t position) : queue_(queue), position_(position) {}
    Iterator(const Iterator& o) : queue_(o.queue_), position_(o.position_) {}
    Iterator& operator=(const Iterator& o) {
      queue_ = o.queue_;
      position_ = o.position_;
      start_ = end_ = -1;
      data_ = nullptr;
      return *this;
    }

    // Position counted from the first byte of the first queued unit.
    int32_t GetPosition() const { return position_; }

    Iterator operator+(int32_t n) const { return Iterator(queue_, position_ + n); }
    Iterator operator-(int32_t n) const { return Iterator(queue_, position_ - n); }
    int32_t operator-(const Iterator& o) const { return position_ - o.position_; }
    Iterator& operator+=(int32_t n) {
      position_ += n;
      return *this;
    }
    Iterator& operator++() {
      ++position_;
      return *this;
    }
    Iterator operator++(int) {
      Iterator old(*this);
      ++position_;
      return old;
    }

    // The byte at the iterator; the position must be before End.
    uint8_t operator*() const {
      if (position_ < start_ || position_ >= end_) Locate(position_);
      return data_[position_ - start_];
    }
    // Address of the byte n positions on (valid up to the end of the unit holding it).
    const uint8_t* operator[](int32_t n) const {
      const int32_t p = position_ + n;
      if (p < start_ || p >= end_) Locate(p);
      return data_ + (p - start_);
    }
    // Bytes readable in place from the iterator on, inside the unit holding it (0 at End).
    int32_t ContiguousBytes() const;

    bool operator==(const Iterator& o) const { return position_ == o.position_; }
    bool operator!=(const Iterator& o) const { return position_ != o.position_; }
    bool operator<(const Iterator& o) const { return position_ < o.position_; }
    bool operator<=(const Iterator& o) const { return position_ <= o.position_; }
    bool operator>(const Iterator& o) const { return position_ > o.position_; }
    bool operator>=(const Iterator& o) const { return position_ >= o.position_; }

   private:
    void Locate(int32_t position) const;

    const StreamDeque* queue_ = nullptr;
    int32_t position_ = 0;
    mutable int32_t start_ = -1;
    mutable int32_t end_ = -1;
    mutable const qvstream::ContinuousBufferUnit* unit_ = nullptr;
    mutable const uint8_t* data_ = nullptr;
  };

  StreamDeque() = default;

  // Appends a unit whose bytes follow those already queued; null throws std::logic_error.
  void AddUnit(const boost::intrusive_ptr<qvstream::ContinuousBufferUnit>& unit);
  Iterator Begin() const { return Iterator(this, consumed_); }
  Iterator End() const { return Iterator(this, total_); }
  // Unconsumed bytes.
  int32_t GetSize() const { return total_ - consumed_; }
  // Consumes every byte before it; earlier iterators are invalid afterwards.
  void EraseUntil(const Iterator& it);
  // Drops everything.
  void Clear();
  // The unit holding position and its range [start, end); null at or beyond the end.
  const qvstream::ContinuousBufferUnit* FindUnit(int32_t position, int32_t& start,
                                                 int32_t& end) const;
  // First byte equal to value in [first, last), or last.
  Iterator FindByte(const Iterator& first, const Iterator& last, uint8_t value) const;
  // First byte of the first 4-byte big-endian match of code (0x000001xx) lying wholly in
  // [first, last), or last.
  Iterator FindStartCode(const Iterator& first, const Iterator& last, uint32_t code) const;
  // Copies [first, last) into dest; returns the end of the written bytes.
  uint8_t* CopyBytes(const Iterator& first, const Iterator& last, uint8_t* dest) const;
  int32_t GetUnitCount() const { return static_cast<int32_t>(units_.size()); }

  // The first unconsumed byte and how many bytes follow it inside its unit (null and 0 when
  // empty): the cheap way for a parser to read a syntax element that lies in one unit.
  const uint8_t* FrontRun(int32_t& bytes) const {
    if (units_.empty()) {
      bytes = 0;
      return nullptr;
    }
    bytes = static_cast<int32_t>(front_size_) - consumed_;
    return front_data_ + consumed_;
  }
  // Consumes n unconsumed bytes (EraseUntil(Begin() + n)).
  void Consume(int32_t n) {
    if (!units_.empty() && consumed_ + n < static_cast<int32_t>(front_size_))
      consumed_ += n;
    else
      EraseUntil(Begin() + n);
  }
  int32_t GetConsumed() const { return consumed_; }

 private:
  std::deque<boost::intrusive_ptr<qvstream::ContinuousBufferUnit>> units_;
  // End of each queued unit, counted from the start of everything ever queued, so that a
  // position is found by binary search and erasing does not renumber the others.
  std::deque<int64_t> ends_;
  int64_t base_ = 0;  // start of the first queued unit, on the same count
  int32_t consumed_ = 0;
  int32_t total_ = 0;        // sum of the queued units' sizes
  uint32_t front_size_ = 0;  // GetSize of the first unit
  // GetBuffer of the first unit, kept since a transport parser asks for it once a packet.
  const uint8_t* front_data_ = nullptr;
};

}  // namespace qvmpeg
