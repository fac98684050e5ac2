// Level-0 kernels in portable integer code. These define the results every other level must
// give (bar the last unit where rounding of intermediate terms differs).
#include <cstring>
#include <vector>

#include "kernels.h"
#include "resize_map.h"

namespace kvt::detail::portable {

namespace {

// Converts, copies, fills, resizes and blends images in plain integer arithmetic, row by row, with
// strides in bytes. The RGB and YUV conversions share templates chosen by bytes per pixel, and the
// functions outside the unnamed namespace expose them under fixed signatures. Resizing takes its
// pixel overlaps from AxisMap, sums source rows vertically and then sums the result horizontally.
// The kernels keep no state between calls, return 0 and do not check their arguments, so callers
// must pass valid pointers, formats and sizes.
inline uint8_t* Row(uint8_t* p, int stride, int y) {
  // Widened before multiplying, because stride times row can exceed 32 bits: 8192 * 300000 is
  // 2457600000.
  return p + static_cast<ptrdiff_t>(stride) * y;
}
inline const uint8_t* Row(const uint8_t* p, int stride, int y) {
  return p + static_cast<ptrdiff_t>(stride) * y;
}

// One pair of RGB pixels into Y0 U Y1 V; `single` marks an odd last pixel, whose second luma
// lies outside the image and is written as 0.
inline void RgbPairToYuy2(uint8_t* d, int r0, int g0, int b0, int r1, int g1, int b1, bool single) {
  // The luma weights add up to 16384, so white gives exactly 255 and no clamp is needed.
  d[0] = static_cast<uint8_t>(LumaOf(r0, g0, b0));
  if (single) {
    // Chroma does need the clamp: pure blue gives a U difference of 130, and 130 + 128 = 258 would
    // wrap to 2 in a byte.
    d[1] = static_cast<uint8_t>(Clamp255(UDiff(r0, g0, b0) + 128));
    // The SSE2 conversions later replace this 0 with the first luma, in RepeatLastLuma.
    d[2] = 0;
    d[3] = static_cast<uint8_t>(Clamp255(VDiff(r0, g0, b0) + 128));
    return;
  }
  // Each difference is rounded first and their mean is then shifted downwards: -3 and 0 give -3 >>
  // 1 = -2, hence 126. Averaging before rounding can change the last unit.
  d[1] = static_cast<uint8_t>(Clamp255(((UDiff(r0, g0, b0) + UDiff(r1, g1, b1)) >> 1) + 128));
  d[2] = static_cast<uint8_t>(LumaOf(r1, g1, b1));
  d[3] = static_cast<uint8_t>(Clamp255(((VDiff(r0, g0, b0) + VDiff(r1, g1, b1)) >> 1) + 128));
}

// RGB (B, G, R order in memory) with `bpp` bytes per pixel into YUY2.
template <int bpp>
int RgbToYuy2(int width, int height, uint8_t* dst, int dstStride, const uint8_t* src,
              int srcStride) {
  for (int y = 0; y < height; ++y) {
    const uint8_t* s = Row(src, srcStride, y);
    uint8_t* d = Row(dst, dstStride, y);
    int x = 0;
    for (; x + 1 < width; x += 2, s += 2 * bpp, d += 4)
      RgbPairToYuy2(d, s[2], s[1], s[0], s[bpp + 2], s[bpp + 1], s[bpp], false);
    // s and d already point at the last pixel and its pair, so nothing past the source row is
    // read. All four bytes of the pair are written, so an odd target row needs room for them.
    if (x < width) RgbPairToYuy2(d, s[2], s[1], s[0], 0, 0, 0, true);
  }
  return 0;
}

// YUY2 into RGB with `bpp` bytes per pixel; alpha 255 when there is one.
template <int bpp>
int Yuy2ToRgb(int width, int height, uint8_t* dst, int dstStride, const uint8_t* src,
              int srcStride) {
  for (int y = 0; y < height; ++y) {
    const uint8_t* s = Row(src, srcStride, y);
    uint8_t* d = Row(dst, dstStride, y);
    for (int x = 0; x < width; ++x, d += bpp) {
      // Two neighbouring pixels share one U and V. Pixel 5 lies in the pair at byte 8, and its
      // luma is at 8 + 2 = 10.
      const uint8_t* pair = s + 4 * (x >> 1);
      const int l = pair[(x & 1) * 2], u = pair[1] - 128, v = pair[3] - 128;
      d[0] = static_cast<uint8_t>(BFrom(l, u));
      d[1] = static_cast<uint8_t>(GFrom(l, u, v));
      d[2] = static_cast<uint8_t>(RFrom(l, v));
      if constexpr (bpp == 4) d[3] = 255;
    }
  }
  return 0;
}

// RGB (3 or 4 bytes) into YUVA32; alpha copied from 4-byte pixels, else 255.
template <int bpp>
int RgbToYuva(int width, int height, uint8_t* dst, int dstStride, const uint8_t* src,
              int srcStride) {
  for (int y = 0; y < height; ++y) {
    const uint8_t* s = Row(src, srcStride, y);
    uint8_t* d = Row(dst, dstStride, y);
    for (int x = 0; x < width; ++x, s += bpp, d += 4) {
      const int b = s[0], g = s[1], r = s[2];
      d[0] = static_cast<uint8_t>(LumaOf(r, g, b));
      d[1] = static_cast<uint8_t>(Clamp255(UDiff(r, g, b) + 128));
      d[2] = static_cast<uint8_t>(Clamp255(VDiff(r, g, b) + 128));
      // With 3-byte pixels s[3] would belong to the next pixel, or lie past the row after the last
      // one; the conditional never reads it then.
      d[3] = bpp == 4 ? s[3] : 255;
    }
  }
  return 0;
}

// The reverse of RgbToYuva: each pixel has its own U and V, and alpha is carried over for 4-byte
// targets and dropped for 3-byte ones.
template <int bpp>
int YuvaToRgb(int width, int height, uint8_t* dst, int dstStride, const uint8_t* src,
              int srcStride) {
  for (int y = 0; y < height; ++y) {
    const uint8_t* s = Row(src, srcStride, y);
    uint8_t* d = Row(dst, dstStride, y);
    for (int x = 0; x < width; ++x, s += 4, d += bpp) {
      const int l = s[0], u = s[1] - 128, v = s[2] - 128;
      d[0] = static_cast<uint8_t>(BFrom(l, u));
      d[1] = static_cast<uint8_t>(GFrom(l, u, v));
      d[2] = static_cast<uint8_t>(RFrom(l, v));
      if constexpr (bpp == 4) d[3] = s[3];
    }
  }
  return 0;
}

// Area averaging of pixels with `channels` interleaved samples of `bpp` bytes.
template <int bpp, int channels>
int ResizeInterleaved(uint8_t* dst, int dw, int dh, int dstStride, const uint8_t* src, int sw,
                      int sh, int srcStride) {
  // The weights of a target pixel add up to sw across and sh down. Shrinking 3 pixels to 2 gives
  // weights 2, 1 and 1, 2, so a row of 10, 20, 30 becomes 40 / 3 = 13 and 80 / 3 = 26.
  const AxisMap mx(sw, dw), my(sh, dh);
  // The total weight of a target pixel, so a uniform area keeps its exact value. Both source sizes
  // must be positive or the division below fails; KvtResizeImage checks this.
  const uint64_t divisor = static_cast<uint64_t>(sw) * static_cast<uint64_t>(sh);
  // Sums reach 255 * sw * sh, which for a 5000 x 5000 source is 6375000000, beyond 32 bits.
  std::vector<uint64_t> column(static_cast<size_t>(sw) * channels);
  for (int ty = 0; ty < dh; ++ty) {
    // The vertical sums belong to one target row and are reused by all its pixels, so they must
    // restart at zero for the next row.
    std::fill(column.begin(), column.end(), 0);
    for (int k = my.begin(ty); k < my.end(ty); ++k) {
      const uint8_t* s = Row(src, srcStride, my.taps[k].index);
      const uint64_t wy = my.taps[k].weight;
      for (int i = 0; i < sw; ++i)
        for (int c = 0; c < channels; ++c) column[i * channels + c] += wy * s[i * bpp + c];
    }
    uint8_t* d = Row(dst, dstStride, ty);
    for (int tx = 0; tx < dw; ++tx, d += bpp) {
      uint64_t sum[channels] = {};
      for (int k = mx.begin(tx); k < mx.end(tx); ++k) {
        const uint64_t wx = mx.taps[k].weight;
        const uint64_t* col = &column[static_cast<size_t>(mx.taps[k].index) * channels];
        for (int c = 0; c < channels; ++c) sum[c] += wx * col[c];
      }
      for (int c = 0; c < channels; ++c) d[c] = static_cast<uint8_t>(sum[c] / divisor);
    }
  }
  return 0;
}

}  // namespace

int Copy(uint8_t* dst, int dstStride, const uint8_t* src, int srcStride, int bytesPerRow,
         int rows) {
  // Without padding on either side the image is one block and moves in a single call. Otherwise
  // rows go separately, which leaves the target's padding bytes untouched.
  if (dstStride == bytesPerRow && srcStride == bytesPerRow) {
    std::memmove(dst, src, static_cast<size_t>(bytesPerRow) * rows);
    return 0;
  }
  for (int y = 0; y < rows; ++y)
    std::memmove(Row(dst, dstStride, y), Row(src, srcStride, y), bytesPerRow);
  return 0;
}

// These wrappers give the template instances the plain signature stored in the routine table; the
// SSE2 code also calls some of them for the pixels left at the end of a row.
int Bgra32ToYuy2(int w, int h, uint8_t* d, int ds, const uint8_t* s, int ss) {
  return RgbToYuy2<4>(w, h, d, ds, s, ss);
}
int Bgr24ToYuy2(int w, int h, uint8_t* d, int ds, const uint8_t* s, int ss) {
  return RgbToYuy2<3>(w, h, d, ds, s, ss);
}
int Yuy2ToBgra32(int w, int h, uint8_t* d, int ds, const uint8_t* s, int ss) {
  return Yuy2ToRgb<4>(w, h, d, ds, s, ss);
}
int Yuy2ToBgr24(int w, int h, uint8_t* d, int ds, const uint8_t* s, int ss) {
  return Yuy2ToRgb<3>(w, h, d, ds, s, ss);
}
int Bgra32ToYuva32(int w, int h, uint8_t* d, int ds, const uint8_t* s, int ss) {
  return RgbToYuva<4>(w, h, d, ds, s, ss);
}
int Bgr24ToYuva32(int w, int h, uint8_t* d, int ds, const uint8_t* s, int ss) {
  return RgbToYuva<3>(w, h, d, ds, s, ss);
}
int Yuva32ToBgra32(int w, int h, uint8_t* d, int ds, const uint8_t* s, int ss) {
  return YuvaToRgb<4>(w, h, d, ds, s, ss);
}
int Yuva32ToBgr24(int w, int h, uint8_t* d, int ds, const uint8_t* s, int ss) {
  return YuvaToRgb<3>(w, h, d, ds, s, ss);
}

// The buffers must not overlap: the first target pixel's alpha goes to byte 3, where an in-place
// source would still hold the second pixel's blue.
int Bgr24ToBgra32(int width, int height, uint8_t* dst, int dstStride, const uint8_t* src,
                  int srcStride) {
  for (int y = 0; y < height; ++y) {
    const uint8_t* s = Row(src, srcStride, y);
    uint8_t* d = Row(dst, dstStride, y);
    for (int x = 0; x < width; ++x, s += 3, d += 4) {
      d[0] = s[0];
      d[1] = s[1];
      d[2] = s[2];
      d[3] = 255;
    }
  }
  return 0;
}

int Bgra32ToBgr24(int width, int height, uint8_t* dst, int dstStride, const uint8_t* src,
                  int srcStride) {
  for (int y = 0; y < height; ++y) {
    const uint8_t* s = Row(src, srcStride, y);
    uint8_t* d = Row(dst, dstStride, y);
    for (int x = 0; x < width; ++x, s += 4, d += 3) {
      d[0] = s[0];
      d[1] = s[1];
      d[2] = s[2];
    }
  }
  return 0;
}

// Both pixels of a pair receive the same U and V, without interpolation between pairs.
int Yuy2ToYuva32(int width, int height, uint8_t* dst, int dstStride, const uint8_t* src,
                 int srcStride) {
  for (int y = 0; y < height; ++y) {
    const uint8_t* s = Row(src, srcStride, y);
    uint8_t* d = Row(dst, dstStride, y);
    for (int x = 0; x < width; ++x, d += 4) {
      const uint8_t* pair = s + 4 * (x >> 1);
      d[0] = pair[(x & 1) * 2];
      d[1] = pair[1];
      d[2] = pair[3];
      d[3] = 255;
    }
  }
  return 0;
}

int Yuva32ToYuy2(int width, int height, uint8_t* dst, int dstStride, const uint8_t* src,
                 int srcStride) {
  for (int y = 0; y < height; ++y) {
    const uint8_t* s = Row(src, srcStride, y);
    uint8_t* d = Row(dst, dstStride, y);
    int x = 0;
    for (; x + 1 < width; x += 2, s += 8, d += 4) {
      d[0] = s[0];
      // Both samples already carry the offset of 128, so their mean does too. The half is dropped:
      // 100 and 101 give 100.
      d[1] = static_cast<uint8_t>((s[1] + s[5]) >> 1);
      d[2] = s[4];
      d[3] = static_cast<uint8_t>((s[2] + s[6]) >> 1);
    }
    if (x < width) {
      d[0] = s[0];
      d[1] = s[1];
      // The missing second luma repeats the first here, whereas RgbPairToYuy2 writes 0.
      d[2] = s[0];
      d[3] = s[2];
    }
  }
  return 0;
}

int Fill32(int width, int height, uint8_t* bits, int stride, uint32_t value) {
  for (int y = 0; y < height; ++y) {
    uint8_t* d = Row(bits, stride, y);
    // Copied bytewise because a row need not be aligned to 4; the value's bytes land in the
    // machine's own order.
    for (int x = 0; x < width; ++x) std::memcpy(d + 4 * x, &value, 4);
  }
  return 0;
}

// Stores whole pairs only: an odd last pixel keeps what it held.
int FillYuy2(int width, int height, uint8_t* bits, int stride, uint32_t value) {
  return Fill32(width / 2, height, bits, stride, value);
}

// Uses the low three bytes, lowest first, and ignores the top one: 0x00112233 stores 0x33, 0x22,
// 0x11.
int Fill24(int width, int height, uint8_t* bits, int stride, uint32_t value) {
  for (int y = 0; y < height; ++y) {
    uint8_t* d = Row(bits, stride, y);
    for (int x = 0; x < width; ++x, d += 3) {
      d[0] = static_cast<uint8_t>(value);
      d[1] = static_cast<uint8_t>(value >> 8);
      d[2] = static_cast<uint8_t>(value >> 16);
    }
  }
  return 0;
}

// Averages the four bytes independently, so it serves BGRA and YUVA alike. Alpha does not weight
// the colours: a transparent pixel's colour counts as much as an opaque one's.
int Resize32(uint8_t* d, int dw, int dh, int ds, const uint8_t* s, int sw, int sh, int ss) {
  return ResizeInterleaved<4, 4>(d, dw, dh, ds, s, sw, sh, ss);
}
int Resize24(uint8_t* d, int dw, int dh, int ds, const uint8_t* s, int sw, int sh, int ss) {
  return ResizeInterleaved<3, 3>(d, dw, dh, ds, s, sw, sh, ss);
}

// Luma is averaged per target pixel; the colour of a target pair is averaged over the areas
// of both its pixels, each source luma position carrying the colour of its own pair. An odd
// target width ends with a pair whose second pixel repeats the first, rather than averaging
// an area beyond the row.
int ResizeYuy2(uint8_t* dst, int dw, int dh, int dstStride, const uint8_t* src, int sw, int sh,
               int srcStride) {
  const AxisMap mx(sw, dw), my(sh, dh);
  const uint64_t divisor = static_cast<uint64_t>(sw) * static_cast<uint64_t>(sh);
  // Three sums for each source luma position: Y, U and V.
  std::vector<uint64_t> column(static_cast<size_t>(sw) * 3);
  for (int ty = 0; ty < dh; ++ty) {
    std::fill(column.begin(), column.end(), 0);
    for (int k = my.begin(ty); k < my.end(ty); ++k) {
      const uint8_t* s = Row(src, srcStride, my.taps[k].index);
      const uint64_t wy = my.taps[k].weight;
      for (int i = 0; i < sw; ++i) {
        const uint8_t* pair = s + 4 * (i >> 1);
        // Lumas sit at the even bytes, so position i is at byte 2 * i whichever half of a pair it
        // is.
        column[i * 3] += wy * s[2 * i];
        column[i * 3 + 1] += wy * pair[1];
        column[i * 3 + 2] += wy * pair[3];
      }
    }
    // Reads the vertical sums of the current target row, so it may be called only after they are
    // complete.
    auto sums = [&](int tx, uint64_t out[3]) {
      out[0] = out[1] = out[2] = 0;
      for (int k = mx.begin(tx); k < mx.end(tx); ++k) {
        const uint64_t wx = mx.taps[k].weight;
        const uint64_t* col = &column[static_cast<size_t>(mx.taps[k].index) * 3];
        out[0] += wx * col[0];
        out[1] += wx * col[1];
        out[2] += wx * col[2];
      }
    };
    uint8_t* d = Row(dst, dstStride, ty);
    for (int tx = 0; tx < dw; tx += 2, d += 4) {
      uint64_t a[3], b[3];
      sums(tx, a);
      if (tx + 1 < dw) {
        sums(tx + 1, b);
      } else {
        // With b equal to a, the chroma below becomes 2 * a / (2 * divisor), the plain average of
        // the one real pixel.
        b[0] = a[0];
        b[1] = a[1];
        b[2] = a[2];
      }
      d[0] = static_cast<uint8_t>(a[0] / divisor);
      // Chroma covers two target pixels, so its total weight is twice the divisor.
      d[1] = static_cast<uint8_t>((a[1] + b[1]) / (2 * divisor));
      d[2] = static_cast<uint8_t>(b[0] / divisor);
      d[3] = static_cast<uint8_t>((a[2] + b[2]) / (2 * divisor));
    }
  }
  return 0;
}

// Here count is in bytes, not pixels, and weight is the second source's share in 1/4096.
int Mix(int count, int rows, uint8_t* dst, int dstStride, const uint8_t* src1, int src1Stride,
        const uint8_t* src2, int src2Stride, int weight) {
  // Rows without padding are contiguous, so the image can be treated as one long row.
  if (dstStride == count && src1Stride == count && src2Stride == count) {
    count *= rows;
    rows = 1;
  }
  weight = std::clamp(weight, 0, 4096);
  // The shares add up to 4096, so weights 0 and 4096 reproduce one source exactly. With weight
  // 1024, 100 and 200 give (100 * 3072 + 200 * 1024) >> 12 = 125.
  const int w2 = weight, w1 = 4096 - weight;
  for (int y = 0; y < rows; ++y) {
    const uint8_t* a = Row(src1, src1Stride, y);
    const uint8_t* b = Row(src2, src2Stride, y);
    uint8_t* d = Row(dst, dstStride, y);
    for (int x = 0; x < count; ++x) d[x] = static_cast<uint8_t>((a[x] * w1 + b[x] * w2) >> 12);
  }
  return 0;
}

// Mixes 4-byte pixels with each colour weighted by its own alpha as well as by the mix, so the
// more transparent source contributes less. The width is in pixels.
int MixAlpha(int width, int rows, uint8_t* dst, int dstStride, const uint8_t* src1, int src1Stride,
             const uint8_t* src2, int src2Stride, int weight) {
  weight = std::clamp(weight, 0, 4096);
  const int w2 = weight, w1 = 4096 - weight;
  for (int y = 0; y < rows; ++y) {
    const uint8_t* a = Row(src1, src1Stride, y);
    const uint8_t* b = Row(src2, src2Stride, y);
    uint8_t* d = Row(dst, dstStride, y);
    for (int x = 0; x < width; ++x, a += 4, b += 4, d += 4) {
      const int alpha = a[3] * w1 + b[3] * w2;
      // Below 4096 the resulting alpha truncates to 0 and the division further down would be by
      // zero, so the colours are mixed by weight alone.
      if (alpha < 4096) {
        for (int c = 0; c < 3; ++c) d[c] = static_cast<uint8_t>((a[c] * w1 + b[c] * w2) >> 12);
        d[3] = 0;
        continue;
      }
      // The first source's share of the mixed alpha, in 1/4096. Alphas 200 and 100 at weight 2048
      // give 409600 / 150 = 2730, about two thirds.
      const int k = (a[3] * w1) / (alpha >> 12);
      // The truncated divisor can push k above 4096, which is why the colours are clamped. Alphas
      // 3 and 0 at weight 1024 give 9216 / 2 = 4608, and a colour of 255 over 0 would come out as
      // 286.
      for (int c = 0; c < 3; ++c)
        d[c] = static_cast<uint8_t>(Clamp255((a[c] * k + b[c] * (4096 - k)) >> 12));
      d[3] = static_cast<uint8_t>(alpha >> 12);
    }
  }
  return 0;
}

// The source's share is kept at most whole, so a share rounded above it cannot push a colour
// outside 0..255.
int Blend(int width, int rows, uint8_t* dst, int dstStride, const uint8_t* src, int srcStride,
          int opacity) {
  // Opacity is in 1/4096. At 0 the function returns before touching the target, which serves as
  // both background and result.
  opacity = std::clamp(opacity, 0, 4096);
  if (opacity == 0) return 0;
  for (int y = 0; y < rows; ++y) {
    const uint8_t* s = Row(src, srcStride, y);
    uint8_t* d = Row(dst, dstStride, y);
    for (int x = 0; x < width; ++x, s += 4, d += 4) {
      int g = opacity * s[3];
      // The resulting alpha is the target's plus the source's scaled by opacity, limited to 255
      // below.
      int n = d[3] + (g >> 12);
      int alpha;
      if (n == 0) {
        // Neither side adds any alpha, so there is no share to divide; the source's colour is
        // taken whole and the pixel stays transparent.
        g = 4096;
        alpha = 0;
      } else {
        n = std::min(n, 255);
        // Full opacity with source alpha 128 over an opaque target gives 524288 / 255 = 2056,
        // about half; colours 200 over 100 then give 150. The limit matters for small alphas:
        // opacity 2048 with alpha 3 over 0 would give 6144 / 1.
        g = std::min(g / n, 4096);
        alpha = n;
      }
      const int m = 4096 - g;
      for (int c = 0; c < 3; ++c) d[c] = static_cast<uint8_t>((d[c] * m + s[c] * g) >> 12);
      d[3] = static_cast<uint8_t>(alpha);
    }
  }
  return 0;
}

}  // namespace kvt::detail::portable
