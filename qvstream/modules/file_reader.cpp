// File reader. Reads go straight into the unit's page-aligned block, always whole sectors from
// a sector-aligned position, so nothing is copied; an unaligned seek only costs the skipped
// head of the next block (the unit's data offset).
#include "qvstream/file_reader.h"

#include <atomic>
#include <cerrno>
#include <stdexcept>

#include "platform/strings.h"
#include "qverror/exceptions.h"

namespace qvstream {

namespace {
const char kSourceFile[] = "qvstream\\modules\\file_reader.cpp";
std::atomic<uint32_t> g_sector_override{0};

std::string Dec(uint64_t v) {
  return platform::Format("%llu", static_cast<unsigned long long>(v));
}
std::string Dec(int64_t v) {
  return platform::Format("%lld", static_cast<long long>(v));
}
}  // namespace

void FileReader::SetSectorSizeForTesting(uint32_t bytes) {
  g_sector_override = bytes;
}

void FileReaderImpl::Open(const std::string& path) {
  Close();
  file_name_ = path;
  logical_ = physical_ = 0;
  int error = file_.Open(path);
  if (error != 0)
    throw qverror::FileIOException(
        path, platform::Format("failed to load file: %s. Win32 error: %d", path.c_str(), error),
        kSourceFile, __LINE__);
  uint32_t forced = g_sector_override.load();
  sector_size_ = forced ? forced : file_.SectorSize();
  int64_t size = file_.Size();
  if (size < 0) {
    file_.Close();
    throw qverror::FileIOException(
        path, platform::Format("failed to get file size. Win32 error: %d", static_cast<int>(-size)),
        kSourceFile, __LINE__);
  }
  size_at_open_ = static_cast<uint64_t>(size);
}

void FileReaderImpl::Close() {
  file_.Close();
}

uint32_t FileReaderImpl::Read(uint8_t* buffer, uint32_t request_size, uint32_t& data_offset) {
  data_offset = 0;
  if (!file_.IsOpen()) return 0;
  const uint32_t s = sector_size_;
  if (request_size < s)
    throw std::invalid_argument(platform::Format(
        "[FileReaderImpl::Read] request size must be equal or larger than disk sector size. "
        "Requested Size: %d, Sector Size: %d",
        static_cast<int>(request_size), static_cast<int>(s)));
  // Re-derived on every read: after a short read at the end of the file the position is no
  // longer on a sector, and a direct read from there would fail.
  physical_ = logical_ / s * s;
  const uint32_t head = static_cast<uint32_t>(logical_ - physical_);
  uint64_t d = static_cast<uint64_t>(head) + request_size;
  if (d < s) d = s;
  uint64_t n = d / s * s;
  while (n > request_size) n -= s;

  int64_t got = file_.ReadAt(buffer, static_cast<uint32_t>(n), physical_);
  if (got < 0)
    throw qverror::FileIOException(
        file_name_,
        platform::Format("failed to read file. Win32 error: %d, actual_request_size: %d",
                         static_cast<int>(-got), static_cast<int>(n)),
        kSourceFile, __LINE__);
  const uint64_t end = physical_ + static_cast<uint64_t>(got);
  if (static_cast<uint64_t>(got) < n && end < size_at_open_)
    throw qverror::FileIOException(
        file_name_,
        platform::Format("failed to read file. The file became shorter while it was read: %s. "
                         "Size at open: %s, data ends at: %s",
                         file_name_.c_str(), Dec(size_at_open_).c_str(), Dec(end).c_str()),
        kSourceFile, __LINE__);
  data_offset = head;
  physical_ = end;
  logical_ = end;
  return static_cast<uint64_t>(got) > head ? static_cast<uint32_t>(got) - head : 0;
}

uint64_t FileReaderImpl::Seek(int32_t origin, int64_t offset) {
  if (origin < 0 || origin > 2) return logical_;
  int64_t base = 0;
  if (origin == 0) base = static_cast<int64_t>(logical_);
  if (origin == 1) base = static_cast<int64_t>(GetSize());
  int64_t pos = 0;
  bool overflow = __builtin_add_overflow(base, offset, &pos);
  int error = !file_.IsOpen() ? EBADF : (overflow || pos < 0) ? EINVAL : 0;
  if (error != 0)
    throw qverror::FileIOException(
        file_name_,
        platform::Format("failed to seek. New location: %s, Filename: %s, Win32 error: %d",
                         overflow ? "overflow" : Dec(pos).c_str(), file_name_.c_str(), error),
        kSourceFile, __LINE__);
  const uint32_t s = sector_size_ ? sector_size_ : 1;
  logical_ = static_cast<uint64_t>(pos);
  physical_ = logical_ / s * s;
  return logical_;
}

uint64_t FileReaderImpl::GetSize() {
  int64_t size = file_.Size();
  if (size < 0)
    throw qverror::FileIOException(
        file_name_,
        platform::Format("failed to get file size. Win32 error: %d", static_cast<int>(-size)),
        kSourceFile, __LINE__);
  return static_cast<uint64_t>(size);
}

FileReaderPtr FileReader::CreateInstance() {
  return FileReaderPtr(new detail::FileReader());
}

namespace detail {

FileReader::FileReader() : impl_(new FileReaderImpl) {
  SetName("FileReader");
  SetDescription("Read data stream from the specified file.");
}

FileReader::~FileReader() = default;

void FileReader::SetFilename(const std::string& path) {
  file_name_ = path;
  SetDescription(platform::Format("Read data stream from\n%s", path.c_str()));
}

void FileReader::Activate() {
  if (file_name_.empty())
    throw qverror::FileIOException(std::string(),
                                   "failed to load file. FileReader::SetFilename is not called?",
                                   kSourceFile, __LINE__);
  delivered_ = 0;
  impl_->Open(file_name_);
}

void FileReader::Inactivate() {
  impl_->Close();
  SetDescription(platform::Format("Read data stream from\n%s\ntotal size: %s", file_name_.c_str(),
                                  Dec(delivered_).c_str()));
}

void FileReader::NextUnit(boost::intrusive_ptr<MediaUnit>& unit) {
  boost::intrusive_ptr<StreamUnit> block(new StreamUnit(kUnitSize));
  uint32_t offset = 0;
  uint32_t n = impl_->Read(block->GetBlock(), kUnitSize, offset);
  if (n == 0) {
    // End of the file is end of the stream; the position stays where it is.
    unit.reset();
    return;
  }
  block->SetDataOffset(offset);
  block->SetValidSize(n);
  delivered_ += n;
  unit = block;
}

uint64_t FileReader::Seek(int32_t origin, int64_t offset) {
  // Serialised with pulls, so a seek never lands in the middle of a read.
  boost::mutex::scoped_lock lock(ElementMutex());
  return impl_->Seek(origin, offset);
}

uint64_t FileReader::GetSize() {
  boost::mutex::scoped_lock lock(ElementMutex());
  return impl_->GetSize();
}

uint64_t FileReader::GetFileSize() {
  return GetSize();
}

}  // namespace detail
}  // namespace qvstream
