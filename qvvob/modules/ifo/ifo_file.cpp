// Finding, opening and loading an IFO file. The name is matched without regard to case (a
// disc copied to a Linux folder keeps whatever case it was written with); when the file
// cannot be opened its backup copy (.BUP) is tried. The size and the identifier are checked
// before the whole file is read, so a wrong or oversized file is refused without loading it.
#include <dirent.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <new>

#include "platform/strings.h"
#include "qverror/exceptions.h"
#include "qvvob/ifo.h"

namespace qvvob {
namespace detail {
namespace {

// No IFO file of a real disc comes near this; anything larger is not one.
constexpr uint64_t kMaxIfoSize = 64u << 20;
constexpr size_t kMinIfoSize = 1024;

class IfoAllocationFailure : public std::bad_alloc {
 public:
  explicit IfoAllocationFailure(const char* text) : text_(text) {}
  const char* what() const noexcept override { return text_; }

 private:
  const char* text_;
};

struct Texts {
  const char* module;
  const char* identifier;
  const char* not_found;
  const char* not_ifo;
};

const Texts kVmgTexts = {"qvvob\\modules\\ifo\\vmg", "DVDVIDEO-VMG",
                         "Video manager information file not found.",
                         "File \"%s\" is not a DVD VMG IFO or BUP file."};
const Texts kVtsTexts = {"qvvob\\modules\\ifo\\vts", "DVDVIDEO-VTS",
                         "Video title set information file not found.",
                         "File \"%s\" is not a DVD VTS IFO or BUP file."};

size_t LastSeparator(const std::string& path) {
  return path.find_last_of("/\\");
}

// The path itself when it names an existing file; otherwise the entry of its folder whose
// name equals its file name without regard to case, if there is one.
std::string ResolveNoCase(const std::string& path) {
  struct stat st;
  if (::stat(path.c_str(), &st) == 0) return path;
  const size_t sep = LastSeparator(path);
  const std::string folder = sep == std::string::npos ? std::string() : path.substr(0, sep + 1);
  const std::string name = sep == std::string::npos ? path : path.substr(sep + 1);
  DIR* dir = ::opendir(folder.empty() ? "." : folder.c_str());
  if (!dir) return path;
  std::string found = path;
  while (const dirent* e = ::readdir(dir)) {
    if (platform::EqualsNoCase(e->d_name, name)) {
      found = folder + e->d_name;
      break;
    }
  }
  ::closedir(dir);
  return found;
}

int OpenForReading(const std::string& path, int& error) {
  const int fd = ::open(ResolveNoCase(path).c_str(), O_RDONLY | O_CLOEXEC);
  error = fd < 0 ? errno : 0;
  return fd;
}

[[noreturn]] void ThrowOpenError(int error, const std::string& path, const Texts& t) {
  switch (error) {
    case ENOENT:
    case ENOTDIR:
    case ENAMETOOLONG:
      throw qverror::ModuleNotAvailableException(path, t.not_found, t.module, __LINE__);
    case EMFILE:
    case ENFILE:
      throw qverror::FileSharingViolationException(path, "Too many files are already open.",
                                                   t.module, __LINE__);
    case EACCES:
    case EPERM:
      throw qverror::AccessDeniedException(path, "Access to this file is denied.", t.module,
                                           __LINE__);
    default:
      throw qverror::FileIOException(
          path, platform::Format("Unable to open file. Error code :0x%X", unsigned(error)),
          t.module, __LINE__);
  }
}

[[noreturn]] void ThrowReadError(int error, const std::string& path, const Texts& t) {
  throw qverror::AccessDeniedException(
      path, platform::Format("Unable to read from file. Error code: 0x%X", unsigned(error)),
      t.module, __LINE__);
}

// Reads up to n bytes at offset; returns the count read, stopping at the end or an error.
size_t ReadAt(int fd, uint8_t* out, size_t n, off_t offset, int& error) {
  size_t done = 0;
  error = 0;
  while (done < n) {
    const ssize_t r = ::pread(fd, out + done, n - done, offset + off_t(done));
    if (r < 0 && errno == EINTR) continue;
    if (r < 0) error = errno;
    if (r <= 0) break;
    done += size_t(r);
  }
  return done;
}

}  // namespace

IfoFile::IfoFile(IfoFile&& other) noexcept
    : path(std::move(other.path)), fd(other.fd), image(std::move(other.image)) {
  other.fd = -1;
}

IfoFile& IfoFile::operator=(IfoFile&& other) noexcept {
  if (this != &other) {
    if (fd >= 0) ::close(fd);
    path = std::move(other.path);
    fd = other.fd;
    image = std::move(other.image);
    other.fd = -1;
  }
  return *this;
}

IfoFile::~IfoFile() {
  image.clear();
  if (fd >= 0) ::close(fd);
}

IfoFile LoadIfo(const std::string& given, IfoKind kind) {
  const Texts& t = kind == IfoKind::kVmg ? kVmgTexts : kVtsTexts;
  IfoFile file;
  file.path = given;
  int error = 0;
  file.fd = OpenForReading(file.path, error);
  if (file.fd < 0) {
    const int first = error;
    if (file.path.size() > 3) {
      file.path.replace(file.path.size() - 3, 3, "BUP");
      file.fd = OpenForReading(file.path, error);
    }
    // The backup's own failure is not what the user needs to hear about.
    if (file.fd < 0) ThrowOpenError(first, file.path, t);
  }
  file.path = ResolveNoCase(file.path);

  struct stat st;
  if (::fstat(file.fd, &st) != 0) throw IfoAllocationFailure("Unable to get file size");
  if (!S_ISREG(st.st_mode)) ThrowReadError(EISDIR, file.path, t);
  const uint64_t size = uint64_t(st.st_size);
  if (size < kMinIfoSize) ThrowReadError(0, file.path, t);

  char id[13] = {};
  if (ReadAt(file.fd, reinterpret_cast<uint8_t*>(id), 12, 0, error) != 12)
    ThrowReadError(error, file.path, t);
  if (std::memcmp(id, t.identifier, 12) != 0)
    throw qverror::InvalidStreamParamException("First 12 bytes", std::string(id), t.identifier,
                                               platform::Format(t.not_ifo, file.path.c_str()),
                                               t.module, __LINE__);
  if (size > kMaxIfoSize)
    throw qverror::InvalidStreamException(
        platform::Format("File \"%s\" is too large for a DVD IFO or BUP file (%llu bytes).",
                         file.path.c_str(), static_cast<unsigned long long>(size)),
        t.module, __LINE__);

  try {
    file.image.resize(size_t(size));
  } catch (const std::bad_alloc&) {
    throw IfoAllocationFailure("Unable to allocate memory");
  }
  if (ReadAt(file.fd, file.image.data(), file.image.size(), 0, error) != file.image.size())
    ThrowReadError(error, file.path, t);
  return file;
}

}  // namespace detail
}  // namespace qvvob
