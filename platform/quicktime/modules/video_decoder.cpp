#include "video_decoder.h"

#include <cstring>

extern "C" {
#include <libavformat/avformat.h>
}

#include "platform/avformat_library.h"

namespace platform::quicktime::detail {

AVPixelFormat OutputFormat(OSType f) {
  switch (f) {
    case FourCC("2vuy"):
      return AV_PIX_FMT_UYVY422;
    case FourCC("yuvs"):
      return AV_PIX_FMT_YUYV422;
    case FourCC("BGRA"):
      return AV_PIX_FMT_BGRA;
    default:
      return AV_PIX_FMT_NONE;
  }
}

OSErr OpenVideoDecoder(const SampleDescription& desc, AVCodecContext*& ctx, AVFrame*& frame,
                       AVPacket*& packet, double& gamma) {
  ImageDescription image;
  if (!ParseImageDescription(desc, image)) return paramErr;
  const OSType c = image.cType;
  const AVCodec* codec = avcodec_find_decoder(platform::MovVideoCodecId(c));
  if (!codec) return noCodecErr;
  ctx = avcodec_alloc_context3(codec);
  frame = av_frame_alloc();
  packet = av_packet_alloc();
  if (!ctx || !frame || !packet) return memFullErr;
  ctx->codec_tag = MKTAG(char(c >> 24), char(c >> 16), char(c >> 8), char(c));
  ctx->width = image.width;
  ctx->height = image.height;
  ctx->bits_per_coded_sample = image.depth;
  ctx->thread_count = 1;
  for (OSType ext : {FourCC("avcC"), FourCC("hvcC"), FourCC("glbl")}) {
    std::vector<uint8_t> bytes;
    if (GetImageDescriptionExtension(desc, ext, 1, bytes) == noErr && !bytes.empty()) {
      ctx->extradata = static_cast<uint8_t*>(av_mallocz(bytes.size() + 64));
      if (!ctx->extradata) return memFullErr;
      std::memcpy(ctx->extradata, bytes.data(), bytes.size());
      ctx->extradata_size = int(bytes.size());
      break;
    }
  }
  std::vector<uint8_t> gama;
  if (GetImageDescriptionExtension(desc, FourCC("gama"), 1, gama) == noErr && gama.size() >= 4)
    gamma = (uint32_t(gama[0]) << 24 | uint32_t(gama[1]) << 16 | uint32_t(gama[2]) << 8 | gama[3]) /
            65536.0;
  return avcodec_open2(ctx, codec, nullptr) == 0 ? noErr : codecErr;
}

}  // namespace platform::quicktime::detail
