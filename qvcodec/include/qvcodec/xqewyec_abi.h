// What crosses the boundary between the Yx callers (the grid's Yx decompressor, in the plug-in
// and in the worker) and the Yx codec module "xqewyec": the decode record, the answers, and the
// one frame form our module decodes.
//
// No Yx codec exists on this machine. Our module decodes only the frames our own tests and
// benchmarks make with `EncodeYxTestFrame`: a small header and run-length coded 4:2:2 YUYV
// pixel pairs. Anything else is refused, never guessed at.
#pragma once

#include <cstddef>
#include <cstdint>
#include <cstring>
#include <vector>

namespace qvcodec {

// The decode record, passed by address. Address words are pointer-sized; beside the Yx call's
// own fields our record carries the size of the destination, so the module never writes past
// the buffer it was handed. Native layout: it never leaves the process.
struct XqewyecDecodeRecord {
  uint32_t reserved0 = 0;
  uintptr_t destination = 0;
  uint32_t pitch = 0;   // destination bytes from one line to the next
  uint32_t format = 2;  // 8-bit YUYV, two bytes per pixel
  uint32_t reserved16 = 0;
  uintptr_t source = 0;  // the compressed frame
  uint32_t source_size = 0;
  uint8_t reserved28[24] = {};
  uintptr_t destination_size = 0;
};

using XqewyecDecodeFn = uint32_t (*)(XqewyecDecodeRecord* record);
inline constexpr const char* kXqewyecDecodeName = "_wyc_decode@4";
inline constexpr const char* kXqewyecDecodeSymbol = "xqewyec_wyc_decode";

inline constexpr uint32_t kYxOutputYuyv = 2;

// Answers of the decode call.
inline constexpr uint32_t kYxOk = 0;
inline constexpr uint32_t kYxNotRecognised = 0x80000001u;   // not a frame of ours, or cut short
inline constexpr uint32_t kYxBadDestination = 0x80000002u;  // size or pitch do not fit the frame
inline constexpr uint32_t kYxBadFormat = 0x80000003u;       // output format other than YUYV

// The test frame: "TVYX", width and height (little-endian 32-bit), then runs of one count byte
// (1 to 255) and one 4-byte pixel pair, until width x height pixels are given.
inline constexpr uint8_t kYxMagic[4] = {'T', 'V', 'Y', 'X'};
inline constexpr size_t kYxHeaderSize = 12;

inline void PutLe32(std::vector<uint8_t>& out, uint32_t v) {
  for (int i = 0; i < 4; ++i) out.push_back(uint8_t(v >> (8 * i)));
}

inline uint32_t GetLe32(const uint8_t* p) {
  return uint32_t(p[0]) | uint32_t(p[1]) << 8 | uint32_t(p[2]) << 16 | uint32_t(p[3]) << 24;
}

// Codes a YUYV picture (even width) as a test frame.
inline std::vector<uint8_t> EncodeYxTestFrame(const uint8_t* yuyv, uint32_t width, uint32_t height,
                                              size_t stride) {
  std::vector<uint8_t> out(kYxMagic, kYxMagic + 4);
  PutLe32(out, width);
  PutLe32(out, height);
  const size_t pairs_per_line = width / 2;
  const uint8_t* run = nullptr;
  uint32_t count = 0;
  auto flush = [&] {
    if (!count) return;
    out.push_back(uint8_t(count));
    out.insert(out.end(), run, run + 4);
    count = 0;
  };
  for (uint32_t y = 0; y < height; ++y)
    for (size_t x = 0; x < pairs_per_line; ++x) {
      const uint8_t* pair = yuyv + y * stride + x * 4;
      if (count && count < 255 && std::memcmp(pair, run, 4) == 0) {
        ++count;
        continue;
      }
      flush();
      run = pair;
      count = 1;
    }
  flush();
  return out;
}

// The picture size a test frame names; false when the bytes are not one.
inline bool ReadYxTestFrameSize(const uint8_t* frame, size_t size, uint32_t& width,
                                uint32_t& height) {
  if (!frame || size < kYxHeaderSize || std::memcmp(frame, kYxMagic, 4) != 0) return false;
  width = GetLe32(frame + 4);
  height = GetLe32(frame + 8);
  return width > 0 && height > 0 && width % 2 == 0 && width <= 8192 && height <= 8192;
}

}  // namespace qvcodec
