/*
 * Converts text between UTF-8, UTF-16 and a configurable code page, and cuts text to fit fixed
 * fields. UTF-8 and UTF-16 are converted into each other by hand, and one malformed sequence
 * rejects the whole input. Whatever involves the code page goes through iconv in Convert: strictly
 * when reading from it, with '?' as a substitute when writing to it. The code page setting is
 * shared, guarded by a mutex and looked up again for each conversion.
 */
#include "platform/text.h"

#include <iconv.h>

#include <algorithm>
#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <mutex>
#include <vector>

namespace platform::text {
namespace {

// The single-byte texts are the locale's, and on this system the locale's texts are UTF-8: a
// file name passes through the plug-in interface unchanged.
constexpr char kDefaultAnsi[] = "UTF-8";

std::mutex& AnsiMutex() {
  static std::mutex m;
  return m;
}
std::string& AnsiSetting() {
  static std::string s;
  return s;
}

// Does not check the code point; Utf16ToUtf8 has refused lone surrogates before calling it. U+20AC
// takes the three-byte branch and becomes E2 82 AC.
void PutUtf8(std::string& out, char32_t c) {
  if (c < 0x80) {
    out += static_cast<char>(c);
  } else if (c < 0x800) {
    out += static_cast<char>(0xC0 | (c >> 6));
    out += static_cast<char>(0x80 | (c & 0x3F));
  } else if (c < 0x10000) {
    out += static_cast<char>(0xE0 | (c >> 12));
    out += static_cast<char>(0x80 | ((c >> 6) & 0x3F));
    out += static_cast<char>(0x80 | (c & 0x3F));
  } else {
    out += static_cast<char>(0xF0 | (c >> 18));
    out += static_cast<char>(0x80 | ((c >> 12) & 0x3F));
    out += static_cast<char>(0x80 | ((c >> 6) & 0x3F));
    out += static_cast<char>(0x80 | (c & 0x3F));
  }
}

}  // namespace

std::optional<std::u16string> Utf8ToUtf16(std::string_view in) {
  std::u16string out;
  // UTF-16 never needs more units than UTF-8 needs bytes, so this one reservation is enough.
  out.reserve(in.size());
  size_t i = 0;
  while (i < in.size()) {
    unsigned char b = static_cast<unsigned char>(in[i]);
    char32_t c;
    size_t n;
    if (b < 0x80) {
      c = b;
      n = 1;
    } else if ((b & 0xE0) == 0xC0) {
      c = b & 0x1F;
      n = 2;
    } else if ((b & 0xF0) == 0xE0) {
      c = b & 0x0F;
      n = 3;
    } else if ((b & 0xF8) == 0xF0) {
      c = b & 0x07;
      n = 4;
    } else {
      return std::nullopt;
    }
    if (i + n > in.size()) return std::nullopt;
    for (size_t k = 1; k < n; ++k) {
      unsigned char t = static_cast<unsigned char>(in[i + k]);
      if ((t & 0xC0) != 0x80) return std::nullopt;
      c = (c << 6) | (t & 0x3F);
    }
    // Overlong forms, surrogates and values past the last plane are not characters.
    static constexpr char32_t kMin[] = {0, 0, 0x80, 0x800, 0x10000};
    // For example, C0 80 decodes to 0, which is below the two-byte minimum of 0x80, and is
    // refused.
    if (c < kMin[n] || c > 0x10FFFF || (c >= 0xD800 && c <= 0xDFFF)) return std::nullopt;
    if (c >= 0x10000) {
      // U+1F600 leaves 0xF600 here; its upper bits give D83D and its low ten bits DE00.
      c -= 0x10000;
      out += static_cast<char16_t>(0xD800 + (c >> 10));
      out += static_cast<char16_t>(0xDC00 + (c & 0x3FF));
    } else {
      out += static_cast<char16_t>(c);
    }
    i += n;
  }
  return out;
}

std::optional<std::string> Utf16ToUtf8(std::u16string_view in) {
  std::string out;
  out.reserve(in.size());
  for (size_t i = 0; i < in.size(); ++i) {
    char32_t c = in[i];
    if (c >= 0xD800 && c <= 0xDBFF) {
      // A high surrogate counts only together with the low one right after it; the pair is
      // consumed as one character.
      if (i + 1 >= in.size() || in[i + 1] < 0xDC00 || in[i + 1] > 0xDFFF) return std::nullopt;
      c = 0x10000 + ((c - 0xD800) << 10) + (in[i + 1] - 0xDC00);
      ++i;
    } else if (c >= 0xDC00 && c <= 0xDFFF) {
      return std::nullopt;
    }
    PutUtf8(out, c);
  }
  return out;
}

std::optional<std::string> Convert(std::string_view input, const std::string& from,
                                   const std::string& to, bool lossy) {
  iconv_t cd = iconv_open(to.c_str(), from.c_str());
  if (cd == reinterpret_cast<iconv_t>(-1)) return std::nullopt;
  std::string out;
  // The added 16 bytes leave room to write even for empty input, which skips the loop but still
  // reaches the final flush.
  std::vector<char> buf(input.size() * 4 + 16);
  char* src = const_cast<char*>(input.data());
  size_t src_left = input.size();
  bool ok = true;
  while (src_left > 0) {
    char* dst = buf.data();
    size_t dst_left = buf.size();
    size_t r = iconv(cd, &src, &src_left, &dst, &dst_left);
    // Appended before the result is examined, because a failing call may already have converted
    // the characters ahead of the bad one.
    out.append(buf.data(), buf.size() - dst_left);
    if (r != static_cast<size_t>(-1)) continue;
    // A full buffer is no failure: it has just been emptied into out, and iconv has advanced src
    // to where the next round resumes.
    if (errno == E2BIG) continue;
    if (errno == EILSEQ && lossy) {
      // Skip one character of the input (a whole UTF-8 or UTF-16 sequence where we can tell).
      size_t skip = 1;
      if (from == "UTF-8") {
        unsigned char b = static_cast<unsigned char>(*src);
        skip = b >= 0xF0 ? 4 : b >= 0xE0 ? 3 : b >= 0xC0 ? 2 : 1;
      } else if (from == "UTF-16LE") {
        skip = 2;
      }
      skip = std::min(skip, src_left);
      src += skip;
      src_left -= skip;
      out += '?';
      continue;
    }
    // Reached for an invalid sequence in strict mode, and in either mode for input that ends
    // inside a character (EINVAL).
    ok = false;
    break;
  }
  if (ok) {
    char* dst = buf.data();
    size_t dst_left = buf.size();
    // A null input makes iconv write the closing shift sequence that stateful encodings such as
    // ISO-2022-JP need.
    iconv(cd, nullptr, nullptr, &dst, &dst_left);
    out.append(buf.data(), buf.size() - dst_left);
  }
  iconv_close(cd);
  if (!ok) return std::nullopt;
  return out;
}

// Returns a copy, so the name stays valid after the lock is gone. An empty setting falls back to
// the environment, then to the default.
std::string AnsiCodePage() {
  std::lock_guard<std::mutex> lock(AnsiMutex());
  if (!AnsiSetting().empty()) return AnsiSetting();
  const char* env = std::getenv("TRANSVUE_ANSI_CODEPAGE");
  return (env && *env) ? env : kDefaultAnsi;
}

void SetAnsiCodePage(const std::string& code_page) {
  std::lock_guard<std::mutex> lock(AnsiMutex());
  AnsiSetting() = code_page;
}

std::optional<std::u16string> AnsiToUtf16(std::string_view ansi) {
  auto utf8 = AnsiToUtf8(ansi);
  if (!utf8) return std::nullopt;
  return Utf8ToUtf16(*utf8);
}

std::optional<std::string> AnsiToUtf8(std::string_view ansi) {
  return Convert(ansi, AnsiCodePage(), "UTF-8");
}

std::string Utf16ToAnsi(std::u16string_view utf16) {
  std::string bytes(reinterpret_cast<const char*>(utf16.data()), utf16.size() * 2);
  return Convert(bytes, "UTF-16LE", AnsiCodePage(), true).value_or(std::string());
}

std::string Utf8ToAnsi(std::string_view utf8) {
  return Convert(utf8, "UTF-8", AnsiCodePage(), true).value_or(std::string());
}

// Counts code units, not bytes, and stops at max, so a full field without a terminator can be
// measured too.
size_t Length16(const char16_t* s, size_t max) {
  size_t n = 0;
  if (!s) return 0;
  while (n < max && s[n]) ++n;
  return n;
}

size_t FittingLength(std::string_view text, size_t max) {
  if (text.size() <= max) return text.size();
  // The first byte left out continues a character: cut before that character's lead byte, when
  // there is one; bytes of other code pages are cut where they stand.
  size_t lead = max, back = 0;
  while (lead > 0 && back < 3 && (uint8_t(text[lead]) & 0xC0) == 0x80) --lead, ++back;
  const uint8_t b = uint8_t(text[lead]);
  const size_t length = b >= 0xF0 ? 4 : b >= 0xE0 ? 3 : b >= 0xC0 ? 2 : 1;
  // Take 61 E2 82 AC with max 3: the scan steps back over AC and 82 to E2 at index 1, so back is
  // 2. E2 announces three bytes, more than 2, and the result is 1. If text[max] starts a
  // character, back is 0 and max stands.
  return back > 0 && length > back ? lead : max;
}

// A usable field always ends up terminated; false means that the text was cut or that there was no
// room at all.
bool CopyToField(char* field, size_t size, std::string_view text) {
  if (!field || size == 0) return false;
  const size_t n = FittingLength(text, size - 1);
  std::memcpy(field, text.data(), n);
  field[n] = 0;
  return n == text.size();
}

}  // namespace platform::text
