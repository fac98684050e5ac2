#include "platform/output_lock.h"

#include <fcntl.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <unistd.h>

#include <filesystem>

namespace platform {

OutputLock::Result OutputLock::Take(const std::string& output) {
  Release();
  const std::filesystem::path f(output);
  const std::string name = (f.parent_path() / ("." + f.filename().string() + ".lock")).string();
  while (true) {
    const int fd = ::open(name.c_str(), O_RDWR | O_CREAT | O_CLOEXEC, 0644);
    if (fd < 0) return kNoFile;
    if (::flock(fd, LOCK_EX | LOCK_NB) != 0) {
      ::close(fd);
      return kHeld;
    }
    // The run that held it removes the file as it lets go: a lock won on a file no longer
    // under that name keeps nobody off, so the one there now is taken.
    struct stat held {
    }, named{};
    if (::fstat(fd, &held) == 0 && ::stat(name.c_str(), &named) == 0 &&
        held.st_dev == named.st_dev && held.st_ino == named.st_ino) {
      fd_ = fd;
      path_ = name;
      return kTaken;
    }
    ::close(fd);
  }
}

void OutputLock::Release() {
  if (fd_ < 0) return;
  ::unlink(path_.c_str());
  ::close(fd_);
  fd_ = -1;
  path_.clear();
}

}  // namespace platform
