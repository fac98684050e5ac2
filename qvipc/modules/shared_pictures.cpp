/*
 * Maps shared picture sections read-only and keeps the mappings by serial, so that a picture named
 * again needs no new mapping. A list holds them with the most recently used in front, and a map
 * from serial to list position finds them; one mutex guards both and the byte count.
 */
#include "qvipc/shared_pictures.h"

#include <fcntl.h>
#include <sys/mman.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <stdexcept>
#include <string>

#include "qvipc/outproc_records.h"
#include "vntkrnl/shared_pictures.h"

namespace qvipc {

struct SharedPictureMaps::Mapping {
  void* at = nullptr;
  size_t size = 0;
  ~Mapping() {
    if (at) munmap(at, size);
  }
};

std::shared_ptr<const uint8_t> SharedPictureMaps::Map(uint64_t serial, uint64_t size) {
  std::lock_guard lock(mutex_);
  if (auto it = by_serial_.find(serial); it != by_serial_.end()) {
    if (it->second->second->size != size)
      throw std::runtime_error("[SharedPictureMaps] a shared picture section of another size.");
    // Splicing moves the node without invalidating its iterator, so by_serial_ stays right.
    used_.splice(used_.begin(), used_, it->second);
    const auto& mapping = used_.front().second;
    // Points at the bytes but shares ownership of the Mapping, so the memory stays mapped while a
    // caller holds it, even after the cache drops it.
    return std::shared_ptr<const uint8_t>(mapping, static_cast<const uint8_t*>(mapping->at));
  }
  const std::string name = "/" + SharedPictureSectionName(unsigned(geteuid()), controller_, serial);
  auto refuse = [&](const char* why) {
    throw std::runtime_error("[SharedPictureMaps] the shared picture section " + name + " " + why);
  };
  if (size == 0 || size > qvgridenc::detail::kMostSharedPictureBytes)
    refuse("has no picture's size.");
  const int fd = shm_open(name.c_str(), O_RDONLY | O_CLOEXEC, 0);
  if (fd < 0) refuse("is not there.");
  struct stat st {};
  const bool fits = fstat(fd, &st) == 0 && S_ISREG(st.st_mode) && st.st_uid == geteuid() &&
                    (st.st_mode & 07777) == 0600;
  // Checked before mapping, as touching pages past the object's end would raise SIGBUS.
  const bool sized = fits && uint64_t(st.st_size) == size;
  void* at =
      sized ? mmap(nullptr, size_t(size), PROT_READ, MAP_SHARED | MAP_POPULATE, fd, 0) : MAP_FAILED;
  // The mapping outlives the descriptor, and closing it here keeps the throws below from leaking
  // it.
  close(fd);
  if (!fits) refuse("is not this user's alone.");
  if (!sized) refuse("is not of the size given.");
  if (at == MAP_FAILED) refuse("cannot be mapped.");
  auto mapping = std::make_shared<Mapping>();
  mapping->at = at;
  mapping->size = size_t(size);
  used_.emplace_front(serial, mapping);
  by_serial_[serial] = used_.begin();
  bytes_ += mapping->size;
  // A section the controller has let go of is never named again: the least recently used go
  // first, and their memory with the last holder.
  while (bytes_ > most_bytes_ && used_.size() > 1) {
    // With a limit of 100, entries of 60 and 30 and a new one of 50 make 140; dropping the oldest,
    // 60, leaves 80. The newest stays even if it alone is over the limit.
    bytes_ -= used_.back().second->size;
    by_serial_.erase(used_.back().first);
    used_.pop_back();
  }
  return std::shared_ptr<const uint8_t>(mapping, static_cast<const uint8_t*>(at));
}

size_t SharedPictureMaps::MappedBytes() const {
  std::lock_guard lock(mutex_);
  return bytes_;
}

}  // namespace qvipc
