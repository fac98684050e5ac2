// Read-only file opened for unbuffered (O_DIRECT) reading, with a buffered fallback where
// the file system refuses direct I/O (tmpfs, some network file systems). A range that lies
// wholly in the page cache already is copied from there instead of read from the disk again.
#pragma once

#include <cstdint>
#include <string>

namespace platform {

class UnbufferedFile {
 public:
  UnbufferedFile() = default;
  ~UnbufferedFile();
  UnbufferedFile(const UnbufferedFile&) = delete;
  UnbufferedFile& operator=(const UnbufferedFile&) = delete;

  // Opens a regular file for reading. Returns 0 or an errno value. Where the file system
  // refuses direct I/O the file is read buffered instead. A file that exists but is not a
  // regular file (directory, device, pipe) is refused with `NotRegular()` set.
  int Open(const std::string& path);
  void Close();
  bool IsOpen() const { return fd_ >= 0; }
  bool IsDirect() const { return direct_; }
  // The open descriptor (-1 when closed), for callers that queue their own reads.
  int Descriptor() const { return fd_; }
  bool NotRegular() const { return not_regular_; }

  // Alignment that positions, lengths and buffers must keep for direct reads (1 when buffered).
  uint32_t SectorSize() const { return sector_; }

  // Reads up to n bytes at offset into buf. Returns bytes read (0 at end of file) or -errno.
  // Loops over short reads so a short count means end of file. `from_cache`, where given,
  // tells whether the bytes were copied from the page cache (see IsCached).
  int64_t ReadAt(void* buf, uint32_t n, uint64_t offset, bool* from_cache = nullptr);

  // Reads up to n bytes at offset through the page cache, as a buffered read does, whatever
  // the file was opened for; otherwise as ReadAt.
  int64_t CopyAt(void* buf, uint32_t n, uint64_t offset);

  // Whether the page cache holds [offset, offset + n) of the file, so that a read there is a
  // copy: all of its pages but at most one in eight, which the read then brings in (the page
  // cache of a long-cached file has scattered holes). False where the system cannot tell.
  bool IsCached(uint64_t offset, uint32_t n) const;

  // Size now, or -errno.
  int64_t Size() const;

  // Test hook: when set, the direct open is treated as refused so the fallback runs.
  static void ForceBufferedForTesting(bool on);

 private:
  // pread until n bytes or the end of the file; a direct read that stops short of a sector
  // boundary has met the end.
  int64_t Read(int fd, bool direct, void* buf, uint32_t n, uint64_t offset);

  int fd_ = -1;
  int cached_fd_ = -1;  // the same file without O_DIRECT, for ranges in the page cache
  bool direct_ = false;
  bool not_regular_ = false;
  uint32_t sector_ = 1;
};

}  // namespace platform
