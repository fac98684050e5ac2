// Exceptions of the utility layer: a coded error and the carrier of a foreign failure.
#pragma once

#include <cstdint>
#include <stdexcept>
#include <string>

#include "qvutil/thread_throwable.h"

namespace qvutil {

// A failure with a numeric code; `what` is the message alone.
class Exception : public std::runtime_error, public ThreadThrowable {
 public:
  Exception(int32_t code, const std::string& message, int system_error = 0)
      : std::runtime_error(message), code_(code), system_error_(system_error) {}
  int32_t GetErrorCode() const { return code_; }
  // The errno of the failed call, 0 when none is known.
  int GetSystemError() const { return system_error_; }
  QVUTIL_THREAD_THROWABLE(Exception, ::qvutil::ThreadThrowable)

 private:
  int32_t code_;
  int system_error_;
};

// A failure raised on another thread that was not a library exception; `what` is its text.
class AnotherThreadException : public std::runtime_error, public ThreadThrowable {
 public:
  explicit AnotherThreadException(const std::string& message) : std::runtime_error(message) {}
  QVUTIL_THREAD_THROWABLE(AnotherThreadException, ::qvutil::ThreadThrowable)
};

}  // namespace qvutil
