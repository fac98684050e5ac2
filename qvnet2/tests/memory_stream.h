// An in-memory reader and writer for the framing tests and the fuzz target.
#pragma once

#include <algorithm>
#include <cstring>
#include <vector>

#include "qvnet2/streams.h"

namespace qvnet2::test {

// One byte vector serves both directions: Write appends at the end, Read continues from pos_, and
// nothing is removed. Reading past the end returns 0 without reporting an error, which leaves it
// to the caller to treat missing bytes as a failure.
class MemoryStream : public StreamReader, public StreamWriter {
 public:
  MemoryStream() = default;
  explicit MemoryStream(std::vector<uint8_t> bytes) : bytes_(std::move(bytes)) {}
  int32_t Read(void* buffer, uint32_t length, int32_t, ErrorListener&) override {
    // pos_ never exceeds the size, so this subtraction cannot wrap.
    const size_t n = std::min<size_t>(length, bytes_.size() - pos_);
    if (n) std::memcpy(buffer, bytes_.data() + pos_, n);
    pos_ += n;
    return static_cast<int32_t>(n);
  }
  int32_t Write(const void* buffer, uint32_t length, int32_t, ErrorListener&) override {
    const uint8_t* p = static_cast<const uint8_t*>(buffer);
    bytes_.insert(bytes_.end(), p, p + length);
    return static_cast<int32_t>(length);
  }
  void ShutdownReceive() override {}
  void ShutdownSend() override {}
  const std::vector<uint8_t>& Bytes() const { return bytes_; }

 private:
  std::vector<uint8_t> bytes_;
  size_t pos_ = 0;
};

}  // namespace qvnet2::test
