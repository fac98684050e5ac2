// Picture layout conversions for decoders that deliver another packed order than the rest of
// the system uses.
#include "qvvideo/color_conversion.h"

#include <algorithm>
#include <cstring>
#include <stdexcept>

namespace qvvideo {
namespace {

// Works in two passes: the whole buffer is copied first, then the active part is overwritten with
// its bytes swapped. Stride, line count and line offset carry over, so a line sits at the same
// place in both pictures. An info without a frame size makes GetFrameSize throw std::logic_error.
VideoUnitPtr Swap422(const VideoUnitPtr& source, const ColorFormat& target) {
  VideoInfoPtr info;
  source->GetInfo(info);
  FrameSize size = VideoInfoAccess(info).GetFrameSize();
  int32_t stride = source->GetStride();
  int32_t lines = source->GetLineCount();
  int32_t offset = source->GetLineOffset();
  boost::intrusive_ptr<detail::VideoUnit> out(
      new detail::VideoUnit(uint32_t(std::max(0, stride)) * uint32_t(std::max(0, lines))));
  out->SetLineCount(lines);
  out->SetLineOffset(offset);
  out->SetStride(stride);
  out->SetInfo(info);
  out->SetColorFormat(target);
  // An empty block has no bytes to copy, so the unit goes back before any pointer arithmetic.
  if (out->GetBlockSize() == 0) return out;
  // GetData() points at the first active line, so stepping back by the offset reaches the start of
  // the buffer.
  const uint8_t* src = source->GetData() - size_t(offset) * size_t(stride);
  uint8_t* dst = out->GetBlock();
  size_t total = out->GetBlockSize();
  // Lines above and below the active picture are copied as they are.
  std::memcpy(dst, src, total);
  int32_t active = std::min(size.height, lines - offset);
  size_t groups = std::min<size_t>(size_t(std::max(0, size.width)) / 2, size_t(stride) / 4);
  for (int32_t y = 0; y < active; ++y) {
    const uint8_t* s = src + size_t(offset + y) * size_t(stride);
    uint8_t* d = dst + size_t(offset + y) * size_t(stride);
    for (size_t g = 0; g < groups; ++g) {
      // Swapping neighbours is its own inverse, so the same four moves serve 0 to 5 and 5 to 0.
      d[4 * g] = s[4 * g + 1];
      d[4 * g + 1] = s[4 * g];
      d[4 * g + 2] = s[4 * g + 3];
      d[4 * g + 3] = s[4 * g + 2];
    }
  }
  return out;
}

// Without the limit a sum such as 475 would wrap to 219 in the byte cast instead of staying at
// 255.
uint8_t Clamp(int32_t v) {
  return uint8_t(std::clamp(v, 0, 255));
}

// Fixed point with 14 fraction bits; 8192 is the half that rounds. Luma 100, Cb 128, Cr 228 gives
// B 100, G 30, R 237.
void ToBgr(int32_t y, int32_t cb, int32_t cr, uint8_t* out) {
  int32_t d = cb - 128, e = cr - 128;
  out[0] = Clamp((16384 * y + 28384 * d + 8192) >> 14);
  out[1] = Clamp((16384 * y - 5512 * d - 11439 * e + 8192) >> 14);
  out[2] = Clamp((16384 * y + 22458 * e + 8192) >> 14);
}

VideoUnitPtr ToBgr24(const VideoUnitPtr& source) {
  VideoInfoPtr info;
  source->GetInfo(info);
  FrameSize size = VideoInfoAccess(info).GetFrameSize();
  int32_t w = std::max(0, size.width), h = std::max(0, size.height);
  // Rounds up to four bytes: a width of 5 needs 15 bytes and gets 16.
  int32_t stride = (3 * w + 3) / 4 * 4;
  boost::intrusive_ptr<detail::Unit_bgr_SIG_8> out(new detail::Unit_bgr_SIG_8(info, h, stride));
  // Only the lines and groups the source really holds are read.
  int32_t lines = std::min(h, source->GetLineCount() - source->GetLineOffset());
  int32_t srcStride = source->GetStride();
  int32_t pairs = std::min(w / 2, srcStride / 4);
  for (int32_t y = 0; y < lines; ++y) {
    const uint8_t* s = source->GetData() + size_t(lines - 1 - y) * size_t(srcStride);
    uint8_t* d = out->GetData() + size_t(y) * size_t(stride);
    for (int32_t p = 0; p < pairs; ++p) {
      ToBgr(s[4 * p], s[4 * p + 1], s[4 * p + 3], d + 6 * p);
      ToBgr(s[4 * p + 2], s[4 * p + 1], s[4 * p + 3], d + 6 * p + 3);
    }
    // An odd width leaves one pixel, the first of a further group whose Cr byte must still lie
    // within the stride.
    if ((w & 1) && 4 * pairs + 3 < srcStride)
      ToBgr(s[4 * pairs], s[4 * pairs + 1], s[4 * pairs + 3], d + 6 * pairs);
  }
  return out;
}

}  // namespace

VideoUnitPtr ConvertColorFormat(const VideoUnitPtr& source, const ColorFormat& target) {
  int32_t from = source->GetRegion().values[3], to = target.values[3];
  if ((from == 0 && to == 5) || (from == 5 && to == 0)) return Swap422(source, target);
  if (from == 0 && to == 1) return ToBgr24(source);
  throw std::logic_error("Sorry, qvvideo::ConvertColorFormat is not implemented.");
}

}  // namespace qvvideo
