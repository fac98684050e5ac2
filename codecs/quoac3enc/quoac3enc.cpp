// The professional AC-3 encoder library: parameters set one by one by number, then one AC-3
// frame per call from 1536 sample frames of six double slots, written as little-endian
// 16-bit words. Encoding goes through libavcodec; the sub-encoder path is accepted and kept,
// libavcodec needs no second library.
#include <algorithm>
#include <cstdint>
#include <cstring>
#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

extern "C" {
#include <libavcodec/avcodec.h>
#include <libavutil/channel_layout.h>
#include <libavutil/opt.h>
}

namespace {

// Keeps a table of encoders behind integer handles, with one mutex held for the whole of each
// exported call. The setters only store numbers; Open reads them when encoding begins, checks them
// and builds the libavcodec context, the reusable frame and the slot list. A change made after
// BeginEncoding therefore has no effect until the next BeginEncoding. EncodeFrame then picks the
// coded channels out of the interleaved doubles and returns the finished frame, byte-swapped, in
// the same call.
constexpr int kBitRates[19] = {32,  40,  48,  56,  64,  80,  96,  112, 128, 160,
                               192, 224, 256, 320, 384, 448, 512, 576, 640};
constexpr int kFrameSamples = 1536;
constexpr int kSlots = 6;
// Upper bound on what EncodeFrame writes. The largest frame Open can set up, 640 kbit/s at 32 kHz,
// takes 640000 / 8 * 1536 / 32000 = 3840 bytes.
constexpr int kOutputBytes = 7680;
constexpr int kParams = 40;

// Parameter numbers the library understands.
enum {
  // The values are indices into Encoder::params, so each must stay below kParams. SetValue also
  // stores numbers not listed here, without effect.
  kAcmod = 0,
  kChannels = 2,
  kDialnorm = 3,
  kLfe = 8,
  kLoRoCenter = 15,
  kLoRoSurround = 16,
  kLtRtCenter = 17,
  kLtRtSurround = 18,
  kSurroundMode = 19,
  kPreferredDownmix = 20,
  kDataRate = 22,
  kSampleRate = 23,
  kCenterMix = 26,
  kSurroundMix = 27,
  kMixLevel = 34,
  kRoomType = 35,
};

// Settings and codec objects of one handle. All parameters start at 0, and Open refuses kAcmod 0,
// so a caller must set at least that one before BeginEncoding.
struct Encoder {
  std::string sub_encoder;
  int params[kParams] = {};
  // Indexed by coded position, holding the input slot to read; the default is the identity.
  int loc[6] = {0, 1, 2, 3, 4, 5};
  AVCodecContext* codec = nullptr;
  AVFrame* frame = nullptr;
  AVPacket* packet = nullptr;
  std::vector<int> slots;  // input slot of each planar channel, in libavcodec's order

  // The libavcodec free functions reset the pointers to null, so this can run repeatedly. params
  // and loc survive, which lets the same handle begin again.
  void Close() {
    av_packet_free(&packet);
    av_frame_free(&frame);
    avcodec_free_context(&codec);
  }
  ~Encoder() { Close(); }
};

std::mutex g_mutex;
std::map<int, std::unique_ptr<Encoder>> g_encoders;
int g_next_handle = 1;

// The caller must hold g_mutex for as long as it uses the result, because Release destroys the
// encoder.
Encoder* Find(int handle) {
  auto it = g_encoders.find(handle);
  return it == g_encoders.end() ? nullptr : it->second.get();
}

// 3-bit mix-level codes of the alternate bit stream syntax, as gains.
double AltMixGain(int code) {
  static const double kGains[8] = {1.414, 1.189, 1.0, 0.841, 0.707, 0.595, 0.5, 0.0};
  // Out-of-range codes go to the nearest end: 9 becomes 7, a gain of 0.0.
  return kGains[std::clamp(code, 0, 7)];
}

// Rebuilds the codec from the stored settings. Everything allocated belongs to the Encoder at
// once, so the early returns need no cleanup of their own.
bool Open(Encoder& e) {
  e.Close();
  const AVCodec* codec = avcodec_find_encoder(AV_CODEC_ID_AC3);
  if (!codec) return false;
  e.codec = avcodec_alloc_context3(codec);
  e.frame = av_frame_alloc();
  e.packet = av_packet_alloc();
  if (!e.codec || !e.frame || !e.packet) return false;
  static const int kRates[3] = {48000, 44100, 32000};
  const int rate_code = e.params[kSampleRate];
  const int data_rate = e.params[kDataRate];
  // Both codes index tables below, so they are checked first.
  if (rate_code < 0 || rate_code > 2 || data_rate < 0 || data_rate > 18) return false;
  AVChannelLayout layout;
  const int acmod = e.params[kAcmod];
  const bool lfe = e.params[kLfe] != 0;
  // Coded positions: 0 left, 1 centre, 2 right, 3 left surround, 4 right surround, 5 LFE.
  switch (acmod) {
    case 1:
      layout = AV_CHANNEL_LAYOUT_MONO;
      e.slots = {e.loc[1]};
      break;
    case 2:
      layout = AV_CHANNEL_LAYOUT_STEREO;
      e.slots = {e.loc[0], e.loc[2]};
      break;
    case 7:
      if (lfe) {
        layout = AV_CHANNEL_LAYOUT_5POINT1;  // FL FR FC LFE SL SR
        // The order must match the layout's planes, not the coded positions. With the default loc
        // this gives 0, 2, 1, 5, 3, 4, so plane 3, the LFE, reads slot 5.
        e.slots = {e.loc[0], e.loc[2], e.loc[1], e.loc[5], e.loc[3], e.loc[4]};
      } else {
        layout = AV_CHANNEL_LAYOUT_5POINT0;
        e.slots = {e.loc[0], e.loc[2], e.loc[1], e.loc[3], e.loc[4]};
      }
      break;
    default:
      return false;
  }
  // EncodeFrame adds these to the sample pointer unchecked. Only positions used by the chosen mode
  // are tested; a bad slot elsewhere does not matter.
  for (int s : e.slots)
    if (s < 0 || s >= kSlots) return false;
  AVCodecContext* c = e.codec;
  c->sample_fmt = AV_SAMPLE_FMT_FLTP;
  c->sample_rate = kRates[rate_code];
  c->bit_rate = static_cast<int64_t>(kBitRates[data_rate]) * 1000;
  if (av_channel_layout_copy(&c->ch_layout, &layout) < 0) return false;
  void* priv = c->priv_data;
  const int dialnorm = e.params[kDialnorm];
  // The option takes a negative level, so 27 is passed as -27. Values outside 1 to 31 leave the
  // encoder's default.
  if (dialnorm >= 1 && dialnorm <= 31) av_opt_set_int(priv, "dialnorm", -dialnorm, 0);
  if (acmod == 7) {
    static const double kCenter[3] = {0.707, 0.595, 0.5};
    static const double kSurround[3] = {0.707, 0.5, 0.0};
    av_opt_set_double(priv, "center_mixlev", kCenter[std::clamp(e.params[kCenterMix], 0, 2)], 0);
    av_opt_set_double(priv, "surround_mixlev", kSurround[std::clamp(e.params[kSurroundMix], 0, 2)],
                      0);
    av_opt_set_double(priv, "loro_cmixlev", AltMixGain(e.params[kLoRoCenter]), 0);
    av_opt_set_double(priv, "loro_surmixlev", AltMixGain(e.params[kLoRoSurround]), 0);
    av_opt_set_double(priv, "ltrt_cmixlev", AltMixGain(e.params[kLtRtCenter]), 0);
    av_opt_set_double(priv, "ltrt_surmixlev", AltMixGain(e.params[kLtRtSurround]), 0);
    av_opt_set_int(priv, "dmix_mode", std::clamp(e.params[kPreferredDownmix], 0, 2), 0);
    av_opt_set_int(priv, "dsurex_mode", std::clamp(e.params[kSurroundMode], 0, 2), 0);
  } else if (acmod == 2) {
    // The same parameter feeds a different option here than in the 3/2 case.
    av_opt_set_int(priv, "dsur_mode", std::clamp(e.params[kSurroundMode], 0, 2), 0);
  }
  // The stored value is an offset from 80: 25 gives 105. Outside 0 to 31 neither the level nor the
  // room type is set.
  const int mix = e.params[kMixLevel] + 80;
  if (mix >= 80 && mix <= 111) {
    av_opt_set_int(priv, "mixing_level", mix, 0);
    av_opt_set_int(priv, "room_type", std::clamp(e.params[kRoomType], 0, 2), 0);
  }
  // The private options must be set before this call, since the encoder reads them while opening;
  // frame_size is only known after it.
  if (avcodec_open2(c, codec, nullptr) < 0) return false;
  if (c->frame_size != kFrameSamples) return false;
  e.frame->format = AV_SAMPLE_FMT_FLTP;
  e.frame->nb_samples = kFrameSamples;
  e.frame->sample_rate = c->sample_rate;
  if (av_channel_layout_copy(&e.frame->ch_layout, &layout) < 0) return false;
  return av_frame_get_buffer(e.frame, 0) >= 0;
}

}  // namespace

#define QUO_EXPORT extern "C" __attribute__((visibility("default")))

QUO_EXPORT int Init(const char* sub_encoder_path) {
  std::lock_guard<std::mutex> lock(g_mutex);
  auto e = std::make_unique<Encoder>();
  if (sub_encoder_path) e->sub_encoder = sub_encoder_path;
  const int h = g_next_handle++;
  g_encoders[h] = std::move(e);
  return h;
}

QUO_EXPORT void SetValue(int handle, int id, int value) {
  std::lock_guard<std::mutex> lock(g_mutex);
  Encoder* e = Find(handle);
  if (e && id >= 0 && id < kParams) e->params[id] = value;
}

// The slot is stored unchecked and judged in Open. Position 1 with slot 2 makes the centre read
// the third double of each sample frame.
QUO_EXPORT void SetChannelLoc(int handle, int position, int slot) {
  std::lock_guard<std::mutex> lock(g_mutex);
  Encoder* e = Find(handle);
  if (e && position >= 0 && position < 6) e->loc[position] = slot;
}

QUO_EXPORT int BeginEncoding(int handle) {
  std::lock_guard<std::mutex> lock(g_mutex);
  Encoder* e = Find(handle);
  return e && Open(*e) ? 1 : 0;
}

// Needs 1536 * 6 = 9216 doubles in samples. Returns the count of 16-bit words, 896 for a 1792-byte
// frame, or 0 on failure.
QUO_EXPORT int EncodeFrame(int handle, double* samples, uint8_t* out) {
  std::lock_guard<std::mutex> lock(g_mutex);
  Encoder* e = Find(handle);
  if (!e || !e->codec || !samples || !out) return 0;
  // The encoder may still hold a reference to the previous buffer; writing into it directly would
  // change samples it is using.
  if (av_frame_make_writable(e->frame) < 0) return 0;
  for (size_t ch = 0; ch < e->slots.size(); ++ch) {
    float* dst = reinterpret_cast<float*>(e->frame->extended_data[ch]);
    const double* src = samples + e->slots[ch];
    for (int i = 0; i < kFrameSamples; ++i) dst[i] = static_cast<float>(src[i * kSlots]);
  }
  if (avcodec_send_frame(e->codec, e->frame) < 0) return 0;
  if (avcodec_receive_packet(e->codec, e->packet) < 0) return 0;
  // An even size keeps the pairwise swap below inside the packet.
  const int size = std::min(e->packet->size, kOutputBytes) & ~1;
  // The stream's big-endian words as little-endian 16-bit values.
  for (int i = 0; i < size; i += 2) {
    out[i] = e->packet->data[i + 1];
    out[i + 1] = e->packet->data[i];
  }
  av_packet_unref(e->packet);
  // One frame in, one frame out: anything the encoder still holds is dropped with it.
  while (avcodec_receive_packet(e->codec, e->packet) == 0) av_packet_unref(e->packet);
  return size / 2;
}

// Frees the codec without flushing it; the handle and its settings stay until Release.
QUO_EXPORT void EndEncoding(int handle) {
  std::lock_guard<std::mutex> lock(g_mutex);
  Encoder* e = Find(handle);
  if (e) e->Close();
}

QUO_EXPORT void Release(int handle) {
  std::lock_guard<std::mutex> lock(g_mutex);
  g_encoders.erase(handle);
}
