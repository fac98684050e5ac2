#include "named_object.h"

#include <dirent.h>
#include <fcntl.h>
#include <sys/file.h>
#include <sys/mman.h>
#include <sys/stat.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <csignal>
#include <cstdlib>
#include <cstring>

#include "qvipc/cleanup.h"

namespace qvipc::detail {

namespace {

// Errno of a joined object that was removed between opening and locking it: open it again.
constexpr int kRemovedMeanwhile = ESTALE;
constexpr int kAttempts = 64;
// The private name of an object being made, before the process id of its maker.
constexpr const char* kMaking = ".new.";

std::string FolderPath(const std::string& system_name) {
  return SharedMemoryFolder() + system_name;
}

void CloseKeepingErrno(int fd) {
  int e = errno;
  close(fd);
  errno = e;
}

}  // namespace

const char* SharedMemoryFolder() {
  return "/dev/shm";
}

std::string SystemObjectName(const std::string& name) {
  std::string safe;
  safe.reserve(name.size());
  for (char c : name) safe += (c == '/' || c == '\\' || c == 0) ? '_' : c;
  return "/tv3-" + std::to_string(geteuid()) + "-" + safe;
}

std::unique_ptr<NamedObject> NamedObject::Join(const std::string& system_name, int fd,
                                               bool writable, size_t min_size, size_t exact_size) {
  (void)writable;
  int r;
  do {
    r = flock(fd, LOCK_SH);
  } while (r != 0 && errno == EINTR);
  struct stat st;
  if (r != 0 || fstat(fd, &st) != 0) {
    CloseKeepingErrno(fd);
    return nullptr;
  }
  int error = 0;
  if (st.st_nlink == 0)
    error = kRemovedMeanwhile;
  else if (!S_ISREG(st.st_mode) || st.st_uid != geteuid() || (st.st_mode & 07777) != 0600)
    error = EACCES;
  else if (size_t(st.st_size) < min_size || (exact_size && size_t(st.st_size) != exact_size))
    error = EINVAL;
  if (error) {
    close(fd);
    errno = error;
    return nullptr;
  }
  return std::unique_ptr<NamedObject>(new NamedObject(fd, system_name, size_t(st.st_size)));
}

std::unique_ptr<NamedObject> NamedObject::Publish(const std::string& name, size_t size,
                                                  const Init& init, bool replace_stale) {
  static std::atomic<unsigned> counter{0};
  const std::string system_name = SystemObjectName(name);
  const std::string temp =
      system_name + ".new." + std::to_string(getpid()) + "." + std::to_string(counter.fetch_add(1));
  int fd = shm_open(temp.c_str(), O_RDWR | O_CREAT | O_EXCL, 0600);
  if (fd < 0) return nullptr;
  // The mode must be exactly 0600 whatever the umask, or joiners refuse the object.
  bool ok = flock(fd, LOCK_SH) == 0 && fchmod(fd, 0600) == 0 && ftruncate(fd, off_t(size)) == 0;
  if (ok && size && init) {
    void* p = mmap(nullptr, size, PROT_READ | PROT_WRITE, MAP_SHARED, fd, 0);
    ok = p != MAP_FAILED;
    if (ok) {
      init(static_cast<uint8_t*>(p));
      munmap(p, size);
    }
  }
  int r = -1;
  if (ok) {
    const std::string from = FolderPath(temp), to = FolderPath(system_name);
    r = link(from.c_str(), to.c_str());
    if (r != 0 && errno == EEXIST && replace_stale) {
      // Only a dead run leaves an object under a fresh record's name (names carry the process
      // id and start time); never hand its contents on, and never touch another user's.
      struct stat st;
      if (lstat(to.c_str(), &st) == 0 && st.st_uid == geteuid()) {
        shm_unlink(system_name.c_str());
        r = link(from.c_str(), to.c_str());
      } else {
        errno = EEXIST;
      }
    }
  }
  int error = errno;
  shm_unlink(temp.c_str());
  if (r != 0) {
    close(fd);
    errno = error;
    return nullptr;
  }
  return std::unique_ptr<NamedObject>(new NamedObject(fd, system_name, size));
}

std::unique_ptr<NamedObject> NamedObject::CreateOrJoin(const std::string& name, size_t size,
                                                       const Init& init, bool* created) {
  const std::string system_name = SystemObjectName(name);
  for (int attempt = 0; attempt < kAttempts; ++attempt) {
    int fd = shm_open(system_name.c_str(), O_RDWR, 0);
    if (fd >= 0) {
      auto joined = Join(system_name, fd, true, size, size);
      if (joined) {
        *created = false;
        return joined;
      }
      if (errno != kRemovedMeanwhile) return nullptr;
      continue;
    }
    if (errno != ENOENT) return nullptr;
    auto made = Publish(name, size, init, false);
    if (made) {
      *created = true;
      return made;
    }
    // Another process published it first: join that one.
    if (errno != EEXIST) return nullptr;
  }
  errno = EAGAIN;
  return nullptr;
}

std::unique_ptr<NamedObject> NamedObject::CreateFresh(const std::string& name, size_t size,
                                                      const Init& init) {
  return Publish(name, size, init, true);
}

std::unique_ptr<NamedObject> NamedObject::Open(const std::string& name, bool writable,
                                               size_t min_size) {
  const std::string system_name = SystemObjectName(name);
  int fd = shm_open(system_name.c_str(), writable ? O_RDWR : O_RDONLY, 0);
  if (fd < 0) return nullptr;
  auto opened = Join(system_name, fd, writable, min_size, 0);
  if (!opened && errno == kRemovedMeanwhile) errno = ENOENT;
  return opened;
}

uint8_t* NamedObject::Map(bool writable) const {
  if (size_ == 0) {
    errno = EINVAL;
    return nullptr;
  }
  void* p = mmap(nullptr, size_, writable ? PROT_READ | PROT_WRITE : PROT_READ, MAP_SHARED, fd_, 0);
  return p == MAP_FAILED ? nullptr : static_cast<uint8_t*>(p);
}

NamedObject::~NamedObject() {
  // The last holder removes the name, unless it already names a newer object.
  if (flock(fd_, LOCK_EX | LOCK_NB) == 0) {
    struct stat mine, named;
    const std::string path = FolderPath(system_name_);
    if (fstat(fd_, &mine) == 0 && mine.st_nlink > 0 && stat(path.c_str(), &named) == 0 &&
        mine.st_dev == named.st_dev && mine.st_ino == named.st_ino)
      shm_unlink(system_name_.c_str());
  }
  close(fd_);
}

}  // namespace qvipc::detail

namespace qvipc {

int RemoveAbandonedObjects(const std::string& prefix) {
  const std::string start = detail::SystemObjectName(prefix).substr(1);
  int removed = 0;
  DIR* dir = opendir(detail::SharedMemoryFolder());
  if (!dir) return 0;
  while (dirent* entry = readdir(dir)) {
    const std::string file = entry->d_name;
    if (file.compare(0, start.size(), start) != 0) continue;
    // An object still being made by a live process is not abandoned, held or not.
    const size_t made_by = file.rfind(detail::kMaking);
    if (made_by != std::string::npos) {
      const pid_t maker = pid_t(std::atoi(file.c_str() + made_by + std::strlen(detail::kMaking)));
      if (maker > 0 && (kill(maker, 0) == 0 || errno == EPERM)) continue;
    }
    const std::string system_name = "/" + file;
    int fd = shm_open(system_name.c_str(), O_RDONLY, 0);
    if (fd < 0) continue;
    struct stat st;
    // Every holder keeps a shared lock, and a creator takes it before the name appears: an
    // object that can be locked exclusively is held by nobody.
    if (fstat(fd, &st) == 0 && st.st_uid == geteuid() && flock(fd, LOCK_EX | LOCK_NB) == 0) {
      struct stat named;
      const std::string path = std::string(detail::SharedMemoryFolder()) + system_name;
      if (stat(path.c_str(), &named) == 0 && named.st_ino == st.st_ino &&
          shm_unlink(system_name.c_str()) == 0)
        ++removed;
    }
    close(fd);
  }
  closedir(dir);
  return removed;
}

}  // namespace qvipc
