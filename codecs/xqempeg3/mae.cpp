// MPEG audio Layer II encoding.
#include <cstdint>

#include "unavailable.h"

XQEMPEG_UNAVAILABLE(xqempeg_mae_initialize)
XQEMPEG_UNAVAILABLE(xqempeg_mae_encode)
XQEMPEG_UNAVAILABLE(xqempeg_mae_deinitialize)
