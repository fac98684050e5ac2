// Waiting on one descriptor within a time limit, whatever signals interrupt the wait.
#pragma once

#include <chrono>

namespace platform {

// Waits up to `limit` for `events` (poll's, e.g. POLLIN) on `fd`. True once they are there, or
// the peer hung up or the descriptor failed (the next call then says why); false on time-out.
bool WaitForDescriptor(int fd, short events, std::chrono::milliseconds limit);

}  // namespace platform
