// Picture memory. Buffers of 1 MiB and more live in an anonymous shared section that is mapped
// only while someone works on the picture, so a long queue of decoded HD frames does not pin
// address space; smaller buffers stay on the heap. Contents survive Unmap and Map, though the
// address may change. Map, Unmap and Release may be called from different threads.
#pragma once

#include <boost/shared_ptr.hpp>
#include <boost/thread/mutex.hpp>
#include <cstdint>

namespace qvutil {

class VirtualBuffer {
 public:
  // Buffers of this size and above are sections; below it, heap blocks.
  static constexpr uint32_t kSectionThreshold = 0x100000;

  // Throws qvutil::Exception when the section cannot be created, std::bad_alloc for the heap.
  explicit VirtualBuffer(uint32_t size);
  ~VirtualBuffer();
  VirtualBuffer(const VirtualBuffer&) = delete;
  VirtualBuffer& operator=(const VirtualBuffer&) = delete;

  static boost::shared_ptr<VirtualBuffer> Create(uint32_t size) {
    return boost::shared_ptr<VirtualBuffer>(new VirtualBuffer(size));
  }

  // The buffer's memory, mapping a section when it is not mapped. A buffer of size 0 yields a
  // non-null pointer that must not be dereferenced.
  uint8_t* Map();
  // Lets go of a section's view; heap buffers are not affected.
  void Unmap();
  // Frees everything (also done by the destructor); failures are swallowed.
  void Release();

  uint32_t GetSize() const { return size_; }
  bool IsSection() const { return section_; }
  bool IsMapped() const;

 private:
  void UnmapLocked();

  uint32_t size_;
  uint8_t* data_ = nullptr;
  int mapping_ = -1;  // descriptor of the section; -1 for heap buffers and once released
  const bool section_;
  mutable boost::mutex mutex_;
};

}  // namespace qvutil
