// What the FFmpeg loaders share: loading a library, and finding the file the dynamic loader
// would take for it and reading its entry points from that, without loading it.
#pragma once

#include <cstddef>
#include <string>

namespace platform::detail {

// The library, loaded for the life of the process: what is made with it may outlive any one
// caller. Null when it cannot be loaded, and `error` says why.
void* OpenLibrary(const char* soname, std::string* error);

// The file the loader takes for `soname`: from LD_LIBRARY_PATH, else beside the loaded
// libavutil, which every FFmpeg library of the build shares; empty when neither has it.
std::string LibraryFile(const char* soname);

// Whether the 64-bit shared object in `file` defines every one of `names` among its dynamic
// symbols, read from the file without loading it.
bool DefinesEntryPoints(const std::string& file, const char* const* names, size_t count);

}  // namespace platform::detail
