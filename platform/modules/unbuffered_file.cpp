// Direct reads (O_DIRECT) bypass the page cache, so that streaming a large file does not push
// everything else out of memory. Data the cache holds already (a file just written or read)
// is copied from it: reading it again from the disk would only wait for the device, and a
// copy of cached pages adds nothing to the cache.
// Positions, lengths and buffers of a direct read must be multiples of the alignment; the
// caller (the file reader) keeps that rule, and a misaligned read fails with EINVAL, which is
// reported as an error, never taken for end of file.
#include "platform/unbuffered_file.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <cstdlib>
#include <map>
#include <mutex>
#include <optional>
#include <utility>

namespace platform {

namespace {
std::atomic<bool> g_force_buffered{false};
constexpr uint32_t kDirectAlignment = 4096;  // covers 512- and 4096-byte logical sectors

// The kernel's page cache census of a range (Linux 6.5 on; the C library has no wrapper yet).
#ifndef SYS_cachestat
#if defined(__x86_64__) || defined(__aarch64__)
#define SYS_cachestat 451
#endif
#endif
struct CacheRange {
  uint64_t off, len;
};
struct CacheStat {
  uint64_t nr_cache, nr_dirty, nr_writeback, nr_evicted, nr_recently_evicted;
};
std::atomic<bool> g_cachestat_missing{false};

// Pages of [offset, offset + n) in the cache, or -1 where the kernel cannot tell.
int64_t CachedPages(int fd, uint64_t offset, uint64_t n) {
#ifdef SYS_cachestat
  if (g_cachestat_missing.load(std::memory_order_relaxed)) return -1;
  CacheRange range{offset, n};
  CacheStat st{};
  if (::syscall(SYS_cachestat, fd, &range, &st, 0) == 0) return static_cast<int64_t>(st.nr_cache);
  if (errno == ENOSYS || errno == EPERM) g_cachestat_missing = true;  // none, or filtered out
#else
  (void)fd, (void)offset, (void)n;
#endif
  return -1;
}

// Whether direct reads of a file worked, by file: a graph activation opens its source file
// again, and the probe is a read from the device each time (about half a millisecond).
struct DirectAnswers {
  std::mutex mutex;
  std::map<std::pair<dev_t, ino_t>, bool> usable;
};
DirectAnswers& TheDirectAnswers() {
  static DirectAnswers* const all = new DirectAnswers;  // used until the process ends
  return *all;
}
std::optional<bool> KnownDirect(const struct stat& st) {
  DirectAnswers& all = TheDirectAnswers();
  std::lock_guard<std::mutex> hold(all.mutex);
  auto it = all.usable.find({st.st_dev, st.st_ino});
  if (it == all.usable.end()) return std::nullopt;
  return it->second;
}
void KeepDirect(const struct stat& st, bool usable) {
  DirectAnswers& all = TheDirectAnswers();
  std::lock_guard<std::mutex> hold(all.mutex);
  if (all.usable.size() >= 256) all.usable.clear();  // a long-running process opens many files
  all.usable[{st.st_dev, st.st_ino}] = usable;
}
}  // namespace

void UnbufferedFile::ForceBufferedForTesting(bool on) {
  g_force_buffered = on;
}

UnbufferedFile::~UnbufferedFile() {
  Close();
}

void UnbufferedFile::Close() {
  if (fd_ >= 0) ::close(fd_);
  if (cached_fd_ >= 0) ::close(cached_fd_);
  fd_ = cached_fd_ = -1;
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
      // Some file systems accept O_DIRECT at open and refuse the reads: probe one block, once
      // a file.
      const std::optional<bool> known = KnownDirect(st);
      bool usable = known.value_or(true);
      if (!known && st.st_size > 0) {
        void* probe = nullptr;
        if (posix_memalign(&probe, kDirectAlignment, kDirectAlignment) == 0) {
          const ssize_t r = ::pread(fd, probe, kDirectAlignment, 0);
          if (r < 0 && errno == EINVAL) usable = false;
          if (r >= 0 || errno == EINVAL) KeepDirect(st, usable);
          free(probe);
        }
      }
      if (usable) {
        fd_ = fd;
        direct_ = true;
        sector_ = kDirectAlignment;
        // Without it every read is a direct one, as before.
        cached_fd_ = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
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

bool UnbufferedFile::IsCached(uint64_t offset, uint32_t n) const {
  if (cached_fd_ < 0 || n == 0) return false;
  const int64_t size = Size();
  if (size < 0 || offset >= static_cast<uint64_t>(size)) return false;
  const uint64_t end = std::min<uint64_t>(offset + n, static_cast<uint64_t>(size));
  static const uint64_t page = static_cast<uint64_t>(::sysconf(_SC_PAGESIZE));
  const uint64_t first = offset / page, last = (end + page - 1) / page;
  const int64_t cached = CachedPages(cached_fd_, first * page, (last - first) * page);
  return cached >= 0 && static_cast<uint64_t>(cached) * 8 >= (last - first) * 7;
}

int64_t UnbufferedFile::ReadAt(void* buf, uint32_t n, uint64_t offset, bool* from_cache) {
  if (fd_ < 0) return -EBADF;
  const bool cached = direct_ && IsCached(offset, n);  // IsCached needs the second descriptor
  if (from_cache) *from_cache = cached;
  return Read(cached ? cached_fd_ : fd_, direct_ && !cached, buf, n, offset);
}

int64_t UnbufferedFile::CopyAt(void* buf, uint32_t n, uint64_t offset) {
  if (fd_ < 0) return -EBADF;
  if (!direct_) return Read(fd_, false, buf, n, offset);
  if (cached_fd_ >= 0) return Read(cached_fd_, false, buf, n, offset);
  return Read(fd_, true, buf, n, offset);  // no buffered descriptor: as ReadAt
}

int64_t UnbufferedFile::Read(int fd, bool direct, void* buf, uint32_t n, uint64_t offset) {
  uint64_t done = 0;
  auto* p = static_cast<unsigned char*>(buf);
  while (done < n) {
    ssize_t r = ::pread(fd, p + done, n - done, static_cast<off_t>(offset + done));
    if (r < 0) {
      if (errno == EINTR) continue;
      return -errno;
    }
    if (r == 0) break;
    done += static_cast<uint64_t>(r);
    // A direct read that stops short of a sector boundary has met the end of the file.
    if (direct && (done % sector_) != 0) break;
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
