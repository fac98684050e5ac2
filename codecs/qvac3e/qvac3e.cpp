// The AC-3 encoder library: gathers the caller's PCM into 1536-sample frames, encodes them
// with libavcodec and hands out one syncframe at a time through the caller's output buffer.
// At the flush a last partial frame is padded with silence, so no sample is dropped.
#include <cstring>
#include <deque>
#include <map>
#include <memory>
#include <mutex>
#include <vector>

extern "C" {
#include <libavcodec/avcodec.h>
#include <libavutil/channel_layout.h>
}

#include "qvdolby/ac3_encoder_library.h"

namespace {

using qvdolby::Ac3EncoderContext;

// Turns pushed PCM into a queue of syncframes, one Session per caller context, found through the
// id in library_session. xEncode appends samples, or flushes when sample_count is not positive,
// and then delivers at most one frame. xUpdateEncoder delivers further frames without taking
// input, and removes the session when it reports the end with a negative count. A failure is kept
// in the session, so later calls repeat it. One mutex covers both calls.
constexpr int kBitRates[19] = {32,  40,  48,  56,  64,  80,  96,  112, 128, 160,
                               192, 224, 256, 320, 384, 448, 512, 576, 640};
constexpr int kFrameSamples = 1536;

struct Session {
  AVCodecContext* codec = nullptr;
  AVFrame* frame = nullptr;
  AVPacket* packet = nullptr;
  // Coded channels in the encoder's planar order, each as the context's channel slot.
  std::vector<int> slots;
  // All the inner vectors keep the same length, because EncodeWholeFrames judges by the first one
  // alone.
  std::vector<std::vector<float>> pending;  // per coded channel, not yet a whole frame
  std::deque<std::vector<uint8_t>> frames;
  // Once set it stays set: no more input is taken and Deliver reports failure.
  bool failed = false;
  bool flushed = false;

  ~Session() {
    av_packet_free(&packet);
    av_frame_free(&frame);
    avcodec_free_context(&codec);
  }
};

std::mutex g_mutex;
// Ids start at 1, so 0 in a context means it has no session yet.
std::map<uint64_t, std::unique_ptr<Session>> g_sessions;
uint64_t g_next_session = 1;

// Builds a ready session, or returns null for settings it does not support. Session's destructor
// frees whatever was allocated before an early return.
std::unique_ptr<Session> Open(const Ac3EncoderContext& c) {
  auto s = std::make_unique<Session>();
  const AVCodec* codec = avcodec_find_encoder(AV_CODEC_ID_AC3);
  if (!codec) return nullptr;
  s->codec = avcodec_alloc_context3(codec);
  s->frame = av_frame_alloc();
  s->packet = av_packet_alloc();
  if (!s->codec || !s->frame || !s->packet) return nullptr;
  static const int kRates[3] = {48000, 44100, 32000};
  if (c.sample_rate_code < 0 || c.sample_rate_code > 2) return nullptr;
  if (c.data_rate_code < 0 || c.data_rate_code > 18) return nullptr;
  AVChannelLayout layout;
  const bool lfe = c.lfe_on != 0;
  switch (c.audio_coding_mode) {
    case 0:  // dual mono is coded as a stereo pair
    case 2:
      layout = AV_CHANNEL_LAYOUT_STEREO;
      s->slots = {qvdolby::kAc3EncL, qvdolby::kAc3EncR};
      break;
    case 1:
      layout = AV_CHANNEL_LAYOUT_MONO;
      s->slots = {qvdolby::kAc3EncC};
      break;
    case 7:
      if (lfe) {
        layout = AV_CHANNEL_LAYOUT_5POINT1;  // FL FR FC LFE SL SR
        // Must follow the layout's plane order, since slots[i] feeds plane i.
        s->slots = {qvdolby::kAc3EncL,   qvdolby::kAc3EncR,  qvdolby::kAc3EncC,
                    qvdolby::kAc3EncLfe, qvdolby::kAc3EncLs, qvdolby::kAc3EncRs};
      } else {
        layout = AV_CHANNEL_LAYOUT_5POINT0;  // FL FR FC SL SR
        s->slots = {qvdolby::kAc3EncL, qvdolby::kAc3EncR, qvdolby::kAc3EncC, qvdolby::kAc3EncLs,
                    qvdolby::kAc3EncRs};
      }
      break;
    default:
      return nullptr;
  }
  if (lfe && c.audio_coding_mode != 7) {
    // Only the 3/2 layout carries the LFE in our callers; any other LFE request is refused.
    return nullptr;
  }
  s->codec->sample_fmt = AV_SAMPLE_FMT_FLTP;
  s->codec->sample_rate = kRates[c.sample_rate_code];
  // The table is in kbit/s: code 14 gives 384, hence 384000.
  s->codec->bit_rate = static_cast<int64_t>(kBitRates[c.data_rate_code]) * 1000;
  if (av_channel_layout_copy(&s->codec->ch_layout, &layout) < 0) return nullptr;
  if (avcodec_open2(s->codec, codec, nullptr) < 0) return nullptr;
  // Checked after opening, when libavcodec has set it; EncodeWholeFrames fills exactly this many
  // samples per plane.
  if (s->codec->frame_size != kFrameSamples) return nullptr;
  s->frame->format = AV_SAMPLE_FMT_FLTP;
  s->frame->nb_samples = kFrameSamples;
  s->frame->sample_rate = s->codec->sample_rate;
  if (av_channel_layout_copy(&s->frame->ch_layout, &layout) < 0) return nullptr;
  if (av_frame_get_buffer(s->frame, 0) < 0) return nullptr;
  s->pending.resize(s->slots.size());
  return s;
}

// Without create, an unknown or zero id gives null. With it the result is never null: a new
// session is opened and its id is written into the caller's context.
Session* Find(Ac3EncoderContext* c, bool create) {
  auto it = g_sessions.find(c->library_session);
  if (c->library_session != 0 && it != g_sessions.end()) return it->second.get();
  if (!create) return nullptr;
  std::unique_ptr<Session> s = Open(*c);
  const uint64_t id = g_next_session++;
  c->library_session = id;
  if (!s) {
    // An empty failed session is stored in place of the one that could not be opened, so later
    // calls report the failure rather than try to open again.
    s = std::make_unique<Session>();
    s->failed = true;
  }
  Session* p = s.get();
  g_sessions[id] = std::move(s);
  return p;
}

// Little-endian PCM to a float from -1 up to 1. One-byte samples are unsigned with their centre at
// 128, so 128 gives 0.0 and 0 gives -1.0.
float ReadSample(const uint8_t* p, int bytes) {
  switch (bytes) {
    case 1:
      return (static_cast<int>(p[0]) - 128) / 128.0f;
    case 2:
      return static_cast<int16_t>(p[0] | p[1] << 8) / 32768.0f;
    case 3: {
      int32_t v = p[0] | p[1] << 8 | p[2] << 16;
      // Extends the 24-bit sign: 0xFFFFFF becomes 16777215 - 16777216 = -1.
      if (v & 0x800000) v -= 0x1000000;
      return v / 8388608.0f;
    }
    default: {
      const int32_t v =
          static_cast<int32_t>(p[0] | p[1] << 8 | p[2] << 16 | static_cast<uint32_t>(p[3]) << 24);
      // The division is done in double because a float cannot hold all 32-bit integers exactly.
      return static_cast<float>(v / 2147483648.0);
    }
  }
}

void Drain(Session& s) {
  while (avcodec_receive_packet(s.codec, s.packet) == 0) {
    // Copied out before the unref below, which gives up the packet's data.
    s.frames.emplace_back(s.packet->data, s.packet->data + s.packet->size);
    av_packet_unref(s.packet);
  }
}

bool EncodeWholeFrames(Session& s, bool pad) {
  // Without pad, 2000 pending samples give one frame and leave 464. With pad, those 464 go out
  // too, followed by 1072 zeros. An empty queue ends the loop in both cases.
  while (!s.pending.empty() && !s.pending[0].empty() &&
         (s.pending[0].size() >= kFrameSamples || pad)) {
    const size_t n = std::min<size_t>(kFrameSamples, s.pending[0].size());
    // The encoder may still refer to the last frame's buffer, so it must not be overwritten in
    // place.
    if (av_frame_make_writable(s.frame) < 0) return false;
    for (size_t ch = 0; ch < s.pending.size(); ++ch) {
      float* out = reinterpret_cast<float*>(s.frame->extended_data[ch]);
      std::memcpy(out, s.pending[ch].data(), n * sizeof(float));
      std::fill(out + n, out + kFrameSamples, 0.0f);
      s.pending[ch].erase(s.pending[ch].begin(), s.pending[ch].begin() + n);
    }
    if (avcodec_send_frame(s.codec, s.frame) < 0) return false;
    Drain(s);
  }
  return true;
}

// Puts the next finished frame into the caller's buffer, or says why there is none.
void Deliver(Ac3EncoderContext* c, Session& s) {
  // Tested before the queue, so frames finished before a failure are not handed out after it.
  if (s.failed) {
    c->output_count = qvdolby::kAc3EncoderOutputFailed;
    return;
  }
  if (s.frames.empty()) {
    // -1 means the stream has ended, 0 that more input is needed.
    c->output_count = s.flushed ? -1 : 0;
    return;
  }
  std::vector<uint8_t>& f = s.frames.front();
  // A frame is delivered whole or not at all; without a large enough buffer the session fails.
  if (!c->output || f.size() > static_cast<size_t>(qvdolby::kAc3EncoderOutputSize)) {
    c->output_count = qvdolby::kAc3EncoderOutputFailed;
    s.failed = true;
    return;
  }
  std::memcpy(c->output, f.data(), f.size());
  c->output_count = static_cast<int32_t>(f.size());
  s.frames.pop_front();
}

}  // namespace

extern "C" __attribute__((visibility("default"))) void xEncode(Ac3EncoderContext* c) {
  if (!c) return;
  std::lock_guard<std::mutex> lock(g_mutex);
  Session* s = Find(c, true);
  if (!s->failed && !s->flushed) {
    if (c->sample_count > 0) {
      const int bytes = c->bytes_per_sample;
      if (bytes < 1 || bytes > 4) {
        s->failed = true;
      } else {
        for (size_t ch = 0; ch < s->slots.size(); ++ch) {
          const uint8_t* p = c->channel_in[s->slots[ch]];
          // The caller's step counts samples, and here it becomes bytes.
          const size_t step = static_cast<size_t>(c->channel_step[s->slots[ch]]) * bytes;
          std::vector<float>& out = s->pending[ch];
          // A missing channel is coded as silence, which also keeps the pending queues equally
          // long.
          if (!p) {
            out.insert(out.end(), static_cast<size_t>(c->sample_count), 0.0f);
            continue;
          }
          for (int32_t i = 0; i < c->sample_count; ++i, p += step)
            out.push_back(ReadSample(p, bytes));
        }
        if (!EncodeWholeFrames(*s, false)) s->failed = true;
      }
    } else {
      // The order matters: the padded remainder must go in before the null frame, which puts the
      // encoder into draining and ends its input. Drain then collects what it still held.
      if (!EncodeWholeFrames(*s, true) || avcodec_send_frame(s->codec, nullptr) < 0)
        s->failed = true;
      else
        Drain(*s);
      // Set after a failed flush too; later xEncode calls ignore their samples and only deliver.
      s->flushed = true;
    }
  }
  Deliver(c, *s);
}

extern "C" __attribute__((visibility("default"))) void xUpdateEncoder(Ac3EncoderContext* c) {
  if (!c) return;
  std::lock_guard<std::mutex> lock(g_mutex);
  Session* s = Find(c, false);
  if (!s) {
    c->output_count = 0;
    return;
  }
  Deliver(c, *s);
  // The last frame is out: the session is done with.
  if (c->output_count < 0) g_sessions.erase(c->library_session);
}
