// What the FFmpeg loaders share: finding the file the dynamic loader would take for a library
// and reading its entry points from it, without loading it.
#pragma once

#include <cstddef>
#include <string>

namespace platform::detail {

// The file the loader takes for `soname`: from LD_LIBRARY_PATH, else beside the loaded
// libavutil, which every FFmpeg library of the build shares; empty when neither has it.
std::string LibraryFile(const char* soname);

// Whether the 64-bit shared object in `file` defines every one of `names` among its dynamic
// symbols, read from the file without loading it.
bool DefinesEntryPoints(const std::string& file, const char* const* names, size_t count);

}  // namespace platform::detail
