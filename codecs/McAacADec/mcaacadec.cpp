// The AAC decoder library: takes ADTS bytes as they come, finds frames, decodes them with
// libavcodec (SBR and parametric stereo included) and writes one frame of interleaved 16-bit
// PCM per decode request, channels in speaker-mask order.
#include <algorithm>
#include <cmath>
#include <cstring>
#include <new>
#include <vector>

extern "C" {
#include <libavcodec/avcodec.h>
#include <libavutil/channel_layout.h>
}

#include "qvheaac/aac_library.h"

namespace {

using namespace qvheaac;

// Puts libavcodec's AAC decoder behind a table of function pointers. The open function builds a
// Stream in memory from the caller's allocator and fills in that table. Feed first only searches
// for an ADTS header, then queues bytes; each decode command cuts frames from the queue until one
// yields PCM or more input is needed. An empty Feed marks the end of input, after which the
// decoder is drained once.
constexpr size_t kInputCapacity = 16384;  // two of the largest ADTS frames
constexpr int kRates[13] = {96000, 88200, 64000, 48000, 44100, 32000, 24000,
                            22050, 16000, 12000, 11025, 8000,  7350};

struct AdtsHeader {
  int rate = 0;
  int channels = 0;
  size_t length = 0;
};

bool ParseAdts(const uint8_t* p, size_t n, AdtsHeader* h) {
  // The mask checks the last four sync bits and the two layer bits, which must be 0, and ignores
  // the MPEG version and CRC bits: 0xF0, 0xF1, 0xF8 and 0xF9 pass.
  if (n < 7 || p[0] != 0xFF || (p[1] & 0xF6) != 0xF0) return false;
  const int sf = (p[2] >> 2) & 0xF;
  if (sf > 12) return false;
  const int config = ((p[2] & 1) << 2) | (p[3] >> 6);
  // The 13-bit length spans three bytes and includes the header: low bits 0, then 0x2E, then 0xE0
  // give 46 * 8 + 7 = 375.
  const size_t length = (size_t{p[3] & 3u} << 11) | (size_t{p[4]} << 3) | (p[5] >> 5);
  // A clear low bit means a two-byte CRC follows the 7-byte header.
  const size_t header = (p[1] & 1) ? 7 : 9;
  if (length < header) return false;
  h->rate = kRates[sf];
  // Configuration 7 stands for eight channels. 0 leaves the layout to the stream itself, so 2 is
  // reported until a decoded frame brings the real count.
  h->channels = config == 7 ? 8 : (config == 0 ? 2 : config);
  h->length = length;
  return true;
}

int16_t ToS16(float v) {
  // Full scale needs the clamp: 1.0 becomes 32768, one more than 16 bits hold, and is cut to
  // 32767.
  const long s = std::lrintf(v * 32768.0f);
  return static_cast<int16_t>(s > 32767 ? 32767 : (s < -32768 ? -32768 : s));
}

struct Stream : AacDecoderStream {
  void (*free_memory)(void*) = nullptr;
  AVCodecContext* ctx = nullptr;
  AVFrame* frame = nullptr;
  AVPacket* packet = nullptr;
  std::vector<uint8_t> input;
  bool header_found = false;
  bool ended = false;
  bool flushed = false;
  AacStreamInfoRecord info{};
  AacOutputInfoRecord output{};

  // One decoded frame into the request's buffer; 0 bytes when none is ready.
  uint32_t Decode(uint8_t* out, uint32_t capacity) {
    // Goes round again when a packet is refused or gives no output yet, so 0 is returned only when
    // the queue has no whole frame, the drain is empty or allocation fails.
    for (;;) {
      size_t at = 0;
      AdtsHeader h;
      bool found = false;
      for (; at + 7 <= input.size(); ++at)
        if (ParseAdts(input.data() + at, input.size() - at, &h)) {
          found = true;
          break;
        }
      if (!found) {
        // Not AAC; a partial header may sit in the last bytes.
        if (input.size() > 6) input.erase(input.begin(), input.end() - 6);
        return Drain(out, capacity);
      }
      if (at > 0) input.erase(input.begin(), input.begin() + at);
      if (input.size() < h.length) {
        if (ended) input.clear();  // a cut last frame
        return Drain(out, capacity);
      }
      // The packet gets its own buffer because libavcodec needs padding after the data, which the
      // queue does not provide.
      if (av_new_packet(packet, static_cast<int>(h.length)) < 0) return 0;
      std::memcpy(packet->data, input.data(), h.length);
      input.erase(input.begin(), input.begin() + h.length);
      const int sent = avcodec_send_packet(ctx, packet);
      av_packet_unref(packet);
      if (sent < 0) continue;  // a damaged frame is dropped
      const uint32_t bytes = Receive(out, capacity);
      if (bytes) return bytes;
    }
  }

  uint32_t Drain(uint8_t* out, uint32_t capacity) {
    if (!ended || flushed) return 0;
    // Set first, so the null packet that starts draining is sent once.
    flushed = true;
    avcodec_send_packet(ctx, nullptr);
    return Receive(out, capacity);
  }

  uint32_t Receive(uint8_t* out, uint32_t capacity) {
    if (avcodec_receive_frame(ctx, frame) < 0) return 0;
    const int channels = frame->ch_layout.nb_channels;
    // Speaker-mask order is the order of the channel ids.
    std::vector<std::pair<int, int>> order;
    for (int c = 0; c < channels; ++c)
      order.emplace_back(av_channel_layout_channel_from_index(&frame->ch_layout, c), c);
    // Sorts planes by channel id: planes holding centre (2), left (0) and right (1) are written in
    // the order 1, 2, 0.
    std::stable_sort(order.begin(), order.end());
    const uint32_t frame_bytes = static_cast<uint32_t>(channels) * 2;
    // Whole sample frames only; what does not fit is dropped with the frame. A stereo frame of
    // 1024 samples needs 4096 bytes, one of 2048 samples 8192.
    const uint32_t samples =
        std::min<uint32_t>(frame->nb_samples, frame_bytes ? capacity / frame_bytes : 0);
    for (uint32_t i = 0; i < samples; ++i)
      for (int k = 0; k < channels; ++k) {
        // The native AAC decoder delivers planar float, one plane per channel.
        const float* in = reinterpret_cast<const float*>(frame->extended_data[order[k].second]);
        const uint16_t v = static_cast<uint16_t>(ToS16(in[i]));
        uint8_t* o = out + i * frame_bytes + k * 2;
        o[0] = static_cast<uint8_t>(v & 0xFF);
        o[1] = static_cast<uint8_t>(v >> 8);
      }
    // The decoder's rate replaces the header's, as SBR can double it: 24000 in the header, 48000
    // in the output.
    output.words[1] = frame->sample_rate;
    info.words[22] = channels;
    av_frame_unref(frame);
    return samples * frame_bytes;
  }
};

intptr_t Feed(AacDecoderStream* s, const uint8_t* data, uintptr_t size) {
  Stream* st = static_cast<Stream*>(s);
  if (!data || size == 0) {
    st->ended = true;
    return 0;
  }
  if (!st->header_found) {
    // The first bytes are only looked at: they come again with the first decode.
    AdtsHeader h;
    for (uintptr_t i = 0; i + 7 <= size; ++i)
      if (ParseAdts(data + i, size - i, &h)) {
        st->header_found = true;
        st->info.words[20] = h.rate;
        st->info.words[21] = 16;
        st->info.words[22] = h.channels;
        st->output.words[1] = h.rate;
        break;
      }
    return 0;
  }
  // Takes what fits and reports it, leaving the rest to the caller: with 15000 bytes queued and
  // 4096 offered, 1384 are taken.
  const size_t room = kInputCapacity - std::min(kInputCapacity, st->input.size());
  const size_t take = std::min<size_t>(room, size);
  st->input.insert(st->input.end(), data, data + take);
  return static_cast<intptr_t>(take);
}

uintptr_t Command(AacDecoderStream* s, uintptr_t, uint32_t command, void* data, uintptr_t size) {
  Stream* st = static_cast<Stream*>(s);
  switch (command) {
    case kAacCmdReset:
      return 0;
    case kAacCmdStatus:
      return st->header_found ? 1 : 0;
    // Hands out a pointer to the stream's own record, not a copy: it changes with decoding and
    // ends with the stream. The size passed picks which record.
    case kAacCmdGetInfo:
      if (!data || size < sizeof(uintptr_t)) return 0;
      *static_cast<uintptr_t*>(data) = reinterpret_cast<uintptr_t>(
          size >= 64 ? static_cast<void*>(&st->output) : static_cast<void*>(&st->info));
      return 1;
    case kAacCmdDecode: {
      if (!data || size < sizeof(AacOutputRequest)) return 0;
      auto* request = static_cast<AacOutputRequest*>(data);
      // The size field is capacity on the way in and bytes written on the way out; the command
      // returns 1 even when that is 0.
      request->size = request->buffer ? st->Decode(request->buffer, request->size) : 0;
      return 1;
    }
    default:
      return 0;
  }
}

void Finish(AacDecoderStream*, uintptr_t) {}

// Also serves a failed open, since the libav free functions accept null members. The release
// function is copied out before the destructor ends the object that holds it.
void FreeStream(AacDecoderStream* s) {
  Stream* st = static_cast<Stream*>(s);
  av_packet_free(&st->packet);
  av_frame_free(&st->frame);
  avcodec_free_context(&st->ctx);
  void (*free_memory)(void*) = st->free_memory;
  st->~Stream();
  free_memory(st);
}

}  // namespace

extern "C" __attribute__((visibility("default"))) AacDecoderStream* open_AACin_Audio_stream_ex(
    AacResourceFn resources, uintptr_t, uintptr_t) {
  if (!resources) return nullptr;
  auto alloc = reinterpret_cast<void* (*)(size_t)>(resources("malloc"));
  auto release = reinterpret_cast<void (*)(void*)>(resources("free"));
  if (!alloc || !release) return nullptr;
  void* memory = alloc(sizeof(Stream));
  if (!memory) return nullptr;
  Stream* st = new (memory) Stream();
  st->free_memory = release;
  st->feed = Feed;
  st->command = Command;
  st->finish = Finish;
  st->free_stream = FreeStream;
  const AVCodec* codec = avcodec_find_decoder(AV_CODEC_ID_AAC);
  st->ctx = codec ? avcodec_alloc_context3(codec) : nullptr;
  st->frame = av_frame_alloc();
  st->packet = av_packet_alloc();
  if (!st->ctx || !st->frame || !st->packet || avcodec_open2(st->ctx, codec, nullptr) < 0) {
    FreeStream(st);
    return nullptr;
  }
  return st;
}
