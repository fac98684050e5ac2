/*
 * Reports the bytes an unprivileged process can still use in /dev/shm, or nothing if statvfs
 * fails.
 */
#include "platform/shared_memory.h"

#include <sys/statvfs.h>

namespace platform {

std::optional<uint64_t> SharedMemoryRoom() {
  struct statvfs vfs {};
  if (::statvfs("/dev/shm", &vfs) != 0) return std::nullopt;
  return uint64_t(vfs.f_bavail) * uint64_t(vfs.f_frsize);
}

}  // namespace platform
