// What crosses the boundary between the media library and the MPEG codec module: the records,
// the callback and export function types, and the one table that maps each decorated export
// name to the symbol the module really exports. Shared by the loader and the module, so the
// two can never disagree.
#pragma once

#include <climits>
#include <cstddef>
#include <cstdint>

namespace qvmpeg {

struct XqempegContext;

// Picture and audio-frame callback: context, then the picture handle or PCM; 0 goes on, 1 stops.
using XqempegCallback = int32_t (*)(XqempegContext* context, void* data);

// Memory of the caller's for the video decoder's pictures, so that a picture can be handed on
// in the memory it was decoded into. `acquire` gives the planes of one planar 4:2:0 picture of
// width x height (their strides, and the luma lines: the chroma planes have half as many) and
// a token, or null (the decoder then uses memory of its own); `release` gives a token back
// once the decoder holds the picture no more. Both are called on the decoding thread.
struct XqempegFrameStore {
  void* user = nullptr;
  void* (*acquire)(void* user, int32_t width, int32_t height, uint8_t* planes[3],
                   int32_t strides[3], int32_t* lines) = nullptr;
  void (*release)(void* user, void* token) = nullptr;
};

// Handed to the decoders' initialise exports.
struct XqempegInitParam {
  uintptr_t reserved0 = 0;
  uintptr_t reserved1 = 0;
  XqempegCallback callback = nullptr;
  // The video decoder's picture memory (a const XqempegFrameStore*); 0 for its own.
  uintptr_t frame_store = 0;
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
  // The picture lies in memory of the frame store's: its token (held by the decoder until the
  // callback returns), luma plane and stride; null otherwise.
  void* frame_token = nullptr;
  uint8_t* frame_data = nullptr;
  int32_t frame_stride = 0;
  // 1 when the decoder hid damage in this picture (lost or broken slices).
  uint8_t concealed = 0;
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
// Both fields at once: every line, each as its own field's call writes it, in one pass over
// the destination in line order (a pass per field crosses it twice, every other line).
inline constexpr uint32_t kXqempegBothFields = kXqempegTopField | kXqempegBottomField;
inline constexpr uint32_t kXqempegProgressiveFrame = 0x80;
// Planar 4:2:2 destination instead of packed 4:2:2, with the same samples: the luma plane of
// `stride` bytes per line, then the U and V planes of stride / 2 bytes per line and as many
// lines, where the eighth word gives the buffer's lines.
inline constexpr uint32_t kXqempegPlanar422 = 0x100;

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

// ---- Encoders: the words every encoder run shares, the PCM supply, the audio set-ups ----

// Status bit of an encoder run that is finished or out of input (the flags read negative).
inline constexpr uint32_t kXqempegEncoderFinished = 0x80000000u;

// The head of every encoder run's record, owned by the module and handed back by the
// initialise exports. Native layout: it never leaves the process.
struct XqempegEncoderInstance {
  uintptr_t user_data = 0;  // the element's own state; the PCM supply finds its reader here
  uint32_t reserved0 = 0;
  int32_t status_flags = 0;              // negative: finished or out of input
  int32_t error_code = 0;                // 0: success
  const uint8_t* output_data = nullptr;  // bytes of the last encode call
  uint32_t output_size = 0;
  int64_t pts = 0;  // presentation time of that output, 27 MHz ticks
  uint32_t reserved1[3] = {};
  uint32_t frames_per_call = 0;  // PCM sample frames asked per supply call
  uint32_t reserved2[2] = {};
};

// PCM supply of the audio encoders: fills `destination` with instance->frames_per_call
// interleaved sample frames and answers the count written; 0 also sets the finished bit.
using XqempegPcmSupply = int32_t (*)(XqempegEncoderInstance* instance, void* destination);

// Identifies the MPEG audio set-up to the module.
inline constexpr uint32_t kXqempegMaeRecordId = 0x4D414531u;  // "MAE1"

// Channel codes of the MPEG audio set-up.
inline constexpr int32_t kXqempegMaeDualChannel = 0;
inline constexpr int32_t kXqempegMaeSingleChannel = 1;
inline constexpr int32_t kXqempegMaeStereo = 2;

// Handed to `_mae_initialize@4`. The PCM is interleaved 16-bit, one channel for the single
// channel code, two otherwise.
struct XqempegMaeParam {
  uint32_t record_id = kXqempegMaeRecordId;
  uint32_t reserved0 = 0;
  uint32_t reserved1 = 0;
  int32_t bit_rate = 0;  // bit/s
  int32_t sample_rate = 0;
  int32_t channel_code = kXqempegMaeStereo;
  int32_t bytes_per_sample = 2;
  int32_t error_protection = 0;  // 1: CRC after every header
  int32_t mode = 0;              // 0 stereo, 1 joint, 2 dual, 3 single
  uint8_t reserved2 = 0;
  uint8_t copyright = 0;
  uint8_t original = 0;
  uint8_t emphasis = 0;  // 0 none, 1 50/15 us, 3 CCITT J.17
  XqempegPcmSupply supply = nullptr;
  uint32_t reserved3[2] = {};
};

// Handed to `_pae_initialize@4`. The PCM is interleaved: 16-bit samples in 2-byte containers,
// 20- and 24-bit samples in the top bits of 4-byte containers.
struct XqempegPaeParam {
  uint32_t reserved0[3] = {};
  int32_t sample_rate = 0;
  int32_t channels = 0;
  int32_t bits_per_sample = 0;  // 16, 20 or 24
  uint32_t reserved1[3] = {};
  XqempegPcmSupply supply = nullptr;
  uint32_t reserved2[2] = {};
};

// ---- end of the encoder block ----

// ---- Video encoder (mve): the set-up record, its extension chain and the run's context ----

// Every extension record starts with its id and the link to the next one (null ends the
// chain). Native layout: the records hold pointers and never leave the process.
struct MVE_EXTENSION {
  uint32_t id_code = 0;
  void* ext_param = nullptr;
};

struct MVE_CONTEXT;

// Frame supply: the run's context and the frame argument to hand to `_mve_convert@32`;
// answers 1 when a picture was handed over, 0 when the input has ended.
using MveFrameSupply = int32_t (*)(MVE_CONTEXT* context, uintptr_t frame);
// User-data supply: reports a buffer through the context's data pointer and size.
using MveUserDataSupply = void (*)(MVE_CONTEXT* context);

// The identification the module expects in MVE_SETUP::oem_code.
inline constexpr uint32_t kMveOemCode = 0x51564D45u;  // "QVME"
// The bit the element always sets in mode_flags.
inline constexpr uint32_t kMveModeDefault = 0x100;
// What the codec makes of the other mode_flags bits.
inline constexpr uint32_t kMveModeClosedGop = 0x10;         // every GOP closed
inline constexpr uint32_t kMveModeStableIpDistance = 0x48;  // B pictures in a fixed pattern
inline constexpr uint32_t kMveModeGopRateControl = 0x200;   // rate control per GOP: refused
inline constexpr uint32_t kMveModeDvdGopLimit = 0x400;      // GOPs of 36 fields (30 at 25 Hz)

struct MVE_SETUP {
  uint32_t oem_code = 0;
  void* ext_param = nullptr;
  uint32_t mode_flags = 0;
  int32_t sequence_header_interval = 0;
  int32_t frame_xs = 0;
  int32_t frame_ys = 0;
  int32_t aspect_ratio_code = 0;
  int32_t vbv_buffer_size = 0;  // bytes
  uint32_t bit_rate = 0;        // bit/s
  int32_t frame_rate_code = 0;
  int32_t max_gop_frames = 0;
  int32_t max_ip_distance = 0;
  int32_t quality_code = 0;
  int32_t time_code = 0;  // frame number of the first GOP's time code (non-drop)
  MveFrameSupply get_video_frame = nullptr;
  // Encoder threads: 0 as many as the process may run on. The coded bytes depend on it, so
  // encoders whose streams are joined or compared give the same count.
  int32_t thread_count = 0;
  uint32_t reserved[2] = {};
};

inline constexpr uint32_t kMveMpeg2Id = 100;
inline constexpr uint32_t kMveVbrId = 101;
inline constexpr uint32_t kMveDisplayExtensionId = 102;
inline constexpr uint32_t kMvePullDownId = 103;
inline constexpr uint32_t kMveVbvId = 104;
inline constexpr uint32_t kMveUserDataId = 105;

struct MVE_MPEG2 {
  uint32_t id_code = kMveMpeg2Id;
  void* ext_param = nullptr;
  int32_t profile = 0;
  int32_t level = 0;
  uint8_t progressive_seq = 0;
  uint8_t reserved[3] = {};
  int32_t top_field_first = 0;
  int32_t chrom_format = 0;   // 1 4:2:0, 2 4:2:2, 3 4:4:4
  int32_t field_picture = 0;  // 1 field pictures, 0 frame pictures, -1 either
  int32_t intra_dc_bits = 0;
};

struct MVE_VBR {
  uint32_t id_code = kMveVbrId;
  void* ext_param = nullptr;
  int32_t vbr_mode = 0;  // 0 constant rate, 1 one-pass variable rate, 2 and up several passes
  int32_t ip_quant = 0;
  uint32_t max_bit_rate = 0;
  uint32_t min_bit_rate = 0;
  uint32_t expense_buffer_size = 0;
  uint32_t reservoir_buffer_size = 0;
};

struct MVE_DISPLAY_EXTENSION {
  uint32_t id_code = kMveDisplayExtensionId;
  void* ext_param = nullptr;
  int32_t video_format = 0;
  int32_t color_primaries = 0;
  int32_t transfer_characteristics = 0;
  int32_t matrix_coefficients = 0;
  int32_t display_xs = 0;
  int32_t display_ys = 0;
};

struct MVE_PULL_DOWN {
  uint32_t id_code = kMvePullDownId;
  void* ext_param = nullptr;
  int32_t original_frame_clock = 0;  // one encoded frame in 27 MHz ticks
};

struct MVE_VBV {
  uint32_t id_code = kMveVbvId;
  void* ext_param = nullptr;
  uint32_t start_occupancy = 0;  // bits
  uint32_t end_occupancy = 0;
};

struct MVE_USER_DATA {
  uint32_t id_code = kMveUserDataId;
  void* ext_param = nullptr;
  MveUserDataSupply first = nullptr;   // after the sequence header and its extensions
  MveUserDataSupply second = nullptr;  // after the GOP header
  MveUserDataSupply third = nullptr;   // after the picture header and its extensions
};

// Status bit of a run with nothing more to produce.
inline constexpr uint32_t kMveFinished = 0x80000000u;

// Error codes of `_mve_initialize@4`.
inline constexpr int32_t kMveErrorNone = 0;
inline constexpr int32_t kMveErrorRecord = 1;       // unknown oem code or extension record
inline constexpr int32_t kMveErrorUnsupported = 2;  // a setting the encoder cannot code
inline constexpr int32_t kMveErrorEncoder = 3;      // the encoder refused to open
inline constexpr int32_t kMveErrorMemory = 10;      // memory allocation failure

// The head of the run's state, owned by the module.
struct MVE_CONTEXT {
  uintptr_t user = 0;  // the element's own address, written after initialisation
  uint32_t reserved = 0;
  uint32_t status_flags = 0;
  int32_t error_code = 0;
  const uint8_t* data = nullptr;  // produced bytes, or user data in a user-data supply
  uint32_t size = 0;
};

// ---- end of the video encoder block ----

}  // namespace qvmpeg

// ---------------------------------------------------------------------------------------
// Program-stream multiplexer (`_mxe_*`). Native layout: the records stay in one process and
// the address words carry 64-bit pointers.
namespace qvmpeg {

struct XqempegMuxUnit;
// Supply callback: the stream record's user word, then the descriptor to fill. A descriptor
// left all zero tells the multiplexer that the stream has ended.
using XqempegMuxSupplyFn = void (*)(uintptr_t user_data, XqempegMuxUnit* unit);

// One elementary input.
struct XqempegMuxStream {
  uint16_t stream_id = 0;  // 0xE0 video, 0xC0 MPEG audio, 0x80 AC-3, 0xA0 LPCM (sub-stream)
  uint16_t tag = 0;
  uint32_t reserved4 = 0;
  uint32_t buffer_size = 0;  // decoder buffer in bytes, 0 unknown
  uint32_t bit_rate = 0;     // bit/s, 0 unknown
  uint8_t reserved16[16] = {};
  uintptr_t user_data = 0;
  XqempegMuxSupplyFn supply = nullptr;
};

// Five words that follow the multiplexer record: 100, 0, 0, 0, 1.
struct XqempegMuxExtension {
  int32_t words[5] = {};
};

// Handed to `_mxe_initialize@4`.
struct XqempegMuxParam {
  uint32_t reserved0 = 0;
  XqempegMuxExtension* extension = nullptr;
  uint32_t reserved8 = 0;
  uint32_t format = 0;  // 0 DVD program stream, 1 MPEG-1 system stream, 2 MPEG-2 program stream
  uint32_t pack_size = 0;
  uint32_t constant20 = 0;  // 1
  uint32_t option2 = 0;
  uint8_t option3 = 0;
  uint8_t option4 = 0;
  uint8_t constant30 = 0;  // 1
  uint8_t constant31 = 0;  // 1
  uint32_t stream_count = 0;
  XqempegMuxStream* streams = nullptr;
  uint64_t reserved40 = 0;
};

// Video flag bits of XqempegMuxUnit::video_flags.
inline constexpr uint8_t kXqempegMuxVideo = 0x01;
inline constexpr uint8_t kXqempegMuxGopStart = 0x02;
inline constexpr uint8_t kXqempegMuxSequenceEnd = 0x08;
inline constexpr uint8_t kXqempegMuxFrameEnd = 0x20;
inline constexpr uint8_t kXqempegMuxReference = 0x40;

// One elementary unit, filled by the supply callback; times on the 27 MHz clock.
struct XqempegMuxUnit {
  const uint8_t* data = nullptr;
  uint32_t size = 0;
  uint8_t lpcm_first = 0;   // LPCM: 0
  uint8_t lpcm_format = 0;  // LPCM: quantisation, rate and channels byte
  uint8_t lpcm_drc = 0;     // LPCM: 0x80
  uint8_t video_flags = 0;
  uint32_t reserved12 = 0;
  int64_t pts = 0;
  int64_t dts = 0;
  int64_t ptt = 0;
  int64_t reserved40 = 0;
};

// What `_mxe_initialize@4` returns; owned by the module until `_mxe_deinitialize@4`.
struct XqempegMuxInstance {
  uintptr_t user_data = 0;
  int32_t status_flags = 0;  // negative once the multiplex has ended
  int32_t error_code = 0;    // 0 success
  const uint8_t* output = nullptr;
  uint32_t output_size = 0;
};

// Error codes of the multiplexer.
inline constexpr int32_t kXqempegMuxErrorParam = 1;   // record missing or inconsistent
inline constexpr int32_t kXqempegMuxErrorFormat = 2;  // format or pack size not supported
inline constexpr int32_t kXqempegMuxErrorStream = 3;  // unknown stream id or no callback
inline constexpr int32_t kXqempegMuxErrorInput = 4;   // an input unit that cannot be placed
inline constexpr int32_t kXqempegMuxStatusEnded = INT32_MIN;

}  // namespace qvmpeg
