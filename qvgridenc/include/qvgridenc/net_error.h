// Network failures of grid encoding as exceptions: the listener that turns the network
// library's recorded failures into NetworkException.
#pragma once

#include <cstdint>
#include <string>

#include "qverror/exceptions.h"
#include "qvnet2/error_listener.h"

namespace qvgridenc {

class NetworkException : public qverror::RuntimeException {
 public:
  NetworkException(const std::string& message, const std::string& source_file, int line,
                   int32_t code)
      : RuntimeException(message, source_file, line), code_(code) {}
  int32_t GetErrorCode() const { return code_; }
  QVUTIL_THREAD_THROWABLE(NetworkException, RuntimeException)

 private:
  int32_t code_;
};

namespace detail {

// With the switch on, the first failure throws; off, the last message is kept.
class QVNetErrorSink : public qvnet2::ErrorListener {
 public:
  explicit QVNetErrorSink(bool throw_on_error) : throw_(throw_on_error) {}
  void OnError(int32_t code, const std::string& message) override {
    message_ = message;
    if (throw_)
      throw NetworkException(message, "qvgridenc/modules/common/qvnet_error_sink", 25, code);
  }
  const std::string& GetMessage() const { return message_; }
  // A failure recorded without a platform error calls no OnError: raise it here.
  void Check(const char* what) const {
    if (throw_ && HasError())
      throw NetworkException(std::string(what) + " failed.",
                             "qvgridenc/modules/common/qvnet_error_sink", 25, GetLastErrorCode());
  }

 private:
  bool throw_;
  std::string message_;
};

}  // namespace detail
}  // namespace qvgridenc
