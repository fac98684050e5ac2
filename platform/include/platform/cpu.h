// The processor cores a run may use.
#pragma once

namespace platform {

// The cores this process may run on, counted from its CPU affinity (a process pinned with
// taskset has fewer than the machine); at least 1.
int AllowedCores();

}  // namespace platform
