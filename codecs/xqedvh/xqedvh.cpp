// Our DV codec module, loaded by path where the callers expect "xqedvh.dll". It answers the
// information call from the frame's own DIF headers and decodes through libavcodec's DV
// decoder into packed 4:2:2 (Y0 Cb Y1 Cr) or BGRA. Every call is bounded by the frame bytes
// and the destination size the caller passes: a frame shorter than its format needs, or a
// destination that does not hold exactly the decoded picture, is refused, never over-read or
// over-written. The status word the callers hand back in the flags word is not needed: the
// frame's headers say everything the decode needs.
#include <cstdint>
#include <cstring>
#include <map>
#include <memory>
#include <mutex>
#include <new>
#include <tuple>
#include <vector>

#include "platform/chroma_up.h"
#include "qvdv/xqedvh_abi.h"

extern "C" {
#include <libavcodec/avcodec.h>
#include <libavcodec/dv_profile.h>
#include <libavutil/cpu.h>
#include <libavutil/frame.h>
#include <libavutil/opt.h>
#include <libswscale/swscale.h>
}

namespace {

using namespace qvdv;

// The first pack with this header in the VAUX blocks of the first DIF sequence; null when none.
const uint8_t* FindVauxPack(const uint8_t* frame, size_t size, uint8_t header) {
  for (size_t b = 0; b < 3; ++b)
    for (size_t k = 0; k < 15; ++k) {
      const size_t at = 240 + 80 * b + 3 + 5 * k;
      if (at + 5 > size) return nullptr;
      if (frame[at] == header) return frame + at;
    }
  return nullptr;
}

// The format code, or 0 for a frame outside what we decode.
uint32_t FormatCode(const AVDVProfile& p, const uint8_t* frame) {
  const uint32_t apt = frame[4] & 7u;
  switch (p.video_stype) {
    case 0x0:
      return apt == 0 ? 17 : 18;
    case 0x4:
      return 32;
    case 0x14:
      return p.dsf ? 51 : 50;
    case 0x18:
      return p.dsf ? 53 : 52;
    default:
      return 0;
  }
}

// The profile of a frame whose bytes are all present; null otherwise.
const AVDVProfile* Profile(const uint8_t* frame, uintptr_t bytes) {
  if (!frame || bytes < 80 * 6) return nullptr;
  const AVDVProfile* p =
      av_dv_frame_profile(nullptr, frame, unsigned(bytes > 0x7FFFFFFF ? 0x7FFFFFFF : bytes));
  if (!p || uintptr_t(p->frame_size) > bytes || !FormatCode(*p, frame)) return nullptr;
  return p;
}

uint32_t StatusWord(const AVDVProfile& p, const uint8_t* frame) {
  uint32_t status = FormatCode(p, frame);
  status |= p.dsf ? kXqedvhSystem625 : kXqedvhSystem525;
  if (p.video_stype == 0x14) status |= kXqedvhTopFieldFirst;
  if (const uint8_t* vsc = FindVauxPack(frame, size_t(p.frame_size), 0x61)) {
    const uint32_t disp = vsc[2] & 7u;
    if (disp == 2 || ((frame[4] & 7) == 0 && disp == 7)) status |= kXqedvhWide;
  }
  return status;
}

// libswscale pads its filters to four taps where it has x86 vector scalers.
int FilterAlign() {
  return (av_get_cpu_flags() & AV_CPU_FLAG_MMX) ? 4 : 1;
}

// The 4:1:1 pictures of 525-line DV into packed 4:2:2 by our own lines, where a probe picture
// of the size shows they give the bytes of libswscale's bicubic scaler as the decoder sets it
// up (at a fraction of its time); null where they do not. `nearest_last` is how many of a
// picture's last lines round to nearest.
std::unique_ptr<platform::Pack411> ProbePack411(int width, int height, int threads,
                                                int* nearest_last) {
  const int cw = width / 4;
  if (width % 4 || height < 4) return nullptr;
  std::vector<uint8_t> y(size_t(width) * height), cb(size_t(cw) * height), cr(cb.size());
  uint32_t seed = 0x2545f491u;
  const auto next = [&] { return uint8_t((seed = seed * 1664525u + 1013904223u) >> 24); };
  // Noise, and extremes where the filter overshoots both ways.
  for (size_t i = 0; i < cb.size(); ++i) {
    const bool extreme = i / size_t(cw) % 2 == 1;
    cb[i] = extreme ? ((next() & 1) ? 255 : 0) : next();
    cr[i] = extreme ? ((next() & 1) ? 0 : 255) : next();
  }
  for (uint8_t& v : y) v = next();
  std::vector<uint8_t> theirs(size_t(width) * 2 * height), ours(theirs.size());
  SwsContext* c = sws_alloc_context();
  if (!c) return nullptr;
  av_opt_set_int(c, "srcw", width, 0);
  av_opt_set_int(c, "srch", height, 0);
  av_opt_set_int(c, "src_format", AV_PIX_FMT_YUV411P, 0);
  av_opt_set_int(c, "dstw", width, 0);
  av_opt_set_int(c, "dsth", height, 0);
  av_opt_set_int(c, "dst_format", AV_PIX_FMT_YUYV422, 0);
  av_opt_set_int(c, "sws_flags", SWS_BICUBIC, 0);
  av_opt_set_int(c, "threads", threads, 0);
  bool scaled = false;
  if (sws_init_context(c, nullptr, nullptr) >= 0) {
    const uint8_t* sp[4] = {y.data(), cb.data(), cr.data(), nullptr};
    const int ss[4] = {width, cw, cw, 0};
    uint8_t* dp[4] = {theirs.data(), nullptr, nullptr, nullptr};
    const int ds[4] = {width * 2, 0, 0, 0};
    scaled = sws_scale(c, sp, ss, 0, height, dp, ds) == height;
  }
  sws_freeContext(c);
  if (!scaled) return nullptr;
  auto pack = std::make_unique<platform::Pack411>();
  if (!pack->Init(width, FilterAlign(), platform::BestChromaUpForm())) return nullptr;
  for (int last : {2, 0, height}) {
    for (int l = 0; l < height; ++l)
      pack->Line(y.data() + size_t(l) * width, cb.data() + size_t(l) * cw,
                 cr.data() + size_t(l) * cw, l >= height - last,
                 ours.data() + size_t(l) * width * 2);
    if (ours == theirs) {
      *nearest_last = last;
      return pack;
    }
  }
  return nullptr;
}

// The probe's answer is the same for every decoder of a size in the process: it is found once.
std::unique_ptr<platform::Pack411> OurPack411(int width, int height, int threads,
                                              int* nearest_last) {
  static std::mutex m;
  static std::map<std::tuple<int, int, int>, int> found;  // -1 where ours does not serve
  std::lock_guard lock(m);
  const auto key = std::make_tuple(width, height, threads);
  if (const auto at = found.find(key); at != found.end()) {
    if (at->second < 0) return nullptr;
    auto pack = std::make_unique<platform::Pack411>();
    if (!pack->Init(width, FilterAlign(), platform::BestChromaUpForm())) return nullptr;
    *nearest_last = at->second;
    return pack;
  }
  auto pack = ProbePack411(width, height, threads, nearest_last);
  found[key] = pack ? *nearest_last : -1;
  return pack;
}

class Decoder {
 public:
  explicit Decoder(int threads) : threads_(threads < 1 ? 1 : threads) {}
  ~Decoder() {
    sws_freeContext(sws_);
    avcodec_free_context(&ctx_);
    av_frame_free(&frame_);
    av_packet_free(&packet_);
  }
  Decoder(const Decoder&) = delete;
  Decoder& operator=(const Decoder&) = delete;

  uint32_t Decode(const uintptr_t w[8]) {
    const auto* frame = reinterpret_cast<const uint8_t*>(w[1]);
    auto* destination = reinterpret_cast<uint8_t*>(w[2]);
    const uintptr_t row_bytes = w[3], bpp = w[4], format = w[5];
    const AVDVProfile* p = Profile(frame, w[6]);
    if (!p) return frame && w[6] < kXqedvhMaxFrameSize ? kXqedvhShortFrame : kXqedvhDecodeFailed;
    AVPixelFormat out;
    if (format == kXqedvhYuv422 && bpp == 2)
      out = AV_PIX_FMT_YUYV422;
    else if (format == kXqedvhBgra && bpp == 4)
      out = AV_PIX_FMT_BGRA;
    else
      return kXqedvhBadFormat;
    const uintptr_t width = uintptr_t(p->width), height = uintptr_t(p->height);
    if (!destination || row_bytes < width * bpp || row_bytes > 0x7FFFFFFF ||
        w[7] != row_bytes * height)
      return kXqedvhBadDestination;
    if (!Open()) return kXqedvhDecodeFailed;
    if (av_new_packet(packet_, p->frame_size) < 0) return kXqedvhDecodeFailed;
    std::memcpy(packet_->data, frame, size_t(p->frame_size));
    int err = avcodec_send_packet(ctx_, packet_);
    av_packet_unref(packet_);
    if (err < 0 || avcodec_receive_frame(ctx_, frame_) < 0) return kXqedvhDecodeFailed;
    uint32_t result = kXqedvhOk;
    if (uintptr_t(frame_->width) != width || uintptr_t(frame_->height) != height) {
      result = kXqedvhBadDestination;
    } else {
      if (!Scale(out, destination, int(row_bytes))) result = kXqedvhDecodeFailed;
    }
    av_frame_unref(frame_);
    return result;
  }

 private:
  // The picture into the caller's memory; the scaler runs on the decoder's threads, in bands of
  // the picture, with the bytes one thread gives.
  bool Scale(AVPixelFormat format, uint8_t* destination, int row_bytes) {
    if (format == AV_PIX_FMT_YUYV422 && frame_->format == AV_PIX_FMT_YUV411P) {
      if (pack_width_ != frame_->width || pack_height_ != frame_->height) {
        pack_ = OurPack411(frame_->width, frame_->height, threads_, &nearest_last_);
        pack_width_ = frame_->width;
        pack_height_ = frame_->height;
      }
      if (pack_) {
        for (int l = 0; l < frame_->height; ++l)
          pack_->Line(frame_->data[0] + ptrdiff_t(l) * frame_->linesize[0],
                      frame_->data[1] + ptrdiff_t(l) * frame_->linesize[1],
                      frame_->data[2] + ptrdiff_t(l) * frame_->linesize[2],
                      l >= frame_->height - nearest_last_, destination + ptrdiff_t(l) * row_bytes);
        return true;
      }
    }
    if (!sws_ || sws_width_ != frame_->width || sws_height_ != frame_->height ||
        sws_from_ != frame_->format || sws_to_ != format) {
      sws_freeContext(sws_);
      sws_ = sws_alloc_context();
      if (!sws_) return false;
      av_opt_set_int(sws_, "srcw", frame_->width, 0);
      av_opt_set_int(sws_, "srch", frame_->height, 0);
      av_opt_set_int(sws_, "src_format", frame_->format, 0);
      av_opt_set_int(sws_, "dstw", frame_->width, 0);
      av_opt_set_int(sws_, "dsth", frame_->height, 0);
      av_opt_set_int(sws_, "dst_format", format, 0);
      av_opt_set_int(sws_, "sws_flags", SWS_BICUBIC, 0);
      av_opt_set_int(sws_, "threads", threads_, 0);
      if (sws_init_context(sws_, nullptr, nullptr) < 0) {
        sws_freeContext(sws_);
        sws_ = nullptr;
        return false;
      }
      sws_width_ = frame_->width;
      sws_height_ = frame_->height;
      sws_from_ = frame_->format;
      sws_to_ = format;
    }
    AVFrame* to = av_frame_alloc();
    if (!to) return false;
    to->width = frame_->width;
    to->height = frame_->height;
    to->format = format;
    to->data[0] = destination;
    to->linesize[0] = row_bytes;
    // The memory stays the caller's: the frame only borrows it.
    to->buf[0] = av_buffer_create(
        destination, 1, [](void*, uint8_t*) {}, nullptr, 0);
    const int r = to->buf[0] ? sws_scale_frame(sws_, to, frame_) : -1;
    av_frame_free(&to);
    return r >= 0;
  }

  bool Open() {
    if (ctx_) return true;
    const AVCodec* codec = avcodec_find_decoder(AV_CODEC_ID_DVVIDEO);
    if (!codec) return false;
    ctx_ = avcodec_alloc_context3(codec);
    frame_ = av_frame_alloc();
    packet_ = av_packet_alloc();
    if (!ctx_ || !frame_ || !packet_) return false;
    ctx_->thread_count = threads_;
    ctx_->thread_type = FF_THREAD_SLICE;  // one frame at a time, several threads inside it
    if (avcodec_open2(ctx_, codec, nullptr) < 0) {
      avcodec_free_context(&ctx_);
      return false;
    }
    return true;
  }

  int threads_;
  AVCodecContext* ctx_ = nullptr;
  AVFrame* frame_ = nullptr;
  AVPacket* packet_ = nullptr;
  std::unique_ptr<platform::Pack411> pack_;
  int pack_width_ = 0, pack_height_ = 0, nearest_last_ = 0;
  SwsContext* sws_ = nullptr;
  int sws_width_ = 0, sws_height_ = 0, sws_from_ = -1, sws_to_ = -1;
};

struct Run {
  XqedvhContext context;  // first: the context address is the run's address
  Decoder decoder;
  explicit Run(int threads) : decoder(threads) {}
};

// The single-frame decode keeps its decoders for the next calls rather than opening one per
// frame; each concurrent caller takes its own, so the pool holds at most as many as have ever
// decoded at once. They are freed when the module is unloaded.
std::mutex spare_mutex;
std::vector<std::unique_ptr<Decoder>> spare_decoders;

std::unique_ptr<Decoder> TakeSpareDecoder() {
  {
    std::lock_guard<std::mutex> lock(spare_mutex);
    if (!spare_decoders.empty()) {
      std::unique_ptr<Decoder> decoder = std::move(spare_decoders.back());
      spare_decoders.pop_back();
      return decoder;
    }
  }
  return std::unique_ptr<Decoder>(new (std::nothrow) Decoder(1));
}

void GiveBackDecoder(std::unique_ptr<Decoder> decoder) {
  std::lock_guard<std::mutex> lock(spare_mutex);
  try {
    spare_decoders.push_back(std::move(decoder));
  } catch (const std::bad_alloc&) {
    // Not kept: the next call opens a new one.
  }
}

uint32_t Information(const uintptr_t w[8]) {
  const auto* frame = reinterpret_cast<const uint8_t*>(w[1]);
  const AVDVProfile* p = Profile(frame, w[6]);
  if (!p) return kXqedvhNotRecognised;
  if (auto* size = reinterpret_cast<int32_t*>(w[2])) size[0] = p->width, size[1] = p->height;
  if (auto* bytes = reinterpret_cast<int32_t*>(w[5])) *bytes = p->frame_size;
  return StatusWord(*p, frame);
}

}  // namespace

extern "C" {

__attribute__((visibility("default"))) uint32_t xqedvh_dv_decode(
    uintptr_t flags, uintptr_t frame, uintptr_t destination, uintptr_t row_bytes, uintptr_t bpp,
    uintptr_t format, uintptr_t frame_bytes, uintptr_t destination_size) {
  const uintptr_t w[8] = {flags, frame,  destination, row_bytes,
                          bpp,   format, frame_bytes, destination_size};
  if (flags == kXqedvhInfoMode || flags == kXqedvhFormatQuery) return Information(w);
  std::unique_ptr<Decoder> decoder = TakeSpareDecoder();
  if (!decoder) return kXqedvhDecodeFailed;
  const uint32_t status = decoder->Decode(w);
  // A decoder that failed inside libavcodec may hold a half-done frame: it is not reused.
  if (status != kXqedvhDecodeFailed) GiveBackDecoder(std::move(decoder));
  return status;
}

__attribute__((visibility("default"))) uintptr_t xqedvh_mtdv_init_decode(uintptr_t threads) {
  Run* run = new (std::nothrow) Run(threads > 16 ? 16 : int(threads));
  return reinterpret_cast<uintptr_t>(run);
}

__attribute__((visibility("default"))) uintptr_t xqedvh_mtdv_decode(uintptr_t context) {
  auto* run = reinterpret_cast<Run*>(context);
  if (!run) return kXqedvhDecodeFailed;
  const uintptr_t* w = run->context.words;
  run->context.status = w[0] == kXqedvhInfoMode ? Information(w) : run->decoder.Decode(w);
  return run->context.status;
}

__attribute__((visibility("default"))) uintptr_t xqedvh_mtdv_deinit_decode(uintptr_t context) {
  delete reinterpret_cast<Run*>(context);
  return 0;
}

}  // extern "C"
