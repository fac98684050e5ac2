#include <cstdlib>
#include <cstring>
#include <new>

#include "qvstream/media_unit.h"

namespace qvstream::detail {
namespace {
constexpr size_t kPage = 4096;

uint8_t* AllocBlock(uint32_t size) {
  void* p = nullptr;
  // A zero-sized block still gets a real page so GetBuffer is never null.
  if (posix_memalign(&p, kPage, size ? size : kPage) != 0 || !p) throw std::bad_alloc();
  return static_cast<uint8_t*>(p);
}
}  // namespace

StreamUnit::StreamUnit(uint32_t size) : block_(AllocBlock(size)), length_(size) {}

StreamUnit::~StreamUnit() { std::free(block_); }

void StreamUnit::SetValidSize(uint32_t n) {
  if (n <= GetSize()) {
    length_ = offset_ + n;
    return;
  }
  uint8_t* fresh = AllocBlock(n);
  std::memcpy(fresh, block_ + offset_, GetSize());
  std::free(block_);
  block_ = fresh;
  length_ = n;
  offset_ = 0;
}

}  // namespace qvstream::detail
