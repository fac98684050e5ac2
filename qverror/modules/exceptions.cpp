/*
 * Builds what the located exceptions report: the constructors format message, path and line into
 * one string for the standard base and keep the three parts apart for the getters.
 */
#include "qverror/exceptions.h"

#include "platform/strings.h"

namespace qverror {
namespace {
std::string Located(const std::string& message, const std::string& file, int line) {
  return platform::Format("%s, %s(%d)", message.c_str(), file.c_str(), line);
}
}  // namespace

RuntimeException::RuntimeException(const std::string& message, const std::string& source_file,
                                   int line)
    : std::runtime_error(Located(message, source_file, line)),
      message_(message),
      source_file_(source_file),
      line_(line) {}

// Copying the base keeps its text as it is, with no location added; source_file_ stays empty and
// line_ keeps its default 0.
RuntimeException::RuntimeException(const std::runtime_error& other)
    : std::runtime_error(other), message_(other.what()) {}

void RuntimeException::SetTexts(const std::string& t1, const std::string& t2, const std::string& t3,
                                const std::string& t4) {
  texts_[0] = t1;
  texts_[1] = t2;
  texts_[2] = t3;
  texts_[3] = t4;
}

LogicException::LogicException(const std::string& message, const std::string& source_file, int line)
    : std::logic_error(Located(message, source_file, line)),
      message_(message),
      source_file_(source_file),
      line_(line) {}

}  // namespace qverror
