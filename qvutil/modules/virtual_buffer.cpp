// Picture memory on the heap or in an anonymous shared section (memfd + mmap).
#include "qvutil/virtual_buffer.h"

#include <fcntl.h>
#include <sys/mman.h>
#include <unistd.h>

#include <cerrno>
#include <exception>
#include <new>

#include "platform/strings.h"
#include "platform/syserror.h"
#include "qvutil/exception.h"

namespace qvutil {

VirtualBuffer::VirtualBuffer(uint32_t size) : size_(size), section_(size >= kSectionThreshold) {
  if (!section_) {
    if (size > 0) data_ = new uint8_t[size]();
    return;
  }
  const int fd = memfd_create("tv3-picture", MFD_CLOEXEC);
  if (fd < 0) {
    const int e = platform::LastError();
    throw Exception(
        0, platform::Format("[VirtualBuffer] Failed to CreateFileMapping. Win32: %d", e), e);
  }
  // Reserve the pages now: memory that runs out later would arrive as SIGBUS on first touch
  // instead of an error here. Without fallocate support a sparse section is the best there is.
  int rc = posix_fallocate(fd, 0, static_cast<off_t>(size));
  if (rc == EOPNOTSUPP || rc == EINVAL)
    rc = ftruncate(fd, static_cast<off_t>(size)) == 0 ? 0 : errno;
  if (rc != 0) {
    close(fd);
    throw Exception(
        0, platform::Format("[VirtualBuffer] Failed to CreateFileMapping. Win32: %d", rc), rc);
  }
  mapping_ = fd;
}

VirtualBuffer::~VirtualBuffer() {
  Release();
}

uint8_t* VirtualBuffer::Map() {
  boost::mutex::scoped_lock lock(mutex_);
  if (data_) return data_;
  if (size_ == 0) {
    data_ = reinterpret_cast<uint8_t*>(this);
    return data_;
  }
  if (mapping_ < 0) return data_;  // released
  void* view = mmap(nullptr, size_, PROT_READ | PROT_WRITE, MAP_SHARED, mapping_, 0);
  if (view == MAP_FAILED)
    throw Exception(0,
                    platform::Format("Failed to MapViewOfFile. Win32: %d", platform::LastError()));
  data_ = static_cast<uint8_t*>(view);
  return data_;
}

void VirtualBuffer::UnmapLocked() {
  if (!section_ || !data_) return;
  if (munmap(data_, size_) != 0)
    throw Exception(
        0, platform::Format("Failed to UnmapViewOfFile. Win32: %d", platform::LastError()));
  data_ = nullptr;
}

void VirtualBuffer::Unmap() {
  boost::mutex::scoped_lock lock(mutex_);
  UnmapLocked();
}

bool VirtualBuffer::IsMapped() const {
  boost::mutex::scoped_lock lock(mutex_);
  return data_ != nullptr;
}

void VirtualBuffer::Release() {
  boost::mutex::scoped_lock lock(mutex_);
  try {
    UnmapLocked();
  } catch (const std::exception&) {
  }
  if (section_) {
    if (mapping_ >= 0) close(mapping_);
    mapping_ = -1;
  } else if (size_ > 0) {
    delete[] data_;
  }
  data_ = nullptr;
}

}  // namespace qvutil
