/*
 * Waits with poll until a descriptor is ready or the time limit has passed.
 */
#include "platform/descriptor_wait.h"

#include <poll.h>

#include <cerrno>

namespace platform {

bool WaitForDescriptor(int fd, short events, std::chrono::milliseconds limit) {
  const auto until = std::chrono::steady_clock::now() + limit;
  for (;;) {
    // Worked out again on each pass, so interrupted polls do not lengthen the wait.
    const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(
        until - std::chrono::steady_clock::now());
    if (left.count() < 0) return false;
    pollfd p{fd, events, 0};
    const int r = poll(&p, 1, int(left.count()));
    // A hang-up or error counts as ready too.
    if (r > 0) return (p.revents & (events | POLLHUP | POLLERR)) != 0;
    if (r == 0 || errno != EINTR) return false;
  }
}

}  // namespace platform
