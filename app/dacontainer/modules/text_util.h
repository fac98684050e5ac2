// Small helpers for texts copied into callers' fixed buffers.
#pragma once

#include <cstddef>
#include <cstring>
#include <string_view>

namespace dacontainer::detail {

// Length of `s` cut to at most `max` bytes without splitting a UTF-8 character.
inline size_t CutUtf8(std::string_view s, size_t max) {
  if (s.size() <= max) return s.size();
  size_t n = max;
  // Back off over continuation bytes to the start of the character that did not fit.
  size_t back = 0;
  while (n > 0 && back < 3 && (static_cast<unsigned char>(s[n]) & 0xC0) == 0x80) {
    --n;
    ++back;
  }
  if ((static_cast<unsigned char>(s[n]) & 0xC0) == 0x80) n = max;  // not UTF-8 after all
  return n;
}

// Copies `s` into buffer[size], cut to size - 1 bytes and terminated; returns the copied length.
inline size_t CopyTerminated(std::string_view s, char* buffer, size_t size) {
  if (!buffer || size == 0) return 0;
  size_t n = CutUtf8(s, size - 1);
  std::memcpy(buffer, s.data(), n);
  buffer[n] = 0;
  return n;
}

}  // namespace dacontainer::detail
