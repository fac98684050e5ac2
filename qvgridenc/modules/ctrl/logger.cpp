/*
 * Appends time-stamped lines to the log file that the registry names. GetInstance reads the
 * settings once, on first use, and hands the same Logger to later callers, so a changed registry
 * value counts only after a restart. Write opens and closes the file for one line at a time, under
 * a lock that keeps lines of different threads apart.
 */
#include "qvgridenc/logger.h"

#include <cstdio>
#include <ctime>

#include "platform/registry.h"

namespace qvgridenc {
namespace detail {

namespace {
const char kKey[] = "SOFTWARE\\Debug\\qvgridenc";
}  // namespace

boost::shared_ptr<Logger> Logger::FromRegistry() {
  namespace reg = platform::registry;
  const reg::Root root = reg::Root::LocalMachine;
  // An empty path turns logging off whatever the level is.
  if (!reg::KeyExists(root, kKey)) return boost::shared_ptr<Logger>(new Logger(5, ""));
  const auto level = reg::GetDword(root, kKey, "level");
  std::string path = reg::GetString(root, kKey, "log_filename").value_or("");
  if (path.size() > 255) path.clear();  // longer than the value may be: logging stays off
  // Without a level value the limit is 1, so messages of level 2 are dropped.
  return boost::shared_ptr<Logger>(
      new Logger(level ? static_cast<int32_t>(*level) : 1, std::move(path)));
}

boost::shared_ptr<Logger> Logger::GetInstance() {
  static std::mutex mutex;
  static boost::shared_ptr<Logger> instance;
  std::lock_guard lock(mutex);
  if (!instance) instance = FromRegistry();
  return instance;
}

void Logger::Write(int32_t level, const std::string& text) {
  if (path_.empty() || level > level_) return;
  const std::time_t now = std::time(nullptr);
  std::tm local{};
  localtime_r(&now, &local);
  char stamp[40];
  std::snprintf(stamp, sizeof stamp, "[%4d/%02d/%02d %02d:%02d:%02d]", local.tm_year + 1900,
                local.tm_mon + 1, local.tm_mday, local.tm_hour, local.tm_min, local.tm_sec);
  const std::string line = stamp + text + "\n";
  std::lock_guard lock(write_mutex_);
  if (std::FILE* f = std::fopen(path_.c_str(), "a")) {
    std::fwrite(line.data(), 1, line.size(), f);
    std::fclose(f);
  }
}

}  // namespace detail
}  // namespace qvgridenc
