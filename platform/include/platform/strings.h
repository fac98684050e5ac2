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

}  // namespace platform

#include <typeinfo>

namespace platform {
// Readable run-time type name ("qvstream::detail::FileReader"), demangled.
std::string TypeName(const std::type_info& type);
}  // namespace platform
