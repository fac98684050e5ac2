// The failures of the AC-3 decoding elements. `what` is the message alone; the code is 1 for
// a missing decoder library and 0 otherwise.
#pragma once

#include <cstdint>
#include <stdexcept>
#include <string>

#include "qvutil/thread_throwable.h"

namespace qvdolby {

// Carries the failures of the AC-3 elements as C++ exceptions that can also cross from one thread
// to another. Each type adds the detail its thrower has at hand, such as an HRESULT, a path or the
// two ends of a link, and passes the message up to std::runtime_error. Each also names itself and
// its direct base in QVUTIL_THREAD_THROWABLE, a pattern any new type has to follow.
class Exception : public std::runtime_error, public qvutil::ThreadThrowable {
 public:
  Exception(int32_t code, const std::string& message) : std::runtime_error(message), code_(code) {}
  int32_t GetCode() const { return code_; }
  QVUTIL_THREAD_THROWABLE(Exception, ::qvutil::ThreadThrowable)

 private:
  int32_t code_;
};

class COMException : public Exception {
 public:
  // The base gets code 0 here, so GetCode says nothing about a COM failure; the reason has to be
  // read through GetHResult.
  COMException(int32_t hresult, const std::string& message)
      : Exception(0, message), hresult_(hresult) {}
  int32_t GetHResult() const { return hresult_; }
  QVUTIL_THREAD_THROWABLE(COMException, Exception)

 private:
  int32_t hresult_;
};

class ComponentNotAvailableException : public COMException {
 public:
  ComponentNotAvailableException(int32_t hresult, const std::string& message,
                                 const std::string& component)
      : COMException(hresult, message), component_(component) {}
  const std::string& GetComponentName() const { return component_; }
  QVUTIL_THREAD_THROWABLE(ComponentNotAvailableException, COMException)

 private:
  std::string component_;
};

// The names are roles in the graph, for example "source" and "decoder" for the first link the
// DirectShow decoder makes.
class ConnectionException : public COMException {
 public:
  ConnectionException(int32_t hresult, const std::string& message, const std::string& output,
                      const std::string& input)
      : COMException(hresult, message), output_(output), input_(input) {}
  const std::string& GetOutputName() const { return output_; }
  const std::string& GetInputName() const { return input_; }
  QVUTIL_THREAD_THROWABLE(ConnectionException, COMException)

 private:
  std::string output_, input_;
};

class DLLNotFoundException : public Exception {
 public:
  DLLNotFoundException(int32_t code, const std::string& message, const std::string& path)
      : Exception(code, message), path_(path) {}
  const std::string& GetPath() const { return path_; }
  QVUTIL_THREAD_THROWABLE(DLLNotFoundException, Exception)

 private:
  // Names the library also when it did load but lacks one of the entry points the decoder needs.
  std::string path_;
};

class InvalidFormatException : public Exception {
 public:
  InvalidFormatException(int32_t code, const std::string& message) : Exception(code, message) {}
  QVUTIL_THREAD_THROWABLE(InvalidFormatException, Exception)
};

class InvalidStreamException : public Exception {
 public:
  InvalidStreamException(int32_t code, const std::string& message) : Exception(code, message) {}
  QVUTIL_THREAD_THROWABLE(InvalidStreamException, Exception)
};

}  // namespace qvdolby
