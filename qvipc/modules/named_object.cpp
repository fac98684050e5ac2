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

bool RemoveNameIfStill(int fd, const std::string& system_name) {
  // Checking that the name still names this object and removing it are two steps; a name taken
  // away from an object and given to a newer one in between must not be removed. Whoever removes
  // a name does so holding this write lock on the object it names (a record lock of the open
  // file, apart from the holders' flocks), so the name cannot change hands in between.
  struct flock removal = {};
  removal.l_type = F_WRLCK;
  removal.l_whence = SEEK_SET;
  while (fcntl(fd, F_OFD_SETLKW, &removal) != 0)
    if (errno != EINTR) return false;
  struct stat mine, named;
  const std::string path = FolderPath(system_name);
  const bool removed = fstat(fd, &mine) == 0 && mine.st_nlink > 0 &&
                       stat(path.c_str(), &named) == 0 && mine.st_dev == named.st_dev &&
                       mine.st_ino == named.st_ino && shm_unlink(system_name.c_str()) == 0;
  removal.l_type = F_UNLCK;
  fcntl(fd, F_OFD_SETLK, &removal);
  return removed;
}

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
    for (int attempt = 0; attempt < kAttempts; ++attempt) {
      r = link(from.c_str(), to.c_str());
      if (r == 0 || errno != EEXIST || !replace_stale) break;
      // An older object under a fresh record's name (a dead run's, or ours that a reader still
      // holds): never hand its contents on, and never touch another user's.
      const int old = shm_open(system_name.c_str(), O_RDWR, 0);
      if (old < 0) {
        if (errno == ENOENT) continue;
        errno = EEXIST;
        break;
      }
      struct stat st;
      if (fstat(old, &st) != 0 || st.st_uid != geteuid()) {
        close(old);
        errno = EEXIST;
        break;
      }
      RemoveNameIfStill(old, system_name);
      close(old);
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
  // Opened for writing also to read: its last holder must be able to take the removal lock.
  int fd = shm_open(system_name.c_str(), O_RDWR, 0);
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
  // The last holder removes the name, unless it already names a newer object. The shared lock
  // goes first: of holders letting go at once, each then sees only the others still holding,
  // so the last one to let go always gets the exclusive lock.
  flock(fd_, LOCK_UN);
  if (flock(fd_, LOCK_EX | LOCK_NB) == 0) RemoveNameIfStill(fd_, system_name_);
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
    int fd = shm_open(system_name.c_str(), O_RDWR, 0);
    if (fd < 0) continue;
    struct stat st;
    // Every holder keeps a shared lock, and a creator takes it before the name appears: an
    // object that can be locked exclusively is held by nobody.
    if (fstat(fd, &st) == 0 && st.st_uid == geteuid() && flock(fd, LOCK_EX | LOCK_NB) == 0 &&
        detail::RemoveNameIfStill(fd, system_name))
      ++removed;
    close(fd);
  }
  closedir(dir);
  return removed;
}

}  // namespace qvipc
