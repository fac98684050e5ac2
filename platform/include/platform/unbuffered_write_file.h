// Write-only file for unbuffered (O_DIRECT) sector writes, with a buffered fallback where the
// file system refuses direct I/O, and a buffered append handle for the unaligned tail.
#pragma once

#include <cstdint>
#include <string>

namespace platform {

class UnbufferedWriteFile {
 public:
  UnbufferedWriteFile() = default;
  ~UnbufferedWriteFile();
  UnbufferedWriteFile(const UnbufferedWriteFile&) = delete;
  UnbufferedWriteFile& operator=(const UnbufferedWriteFile&) = delete;

  // Creates or truncates the file (append false, direct where the file system allows it) or
  // opens an existing one buffered at its end (append true). Takes an exclusive advisory lock
  // without waiting: another writer holding one makes the open fail with EWOULDBLOCK, our
  // sharing violation. Returns 0 or an errno value.
  int Open(const std::string& path, bool append);
  void Close();
  bool IsOpen() const { return fd_ >= 0; }
  bool IsDirect() const { return direct_; }
  // Alignment of buffers and lengths of a direct write.
  uint32_t SectorSize() const { return kAlignment; }

  // Writes all n bytes at the end of what was written so far; loops over short writes.
  // Returns 0 or an errno value (ENOSPC for a full disk).
  int Write(const void* buf, uint64_t n);

  static constexpr uint32_t kAlignment = 4096;

  // Test hook: when set, the direct open is treated as refused so the fallback runs.
  static void ForceBufferedForTesting(bool on);

 private:
  int fd_ = -1;
  bool direct_ = false;
};

}  // namespace platform
