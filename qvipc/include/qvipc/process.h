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

#include <functional>
#include <thread>

namespace qvipc {

// Calls `on_end` once, on its own thread, when process `pid` ends (at once when it is already
// gone). Destroying the watch stops it; `on_end` is not called after the destructor returns.
class ProcessWatch {
 public:
  ProcessWatch(pid_t pid, std::function<void()> on_end);
  // The same for the process that `process_fd` (a pidfd, which the watch takes over) refers to:
  // for a process that is not this one's child, whose id may be reused once it has ended.
  struct ProcessFd {
    int fd;
  };
  ProcessWatch(ProcessFd process_fd, std::function<void()> on_end);
  ~ProcessWatch();
  ProcessWatch(const ProcessWatch&) = delete;
  ProcessWatch& operator=(const ProcessWatch&) = delete;

 private:
  int process_fd_ = -1, stop_fd_ = -1;
  std::function<void()> on_end_;
  std::thread thread_;
};

}  // namespace qvipc
