// The AC-3 decoder library: finds syncframes in whatever bytes it is given, decodes them with
// libavcodec and hands out one block of 1536 samples per channel at a time through the
// caller's channel pointers as 16-bit integers.
#include <cmath>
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

#include "qvdolby/ac3_library.h"

namespace {

using qvdolby::Ac3DecoderParams;
using qvdolby::Ac3StreamInfo;

// Collects input bytes per parameter block, cuts complete syncframes out of them and decodes each
// into a queue of planar 16-bit blocks. xDecode feeds and then hands out one block, while
// xUpdateDecoder only hands out, so after one feed a caller repeats the latter until
// pending_samples is 0. Bytes of an unfinished frame wait in the decoder for the next feed. Both
// calls share the decoder table under one mutex; xGetStreamInfo only parses the bytes it is given
// and needs no lock.
constexpr int kBitRates[19] = {32,  40,  48,  56,  64,  80,  96,  112, 128, 160,
                               192, 224, 256, 320, 384, 448, 512, 576, 640};
// Enough to reach lfeon in bytes 6 and 7. It must stay even, because the swapped read in
// ReadHeader works on byte pairs.
constexpr int kHeaderBytes = 8;

// Size of a syncframe in bytes, or 0 for codes that have none. At 48 kHz a frame lasts 32 ms, so
// 384 kbit/s gives 384 * 4 = 1536 bytes. Every result is even, which DecodeFrame relies on when it
// swaps.
int FrameBytes(int fscod, int frmsizecod) {
  if (frmsizecod > 37) return 0;
  const int rate = kBitRates[frmsizecod >> 1];
  switch (fscod) {
    case 0:
      return rate * 4;
    case 1:
      // At 44.1 kHz the size is not a whole number of words, so the low bit of the code adds one.
      // For 448 kbit/s the division gives 975 words: code 30 means 1950 bytes and code 31 means
      // 1952.
      return 2 * (rate * 1000 * 1536 / (44100 * 16) + (frmsizecod & 1));
    case 2:
      return rate * 6;
    default:
      return 0;
  }
}

// Header bytes in normal order; false when p holds no plausible syncframe start.
bool ReadHeader(const uint8_t* p, bool swapped, uint8_t* h) {
  for (int i = 0; i < kHeaderBytes; ++i) h[i] = swapped ? p[i ^ 1] : p[i];
  if (h[0] != 0x0B || h[1] != 0x77) return false;
  // The top five bits of this byte are the bitstream id; ids above 10 are not accepted as AC-3
  // here.
  if ((h[5] >> 3) > 10) return false;
  return FrameBytes(h[4] >> 6, h[4] & 0x3F) > 0;
}

// Offset of the first syncframe start at or after `from`, or -1; sets the byte order.
long FindSync(const uint8_t* data, size_t size, size_t from, bool* swapped) {
  uint8_t h[kHeaderBytes];
  // Comparing the sum avoids an unsigned underflow when fewer than eight bytes are present, and an
  // empty buffer is never read.
  for (size_t i = from; i + kHeaderBytes <= size; ++i) {
    if (data[i] == 0x0B && data[i + 1] == 0x77 && ReadHeader(data + i, false, h)) {
      *swapped = false;
      return static_cast<long>(i);
    }
    if (data[i] == 0x77 && data[i + 1] == 0x0B && ReadHeader(data + i, true, h)) {
      *swapped = true;
      return static_cast<long>(i);
    }
  }
  return -1;
}

// One decoded frame waiting for Emit. A slot of -1 means the channel has no place in the output
// and is dropped.
struct Block {
  int samples = 0;
  int slots[8] = {-1, -1, -1, -1, -1, -1, -1, -1};  // output slot of each decoded channel
  int channels = 0;
  std::vector<int16_t> pcm;  // planar: channels x samples
};

// Side and back surrounds share the same slots, and a single back centre goes to the left surround
// slot.
int SlotOf(enum AVChannel ch) {
  switch (ch) {
    case AV_CHAN_FRONT_LEFT:
      return qvdolby::kAc3L;
    case AV_CHAN_FRONT_CENTER:
      return qvdolby::kAc3C;
    case AV_CHAN_FRONT_RIGHT:
      return qvdolby::kAc3R;
    case AV_CHAN_SIDE_LEFT:
    case AV_CHAN_BACK_LEFT:
    case AV_CHAN_BACK_CENTER:
      return qvdolby::kAc3Ls;
    case AV_CHAN_SIDE_RIGHT:
    case AV_CHAN_BACK_RIGHT:
      return qvdolby::kAc3Rs;
    case AV_CHAN_LOW_FREQUENCY:
      return qvdolby::kAc3Lfe;
    default:
      return -1;
  }
}

int16_t ToS16(float v) {
  // Full scale 1.0 becomes 32768, one more than fits, and is held at 32767; -1.0 gives exactly
  // -32768.
  const long s = std::lrintf(v * 32768.0f);
  return static_cast<int16_t>(s > 32767 ? 32767 : (s < -32768 ? -32768 : s));
}

class Decoder {
 public:
  explicit Decoder(int32_t session) : session_(session) {
    const AVCodec* codec = avcodec_find_decoder(AV_CODEC_ID_AC3);
    if (codec) ctx_ = avcodec_alloc_context3(codec);
    // A failed open resets ctx_ to null, and DecodeFrame then returns without queuing anything.
    if (ctx_ && avcodec_open2(ctx_, codec, nullptr) < 0) avcodec_free_context(&ctx_);
    frame_ = av_frame_alloc();
    packet_ = av_packet_alloc();
  }
  ~Decoder() {
    av_packet_free(&packet_);
    av_frame_free(&frame_);
    avcodec_free_context(&ctx_);
  }
  int32_t Session() const { return session_; }

  void Feed(const uint8_t* data, int32_t size) {
    if (data && size > 0) input_.insert(input_.end(), data, data + size);
    size_t pos = 0;
    for (;;) {
      bool swapped = false;
      const long at = FindSync(input_.data(), input_.size(), pos, &swapped);
      if (at < 0) {
        // Keep a possible partial header for the next call.
        pos = input_.size() > kHeaderBytes ? input_.size() - kHeaderBytes : 0;
        break;
      }
      uint8_t h[kHeaderBytes];
      ReadHeader(input_.data() + at, swapped, h);
      const size_t bytes = FrameBytes(h[4] >> 6, h[4] & 0x3F);
      // The header is here but the frame is not complete: keep everything from its first byte and
      // wait for more input.
      if (input_.size() - at < bytes) {
        pos = at;
        break;
      }
      DecodeFrame(input_.data() + at, bytes, swapped);
      pos = at + bytes;
    }
    // Consumed bytes are removed once, after the loop, so the offsets used inside it stay valid.
    input_.erase(input_.begin(), input_.begin() + pos);
  }

  // Writes the next decoded block through the channel pointers.
  void Emit(Ac3DecoderParams* p) {
    // A zero count tells the caller that nothing was written and more input is needed.
    if (blocks_.empty()) {
      p->pending_samples = 0;
      return;
    }
    const Block& b = blocks_.front();
    const int bps = p->bytes_per_sample > 0 ? p->bytes_per_sample : 2;
    for (int c = 0; c < b.channels; ++c) {
      const int slot = b.slots[c];
      if (slot < 0 || !p->channel_out[slot]) continue;
      uint8_t* out = p->channel_out[slot];
      // The caller's step counts samples: a step of 6 with 2-byte samples moves 12 bytes, which
      // interleaves six channels.
      const int step = p->channel_step[slot] * bps;
      const int16_t* in = b.pcm.data() + static_cast<size_t>(c) * b.samples;
      for (int i = 0; i < b.samples; ++i) {
        const uint16_t v = static_cast<uint16_t>(in[i]);
        // Left-justified in wider containers.
        std::memset(out, 0, bps);
        // The sample goes into the top two bytes, low byte first: 0x1234 in a 4-byte container is
        // stored as 00 00 34 12.
        out[bps - 2] = static_cast<uint8_t>(v & 0xFF);
        out[bps - 1] = static_cast<uint8_t>(v >> 8);
        out += step;
      }
    }
    p->pending_samples = b.samples;
    blocks_.pop_front();
  }

 private:
  void DecodeFrame(const uint8_t* data, size_t bytes, bool swapped) {
    if (!ctx_ || !packet_ || !frame_) return;
    // Copying into a libavcodec packet also supplies the padding its bit readers need after the
    // data.
    if (av_new_packet(packet_, static_cast<int>(bytes)) < 0) return;
    for (size_t i = 0; i < bytes; ++i) packet_->data[i] = swapped ? data[i ^ 1] : data[i];
    const int sent = avcodec_send_packet(ctx_, packet_);
    av_packet_unref(packet_);
    bool got = false;
    // A rejected packet skips the loop and leaves got false, which leads to the silent block
    // below.
    while (sent >= 0 && avcodec_receive_frame(ctx_, frame_) >= 0) {
      got = true;
      Block b;
      b.samples = frame_->nb_samples;
      // Block::slots has eight entries.
      b.channels = frame_->ch_layout.nb_channels > 8 ? 8 : frame_->ch_layout.nb_channels;
      b.pcm.resize(static_cast<size_t>(b.channels) * b.samples);
      for (int c = 0; c < b.channels; ++c) {
        b.slots[c] = SlotOf(av_channel_layout_channel_from_index(&frame_->ch_layout, c));
        const float* in = reinterpret_cast<const float*>(frame_->extended_data[c]);
        int16_t* out = b.pcm.data() + static_cast<size_t>(c) * b.samples;
        for (int i = 0; i < b.samples; ++i) out[i] = ToS16(in[i]);
      }
      av_frame_unref(frame_);
      // Copied before the move below, as the template for a silent block. Until a first frame has
      // decoded, damaged ones add nothing.
      last_ = b;
      blocks_.push_back(std::move(b));
    }
    if (!got && last_.channels > 0) {
      // A damaged frame keeps its place in time as silence.
      Block silent = last_;
      std::fill(silent.pcm.begin(), silent.pcm.end(), 0);
      blocks_.push_back(std::move(silent));
    }
  }

  int32_t session_;
  AVCodecContext* ctx_ = nullptr;
  AVFrame* frame_ = nullptr;
  AVPacket* packet_ = nullptr;
  std::vector<uint8_t> input_;
  std::deque<Block> blocks_;
  Block last_;
};

// One decoder per parameter block; a new session number starts a new stream.
std::mutex g_mutex;
std::map<const Ac3DecoderParams*, std::unique_ptr<Decoder>> g_decoders;

Decoder& DecoderFor(const Ac3DecoderParams* p) {
  std::unique_ptr<Decoder>& d = g_decoders[p];
  // Replacing the decoder also drops the old one's buffered bytes and queued blocks.
  if (!d || d->Session() != p->reserved1) d = std::make_unique<Decoder>(p->reserved1);
  return *d;
}

}  // namespace

extern "C" {

__attribute__((visibility("default"))) void xGetStreamInfo(const uint8_t* data, int32_t size,
                                                           Ac3StreamInfo* info) {
  if (!info) return;
  std::memset(info, 0, sizeof(*info));
  // These values stand when no header is found: fscod 3, index -1 and all the bytes counted as
  // leading.
  info->fscod = 3;
  info->bit_rate_index = -1;
  info->leading_bytes = size > 0 ? size : 0;
  if (!data || size <= 0) return;
  bool swapped = false;
  const long at = FindSync(data, static_cast<size_t>(size), 0, &swapped);
  if (at < 0) return;
  uint8_t h[kHeaderBytes];
  ReadHeader(data + at, swapped, h);
  info->fscod = h[4] >> 6;
  info->bit_rate_index = (h[4] & 0x3F) >> 1;
  info->leading_bytes = static_cast<int32_t>(at);
  // acmod and the optional mix levels before lfeon, from byte 6 on.
  const uint32_t bits = (uint32_t{h[6]} << 8) | h[7];
  const int acmod = static_cast<int>(bits >> 13);
  int used = 3;
  // A centre mix level follows acmod when there are three front channels, a surround level when
  // bit 2 is set, and a surround mode for plain stereo. For acmod 7 that makes 3 + 2 + 2 = 7 bits,
  // so lfeon is bit 8 of the 16.
  if ((acmod & 1) && acmod != 1) used += 2;
  if (acmod & 4) used += 2;
  if (acmod == 2) used += 2;
  info->acmod = acmod;
  info->lfeon = static_cast<uint8_t>((bits >> (15 - used)) & 1);
}

// Hands out at most one block, even if the input held several frames; the rest stay queued.
__attribute__((visibility("default"))) void xDecode(Ac3DecoderParams* p) {
  if (!p) return;
  std::lock_guard<std::mutex> lock(g_mutex);
  Decoder& d = DecoderFor(p);
  d.Feed(p->input, p->input_size);
  d.Emit(p);
}

__attribute__((visibility("default"))) void xUpdateDecoder(Ac3DecoderParams* p) {
  if (!p) return;
  std::lock_guard<std::mutex> lock(g_mutex);
  DecoderFor(p).Emit(p);
}

}  // extern "C"
