// What crosses the boundary between the VOB builder and the DVD authoring module ("Orvex.dll",
// here the .so beside it): the stream records, the video-object header, the callback records,
// the six exports and the module's result codes. Shared by both sides so they cannot disagree.
// The video and audio records keep their fixed byte layout; the records that carry addresses
// stay inside one process and take the native layout.
#pragma once

#include <cstddef>
#include <cstdint>

namespace qvmpeg {

struct OrvexVideoRecord {
  int32_t format = 0;  // 2 MPEG-2, 1 MPEG-1
  uint8_t stream_id = 0;
  uint8_t reserved5[3] = {};
  int32_t width = 0;
  int32_t height = 0;
  int32_t bit_rate = 0;
  int32_t reserved20 = 0;
  int64_t frame_duration_100ns = 0;
  uint32_t frame_duration_90k = 0;
  uint8_t reserved36[12] = {};
  int32_t aspect_x = 0;  // 4 or 16
  int32_t aspect_y = 0;  // 3 or 9
  int32_t constant56 = 0;
  int32_t constant60 = 0;
  int32_t field_order = 0;  // 3 bottom first, 2 top first, 1 other
  uint8_t aspect_code = 0;
  uint8_t reserved69[11] = {};
};
static_assert(sizeof(OrvexVideoRecord) == 80);
static_assert(offsetof(OrvexVideoRecord, width) == 8);
static_assert(offsetof(OrvexVideoRecord, bit_rate) == 16);
static_assert(offsetof(OrvexVideoRecord, frame_duration_100ns) == 24);
static_assert(offsetof(OrvexVideoRecord, frame_duration_90k) == 32);
static_assert(offsetof(OrvexVideoRecord, aspect_x) == 48);
static_assert(offsetof(OrvexVideoRecord, field_order) == 64);
static_assert(offsetof(OrvexVideoRecord, aspect_code) == 68);

// Audio formats of OrvexAudioRecord::format.
enum OrvexAudioFormat : int32_t { kOrvexMpegAudio = 0, kOrvexAc3 = 1, kOrvexLpcm = 2 };

struct OrvexAudioRecord {
  int32_t format = 0;
  uint8_t stream_id = 0;     // 0xC0 MPEG audio, 0xBD private stream 1
  uint8_t substream_id = 0;  // 0x80 AC-3, 0xA0 LPCM
  uint8_t reserved6[2] = {};
  int32_t sample_rate = 0;
  int32_t channels = 0;
  int32_t bit_rate = 0;
  int32_t constant20 = 0;
  int32_t constant24 = 0;
  int32_t error_protection = 0;
  int32_t mode = 0;
  int32_t reserved36 = 0;
  int32_t copyright = 0;
  int32_t original = 0;
  int32_t emphasis = 0;
  int32_t reserved52 = 0;
  int32_t bits_per_sample = 0;
  uint8_t reserved60 = 0;
  uint8_t acmod = 0;
  uint8_t reserved62[6] = {};
};
static_assert(sizeof(OrvexAudioRecord) == 68);
static_assert(offsetof(OrvexAudioRecord, substream_id) == 5);
static_assert(offsetof(OrvexAudioRecord, sample_rate) == 8);
static_assert(offsetof(OrvexAudioRecord, bit_rate) == 16);
static_assert(offsetof(OrvexAudioRecord, error_protection) == 28);
static_assert(offsetof(OrvexAudioRecord, emphasis) == 48);
static_assert(offsetof(OrvexAudioRecord, bits_per_sample) == 56);
static_assert(offsetof(OrvexAudioRecord, acmod) == 61);

// Filled by the builder on each supply call: the next bytes of the stream, or 0 and 0 at its
// end. The bytes stay valid until the next supply call for the same stream.
struct OrvexSupplyRecord {
  void* context = nullptr;
  const uint8_t* data = nullptr;
  uint32_t size = 0;
};

// Handed to the progress callback. Word 1 phase (1 multiplexing, 2 writing the set's
// information files, 3 done), word 2 video pictures multiplexed, word 3 sectors written,
// word 4 presentation time multiplexed in milliseconds, word 5 chapters so far.
struct OrvexProgressRecord {
  void* context = nullptr;
  uint32_t word[5] = {};
};

// Callbacks: non-zero goes on, zero stops the build.
using OrvexSupplyFn = uint8_t (*)(OrvexSupplyRecord* record);
using OrvexProgressFn = uint8_t (*)(OrvexProgressRecord* record);

struct OrvexStreamBlock {
  OrvexSupplyFn video_supply = nullptr;
  void* video_context = nullptr;
  OrvexVideoRecord video;
  OrvexSupplyFn audio_supply = nullptr;
  void* audio_context = nullptr;
  OrvexAudioRecord audio;
  int32_t reserved = 0;
  int64_t trailer = -1;
};

inline constexpr uint32_t kOrvexVideoObjectKind = 3;

struct OrvexVideoObject {
  uint32_t size = sizeof(OrvexVideoObject);
  uint32_t kind = kOrvexVideoObjectKind;
  const OrvexStreamBlock* streams = nullptr;
  uint32_t reserved[3] = {};
};

using OrvexHandle = void*;
using OvxInitializeFn = uint32_t (*)(OrvexHandle* handle);
using OvxTerminateFn = uint32_t (*)(OrvexHandle handle);
using OvxSetVideoObjectFn = uint32_t (*)(OrvexHandle handle, const OrvexVideoObject* object);
using OvxSetRepeatModeFn = uint32_t (*)(OrvexHandle handle, uint32_t mode);
// `folder` is in the single-byte code page of the plug-in interface.
using OvxBuildFn = uint32_t (*)(OrvexHandle handle, const char* folder, OrvexProgressFn progress,
                                void* context);
using OvxDeleteBuildFilesFn = uint32_t (*)(OrvexHandle handle, const char* folder);

// Results of the exports besides 0 (success). 112 and 5 are the system's own disk-full and
// access-denied numbers so the builder can tell them apart.
enum OrvexResult : uint32_t {
  kOvxOk = 0,
  kOvxAccessDenied = 5,
  kOvxDiskFull = 112,
  kOvxBadArgument = 0xA0000001,     // null handle or record, unknown repeat mode
  kOvxBadVideoObject = 0xA0000002,  // header or stream block missing or of the wrong size
  kOvxBadFolder = 0xA0000003,       // project folder missing, not a folder, not creatable
  kOvxBadVideo = 0xA0000004,        // not DVD-Video MPEG video (size, rate, format)
  kOvxBadAudio = 0xA0000005,        // not DVD-Video audio (format, rate, channels)
  kOvxRateTooHigh = 0xA0000006,     // above DVD-Video's 10.08 Mbit/s
  kOvxNoAudio = 0xA0000007,         // no audio stream described
  kOvxAc3RateTooHigh = 0xA0000008,  // AC-3 above 448 kbit/s
  kOvxCancelled = 0xA0000009,       // the progress callback said stop
  kOvxSupplyFailed = 0xA000000A,    // a supply callback said stop
  kOvxWriteFailed = 0xA000000B,     // any other file-system failure
  kOvxEmptyVideo = 0xA000000C,      // no picture in the video stream
  kOvxNotReady = 0xA000000D,        // Build before SetVideoObject
  kOvxTooLarge = 0xA000000E,        // more than nine 1 GiB VOB files
};

inline constexpr const char* kOrvexExports[6] = {"OVX_Initialize",     "OVX_Terminate",
                                                 "OVX_SetVideoObject", "OVX_SetRepeatMode",
                                                 "OVX_Build",          "OVX_DeleteBuildFiles"};

}  // namespace qvmpeg
