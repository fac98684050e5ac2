/*
 * Reads a process's start time, which tells it from a later process given the same id, and calls a
 * function when a watched process ends. The watch thread polls the process's pidfd beside an
 * eventfd that the destructor writes to, so it finishes either by calling on_end or by being
 * stopped.
 */
#include "qvipc/process.h"

#include <poll.h>
#include <sys/eventfd.h>
#include <sys/syscall.h>
#include <unistd.h>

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

ProcessWatch::ProcessWatch(pid_t pid, std::function<void()> on_end)
    : ProcessWatch(ProcessFd{pid > 0 ? int(syscall(SYS_pidfd_open, pid, 0)) : -1},
                   std::move(on_end)) {}

ProcessWatch::ProcessWatch(ProcessFd process_fd, std::function<void()> on_end)
    : process_fd_(process_fd.fd), on_end_(std::move(on_end)) {
  stop_fd_ = eventfd(0, EFD_CLOEXEC);
  thread_ = std::thread([this] {
    // No such process (or no way to watch it): it counts as ended.
    if (process_fd_ >= 0 && stop_fd_ >= 0) {
      pollfd fds[2] = {{process_fd_, POLLIN, 0}, {stop_fd_, POLLIN, 0}};
      while (poll(fds, 2, -1) < 0) {
      }
      // A stop wins when both descriptors are ready: on_end is not called then.
      if (fds[1].revents) return;
    }
    // Runs on the watch thread, so on_end must not destroy this object: the destructor would join
    // its own thread.
    on_end_();
  });
}

ProcessWatch::~ProcessWatch() {
  if (stop_fd_ >= 0) {
    const uint64_t one = 1;
    if (write(stop_fd_, &one, sizeof one) != sizeof one) {
    }
  }
  // Joined before the descriptors are closed, as the thread may still be polling them.
  thread_.join();
  if (process_fd_ >= 0) close(process_fd_);
  if (stop_fd_ >= 0) close(stop_fd_);
}

}  // namespace qvipc
