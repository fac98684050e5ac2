/*
 * Formats printf-style text into strings of the needed length, compares and lowers text by ASCII
 * rules whatever the locale, and turns type information into readable names.
 */
#include "platform/strings.h"

#include <cstdio>
#include <vector>

namespace platform {

std::string FormatV(const char* fmt, va_list args) {
  va_list copy;
  // vsnprintf uses up the list it is given, so the first pass takes a copy and args stays fresh
  // for the second.
  va_copy(copy, args);
  char small[512];
  int n = vsnprintf(small, sizeof small, fmt, copy);
  va_end(copy);
  if (n < 0) return std::string();
  // The count excludes the terminator: 511 characters still fit in small, 512 need a second pass
  // with 513 bytes.
  if (static_cast<size_t>(n) < sizeof small) return std::string(small, static_cast<size_t>(n));
  std::vector<char> big(static_cast<size_t>(n) + 1);
  vsnprintf(big.data(), big.size(), fmt, args);
  return std::string(big.data(), static_cast<size_t>(n));
}

std::string Format(const char* fmt, ...) {
  va_list args;
  va_start(args, fmt);
  std::string s = FormatV(fmt, args);
  va_end(args);
  return s;
}

static char LowerAscii(char c) {
  return (c >= 'A' && c <= 'Z') ? static_cast<char>(c + 32) : c;
}

bool EqualsNoCase(const std::string& a, const std::string& b) {
  if (a.size() != b.size()) return false;
  for (size_t i = 0; i < a.size(); ++i)
    if (LowerAscii(a[i]) != LowerAscii(b[i])) return false;
  return true;
}

std::string ToLowerAscii(std::string s) {
  for (char& c : s) c = LowerAscii(c);
  return s;
}

}  // namespace platform

#include <cxxabi.h>

#include <cstdlib>

std::string platform::TypeName(const std::type_info& type) {
  int status = 0;
  char* d = abi::__cxa_demangle(type.name(), nullptr, nullptr, &status);
  std::string s = (status == 0 && d) ? std::string(d) : std::string(type.name());
  // __cxa_demangle allocates with malloc, and free accepts its null result on failure.
  std::free(d);
  return s;
}
