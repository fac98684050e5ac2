// printf-style formatting into std::string, for the message texts the libraries build.
#pragma once

#include <cstdarg>
#include <string>

namespace platform {

std::string Format(const char* fmt, ...) __attribute__((format(printf, 1, 2)));
std::string FormatV(const char* fmt, va_list args);

// Case-insensitive ASCII comparison, as the Windows registry and file system compare names.
bool EqualsNoCase(const std::string& a, const std::string& b);
std::string ToLowerAscii(std::string s);
// The value of one hexadecimal digit; -1 for any other character.
inline int HexDigit(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  return -1;
}

}  // namespace platform

#include <typeinfo>

namespace platform {
// Readable run-time type name ("qvstream::detail::FileReader"), demangled.
std::string TypeName(const std::type_info& type);
}  // namespace platform
