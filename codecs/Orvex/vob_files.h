// The title's VOB files as one run of 2048-byte sectors, split into 1 GiB files the way
// DVD-Video names them (VTS_01_1.VOB, VTS_01_2.VOB, ...), with rewriting of sectors already
// written (the navigation packs are completed once every VOBU is known).
#pragma once

#include <cstdint>
#include <string>
#include <vector>

namespace orvex {

inline constexpr size_t kSector = 2048;

class VobFiles {
 public:
  VobFiles(std::string folder, uint32_t max_sectors)
      : folder_(std::move(folder)), max_(max_sectors) {}
  ~VobFiles();
  VobFiles(const VobFiles&) = delete;
  VobFiles& operator=(const VobFiles&) = delete;

  // Creates the first file at once, so a failed build never leaves an earlier one in place.
  void Open() { FileFor(0); }
  void Write(const uint8_t* sector);
  void Rewrite(uint32_t sector, const uint8_t* data);
  // Flushes and closes every file; reports a failure of the last writes.
  void Close();
  uint32_t Sectors() const { return count_; }
  int FileCount() const { return static_cast<int>(fds_.size()); }

 private:
  void Flush();
  int FileFor(uint32_t sector);
  std::string folder_;
  uint32_t max_;
  std::vector<int> fds_;
  std::vector<uint8_t> pending_;
  uint32_t pending_first_ = 0;
  uint32_t count_ = 0;
};

// Writes a whole file; throws BuildError with the code for the failure.
void WriteWholeFile(const std::string& path, const std::vector<uint8_t>& bytes);

}  // namespace orvex
