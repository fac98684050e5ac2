// The first element of every import graph: a seekable byte-stream source that reads a file in
// sector-aligned 256 KiB blocks, straight into page-aligned units, bypassing the page cache
// where the file system allows it. End of file is end of stream.
#pragma once

#include <boost/intrusive_ptr.hpp>
#include <chrono>
#include <cstdint>
#include <memory>
#include <string>

#include "platform/unbuffered_file.h"
#include "qvstream/media_source.h"

namespace qvstream {

// Owns the open file and the position arithmetic: the logical position is where the caller
// asked to be, the physical one that position rounded down to a whole sector.
class FileReaderImpl {
 public:
  FileReaderImpl();
  ~FileReaderImpl();
  FileReaderImpl(const FileReaderImpl&) = delete;
  FileReaderImpl& operator=(const FileReaderImpl&) = delete;

  void Open(const std::string& path);
  void Close();
  // Reads whole sectors from the physical position into buffer (which must be page-aligned);
  // data_offset receives the count of bytes before the logical position. Returns the valid
  // bytes after data_offset; 0 means end of file.
  uint32_t Read(uint8_t* buffer, uint32_t request_size, uint32_t& data_offset);
  // The same read into a new unit of unit_size bytes (data offset and valid size set), or null
  // at the end of the file. Reading forward, the following blocks are already on their way
  // while the caller works on this one: queued to the device with direct I/O, or copied out of
  // the page cache by a worker thread where the data is there.
  boost::intrusive_ptr<detail::StreamUnit> ReadUnit(uint32_t unit_size);
  // Origin 0 = from the current position, 1 = from the end, 2 = from the start.
  uint64_t Seek(int32_t origin, int64_t offset);
  uint64_t GetSize();
  uint32_t GetSectorSize() const { return sector_size_; }
  bool IsDirect() const { return file_.IsDirect(); }

 private:
  struct ReadAhead;
  struct CopyAhead;
  // Sector-aligned extent of a read of request_size bytes at the logical position.
  void Plan(uint32_t request_size, uint32_t& head, uint32_t& length);
  // Checks a read's result and moves the positions past it; returns the valid bytes.
  uint32_t Finish(int64_t got, uint32_t length, uint32_t head);
  void TopUp(uint32_t unit_size);
  void CopyTopUp(uint32_t unit_size);
  // A block read ahead holds what the file had when it was read; cut to the file's size now,
  // so that a file cut since ends where its data ends, as a plain read would. True when it was
  // cut (what else is ahead is then stale).
  bool CutToSizeNow(uint64_t offset, int64_t& got);

  platform::UnbufferedFile file_;
  std::string file_name_;
  uint32_t sector_size_ = 0;
  uint64_t logical_ = 0;
  uint64_t physical_ = 0;
  uint64_t size_at_open_ = 0;  // a read that ends before it means the file shrank
  std::unique_ptr<ReadAhead> ahead_;
  std::unique_ptr<CopyAhead> copy_;
  bool may_read_ahead_ = false;
  bool may_copy_ahead_ = false;
  int copy_workers_ = 0;          // the workers a copy ahead starts, counted once at open
  uint32_t copied_in_a_row_ = 0;  // whole blocks from the page cache read one after the other
  // Whether copying ahead pays: when the caller last had a unit, and what the last few blocks
  // took the caller and the reading, before and after the workers start.
  void Pace(uint32_t unit_size, bool taken, int64_t caller_ns, int64_t read_ns);
  struct Window {
    int64_t caller_ns = 0, copy_ns = 0, cycle_ns = 0;
    uint32_t blocks = 0, skipped = 0;
  };
  std::chrono::steady_clock::time_point handed_out_{};
  Window window_;
  int64_t plain_cycle_ns_ = 0;  // a block's whole round before the workers started
  bool judged_ = false;
  // After the judge has stopped the workers: plain blocks until they are tried again, and the
  // wait before the next trial.
  uint32_t retry_in_ = 0;
  uint32_t retry_wait_ = 0;
};

class FileReader;
using FileReaderPtr = boost::intrusive_ptr<FileReader>;

class FileReader : public SeekableCBSource {
 public:
  static FileReaderPtr CreateInstance();

  virtual void SetFilename(const std::string& path) = 0;
  virtual uint64_t GetFileSize() = 0;

  // Test hook: a sector size other than the file system's (0 restores it), so 512-byte-sector
  // arithmetic can be checked on any disk. Takes effect at the next activation.
  static void SetSectorSizeForTesting(uint32_t bytes);
  // Test hook: blocks from the page cache are copied ahead from the second one of a stream on,
  // wherever there are more than two cores, whatever the caller's pace.
  static void ForceCopyAheadForTesting(bool on);
  // Test hook: the workers start wherever the plain reading allows them to, and the judge always
  // finds that they do not pay (false restores the timing).
  static void RejectCopyAheadForTesting(bool on);
  // Test hook: read-ahead queues set up (each with a kernel context) and blocks queued so far,
  // and copy workers started and blocks they copied, in every reader of the process.
  struct ReadAheadCounts {
    uint64_t contexts;
    uint64_t blocks;
    uint64_t copy_workers;
    uint64_t copied_blocks;
  };
  static ReadAheadCounts ReadAheadCountsForTesting();
};

namespace detail {

class FileReader : public qvstream::FileReader {
 public:
  static constexpr uint32_t kUnitSize = 0x40000;

  FileReader();
  ~FileReader() override;

  void SetFilename(const std::string& path) override;
  uint64_t GetFileSize() override;
  bool QueryCapability() override { return true; }
  void NextUnit(boost::intrusive_ptr<MediaUnit>& unit) override;
  uint64_t Seek(int32_t origin, int64_t offset) override;
  uint64_t GetSize() override;
  void GetSources(std::vector<ElementPtr>&) override {}
  void Activate() override;
  void Inactivate() override;

  // True when the open file is read with direct I/O (false on the buffered fallback).
  bool IsDirect() const { return impl_->IsDirect(); }

 private:
  std::unique_ptr<FileReaderImpl> impl_;
  std::string file_name_;
  uint64_t delivered_ = 0;
};

}  // namespace detail
}  // namespace qvstream
