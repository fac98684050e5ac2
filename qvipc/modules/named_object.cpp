#include "named_object.h"

#include <dirent.h>
#include <fcntl.h>
#include <sys/file.h>
#include <sys/mman.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <mutex>
#include <vector>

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

// Gives `system_name` to the object found at path `from`, by a new link or by moving its name
// there; with `replace_stale`, an older object of this user's under the name is removed first.
// 0 on success, else -1 with errno set.
int PlaceName(const std::string& from, const std::string& system_name, bool replace_stale,
              bool move) {
  const std::string to = FolderPath(system_name);
  int r = -1;
  for (int attempt = 0; attempt < kAttempts; ++attempt) {
    r = move ? renameat2(AT_FDCWD, from.c_str(), AT_FDCWD, to.c_str(), RENAME_NOREPLACE)
             : link(from.c_str(), to.c_str());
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
  return r;
}

// Blocks kept for reuse: each held exclusively under a private name, which carries this
// process's id as a block being made does, so that nobody else removes it while this process
// lives and the next run's clean-up does once it is gone.
struct KeptBlock {
  int fd;
  size_t size;
  uint8_t* view;
  std::string name;
};

class KeptBlocks {
 public:
  void AddUser() {
    std::lock_guard lock(mutex_);
    ++users_;
  }
  // The last user gone, the kept blocks are given back.
  void RemoveUser() {
    {
      std::lock_guard lock(mutex_);
      if (--users_ > 0) return;
    }
    Release();
  }
  // Room for `size` more bytes, counted from now on; false when the limit would be passed or
  // nobody means to reuse blocks.
  bool Reserve(size_t size) {
    std::lock_guard lock(mutex_);
    if (users_ <= 0 || bytes_ + size > Limit()) return false;
    bytes_ += size;
    return true;
  }
  void Unreserve(size_t size) {
    std::lock_guard lock(mutex_);
    bytes_ -= size;
  }
  void Put(KeptBlock block) {
    {
      std::lock_guard lock(mutex_);
      // Kept after all only while someone still reuses blocks: the last one may have gone
      // since the room was reserved.
      if (users_ > 0) {
        blocks_.push_back(std::move(block));
        return;
      }
      bytes_ -= block.size;
    }
    Free(block);
  }
  bool Take(size_t size, KeptBlock& block) {
    std::lock_guard lock(mutex_);
    for (size_t i = blocks_.size(); i-- > 0;) {
      if (blocks_[i].size != size) continue;
      block = std::move(blocks_[i]);
      blocks_.erase(blocks_.begin() + long(i));
      bytes_ -= size;
      return true;
    }
    return false;
  }
  void Release() {
    std::vector<KeptBlock> all;
    {
      std::lock_guard lock(mutex_);
      all.swap(blocks_);
      for (const KeptBlock& b : all) bytes_ -= b.size;
    }
    for (const KeptBlock& b : all) Free(b);
  }

 private:
  static void Free(const KeptBlock& b) {
    shm_unlink(b.name.c_str());
    munmap(b.view, b.size);
    close(b.fd);
  }
  // An eighth of the memory, and at most 2 GiB: some 480 HD pictures, what the first eight
  // short segments hold when their workers start together, or two long ones.
  static size_t Limit() {
    static const size_t limit = [] {
      const long pages = sysconf(_SC_PHYS_PAGES), page = sysconf(_SC_PAGESIZE);
      const size_t eighth = pages > 0 && page > 0 ? size_t(pages) * size_t(page) / 8 : 0;
      return std::min(eighth, size_t(2) << 30);
    }();
    return limit;
  }

  std::mutex mutex_;
  std::vector<KeptBlock> blocks_;
  size_t bytes_ = 0;
  int users_ = 0;
};

// Never destroyed: an object let go of while the process ends still finds it. Blocks kept
// then go with the process and are cleaned up by the next run.
KeptBlocks& Kept() {
  static KeptBlocks* kept = new KeptBlocks;
  return *kept;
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
  // A name taken from the object meanwhile (removed, or moved away to keep the block for
  // reuse) no longer leads to it.
  struct stat named;
  if (st.st_nlink == 0 || stat(FolderPath(system_name).c_str(), &named) != 0 ||
      named.st_dev != st.st_dev || named.st_ino != st.st_ino)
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
                                                  const Init& init, bool replace_stale,
                                                  bool keep_view) {
  static std::atomic<unsigned> counter{0};
  const std::string system_name = SystemObjectName(name);
  const std::string temp =
      system_name + kMaking + std::to_string(getpid()) + "." + std::to_string(counter.fetch_add(1));
  int fd = shm_open(temp.c_str(), O_RDWR | O_CREAT | O_EXCL, 0600);
  if (fd < 0) return nullptr;
  // The mode must be exactly 0600 whatever the umask, or joiners refuse the object. Its pages
  // are reserved now: once the shared-memory folder is full, a write to a page it never had
  // kills whichever process makes it, maker or joiner, instead of failing here.
  bool ok = flock(fd, LOCK_SH) == 0 && fchmod(fd, 0600) == 0 && ftruncate(fd, off_t(size)) == 0;
  if (ok && size) {
    const int reserved = posix_fallocate(fd, 0, off_t(size));
    ok = reserved == 0;
    if (!ok) errno = reserved;
  }
  uint8_t* view = nullptr;
  if (ok && size && (init || keep_view)) {
    void* p = mmap(nullptr, size, PROT_READ | PROT_WRITE, MAP_SHARED, fd, 0);
    ok = p != MAP_FAILED;
    if (ok) {
      view = static_cast<uint8_t*>(p);
#ifdef MADV_POPULATE_WRITE
      // A large fresh object that its maker fills: its pages come in one call, not one fault
      // each (dear under a hypervisor). Where the kernel cannot, they fault in as written.
      if (init && size >= (size_t{256} << 10)) madvise(p, size, MADV_POPULATE_WRITE);
#endif
      if (init) init(view);
      if (!keep_view) {
        munmap(p, size);
        view = nullptr;
      }
    }
  }
  const int r = ok ? PlaceName(FolderPath(temp), system_name, replace_stale, false) : -1;
  int error = errno;
  shm_unlink(temp.c_str());
  if (r != 0) {
    if (view) munmap(view, size);
    close(fd);
    errno = error;
    return nullptr;
  }
  std::unique_ptr<NamedObject> made(new NamedObject(fd, system_name, size));
  made->view_ = view;
  return made;
}

std::unique_ptr<NamedObject> NamedObject::PublishKept(const std::string& name, int fd, size_t size,
                                                      uint8_t* view, const std::string& kept_name,
                                                      const Init& fill) {
  const std::string system_name = SystemObjectName(name);
  fill(view);
  // Held shared from here on, as by any holder; nobody reaches it before it has its name.
  const int r =
      flock(fd, LOCK_SH) == 0 ? PlaceName(FolderPath(kept_name), system_name, true, true) : -1;
  if (r != 0) {
    const int error = errno;
    shm_unlink(kept_name.c_str());
    munmap(view, size);
    close(fd);
    errno = error;
    return nullptr;
  }
  std::unique_ptr<NamedObject> made(new NamedObject(fd, system_name, size));
  made->view_ = view;
  return made;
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

std::unique_ptr<NamedObject> NamedObject::CreateFreshReusable(const std::string& name, size_t size,
                                                              const Init& fill) {
  KeptBlock block;
  if (size && Kept().Take(size, block)) {
    auto made = PublishKept(name, block.fd, size, block.view, block.name, fill);
    if (made) return made;
  }
  return Publish(name, size, fill, true, true);
}

bool NamedObject::KeepForReuse() {
  if (!view_ || !Kept().Reserve(size_)) return false;
  static std::atomic<unsigned> counter{0};
  const std::string kept = system_name_ + kMaking + std::to_string(getpid()) + ".kept" +
                           std::to_string(counter.fetch_add(1));
  // The same lock as a removal takes, so the name cannot change hands in between.
  struct flock naming = {};
  naming.l_type = F_WRLCK;
  naming.l_whence = SEEK_SET;
  int r;
  while ((r = fcntl(fd_, F_OFD_SETLKW, &naming)) != 0 && errno == EINTR) {
  }
  struct stat mine, named;
  const std::string path = FolderPath(system_name_);
  const bool moved =
      r == 0 && fstat(fd_, &mine) == 0 && mine.st_nlink > 0 && stat(path.c_str(), &named) == 0 &&
      mine.st_dev == named.st_dev && mine.st_ino == named.st_ino &&
      renameat2(AT_FDCWD, path.c_str(), AT_FDCWD, FolderPath(kept).c_str(), RENAME_NOREPLACE) == 0;
  if (r == 0) {
    naming.l_type = F_UNLCK;
    fcntl(fd_, F_OFD_SETLK, &naming);
  }
  if (!moved) {
    Kept().Unreserve(size_);
    return false;
  }
  Kept().Put({fd_, size_, view_, kept});
  return true;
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

uint8_t* NamedObject::Map(bool writable, bool populate) const {
  if (size_ == 0) {
    errno = EINVAL;
    return nullptr;
  }
  void* p = mmap(nullptr, size_, writable ? PROT_READ | PROT_WRITE : PROT_READ,
                 MAP_SHARED | (populate ? MAP_POPULATE : 0), fd_, 0);
  return p == MAP_FAILED ? nullptr : static_cast<uint8_t*>(p);
}

bool NamedObject::Read(size_t offset, void* out, size_t n) const {
  auto* to = static_cast<uint8_t*>(out);
  while (n > 0) {
    const ssize_t r = pread(fd_, to, n, off_t(offset));
    if (r < 0 && errno == EINTR) continue;
    if (r <= 0) {
      if (r == 0) errno = EINVAL;
      return false;
    }
    to += r, offset += size_t(r), n -= size_t(r);
  }
  return true;
}

NamedObject::~NamedObject() {
  // The last holder removes the name, unless it already names a newer object. The shared lock
  // goes first: of holders letting go at once, each then sees only the others still holding,
  // so the last one to let go always gets the exclusive lock. A reusable block is kept
  // instead, still locked exclusively, so no late opener can hold it when it is reused.
  flock(fd_, LOCK_UN);
  if (flock(fd_, LOCK_EX | LOCK_NB) == 0) {
    if (KeepForReuse()) return;
    RemoveNameIfStill(fd_, system_name_);
  }
  if (view_) munmap(view_, size_);
  close(fd_);
}

void AddKeptBlockUser() {
  Kept().AddUser();
}

void RemoveKeptBlockUser() {
  Kept().RemoveUser();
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
