// File writer. Whole staging buffers go out with direct writes; when the buffer's fill is not
// a whole number of sectors (only at the end of a stream, or with a test's odd buffer size)
// the file is reopened buffered for appending and the bytes written through that handle.
//
// Sharing: another writer of ours holding the file's advisory lock makes the open fail with
// EWOULDBLOCK, reported as a sharing violation; readers never lock and never block a writer.
#include "qvstream/file_writer.h"

#include <sys/mman.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <cstring>
#include <filesystem>
#include <new>
#include <stdexcept>

#include "platform/strings.h"
#include "qverror/exceptions.h"

namespace qvstream {

namespace {
const char kSourceFile[] = "qvstream\\modules\\NT\\file_writer_impl";
std::atomic<uint32_t> g_buffer_override{0};
}  // namespace

FileWriterImpl::FileWriterImpl(uint32_t buffer_size) : buffer_size_(buffer_size) {
  // Anonymous pages: page-aligned for direct writes, and the memory goes back on destruction.
  void* p =
      ::mmap(nullptr, buffer_size_, PROT_READ | PROT_WRITE, MAP_PRIVATE | MAP_ANONYMOUS, -1, 0);
  if (p == MAP_FAILED) throw std::bad_alloc();
  buffer_ = static_cast<uint8_t*>(p);
}

FileWriterImpl::~FileWriterImpl() {
  file_.Close();
  if (buffer_) ::munmap(buffer_, buffer_size_);
}

void ThrowFileWriteError(const std::string& name, const char* operation, int error) {
  const std::string message = platform::Format("[FileWriterImpl] %s. filename: %s. win32: %d.",
                                               operation, name.c_str(), error);
  switch (error) {
    case EACCES:
    case EPERM:
    case EROFS:
      throw qverror::AccessDeniedException(name, message, kSourceFile, 63);
    case EWOULDBLOCK:
    case ETXTBSY:
      throw qverror::FileSharingViolationException(name, message, kSourceFile, 70);
    case ENOSPC:
    case EDQUOT:
    case EFBIG:
      throw qverror::DiskFullException(name, message, kSourceFile, 77);
    default:
      throw qverror::FileIOException(name, message, kSourceFile, 91);
  }
}

void FileWriterImpl::ThrowWin32Error(const char* operation, int error) {
  ThrowFileWriteError(file_name_, operation, error);
}

void FileWriterImpl::Open(const std::string& name, bool append) {
  file_name_ = name;
  if (!append) fill_ = 0;
  std::error_code ec;
  std::filesystem::path full = std::filesystem::absolute(name, ec);
  if (ec)
    throw qverror::FileIOException(
        name,
        platform::Format("failed to get full path. filename: %s. Win32 error: %d", name.c_str(),
                         ec.value()),
        kSourceFile, 116);
  // Missing folders are made with their parents; a failure shows up at the open below.
  if (full.has_parent_path()) std::filesystem::create_directories(full.parent_path(), ec);
  int e = file_.Open(full.string(), append);
  if (e != 0) ThrowWin32Error("CreateFile()", e);
  sector_size_ = file_.SectorSize();
}

void FileWriterImpl::WriteOut() {
  if (fill_ == 0) return;
  if (fill_ % sector_size_ != 0 && file_.IsDirect()) {
    file_.Close();
    ++append_reopens_;
    Open(file_name_, true);
  }
  int e = file_.Write(buffer_, fill_);
  if (e != 0) ThrowWin32Error("WriteFile", e);
  ++buffer_writes_;
  fill_ = 0;
}

void FileWriterImpl::Write(const uint8_t* data, uint64_t size) {
  uint64_t done = 0;
  while (done < size) {
    uint64_t n = std::min<uint64_t>(size - done, buffer_size_ - fill_);
    std::memcpy(buffer_ + fill_, data + done, n);
    fill_ += static_cast<uint32_t>(n);
    done += n;
    if (fill_ == buffer_size_) WriteOut();
  }
}

void FileWriterImpl::Write(const ContinuousBufferUnit& unit) {
  Write(unit.GetBuffer(), unit.GetSize());
}

void FileWriterImpl::Flush() {
  WriteOut();
}

FileWriterPtr FileWriter::CreateInstance() {
  return FileWriterPtr(new detail::FileWriter);
}

namespace detail {

void FileWriter::SetBufferSizeForTesting(uint32_t bytes) {
  g_buffer_override = bytes;
}

FileWriter::~FileWriter() = default;

void FileWriter::GetSources(std::vector<ElementPtr>& sources) {
  if (source_) sources.push_back(source_);
}

void FileWriter::Activate() {
  if (file_name_.empty())
    throw std::logic_error(
        "[FileWriter::Activate] output filename is not set. Forgot to call "
        "FileWriter::SetFilename()?");
  const uint32_t size = g_buffer_override ? g_buffer_override.load() : FileWriterImpl::kBufferSize;
  impl_.reset();
  impl_ = std::make_unique<FileWriterImpl>(size);
  impl_->Open(file_name_, false);
}

void FileWriter::Inactivate() {
  if (!impl_) return;
  // Inactivation never throws; a failure of the last write was already raised by the pull
  // that ended the stream, or is lost with a graph torn down early.
  try {
    impl_->Flush();
  } catch (...) {
  }
  impl_->Close();
}

void FileWriter::NextUnit(boost::intrusive_ptr<MediaUnit>& unit) {
  unit.reset();
  if (!source_ || !impl_) return;
  ContinuousBufferUnitPtr u = source_->NextTypedUnit();
  if (u) {
    impl_->Write(*u);
    unit = u;
    return;
  }
  impl_->Flush();
}

}  // namespace detail
}  // namespace qvstream
