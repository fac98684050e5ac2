// One AC-3 frame in, 16-bit interleaved PCM out, in the decoder's channel order.
extern "C" {
#include <libavcodec/avcodec.h>
#include <libavutil/channel_layout.h>
}

#include <algorithm>
#include <cmath>
#include <cstring>

#include "dshow/ac3_decoder_core.h"

#if defined(TV3_SANITIZED)
#include <dlfcn.h>
#endif

namespace {

#if defined(TV3_SANITIZED)
// libavcodec keeps one-time tables for the life of the process; once the module is unloaded
// the leak checker no longer sees who holds them. The sanitizer build keeps it loaded.
__attribute__((constructor)) void PinModule() {
  Dl_info info;
  // Looks up the module's path from one of its own addresses; RTLD_NOLOAD then reopens the loaded
  // copy just to add the no-unload flag.
  if (dladdr(reinterpret_cast<void*>(&PinModule), &info) && info.dli_fname)
    dlopen(info.dli_fname, RTLD_NOW | RTLD_NOLOAD | RTLD_NODELETE);
}
#endif

// The state behind the opaque handle. It owns all three objects, and the packet and frame are
// reused by each decode, so a handle serves one call at a time.
struct Core {
  AVCodecContext* ctx = nullptr;
  AVPacket* pkt = nullptr;
  AVFrame* frame = nullptr;
};

int16_t ToS16(float v) {
  // Clamping first keeps loud samples from wrapping. 1.0 gives 32767, -1.0 gives -32767, and 0.5
  // gives 16383.5, rounded to 16384.
  float s = std::lround(std::clamp(v, -1.0f, 1.0f) * 32767.0f);
  return static_cast<int16_t>(s);
}

}  // namespace

extern "C" __attribute__((visibility("default"))) void* ac3ds_open() {
  const AVCodec* codec = avcodec_find_decoder(AV_CODEC_ID_AC3);
  if (!codec) return nullptr;
  auto* c = new Core;
  c->ctx = avcodec_alloc_context3(codec);
  c->pkt = av_packet_alloc();
  c->frame = av_frame_alloc();
  // One cleanup serves every partial failure, as the libav free functions accept pointers that are
  // still null.
  if (!c->ctx || !c->pkt || !c->frame || avcodec_open2(c->ctx, codec, nullptr) < 0) {
    avcodec_free_context(&c->ctx);
    av_packet_free(&c->pkt);
    av_frame_free(&c->frame);
    delete c;
    return nullptr;
  }
  return c;
}

extern "C" __attribute__((visibility("default"))) void ac3ds_close(void* h) {
  auto* c = static_cast<Core*>(h);
  if (!c) return;
  avcodec_free_context(&c->ctx);
  av_packet_free(&c->pkt);
  av_frame_free(&c->frame);
  delete c;
}

extern "C" __attribute__((visibility("default"))) int ac3ds_decode(void* h, const uint8_t* in,
                                                                   int in_size, Ac3dsOutput* out) {
  auto* c = static_cast<Core*>(h);
  if (!c || !in || in_size <= 0 || !out || !out->pcm) return -1;
  // Cleared early so that a return of 0 with no samples means no frame came out yet.
  out->samples = 0;
  // The copy gives the decoder the zeroed padding it needs after the data, which the caller's
  // buffer need not have.
  if (av_new_packet(c->pkt, in_size) < 0) return -1;
  std::memcpy(c->pkt->data, in, static_cast<size_t>(in_size));
  int r = avcodec_send_packet(c->ctx, c->pkt);
  av_packet_unref(c->pkt);
  if (r < 0) return -1;
  r = avcodec_receive_frame(c->ctx, c->frame);
  if (r == AVERROR(EAGAIN)) return 0;
  if (r < 0) return -1;
  const AVFrame* f = c->frame;
  int ch = f->ch_layout.nb_channels;
  int n = f->nb_samples;
  // Capacity counts single values, not sample frames: 1536 samples in 6 channels need 9216. The
  // product is taken in 64 bits so it cannot overflow.
  if (ch <= 0 || ch > 8 || n <= 0 || static_cast<int64_t>(n) * ch > out->capacity) {
    av_frame_unref(c->frame);
    return -1;
  }
  out->channels = ch;
  out->sample_rate = f->sample_rate;
  // The mask is only meaningful in native order; 0 tells the caller that the layout is not
  // described.
  out->channel_mask = f->ch_layout.order == AV_CHANNEL_ORDER_NATIVE
                          ? static_cast<uint32_t>(f->ch_layout.u.mask)
                          : 0;
  out->samples = n;
  bool planar = av_sample_fmt_is_planar(static_cast<AVSampleFormat>(f->format));
  // Reduces planar formats to their packed twin, so each test below covers both layouts.
  auto fmt = av_get_packed_sample_fmt(static_cast<AVSampleFormat>(f->format));
  for (int i = 0; i < n; ++i) {
    for (int k = 0; k < ch; ++k) {
      const uint8_t* base = planar ? f->extended_data[k] : f->extended_data[0];
      // In packed stereo, sample 3 of channel 1 is at 3 * 2 + 1 = 7; in planar data it is at 3 in
      // that channel's own plane.
      size_t idx = planar ? static_cast<size_t>(i) : static_cast<size_t>(i) * ch + k;
      // Stays zero, which is silence, for a sample format not handled below.
      int16_t v = 0;
      if (fmt == AV_SAMPLE_FMT_FLT)
        v = ToS16(reinterpret_cast<const float*>(base)[idx]);
      else if (fmt == AV_SAMPLE_FMT_S16)
        v = reinterpret_cast<const int16_t*>(base)[idx];
      else if (fmt == AV_SAMPLE_FMT_S32)
        v = static_cast<int16_t>(reinterpret_cast<const int32_t*>(base)[idx] >> 16);
      out->pcm[static_cast<size_t>(i) * ch + k] = v;
    }
  }
  av_frame_unref(c->frame);
  return 0;
}
