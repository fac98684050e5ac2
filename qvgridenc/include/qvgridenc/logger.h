// The grid log: one plain-text file for the whole process, named by the debug registry key,
// that failed segments, network trouble and thread timings are appended to.
#pragma once

#include <boost/shared_ptr.hpp>
#include <cstdint>
#include <mutex>
#include <string>

namespace qvgridenc {
namespace detail {

class Logger {
 public:
  // Logging is off while the path is empty.
  Logger(int32_t level, std::string path) : level_(level), path_(std::move(path)) {}
  virtual ~Logger() = default;
  // Level and file from HKLM "SOFTWARE\Debug\qvgridenc": "level" (1 when the key lacks it)
  // and "log_filename".
  static boost::shared_ptr<Logger> FromRegistry();
  // The process's logger, read from the registry on first use.
  static boost::shared_ptr<Logger> GetInstance();
  // Appends "[yyyy/mm/dd hh:mm:ss]" + text as one line when level is at most the logger's.
  void Write(int32_t level, const std::string& text);
  int32_t GetLevel() const { return level_; }
  const std::string& GetPath() const { return path_; }

 private:
  int32_t level_;
  std::string path_;
  std::mutex write_mutex_;
};

}  // namespace detail
}  // namespace qvgridenc
