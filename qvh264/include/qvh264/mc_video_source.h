// Binding of the outside H.264 decoder library: loads it, drives the decoder stream it makes,
// feeds it Annex B bytes and hands each picture, written into a buffer of its own in the
// owner's pixel format, to the owner's callback on the feeding thread.
#pragma once

#include <cstdint>
#include <memory>
#include <string>

#include "platform/module_loader.h"
#include "qvh264/h264_library.h"

namespace qvh264 {
namespace detail {

struct SequenceInfo {
  int32_t size_known = 0;
  int32_t complete = 0;
  int32_t width = 0;
  int32_t height = 0;
  int32_t buffer_size = 0;
  int32_t buffer_size_rounded = 0;
  int32_t bit_rate = 0;
  int32_t aspect_num = 0;
  int32_t aspect_den = 0;
  int32_t frame_duration = 0;
  int32_t time_base = 0;
};

struct DecoderSettings;
// Event 1: the sequence description changed; event 2: a picture (the callee owns the buffer,
// released with delete[]); event 3: a picture decoded into the allocator's memory (an
// H264HeldPicture whose token reference the callee takes).
using DecoderCallback = int32_t (*)(DecoderSettings* settings, int32_t event, void* argument);

struct DecoderSettings {
  DecoderCallback callback = nullptr;
  uint32_t fourcc = 0;
  int32_t deliver_every_picture = 0;
  int32_t options = 0;
  SequenceInfo sequence;
  int32_t not_progressive = 0;
  uint8_t top_field_first = 0;
  void* user = nullptr;
  int32_t planar = 0;
  // Set for the picture of an event 2 the library had to conceal.
  int32_t damaged = 0;
  // The caller's memory for the next picture rendered, packed 4:2:2 of next_width x
  // next_height with next_stride bytes a line (for the fourcc "I420", planar 4:2:0 in
  // VideoUnit::kPlanar420's layout); taken (and cleared) by that picture alone, whose event 2
  // then carries this memory, which stays the caller's.
  uint8_t* next_memory = nullptr;
  int32_t next_stride = 0, next_width = 0, next_height = 0;
  // With the fourcc "I420": the caller's memory the library decodes 8-bit 4:2:0 pictures
  // into, set before Open; such a picture comes out as event 3, uncopied.
  H264PictureAllocator allocator{};
};

// The luma stride of a picture rendered for the fourcc "I420" into memory of the binding's own,
// in VideoUnit::kPlanar420's layout.
inline int32_t Planar420Stride(int32_t width) {
  return (width + 127) & ~127;
}

constexpr int32_t kInvalidArg = int32_t(0x80070057u);
constexpr int32_t kOutOfMemory = int32_t(0x8007000Eu);
constexpr int32_t kDecodeFailed = int32_t(0x80004005u);

class mc_video_source {
 public:
  // Throws qverror::ModuleNotAvailableException when the library or its export is missing.
  explicit mc_video_source(const std::string& path);
  ~mc_video_source();
  mc_video_source(const mc_video_source&) = delete;
  mc_video_source& operator=(const mc_video_source&) = delete;

  int32_t Open(DecoderSettings* settings);
  // A count of 0 with no data ends the stream: the pictures still held come out.
  int32_t Feed(const uint8_t* data, uint32_t count);
  void Close();

  // Plane addresses and strides of a buffer for the settings' format (exposed for tests).
  static void DescribeFrame(FrameTarget* target, uint8_t* buffer, int32_t width, int32_t height,
                            uint32_t fourcc, bool planar);

 private:
  int32_t StartSequence(const uint8_t* data, uint32_t count, uint32_t* taken);
  int32_t ScanSequence(const uint8_t* data, uint32_t count, uint32_t* taken);
  int32_t DecodeChunk(const uint8_t* data, uint32_t count, uint32_t* taken);
  // `lent`: the buffer is the caller's next_memory, not ours to free.
  void DeliverPicture(uint8_t* buffer, const H264PictureRecord* picture, bool lent);
  void DeliverHeld(const H264HeldPicture& held, const H264PictureRecord* picture);
  void CheckFrameSize();
  uintptr_t Control(uint32_t command, void* data = nullptr, uintptr_t size = 0,
                    uintptr_t argument = 0);
  void Publish();

  H264OpenFn open_ = nullptr;
  SequenceInfo sequence_;
  H264DecoderStream* stream_ = nullptr;
  bool header_found_ = false;
  DecoderSettings* settings_ = nullptr;
  bool need_setup_ = true;
  bool first_call_ = true;
  std::unique_ptr<platform::LoadedModule> module_;
};

}  // namespace detail
}  // namespace qvh264
