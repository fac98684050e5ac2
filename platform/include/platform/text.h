// Text layer: UTF-8 inside the libraries, UTF-16 as char16_t where the interfaces want wide
// text (Linux wchar_t is 32 bits), and the single-byte "ANSI" texts of the plug-in interface in
// a code page chosen by a setting (UTF-8, the locale's, unless TRANSVUE_ANSI_CODEPAGE names
// another).
#pragma once

#include <optional>
#include <string>
#include <string_view>

namespace platform::text {

// Strict conversions: nullopt for ill-formed input (bad UTF-8, lone surrogates).
std::optional<std::u16string> Utf8ToUtf16(std::string_view utf8);
std::optional<std::string> Utf16ToUtf8(std::u16string_view utf16);

// Between any two iconv code pages; nullopt when a code page is unknown or the input is
// invalid. With `lossy`, characters the target cannot hold become '?' instead of failing.
std::optional<std::string> Convert(std::string_view input, const std::string& from,
                                   const std::string& to, bool lossy = false);

// The code page of the single-byte texts.
std::string AnsiCodePage();
void SetAnsiCodePage(const std::string& code_page);  // empty restores the default

std::optional<std::u16string> AnsiToUtf16(std::string_view ansi);
std::optional<std::string> AnsiToUtf8(std::string_view ansi);
// Characters the code page cannot hold become '?'.
std::string Utf16ToAnsi(std::u16string_view utf16);
std::string Utf8ToAnsi(std::string_view utf8);

// Length of a NUL-terminated UTF-16 text, bounded by `max`.
size_t Length16(const char16_t* s, size_t max);

// The longest head of `text` of at most `max` bytes that ends on a character boundary: a cut
// never leaves the first bytes of a UTF-8 character behind.
size_t FittingLength(std::string_view text, size_t max);
// Copies `text` into a fixed field of `size` bytes with its terminator, cut where FittingLength
// says; false when it had to be cut (or there is no room at all).
bool CopyToField(char* field, size_t size, std::string_view text);

}  // namespace platform::text
