// libavcodec, loaded the first time a codec is looked up or opened rather than with the module
// that calls it. The modules that use it link tv3avcodec instead of the library: it defines
// the library's entry points they call (hidden within each module), each passing the call on
// to the loaded library. Without the library they answer as the library does when it has no
// such codec: no codec, no context or packet, or AVERROR(ENOSYS).
#pragma once

#include <string>

namespace platform {

// Whether the library is there with the entry points, read from its file without loading it
// (it maps some fifty libraries of its own); by loading it where the file is not found.
bool AvcodecInstalled();
// Why the library could not be loaded; empty when it is loaded (this loads it).
std::string AvcodecError();

}  // namespace platform
