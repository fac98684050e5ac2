// The folder shared-memory sections are made in.
#pragma once

#include <cstdint>
#include <optional>

namespace platform {

// The free bytes of /dev/shm: a tmpfs whose size is set apart from the machine's memory, small
// in a container. None when it cannot be read.
std::optional<uint64_t> SharedMemoryRoom();

}  // namespace platform
