#include "platform/syserror.h"

#include <cerrno>
#include <cstring>

namespace platform {

int LastError() {
  return errno;
}

std::string ErrorText(int error) {
  char buf[256];
  // GNU strerror_r may return a static text instead of filling buf.
  const char* text = strerror_r(error, buf, sizeof buf);
  return text ? std::string(text) : std::string();
}

}  // namespace platform
