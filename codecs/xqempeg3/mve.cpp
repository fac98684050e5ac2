// MPEG-2 video encoding.
#include <cstdint>

#include "unavailable.h"

XQEMPEG_UNAVAILABLE(xqempeg_mve_initialize)
XQEMPEG_UNAVAILABLE(xqempeg_mve_encode)
XQEMPEG_UNAVAILABLE(xqempeg_mve_deinitialize)

extern "C" __attribute__((visibility("default"))) void xqempeg_mve_convert(uintptr_t, uintptr_t,
                                                                           uintptr_t, uintptr_t,
                                                                           uintptr_t, uintptr_t,
                                                                           uintptr_t, uintptr_t) {
  xqempeg3::Unavailable("xqempeg_mve_convert");
}
