// Plug-in mode exchange with the host export module over POSIX shared memory.
#include "tv3app/plugin_exchange.h"

#include <fcntl.h>
#include <sys/mman.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstring>

namespace tv3app {

namespace {

// Maps the whole object; unmapped and closed on destruction.
class Mapping {
 public:
  // The object is opened without O_CREAT, so the host must have made it already. Any failure
  // leaves data_ null, which callers test before anything else; Usable() must not be called then.
  Mapping(const std::string& mapping, bool writable) {
    if (mapping.empty()) return;
    fd_ = shm_open(HostBlockObjectName(mapping).c_str(), writable ? O_RDWR : O_RDONLY, 0);
    if (fd_ < 0) return;
    struct stat st;
    // Refusing an object shorter than the header keeps later reads of the header inside the
    // mapping.
    if (fstat(fd_, &st) != 0 || st.st_size < off_t(kHostBlockHeader)) return;
    size_ = size_t(st.st_size);
    void* p =
        mmap(nullptr, size_, writable ? PROT_READ | PROT_WRITE : PROT_READ, MAP_SHARED, fd_, 0);
    if (p == MAP_FAILED) return;
    data_ = static_cast<uint8_t*>(p);
  }
  ~Mapping() {
    if (data_) munmap(data_, size_);
    if (fd_ >= 0) close(fd_);
  }
  Mapping(const Mapping&) = delete;
  Mapping& operator=(const Mapping&) = delete;

  uint8_t* data() const { return data_; }
  // What may be used: the size word, never more than the object really holds.
  size_t Usable() const {
    uint32_t word;
    memcpy(&word, data_, 4);
    return std::min<size_t>(word, size_);
  }

 private:
  int fd_ = -1;
  size_t size_ = 0;
  uint8_t* data_ = nullptr;
};

}  // namespace

// Slashes, backslashes and NULs become underscores, so only the leading slash remains: for user
// 1000, "Local\job/1" gives "/tv3-1000-Local_job_1". The host has to arrive at the same name.
std::string HostBlockObjectName(const std::string& mapping) {
  std::string safe;
  for (char c : mapping) safe += (c == '/' || c == '\\' || c == 0) ? '_' : c;
  return "/tv3-" + std::to_string(getuid()) + "-" + safe;
}

bool ReadHostParameters(const std::string& mapping, std::vector<uint8_t>* out) {
  Mapping m(mapping, false);
  if (!m.data()) return false;
  size_t usable = m.Usable();
  size_t n = usable > kHostBlockHeader ? usable - kHostBlockHeader : 0;
  // With 10 bytes after the header, out receives 11, the last an added zero. A size word no larger
  // than the header gives just that zero and still returns true.
  out->assign(m.data() + kHostBlockHeader, m.data() + kHostBlockHeader + n);
  out->push_back(0);
  return true;
}

HostResult WriteHostResult(const std::string& mapping, const std::string& text) {
  Mapping m(mapping, true);
  if (!m.data()) return HostResult::NoBlock;
  // The terminator counts: room for 6 bytes after the header takes "hello" but nothing longer.
  if (kHostBlockHeader + text.size() + 1 > m.Usable()) return HostResult::TooLong;
  memcpy(m.data() + kHostBlockHeader, text.c_str(), text.size() + 1);
  const uint32_t present = 1;
  // This replaces the size word with 1, so it must follow the Usable() check above.
  memcpy(m.data(), &present, 4);
  return HostResult::Written;
}

}  // namespace tv3app
