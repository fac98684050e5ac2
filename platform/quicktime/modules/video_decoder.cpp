#include "video_decoder.h"

#include <sched.h>

#include <algorithm>
#include <cstring>
#include <vector>

extern "C" {
#include <libavformat/avformat.h>
#include <libavutil/opt.h>
#include <libavutil/pixdesc.h>
}

#include "platform/avformat_library.h"
#include "platform/pack422.h"

namespace platform::quicktime::detail {

namespace {

int DecoderThreads() {
  cpu_set_t set;
  CPU_ZERO(&set);
  if (sched_getaffinity(0, sizeof set, &set) != 0) return 1;
  return std::clamp(CPU_COUNT(&set), 1, 16);
}

// 10-bit planar 4:2:2 into packed 8-bit 4:2:2 of the same size, each sample cut to 8 bits by
// (v + add) >> 2, held to 255; the last `tail` lines add `tail_add`, the others `add`. Lines of
// an even number of pixels only.
struct Pack10Rule {
  bool usable = false;
  int add = 0, tail = 0, tail_add = 0;
};

void Pack422From10(const AVFrame* from, bool chroma_first, const Pack10Rule& rule, uint8_t* to,
                   int stride) {
  const int w = from->width, h = from->height;
  const int l = chroma_first ? 1 : 0, c = 1 - l;
  for (int r = 0; r < h; ++r) {
    const auto* y =
        reinterpret_cast<const uint16_t*>(from->data[0] + ptrdiff_t(r) * from->linesize[0]);
    const auto* u =
        reinterpret_cast<const uint16_t*>(from->data[1] + ptrdiff_t(r) * from->linesize[1]);
    const auto* v =
        reinterpret_cast<const uint16_t*>(from->data[2] + ptrdiff_t(r) * from->linesize[2]);
    const int add = r >= h - rule.tail ? rule.tail_add : rule.add;
    uint8_t* o = to + ptrdiff_t(r) * stride;
    int x = 0;
#if defined(__SSE2__)
    const __m128i plus = _mm_set1_epi16(int16_t(add));
    const auto eight = [&](const uint16_t* p) {
      const __m128i s = _mm_adds_epu16(_mm_loadu_si128(reinterpret_cast<const __m128i*>(p)), plus);
      return _mm_srli_epi16(s, 2);
    };
    for (; x + 16 <= w; x += 16, o += 32) {
      const __m128i cb = eight(u + x / 2), cr = eight(v + x / 2);
      platform::StorePacked422x16(_mm_packus_epi16(eight(y + x), eight(y + x + 8)),
                                  _mm_packus_epi16(cb, cb), _mm_packus_epi16(cr, cr), chroma_first,
                                  o);
    }
#endif
    const auto cut = [add](uint16_t s) { return uint8_t(std::min((s + add) >> 2, 255)); };
    for (; x + 1 < w; x += 2, o += 4) {
      o[l] = cut(y[x]);
      o[c] = cut(u[x / 2]);
      o[l + 2] = cut(y[x + 1]);
      o[c + 2] = cut(v[x / 2]);
    }
  }
}

// How the general scaler cuts 10-bit 4:2:2 to packed 8 bits on this machine, read from its
// answer for a probe picture of values across the 10-bit range: its vector code truncates and
// its plain code, which it keeps for a picture's last lines, rounds. Unusable when a line of
// the answer follows neither rule, so the scaler itself goes on serving.
Pack10Rule ProbePack10Rule(AVPixelFormat format) {
  constexpr int kW = 258, kH = 8;
  Pack10Rule rule;
  AVFrame* in = av_frame_alloc();
  SwsContext* sws = sws_getContext(kW, kH, AV_PIX_FMT_YUV422P10LE, kW, kH, format, SWS_BICUBIC,
                                   nullptr, nullptr, nullptr);
  if (in && sws) {
    in->width = kW;
    in->height = kH;
    in->format = AV_PIX_FMT_YUV422P10LE;
    if (av_frame_get_buffer(in, 0) == 0) {
      for (int p = 0; p < 3; ++p)
        for (int r = 0; r < kH; ++r) {
          auto* line = reinterpret_cast<uint16_t*>(in->data[p] + ptrdiff_t(r) * in->linesize[p]);
          for (int x = 0; x < (p ? kW / 2 : kW); ++x)
            line[x] = uint16_t((x * 37 + r * 11 + p * 5) % 1024);
        }
      std::vector<uint8_t> theirs(size_t(kW) * 2 * kH), ours(theirs.size());
      uint8_t* planes[4] = {theirs.data(), nullptr, nullptr, nullptr};
      int strides[4] = {kW * 2, 0, 0, 0};
      sws_scale(sws, in->data, in->linesize, 0, kH, planes, strides);
      // The rule of each line: 0 truncated, 2 rounded, -1 neither.
      int lines[kH];
      for (int r = 0; r < kH; ++r) {
        lines[r] = -1;
        for (int add : {0, 2}) {
          Pack10Rule one{true, add, 0, add};
          Pack422From10(in, format == AV_PIX_FMT_UYVY422, one, ours.data(), kW * 2);
          const size_t at = size_t(r) * kW * 2;
          if (std::memcmp(ours.data() + at, theirs.data() + at, size_t(kW) * 2) == 0)
            lines[r] = add;
        }
      }
      int tail = 0;
      while (tail < kH && lines[kH - 1 - tail] == lines[kH - 1] && lines[kH - 1] != lines[0])
        ++tail;
      rule = {true, lines[0], tail, lines[kH - 1]};
      for (int r = 0; r < kH; ++r)
        if (lines[r] != (r >= kH - tail ? rule.tail_add : rule.add) || lines[r] < 0)
          rule.usable = false;
      // Last lines of their own over most of the probe would say nothing of a taller picture.
      if (tail > kH / 2) rule.usable = false;
    }
  }
  sws_freeContext(sws);
  av_frame_free(&in);
  return rule;
}

// The scaler's two packed orders are written by different code.
const Pack10Rule& Pack10(AVPixelFormat format) {
  static const Pack10Rule yuyv = ProbePack10Rule(AV_PIX_FMT_YUYV422);
  static const Pack10Rule uyvy = ProbePack10Rule(AV_PIX_FMT_UYVY422);
  return format == AV_PIX_FMT_UYVY422 ? uyvy : yuyv;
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
  const bool packed = format == AV_PIX_FMT_YUYV422 || format == AV_PIX_FMT_UYVY422;
  if (packed && from->format == AV_PIX_FMT_YUV422P10LE && from->width == width &&
      from->height == height && width % 2 == 0 && stride > 0 && Pack10(format).usable) {
    Pack422From10(from, format == AV_PIX_FMT_UYVY422, Pack10(format), to, stride);
    return true;
  }
  // An interlaced picture with chroma on fewer lines than luma (4:2:0) is converted field by
  // field: its chroma lines alternate fields, and converted as one picture each line would
  // take colour from the other field too, which shows on anything that moves.
  const AVPixFmtDescriptor* d = av_pix_fmt_desc_get(AVPixelFormat(from->format));
  const bool fields = from->interlaced_frame && d && d->log2_chroma_h > 0 &&
                      !(d->flags & AV_PIX_FMT_FLAG_HWACCEL) && from->buf[0] &&
                      from->width == width && from->height == height && height % 4 == 0;
  const int lines = fields ? height / 2 : height;
  if (!sws_ || from_width_ != from->width || from_height_ != lines ||
      from_format_ != from->format || width_ != width || height_ != lines || format_ != format) {
    sws_freeContext(sws_);
    sws_ = sws_alloc_context();
    if (!sws_) return false;
    av_opt_set_int(sws_, "srcw", from->width, 0);
    av_opt_set_int(sws_, "srch", fields ? lines : from->height, 0);
    av_opt_set_int(sws_, "src_format", from->format, 0);
    av_opt_set_int(sws_, "dstw", width, 0);
    av_opt_set_int(sws_, "dsth", lines, 0);
    av_opt_set_int(sws_, "dst_format", format, 0);
    av_opt_set_int(sws_, "sws_flags", SWS_BICUBIC, 0);
    av_opt_set_int(sws_, "threads", DecoderThreads(), 0);
    if (sws_init_context(sws_, nullptr, nullptr) < 0) {
      sws_freeContext(sws_);
      sws_ = nullptr;
      return false;
    }
    from_width_ = from->width;
    from_height_ = fields ? lines : from->height;
    from_format_ = from->format;
    width_ = width;
    height_ = lines;
    format_ = format;
  }
  bool ok = true;
  for (int f = 0; f < (fields ? 2 : 1) && ok; ++f) {
    AVFrame* in = fields ? av_frame_alloc() : nullptr;
    AVFrame* out = av_frame_alloc();
    // A field is every other line of each plane: the same buffers, twice the line pitch.
    ok = out && (!fields || (in && av_frame_ref(in, from) == 0));
    if (ok && fields) {
      in->height = lines;
      for (int c = 0; c < AV_NUM_DATA_POINTERS && in->data[c]; ++c) {
        in->data[c] += f * in->linesize[c];
        in->linesize[c] *= 2;
      }
    }
    if (ok) {
      out->width = width;
      out->height = lines;
      out->format = format;
      out->data[0] = to + ptrdiff_t(f) * stride;
      out->linesize[0] = fields ? 2 * stride : stride;
      // The picture's memory stays its owner's: the frame only borrows it.
      out->buf[0] = av_buffer_create(
          to, 1, [](void*, uint8_t*) {}, nullptr, 0);
      ok = out->buf[0] && sws_scale_frame(sws_, out, fields ? in : from) >= 0;
    }
    av_frame_free(&in);
    av_frame_free(&out);
  }
  return ok;
}

}  // namespace platform::quicktime::detail
