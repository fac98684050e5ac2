// The inter-process library's failure: a named object that cannot be created, opened or
// acquired (kind 0), or a view of a section that cannot be mapped (kind 1).
#pragma once

#include <stdexcept>
#include <string>

#include "qvutil/thread_throwable.h"

namespace qvipc {

class Exception : public std::runtime_error, public ::qvutil::ThreadThrowable {
 public:
  enum Kind { kObject = 0, kView = 1 };
  Exception(const std::string& message, int kind, int system_error = 0)
      : std::runtime_error(message), kind_(kind), system_error_(system_error) {}
  int GetKind() const { return kind_; }
  // The errno of the failed call, 0 when none is known.
  int GetSystemError() const { return system_error_; }
  QVUTIL_THREAD_THROWABLE(Exception, ::qvutil::ThreadThrowable)

 private:
  int kind_;
  int system_error_;
};

}  // namespace qvipc
