// Direct reads (O_DIRECT) bypass the page cache, so that streaming a large file does not push
// everything else out of memory.
// Positions, lengths and buffers of a direct read must be multiples of the alignment; the
// caller (the file reader) keeps that rule, and a misaligned read fails with EINVAL, which is
// reported as an error, never taken for end of file.
#include "platform/unbuffered_file.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <cstdlib>

namespace platform {

namespace {
std::atomic<bool> g_force_buffered{false};
constexpr uint32_t kDirectAlignment = 4096;  // covers 512- and 4096-byte logical sectors
}  // namespace

void UnbufferedFile::ForceBufferedForTesting(bool on) {
  g_force_buffered = on;
}

UnbufferedFile::~UnbufferedFile() {
  Close();
}

void UnbufferedFile::Close() {
  if (fd_ >= 0) ::close(fd_);
  fd_ = -1;
  direct_ = false;
}

int UnbufferedFile::Open(const std::string& path) {
  Close();
  not_regular_ = false;
  struct stat st {};
  if (::stat(path.c_str(), &st) != 0) return errno;
  if (!S_ISREG(st.st_mode)) {
    not_regular_ = true;
    return S_ISDIR(st.st_mode) ? EISDIR : EINVAL;
  }
  if (!g_force_buffered) {
    int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC | O_DIRECT);
    if (fd >= 0) {
      // Some file systems accept O_DIRECT at open and refuse the reads: probe one block.
      bool usable = true;
      if (st.st_size > 0) {
        void* probe = nullptr;
        if (posix_memalign(&probe, kDirectAlignment, kDirectAlignment) == 0) {
          ssize_t r = ::pread(fd, probe, kDirectAlignment, 0);
          if (r < 0 && errno == EINVAL) usable = false;
          free(probe);
        }
      }
      if (usable) {
        fd_ = fd;
        direct_ = true;
        sector_ = kDirectAlignment;
        return 0;
      }
      ::close(fd);
    } else if (errno != EINVAL && errno != EOPNOTSUPP) {
      return errno;
    }
  }
  int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
  if (fd < 0) return errno;
  ::posix_fadvise(fd, 0, 0, POSIX_FADV_SEQUENTIAL);
  fd_ = fd;
  direct_ = false;
  sector_ = kDirectAlignment;  // keep the same block arithmetic on both paths
  return 0;
}

int64_t UnbufferedFile::ReadAt(void* buf, uint32_t n, uint64_t offset) {
  if (fd_ < 0) return -EBADF;
  uint64_t done = 0;
  auto* p = static_cast<unsigned char*>(buf);
  while (done < n) {
    ssize_t r = ::pread(fd_, p + done, n - done, static_cast<off_t>(offset + done));
    if (r < 0) {
      if (errno == EINTR) continue;
      return -errno;
    }
    if (r == 0) break;
    done += static_cast<uint64_t>(r);
    // A direct read that stops short of a sector boundary has met the end of the file.
    if (direct_ && (done % sector_) != 0) break;
  }
  return static_cast<int64_t>(done);
}

int64_t UnbufferedFile::Size() const {
  if (fd_ < 0) return -EBADF;
  struct stat st {};
  if (::fstat(fd_, &st) != 0) return -errno;
  return static_cast<int64_t>(st.st_size);
}

}  // namespace platform
