// Records exchanged with the engine: stream formats (exact bytes: they are compared and
// copied as blocks), host samples and their buffers, source, stream and target information,
// and the host's error record.
#pragma once

#include <atomic>
#include <cstddef>
#include <cstdint>

#include "tpi/protocol.h"
#include "tpi/timecode.h"

// Pixel types of video samples: the pixel-format codes of the pixel-kernel library.
constexpr uint32_t TPI_PIXEL_YUY2 = 0;    // packed 4:2:2, Y0 U Y1 V
constexpr uint32_t TPI_PIXEL_BGRA32 = 1;  // B, G, R, A
constexpr uint32_t TPI_PIXEL_YUVA32 = 2;  // Y, U, V, A
constexpr uint32_t TPI_PIXEL_BGR24 = 3;   // B, G, R
// Planar 4:2:2, 16 bits per pixel: the Y plane of `stride` bytes per line, then the U and V
// planes of stride / 2 bytes per line and as many lines (stride even): the samples of packed
// 4:2:2 in planes. Not a pixel-kernel format: the engine asks a source for it only to scale
// it, and a source that does not know it refuses it.
constexpr uint32_t TPI_PIXEL_I422 = 4;

// Bytes of a planar 4:2:2 picture with that stride and height.
inline size_t TPIPlanar422Size(int32_t stride, int32_t height) {
  return (size_t(stride) + 2 * size_t(stride / 2)) * size_t(height);
}

// Planar 4:2:0 as an MPEG decoder writes it, so that a picture can be decoded straight into
// the sample: the Y plane of `stride` bytes per line and TPIPlanar420Lines(height) lines (the
// height rounded up to 32, the coded height of interlaced MPEG-2), then the U and V planes of
// stride / 2 bytes per line and half as many lines; the stride is a multiple of 128 and the
// planes start on 64-byte bounds; two lines of the chroma planes' stride follow the V plane,
// readable (a decoder's motion compensation reads a line past a reference plane). Each chroma
// line r belongs to field r & 1 unless the sample's flags say kProgressiveChroma. Like
// TPI_PIXEL_I422 the engine asks a source for it only to reduce interlaced pictures field by
// field.
constexpr uint32_t TPI_PIXEL_I420 = 5;

inline int32_t TPIPlanar420Lines(int32_t height) {
  return (height + 31) & ~31;
}
inline int32_t TPIPlanar420Stride(int32_t width) {
  return (width + 127) & ~127;
}
inline size_t TPIPlanar420Size(int32_t stride, int32_t height) {
  const size_t lines = size_t(TPIPlanar420Lines(height));
  return size_t(stride) * lines + 2 * size_t(stride / 2) * (lines / 2 + 1);
}
// Where the Y, U and V planes of such a picture at `data` start.
template <class Byte>
void TPIPlanar420Planes(Byte* data, int32_t stride, int32_t height, Byte* planes[3]) {
  const size_t lines = size_t(TPIPlanar420Lines(height));
  planes[0] = data;
  planes[1] = data + size_t(stride) * lines;
  planes[2] = planes[1] + size_t(stride / 2) * (lines / 2);
}

constexpr uint32_t TPI_STREAM_VIDEO = 0;
constexpr uint32_t TPI_STREAM_AUDIO = 1;

// Bits per pixel of a pixel type; 0 for an unknown one.
uint32_t PixelTypeBits(uint32_t pixel_type);

#pragma pack(push, 1)

// Flag word bits of TPIVideoFormat.
constexpr uint32_t TPI_VF_PIXEL_TYPE = 0x01;
constexpr uint32_t TPI_VF_SIZE = 0x02;
constexpr uint32_t TPI_VF_PIXEL_ASPECT = 0x08;
constexpr uint32_t TPI_VF_FIELD_ORDER = 0x10;
constexpr uint32_t TPI_VF_FRAME_DURATION = 0x20;
constexpr uint32_t TPI_VF_AREA = 0x40;

struct TPISampleBuffer;

struct TPIVideoFormat {
  uint32_t bits_per_pixel;
  int32_t width;
  int32_t height;
  int32_t aspect_num;
  int32_t aspect_den;
  int32_t area[4];       // active picture: x offset, y offset, width, height
  uint32_t field_order;  // 1 bottom first, 2 top first, 3 progressive
  FrameDuration duration;
  uint32_t pixel_type;
  uint32_t flags;
  uint32_t reserved;

  void SetFromBuffer(const TPISampleBuffer& buffer);
  void SetPixelType(uint32_t type);
  void SetPixelAspect(int32_t width_ratio, int32_t height_ratio);
};
static_assert(sizeof(TPIVideoFormat) == 116);
static_assert(offsetof(TPIVideoFormat, area) == 20);
static_assert(offsetof(TPIVideoFormat, field_order) == 36);
static_assert(offsetof(TPIVideoFormat, duration) == 40);
static_assert(offsetof(TPIVideoFormat, pixel_type) == 104);
static_assert(offsetof(TPIVideoFormat, flags) == 108);

// Flag word bits of TPIAudioFormat.
constexpr uint32_t TPI_AF_SAMPLE_TYPE = 0x01;
constexpr uint32_t TPI_AF_SAMPLE_COUNT = 0x08;  // set by the delivery thread
constexpr uint32_t TPI_AF_BITS = 0x10;
constexpr uint32_t TPI_AF_CHANNELS = 0x20;  // channels and speaker mask
constexpr uint32_t TPI_AF_SAMPLE_RATE = 0x40;

struct TPIAudioFormat {
  uint32_t size;         // 37: the format with its flag byte (0 accepted)
  uint32_t sample_type;  // 1 integer PCM
  uint32_t sample_rate;
  uint8_t reserved0;
  uint32_t sample_count;  // second rate field: sample frames per buffer; 0 from the import
  uint32_t channels;
  uint32_t bits_per_sample;
  uint32_t flags;
  uint32_t speaker_mask;
  uint8_t reserved1[3];

  void SetFromBuffer(const TPISampleBuffer& buffer);
  void SetChannels(uint32_t speaker_mask, uint32_t channels);
};
static_assert(sizeof(TPIAudioFormat) == 36);
static_assert(offsetof(TPIAudioFormat, sample_count) == 13);
static_assert(offsetof(TPIAudioFormat, channels) == 17);
static_assert(offsetof(TPIAudioFormat, flags) == 25);
static_assert(offsetof(TPIAudioFormat, speaker_mask) == 29);

// Speaker mask of a channel count (0 for counts without a standard layout).
uint32_t DefaultSpeakerMask(uint32_t channels);

struct TPIStreamFormat {
  int32_t kind;  // 0 video, 1 audio
  union {
    TPIVideoFormat video;
    struct {
      TPIAudioFormat audio;
      uint8_t audio_flag;
      uint8_t audio_rest[79];
    };
  };

  // Clears the record for kind 0 or 1 and stores the kind; other kinds give non-zero.
  int Init(int32_t stream_kind);
  void SetVideo(const TPIVideoFormat& format);
  void SetAudio(const TPIAudioFormat& format, uint8_t flag = 0);
  // The format of a sample's buffer; kinds other than 0 and 1 leave the record as it was.
  void SetFromSample(const TPISample& sample);
};
static_assert(sizeof(TPIStreamFormat) == 120);
static_assert(offsetof(TPIStreamFormat, video) == 4);
static_assert(offsetof(TPIStreamFormat, audio_flag) == 40);

// Filled by TPI_CMD_GET_SOURCE_INFO.
struct TPISourceInfo {
  int64_t duration;  // ticks
  TPITimeCode start_time_code;
  char file_name[260];
  char second_file_name[260];
  uint32_t flags;
  uint16_t valid;  // validity mask; the value at 552 follows it
  uint16_t extra;

  static constexpr uint32_t kHasVideo = 1u << 1;
  static constexpr uint32_t kHasAudio = 1u << 2;
  static constexpr uint32_t kThreaded = (1u << 17) | (1u << 18);
};
static_assert(sizeof(TPISourceInfo) == 554);
static_assert(offsetof(TPISourceInfo, start_time_code) == 8);
static_assert(offsetof(TPISourceInfo, file_name) == 26);
static_assert(offsetof(TPISourceInfo, second_file_name) == 286);
static_assert(offsetof(TPISourceInfo, flags) == 546);
static_assert(offsetof(TPISourceInfo, valid) == 550);
static_assert(offsetof(TPISourceInfo, extra) == 552);

// The 148-byte stream record of TPI_CMD_GET_STREAM_INFO.
struct TPIStreamInfo {
  uint32_t flags;
  char name[64];
  char description[72];
  int64_t duration;
};
static_assert(sizeof(TPIStreamInfo) == 148);
static_assert(offsetof(TPIStreamInfo, duration) == 140);

// The argument of TPI_HOST_OUTPUT_FILE_ADDED: the video input's frame duration (cleared
// without video), the file's name, the picture size (0 without video) and the instance's user
// data, so the host knows which of its targets writes the file. It stays inside the process and
// carries a pointer-sized word, so it keeps the native layout.
struct TPIOutputFileInfo {
  FrameDuration duration;
  char name[256];
  uint32_t width;
  uint32_t height;
  uint32_t reserved;
  uintptr_t user_data;
};

// The host's error record of TPI_CMD_GET_ERROR_INFO.
struct TPIErrorInfo {
  uint32_t flags;  // 2: the plug-in supplied a text
  char text[512];  // ANSI code page
  uint8_t reserved[256];
  char path[260];
};
static_assert(offsetof(TPIErrorInfo, text) == 4);
static_assert(offsetof(TPIErrorInfo, path) == 772);
static_assert(sizeof(TPIErrorInfo) == 1032);

// Filled by TPI_CMD_GET_TARGET_INFO.
struct TPITargetInfo {
  uint32_t flags;
  uint32_t words[3];
  int64_t split_limit;  // ticks, 0 none
  uint8_t cleared[16];
  uint32_t segment_count;
  uint32_t word44;
};
static_assert(sizeof(TPITargetInfo) == 48);
static_assert(offsetof(TPITargetInfo, split_limit) == 16);
static_assert(offsetof(TPITargetInfo, segment_count) == 40);

// The 136-byte record of TPI_CMD_GET_TARGET_STREAM_INFO.
struct TPITargetStreamInfo {
  uint32_t flags;  // 2: a description is given
  char name[64];
  char description[64];
  uint32_t valid;
};
static_assert(sizeof(TPITargetStreamInfo) == 136);

// Query of TPI_PROP_TIMECODE_OFFSET: the time code in, its offset from the source's start
// time code out (ticks).
struct TPITimeCodeOffset {
  TPITimeCode time_code;
  int64_t offset;
};

#pragma pack(pop)

// A key/value annotation riding on a sample, UTF-16 texts allocated with operator new.
struct TPIAnnotationNode {
  char16_t* key;
  char16_t* value;
  TPIAnnotationNode* next;
};

struct TPIAnnotationList {
  TPIAnnotationNode* first = nullptr;

  void CopyFrom(const TPIAnnotationList* other);     // replaces this list
  void SetText(const char* key, const char* value);  // ANSI texts; nothing when unconvertible
  void SetWideText(const char16_t* key, const char16_t* value);
  const char16_t* Find(const char16_t* key) const;
  void Clear();
};

// A host sample buffer (native layout: it carries pointers). Video and audio use their own
// fields; the first word is the video flags or the audio capacity.
struct TPISampleBuffer {
  union {
    uint32_t flags;     // video: bit 0 caption word valid, bit 1 time code present
    uint32_t capacity;  // audio: sample frames the buffer can hold
  };
  // Video.
  uint32_t pixel_type;
  int32_t width;
  int32_t height;
  int32_t stride;  // bytes per line, top line first
  uint32_t bits_per_pixel;
  uint8_t* data;
  uint32_t field_order;  // low two bits; 0 not given
  uint32_t caption;      // carried with the frame attributes
  TPITimeCode time_code;
  // Audio.
  uint8_t* audio_data;  // interleaved
  uint32_t sample_count;
  uint32_t sample_type;  // 1 integer PCM
  uint32_t sample_rate;
  uint32_t channels;
  uint32_t bits_per_sample;
  uint32_t speaker_mask;
  size_t audio_bytes;  // size of audio_data, so no writer runs past it

  static constexpr uint32_t kCaptionValid = 0x1;
  static constexpr uint32_t kTimeCodePresent = 0x2;
  // TPI_PIXEL_I420 of a progressive frame: chroma line r serves frame lines 2r and 2r + 1.
  static constexpr uint32_t kProgressiveChroma = 0x4;

  // Bytes per sample frame: ((bits, 32 when 17..32) x channels + 7) / 8.
  uint32_t GetBlockAlign() const;
};

// A host sample (native layout). The host allocates and frees it; every holder keeps one
// reference and gives it back with TPI_SAMPLE_RELEASE.
struct TPISample {
  std::atomic<int32_t> refs;
  uintptr_t host_private[2];
  int32_t stream_kind;  // 0 video, 1 audio (also the stream index)
  int64_t start;
  int64_t end;
  uint32_t flags;  // bit 1 a marker name is attached
  TPISampleBuffer* buffer;
  TPIAnnotationList annotations;

  static constexpr uint32_t kMarker = 0x2;

  TPISampleBuffer* GetBuffer() const { return buffer; }
  void AddRef() { refs.fetch_add(1, std::memory_order_relaxed); }
  void CopyAttributes(const TPISample& other);
};

// Silence from the start of an audio sample: at most `frames` sample frames, no more than its
// buffer holds; its end follows from its start. The frames written, 0 without a sound buffer.
uint32_t TPIFillSilence(TPISample* sample, int64_t frames);

// Fraction of a ratio, snapped to 1/1, 9/10 and 9/8 when close.
void RatioToFraction(float a, float b, int32_t out[2]);

// Default active area and pixel aspect of a raster.
void GetPixelAspectRatio(int32_t width, int32_t height, const FrameDuration& duration,
                         int32_t area_out[4], int32_t aspect_out[2]);

// Picture rectangle (left, top, right, bottom) of a source in a target, with bars.
void CalcLetterboxRect(int32_t src_width, int32_t src_height, int32_t aspect_num,
                       int32_t aspect_den, int32_t dst_width, int32_t dst_height,
                       int32_t rect_out[4], bool centre);
