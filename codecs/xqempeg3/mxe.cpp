// Program-stream multiplexing.
#include <cstdint>

#include "unavailable.h"

XQEMPEG_UNAVAILABLE(xqempeg_mxe_initialize)
XQEMPEG_UNAVAILABLE(xqempeg_mxe_encode)
XQEMPEG_UNAVAILABLE(xqempeg_mxe_deinitialize)
