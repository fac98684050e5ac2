/*
 * Counts the cores the calling thread may run on, or 1 on failure.
 */
#include "platform/cpu.h"

#include <sched.h>

namespace platform {

int AllowedCores() {
  cpu_set_t set;
  CPU_ZERO(&set);
  if (sched_getaffinity(0, sizeof set, &set) != 0) return 1;
  const int n = CPU_COUNT(&set);
  return n > 0 ? n : 1;
}

}  // namespace platform
