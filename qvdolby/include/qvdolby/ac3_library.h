// The records exchanged with the AC-3 decoder library. They stay inside one process, so
// pointers take their native width.
#pragma once

#include <cstdint>

namespace qvdolby {

struct Ac3DecoderParams {
  int32_t reserved0 = 0;
  uint8_t* channel_out[6] = {};  // L, C, R, Ls (or S), Rs, LFE; null when not carried
  int16_t channel_step[6] = {};  // in samples: the output channel count
  int32_t wide_samples = 0;      // 1 above 24 bits per sample
  int32_t bytes_per_sample = 2;
  int32_t output_config = 2;  // acmod
  const uint8_t* input = nullptr;
  int32_t input_size = 0;
  double factor1 = 1.0;
  double factor2 = 1.0;
  double factor3 = 1.0;
  int32_t compression_mode = 2;
  int32_t reserved1 = 0;
  int32_t reserved2 = 0;
  uint8_t lfe_out = 0;
  int32_t pending_samples = 0;  // per channel in the output; negative ends the stream
  uint8_t reserved3 = 0;
};

enum Ac3Channel { kAc3L = 0, kAc3C = 1, kAc3R = 2, kAc3Ls = 3, kAc3Rs = 4, kAc3Lfe = 5 };

struct Ac3StreamInfo {
  int32_t fscod;           // 0 48 kHz, 1 44.1 kHz, 2 32 kHz, other invalid
  int32_t bit_rate_index;  // frmsizecod / 2
  int32_t leading_bytes;   // before the first syncframe
  int32_t reserved[4];
  uint8_t lfeon;
  uint8_t pad[3];
  int32_t acmod;
  int32_t reserved2[7];
};
static_assert(sizeof(Ac3StreamInfo) >= 36);

using Ac3GetStreamInfoFn = void (*)(const uint8_t* data, int32_t size, Ac3StreamInfo* info);
using Ac3DecodeFn = void (*)(Ac3DecoderParams* params);
using Ac3UpdateDecoderFn = void (*)(Ac3DecoderParams* params);

}  // namespace qvdolby
