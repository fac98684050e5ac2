// The fuzz input as the byte stream a peer would have sent.
#pragma once

#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <cstring>

#include "qvnet2/streams.h"

namespace tv3fuzz {

class Bytes : public qvnet2::StreamReader {
 public:
  Bytes(const uint8_t* data, size_t size) : data_(data), size_(size) {}
  int32_t Read(void* buffer, uint32_t length, int32_t, qvnet2::ErrorListener&) override {
    const size_t n = std::min<size_t>(length, size_ - pos_);
    if (n) std::memcpy(buffer, data_ + pos_, n);
    pos_ += n;
    return static_cast<int32_t>(n);
  }
  void ShutdownReceive() override {}
  bool AtEnd() const { return pos_ >= size_; }

 private:
  const uint8_t* data_;
  size_t size_;
  size_t pos_ = 0;
};

}  // namespace tv3fuzz
