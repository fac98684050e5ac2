// Failures the QuickTime import's own elements detect. Each class extends one class of the
// library hierarchy, so handlers written against those keep working, and carries a constant
// error identity (a braced GUID text) naming the failure; the run-time class also carries a
// failure number that the plug-in boundary maps to a result code. The identity is not part of
// what(); it travels with every copy, also across threads.
#pragma once

#include <cstdint>
#include <string>

#include "qverror/exceptions.h"

namespace qvqt2 {

class QTOpenFileException : public qverror::FileIOException {
 public:
  QTOpenFileException(const std::string& message, const std::string& source_file, int line,
                      const std::string& file_name, const std::string& error_id)
      : qverror::FileIOException(file_name, message, source_file, line), error_id_(error_id) {}
  const std::string& GetErrorId() const { return error_id_; }
  QVUTIL_THREAD_THROWABLE(QTOpenFileException, qverror::FileIOException)
 private:
  std::string error_id_;
};

#define QVQT2_STREAM_EXCEPTION(X)                                                             \
  class X : public qverror::InvalidStreamException {                                          \
   public:                                                                                    \
    X(const std::string& message, const std::string& source_file, int line,                   \
      const std::string& error_id)                                                            \
        : qverror::InvalidStreamException(message, source_file, line), error_id_(error_id) {} \
    const std::string& GetErrorId() const { return error_id_; }                               \
    QVUTIL_THREAD_THROWABLE(X, qverror::InvalidStreamException)                               \
   private:                                                                                   \
    std::string error_id_;                                                                    \
  };

QVQT2_STREAM_EXCEPTION(QTInvalidMovieException)
QVQT2_STREAM_EXCEPTION(QTInvalidTrackException)
QVQT2_STREAM_EXCEPTION(QTInvalidMediaException)
#undef QVQT2_STREAM_EXCEPTION

class QTInvalidParameterException : public qverror::InvalidParameterException {
 public:
  QTInvalidParameterException(const std::string& message, const std::string& source_file, int line,
                              const std::string& parameter, const std::string& value,
                              const std::string& error_id)
      : qverror::InvalidParameterException(parameter, value, message, source_file, line),
        error_id_(error_id) {}
  const std::string& GetErrorId() const { return error_id_; }
  QVUTIL_THREAD_THROWABLE(QTInvalidParameterException, qverror::InvalidParameterException)
 private:
  std::string error_id_;
};

class QTNotSupportException : public qverror::LogicException {
 public:
  QTNotSupportException(const std::string& message, const std::string& source_file, int line,
                        const std::string& error_id)
      : qverror::LogicException(message, source_file, line), error_id_(error_id) {}
  const std::string& GetErrorId() const { return error_id_; }
  QVUTIL_THREAD_THROWABLE(QTNotSupportException, qverror::LogicException)
 private:
  std::string error_id_;
};

class QTRunTimeException : public qverror::RuntimeException {
 public:
  QTRunTimeException(int32_t number, const std::string& message, const std::string& error_id,
                     const std::string& source_file, int line)
      : qverror::RuntimeException(message, source_file, line),
        number_(number),
        error_id_(error_id) {}
  int32_t GetNumber() const { return number_; }
  const std::string& GetErrorId() const { return error_id_; }
  QVUTIL_THREAD_THROWABLE(QTRunTimeException, qverror::RuntimeException)
 private:
  int32_t number_;
  std::string error_id_;
};

// Never raised by the import; the plug-in boundary still has a handler for it.
class QTCreateFileException : public qverror::FileIOException {
 public:
  using qverror::FileIOException::FileIOException;
  QVUTIL_THREAD_THROWABLE(QTCreateFileException, qverror::FileIOException)
};

}  // namespace qvqt2
