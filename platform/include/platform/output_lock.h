// The hold a conversion keeps on an output it writes, so that a second run into the same name
// is refused instead of writing the same file: ".<name>.lock" beside the output, flock'ed.
#pragma once

#include <string>

namespace platform {

class OutputLock {
 public:
  enum Result { kTaken, kHeld, kNoFile };
  OutputLock() = default;
  ~OutputLock() { Release(); }
  OutputLock(const OutputLock&) = delete;
  OutputLock& operator=(const OutputLock&) = delete;

  // kHeld: another run holds the output; kNoFile: the lock file cannot be made there (errno
  // says why). A hold taken before is let go first.
  Result Take(const std::string& output);
  // Removes the lock file and lets go; nothing when none is held.
  void Release();

 private:
  int fd_ = -1;
  std::string path_;
};

}  // namespace platform
