/*
 * Writes debug text where an environment variable says: nowhere if unset or empty, stderr for "-",
 * otherwise appended to that file.
 */
#include "platform/debug_output.h"

#include <cstdio>
#include <cstdlib>
#include <mutex>

namespace platform {

void DebugOutput(const std::string& text) {
  static std::mutex mutex;
  std::lock_guard<std::mutex> lock(mutex);
  const char* path = std::getenv("TRANSVUE_DEBUG_OUTPUT");
  if (!path || !*path) return;
  if (std::string(path) == "-") {
    std::fwrite(text.data(), 1, text.size(), stderr);
    return;
  }
  // A file that cannot be opened loses the text silently.
  if (FILE* f = std::fopen(path, "ab")) {
    std::fwrite(text.data(), 1, text.size(), f);
    std::fclose(f);
  }
}

}  // namespace platform
