// DVD LPCM packing.
#include <cstdint>

#include "unavailable.h"

XQEMPEG_UNAVAILABLE(xqempeg_pae_initialize)
XQEMPEG_UNAVAILABLE(xqempeg_pae_encode)
#ifndef XQEMPEG_WITHOUT_PAE_DEINITIALIZE  // the incomplete module the binding tests load
XQEMPEG_UNAVAILABLE(xqempeg_pae_deinitialize)
#endif
