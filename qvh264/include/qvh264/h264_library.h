// What the H.264 decoder binding and the outside H.264 decoder library exchange. The records
// stay inside one process, so every word that carries an address is pointer wide.
#pragma once

#include <cstdint>

namespace qvh264 {

struct H264DecoderStream;

using H264ResourceFn = void* (*)(const char* name);
using H264OpenFn = H264DecoderStream* (*)(H264ResourceFn resources, uintptr_t, uintptr_t);
using H264PushFn = uintptr_t (*)(H264DecoderStream* stream, const uint8_t* data, uintptr_t size);
using H264ControlFn = uintptr_t (*)(H264DecoderStream* stream, uintptr_t argument, uint32_t command,
                                    void* data, uintptr_t size);
using H264FinishFn = void (*)(H264DecoderStream* stream, uintptr_t);
using H264ReleaseFn = void (*)(H264DecoderStream* stream);

// The library's own state follows these words.
struct H264DecoderStream {
  uintptr_t word0, word1, word2;
  H264PushFn push_bytes;
  uintptr_t word4;
  H264ControlFn control;
  uintptr_t word6;
  H264FinishFn finish;
  H264ReleaseFn release;
};

enum : uint32_t {
  kH264CmdReset = 0x10000,
  kH264CmdSetTarget = 0x10001,  // a FrameTarget of 64 bytes for the next picture
  kH264CmdOptions = 0x10002,
  kH264CmdScanStatus = 0x10003,  // bit 0x100: a sequence header has been seen
  kH264CmdFrameSize = 0x10004,   // stores the address of a H264SizeRecord
  kH264CmdRender = 0x10007,      // writes the ready picture into the FrameTarget
  kH264CmdPicture = 0x1000F,     // stores the address of a H264PictureRecord
  kH264CmdDecode = 0x10010,      // decodes what was pushed; the status bits below
  kH264CmdSequence = 0x10014,    // stores the address of a H264SequenceRecord
  kH264CmdScanMode = 0x101B3,
  kH264CmdStartOutput = 0x10202,
  kH264CmdSetAllocator = 0x10300,  // an H264PictureAllocator, before the first decode
  kH264CmdHeldPicture = 0x10301,   // fills an H264HeldPicture; 1 when the picture is not held
};

// The caller's memory for decoded 8-bit 4:2:0 pictures: the decoder decodes into it and keeps
// what it references there. `acquire` gives planar 4:2:0 of width x height (the stream's
// picture size): the planes, their strides and the luma plane's lines (whole rows of
// macroblocks; two chroma lines past the last plane stay readable), and a token, or null when
// it has none. Called from the decoder's threads.
struct H264PictureAllocator {
  void* user;
  void* (*acquire)(void* user, int32_t width, int32_t height, uint8_t* planes[3],
                   int32_t strides[3], int32_t* lines);
  void (*retain)(void* user, void* token);
  void (*release)(void* user, void* token);
};

// The ready picture where it lies in the caller's memory: its token (one more reference, the
// caller's to give back), its first line and its luma stride.
struct H264HeldPicture {
  void* token;
  uint8_t* data;
  int32_t stride;
};

// Bits of the option word (kH264CmdOptions takes it times 256 plus 0x10).
enum : uint32_t {
  // Only the first pictures are wanted (an analysis of the stream's start): decoding stays on
  // the caller's thread, without the frame threads' start-up and their delay of the first
  // picture.
  kH264OptionFirstPictures = 0x1,
};

enum : uint32_t {
  kH264StatusPicture = 0x1,
  kH264StatusHeader = 0x100,
  kH264StatusNeedData = 0x2000,
  kH264StatusShown = 0x200000,
  kH264StatusRendered = 0x400000,
  kH264StatusSkipped = 0x1000000,
  kH264StatusDropped = 0x2000000,
};

// Sequence record: 0 width, 4 height, 8 aspect code, 12 frame-rate code, 16 bit-rate value
// (400 bit/s units, 0x3FFFF none), 20 buffer-size value, 36 time base, 40 frame duration.
struct H264SequenceRecord {
  int32_t words[16];
};
// Picture record: 0 number, 4 kind (1 I, 2 P, 3 B), 56 top field first, 88 progressive,
// 124 non-zero when the picture was damaged and concealed.
struct H264PictureRecord {
  int32_t words[32];
};
constexpr int kPictureDamagedWord = 31;
struct H264SizeRecord {
  int32_t width, height;
};

// Where the library writes one picture.
struct FrameTarget {
  int32_t width;
  int32_t height;
  uint32_t fourcc;
  int32_t zero0;
  uint8_t* planes[3];
  uintptr_t zero1;
  int32_t strides[3];
  int32_t zero2;
};
static_assert(sizeof(FrameTarget) == 64);

constexpr uint32_t MakeFourCC(char a, char b, char c, char d) {
  return uint32_t(uint8_t(a)) | uint32_t(uint8_t(b)) << 8 | uint32_t(uint8_t(c)) << 16 |
         uint32_t(uint8_t(d)) << 24;
}

}  // namespace qvh264
