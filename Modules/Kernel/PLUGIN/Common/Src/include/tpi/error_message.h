// Error translation at the plug-in boundary: a caught library exception becomes a result code
// and a message formatted from the module's string table, which the engine fetches later with
// TPI_CMD_GET_ERROR_INFO.
#pragma once

#include <array>
#include <cstdint>
#include <exception>
#include <functional>
#include <string>

#include "tpi/formats.h"

class TPIErrorMessage {
 public:
  static constexpr size_t kChars = 512;

  TPIErrorMessage() { text_[0] = 0; }

  // The code of the translation table, with the message formatted into the buffer; 2 (buffer
  // unchanged) for anything that is not a qverror::RuntimeException.
  int SetFromException(const std::exception* e);
  int SetFromException(const std::exception& e) { return SetFromException(&e); }
  // For catch (...): translates the exception being handled.
  int SetFromCurrentException();

  // Formats string `id` of the module's table with up to eight texts (UTF-8).
  void Format(uint32_t id, const std::array<std::string, 8>& args = {});

  // Fills the host record for a translated code; 2 for codes outside 0x40000..0x7FFFE.
  int GetErrorInfo(int code, TPIErrorInfo* record) const;
  // Copies an ANSI text into the record's text field; one of 512 bytes or more is replaced by
  // the fixed fatal text and goes to the debugger output.
  static void CopyText(TPIErrorInfo* record, const char* text);

  const char16_t* Text() const { return text_; }
  std::string TextUtf8() const;
  void Clear() { text_[0] = 0; }

 private:
  static std::u16string Utf8ToWideText(const std::string& s);
  char16_t text_[kChars];
};

// The rows of the translation table that belong to libraries above the framework (MPEG
// reader, grid encoder, AAC, H.264, ...) are filled in by the plug-ins that link them:
//   TPIRegisterErrorClass<qvmpegrd::SequenceHeaderNotFoundException>(0x4000A);
// The row keeps its place in the table's order; the texts come from the row unless an
// argument maker is given. Unknown codes are ignored.
using TPIErrorMatcher = std::function<bool(const std::exception&)>;
using TPIErrorArgs = std::function<std::array<std::string, 4>(const std::exception&)>;
bool TPIRegisterErrorRow(int code, TPIErrorMatcher matcher, TPIErrorArgs args = nullptr);

template <class E>
bool TPIRegisterErrorClass(int code,
                           std::function<std::array<std::string, 4>(const E&)> args = nullptr) {
  TPIErrorArgs wrapped;
  if (args) wrapped = [args](const std::exception& e) { return args(dynamic_cast<const E&>(e)); };
  return TPIRegisterErrorRow(
      code, [](const std::exception& e) { return dynamic_cast<const E*>(&e) != nullptr; }, wrapped);
}
