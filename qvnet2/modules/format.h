// printf-style formatting of the library's message texts.
#pragma once

#include <cstdio>
#include <string>

namespace qvnet2::detail {

template <typename... Args>
std::string Format(const char* format, Args... args) {
  char text[512];
  std::snprintf(text, sizeof text, format, args...);
  return text;
}

}  // namespace qvnet2::detail
