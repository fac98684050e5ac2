// A byte block for a unit's own data. Blocks of 64 KiB and more come from the pool that stream
// unit blocks come from, and go back to it: a stream of large units then costs neither page
// faults nor zeroing, nor the heap giving memory back to the system and asking for it again.
#pragma once

#include <cstdint>
#include <utility>

namespace qvstream {

class PooledBlock {
 public:
  PooledBlock() = default;
  explicit PooledBlock(uint32_t size);  // throws BadAllocation
  ~PooledBlock() {
    if (data_) Free();
  }
  PooledBlock(PooledBlock&& other) noexcept
      : data_(std::exchange(other.data_, nullptr)), capacity_(std::exchange(other.capacity_, 0)) {}
  PooledBlock& operator=(PooledBlock&& other) noexcept {
    if (this != &other) {
      if (data_) Free();
      data_ = std::exchange(other.data_, nullptr);
      capacity_ = std::exchange(other.capacity_, 0);
    }
    return *this;
  }
  PooledBlock(const PooledBlock&) = delete;
  PooledBlock& operator=(const PooledBlock&) = delete;

  uint8_t* get() const { return data_; }

 private:
  void Free();
  uint8_t* data_ = nullptr;
  uint32_t capacity_ = 0;  // 0 for a block from the heap
};

}  // namespace qvstream
