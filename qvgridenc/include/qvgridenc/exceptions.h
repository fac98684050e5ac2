// Failures of grid encoding that travel from a worker thread to the pulling thread.
#pragma once

#include <cerrno>
#include <cstdint>
#include <exception>
#include <string>

#include "qverror/exceptions.h"
#include "qvipc/exception.h"
#include "qvutil/exception.h"

namespace qvgridenc {

// No acceptable cut was found within the longest segment; the value is the split unit.
class SplitPointException : public qverror::RuntimeException {
 public:
  SplitPointException(int32_t value, const std::string& message, const std::string& source_file,
                      int line)
      : RuntimeException(message, source_file, line), value_(value) {}
  int32_t GetValue() const { return value_; }
  QVUTIL_THREAD_THROWABLE(SplitPointException, RuntimeException)

 private:
  int32_t value_;
};

// A segment failed on its processor and is not tried again.
class ProcessorException : public qverror::RuntimeException {
 public:
  using RuntimeException::RuntimeException;
  QVUTIL_THREAD_THROWABLE(ProcessorException, RuntimeException)
};

// The operator's text for memory shared with the encoders that could not be made because the
// file size limit or a full disk stopped it; empty for any other failure.
inline std::string StorageLimitText(const std::exception& e) {
  int error = 0;
  if (const auto* ipc = dynamic_cast<const qvipc::Exception*>(&e))
    error = ipc->GetSystemError();
  else if (const auto* util = dynamic_cast<const qvutil::Exception*>(&e))
    error = util->GetSystemError();
  if (error != EFBIG && error != ENOSPC && error != EDQUOT) return std::string();
  return "The file size limit (ulimit -f) or a full disk stopped the job: the memory the "
         "encoders share could not be made.";
}

}  // namespace qvgridenc

namespace qvgridenc {

// An out-of-process worker stopped answering: it ended, ended its channel, or refused a step.
class OutprocTerminatedException : public qverror::RuntimeException {
 public:
  using RuntimeException::RuntimeException;
  QVUTIL_THREAD_THROWABLE(OutprocTerminatedException, RuntimeException)
};

}  // namespace qvgridenc
