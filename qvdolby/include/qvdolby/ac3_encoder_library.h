// The record exchanged with the AC-3 encoder library ("xEncode", "xUpdateEncoder"). It stays
// inside one process, so pointers take their native width.
#pragma once

#include <cstdint>

namespace qvdolby {

// Output count of a library that could not encode (set-up refused, bad input, oversized
// frame); -1 stays the plain end of the stream, so a failure never reads as a finished file.
constexpr int32_t kAc3EncoderOutputFailed = -2;

struct Ac3EncoderContext {
  int32_t reserved0 = 0;
  int32_t sample_count = 0;  // per channel in the handed-over unit; 0 asks for the flush
  int32_t reserved1 = 0;
  const uint8_t* channel_in[6] = {};  // L, C, R, Ls, Rs, LFE
  uint16_t channel_step[6] = {};      // in samples
  int32_t reserved2 = 0;              // set to 0 before every xEncode
  int32_t sample_rate_code = 0;       // 0 48 kHz, 1 44.1 kHz, 2 32 kHz
  int32_t bytes_per_sample = 0;       // the input's container size
  int32_t audio_coding_mode = 0;      // acmod
  uint8_t* output = nullptr;          // kAc3EncoderOutputSize bytes
  int32_t data_rate_code = 0;         // frmsizecod / 2
  uint8_t lfe_on = 0;
  uint8_t option_flag[3] = {};
  // > 0: bytes of a finished frame in output; 0: more input needed; < 0: the stream is done.
  int32_t output_count = 0;
  // The library's own: 0 until it first sees the record; the element clears it at activation.
  uint64_t library_session = 0;
  uint8_t library_reserved[224] = {};
};

enum Ac3EncoderChannel { kAc3EncL = 0, kAc3EncC, kAc3EncR, kAc3EncLs, kAc3EncRs, kAc3EncLfe };

constexpr int kAc3EncoderOutputSize = 3840;  // the largest syncframe (640 kbit/s at 32 kHz)

using Ac3EncodeFn = void (*)(Ac3EncoderContext* context);
using Ac3UpdateEncoderFn = void (*)(Ac3EncoderContext* context);

}  // namespace qvdolby
