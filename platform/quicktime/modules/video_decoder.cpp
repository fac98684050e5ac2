#include "video_decoder.h"

#include <sched.h>

#include <algorithm>
#include <cstring>

extern "C" {
#include <libavformat/avformat.h>
#include <libavutil/opt.h>
}

#include "platform/avformat_library.h"

namespace platform::quicktime::detail {

namespace {

int DecoderThreads() {
  cpu_set_t set;
  CPU_ZERO(&set);
  if (sched_getaffinity(0, sizeof set, &set) != 0) return 1;
  return std::clamp(CPU_COUNT(&set), 1, 16);
}

}  // namespace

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
  // Slice threads on the processors this process may use: a picture still comes out for each
  // one put in, as with one thread, with the same bytes.
  ctx->thread_count = DecoderThreads();
  ctx->thread_type = FF_THREAD_SLICE;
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

PictureScaler::~PictureScaler() {
  sws_freeContext(sws_);
}

bool PictureScaler::Scale(const AVFrame* from, int width, int height, AVPixelFormat format,
                          uint8_t* to, int stride) {
  if (!sws_ || from_width_ != from->width || from_height_ != from->height ||
      from_format_ != from->format || width_ != width || height_ != height || format_ != format) {
    sws_freeContext(sws_);
    sws_ = sws_alloc_context();
    if (!sws_) return false;
    av_opt_set_int(sws_, "srcw", from->width, 0);
    av_opt_set_int(sws_, "srch", from->height, 0);
    av_opt_set_int(sws_, "src_format", from->format, 0);
    av_opt_set_int(sws_, "dstw", width, 0);
    av_opt_set_int(sws_, "dsth", height, 0);
    av_opt_set_int(sws_, "dst_format", format, 0);
    av_opt_set_int(sws_, "sws_flags", SWS_BICUBIC, 0);
    av_opt_set_int(sws_, "threads", DecoderThreads(), 0);
    if (sws_init_context(sws_, nullptr, nullptr) < 0) {
      sws_freeContext(sws_);
      sws_ = nullptr;
      return false;
    }
    from_width_ = from->width;
    from_height_ = from->height;
    from_format_ = from->format;
    width_ = width;
    height_ = height;
    format_ = format;
  }
  AVFrame* out = av_frame_alloc();
  if (!out) return false;
  out->width = width;
  out->height = height;
  out->format = format;
  out->data[0] = to;
  out->linesize[0] = stride;
  // The picture's memory stays its owner's: the frame only borrows it.
  out->buf[0] = av_buffer_create(
      to, 1, [](void*, uint8_t*) {}, nullptr, 0);
  const int r = out->buf[0] ? sws_scale_frame(sws_, out, from) : -1;
  av_frame_free(&out);
  return r >= 0;
}

}  // namespace platform::quicktime::detail
