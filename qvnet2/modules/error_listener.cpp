/*
 * Turns errno values into the library's codes and records failures; the flag set by Report stays
 * set, so callers can test it after several steps.
 */
#include "qvnet2/error_listener.h"

#include <cerrno>

namespace qvnet2 {

int32_t MapSocketError(int err) {
  switch (err) {
    case 0:
      return kErrorNone;
    case ETIMEDOUT:
      return kErrorNetTimeout;
    case ECONNREFUSED:
      return kErrorRefused;
    default:
      return kErrorOther;
  }
}

void ErrorListener::Report(int32_t code, const std::string& message) {
  failed_ = true;
  code_ = code;
  if (code != 0) OnError(code, message);
}

}  // namespace qvnet2
