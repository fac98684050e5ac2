/*
 * Copies C strings into fixed-size buffers and converts UTF-8 or ANSI text into owned strings,
 * which stay empty for a null input or a failed conversion.
 */
#include "tpi/text.h"

#include <cstring>

#include "platform/text.h"

char* StrCopyN(char* dst, const char* src, size_t size) {
  if (!dst || size == 0) return nullptr;
  if (!src) src = "";
  return platform::text::CopyToField(dst, size, std::string_view(src, strnlen(src, size)))
             ? dst
             : nullptr;
}

bool StrCopyExact(char* dst, const char* src, size_t size) {
  if (!dst || size == 0) return false;
  if (!src) src = "";
  size_t n = strnlen(src, size);
  // No terminator within size bytes means the text does not fit; dst is then left untouched, not
  // cut.
  if (n >= size) return false;
  std::memcpy(dst, src, n + 1);
  return true;
}

Utf8ToWide::Utf8ToWide(const char* utf8) {
  if (utf8) text_ = platform::text::Utf8ToUtf16(utf8).value_or(std::u16string());
}

AnsiToUtf8::AnsiToUtf8(const char* ansi) {
  if (ansi) text_ = platform::text::AnsiToUtf8(ansi).value_or(std::string());
}
