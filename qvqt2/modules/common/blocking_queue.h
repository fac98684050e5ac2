// A bounded queue of reference-counted units between a producing thread and the puller:
// a push waits while the queue is open and full, a take while it is open and empty; closing
// wakes both sides and drops what is queued. Null entries are allowed (the end mark).
#pragma once

#include <condition_variable>
#include <cstddef>
#include <deque>
#include <mutex>
#include <optional>

namespace qvqt2::detail {

template <class T>
class BlockingQueue {
 public:
  explicit BlockingQueue(size_t capacity) : capacity_(capacity) {}

  bool Push(T item) {
    std::unique_lock<std::mutex> lock(mutex_);
    not_full_.wait(lock, [&] { return !open_ || capacity_ == 0 || items_.size() < capacity_; });
    if (!open_) return false;
    items_.push_back(std::move(item));
    not_empty_.notify_one();
    return true;
  }
  // Nothing when the queue is closed and empty.
  std::optional<T> Take() {
    std::unique_lock<std::mutex> lock(mutex_);
    not_empty_.wait(lock, [&] { return !open_ || !items_.empty(); });
    if (items_.empty()) return std::nullopt;
    T item = std::move(items_.front());
    items_.pop_front();
    not_full_.notify_one();
    return item;
  }
  void Close() {
    std::deque<T> dropped;
    {
      std::lock_guard<std::mutex> lock(mutex_);
      open_ = false;
      dropped.swap(items_);
    }
    not_empty_.notify_all();
    not_full_.notify_all();
  }
  void Reopen() {
    std::lock_guard<std::mutex> lock(mutex_);
    open_ = true;
  }
  size_t Size() const {
    std::lock_guard<std::mutex> lock(mutex_);
    return items_.size();
  }
  size_t Capacity() const { return capacity_; }

 private:
  const size_t capacity_;
  mutable std::mutex mutex_;
  std::condition_variable not_empty_, not_full_;
  std::deque<T> items_;
  bool open_ = true;
};

}  // namespace qvqt2::detail
