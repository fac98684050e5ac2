// The libavcodec video decoder both the decompression sessions and the stepped movies use.
// Private to the layer.
#pragma once

#include "platform/quicktime/movie.h"

extern "C" {
#include <libavcodec/avcodec.h>
}

namespace platform::quicktime::detail {

// The libav pixel format of an output pixel format; AV_PIX_FMT_NONE when it is not offered.
AVPixelFormat OutputFormat(OSType f);

// Opens the decoder of an image description: the codec context (with the description's codec
// extension as extradata), a frame and a packet. gamma gets the description's gamma when it
// has one. Returns paramErr for a description that does not parse, noCodecErr when no decoder
// reads it, memFullErr and codecErr when the decoder cannot be set up.
OSErr OpenVideoDecoder(const SampleDescription& desc, AVCodecContext*& ctx, AVFrame*& frame,
                       AVPacket*& packet, double& gamma);

}  // namespace platform::quicktime::detail
