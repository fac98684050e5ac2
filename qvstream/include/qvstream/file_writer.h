// The sink at the end of every target graph: pulls the byte units of one upstream source and
// writes them to a file. Bytes are staged in a 20 MiB buffer and written in whole buffers with
// unbuffered, sector-aligned I/O; only the final partial sector goes through a buffered append
// handle. The file holds exactly the bytes received.
#pragma once

#include <boost/intrusive_ptr.hpp>
#include <cstdint>
#include <memory>
#include <string>

#include "platform/unbuffered_write_file.h"
#include "qvstream/media_source.h"

namespace qvstream {

// Raises the writer's file exception for a failed operation on name (an errno value): access
// denied, sharing violation, disk full, or the general file error.
[[noreturn]] void ThrowFileWriteError(const std::string& name, const char* operation, int error);

class FileWriterImpl {
 public:
  static constexpr uint32_t kBufferSize = 0x1400000;  // 20 MiB

  // Throws std::bad_alloc when the staging buffer cannot be had.
  explicit FileWriterImpl(uint32_t buffer_size = kBufferSize);
  ~FileWriterImpl();
  FileWriterImpl(const FileWriterImpl&) = delete;
  FileWriterImpl& operator=(const FileWriterImpl&) = delete;

  void Open(const std::string& name, bool append);
  void Write(const ContinuousBufferUnit& unit);
  void Write(const uint8_t* data, uint64_t size);
  void Flush();
  void Close() { file_.Close(); }
  // Raises the file exception that matches the error number.
  [[noreturn]] void ThrowWin32Error(const char* operation, int error);

  bool IsDirect() const { return file_.IsDirect(); }
  uint32_t GetSectorSize() const { return sector_size_; }
  // Writes done so far: whole buffers and tails through the append handle.
  uint32_t BufferWrites() const { return buffer_writes_; }
  uint32_t AppendReopens() const { return append_reopens_; }

 private:
  void WriteOut();

  platform::UnbufferedWriteFile file_;
  std::string file_name_;
  uint8_t* buffer_ = nullptr;
  uint32_t buffer_size_;
  uint32_t fill_ = 0;
  uint32_t sector_size_ = platform::UnbufferedWriteFile::kAlignment;
  uint32_t buffer_writes_ = 0;
  uint32_t append_reopens_ = 0;
};

class FileWriter;
using FileWriterPtr = boost::intrusive_ptr<FileWriter>;

class FileWriter : public ContinuousBufferSource {
 public:
  static FileWriterPtr CreateInstance();
  virtual void SetFilename(const std::string& path) = 0;
  virtual void Connect(const ContinuousBufferSourcePtr& source) = 0;
};

namespace detail {

class FileWriter : public qvstream::FileWriter {
 public:
  FileWriter() = default;
  ~FileWriter() override;

  void SetFilename(const std::string& path) override { file_name_ = path; }
  void Connect(const ContinuousBufferSourcePtr& source) override { source_ = source; }
  void GetSources(std::vector<ElementPtr>& sources) override;
  void Activate() override;
  void Inactivate() override;
  void NextUnit(boost::intrusive_ptr<MediaUnit>& unit) override;

  // The open writer, for tests that check which path the bytes took (null before activation).
  const FileWriterImpl* Impl() const { return impl_.get(); }

  // Test hook: a smaller staging buffer (0 restores 20 MiB) for the next activation.
  static void SetBufferSizeForTesting(uint32_t bytes);

 private:
  std::string file_name_;
  ContinuousBufferSourcePtr source_;
  std::unique_ptr<FileWriterImpl> impl_;
};

}  // namespace detail
}  // namespace qvstream
