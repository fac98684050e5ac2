// Fuzzes the reader of the extra encode data block that arrives with every segment.
#include <algorithm>
#include <cstdint>
#include <cstring>

#include "qvgridenc/extra_encode_data.h"
#include "qvgridenc/net_error.h"

namespace {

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

 private:
  const uint8_t* data_;
  size_t size_;
  size_t pos_ = 0;
};

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  Bytes stream(data, size);
  qvnet2::ErrorChecker listener;
  qvgridenc::detail::ExtraEncodeData extra;
  try {
    extra.Deserialize(stream, 1000, listener);
  } catch (const qvgridenc::NetworkException&) {
  }
  return 0;
}
