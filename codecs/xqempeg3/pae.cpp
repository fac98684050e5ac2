// DVD LPCM packing: interleaved little-endian PCM in, the sample bytes of LPCM packets out (the
// multiplexer writes the packet header). Each block is one LPCM frame (1/600 s). 16-bit
// samples go out big-endian; 20- and 24-bit samples go in pairs of sample frames: the top 16
// bits of every sample of both frames, big-endian, then the low nibbles (20-bit) or low bytes
// (24-bit) in the same order.
#include <cstdint>
#include <cstring>
#include <new>
#include <vector>

#include "qvmpeg/xqempeg_abi.h"

using qvmpeg::XqempegEncoderInstance;
using qvmpeg::XqempegPaeParam;

namespace {

constexpr int32_t kFinished = static_cast<int32_t>(qvmpeg::kXqempegEncoderFinished);
constexpr int32_t kErrorRecord = 1;       // no record or no supply
constexpr int32_t kErrorUnsupported = 2;  // rate, channels or bits DVD LPCM cannot carry

struct PaeRun {
  XqempegEncoderInstance head;  // first: the run's address is the instance's
  qvmpeg::XqempegPcmSupply supply = nullptr;
  int32_t sample_rate = 0;
  int32_t channels = 0;
  int32_t bits = 0;
  uint32_t block = 0;  // sample frames per block
  int64_t frames_out = 0;
  std::vector<uint8_t> pcm;
  std::vector<uint8_t> out;
};

// Packs `frames` sample frames (a whole number of pairs for 20 and 24 bits).
void Pack(const PaeRun& run, const uint8_t* in, uint32_t frames, uint8_t* out) {
  const size_t n = static_cast<size_t>(run.channels);
  if (run.bits == 16) {
    for (size_t i = 0; i < frames * n; ++i) {
      out[2 * i] = in[2 * i + 1];
      out[2 * i + 1] = in[2 * i];
    }
    return;
  }
  // 4-byte containers, the sample in the top bits: byte 3 high, 2 middle, 1 low.
  const bool b20 = run.bits == 20;
  const size_t group = (b20 ? 5 : 6) * n;
  for (uint32_t g = 0; g < frames / 2; ++g) {
    uint8_t* o = out + g * group;
    if (b20) std::memset(o + 4 * n, 0, n);
    for (size_t s = 0; s < 2; ++s) {
      for (size_t c = 0; c < n; ++c) {
        const uint8_t* sample = in + ((size_t{g} * 2 + s) * n + c) * 4;
        o[s * 2 * n + 2 * c] = sample[3];
        o[s * 2 * n + 2 * c + 1] = sample[2];
        if (b20) {
          const size_t k = s * n + c;
          const uint8_t nibble = sample[1] >> 4;
          o[4 * n + k / 2] |= static_cast<uint8_t>(k % 2 == 0 ? nibble << 4 : nibble);
        } else {
          o[(4 + s) * n + c] = sample[1];
        }
      }
    }
  }
}

}  // namespace

extern "C" {

__attribute__((visibility("default"))) void* xqempeg_pae_initialize(void* argument) {
  auto* run = new (std::nothrow) PaeRun;
  if (!run) return nullptr;
  const auto* p = static_cast<const XqempegPaeParam*>(argument);
  if (!p || !p->supply) {
    run->head.error_code = kErrorRecord;
  } else if ((p->sample_rate != 48000 && p->sample_rate != 96000) || p->channels < 1 ||
             p->channels > 8 ||
             (p->bits_per_sample != 16 && p->bits_per_sample != 20 && p->bits_per_sample != 24)) {
    run->head.error_code = kErrorUnsupported;
  }
  if (run->head.error_code) {
    run->head.status_flags = kFinished;
    return run;
  }
  run->supply = p->supply;
  run->sample_rate = p->sample_rate;
  run->channels = p->channels;
  run->bits = p->bits_per_sample;
  run->block = static_cast<uint32_t>(p->sample_rate / 600);
  run->head.frames_per_call = run->block;
  const size_t container = run->bits == 16 ? 2 : 4;
  run->pcm.resize(run->block * container * run->channels);
  run->out.resize(run->block * size_t(run->bits) / 8 * run->channels);
  return run;
}

__attribute__((visibility("default"))) void* xqempeg_pae_encode(void* argument) {
  auto* run = static_cast<PaeRun*>(argument);
  if (!run) return nullptr;
  XqempegEncoderInstance& h = run->head;
  h.output_data = nullptr;
  h.output_size = 0;
  if (h.status_flags < 0 || !run->supply) return run;
  h.frames_per_call = run->block;
  const int32_t got = run->supply(&h, run->pcm.data());
  if (got <= 0) {
    h.status_flags |= kFinished;
    return run;
  }
  uint32_t frames = static_cast<uint32_t>(got) > run->block ? run->block : uint32_t(got);
  // 20 and 24 bits go in pairs: an odd last frame gets a silent partner.
  if (run->bits != 16 && frames % 2) {
    std::memset(run->pcm.data() + size_t{frames} * 4 * run->channels, 0, 4 * size_t(run->channels));
    ++frames;
  }
  Pack(*run, run->pcm.data(), frames, run->out.data());
  h.pts = run->frames_out * 27000000 / run->sample_rate;
  run->frames_out += frames;
  h.output_data = run->out.data();
  h.output_size = static_cast<uint32_t>(frames * size_t(run->bits) / 8 * run->channels);
  return run;
}

#ifndef XQEMPEG_WITHOUT_PAE_DEINITIALIZE  // the incomplete module the binding tests load
__attribute__((visibility("default"))) void* xqempeg_pae_deinitialize(void* argument) {
  delete static_cast<PaeRun*>(argument);
  return nullptr;
}
#endif

}  // extern "C"
