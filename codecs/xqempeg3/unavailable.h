// Families of the module that are not built yet answer with a clear failure.
#pragma once

#include <cstdio>

namespace xqempeg3 {

inline void* Unavailable(const char* name) {
  std::fprintf(stderr, "xqempeg3: %s is not available in this build.\n", name);
  return nullptr;
}

}  // namespace xqempeg3

#define XQEMPEG_UNAVAILABLE(name)                                       \
  extern "C" __attribute__((visibility("default"))) void* name(void*) { \
    return xqempeg3::Unavailable(#name);                                \
  }
