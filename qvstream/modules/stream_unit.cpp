// Stream unit blocks: page-aligned, page-granular. Readers hand out one large block per pull and
// consumers free them at the same pace, so freed blocks are kept for the next unit of the same
// size: a fresh block costs page faults and zeroing for every page, a reused one nothing.
#include <cstdlib>
#include <cstring>
#include <mutex>
#include <new>
#include <vector>

#include "qvstream/media_unit.h"
#include "qvstream/pooled_block.h"

namespace qvstream::detail {
namespace {
constexpr size_t kPage = 4096;
constexpr size_t kMinPooled = 64 * 1024;         // small blocks come cheaply from malloc anyway
constexpr size_t kPoolBytes = 32 * 1024 * 1024;  // bound on what the pool keeps idle

struct BlockPool {
  std::mutex mutex;
  std::vector<std::pair<uint32_t, void*>> free;  // capacity, block; newest last
  size_t bytes = 0;
};
// Never destroyed: units may be freed while the program ends.
BlockPool& Pool() {
  static BlockPool* pool = new BlockPool;
  return *pool;
}

uint32_t Capacity(uint32_t size) {
  // A zero-sized block still gets a real page so GetBuffer is never null.
  uint64_t n = size ? size : kPage;
  n = (n + kPage - 1) / kPage * kPage;
  if (n > UINT32_MAX) throw BadAllocation();
  return static_cast<uint32_t>(n);
}

uint8_t* AllocBlock(uint32_t capacity) {
  if (capacity >= kMinPooled) {
    BlockPool& pool = Pool();
    std::lock_guard<std::mutex> lock(pool.mutex);
    for (size_t i = pool.free.size(); i-- > 0;) {
      if (pool.free[i].first == capacity) {
        void* p = pool.free[i].second;
        pool.free.erase(pool.free.begin() + static_cast<std::ptrdiff_t>(i));
        pool.bytes -= capacity;
        return static_cast<uint8_t*>(p);
      }
    }
  }
  void* p = nullptr;
  if (posix_memalign(&p, kPage, capacity) != 0 || !p) throw BadAllocation();
  return static_cast<uint8_t*>(p);
}

void FreeBlock(uint8_t* block, uint32_t capacity) {
  if (!block) return;
  if (capacity >= kMinPooled) {
    BlockPool& pool = Pool();
    std::lock_guard<std::mutex> lock(pool.mutex);
    if (pool.bytes + capacity <= kPoolBytes) {
      pool.free.emplace_back(capacity, block);
      pool.bytes += capacity;
      return;
    }
  }
  std::free(block);
}
}  // namespace

StreamUnit::StreamUnit(uint32_t size) : length_(size), capacity_(Capacity(size)) {
  block_ = AllocBlock(capacity_);
}

StreamUnit::~StreamUnit() {
  FreeBlock(block_, capacity_);
}

void StreamUnit::SetValidSize(uint32_t n) {
  if (n <= GetSize()) {
    length_ = offset_ + n;
    return;
  }
  const uint32_t capacity = Capacity(n);
  uint8_t* fresh = AllocBlock(capacity);
  std::memcpy(fresh, block_ + offset_, GetSize());
  FreeBlock(block_, capacity_);
  block_ = fresh;
  capacity_ = capacity;
  length_ = n;
  offset_ = 0;
}

}  // namespace qvstream::detail

namespace qvstream {

PooledBlock::PooledBlock(uint32_t size) {
  if (size >= detail::kMinPooled) {
    capacity_ = detail::Capacity(size);
    data_ = detail::AllocBlock(capacity_);
    return;
  }
  data_ = static_cast<uint8_t*>(std::malloc(size ? size : 1));
  if (!data_) throw BadAllocation();
}

void PooledBlock::Free() {
  if (capacity_)
    detail::FreeBlock(data_, capacity_);
  else
    std::free(data_);
  data_ = nullptr;
  capacity_ = 0;
}

}  // namespace qvstream
