// A named mutex shared by processes: recursive for its owning thread; a lock whose previous
// owner ended without releasing it fails once (and gives the mutex back) instead of carrying on.
#pragma once

#include <boost/shared_ptr.hpp>
#include <string>

namespace qvipc {

class IpcMutex {
 public:
  virtual void Lock() = 0;
  virtual void Release() = 0;
  virtual ~IpcMutex() = default;

  // Creates the mutex, or opens it when it exists; not owned by the caller.
  static boost::shared_ptr<IpcMutex> CreateInstance(const std::string& name);
};

class ScopedLock {
 public:
  explicit ScopedLock(const boost::shared_ptr<IpcMutex>& mutex) : mutex_(mutex) { mutex_->Lock(); }
  ~ScopedLock() { mutex_->Release(); }
  ScopedLock(const ScopedLock&) = delete;
  ScopedLock& operator=(const ScopedLock&) = delete;

 private:
  boost::shared_ptr<IpcMutex> mutex_;
};

}  // namespace qvipc
