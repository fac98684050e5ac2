// Sector output of the title's VOB files and whole-file writes of the information files.
#include "vob_files.h"

#include <fcntl.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstring>

#include "orvex_core.h"

namespace orvex {

// Sorts a system error into the result code a BuildError carries; an errno not listed counts as a
// plain write failure.
uint32_t CodeForErrno(int err) {
  switch (err) {
    case ENOSPC:
    case EDQUOT:
    case EFBIG:
      return qvmpeg::kOvxDiskFull;
    case EACCES:
    case EPERM:
    case EROFS:
      return qvmpeg::kOvxAccessDenied;
    case ENOENT:
    case ENOTDIR:
      return qvmpeg::kOvxBadFolder;
    default:
      return qvmpeg::kOvxWriteFailed;
  }
}

namespace {

[[noreturn]] void Fail(const std::string& what, const std::string& path, int err) {
  throw BuildError(CodeForErrno(err), what + " " + path + ": " + std::strerror(err));
}

void WriteAll(int fd, const uint8_t* p, size_t n, const std::string& path) {
  while (n > 0) {
    const ssize_t w = ::write(fd, p, n);
    if (w < 0) {
      if (errno == EINTR) continue;
      Fail("cannot write", path, errno);
    }
    // A write that takes nothing sets no errno and would keep this loop spinning, so it is
    // reported as a full disk.
    if (w == 0) Fail("cannot write", path, ENOSPC);
    p += w;
    n -= static_cast<size_t>(w);
  }
}

}  // namespace

// Only closes descriptors: sectors still pending are dropped, so a finished title needs Close()
// first.
VobFiles::~VobFiles() {
  for (int fd : fds_)
    if (fd >= 0) ::close(fd);
}

int VobFiles::FileFor(uint32_t sector) {
  const size_t index = sector / max_;
  if (index >= 9) throw BuildError(qvmpeg::kOvxTooLarge, "title larger than nine VOB files");
  // Creates every file up to the wanted one, which keeps fds_[i] matched to file number i + 1.
  // With max_ at 524288, sector 524288 gives index 1, VTS_01_2.VOB.
  while (fds_.size() <= index) {
    char name[32];
    std::snprintf(name, sizeof name, "/VTS_01_%zu.VOB", fds_.size() + 1);
    const std::string path = folder_ + name;
    const int fd = ::open(path.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0644);
    if (fd < 0) Fail("cannot create", path, errno);
    fds_.push_back(fd);
  }
  return fds_[index];
}

void VobFiles::Write(const uint8_t* sector) {
  if (pending_.empty()) pending_first_ = count_;
  pending_.insert(pending_.end(), sector, sector + kSector);
  // Counted before the flush test, so a remainder of zero means the sector just queued was the
  // last of its file.
  ++count_;
  // Flush at file boundaries too, so one write never spans two files.
  if (pending_.size() >= 256 * kSector || count_ % max_ == 0) Flush();
}

void VobFiles::Flush() {
  if (pending_.empty()) return;
  const int fd = FileFor(pending_first_);
  WriteAll(fd, pending_.data(), pending_.size(), folder_);
  pending_.clear();
}

void VobFiles::Rewrite(uint32_t sector, const uint8_t* data) {
  // The sector may still be pending; without this flush the old bytes would be written over the
  // new ones later.
  Flush();
  const int fd = FileFor(sector);
  // With max_ at 524288, sector 524290 lies in the second file at 2 * 2048 = 4096. pwrite leaves
  // the file position alone, so later appends still land at the end.
  const off_t offset = static_cast<off_t>(sector % max_) * static_cast<off_t>(kSector);
  size_t done = 0;
  while (done < kSector) {
    const ssize_t w = ::pwrite(fd, data + done, kSector - done, offset + static_cast<off_t>(done));
    if (w < 0) {
      if (errno == EINTR) continue;
      Fail("cannot write", folder_, errno);
    }
    done += static_cast<size_t>(w);
  }
}

void VobFiles::Close() {
  Flush();
  for (int& fd : fds_) {
    if (fd < 0) continue;
    const int r = ::fsync(fd) == 0 ? ::close(fd) : (::close(fd), -1);
    // Marked closed before Fail can throw, so the destructor does not close it a second time.
    fd = -1;
    if (r != 0 && errno != EINVAL) Fail("cannot finish", folder_, errno);
  }
}

void WriteWholeFile(const std::string& path, const std::vector<uint8_t>& bytes) {
  const int fd = ::open(path.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0644);
  if (fd < 0) Fail("cannot create", path, errno);
  try {
    WriteAll(fd, bytes.data(), bytes.size(), path);
  } catch (...) {
    ::close(fd);
    throw;
  }
  if (::fsync(fd) != 0 && errno != EINVAL) {
    // Saved first, because close may change errno.
    const int err = errno;
    ::close(fd);
    Fail("cannot finish", path, err);
  }
  if (::close(fd) != 0) Fail("cannot finish", path, errno);
}

}  // namespace orvex
