// The libavcodec video decoder both the decompression sessions and the stepped movies use.
// Private to the layer.
#pragma once

#include "platform/quicktime/movie.h"

extern "C" {
#include <libavcodec/avcodec.h>
#include <libswscale/swscale.h>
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

// The scaler that writes decoded pictures into the output format, kept from picture to picture
// and made again when the pictures or the output change. It runs on the processors the
// decoder's threads use, in bands of the picture, with the bytes of one thread. 10-bit 4:2:2
// into packed 4:2:2 of the same size is packed by a loop of ours with the scaler's bytes.
class PictureScaler {
 public:
  PictureScaler() = default;
  ~PictureScaler();
  PictureScaler(const PictureScaler&) = delete;
  PictureScaler& operator=(const PictureScaler&) = delete;
  // Scales `from` into a picture of width x height in `format` at `to`, rows `stride` bytes
  // apart; false when the scaler cannot be made or fails.
  bool Scale(const AVFrame* from, int width, int height, AVPixelFormat format, uint8_t* to,
             int stride);

 private:
  SwsContext* sws_ = nullptr;
  int from_width_ = 0, from_height_ = 0, from_format_ = -1;
  int width_ = 0, height_ = 0, format_ = -1;
};

}  // namespace platform::quicktime::detail
