// Changing the primaries of packed 4:2:2 pictures, for the conversion stage.
#pragma once

#include <emmintrin.h>
#include <immintrin.h>

#include <algorithm>
#include <cmath>
#include <cstdint>
#include <cstdlib>
#include <cstring>

#include "platform/avx512.h"

namespace vntkrnl::detail {

// Y'CbCr of one set of primaries into another's (BT.709 into BT.601, say), on 8-bit
// studio-range packed 4:2:2 lines: the linear map of going through RGB and back, in fixed point
// with 14 fraction bits, without rounding or clipping an RGB picture in between.
class MatrixChange {
 public:
  MatrixChange(double kr_from, double kb_from, double kr_to, double kb_to) {
    double to_rgb[3][3], from_rgb[3][3];
    Decode(kr_from, kb_from, to_rgb);
    Encode(kr_to, kb_to, from_rgb);
    const double range[3] = {219, 224, 224};  // 8-bit studio steps of Y' and of Cb, Cr
    for (int r = 0; r < 3; ++r)
      for (int c = 0; c < 3; ++c) {
        double v = 0;
        for (int k = 0; k < 3; ++k) v += from_rgb[r][k] * to_rgb[k][c];
        m_[r][c] = static_cast<int32_t>(std::lround(v * range[r] / range[c] * (1 << 14)));
      }
    keeps_grey_ = m_[0][0] == 1 << 14 && m_[1][0] == 0 && m_[2][0] == 0;
    for (int r = 0; r < 3; ++r)
      for (int c = 1; c < 3; ++c) keeps_grey_ = keeps_grey_ && std::abs(m_[r][c]) < 32768;
  }

  // `width` pixels from `in` to `out`; `in` holds whole pairs (an odd last pixel's V too).
  // Eight pixels at a time where the map keeps grey as it is (as between two Y'CbCr
  // matrices); the same values as Yuy2LinePlain.
  void Yuy2Line(const uint8_t* in, uint8_t* out, int32_t width) const {
    int32_t x = 0;
    if (keeps_grey_) {
      const __m128i low = _mm_set1_epi16(0x00FF), mid = _mm_set1_epi16(128);
      const __m128i half = _mm_set1_epi32(1 << 13);
      const __m128i to_y = Pairs(m_[0][1], m_[0][2]), to_cb = Pairs(m_[1][1], m_[1][2]),
                    to_cr = Pairs(m_[2][1], m_[2][2]);
      for (; x + 8 <= width; x += 8) {
        const __m128i v = _mm_loadu_si128(reinterpret_cast<const __m128i*>(in + 2 * x));
        const __m128i y = _mm_and_si128(v, low);
        const __m128i c = _mm_sub_epi16(_mm_srli_epi16(v, 8), mid);  // Cb, Cr of each pair
        const auto apply = [&](__m128i m) {
          return _mm_srai_epi32(_mm_add_epi32(_mm_madd_epi16(c, m), half), 14);
        };
        const __m128i dy = _mm_packs_epi32(apply(to_y), apply(to_y));
        const __m128i ny = _mm_add_epi16(y, _mm_unpacklo_epi16(dy, dy));
        const __m128i cb = _mm_packs_epi32(apply(to_cb), apply(to_cb));
        const __m128i cr = _mm_packs_epi32(apply(to_cr), apply(to_cr));
        const __m128i nc = _mm_add_epi16(_mm_unpacklo_epi16(cb, cr), mid);
        const __m128i bytes = _mm_packus_epi16(ny, nc);  // eight Y', then eight Cb/Cr
        _mm_storeu_si128(reinterpret_cast<__m128i*>(out + 2 * x),
                         _mm_unpacklo_epi8(bytes, _mm_srli_si128(bytes, 8)));
      }
    }
    Yuy2LinePlain(in + 2 * x, out + 2 * x, width - x);
  }

  // Packed 4:2:2 from planes of 16-bit samples with kPlaneFraction fraction bits (a scaler's
  // unrounded output): the values are rounded once, here. Eight pixels at a time where the
  // map keeps grey; the same values as Yuy2FromPlanesPlain.
  static constexpr int kPlaneFraction = 7;
  void Yuy2FromPlanes(const int16_t* y, const int16_t* cb, const int16_t* cr, uint8_t* out,
                      int32_t width) const {
    int32_t x = 0;
    if (keeps_grey_) {
#if defined(__x86_64__)
      if (platform::HasAvx512())
        x = Yuy2FromPlanesWide(y, cb, cr, out, width);
      else if (HasAvx2())
        x = Yuy2FromPlanesAvx2(y, cb, cr, out, width);
#endif
      constexpr int kShift = 14 + kPlaneFraction;
      const __m128i black = _mm_set1_epi16(16 << kPlaneFraction);
      const __m128i mid = _mm_set1_epi16(128 << kPlaneFraction);
      const __m128i half = _mm_set1_epi32(1 << (kShift - 1));
      const __m128i to_y = Pairs(m_[0][1], m_[0][2]), to_cb = Pairs(m_[1][1], m_[1][2]),
                    to_cr = Pairs(m_[2][1], m_[2][2]);
      for (; x + 8 <= width; x += 8) {
        const __m128i luma =
            _mm_sub_epi16(_mm_loadu_si128(reinterpret_cast<const __m128i*>(y + x)), black);
        const __m128i c = _mm_sub_epi16(
            _mm_unpacklo_epi16(_mm_loadl_epi64(reinterpret_cast<const __m128i*>(cb + x / 2)),
                               _mm_loadl_epi64(reinterpret_cast<const __m128i*>(cr + x / 2))),
            mid);  // Cb, Cr of each pair
        const auto apply = [&](__m128i m) { return _mm_add_epi32(_mm_madd_epi16(c, m), half); };
        const __m128i dy = apply(to_y);
        const auto widen = [](__m128i v) { return _mm_slli_epi32(_mm_srai_epi32(v, 16), 14); };
        const __m128i y_lo = _mm_srai_epi32(
            _mm_add_epi32(widen(_mm_unpacklo_epi16(luma, luma)), _mm_unpacklo_epi32(dy, dy)),
            kShift);
        const __m128i y_hi = _mm_srai_epi32(
            _mm_add_epi32(widen(_mm_unpackhi_epi16(luma, luma)), _mm_unpackhi_epi32(dy, dy)),
            kShift);
        const __m128i ny = _mm_add_epi16(_mm_packs_epi32(y_lo, y_hi), _mm_set1_epi16(16));
        const __m128i ncb = _mm_srai_epi32(apply(to_cb), kShift);
        const __m128i ncr = _mm_srai_epi32(apply(to_cr), kShift);
        const __m128i chroma = _mm_packs_epi32(ncb, ncr);  // four Cb, then four Cr
        const __m128i nc = _mm_add_epi16(_mm_unpacklo_epi16(chroma, _mm_srli_si128(chroma, 8)),
                                         _mm_set1_epi16(128));
        const __m128i bytes = _mm_packus_epi16(ny, nc);
        _mm_storeu_si128(reinterpret_cast<__m128i*>(out + 2 * x),
                         _mm_unpacklo_epi8(bytes, _mm_srli_si128(bytes, 8)));
      }
    }
    Yuy2FromPlanesPlain(y + x, cb + x / 2, cr + x / 2, out + 2 * x, width - x);
  }

  // Its reference form, a pair at a time (`width` even).
  void Yuy2FromPlanesPlain(const int16_t* y, const int16_t* cb, const int16_t* cr, uint8_t* out,
                           int32_t width) const {
    constexpr int kShift = 14 + kPlaneFraction;
    constexpr int64_t kHalf = int64_t(1) << (kShift - 1);
    for (int32_t x = 0; x + 1 < width; x += 2, out += 4) {
      const int64_t y0 = y[x] - (16 << kPlaneFraction), y1 = y[x + 1] - (16 << kPlaneFraction);
      const int64_t u = cb[x / 2] - (128 << kPlaneFraction),
                    v = cr[x / 2] - (128 << kPlaneFraction);
      const int64_t yc = (y0 + y1) / 2;
      const int64_t luma = m_[0][1] * u + m_[0][2] * v + kHalf;
      out[0] = Clip(16 + static_cast<int32_t>((m_[0][0] * y0 + luma) >> kShift));
      out[1] = Clip(128 + static_cast<int32_t>(
                              (m_[1][0] * yc + m_[1][1] * u + m_[1][2] * v + kHalf) >> kShift));
      out[2] = Clip(16 + static_cast<int32_t>((m_[0][0] * y1 + luma) >> kShift));
      out[3] = Clip(128 + static_cast<int32_t>(
                              (m_[2][0] * yc + m_[2][1] * u + m_[2][2] * v + kHalf) >> kShift));
    }
  }

  // The reference form, a pair at a time.
  void Yuy2LinePlain(const uint8_t* in, uint8_t* out, int32_t width) const {
    for (int32_t x = 0; x < width; x += 2, in += 4, out += 4) {
      const int32_t y0 = in[0] - 16, y1 = in[2] - 16, cb = in[1] - 128, cr = in[3] - 128;
      const int32_t yc = (y0 + y1) / 2;
      const int32_t luma = m_[0][1] * cb + m_[0][2] * cr + (1 << 13);
      out[0] = Clip(16 + ((m_[0][0] * y0 + luma) >> 14));
      out[1] = Clip(128 + ((m_[1][0] * yc + m_[1][1] * cb + m_[1][2] * cr + (1 << 13)) >> 14));
      if (x + 1 >= width) break;
      out[2] = Clip(16 + ((m_[0][0] * y1 + luma) >> 14));
      out[3] = Clip(128 + ((m_[2][0] * yc + m_[2][1] * cb + m_[2][2] * cr + (1 << 13)) >> 14));
    }
  }

 private:
  static uint8_t Clip(int32_t v) {
    return static_cast<uint8_t>(std::clamp(v, 0, 255));
  }
  static int32_t PairWord(int32_t first, int32_t second) {
    return static_cast<int32_t>((uint32_t(uint16_t(second)) << 16) | uint16_t(first));
  }
  static __m128i Pairs(int32_t first, int32_t second) {
    return _mm_set1_epi32(PairWord(first, second));
  }

#if defined(__x86_64__)
  static bool HasAvx2() {
    static const bool has = __builtin_cpu_supports("avx2");
    return has;
  }
  __attribute__((target("avx2"))) static __m256i Widen(__m256i v) {
    return _mm256_slli_epi32(_mm256_srai_epi32(v, 16), 14);
  }
  // Eight chroma samples, each 128-bit lane taking its four at its low end.
  __attribute__((target("avx2"))) static __m256i Halves(const int16_t* p) {
    return _mm256_permute4x64_epi64(
        _mm256_castsi128_si256(_mm_loadu_si128(reinterpret_cast<const __m128i*>(p))), 0x50);
  }
  // Yuy2FromPlanes 16 pixels a step: the SSE2 steps on each 128-bit lane, each lane taking
  // eight pixels with their four Cb and four Cr. Returns the pixels done.
  __attribute__((target("avx2"))) int32_t Yuy2FromPlanesAvx2(const int16_t* y, const int16_t* cb,
                                                             const int16_t* cr, uint8_t* out,
                                                             int32_t width) const {
    constexpr int kShift = 14 + kPlaneFraction;
    const __m256i black = _mm256_set1_epi16(16 << kPlaneFraction);
    const __m256i mid = _mm256_set1_epi16(128 << kPlaneFraction);
    const __m256i half = _mm256_set1_epi32(1 << (kShift - 1));
    const __m256i to_y = _mm256_set1_epi32(PairWord(m_[0][1], m_[0][2])),
                  to_cb = _mm256_set1_epi32(PairWord(m_[1][1], m_[1][2])),
                  to_cr = _mm256_set1_epi32(PairWord(m_[2][1], m_[2][2]));
    int32_t x = 0;
    for (; x + 16 <= width; x += 16) {
      const __m256i luma =
          _mm256_sub_epi16(_mm256_loadu_si256(reinterpret_cast<const __m256i*>(y + x)), black);
      const __m256i c =
          _mm256_sub_epi16(_mm256_unpacklo_epi16(Halves(cb + x / 2), Halves(cr + x / 2)), mid);
      const __m256i dy = _mm256_add_epi32(_mm256_madd_epi16(c, to_y), half);
      const __m256i y_lo = _mm256_srai_epi32(
          _mm256_add_epi32(Widen(_mm256_unpacklo_epi16(luma, luma)), _mm256_unpacklo_epi32(dy, dy)),
          kShift);
      const __m256i y_hi = _mm256_srai_epi32(
          _mm256_add_epi32(Widen(_mm256_unpackhi_epi16(luma, luma)), _mm256_unpackhi_epi32(dy, dy)),
          kShift);
      const __m256i ny = _mm256_add_epi16(_mm256_packs_epi32(y_lo, y_hi), _mm256_set1_epi16(16));
      const __m256i ncb =
          _mm256_srai_epi32(_mm256_add_epi32(_mm256_madd_epi16(c, to_cb), half), kShift);
      const __m256i ncr =
          _mm256_srai_epi32(_mm256_add_epi32(_mm256_madd_epi16(c, to_cr), half), kShift);
      const __m256i chroma = _mm256_packs_epi32(ncb, ncr);
      const __m256i nc = _mm256_add_epi16(
          _mm256_unpacklo_epi16(chroma, _mm256_bsrli_epi128(chroma, 8)), _mm256_set1_epi16(128));
      const __m256i bytes = _mm256_packus_epi16(ny, nc);
      _mm256_storeu_si256(reinterpret_cast<__m256i*>(out + 2 * x),
                          _mm256_unpacklo_epi8(bytes, _mm256_bsrli_epi128(bytes, 8)));
    }
    return x;
  }

  TV3_AVX512_CODE_BEGIN
  // The 16-bit luma of a pixel pair's 32-bit lane, shifted to the matrix's fraction.
  TV3_AVX512_TARGET static __m512i Widen(__m512i v) {
    return _mm512_slli_epi32(_mm512_srai_epi32(v, 16), 14);
  }
  // 16 chroma samples, each 128-bit lane taking its four at its low end.
  TV3_AVX512_TARGET static __m512i Spread(__m512i quarters, const int16_t* p) {
    return _mm512_permutexvar_epi64(
        quarters, _mm512_castsi256_si512(_mm256_loadu_si256(reinterpret_cast<const __m256i*>(p))));
  }
  // Yuy2FromPlanes 32 pixels a step: the same steps on each 128-bit lane, each lane taking
  // eight pixels with their four Cb and four Cr. Returns the pixels done.
  TV3_AVX512_TARGET int32_t Yuy2FromPlanesWide(const int16_t* y, const int16_t* cb,
                                               const int16_t* cr, uint8_t* out,
                                               int32_t width) const {
    constexpr int kShift = 14 + kPlaneFraction;
    const __m512i black = _mm512_set1_epi16(16 << kPlaneFraction);
    const __m512i mid = _mm512_set1_epi16(128 << kPlaneFraction);
    const __m512i half = _mm512_set1_epi32(1 << (kShift - 1));
    const __m512i to_y = _mm512_set1_epi32(PairWord(m_[0][1], m_[0][2])),
                  to_cb = _mm512_set1_epi32(PairWord(m_[1][1], m_[1][2])),
                  to_cr = _mm512_set1_epi32(PairWord(m_[2][1], m_[2][2]));
    // Each lane's four chroma samples from their quarter of the 16 loaded.
    const __m512i quarters = _mm512_set_epi64(3, 3, 2, 2, 1, 1, 0, 0);
    int32_t x = 0;
    for (; x + 32 <= width; x += 32) {
      const __m512i luma = _mm512_sub_epi16(_mm512_loadu_si512(y + x), black);
      const __m512i c = _mm512_sub_epi16(
          _mm512_unpacklo_epi16(Spread(quarters, cb + x / 2), Spread(quarters, cr + x / 2)), mid);
      const __m512i dy = _mm512_add_epi32(_mm512_madd_epi16(c, to_y), half);
      const __m512i y_lo = _mm512_srai_epi32(
          _mm512_add_epi32(Widen(_mm512_unpacklo_epi16(luma, luma)), _mm512_unpacklo_epi32(dy, dy)),
          kShift);
      const __m512i y_hi = _mm512_srai_epi32(
          _mm512_add_epi32(Widen(_mm512_unpackhi_epi16(luma, luma)), _mm512_unpackhi_epi32(dy, dy)),
          kShift);
      const __m512i ny = _mm512_add_epi16(_mm512_packs_epi32(y_lo, y_hi), _mm512_set1_epi16(16));
      const __m512i ncb =
          _mm512_srai_epi32(_mm512_add_epi32(_mm512_madd_epi16(c, to_cb), half), kShift);
      const __m512i ncr =
          _mm512_srai_epi32(_mm512_add_epi32(_mm512_madd_epi16(c, to_cr), half), kShift);
      const __m512i chroma = _mm512_packs_epi32(ncb, ncr);
      const __m512i nc = _mm512_add_epi16(
          _mm512_unpacklo_epi16(chroma, _mm512_bsrli_epi128(chroma, 8)), _mm512_set1_epi16(128));
      const __m512i bytes = _mm512_packus_epi16(ny, nc);
      _mm512_storeu_si512(out + 2 * x, _mm512_unpacklo_epi8(bytes, _mm512_bsrli_epi128(bytes, 8)));
    }
    return x;
  }
  TV3_AVX512_CODE_END
#endif
  // Normalised Y', Cb, Cr from R', G', B' and back.
  static void Encode(double kr, double kb, double m[3][3]) {
    const double kg = 1 - kr - kb;
    const double rows[3][3] = {{kr, kg, kb},
                               {-kr / (2 * (1 - kb)), -kg / (2 * (1 - kb)), 0.5},
                               {0.5, -kg / (2 * (1 - kr)), -kb / (2 * (1 - kr))}};
    std::memcpy(m, rows, sizeof rows);
  }
  static void Decode(double kr, double kb, double m[3][3]) {
    const double kg = 1 - kr - kb;
    const double rows[3][3] = {{1, 0, 2 * (1 - kr)},
                               {1, -2 * (1 - kb) * kb / kg, -2 * (1 - kr) * kr / kg},
                               {1, 2 * (1 - kb), 0}};
    std::memcpy(m, rows, sizeof rows);
  }

  int32_t m_[3][3];
  bool keeps_grey_ = false;
};

}  // namespace vntkrnl::detail
