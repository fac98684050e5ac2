// The block of named shared memory a host export module hands the program in plug-in mode
// ("/ParamExMMF:<name>"): its size in bytes at offset 0, the parameter block from offset 32;
// on finishing the program writes 1 at offset 0 and the job text from offset 32.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

namespace tv3app {

inline constexpr size_t kHostBlockHeader = 32;

// The shared-memory object a mapping name stands for: private to the user, never a path.
std::string HostBlockObjectName(const std::string& mapping);

// A copy of the parameter block (from offset 32), bounded by both the size word and the
// block's real size, with a terminating zero added after it. False when the block is missing.
bool ReadHostParameters(const std::string& mapping, std::vector<uint8_t>* out);

enum class HostResult { Written, TooLong, NoBlock };
// Writes the result when the text, its zero and the header fit within the size word and the
// block's real size; otherwise leaves the block unchanged.
HostResult WriteHostResult(const std::string& mapping, const std::string& text);

}  // namespace tv3app
