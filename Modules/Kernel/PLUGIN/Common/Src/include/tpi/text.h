// Small text helpers of the plug-in boundary: bounded copies into fixed buffers and the
// conversions the instances use.
#pragma once

#include <cstddef>
#include <string>

// Copies at most size - 1 bytes and terminates; null when the source did not fit (the buffer
// then holds the text cut before the first character that did not fit whole) or when dst is
// null or size 0.
char* StrCopyN(char* dst, const char* src, size_t size);

// True when src fits into a buffer of `size` characters with its terminator, and copies it;
// otherwise the buffer is left as it was. For paths, where truncation would name another file.
bool StrCopyExact(char* dst, const char* src, size_t size);

// An owned UTF-16 copy of a UTF-8 string; an empty text for null or ill-formed input.
class Utf8ToWide {
 public:
  explicit Utf8ToWide(const char* utf8);
  const char16_t* c_str() const { return text_.c_str(); }
  size_t Length() const { return text_.size() + 1; }  // with the terminator
  const std::u16string& str() const { return text_; }

 private:
  std::u16string text_;
};

// An owned UTF-8 copy of a text in the ANSI code page.
class AnsiToUtf8 {
 public:
  explicit AnsiToUtf8(const char* ansi);
  const char* c_str() const { return text_.c_str(); }
  const std::string& str() const { return text_; }

 private:
  std::string text_;
};
