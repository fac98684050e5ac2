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
  Exception(const std::string& message, int kind) : std::runtime_error(message), kind_(kind) {}
  int GetKind() const { return kind_; }
  QVUTIL_THREAD_THROWABLE(Exception, ::qvutil::ThreadThrowable)

 private:
  int kind_;
};

}  // namespace qvipc
