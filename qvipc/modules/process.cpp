#include "qvipc/process.h"

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>

namespace qvipc {

std::optional<uint64_t> ProcessStartTime(pid_t pid) {
  if (pid <= 0) return std::nullopt;
  const std::string path = "/proc/" + std::to_string(pid) + "/stat";
  FILE* f = std::fopen(path.c_str(), "re");
  if (!f) return std::nullopt;
  char buf[1024];
  const size_t n = std::fread(buf, 1, sizeof buf - 1, f);
  std::fclose(f);
  buf[n] = 0;
  // The command name (field 2) is in parentheses and may itself hold blanks and parentheses.
  const char* p = std::strrchr(buf, ')');
  if (!p) return std::nullopt;
  ++p;
  // Fields 3 to 21 follow, then the start time.
  for (int field = 3; field <= 22; ++field) {
    while (*p == ' ') ++p;
    if (!*p) return std::nullopt;
    if (field == 22) {
      char* end = nullptr;
      const unsigned long long v = std::strtoull(p, &end, 10);
      if (end == p) return std::nullopt;
      return uint64_t(v);
    }
    while (*p && *p != ' ') ++p;
  }
  return std::nullopt;
}

}  // namespace qvipc
