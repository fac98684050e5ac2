// What crosses the boundary between the media library and the MPEG codec module: the records,
// the callback and export function types, and the one table that maps each decorated export
// name to the symbol the module really exports. Shared by the loader and the module, so the
// two can never disagree.
#pragma once

#include <cstddef>
#include <cstdint>

namespace qvmpeg {

struct XqempegContext;

// Picture and audio-frame callback: context, then the picture handle or PCM; 0 goes on, 1 stops.
using XqempegCallback = int32_t (*)(XqempegContext* context, void* data);

// Handed to the decoders' initialise exports.
struct XqempegInitParam {
  uintptr_t reserved0 = 0;
  uintptr_t reserved1 = 0;
  XqempegCallback callback = nullptr;
  uintptr_t reserved3 = 0;
  uintptr_t reserved4 = 0;
};

// Status bit of a run that has ended (set by the library after a flush, or by a callback).
inline constexpr uint32_t kXqempegRunFinished = 0x40;

// The part of every run's context the callers drive. Native layout: it stays in one process.
struct XqempegContext {
  uintptr_t user_data = 0;
  uint32_t status_flags = 0;
  const uint8_t* input_data = nullptr;
  uint32_t input_size = 0;
};

// The video decoder's context: what the picture callback reads for the picture it is given.
struct XqempegVideoContext : XqempegContext {
  uint8_t progressive_sequence = 0;
  uint8_t progressive_frame = 0;
  uint8_t aspect_ratio_information = 0;
  uint8_t picture_structure = 0;
  uint8_t top_field_first = 0;
  int32_t display_field_count = 0;
  int32_t width = 0;
  int32_t height = 0;
  int32_t frame_rate_numerator = 0;
  int32_t frame_rate_denominator = 0;
};

// The audio decoder's context: the header of the frame being delivered.
struct XqempegAudioContext : XqempegContext {
  int32_t bit_rate = 0;  // kbit/s
  int32_t sample_rate = 0;
  int32_t sample_count = 0;  // per channel, in the frame being delivered
  int32_t channels = 0;      // channel blocks the frame's PCM holds
  uint8_t protection = 0;
  uint8_t mode = 0;  // 0 stereo, 1 joint, 2 dual, 3 single
  uint8_t copyright = 0;
  uint8_t original = 0;
  uint8_t emphasis = 0;
};

// PCM handed to the audio callback: blocks of this many samples per channel.
inline constexpr int kXqempegPcmBlock = 2048;

// `_mvd_convert@32` options.
inline constexpr uint32_t kXqempegTopField = 0x10000;
inline constexpr uint32_t kXqempegBottomField = 0x20000;
inline constexpr uint32_t kXqempegProgressiveFrame = 0x80;

// Export types: the "@4" exports take one word and the initialisers return the run's record;
// the "@32" exports take eight words.
using XqempegFn4 = void* (*)(void* argument);
using XqempegFn32 = void (*)(uintptr_t, uintptr_t, uintptr_t, uintptr_t, uintptr_t, uintptr_t,
                             uintptr_t, uintptr_t);

// The twenty exports, in the loader's field order: decorated name and the symbol bound for it.
struct XqempegExportName {
  const char* decorated;
  const char* symbol;
};
inline constexpr std::size_t kXqempegExportCount = 20;
inline constexpr XqempegExportName kXqempegExports[kXqempegExportCount] = {
    {"_mxe_initialize@4", "xqempeg_mxe_initialize"},
    {"_mxe_encode@4", "xqempeg_mxe_encode"},
    {"_mxe_deinitialize@4", "xqempeg_mxe_deinitialize"},
    {"_mve_initialize@4", "xqempeg_mve_initialize"},
    {"_mve_encode@4", "xqempeg_mve_encode"},
    {"_mve_deinitialize@4", "xqempeg_mve_deinitialize"},
    {"_mve_convert@32", "xqempeg_mve_convert"},
    {"_mae_initialize@4", "xqempeg_mae_initialize"},
    {"_mae_encode@4", "xqempeg_mae_encode"},
    {"_mae_deinitialize@4", "xqempeg_mae_deinitialize"},
    {"_pae_initialize@4", "xqempeg_pae_initialize"},
    {"_pae_encode@4", "xqempeg_pae_encode"},
    {"_pae_deinitialize@4", "xqempeg_pae_deinitialize"},
    {"_mad_initialize@4", "xqempeg_mad_initialize"},
    {"_mad_decode@4", "xqempeg_mad_decode"},
    {"_mad_deinitialize@4", "xqempeg_mad_deinitialize"},
    {"_mvd_initialize@4", "xqempeg_mvd_initialize"},
    {"_mvd_decode@4", "xqempeg_mvd_decode"},
    {"_mvd_deinitialize@4", "xqempeg_mvd_deinitialize"},
    {"_mvd_convert@32", "xqempeg_mvd_convert"},
};

// The symbol bound for a decorated name; null for a name outside the table.
inline const char* XqempegSymbolName(const char* decorated) {
  for (const XqempegExportName& e : kXqempegExports) {
    const char* a = e.decorated;
    const char* b = decorated;
    while (*a && *a == *b) ++a, ++b;
    if (*a == *b) return e.symbol;
  }
  return nullptr;
}

}  // namespace qvmpeg
