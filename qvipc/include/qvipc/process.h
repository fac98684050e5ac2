// Identity of a running process that survives the reuse of its id: the id with its start time.
#pragma once

#include <sys/types.h>

#include <cstdint>
#include <optional>

namespace qvipc {

// The start time of process `pid` in clock ticks since boot (field 22 of /proc/<pid>/stat), or
// nothing when no such process runs.
std::optional<uint64_t> ProcessStartTime(pid_t pid);

}  // namespace qvipc
