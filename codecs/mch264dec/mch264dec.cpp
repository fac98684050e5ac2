// The H.264 decoder library: takes Annex B bytes as they come, cuts them into access units
// with libavcodec's parser, decodes them and hands the pictures out one at a time in output
// order, each written by libswscale into the pixel format the caller's frame target names.
// Damaged input is concealed as libavcodec can; only running out of memory stops the stream.
#include <sched.h>

#include <algorithm>
#include <atomic>
#include <cstdarg>
#include <cstring>
#include <deque>
#include <mutex>
#include <new>
#include <set>
#include <vector>

extern "C" {
#include <libavcodec/avcodec.h>
#include <libavutil/frame.h>
#include <libavutil/imgutils.h>
#include <libavutil/log.h>
#include <libswscale/swscale.h>
}

#include "avlog/avlog.h"
#include "platform/lent_frames.h"
#include "platform/pack422.h"
#include "qvh264/h264_library.h"

namespace {

using namespace qvh264;

constexpr uintptr_t kPushLimit = 65536;  // bytes taken per push while no picture waits
constexpr uint32_t kStatusError = 0x80000000u;
constexpr uint32_t kCmdEndOfInput = 0x10011;
constexpr int kQuietLevelOffset = 190;  // AV_LOG_PANIC + 190 ... AV_LOG_TRACE + 190 < 256
constexpr int32_t kErrorRun = 64;       // errors in a row before a receive gives up for this call

// Frame threads: one more than the processors this process may run on, so a processor whose
// thread waits for a reference picture's rows has another picture to decode. One processor
// decodes on the caller's thread alone.
int DecoderThreads() {
  cpu_set_t set;
  CPU_ZERO(&set);
  if (sched_getaffinity(0, sizeof set, &set) != 0) return 1;
  const int cores = CPU_COUNT(&set);
  return cores > 1 ? std::min(cores + 1, 16) : 1;
}

// With frame threads a picture is handed out with the properties it had when it was chosen
// for output, which can be before its concealment ran: its damage flag is then lost. The
// concealment also tells the decoder's log, from the thread's copy of the context: its opaque
// field names the stream, its reordered_opaque the access unit being decoded, which the
// picture made from it carries out.
struct ConcealCount {
  std::mutex mutex;
  std::set<int64_t> units;  // access units whose decoding concealed damage
  void* stream = nullptr;   // the stream whose context names this count
};

std::mutex g_conceal_mutex;
std::set<const ConcealCount*> g_conceal_streams;

// Sees the process's library log first (avlog): the complaints of our streams are counted
// and kept from the log.
bool CountingLog(void* avcl, int, const char* fmt, va_list) {
  const AVClass* cls = avcl ? *static_cast<const AVClass* const*>(avcl) : nullptr;
  if (!cls || cls != avcodec_get_class()) return false;
  auto* counter = static_cast<const ConcealCount*>(static_cast<AVCodecContext*>(avcl)->opaque);
  std::lock_guard<std::mutex> lock(g_conceal_mutex);
  if (!counter || !g_conceal_streams.count(counter)) return false;
  if (fmt && std::strncmp(fmt, "concealing ", 11) == 0) {
    auto* c = const_cast<ConcealCount*>(counter);
    std::lock_guard<std::mutex> units(c->mutex);
    c->units.insert(static_cast<AVCodecContext*>(avcl)->reordered_opaque);
  }
  return true;
}

// Listening starts with the first stream and ends when the module is unloaded.
struct LogHook {
  LogHook() { avlog::AddListener(CountingLog); }
  ~LogHook() { avlog::RemoveListener(CountingLog); }
};

void HookLog() {
  static LogHook hook;
}

struct Rate {
  int code;
  int32_t duration;
};
constexpr Rate kRates[] = {{1, 1126125}, {2, 1125000}, {3, 1080000}, {4, 900900},
                           {5, 900000},  {6, 540000},  {7, 450450},  {8, 450000}};

int GetBuffer(AVCodecContext* c, AVFrame* f, int flags);

struct Stream : H264DecoderStream {
  void (*free_memory)(void*) = nullptr;
  H264PictureAllocator allocator{};
  platform::LentFrames lent;  // the caller's memory, where it gave some
  AVCodecContext* ctx = nullptr;
  AVCodecParserContext* parser = nullptr;
  AVPacket* packet = nullptr;
  SwsContext* sws = nullptr;
  std::vector<uint8_t> input;
  std::deque<AVFrame*> ready;
  AVFrame* current = nullptr;
  bool ended = false;
  bool flushed = false;
  bool failed = false;  // out of memory: nothing more can be decoded
  int32_t pictures = 0;
  int32_t errors = 0;  // decoder errors since the last picture
  ConcealCount concealed;
  bool opened = false;
  bool first_pictures = false;  // kH264OptionFirstPictures
  int64_t units_sent = 0;
  H264SequenceRecord sequence{};
  H264PictureRecord picture{};
  H264SizeRecord size{};

  ~Stream() {
    {
      std::lock_guard<std::mutex> lock(g_conceal_mutex);
      g_conceal_streams.erase(&concealed);
    }
    for (AVFrame* f : ready) av_frame_free(&f);
    av_frame_free(&current);
    sws_freeContext(sws);
    av_parser_close(parser);
    av_packet_free(&packet);
    avcodec_free_context(&ctx);
  }

  void Receive() {
    for (;;) {
      AVFrame* f = av_frame_alloc();
      if (!f) {
        failed = true;
        return;
      }
      const int r = avcodec_receive_frame(ctx, f);
      if (r < 0) {
        av_frame_free(&f);
        if (r == AVERROR(ENOMEM)) failed = true;
        // A frame thread's error is given once; the pictures after it still come.
        if (r == AVERROR(EAGAIN) || r == AVERROR_EOF || failed || ++errors > kErrorRun) return;
        continue;
      }
      errors = 0;
      ready.push_back(f);
    }
  }

  void Send(const uint8_t* data, int size) {
    if (av_new_packet(packet, size) < 0) {
      failed = true;
      return;
    }
    std::memcpy(packet->data, data, size_t(size));
    ctx->reordered_opaque = units_sent++;
    const int r = avcodec_send_packet(ctx, packet);
    av_packet_unref(packet);
    // A damaged access unit is passed over; the pictures that lean on it come out concealed.
    if (r == AVERROR(ENOMEM)) failed = true;
    Receive();
  }

  // The decoder opens at the first decode, once its options are known: frame threads are
  // started only for a stream that is decoded on.
  bool Open() {
    if (opened) return !failed;
    opened = true;
    ctx->thread_count = first_pictures ? 1 : DecoderThreads();
    ctx->thread_type = FF_THREAD_FRAME;
    if (allocator.acquire && allocator.release) {
      lent.Lend(allocator.user, allocator.acquire, allocator.release);
      ctx->get_buffer2 = GetBuffer;
    }
    if (avcodec_open2(ctx, avcodec_find_decoder(AV_CODEC_ID_H264), nullptr) < 0) failed = true;
    return !failed;
  }

  // Every pushed byte goes through the parser; complete access units are decoded.
  void Decode() {
    if (!Open()) return;
    // The parser reads a little past the bytes it is given: they end in zeroed padding.
    const size_t size = input.size();
    input.resize(size + AV_INPUT_BUFFER_PADDING_SIZE, 0);
    size_t at = 0;
    while (at < size && !failed) {
      uint8_t* out = nullptr;
      int out_size = 0;
      const int used = av_parser_parse2(parser, ctx, &out, &out_size, input.data() + at,
                                        int(size - at), AV_NOPTS_VALUE, AV_NOPTS_VALUE, 0);
      if (used < 0) {
        failed = true;
        break;
      }
      at += size_t(used);
      if (out_size > 0) Send(out, out_size);
      if (used == 0 && out_size == 0) break;
    }
    input.resize(size);
    input.erase(input.begin(), input.begin() + std::ptrdiff_t(at));
    if (ended && !flushed && !failed) {
      flushed = true;
      uint8_t* out = nullptr;
      int out_size = 0;
      av_parser_parse2(parser, ctx, &out, &out_size, nullptr, 0, AV_NOPTS_VALUE, AV_NOPTS_VALUE, 0);
      if (out_size > 0) Send(out, out_size);
      avcodec_send_packet(ctx, nullptr);
      Receive();
    }
  }

  // With frame threads the context learns the size only from its first picture out; the
  // parser has it from the first sequence parameter set.
  int Width() const { return ctx->width > 0 ? ctx->width : parser->width; }
  int Height() const { return ctx->height > 0 ? ctx->height : parser->height; }

  void FillSequence() {
    std::memset(&sequence, 0, sizeof sequence);
    sequence.words[0] = Width();
    sequence.words[1] = Height();
    sequence.words[2] = 1;
    sequence.words[4] = 0x3FFFF;
    int32_t duration = 1080000;  // no timing in the stream: 25 frames per second
    if (ctx->framerate.num > 0 && ctx->framerate.den > 0) {
      const int64_t d =
          (int64_t{27000000} * ctx->framerate.den + ctx->framerate.num / 2) / ctx->framerate.num;
      if (d > 0 && d < INT32_MAX) duration = int32_t(d);
    }
    for (const Rate& r : kRates)
      if (r.duration == duration) sequence.words[3] = r.code;
    sequence.words[9] = 27000000;
    sequence.words[10] = duration;
  }

  // Moves the next picture to the front; the status of the decode.
  uint32_t Step() {
    Decode();
    if (failed) return kStatusError;
    av_frame_free(&current);
    if (ready.empty()) return ended ? 0u : uint32_t{kH264StatusNeedData};
    current = ready.front();
    ready.pop_front();
    std::memset(&picture, 0, sizeof picture);
    picture.words[0] = pictures++;
    switch (current->pict_type) {
      case AV_PICTURE_TYPE_P:
      case AV_PICTURE_TYPE_SP:
      case AV_PICTURE_TYPE_S:
        picture.words[1] = 2;
        break;
      case AV_PICTURE_TYPE_B:
        picture.words[1] = 3;
        break;
      default:
        picture.words[1] = 1;
    }
    picture.words[14] = current->top_field_first ? 1 : 0;
    picture.words[22] = current->interlaced_frame ? 0 : 1;
    bool damaged = current->decode_error_flags || (current->flags & AV_FRAME_FLAG_CORRUPT);
    {
      // A field pair is two units; the picture carries the first.
      std::lock_guard<std::mutex> lock(concealed.mutex);
      const int64_t unit = current->reordered_opaque;
      damaged |= concealed.units.erase(unit) + concealed.units.erase(unit + 1) > 0;
      // Units before the oldest picture still to come are done with.
      while (!concealed.units.empty() && *concealed.units.begin() < unit - 64)
        concealed.units.erase(concealed.units.begin());
    }
    picture.words[kPictureDamagedWord] = damaged ? 1 : 0;
    uint32_t status = kH264StatusPicture | kH264StatusRendered | kH264StatusShown;
    if (current->width != size.width || current->height != size.height) {
      size.width = current->width;
      size.height = current->height;
      status |= kH264StatusHeader;
    }
    return status;
  }

  // 4:2:0 into packed 4:2:2: each chroma line serves the two picture lines beside it, of its
  // own field in an interlaced picture (chroma lines alternate fields there too, so a line
  // taking its frame neighbour's would mix the fields' colours on motion). The general
  // scaler's filtered path costs about two thirds of the picture's decoding. (4:2:0 pictures
  // are an even number of samples wide.)
  void PackFrom420(uint8_t* out, int stride, bool chroma_first) const {
    const int w = current->width, h = current->height;
    const int luma0 = chroma_first ? 1 : 0, chroma0 = chroma_first ? 0 : 1;
    const bool fields = current->interlaced_frame;
    const int last_chroma = (h + 1) / 2 - 1;
    for (int r = 0; r < h; ++r) {
      const int c = fields ? std::min(((r >> 2) << 1) | (r & 1), last_chroma) : r / 2;
      const uint8_t* y = current->data[0] + ptrdiff_t(r) * current->linesize[0];
      const uint8_t* u = current->data[1] + ptrdiff_t(c) * current->linesize[1];
      const uint8_t* v = current->data[2] + ptrdiff_t(c) * current->linesize[2];
      uint8_t* o = out + ptrdiff_t(r) * stride;
      int x = 0;
#if defined(__SSE2__)
      // Sixteen pixels a step: the same bytes, interleaved sixteen at a time.
      for (; x + 16 <= w; x += 16, o += 32) {
        platform::StorePacked422x16(_mm_loadu_si128(reinterpret_cast<const __m128i*>(y + x)),
                                    _mm_loadl_epi64(reinterpret_cast<const __m128i*>(u + x / 2)),
                                    _mm_loadl_epi64(reinterpret_cast<const __m128i*>(v + x / 2)),
                                    chroma_first, o);
      }
#endif
      for (; x + 1 < w; x += 2, o += 4) {
        o[luma0] = y[x];
        o[chroma0] = u[x / 2];
        o[luma0 + 2] = y[x + 1];
        o[chroma0 + 2] = v[x / 2];
      }
    }
  }

  // The ready picture, when it was decoded into the caller's memory.
  bool Held(H264HeldPicture* out) {
    // The ready picture holds its buffer, so the token stays good while it is passed on.
    void* token = current && current->data[0] ? lent.Find(current->data[0]) : nullptr;
    if (!token || !allocator.retain) return false;
    allocator.retain(allocator.user, token);
    *out = {token, current->data[0], current->linesize[0]};
    return true;
  }

  bool Render(const FrameTarget* t) {
    if (!current || !t) return false;
    // A target made for another size would be written past its end.
    if (t->width != current->width || t->height != current->height) return false;
    AVPixelFormat format = AV_PIX_FMT_NONE;
    uint8_t* planes[4] = {t->planes[0], t->planes[1], t->planes[2], nullptr};
    int strides[4] = {t->strides[0], t->strides[1], t->strides[2], 0};
    switch (t->fourcc) {
      case MakeFourCC('Y', 'U', 'Y', 'V'):
      case MakeFourCC('Y', 'U', 'Y', '2'):
        format = AV_PIX_FMT_YUYV422;
        break;
      case MakeFourCC('U', 'Y', 'V', 'Y'):
        format = AV_PIX_FMT_UYVY422;
        break;
      case MakeFourCC('I', '4', '2', '0'):
        format = AV_PIX_FMT_YUV420P;
        break;
      case MakeFourCC('Y', 'V', '1', '2'):
        format = AV_PIX_FMT_YUV420P;
        std::swap(planes[1], planes[2]);
        std::swap(strides[1], strides[2]);
        break;
      case MakeFourCC('B', 'G', 'R', '3'):
        format = AV_PIX_FMT_BGR24;
        break;
      case MakeFourCC('B', 'G', 'R', '4'):
      case MakeFourCC('B', 'G', 'R', 'A'):
        format = AV_PIX_FMT_BGRA;
        break;
      case MakeFourCC('R', '5', '5', '5'):
        format = AV_PIX_FMT_RGB555LE;
        break;
      case MakeFourCC('R', '5', '6', '5'):
        format = AV_PIX_FMT_RGB565LE;
        break;
      default:
        return false;
    }
    if (!planes[0]) return false;
    const bool packed = format == AV_PIX_FMT_YUYV422 || format == AV_PIX_FMT_UYVY422;
    if (packed &&
        (current->format == AV_PIX_FMT_YUV420P || current->format == AV_PIX_FMT_YUVJ420P)) {
      PackFrom420(planes[0], strides[0], format == AV_PIX_FMT_UYVY422);
      return true;
    }
    // 4:2:0 as decoded: the planes' lines copied as they are.
    if (format == AV_PIX_FMT_YUV420P &&
        (current->format == AV_PIX_FMT_YUV420P || current->format == AV_PIX_FMT_YUVJ420P)) {
      if (!planes[1] || !planes[2]) return false;
      for (int c = 0; c < 3; ++c)
        av_image_copy_plane(planes[c], strides[c], current->data[c], current->linesize[c],
                            c ? (current->width + 1) / 2 : current->width,
                            c ? (current->height + 1) / 2 : current->height);
      return true;
    }
    sws = sws_getCachedContext(sws, current->width, current->height, AVPixelFormat(current->format),
                               t->width, t->height, format, SWS_BICUBIC, nullptr, nullptr, nullptr);
    if (!sws) return false;
    sws_scale(sws, current->data, current->linesize, 0, current->height, planes, strides);
    return true;
  }
};

// 8-bit 4:2:0 pictures are decoded into the caller's memory where it suits libavcodec; the
// two rows H.264's chroma motion compensation may read past a plane are the memory's readable
// tail.
int GetBuffer(AVCodecContext* c, AVFrame* f, int flags) {
  const auto* count = static_cast<const ConcealCount*>(c->opaque);
  auto* st = count ? static_cast<Stream*>(count->stream) : nullptr;
  return st ? st->lent.GetBuffer(c, f, flags, 2) : avcodec_default_get_buffer2(c, f, flags);
}

uintptr_t PushBytes(H264DecoderStream* s, const uint8_t* data, uintptr_t size) {
  Stream* st = static_cast<Stream*>(s);
  if (!data || !size || st->ended) return 0;
  // While pictures wait, nothing more is taken: the caller collects them first, so the
  // decoded pictures never pile up however large its runs of bytes are.
  if (!st->ready.empty()) return 0;
  const uintptr_t take = size < kPushLimit ? size : kPushLimit;
  st->input.insert(st->input.end(), data, data + take);
  return take;
}

void StoreAddress(void* data, uintptr_t size, const void* record) {
  if (data && size >= sizeof(uintptr_t))
    *static_cast<uintptr_t*>(data) = reinterpret_cast<uintptr_t>(record);
}

uintptr_t Control(H264DecoderStream* s, uintptr_t argument, uint32_t command, void* data,
                  uintptr_t size) {
  Stream* st = static_cast<Stream*>(s);
  switch (command) {
    case kH264CmdOptions:
      if (!st->opened) st->first_pictures = ((argument >> 8) & kH264OptionFirstPictures) != 0;
      return 0;
    case kH264CmdReset:
    case kH264CmdScanMode:
    case kH264CmdSetTarget:
    case kH264CmdStartOutput:
      return 0;
    case kH264CmdScanStatus:
      st->Decode();
      if (st->Width() > 0 && st->Height() > 0) {
        st->FillSequence();
        return kH264StatusHeader;
      }
      return st->failed ? kStatusError : 0;
    case kH264CmdSequence:
      StoreAddress(data, size, &st->sequence);
      return 0;
    case kH264CmdPicture:
      StoreAddress(data, size, &st->picture);
      return 0;
    case kH264CmdFrameSize:
      StoreAddress(data, size, &st->size);
      return 0;
    case kH264CmdDecode:
      return st->Step();
    case kH264CmdSetAllocator:
      if (st->opened || !data || size < sizeof(H264PictureAllocator)) return 1;
      st->allocator = *static_cast<const H264PictureAllocator*>(data);
      return 0;
    case kH264CmdHeldPicture:
      if (!data || size < sizeof(H264HeldPicture)) return 1;
      return st->Held(static_cast<H264HeldPicture*>(data)) ? 0 : 1;
    case kH264CmdRender:
      if (size < sizeof(FrameTarget)) return 1;
      return st->Render(static_cast<const FrameTarget*>(data)) ? 0 : 1;
    case kCmdEndOfInput:
      st->ended = true;
      return 0;
    default:
      return 0;
  }
}

void Finish(H264DecoderStream* s, uintptr_t) {
  static_cast<Stream*>(s)->ended = true;
}

void Release(H264DecoderStream* s) {
  Stream* st = static_cast<Stream*>(s);
  void (*free_memory)(void*) = st->free_memory;
  st->~Stream();
  free_memory(st);
}

}  // namespace

extern "C" __attribute__((visibility("default"))) H264DecoderStream* open_h264in_Video_stream_ex(
    H264ResourceFn resources, uintptr_t, uintptr_t) {
  if (!resources) return nullptr;
  auto alloc = reinterpret_cast<void* (*)(size_t)>(resources("malloc"));
  auto release = reinterpret_cast<void (*)(void*)>(resources("free"));
  if (!alloc || !release) return nullptr;
  const AVCodec* codec = avcodec_find_decoder(AV_CODEC_ID_H264);
  if (!codec) return nullptr;
  void* memory = alloc(sizeof(Stream));
  if (!memory) return nullptr;
  Stream* st = new (memory) Stream();
  st->free_memory = release;
  st->push_bytes = PushBytes;
  st->control = Control;
  st->finish = Finish;
  st->release = Release;
  st->ctx = avcodec_alloc_context3(codec);
  st->parser = av_parser_init(AV_CODEC_ID_H264);
  st->packet = av_packet_alloc();
  if (st->ctx) {
    // Concealed pictures are marked, not dropped: the caller counts them.
    st->ctx->flags |= AV_CODEC_FLAG_OUTPUT_CORRUPT;
    // The decoder's complaints are counted by the caller, not logged: moving every level past
    // the most verbose one (the log keeps levels within a byte) keeps them out of the log
    // without touching the process's own log setting.
    st->ctx->log_level_offset = kQuietLevelOffset;
    st->concealed.stream = st;
    st->ctx->opaque = &st->concealed;
    HookLog();
    std::lock_guard<std::mutex> lock(g_conceal_mutex);
    g_conceal_streams.insert(&st->concealed);
  }
  if (!st->ctx || !st->parser || !st->packet) {
    Release(st);
    return nullptr;
  }
  return st;
}
