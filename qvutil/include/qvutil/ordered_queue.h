// A reordering window between producers that finish work in any order and one consumer that
// takes the results in sequence-number order. A producer whose number lies a whole window ahead
// of the consumer waits, so at most `capacity` finished results are held in memory. Numbers are
// 64-bit, so a long run never wraps.
#pragma once

#include <condition_variable>
#include <cstdint>
#include <deque>
#include <mutex>
#include <optional>
#include <stdexcept>
#include <utility>

namespace qvutil {

template <typename P>
class OrderedQueue {
 public:
  // The queue starts closed; `Reset` opens it.
  explicit OrderedQueue(int32_t capacity) : capacity_(capacity > 0 ? capacity : 1) {}

  OrderedQueue(const OrderedQueue&) = delete;
  OrderedQueue& operator=(const OrderedQueue&) = delete;

  // Opens the queue with an empty window; the base number is kept.
  void Reset() {
    std::lock_guard lock(mutex_);
    closed_ = false;
    Resize();
  }

  // Opens the queue with an empty window whose front is number `base`; what was held is
  // dropped. For owners that number their results from `base` again on every run.
  void Restart(int64_t base) {
    std::lock_guard lock(mutex_);
    window_.clear();
    base_ = base;
    closed_ = false;
    Resize();
  }

  enum class Room { kClosed, kFull, kFree };
  // Whether a push of number `n` would be taken at once, without storing anything: the check
  // a producer makes before it starts the work whose result it will push. An old number
  // raises as Push does.
  Room CheckRoom(int64_t n) const {
    std::lock_guard lock(mutex_);
    if (closed_) return Room::kClosed;
    if (n < base_)
      throw std::logic_error("[qvutil::OrderedQueue] tried to push old sequence number.");
    return n - base_ < capacity_ ? Room::kFree : Room::kFull;
  }
  // Waits until a push of `n` would be taken at once; false when the queue is (or becomes)
  // closed. An old number raises as Push does.
  bool WaitForRoom(int64_t n) {
    std::unique_lock lock(mutex_);
    for (;;) {
      if (closed_) return false;
      if (n < base_)
        throw std::logic_error("[qvutil::OrderedQueue] tried to push old sequence number.");
      if (n - base_ < capacity_) return true;
      slot_available_.wait(lock);
    }
  }
  // Waits while a push of `n` would have to wait and the front result is there to be taken:
  // a producer that alone can fill a missing front learns of the gap instead of waiting for
  // room the consumer will never make. An old number raises as Push does.
  Room WaitForRoomOrGap(int64_t n) {
    std::unique_lock lock(mutex_);
    for (;;) {
      if (closed_) return Room::kClosed;
      if (n < base_)
        throw std::logic_error("[qvutil::OrderedQueue] tried to push old sequence number.");
      if (n - base_ < capacity_) return Room::kFree;
      if (window_.empty() || !window_.front().filled) return Room::kFull;
      slot_available_.wait(lock);
    }
  }
  // True when the front result is there to be taken.
  bool IsFrontFilled() const {
    std::lock_guard lock(mutex_);
    return !window_.empty() && window_.front().filled;
  }

  // Stores `payload` as the result for number `n`. False when the queue is closed (also when it
  // closes while waiting for room); a second result for the same number is dropped.
  bool Push(int64_t n, const P& payload) {
    std::unique_lock lock(mutex_);
    for (;;) {
      if (closed_) return false;
      const int64_t d = n - base_;
      if (d < 0)
        throw std::logic_error("[qvutil::OrderedQueue] tried to push old sequence number.");
      if (d < capacity_) {
        Resize();
        Item& item = window_[static_cast<size_t>(d)];
        if (!item.filled) {
          item.payload = payload;
          item.filled = true;
          element_available_.notify_all();
        }
        return true;
      }
      slot_available_.wait(lock);
    }
  }

  // The payload of the front item, waiting until it is filled; nothing once the queue is closed.
  std::optional<P> Pop() {
    std::unique_lock lock(mutex_);
    for (;;) {
      if (closed_) return std::nullopt;
      if (!window_.empty() && window_.front().filled) break;
      element_available_.wait(lock);
    }
    P payload = std::move(window_.front().payload);
    window_.pop_front();
    ++base_;
    slot_available_.notify_all();
    return payload;
  }

  // Wakes every waiting producer and consumer; later pushes return false.
  void Close() {
    std::lock_guard lock(mutex_);
    closed_ = true;
    slot_available_.notify_all();
    element_available_.notify_all();
  }

  bool IsClosed() const {
    std::lock_guard lock(mutex_);
    return closed_;
  }

  int64_t GetBase() const {
    std::lock_guard lock(mutex_);
    return base_;
  }

  int32_t GetCapacity() const { return capacity_; }

 private:
  struct Item {
    P payload{};
    bool filled = false;
  };

  void Resize() { window_.resize(static_cast<size_t>(capacity_)); }

  mutable std::mutex mutex_;
  std::deque<Item> window_;
  int64_t base_ = 0;
  bool closed_ = true;
  const int32_t capacity_;
  std::condition_variable slot_available_;
  std::condition_variable element_available_;
};

}  // namespace qvutil
