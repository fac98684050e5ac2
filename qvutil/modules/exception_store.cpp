/*
 * Holds at most one exception for another thread to raise: a later SetException replaces the
 * earlier one, and the mutex guards every access to the shared pointer.
 */
#include "qvutil/exception_store.h"

#include "qvutil/exception.h"

namespace qvutil {

void ExceptionStore::Reset() {
  boost::mutex::scoped_lock lock(mutex_);
  stored_.reset();
}

void ExceptionStore::SetException(const boost::shared_ptr<ThreadThrowable>& exception) {
  boost::mutex::scoped_lock lock(mutex_);
  stored_ = exception;
}

void ExceptionStore::SetException(const std::string& message) {
  boost::shared_ptr<ThreadThrowable> e(new AnotherThreadException(message));
  boost::mutex::scoped_lock lock(mutex_);
  stored_ = e;
}

bool ExceptionStore::IsSet() const {
  boost::mutex::scoped_lock lock(mutex_);
  return static_cast<bool>(stored_);
}

void ExceptionStore::RethrowIfSet() const {
  // This copy keeps the exception alive and lets the throw happen after the mutex is released.
  boost::shared_ptr<ThreadThrowable> e;
  {
    boost::mutex::scoped_lock lock(mutex_);
    e = stored_;
  }
  if (e) e->Rethrow();
}

}  // namespace qvutil
