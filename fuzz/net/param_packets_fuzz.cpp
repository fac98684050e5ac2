// Fuzzes the readers of the FLV and H.264 parameter packets a remote encoder takes from its
// controller; the first byte picks the packet.
#include <algorithm>
#include <cstdint>
#include <cstring>

#include "qvgridenc/param_packets.h"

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
  if (size < 1) return 0;
  Bytes stream(data + 1, size - 1);
  qvnet2::ErrorChecker listener;
  if (data[0] & 1)
    qvgridenc::detail::H264Param::Deserialize(stream, 1000, listener);
  else
    qvgridenc::detail::FlvParam::Deserialize(stream, 1000, listener);
  return 0;
}
