// The byte unit the VOB reader fills: allocated at the size asked of the file, then cut to
// what the read delivered. A later growth copies the kept bytes into a new buffer.
#include <cstring>

#include "qvvob/vob_elements.h"

namespace qvvob {
namespace detail {

StreamUnit::StreamUnit(uint32_t size) : buffer_(new uint8_t[size ? size : 1]), size_(size) {}

void StreamUnit::SetSize(uint32_t size) {
  if (size > size_) {
    std::unique_ptr<uint8_t[]> grown(new uint8_t[size]);
    std::memcpy(grown.get(), buffer_.get(), size_);
    buffer_ = std::move(grown);
  }
  size_ = size;
}

}  // namespace detail
}  // namespace qvvob
