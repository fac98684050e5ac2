// DV sound. A frame is one or more DIF channels of 10 (525/60) or 12 (625/50) DIF sequences of
// 150 blocks of 80 bytes; blocks 6, 22, ... 134 of each sequence are its nine audio blocks: a
// 3-byte block ID, a 5-byte auxiliary pack and 72 bytes of samples. The first half of a DIF
// channel's sequences holds one channel (at 12 bits, one pair), the second half the other; a
// sample's sequence, block and place within the block follow the recording standard's shuffle.
#include "dv_audio.h"

#include <algorithm>

namespace platform::quicktime::detail {
namespace {

constexpr size_t kBlock = 80;
constexpr size_t kSequence = 150 * kBlock;
constexpr uint8_t kSourcePack = 0x50;

struct Layout {
  size_t sequences = 0;  // per DIF channel
  size_t difChannels = 0;
  size_t Half() const { return sequences / 2; }
};

bool FrameLayout(const uint8_t* f, size_t size, Layout& out) {
  if (size < 10 * kSequence) return false;
  // The header block's DSF bit: 625/50 when set.
  out.sequences = (f[3] & 0x80) ? 12 : 10;
  const size_t channel = out.sequences * kSequence;
  out.difChannels = size / channel;
  return out.difChannels >= 1 && out.difChannels <= 4;
}

const uint8_t* AudioBlock(const uint8_t* f, const Layout& l, size_t difChannel, size_t sequence,
                          size_t block) {
  return f + difChannel * l.sequences * kSequence + sequence * kSequence +
         (6 + 16 * block) * kBlock;
}

// The source pack of one half of a DIF channel; null when none of its audio blocks has one.
const uint8_t* SourcePack(const uint8_t* f, const Layout& l, size_t difChannel, size_t half) {
  for (size_t s = half * l.Half(); s < (half + 1) * l.Half(); ++s)
    for (size_t b = 0; b < 9; ++b) {
      const uint8_t* pack = AudioBlock(f, l, difChannel, s, b) + 3;
      if (pack[0] == kSourcePack) return pack;
    }
  return nullptr;
}

// The fewest samples a frame holds at each rate (48, 44.1, 32 kHz); the pack adds the rest.
int32_t MinimumSamples(bool system625, uint32_t rateCode) {
  static const int32_t k525[3] = {1580, 1452, 1053};
  static const int32_t k625[3] = {1896, 1742, 1264};
  return system625 ? k625[rateCode] : k525[rateCode];
}

// A 12-bit nonlinear sample widened to 16 bits: codes below 512 in size are linear, each
// further 256 codes double the step.
int32_t Widen12(int32_t x) {
  auto positive = [](int32_t m) {
    const int32_t segment = m >> 8;
    if (segment < 2) return m;
    const int32_t shift = segment - 1;
    return (m - 256 * shift) << shift;
  };
  return x >= 0 ? positive(x) : -positive(-x - 1) - 1;
}

// Where sample n of a channel sits within its half: sequence, audio block, place.
struct Place {
  size_t sequence, block, index;
};
Place Shuffle(size_t n, size_t half) {
  const size_t row = half * 9;
  return {(n / 3 + 2 * (n % 3)) % half, 3 * (n % 3) + (n % row) / (half * 3), n / row};
}

}  // namespace

bool ReadDvAudioFormat(const uint8_t* frame, size_t size, DvAudioFormat& out) {
  out = {};
  Layout l;
  if (!FrameLayout(frame, size, l)) return false;
  const uint8_t* pack = SourcePack(frame, l, 0, 0);
  if (!pack) return false;
  const uint32_t rate = (pack[4] >> 3) & 7, quantisation = pack[4] & 7;
  if (rate > 2 || quantisation > 1) return false;
  out.sampleRate = rate == 0 ? 48000 : rate == 1 ? 44100 : 32000;
  out.nonlinear12 = quantisation == 1;
  const int32_t capacity = int32_t(l.Half() * 9 * (out.nonlinear12 ? 24 : 36));
  out.samples = std::min(capacity, MinimumSamples(l.sequences == 12, rate) + (pack[1] & 0x3F));
  out.channels = int32_t(l.difChannels) * (out.nonlinear12 ? 4 : 2);
  return true;
}

bool DecodeDvAudio(const uint8_t* frame, size_t size, int32_t channels, DvAudioFormat& format,
                   std::vector<int32_t>& out) {
  Layout l;
  if (channels <= 0 || !FrameLayout(frame, size, l)) return false;
  if (!ReadDvAudioFormat(frame, size, format)) {
    // A frame without sound keeps its place in time as silence.
    format = {};
    out.clear();
    return true;
  }
  const size_t count = size_t(format.samples), step = size_t(channels), half = l.Half();
  out.assign(count * step, 0);
  for (size_t c = 0; c < l.difChannels; ++c)
    for (size_t h = 0; h < 2; ++h) {
      const uint8_t* pack = SourcePack(frame, l, c, h);
      if (!pack || (pack[4] & 7) != (format.nonlinear12 ? 1 : 0)) continue;
      const size_t first = format.nonlinear12 ? 4 * c + 2 * h : 2 * c + h;
      if (first >= step) continue;
      for (size_t n = 0; n < count; ++n) {
        const Place p = Shuffle(n, half);
        const uint8_t* block = AudioBlock(frame, l, c, h * half + p.sequence, p.block) + 8;
        int32_t* at = &out[n * step + first];
        if (format.nonlinear12) {
          const uint8_t* b = block + 3 * p.index;
          const int32_t left = b[0] << 4 | b[2] >> 4, right = b[1] << 4 | (b[2] & 0x0F);
          // 0x800 marks a sample the recorder could not write.
          auto value = [](int32_t v) {
            return v == 0x800 ? 0 : Widen12(v >= 0x800 ? v - 0x1000 : v);
          };
          at[0] = value(left) * 65536;
          if (first + 1 < step) at[1] = value(right) * 65536;
        } else {
          const uint8_t* b = block + 2 * p.index;
          const int32_t v = int16_t(uint16_t(b[0] << 8 | b[1]));
          at[0] = v == -32768 ? 0 : v * 65536;
        }
      }
    }
  return true;
}

}  // namespace platform::quicktime::detail
