// The routine tables behind the image API: one table of 24 entries per (table set, level),
// and the live table copied from one of them at load time. Routines that the image API does
// not reach (fills, mixes, blend) are called through the table directly.
#pragma once

#include <cstdint>

using KvtCopyFn = int (*)(uint8_t* dst, int dstStride, const uint8_t* src, int srcStride,
                          int bytesPerRow, int rows);
using KvtConvertFn = int (*)(int width, int height, uint8_t* dst, int dstStride, const uint8_t* src,
                             int srcStride);
using KvtFillFn = int (*)(int width, int height, uint8_t* bits, int stride, uint32_t value);
using KvtResizeFn = int (*)(uint8_t* dst, int dstWidth, int dstHeight, int dstStride,
                            const uint8_t* src, int srcWidth, int srcHeight, int srcStride);
// count: bytes per row for the byte mix, pixels per row for the alpha mix; weight 0..4096.
using KvtMixFn = int (*)(int count, int rows, uint8_t* dst, int dstStride, const uint8_t* src1,
                         int src1Stride, const uint8_t* src2, int src2Stride, int weight);
// opacity 0..4096
using KvtBlendFn = int (*)(int width, int rows, uint8_t* dst, int dstStride, const uint8_t* src,
                           int srcStride, int opacity);

struct KvtRoutines {
  KvtCopyFn copy;               // 0
  KvtConvertFn bgra32ToYuy2;    // 1
  KvtConvertFn yuy2ToBgra32;    // 2
  KvtConvertFn bgr24ToYuy2;     // 3
  KvtConvertFn yuy2ToBgr24;     // 4
  KvtConvertFn bgr24ToBgra32;   // 5
  KvtConvertFn bgra32ToBgr24;   // 6
  KvtConvertFn bgra32ToYuva32;  // 7
  KvtConvertFn yuva32ToBgra32;  // 8
  KvtConvertFn bgr24ToYuva32;   // 9
  KvtConvertFn yuva32ToBgr24;   // 10
  KvtConvertFn yuy2ToYuva32;    // 11
  KvtConvertFn yuva32ToYuy2;    // 12
  KvtFillFn fill32;             // 13
  KvtFillFn fill32b;            // 14
  KvtFillFn fillYuy2;           // 15
  KvtFillFn fill24;             // 16
  KvtResizeFn resizeYuva32;     // 17
  KvtResizeFn resizeBgra32;     // 18
  KvtResizeFn resizeYuy2;       // 19
  KvtResizeFn resizeBgr24;      // 20
  KvtMixFn mix;                 // 21
  KvtMixFn mixAlpha;            // 22
  KvtBlendFn blend;             // 23
};
static_assert(sizeof(KvtRoutines) == 24 * sizeof(void*));

inline constexpr int kKvtLevels = 5;     // 0 portable, 1 MMX, 2-3 MMX extensions, 4 SSE2
inline constexpr int kKvtTableSets = 3;  // 0 other vendors, 1 Intel, 2 AMD

// The table of (tableSet, level); null outside 0..2 / 0..4.
const KvtRoutines* KvtGetRoutines(int tableSet, int level);
// The live table and the choice it was filled from.
const KvtRoutines* KvtLiveRoutines();
int KvtSelectedLevel();
int KvtSelectedTableSet();
