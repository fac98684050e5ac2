// Holder of a worker thread's failure until the pulling thread raises it again.
#pragma once

#include <boost/shared_ptr.hpp>
#include <boost/thread/mutex.hpp>
#include <string>

#include "qvutil/thread_throwable.h"

namespace qvutil {

class ExceptionStore {
 public:
  void Reset();
  void SetException(const boost::shared_ptr<ThreadThrowable>& exception);
  void SetException(const std::string& message);
  bool IsSet() const;
  // Raises the stored failure on the calling thread; returns when nothing is stored.
  void RethrowIfSet() const;

  // Runs fn(); a failure is stored (library exceptions as their clone, other std::exception
  // as AnotherThreadException with its text, anything else with `fatal_text`) and false is
  // returned. Used around every upstream pull of a worker thread.
  template <class Fn>
  bool Capture(Fn&& fn, const char* fatal_text);

 private:
  boost::shared_ptr<ThreadThrowable> stored_;
  mutable boost::mutex mutex_;
};

}  // namespace qvutil

#include <exception>

#include "qvutil/exception.h"

template <class Fn>
bool qvutil::ExceptionStore::Capture(Fn&& fn, const char* fatal_text) {
  try {
    fn();
    return true;
  } catch (const ThreadThrowable& e) {
    SetException(e.Clone());
  } catch (const std::exception& e) {
    SetException(std::string(e.what()));
  } catch (...) {
    SetException(std::string(fatal_text));
  }
  return false;
}
