// Failures of grid encoding that travel from a worker thread to the pulling thread.
#pragma once

#include <cstdint>
#include <string>

#include "qverror/exceptions.h"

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

}  // namespace qvgridenc

namespace qvgridenc {

// An out-of-process worker stopped answering: it ended, ended its channel, or refused a step.
class OutprocTerminatedException : public qverror::RuntimeException {
 public:
  using RuntimeException::RuntimeException;
  QVUTIL_THREAD_THROWABLE(OutprocTerminatedException, RuntimeException)
};

}  // namespace qvgridenc
