// The library's exception hierarchy. A located exception carries its message, the source path
// of the throwing module and the line; `what` is "%s, %s(%d)" of the three. Up to four extra
// texts (file name, parameter name and values, ...) are read back by the plug-in boundary to
// build the user's message.
#pragma once

#include <stdexcept>
#include <string>

#include "qvutil/thread_throwable.h"

namespace qverror {

// The formatted text goes to std::runtime_error, while message, path and line are also kept apart
// so they can be read back without parsing what(). The second base is the mix-in by which the
// object is carried from a worker thread to the pulling one and visited there.
class RuntimeException : public std::runtime_error, public ::qvutil::ThreadThrowable {
 public:
  RuntimeException(const std::string& message, const std::string& source_file, int line);
  const std::string& GetMessage() const { return message_; }
  const std::string& GetSourceFile() const { return source_file_; }
  int GetLine() const { return line_; }
  // Texts that a class does not set come back empty. The named getters below, such as GetFileName,
  // are views of these same slots, so the order given to SetTexts is what ties them together.
  std::string GetText1() const { return texts_[0]; }
  std::string GetText2() const { return texts_[1]; }
  std::string GetText3() const { return texts_[2]; }
  std::string GetText4() const { return texts_[3]; }
  // Takes the class and its direct parent. The transport tests expect a carried copy to keep its
  // concrete type and a visitor to fall back from class to parent, so a new exception class needs
  // this line with its own two names.
  QVUTIL_THREAD_THROWABLE(RuntimeException, ::qvutil::ThreadThrowable)

 protected:
  // For an exception made from a foreign runtime_error: `what` is its text unchanged.
  explicit RuntimeException(const std::runtime_error& other);
  // Writes all four slots at a time: an omitted argument clears its slot, so a second call does
  // not add to the first.
  void SetTexts(const std::string& t1, const std::string& t2 = std::string(),
                const std::string& t3 = std::string(), const std::string& t4 = std::string());

 private:
  std::string message_, source_file_;
  int line_ = 0;
  std::string texts_[4];
};

// Stands outside the RuntimeException branch, so a handler for that class does not catch it. It
// has the same located text but no extra texts.
class LogicException : public std::logic_error, public ::qvutil::ThreadThrowable {
 public:
  LogicException(const std::string& message, const std::string& source_file, int line);
  const std::string& GetMessage() const { return message_; }
  const std::string& GetSourceFile() const { return source_file_; }
  int GetLine() const { return line_; }
  QVUTIL_THREAD_THROWABLE(LogicException, ::qvutil::ThreadThrowable)

 private:
  std::string message_, source_file_;
  int line_ = 0;
};

class InvalidStreamException : public RuntimeException {
 public:
  InvalidStreamException(const std::string& message, const std::string& source_file, int line)
      : RuntimeException(message, source_file, line) {}
  // Takes over a foreign error's text unchanged; GetSourceFile is then empty and GetLine 0.
  explicit InvalidStreamException(const std::runtime_error& other) : RuntimeException(other) {}
  QVUTIL_THREAD_THROWABLE(InvalidStreamException, RuntimeException)
};

// The two constructors differ in the expected value, which comes third, before the message. As
// these arguments are all strings, the compiler does not notice a wrong order.
class InvalidStreamParamException : public InvalidStreamException {
 public:
  InvalidStreamParamException(const std::string& parameter, const std::string& value,
                              const std::string& expected, const std::string& message,
                              const std::string& source_file, int line)
      : InvalidStreamException(message, source_file, line) {
    SetTexts(parameter, value, expected);
  }
  // Leaves the third slot empty, so GetExpectedValue returns an empty string.
  InvalidStreamParamException(const std::string& parameter, const std::string& value,
                              const std::string& message, const std::string& source_file, int line)
      : InvalidStreamException(message, source_file, line) {
    SetTexts(parameter, value);
  }
  std::string GetParameterName() const { return GetText1(); }
  std::string GetValue() const { return GetText2(); }
  std::string GetExpectedValue() const { return GetText3(); }
  QVUTIL_THREAD_THROWABLE(InvalidStreamParamException, InvalidStreamException)
};

class InvalidStreamTypeException : public InvalidStreamException {
 public:
  InvalidStreamTypeException(const std::string& stream_type, const std::string& message,
                             const std::string& source_file, int line)
      : InvalidStreamException(message, source_file, line) {
    SetTexts(stream_type);
  }
  std::string GetStreamType() const { return GetText1(); }
  QVUTIL_THREAD_THROWABLE(InvalidStreamTypeException, InvalidStreamException)
};

// Adds no data: the class itself is the information, for a handler or visitor that wants to tell
// this case from other stream failures.
class StreamTooShortException : public InvalidStreamException {
 public:
  StreamTooShortException(const std::string& message, const std::string& source_file, int line)
      : InvalidStreamException(message, source_file, line) {}
  QVUTIL_THREAD_THROWABLE(StreamTooShortException, InvalidStreamException)
};

class StreamComponentNotFoundException : public InvalidStreamException {
 public:
  StreamComponentNotFoundException(const std::string& component, const std::string& message,
                                   const std::string& source_file, int line)
      : InvalidStreamException(message, source_file, line) {
    SetTexts(component);
  }
  std::string GetComponent() const { return GetText1(); }
  QVUTIL_THREAD_THROWABLE(StreamComponentNotFoundException, InvalidStreamException)
};

class MultiPassNotSupportedException : public InvalidStreamException {
 public:
  MultiPassNotSupportedException(const std::string& message, const std::string& source_file,
                                 int line)
      : InvalidStreamException(message, source_file, line) {}
  QVUTIL_THREAD_THROWABLE(MultiPassNotSupportedException, InvalidStreamException)
};

// Uses the same three slots as InvalidStreamParamException but sits in another branch: a handler
// for InvalidStreamException does not get it.
class InvalidParameterException : public RuntimeException {
 public:
  InvalidParameterException(const std::string& parameter, const std::string& value,
                            const std::string& message, const std::string& source_file, int line)
      : RuntimeException(message, source_file, line) {
    SetTexts(parameter, value);
  }
  InvalidParameterException(const std::string& parameter, const std::string& value,
                            const std::string& expected, const std::string& message,
                            const std::string& source_file, int line)
      : RuntimeException(message, source_file, line) {
    SetTexts(parameter, value, expected);
  }
  std::string GetParameterName() const { return GetText1(); }
  std::string GetValue() const { return GetText2(); }
  std::string GetExpectedValue() const { return GetText3(); }
  QVUTIL_THREAD_THROWABLE(InvalidParameterException, RuntimeException)
};

// The file name goes into the first slot only; what() does not show it unless the message names it
// too.
class FileIOException : public RuntimeException {
 public:
  FileIOException(const std::string& file_name, const std::string& message,
                  const std::string& source_file, int line)
      : RuntimeException(message, source_file, line) {
    SetTexts(file_name);
  }
  std::string GetFileName() const { return GetText1(); }
  QVUTIL_THREAD_THROWABLE(FileIOException, RuntimeException)
};

// The module name is stored as the file name, so GetFileName and GetModuleName give the same text
// and a FileIOException handler can report a missing module.
class ModuleNotAvailableException : public FileIOException {
 public:
  ModuleNotAvailableException(const std::string& module_name, const std::string& message,
                              const std::string& source_file, int line)
      : FileIOException(module_name, message, source_file, line) {}
  std::string GetModuleName() const { return GetText1(); }
  QVUTIL_THREAD_THROWABLE(ModuleNotAvailableException, FileIOException)
};

// The inherited constructor takes file name, message, source path and line, in that order. The
// class adds nothing but its type, so a handler can tell the cause without reading the text.
class AccessDeniedException : public FileIOException {
 public:
  using FileIOException::FileIOException;
  QVUTIL_THREAD_THROWABLE(AccessDeniedException, FileIOException)
};

class FileSharingViolationException : public FileIOException {
 public:
  using FileIOException::FileIOException;
  QVUTIL_THREAD_THROWABLE(FileSharingViolationException, FileIOException)
};

class DiskFullException : public FileIOException {
 public:
  using FileIOException::FileIOException;
  QVUTIL_THREAD_THROWABLE(DiskFullException, FileIOException)
};

// Fills all four slots and has no named getters, so the texts are read through GetText1 to
// GetText4: interface, object, system and error text.
class InterfaceNotAvailableException : public RuntimeException {
 public:
  InterfaceNotAvailableException(const std::string& interface_name, const std::string& object_name,
                                 const std::string& system_name, const std::string& error_text,
                                 const std::string& message, const std::string& source_file,
                                 int line)
      : RuntimeException(message, source_file, line) {
    SetTexts(interface_name, object_name, system_name, error_text);
  }
  QVUTIL_THREAD_THROWABLE(InterfaceNotAvailableException, RuntimeException)
};

}  // namespace qverror
