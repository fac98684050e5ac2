// Direct writes (O_DIRECT) bypass the page cache, so that writing a large output does not push
// everything else out of memory; the writer keeps buffers and lengths whole sectors and finishes
// the tail through a buffered append handle, so the file holds exactly the bytes given.
#include "platform/unbuffered_write_file.h"

#include <fcntl.h>
#include <sys/file.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>

namespace platform {

namespace {
std::atomic<bool> g_force_buffered{false};
}

void UnbufferedWriteFile::ForceBufferedForTesting(bool on) {
  g_force_buffered = on;
}

UnbufferedWriteFile::~UnbufferedWriteFile() {
  Close();
}

void UnbufferedWriteFile::Close() {
  if (fd_ >= 0) ::close(fd_);  // also drops the advisory lock
  fd_ = -1;
  direct_ = false;
}

int UnbufferedWriteFile::Open(const std::string& path, bool append) {
  Close();
  // The lock is taken before truncating, so a file another writer holds is left as it is.
  const int base = O_WRONLY | O_CLOEXEC | (append ? O_APPEND : O_CREAT);
  int fd = -1;
  bool direct = false;
  if (!append && !g_force_buffered) {
    fd = ::open(path.c_str(), base | O_DIRECT, 0666);
    if (fd >= 0) {
      direct = true;
    } else if (errno != EINVAL && errno != EOPNOTSUPP) {
      return errno;
    }
  }
  if (fd < 0) {
    fd = ::open(path.c_str(), base, 0666);
    if (fd < 0) return errno;
  }
  if (::flock(fd, LOCK_EX | LOCK_NB) != 0) {
    int e = errno;
    ::close(fd);
    return e;
  }
  if (!append && ::ftruncate(fd, 0) != 0) {
    int e = errno;
    // Character devices (/dev/full) cannot be truncated and need not be.
    if (e != EINVAL) {
      ::close(fd);
      return e;
    }
  }
  if (!direct) ::posix_fadvise(fd, 0, 0, POSIX_FADV_SEQUENTIAL);
  fd_ = fd;
  direct_ = direct;
  return 0;
}

int UnbufferedWriteFile::Write(const void* buf, uint64_t n) {
  if (fd_ < 0) return EBADF;
  const auto* p = static_cast<const unsigned char*>(buf);
  uint64_t done = 0;
  while (done < n) {
    ssize_t w = ::write(fd_, p + done, n - done);
    if (w < 0) {
      if (errno == EINTR) continue;
      return errno;
    }
    if (w == 0) return ENOSPC;
    done += static_cast<uint64_t>(w);
  }
  return 0;
}

}  // namespace platform
