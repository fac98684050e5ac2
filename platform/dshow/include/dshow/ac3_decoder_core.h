// The C face of the AC-3 decoding module behind the installed decoder filter.
#pragma once

#include <stdint.h>

extern "C" {

struct Ac3dsOutput {
  int16_t* pcm;  // interleaved, caller's buffer
  int capacity;  // in samples (all channels)
  int samples;   // per channel; 0 when the frame gave none yet
  int channels;
  int sample_rate;
  uint32_t channel_mask;  // speaker-position bits in the decoder's order
};

// Returns a handle or null.
typedef void* (*Ac3dsOpenFn)();
// 0 on success, negative on a frame it cannot decode.
typedef int (*Ac3dsDecodeFn)(void* handle, const uint8_t* in, int in_size, Ac3dsOutput* out);
typedef void (*Ac3dsCloseFn)(void* handle);
}
