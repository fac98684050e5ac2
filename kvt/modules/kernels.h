// Kernels of each level, shared by the table builder and the level implementations.
#pragma once

#include <algorithm>
#include <cstddef>
#include <cstdint>

#include "kvt/routines.h"

namespace kvt::detail {

// Colour arithmetic in units of 1/16384. Scaling these coefficients by 128 and rounding at
// 2^21 gives exactly the same values, so the fast paths may use 16-bit multiplies.
inline constexpr int kYr = 4899, kYg = 9617, kYb = 1868;
inline constexpr int kUr = -2828, kUg = -5551, kUb = 8379;
inline constexpr int kVr = 8380, kVg = -7017, kVb = -1363;
inline constexpr int kRv = 22458, kGu = -5512, kGv = -11439, kBu = 28384;
inline constexpr int kRound = 8192;

inline int Clamp255(int v) {
  return std::clamp(v, 0, 255);
}
inline int LumaOf(int r, int g, int b) {
  return (kYr * r + kYg * g + kYb * b + kRound) >> 14;
}
// Colour differences before the offset of 128.
inline int UDiff(int r, int g, int b) {
  return (kUr * r + kUg * g + kUb * b + kRound) >> 14;
}
inline int VDiff(int r, int g, int b) {
  return (kVr * r + kVg * g + kVb * b + kRound) >> 14;
}
inline int RFrom(int y, int v) {
  return Clamp255(y + ((kRv * v + kRound) >> 14));
}
inline int GFrom(int y, int u, int v) {
  return Clamp255(y + ((kGu * u + kGv * v + kRound) >> 14));
}
inline int BFrom(int y, int u) {
  return Clamp255(y + ((kBu * u + kRound) >> 14));
}

// Level 0: portable code.
namespace portable {
int Copy(uint8_t* dst, int dstStride, const uint8_t* src, int srcStride, int bytesPerRow, int rows);
int Bgra32ToYuy2(int, int, uint8_t*, int, const uint8_t*, int);
int Yuy2ToBgra32(int, int, uint8_t*, int, const uint8_t*, int);
int Bgr24ToYuy2(int, int, uint8_t*, int, const uint8_t*, int);
int Yuy2ToBgr24(int, int, uint8_t*, int, const uint8_t*, int);
int Bgr24ToBgra32(int, int, uint8_t*, int, const uint8_t*, int);
int Bgra32ToBgr24(int, int, uint8_t*, int, const uint8_t*, int);
int Bgra32ToYuva32(int, int, uint8_t*, int, const uint8_t*, int);
int Yuva32ToBgra32(int, int, uint8_t*, int, const uint8_t*, int);
int Bgr24ToYuva32(int, int, uint8_t*, int, const uint8_t*, int);
int Yuva32ToBgr24(int, int, uint8_t*, int, const uint8_t*, int);
int Yuy2ToYuva32(int, int, uint8_t*, int, const uint8_t*, int);
int Yuva32ToYuy2(int, int, uint8_t*, int, const uint8_t*, int);
int Fill32(int width, int height, uint8_t* bits, int stride, uint32_t value);
int FillYuy2(int width, int height, uint8_t* bits, int stride, uint32_t value);
int Fill24(int width, int height, uint8_t* bits, int stride, uint32_t value);
int Resize32(uint8_t*, int, int, int, const uint8_t*, int, int, int);
int ResizeYuy2(uint8_t*, int, int, int, const uint8_t*, int, int, int);
int Resize24(uint8_t*, int, int, int, const uint8_t*, int, int, int);
int Mix(int count, int rows, uint8_t* dst, int dstStride, const uint8_t* src1, int src1Stride,
        const uint8_t* src2, int src2Stride, int weight);
int MixAlpha(int width, int rows, uint8_t* dst, int dstStride, const uint8_t* src1, int src1Stride,
             const uint8_t* src2, int src2Stride, int weight);
int Blend(int width, int rows, uint8_t* dst, int dstStride, const uint8_t* src, int srcStride,
          int opacity);
}  // namespace portable

// Level 4: SSE2. Built only where the compiler targets SSE2 (always on x86-64).
namespace sse2 {
// Where the processor has AVX2 the conversions into YUY2 run 256 bits wide (the same bytes);
// tests turn that off to compare the two forms.
bool WideAvailable();
void AllowWideForTesting(bool allowed);
// Where it has AVX-512 too, BGR24 and YUY2 convert 512 bits wide (the same bytes again).
bool WidestAvailable();
void AllowWidestForTesting(bool allowed);
int Copy(uint8_t* dst, int dstStride, const uint8_t* src, int srcStride, int bytesPerRow, int rows);
int Bgra32ToYuy2(int, int, uint8_t*, int, const uint8_t*, int);
int Yuy2ToBgra32(int, int, uint8_t*, int, const uint8_t*, int);
int Bgr24ToYuy2(int, int, uint8_t*, int, const uint8_t*, int);
int Yuy2ToBgr24(int, int, uint8_t*, int, const uint8_t*, int);
int Bgr24ToBgra32(int, int, uint8_t*, int, const uint8_t*, int);
int Bgra32ToBgr24(int, int, uint8_t*, int, const uint8_t*, int);
int Bgra32ToYuva32(int, int, uint8_t*, int, const uint8_t*, int);
int Yuva32ToBgra32(int, int, uint8_t*, int, const uint8_t*, int);
int Mix(int count, int rows, uint8_t* dst, int dstStride, const uint8_t* src1, int src1Stride,
        const uint8_t* src2, int src2Stride, int weight);
// Single-precision area averaging (Intel table set).
int ResizeFloat32(uint8_t*, int, int, int, const uint8_t*, int, int, int);
int ResizeFloatYuy2(uint8_t*, int, int, int, const uint8_t*, int, int, int);
int ResizeFloat24(uint8_t*, int, int, int, const uint8_t*, int, int, int);
}  // namespace sse2

}  // namespace kvt::detail
