// Level-4 kernels with SSE2 intrinsics. The conversions use the portable arithmetic exactly
// (16-bit multiply-adds into 32 bits, the same rounding), so they give the portable bytes,
// with two differences for RGB converted to YUY2: the colour of a pair is rounded once over
// the pair (the last unit may differ), and an odd last pixel is a pair of two equal pixels. Loads
// and stores are unaligned; rows are done 8 or 16 pixels a step and the rest of a row by the
// portable code.
#include "kernels.h"

#if defined(__SSE2__)

#include <emmintrin.h>
#include <immintrin.h>

#include <atomic>
#include <cstring>
#include <vector>

#include "platform/avx512.h"
#include "resize_map.h"

namespace kvt::detail::sse2 {

namespace {

inline uint8_t* Row(uint8_t* p, int stride, int y) {
  return p + static_cast<ptrdiff_t>(stride) * y;
}
inline const uint8_t* Row(const uint8_t* p, int stride, int y) {
  return p + static_cast<ptrdiff_t>(stride) * y;
}
inline __m128i Load(const uint8_t* p) {
  return _mm_loadu_si128(reinterpret_cast<const __m128i*>(p));
}
inline void Store(uint8_t* p, __m128i v) {
  _mm_storeu_si128(reinterpret_cast<__m128i*>(p), v);
}
inline __m128i Pair16(int lo, int hi) {
  return _mm_set1_epi32(static_cast<int>((static_cast<uint32_t>(hi) << 16) | (lo & 0xffff)));
}

// ---- byte layouts ----

// Four BGRA (or YUVA) pixels into 12 bytes of BGR at the low end of the result.
inline __m128i Pack32To24(__m128i v) {
  const __m128i lo24 = _mm_set1_epi64x(0x0000000000FFFFFFll);
  const __m128i hi24 = _mm_set1_epi64x(0x0000FFFFFF000000ll);
  const __m128i t = _mm_or_si128(_mm_and_si128(v, lo24), _mm_and_si128(_mm_srli_epi64(v, 8), hi24));
  return _mm_or_si128(_mm_move_epi64(t), _mm_slli_si128(_mm_srli_si128(t, 8), 6));
}

// 12 bytes of BGR at the low end into four pixels of 32 bits (top byte 0).
inline __m128i Unpack24To32(__m128i x) {
  const __m128i m0 = _mm_set_epi64x(0, 0x0000FFFFFFFFFFFFll);
  const __m128i m1 = _mm_set_epi64x(0x0000FFFFFFFFFFFFll, 0);
  const __m128i q = _mm_or_si128(_mm_and_si128(x, m0), _mm_and_si128(_mm_slli_si128(x, 2), m1));
  const __m128i lo24 = _mm_set1_epi64x(0x0000000000FFFFFFll);
  const __m128i hi24 = _mm_set1_epi64x(0x00FFFFFF00000000ll);
  return _mm_or_si128(_mm_and_si128(q, lo24), _mm_and_si128(_mm_slli_epi64(q, 8), hi24));
}

// 16 pixels of BGR24 (48 bytes) into four registers of 32-bit pixels.
inline void Load24x16(const uint8_t* s, __m128i out[4]) {
  const __m128i l0 = Load(s), l1 = Load(s + 16), l2 = Load(s + 32);
  out[0] = Unpack24To32(l0);
  out[1] = Unpack24To32(_mm_or_si128(_mm_srli_si128(l0, 12), _mm_slli_si128(l1, 4)));
  out[2] = Unpack24To32(_mm_or_si128(_mm_srli_si128(l1, 8), _mm_slli_si128(l2, 8)));
  out[3] = Unpack24To32(_mm_srli_si128(l2, 4));
}

// Four runs of 12 bytes (at the low end of each register) into 48 bytes.
inline void Store12x4(uint8_t* d, __m128i r0, __m128i r1, __m128i r2, __m128i r3) {
  Store(d, _mm_or_si128(r0, _mm_slli_si128(r1, 12)));
  Store(d + 16, _mm_or_si128(_mm_srli_si128(r1, 4), _mm_slli_si128(r2, 8)));
  Store(d + 32, _mm_or_si128(_mm_srli_si128(r2, 8), _mm_slli_si128(r3, 4)));
}

// Four registers of 32-bit pixels into 48 bytes of BGR24.
inline void Store24x16(uint8_t* d, const __m128i in[4]) {
  Store12x4(d, Pack32To24(in[0]), Pack32To24(in[1]), Pack32To24(in[2]), Pack32To24(in[3]));
}

// Registers holding two pairs of BGR24 pixels, 6 bytes at the low end of each 64-bit half,
// into 48 bytes: with 8-byte stores whose last two bytes the next store overwrites, or, for
// the end of a row, exactly.
inline void StorePairLanes(uint8_t* d, bool last, const __m128i r[4]) {
  if (last) {
    auto compact = [](__m128i t) {
      return _mm_or_si128(_mm_move_epi64(t), _mm_slli_si128(_mm_srli_si128(t, 8), 6));
    };
    Store12x4(d, compact(r[0]), compact(r[1]), compact(r[2]), compact(r[3]));
    return;
  }
  for (int k = 0; k < 4; ++k) {
    _mm_storel_epi64(reinterpret_cast<__m128i*>(d + 12 * k), r[k]);
    _mm_storel_epi64(reinterpret_cast<__m128i*>(d + 12 * k + 6), _mm_unpackhi_epi64(r[k], r[k]));
  }
}

// Four BGR24 pixels into 32-bit pixels whose fourth byte is `top`. Reads 14 bytes: the
// caller keeps at least one more pixel of the row after them.
inline __m128i Load24x4Over(const uint8_t* s, __m128i top) {
  const __m128i q = _mm_castpd_si128(
      _mm_loadh_pd(_mm_castsi128_pd(_mm_loadl_epi64(reinterpret_cast<const __m128i*>(s))),
                   reinterpret_cast<const double*>(s + 6)));
  const __m128i lo24 = _mm_set1_epi64x(0x0000000000FFFFFFll);
  const __m128i hi24 = _mm_set1_epi64x(0x00FFFFFF00000000ll);
  return _mm_or_si128(
      _mm_or_si128(_mm_and_si128(q, lo24), _mm_and_si128(_mm_slli_epi64(q, 8), hi24)), top);
}

// Four 32-bit pixels into 12 bytes of BGR24 with two 8-byte stores; writes 14 bytes, the two
// past the pixels are overwritten by the next pixels of the row, which the caller keeps.
inline void Store24x4Over(uint8_t* d, __m128i v) {
  const __m128i lo24 = _mm_set1_epi64x(0x0000000000FFFFFFll);
  const __m128i hi24 = _mm_set1_epi64x(0x0000FFFFFF000000ll);
  const __m128i t = _mm_or_si128(_mm_and_si128(v, lo24), _mm_and_si128(_mm_srli_epi64(v, 8), hi24));
  _mm_storel_epi64(reinterpret_cast<__m128i*>(d), t);
  _mm_storel_epi64(reinterpret_cast<__m128i*>(d + 6), _mm_unpackhi_epi64(t, t));
}

// 16 pixels of BGR24, the fast way unless they end the row.
inline void Load24x16Any(const uint8_t* s, bool last, __m128i top, __m128i out[4]) {
  if (last) {
    Load24x16(s, out);
    for (int k = 0; k < 4; ++k) out[k] = _mm_or_si128(out[k], top);
    return;
  }
  for (int k = 0; k < 4; ++k) out[k] = Load24x4Over(s + 12 * k, top);
}
inline void Store24x16Any(uint8_t* d, bool last, const __m128i in[4]) {
  if (last) {
    Store24x16(d, in);
    return;
  }
  for (int k = 0; k < 4; ++k) Store24x4Over(d + 12 * k, in[k]);
}

// Runs `fast(x)` over the 16-pixel steps of a row that leave at least one pixel after them
// and `last(x)` over a step that ends the row.
template <typename Fast, typename Last>
inline void Steps16(int width, Fast fast, Last last) {
  const int body = width & ~15;
  int x = 0;
  for (; x + 16 < width; x += 16) fast(x);
  if (x < body) last(x);
}

// Four planes of eight 16-bit samples into eight 4-byte pixels c0 c1 c2 c3, saturated.
inline void Interleave4(__m128i c0, __m128i c1, __m128i c2, __m128i c3, __m128i* lo, __m128i* hi) {
  const __m128i a0 = _mm_unpacklo_epi16(c0, c1), a1 = _mm_unpackhi_epi16(c0, c1);
  const __m128i b0 = _mm_unpacklo_epi16(c2, c3), b1 = _mm_unpackhi_epi16(c2, c3);
  *lo = _mm_packus_epi16(_mm_unpacklo_epi32(a0, b0), _mm_unpackhi_epi32(a0, b0));
  *hi = _mm_packus_epi16(_mm_unpacklo_epi32(a1, b1), _mm_unpackhi_epi32(a1, b1));
}

// ---- colour arithmetic ----

// Y, U + 128 and V + 128 of four 32-bit BGR pixels as 32-bit lanes, unclamped. The pixels'
// fourth byte must hold 128: weighted by the multiply-adds it brings in the rounding terms.
struct Yuv32 {
  __m128i y, u, v;
};
inline __m128i WithRoundingByte(__m128i px) {
  return _mm_or_si128(_mm_and_si128(px, _mm_set1_epi32(0x00ffffff)),
                      _mm_set1_epi32(static_cast<int>(0x80000000u)));
}
inline Yuv32 RgbToYuv(__m128i px) {
  const __m128i br = _mm_and_si128(px, _mm_set1_epi32(0x00ff00ff));  // B, R
  const __m128i g1 = _mm_srli_epi16(px, 8);                          // G, 128
  constexpr int kYOff = kRound / 128, kUvOff = (kRound + (128 << 14)) / 128;
  static_assert(kYOff * 128 == kRound && kUvOff * 128 == kRound + (128 << 14));
  Yuv32 o;
  o.y = _mm_srai_epi32(
      _mm_add_epi32(_mm_madd_epi16(br, Pair16(kYb, kYr)), _mm_madd_epi16(g1, Pair16(kYg, kYOff))),
      14);
  o.u = _mm_srai_epi32(
      _mm_add_epi32(_mm_madd_epi16(br, Pair16(kUb, kUr)), _mm_madd_epi16(g1, Pair16(kUg, kUvOff))),
      14);
  o.v = _mm_srai_epi32(
      _mm_add_epi32(_mm_madd_epi16(br, Pair16(kVb, kVr)), _mm_madd_epi16(g1, Pair16(kVg, kUvOff))),
      14);
  return o;
}

// Eight 32-bit RGB pixels (two registers, fourth byte 128) into four YUY2 pairs (16 bytes).
// Luma is the portable value; the pair's colour is the rounded mean over the pair's summed
// samples, which may differ from the mean of two rounded values in the last unit.
// Takes the first and the second pixels of four pairs.
inline __m128i PairsToYuy2(__m128i even, __m128i odd) {
  const __m128i mask = _mm_set1_epi32(0x00ff00ff);
  const __m128i brE = _mm_and_si128(even, mask), brO = _mm_and_si128(odd, mask);
  const __m128i gE = _mm_srli_epi16(even, 8), gO = _mm_srli_epi16(odd, 8);  // G, 128
  constexpr int kYOff = kRound / 128;
  const __m128i yE = _mm_srai_epi32(
      _mm_add_epi32(_mm_madd_epi16(brE, Pair16(kYb, kYr)), _mm_madd_epi16(gE, Pair16(kYg, kYOff))),
      14);
  const __m128i yO = _mm_srai_epi32(
      _mm_add_epi32(_mm_madd_epi16(brO, Pair16(kYb, kYr)), _mm_madd_epi16(gO, Pair16(kYg, kYOff))),
      14);
  // Sums over the pair: B and R, G and 256 (which carries rounding and the offset of 128).
  const __m128i br = _mm_add_epi16(brE, brO), g = _mm_add_epi16(gE, gO);
  constexpr int kPairOff = ((1 << 14) + (128 << 15)) / 256;
  static_assert(kPairOff * 256 == (1 << 14) + (128 << 15));
  const __m128i u = _mm_srai_epi32(
      _mm_add_epi32(_mm_madd_epi16(br, Pair16(kUb, kUr)), _mm_madd_epi16(g, Pair16(kUg, kPairOff))),
      15);
  const __m128i v = _mm_srai_epi32(
      _mm_add_epi32(_mm_madd_epi16(br, Pair16(kVb, kVr)), _mm_madd_epi16(g, Pair16(kVg, kPairOff))),
      15);
  const __m128i yu = _mm_or_si128(yE, _mm_slli_epi32(u, 16));  // Y0 U, Y2 U, ...
  const __m128i yv = _mm_or_si128(yO, _mm_slli_epi32(v, 16));  // Y1 V, Y3 V, ...
  return _mm_packus_epi16(_mm_unpacklo_epi32(yu, yv), _mm_unpackhi_epi32(yu, yv));
}

inline __m128i RgbToYuy2x8(__m128i p0, __m128i p1) {
  const __m128i even = _mm_castps_si128(
      _mm_shuffle_ps(_mm_castsi128_ps(p0), _mm_castsi128_ps(p1), _MM_SHUFFLE(2, 0, 2, 0)));
  const __m128i odd = _mm_castps_si128(
      _mm_shuffle_ps(_mm_castsi128_ps(p0), _mm_castsi128_ps(p1), _MM_SHUFFLE(3, 1, 3, 1)));
  return PairsToYuy2(even, odd);
}

// Four pairs of BGR24 pixels (24 bytes at s) split into their first and second pixels, 32
// bits each with `top` in the fourth byte. Reads 26 bytes: the caller keeps at least one more
// pixel of the row after them.
inline void Load24PairsOver(const uint8_t* s, __m128i top, __m128i* even, __m128i* odd) {
  auto two = [](const uint8_t* a, const uint8_t* b) {
    return _mm_castpd_si128(
        _mm_loadh_pd(_mm_castsi128_pd(_mm_loadl_epi64(reinterpret_cast<const __m128i*>(a))),
                     reinterpret_cast<const double*>(b)));
  };
  const __m128i qa = two(s, s + 12), qb = two(s + 6, s + 18);  // pairs 0, 2 and 1, 3
  const __m128i lo24 = _mm_set1_epi64x(0x0000000000FFFFFFll);
  const __m128i hi24 = _mm_set1_epi64x(0x00FFFFFF00000000ll);
  *even = _mm_or_si128(
      _mm_or_si128(_mm_and_si128(qa, lo24), _mm_slli_epi64(_mm_and_si128(qb, lo24), 32)), top);
  *odd = _mm_or_si128(_mm_or_si128(_mm_and_si128(_mm_srli_epi64(qa, 24), lo24),
                                   _mm_and_si128(_mm_slli_epi64(qb, 8), hi24)),
                      top);
}

// R, G, B minus Y for four pairs given as 16-bit U, V lanes (offset 128 still in).
struct Diff32 {
  __m128i r, g, b;
};
inline Diff32 ChromaTerms(__m128i uv) {
  Diff32 o;
  o.r = _mm_srai_epi32(
      _mm_add_epi32(_mm_madd_epi16(uv, Pair16(0, kRv)), _mm_set1_epi32(kRound - 128 * kRv)), 14);
  o.g = _mm_srai_epi32(_mm_add_epi32(_mm_madd_epi16(uv, Pair16(kGu, kGv)),
                                     _mm_set1_epi32(kRound - 128 * (kGu + kGv))),
                       14);
  o.b = _mm_srai_epi32(
      _mm_add_epi32(_mm_madd_epi16(uv, Pair16(kBu, 0)), _mm_set1_epi32(kRound - 128 * kBu)), 14);
  return o;
}

// R, G and B minus Y of the eight pairs in two registers of YUY2, 16 bits each.
inline void ChromaPlanes(__m128i s0, __m128i s1, __m128i* r, __m128i* g, __m128i* b) {
  const Diff32 d0 = ChromaTerms(_mm_srli_epi16(s0, 8)), d1 = ChromaTerms(_mm_srli_epi16(s1, 8));
  *r = _mm_packs_epi32(d0.r, d1.r);
  *g = _mm_packs_epi32(d0.g, d1.g);
  *b = _mm_packs_epi32(d0.b, d1.b);
}

// 16 pixels of YUY2 (32 bytes) into 16 bytes each of B, G and R.
inline void Yuy2ToPlanes(const uint8_t* s, __m128i* b8, __m128i* g8, __m128i* r8) {
  const __m128i s0 = Load(s), s1 = Load(s + 16);
  const __m128i lumaMask = _mm_set1_epi16(0x00ff);
  const __m128i y0 = _mm_and_si128(s0, lumaMask), y1 = _mm_and_si128(s1, lumaMask);
  __m128i r, g, b;
  ChromaPlanes(s0, s1, &r, &g, &b);
  *r8 = _mm_packus_epi16(_mm_add_epi16(y0, _mm_unpacklo_epi16(r, r)),
                         _mm_add_epi16(y1, _mm_unpackhi_epi16(r, r)));
  *g8 = _mm_packus_epi16(_mm_add_epi16(y0, _mm_unpacklo_epi16(g, g)),
                         _mm_add_epi16(y1, _mm_unpackhi_epi16(g, g)));
  *b8 = _mm_packus_epi16(_mm_add_epi16(y0, _mm_unpacklo_epi16(b, b)),
                         _mm_add_epi16(y1, _mm_unpackhi_epi16(b, b)));
}

// 16 pixels of YUY2 into B, G and R, each with the first pixels of the eight pairs in its low
// half and the second pixels in its high half, so no colour term needs duplicating.
inline void Yuy2ToPairPlanes(const uint8_t* s, __m128i* b8, __m128i* g8, __m128i* r8) {
  const __m128i s0 = Load(s), s1 = Load(s + 16);
  const __m128i low = _mm_set1_epi32(0xff);
  const __m128i yE = _mm_packs_epi32(_mm_and_si128(s0, low), _mm_and_si128(s1, low));
  const __m128i yO = _mm_packs_epi32(_mm_and_si128(_mm_srli_epi32(s0, 16), low),
                                     _mm_and_si128(_mm_srli_epi32(s1, 16), low));
  __m128i r, g, b;
  ChromaPlanes(s0, s1, &r, &g, &b);
  *r8 = _mm_packus_epi16(_mm_add_epi16(yE, r), _mm_add_epi16(yO, r));
  *g8 = _mm_packus_epi16(_mm_add_epi16(yE, g), _mm_add_epi16(yO, g));
  *b8 = _mm_packus_epi16(_mm_add_epi16(yE, b), _mm_add_epi16(yO, b));
}

// Pair planes into four registers of two BGR24 pairs each (see StorePairLanes).
inline void PairPlanesTo24(__m128i b8, __m128i g8, __m128i r8, __m128i out[4]) {
  const __m128i e = _mm_unpacklo_epi8(b8, g8);                     // B G of first pixels
  const __m128i m = _mm_unpacklo_epi8(r8, _mm_srli_si128(b8, 8));  // R first, B second
  const __m128i o = _mm_unpackhi_epi8(g8, r8);                     // G R of second pixels
  const __m128i zero = _mm_setzero_si128();
  const __m128i emLo = _mm_unpacklo_epi16(e, m), emHi = _mm_unpackhi_epi16(e, m);
  const __m128i oLo = _mm_unpacklo_epi16(o, zero), oHi = _mm_unpackhi_epi16(o, zero);
  out[0] = _mm_unpacklo_epi32(emLo, oLo);
  out[1] = _mm_unpackhi_epi32(emLo, oLo);
  out[2] = _mm_unpacklo_epi32(emHi, oHi);
  out[3] = _mm_unpackhi_epi32(emHi, oHi);
}

// 16 bytes each of B, G, R and A into four registers of BGRA pixels.
inline void PlanesToBgra(__m128i b8, __m128i g8, __m128i r8, __m128i a8, __m128i out[4]) {
  const __m128i bg0 = _mm_unpacklo_epi8(b8, g8), bg1 = _mm_unpackhi_epi8(b8, g8);
  const __m128i ra0 = _mm_unpacklo_epi8(r8, a8), ra1 = _mm_unpackhi_epi8(r8, a8);
  out[0] = _mm_unpacklo_epi16(bg0, ra0);
  out[1] = _mm_unpackhi_epi16(bg0, ra0);
  out[2] = _mm_unpacklo_epi16(bg1, ra1);
  out[3] = _mm_unpackhi_epi16(bg1, ra1);
}

// The odd last pixel of a row converted to YUY2 stands for a pair of two equal pixels.
inline void RepeatLastLuma(int width, int height, uint8_t* dst, int dstStride) {
  if ((width & 1) == 0) return;
  uint8_t* d = dst + 4 * (width >> 1);
  for (int y = 0; y < height; ++y) {
    uint8_t* p = Row(d, dstStride, y);
    p[2] = p[0];
  }
}

// ---- the conversions between YUY2 and the RGB forms, 128 bits a step ----
// Each converts one row from pixel x, so the wide forms below finish their rows with them.

inline void Bgra32ToYuy2Steps(const uint8_t* s, uint8_t* d, int x, int body) {
  for (; x < body; x += 8)
    Store(d + 2 * x,
          RgbToYuy2x8(WithRoundingByte(Load(s + 4 * x)), WithRoundingByte(Load(s + 4 * x + 16))));
}

// A 16-pixel step of BGR24 that ends the row: loaded exactly.
inline void Bgr24ToYuy2Last(const uint8_t* s, uint8_t* d, int x) {
  __m128i px[4];
  Load24x16Any(s + 3 * x, true, _mm_set1_epi32(static_cast<int>(0x80000000u)), px);
  Store(d + 2 * x, RgbToYuy2x8(px[0], px[1]));
  Store(d + 2 * x + 16, RgbToYuy2x8(px[2], px[3]));
}

// The whole row, its last step loaded exactly (see Steps16).
inline void Bgr24ToYuy2Steps(const uint8_t* s, uint8_t* d, int width) {
  const __m128i rounding = _mm_set1_epi32(static_cast<int>(0x80000000u));
  auto fast = [&](int x) {
    __m128i even, odd;
    Load24PairsOver(s + 3 * x, rounding, &even, &odd);
    Store(d + 2 * x, PairsToYuy2(even, odd));
    Load24PairsOver(s + 3 * x + 24, rounding, &even, &odd);
    Store(d + 2 * x + 16, PairsToYuy2(even, odd));
  };
  Steps16(width, fast, [s, d](int x) { Bgr24ToYuy2Last(s, d, x); });
}

inline void Yuy2ToBgra32Steps(const uint8_t* s, uint8_t* d, int x, int body) {
  const __m128i alpha = _mm_set1_epi8(static_cast<char>(0xff));
  for (; x < body; x += 16) {
    __m128i b, g, r, px[4];
    Yuy2ToPlanes(s + 2 * x, &b, &g, &r);
    PlanesToBgra(b, g, r, alpha, px);
    uint8_t* o = d + 4 * x;
    Store(o, px[0]);
    Store(o + 16, px[1]);
    Store(o + 32, px[2]);
    Store(o + 48, px[3]);
  }
}

// The step that ends the row stores exactly (see StorePairLanes).
inline void Yuy2ToBgr24Steps(const uint8_t* s, uint8_t* d, int x, int width) {
  const int body = width & ~15;
  for (; x < body; x += 16) {
    __m128i b, g, r, pairs[4];
    Yuy2ToPairPlanes(s + 2 * x, &b, &g, &r);
    PairPlanesTo24(b, g, r, pairs);
    StorePairLanes(d + 3 * x, x + 16 >= width, pairs);
  }
}

// ---- 256-bit forms where the processor has AVX2 ----
// The same arithmetic lane by lane: each 128-bit half computes what one SSE2 step computes,
// so the bytes are those of the SSE2 code. Chosen at run time, and only for the conversions
// between YUY2 and the RGB forms, whose colour arithmetic is the costliest. Code built without
// AVX2 calls only the row functions, which take no 256-bit values.

#define KVT_WIDE __attribute__((target("avx2")))

std::atomic<bool> g_wideAllowed{true};

bool WideUsable() {
  static const bool has = __builtin_cpu_supports("avx2");
  return has && g_wideAllowed.load(std::memory_order_relaxed);
}

KVT_WIDE inline __m256i Pair16x2(int lo, int hi) {
  return _mm256_set1_epi32(static_cast<int>((static_cast<uint32_t>(hi) << 16) | (lo & 0xffff)));
}

// 64 bytes at s as the two registers two SSE2 steps of 32 bytes would load, one step a lane:
// bytes 0-15 and 32-47 in the first, 16-31 and 48-63 in the second.
KVT_WIDE inline void LoadSteps2(const uint8_t* s, __m256i* first, __m256i* second) {
  const __m256i a = _mm256_loadu_si256(reinterpret_cast<const __m256i*>(s));
  const __m256i b = _mm256_loadu_si256(reinterpret_cast<const __m256i*>(s + 32));
  *first = _mm256_permute2x128_si256(a, b, 0x20);
  *second = _mm256_permute2x128_si256(a, b, 0x31);
}

KVT_WIDE inline void Store2(uint8_t* d, __m256i v) {
  _mm256_storeu_si256(reinterpret_cast<__m256i*>(d), v);
}

// (a * wa + b * wb) >> kShift in 32-bit lanes, each weight a pair of 16-bit factors.
template <int kShift>
KVT_WIDE inline __m256i Weighed(__m256i a, __m256i wa, __m256i b, __m256i wb) {
  return _mm256_srai_epi32(_mm256_add_epi32(_mm256_madd_epi16(a, wa), _mm256_madd_epi16(b, wb)),
                           kShift);
}

// PairsToYuy2 on eight pairs: the first and second pixels of pairs 0-3 in the low halves,
// of pairs 4-7 in the high halves; 32 bytes of YUY2.
KVT_WIDE inline __m256i PairsToYuy2x2(__m256i even, __m256i odd) {
  const __m256i mask = _mm256_set1_epi32(0x00ff00ff);
  const __m256i brE = _mm256_and_si256(even, mask), brO = _mm256_and_si256(odd, mask);
  const __m256i gE = _mm256_srli_epi16(even, 8), gO = _mm256_srli_epi16(odd, 8);
  constexpr int kYOff = kRound / 128;
  const __m256i yBr = Pair16x2(kYb, kYr), yG = Pair16x2(kYg, kYOff);
  const __m256i yE = Weighed<14>(brE, yBr, gE, yG), yO = Weighed<14>(brO, yBr, gO, yG);
  const __m256i br = _mm256_add_epi16(brE, brO), g = _mm256_add_epi16(gE, gO);
  constexpr int kPairOff = ((1 << 14) + (128 << 15)) / 256;
  const __m256i u = Weighed<15>(br, Pair16x2(kUb, kUr), g, Pair16x2(kUg, kPairOff));
  const __m256i v = Weighed<15>(br, Pair16x2(kVb, kVr), g, Pair16x2(kVg, kPairOff));
  const __m256i yu = _mm256_or_si256(yE, _mm256_slli_epi32(u, 16));
  const __m256i yv = _mm256_or_si256(yO, _mm256_slli_epi32(v, 16));
  return _mm256_packus_epi16(_mm256_unpacklo_epi32(yu, yv), _mm256_unpackhi_epi32(yu, yv));
}

// Two 128-bit halves as one register, low first.
KVT_WIDE inline __m256i Join(__m128i lo, __m128i hi) {
  return _mm256_inserti128_si256(_mm256_castsi128_si256(lo), hi, 1);
}

// ChromaTerms, 256 bits wide.
struct Diff32x2 {
  __m256i r, g, b;
};
KVT_WIDE inline Diff32x2 ChromaTermsx2(__m256i uv) {
  Diff32x2 o;
  o.r = _mm256_srai_epi32(_mm256_add_epi32(_mm256_madd_epi16(uv, Pair16x2(0, kRv)),
                                           _mm256_set1_epi32(kRound - 128 * kRv)),
                          14);
  o.g = _mm256_srai_epi32(_mm256_add_epi32(_mm256_madd_epi16(uv, Pair16x2(kGu, kGv)),
                                           _mm256_set1_epi32(kRound - 128 * (kGu + kGv))),
                          14);
  o.b = _mm256_srai_epi32(_mm256_add_epi32(_mm256_madd_epi16(uv, Pair16x2(kBu, 0)),
                                           _mm256_set1_epi32(kRound - 128 * kBu)),
                          14);
  return o;
}

// ChromaPlanes, 256 bits wide.
KVT_WIDE inline void ChromaPlanesx2(__m256i s0, __m256i s1, __m256i* r, __m256i* g, __m256i* b) {
  const Diff32x2 d0 = ChromaTermsx2(_mm256_srli_epi16(s0, 8)),
                 d1 = ChromaTermsx2(_mm256_srli_epi16(s1, 8));
  *r = _mm256_packs_epi32(d0.r, d1.r);
  *g = _mm256_packs_epi32(d0.g, d1.g);
  *b = _mm256_packs_epi32(d0.b, d1.b);
}

// One row of each conversion: as many pixels as the wide steps take, the rest by the SSE2
// steps.

KVT_WIDE void WideBgra32ToYuy2Row(const uint8_t* s, uint8_t* d, int body) {
  const __m256i keep = _mm256_set1_epi32(0x00ffffff);
  const __m256i rounding = _mm256_set1_epi32(static_cast<int>(0x80000000u));
  int x = 0;
  for (; x + 16 <= body; x += 16) {
    // Pixels 0-3 and 8-11, 4-7 and 12-15: each half then holds what one SSE2 step takes.
    __m256i p0, p1;
    LoadSteps2(s + 4 * x, &p0, &p1);
    p0 = _mm256_or_si256(_mm256_and_si256(p0, keep), rounding);
    p1 = _mm256_or_si256(_mm256_and_si256(p1, keep), rounding);
    const __m256i even = _mm256_castps_si256(_mm256_shuffle_ps(
        _mm256_castsi256_ps(p0), _mm256_castsi256_ps(p1), _MM_SHUFFLE(2, 0, 2, 0)));
    const __m256i odd = _mm256_castps_si256(_mm256_shuffle_ps(
        _mm256_castsi256_ps(p0), _mm256_castsi256_ps(p1), _MM_SHUFFLE(3, 1, 3, 1)));
    Store2(d + 2 * x, PairsToYuy2x2(even, odd));
  }
  Bgra32ToYuy2Steps(s, d, x, body);
}

// BGR24 pixels 0-3 and 8-11 (from s and s + 24), as 32-bit pixels whose fourth byte is
// `top`, four a lane; reads 16 bytes at each.
KVT_WIDE inline __m256i Load24x4x2(const uint8_t* s, __m256i top) {
  const __m256i widen = _mm256_setr_epi8(0, 1, 2, -1, 3, 4, 5, -1, 6, 7, 8, -1, 9, 10, 11, -1, 0, 1,
                                         2, -1, 3, 4, 5, -1, 6, 7, 8, -1, 9, 10, 11, -1);
  const __m256i v = Join(_mm_loadu_si128(reinterpret_cast<const __m128i*>(s)),
                         _mm_loadu_si128(reinterpret_cast<const __m128i*>(s + 24)));
  return _mm256_or_si256(_mm256_shuffle_epi8(v, widen), top);
}

KVT_WIDE void WideBgr24ToYuy2Row(const uint8_t* s, uint8_t* d, int width) {
  const __m256i rounding = _mm256_set1_epi32(static_cast<int>(0x80000000u));
  // Each lane loads 16 bytes for its 12: the last load reaches 1 1/3 pixels past the step,
  // which the row must hold; the step that ends the row is loaded exactly.
  int x = 0;
  for (; x + 18 <= width; x += 16) {
    const __m256i lo = Load24x4x2(s + 3 * x, rounding);       // pixels 0-3 | 8-11
    const __m256i hi = Load24x4x2(s + 3 * x + 12, rounding);  // pixels 4-7 | 12-15
    const __m256i even = _mm256_castps_si256(_mm256_shuffle_ps(
        _mm256_castsi256_ps(lo), _mm256_castsi256_ps(hi), _MM_SHUFFLE(2, 0, 2, 0)));
    const __m256i odd = _mm256_castps_si256(_mm256_shuffle_ps(
        _mm256_castsi256_ps(lo), _mm256_castsi256_ps(hi), _MM_SHUFFLE(3, 1, 3, 1)));
    Store2(d + 2 * x, PairsToYuy2x2(even, odd));
  }
  if (x < (width & ~15)) Bgr24ToYuy2Last(s, d, x);
}

// 32 pixels of YUY2 at s as 32-bit pixels whose fourth byte is that of `top`, in the order
// pixels 0-3 | 16-19, 4-7 | 20-23, 8-11 | 24-27, 12-15 | 28-31 (Yuy2ToPlanes and PlanesToBgra
// on both halves).
KVT_WIDE inline void Yuy2ToPixelsx2(const uint8_t* s, __m256i top, __m256i o[4]) {
  const __m256i lumaMask = _mm256_set1_epi16(0x00ff);
  __m256i s0, s1, r, g, b;
  LoadSteps2(s, &s0, &s1);
  ChromaPlanesx2(s0, s1, &r, &g, &b);
  const __m256i y0 = _mm256_and_si256(s0, lumaMask), y1 = _mm256_and_si256(s1, lumaMask);
  const __m256i r8 = _mm256_packus_epi16(_mm256_add_epi16(y0, _mm256_unpacklo_epi16(r, r)),
                                         _mm256_add_epi16(y1, _mm256_unpackhi_epi16(r, r)));
  const __m256i g8 = _mm256_packus_epi16(_mm256_add_epi16(y0, _mm256_unpacklo_epi16(g, g)),
                                         _mm256_add_epi16(y1, _mm256_unpackhi_epi16(g, g)));
  const __m256i b8 = _mm256_packus_epi16(_mm256_add_epi16(y0, _mm256_unpacklo_epi16(b, b)),
                                         _mm256_add_epi16(y1, _mm256_unpackhi_epi16(b, b)));
  const __m256i bg0 = _mm256_unpacklo_epi8(b8, g8), bg1 = _mm256_unpackhi_epi8(b8, g8);
  const __m256i rt0 = _mm256_unpacklo_epi8(r8, top), rt1 = _mm256_unpackhi_epi8(r8, top);
  o[0] = _mm256_unpacklo_epi16(bg0, rt0);
  o[1] = _mm256_unpackhi_epi16(bg0, rt0);
  o[2] = _mm256_unpacklo_epi16(bg1, rt1);
  o[3] = _mm256_unpackhi_epi16(bg1, rt1);
}

KVT_WIDE void WideYuy2ToBgra32Row(const uint8_t* s, uint8_t* d, int body) {
  const __m256i alpha = _mm256_set1_epi8(static_cast<char>(0xff));
  int x = 0;
  for (; x + 32 <= body; x += 32) {
    __m256i o[4];
    Yuy2ToPixelsx2(s + 2 * x, alpha, o);
    uint8_t* p = d + 4 * x;
    Store2(p, _mm256_permute2x128_si256(o[0], o[1], 0x20));
    Store2(p + 32, _mm256_permute2x128_si256(o[2], o[3], 0x20));
    Store2(p + 64, _mm256_permute2x128_si256(o[0], o[1], 0x31));
    Store2(p + 96, _mm256_permute2x128_si256(o[2], o[3], 0x31));
  }
  Yuy2ToBgra32Steps(s, d, x, body);
}

KVT_WIDE void WideYuy2ToBgr24Row(const uint8_t* s, uint8_t* d, int width) {
  const __m256i spare = _mm256_setzero_si256();
  // Each lane's four 32-bit pixels closed up to its low 12 bytes.
  const __m256i close = _mm256_setr_epi8(0, 1, 2, 4, 5, 6, 8, 9, 10, 12, 13, 14, -1, -1, -1, -1, 0,
                                         1, 2, 4, 5, 6, 8, 9, 10, 12, 13, 14, -1, -1, -1, -1);
  // The 16-byte stores go in ascending order, so each one's four spare bytes are overwritten
  // but the last one's, 1 1/3 pixels past the step: the row must hold them, the rest go by the
  // SSE2 steps.
  int x = 0;
  for (; x + 34 <= width; x += 32) {
    __m256i o[4];
    Yuy2ToPixelsx2(s + 2 * x, spare, o);
    uint8_t* p = d + 3 * x;
    const __m256i c0 = _mm256_shuffle_epi8(o[0], close), c1 = _mm256_shuffle_epi8(o[1], close);
    const __m256i c2 = _mm256_shuffle_epi8(o[2], close), c3 = _mm256_shuffle_epi8(o[3], close);
    Store(p, _mm256_castsi256_si128(c0));
    Store(p + 12, _mm256_castsi256_si128(c1));
    Store(p + 24, _mm256_castsi256_si128(c2));
    Store(p + 36, _mm256_castsi256_si128(c3));
    Store(p + 48, _mm256_extracti128_si256(c0, 1));
    Store(p + 60, _mm256_extracti128_si256(c1, 1));
    Store(p + 72, _mm256_extracti128_si256(c2, 1));
    Store(p + 84, _mm256_extracti128_si256(c3, 1));
  }
  Yuy2ToBgr24Steps(s, d, x, width);
}

// ---- 512-bit forms where the processor has AVX-512 (BW) ----
// Again the same arithmetic, one SSE2 step a 128-bit lane, four lanes at a time; each row
// goes on with the 256-bit form where its steps no longer fill a register.

TV3_AVX512_CODE_BEGIN

std::atomic<bool> g_widestAllowed{true};

bool WidestUsable() {
  return platform::HasAvx512() && g_widestAllowed.load(std::memory_order_relaxed) &&
         g_wideAllowed.load(std::memory_order_relaxed);
}

TV3_AVX512_TARGET inline __m512i Pair16x4(int lo, int hi) {
  return _mm512_set1_epi32(static_cast<int>((static_cast<uint32_t>(hi) << 16) | (lo & 0xffff)));
}

template <int kShift>
TV3_AVX512_TARGET inline __m512i Weighed4(__m512i a, __m512i wa, __m512i b, __m512i wb) {
  return _mm512_srai_epi32(_mm512_add_epi32(_mm512_madd_epi16(a, wa), _mm512_madd_epi16(b, wb)),
                           kShift);
}

// PairsToYuy2x2 on sixteen pairs, four a lane; 64 bytes of YUY2.
TV3_AVX512_TARGET inline __m512i PairsToYuy2x4(__m512i even, __m512i odd) {
  const __m512i mask = _mm512_set1_epi32(0x00ff00ff);
  const __m512i brE = _mm512_and_si512(even, mask), brO = _mm512_and_si512(odd, mask);
  const __m512i gE = _mm512_srli_epi16(even, 8), gO = _mm512_srli_epi16(odd, 8);
  constexpr int kYOff = kRound / 128;
  const __m512i yBr = Pair16x4(kYb, kYr), yG = Pair16x4(kYg, kYOff);
  const __m512i yE = Weighed4<14>(brE, yBr, gE, yG), yO = Weighed4<14>(brO, yBr, gO, yG);
  const __m512i br = _mm512_add_epi16(brE, brO), g = _mm512_add_epi16(gE, gO);
  constexpr int kPairOff = ((1 << 14) + (128 << 15)) / 256;
  const __m512i u = Weighed4<15>(br, Pair16x4(kUb, kUr), g, Pair16x4(kUg, kPairOff));
  const __m512i v = Weighed4<15>(br, Pair16x4(kVb, kVr), g, Pair16x4(kVg, kPairOff));
  const __m512i yu = _mm512_or_si512(yE, _mm512_slli_epi32(u, 16));
  const __m512i yv = _mm512_or_si512(yO, _mm512_slli_epi32(v, 16));
  return _mm512_packus_epi16(_mm512_unpacklo_epi32(yu, yv), _mm512_unpackhi_epi32(yu, yv));
}

// Load24x4x2 on four lanes: 16 bytes from each of s, s + 24, s + 48 and s + 72.
TV3_AVX512_TARGET inline __m512i Load24x4x4(const uint8_t* s, __m512i top) {
  const __m512i widen =
      _mm512_broadcast_i32x4(_mm_setr_epi8(0, 1, 2, -1, 3, 4, 5, -1, 6, 7, 8, -1, 9, 10, 11, -1));
  __m512i v = _mm512_castsi128_si512(_mm_loadu_si128(reinterpret_cast<const __m128i*>(s)));
  v = _mm512_inserti32x4(v, _mm_loadu_si128(reinterpret_cast<const __m128i*>(s + 24)), 1);
  v = _mm512_inserti32x4(v, _mm_loadu_si128(reinterpret_cast<const __m128i*>(s + 48)), 2);
  v = _mm512_inserti32x4(v, _mm_loadu_si128(reinterpret_cast<const __m128i*>(s + 72)), 3);
  return _mm512_or_si512(_mm512_shuffle_epi8(v, widen), top);
}

TV3_AVX512_TARGET void WidestBgr24ToYuy2Row(const uint8_t* s, uint8_t* d, int width) {
  const __m512i rounding = _mm512_set1_epi32(static_cast<int>(0x80000000u));
  // The last load reaches 1 1/3 pixels past the step, as in the 256-bit form.
  int x = 0;
  for (; x + 34 <= width; x += 32) {
    const __m512i lo = Load24x4x4(s + 3 * x, rounding);       // pixels 0-3 | 8-11 | ...
    const __m512i hi = Load24x4x4(s + 3 * x + 12, rounding);  // pixels 4-7 | 12-15 | ...
    const __m512i even = _mm512_castps_si512(_mm512_shuffle_ps(
        _mm512_castsi512_ps(lo), _mm512_castsi512_ps(hi), _MM_SHUFFLE(2, 0, 2, 0)));
    const __m512i odd = _mm512_castps_si512(_mm512_shuffle_ps(
        _mm512_castsi512_ps(lo), _mm512_castsi512_ps(hi), _MM_SHUFFLE(3, 1, 3, 1)));
    _mm512_storeu_si512(d + 2 * x, PairsToYuy2x4(even, odd));
  }
  WideBgr24ToYuy2Row(s + 3 * x, d + 2 * x, width - x);
}

struct Diff32x4 {
  __m512i r, g, b;
};
TV3_AVX512_TARGET inline Diff32x4 ChromaTermsx4(__m512i uv) {
  Diff32x4 o;
  o.r = _mm512_srai_epi32(_mm512_add_epi32(_mm512_madd_epi16(uv, Pair16x4(0, kRv)),
                                           _mm512_set1_epi32(kRound - 128 * kRv)),
                          14);
  o.g = _mm512_srai_epi32(_mm512_add_epi32(_mm512_madd_epi16(uv, Pair16x4(kGu, kGv)),
                                           _mm512_set1_epi32(kRound - 128 * (kGu + kGv))),
                          14);
  o.b = _mm512_srai_epi32(_mm512_add_epi32(_mm512_madd_epi16(uv, Pair16x4(kBu, 0)),
                                           _mm512_set1_epi32(kRound - 128 * kBu)),
                          14);
  return o;
}

// 64 pixels of YUY2 at s as 32-bit pixels whose fourth byte is 0, lane k of o[j] holding
// pixels 16k + 4j to 16k + 4j + 3 (Yuy2ToPixelsx2 on four lanes).
TV3_AVX512_TARGET inline void Yuy2ToPixelsx4(const uint8_t* s, __m512i o[4]) {
  const __m512i a = _mm512_loadu_si512(s), b = _mm512_loadu_si512(s + 64);
  // Lanes of bytes 0-15, 32-47, 64-79, 96-111 and of 16-31, 48-63, 80-95, 112-127.
  const __m512i s0 = _mm512_shuffle_i64x2(a, b, _MM_SHUFFLE(2, 0, 2, 0));
  const __m512i s1 = _mm512_shuffle_i64x2(a, b, _MM_SHUFFLE(3, 1, 3, 1));
  const Diff32x4 d0 = ChromaTermsx4(_mm512_srli_epi16(s0, 8)),
                 d1 = ChromaTermsx4(_mm512_srli_epi16(s1, 8));
  const __m512i r = _mm512_packs_epi32(d0.r, d1.r), g = _mm512_packs_epi32(d0.g, d1.g),
                b16 = _mm512_packs_epi32(d0.b, d1.b);
  const __m512i lumaMask = _mm512_set1_epi16(0x00ff);
  const __m512i y0 = _mm512_and_si512(s0, lumaMask), y1 = _mm512_and_si512(s1, lumaMask);
  const __m512i r8 = _mm512_packus_epi16(_mm512_add_epi16(y0, _mm512_unpacklo_epi16(r, r)),
                                         _mm512_add_epi16(y1, _mm512_unpackhi_epi16(r, r)));
  const __m512i g8 = _mm512_packus_epi16(_mm512_add_epi16(y0, _mm512_unpacklo_epi16(g, g)),
                                         _mm512_add_epi16(y1, _mm512_unpackhi_epi16(g, g)));
  const __m512i b8 = _mm512_packus_epi16(_mm512_add_epi16(y0, _mm512_unpacklo_epi16(b16, b16)),
                                         _mm512_add_epi16(y1, _mm512_unpackhi_epi16(b16, b16)));
  const __m512i top = _mm512_setzero_si512();
  const __m512i bg0 = _mm512_unpacklo_epi8(b8, g8), bg1 = _mm512_unpackhi_epi8(b8, g8);
  const __m512i rt0 = _mm512_unpacklo_epi8(r8, top), rt1 = _mm512_unpackhi_epi8(r8, top);
  o[0] = _mm512_unpacklo_epi16(bg0, rt0);
  o[1] = _mm512_unpackhi_epi16(bg0, rt0);
  o[2] = _mm512_unpacklo_epi16(bg1, rt1);
  o[3] = _mm512_unpackhi_epi16(bg1, rt1);
}

TV3_AVX512_TARGET void WidestYuy2ToBgr24Row(const uint8_t* s, uint8_t* d, int width) {
  const __m512i close =
      _mm512_broadcast_i32x4(_mm_setr_epi8(0, 1, 2, 4, 5, 6, 8, 9, 10, 12, 13, 14, -1, -1, -1, -1));
  // Ascending 16-byte stores, each one's four spare bytes overwritten by the next but the
  // last one's, 1 1/3 pixels past the step: the row must hold them.
  int x = 0;
  for (; x + 66 <= width; x += 64) {
    __m512i o[4];
    Yuy2ToPixelsx4(s + 2 * x, o);
    const __m512i c[4] = {_mm512_shuffle_epi8(o[0], close), _mm512_shuffle_epi8(o[1], close),
                          _mm512_shuffle_epi8(o[2], close), _mm512_shuffle_epi8(o[3], close)};
    uint8_t* p = d + 3 * x;
    Store(p, _mm512_extracti32x4_epi32(c[0], 0));
    Store(p + 12, _mm512_extracti32x4_epi32(c[1], 0));
    Store(p + 24, _mm512_extracti32x4_epi32(c[2], 0));
    Store(p + 36, _mm512_extracti32x4_epi32(c[3], 0));
    Store(p + 48, _mm512_extracti32x4_epi32(c[0], 1));
    Store(p + 60, _mm512_extracti32x4_epi32(c[1], 1));
    Store(p + 72, _mm512_extracti32x4_epi32(c[2], 1));
    Store(p + 84, _mm512_extracti32x4_epi32(c[3], 1));
    Store(p + 96, _mm512_extracti32x4_epi32(c[0], 2));
    Store(p + 108, _mm512_extracti32x4_epi32(c[1], 2));
    Store(p + 120, _mm512_extracti32x4_epi32(c[2], 2));
    Store(p + 132, _mm512_extracti32x4_epi32(c[3], 2));
    Store(p + 144, _mm512_extracti32x4_epi32(c[0], 3));
    Store(p + 156, _mm512_extracti32x4_epi32(c[1], 3));
    Store(p + 168, _mm512_extracti32x4_epi32(c[2], 3));
    Store(p + 180, _mm512_extracti32x4_epi32(c[3], 3));
  }
  WideYuy2ToBgr24Row(s + 2 * x, d + 3 * x, width - x);
}

TV3_AVX512_CODE_END

// The rows of a picture through a wide row function, given `n` (its body or its width); one
// call a picture, so the row function and its constants are inlined and hoisted.
using WideRow = void (*)(const uint8_t*, uint8_t*, int);
template <WideRow kRow>
KVT_WIDE void WideRows(int height, uint8_t* dst, int dstStride, const uint8_t* src, int srcStride,
                       int n) {
  for (int y = 0; y < height; ++y) kRow(Row(src, srcStride, y), Row(dst, dstStride, y), n);
}

#undef KVT_WIDE

// The frame of the four: the rows by `wide` where the processor has AVX2 (see WideRows), each
// row by `narrow` otherwise, both taking the row's first `body` pixels; the rest of every row,
// `kIn` and `kOut` bytes a pixel, by the portable code. Into YUY2 an odd last pixel is then a
// pair of two equal pixels.
using PortableConversion = int (*)(int, int, uint8_t*, int, const uint8_t*, int);
using WideConversion = void (*)(int, uint8_t*, int, const uint8_t*, int, int);
template <int kIn, int kOut, typename Narrow>
inline int ConvertRows(int width, int height, uint8_t* dst, int dstStride, const uint8_t* src,
                       int srcStride, int body, PortableConversion rest, WideConversion wide,
                       int wideN, Narrow narrow) {
  if (WideUsable())
    wide(height, dst, dstStride, src, srcStride, wideN);
  else
    for (int y = 0; y < height; ++y) narrow(Row(src, srcStride, y), Row(dst, dstStride, y));
  if (body < width) {
    rest(width - body, height, dst + kOut * body, dstStride, src + kIn * body, srcStride);
    if constexpr (kOut == 2) RepeatLastLuma(width, height, dst, dstStride);
  }
  return 0;
}

}  // namespace

bool Available() {
  return true;
}

void AllowWideForTesting(bool allowed) {
  g_wideAllowed.store(allowed, std::memory_order_relaxed);
}
void AllowWidestForTesting(bool allowed) {
  g_widestAllowed.store(allowed, std::memory_order_relaxed);
}
bool WidestAvailable() {
  return platform::HasAvx512();
}
bool WideAvailable() {
  return __builtin_cpu_supports("avx2");
}

int Bgra32ToYuy2(int width, int height, uint8_t* dst, int dstStride, const uint8_t* src,
                 int srcStride) {
  const int body = width & ~7;
  return ConvertRows<4, 2>(
      width, height, dst, dstStride, src, srcStride, body, portable::Bgra32ToYuy2,
      WideRows<WideBgra32ToYuy2Row>, body,
      [body](const uint8_t* s, uint8_t* d) { Bgra32ToYuy2Steps(s, d, 0, body); });
}

int Bgr24ToYuy2(int width, int height, uint8_t* dst, int dstStride, const uint8_t* src,
                int srcStride) {
  return ConvertRows<3, 2>(
      width, height, dst, dstStride, src, srcStride, width & ~15, portable::Bgr24ToYuy2,
      WidestUsable() ? WideRows<WidestBgr24ToYuy2Row> : WideRows<WideBgr24ToYuy2Row>, width,
      [width](const uint8_t* s, uint8_t* d) { Bgr24ToYuy2Steps(s, d, width); });
}

int Yuy2ToBgra32(int width, int height, uint8_t* dst, int dstStride, const uint8_t* src,
                 int srcStride) {
  const int body = width & ~15;
  return ConvertRows<2, 4>(
      width, height, dst, dstStride, src, srcStride, body, portable::Yuy2ToBgra32,
      WideRows<WideYuy2ToBgra32Row>, body,
      [body](const uint8_t* s, uint8_t* d) { Yuy2ToBgra32Steps(s, d, 0, body); });
}

int Yuy2ToBgr24(int width, int height, uint8_t* dst, int dstStride, const uint8_t* src,
                int srcStride) {
  return ConvertRows<2, 3>(
      width, height, dst, dstStride, src, srcStride, width & ~15, portable::Yuy2ToBgr24,
      WidestUsable() ? WideRows<WidestYuy2ToBgr24Row> : WideRows<WideYuy2ToBgr24Row>, width,
      [width](const uint8_t* s, uint8_t* d) { Yuy2ToBgr24Steps(s, d, 0, width); });
}

int Bgr24ToBgra32(int width, int height, uint8_t* dst, int dstStride, const uint8_t* src,
                  int srcStride) {
  const int body = width & ~15;
  const __m128i alpha = _mm_set1_epi32(static_cast<int>(0xff000000u));
  for (int y = 0; y < height; ++y) {
    const uint8_t* s = Row(src, srcStride, y);
    uint8_t* d = Row(dst, dstStride, y);
    auto step = [&](int x, bool last) {
      __m128i px[4];
      Load24x16Any(s + 3 * x, last, alpha, px);
      for (int k = 0; k < 4; ++k) Store(d + 4 * x + 16 * k, px[k]);
    };
    Steps16(
        width, [&](int x) { step(x, false); }, [&](int x) { step(x, true); });
  }
  if (body < width)
    portable::Bgr24ToBgra32(width - body, height, dst + 4 * body, dstStride, src + 3 * body,
                            srcStride);
  return 0;
}

int Bgra32ToBgr24(int width, int height, uint8_t* dst, int dstStride, const uint8_t* src,
                  int srcStride) {
  const int body = width & ~15;
  for (int y = 0; y < height; ++y) {
    const uint8_t* s = Row(src, srcStride, y);
    uint8_t* d = Row(dst, dstStride, y);
    auto step = [&](int x, bool last) {
      const __m128i px[4] = {Load(s + 4 * x), Load(s + 4 * x + 16), Load(s + 4 * x + 32),
                             Load(s + 4 * x + 48)};
      Store24x16Any(d + 3 * x, last, px);
    };
    Steps16(
        width, [&](int x) { step(x, false); }, [&](int x) { step(x, true); });
  }
  if (body < width)
    portable::Bgra32ToBgr24(width - body, height, dst + 3 * body, dstStride, src + 4 * body,
                            srcStride);
  return 0;
}

int Bgra32ToYuva32(int width, int height, uint8_t* dst, int dstStride, const uint8_t* src,
                   int srcStride) {
  const int body = width & ~7;
  for (int y = 0; y < height; ++y) {
    const uint8_t* s = Row(src, srcStride, y);
    uint8_t* d = Row(dst, dstStride, y);
    for (int x = 0; x < body; x += 8) {
      const __m128i p0 = Load(s + 4 * x), p1 = Load(s + 4 * x + 16);
      const Yuv32 a = RgbToYuv(WithRoundingByte(p0)), b = RgbToYuv(WithRoundingByte(p1));
      const __m128i alpha = _mm_packs_epi32(_mm_srli_epi32(p0, 24), _mm_srli_epi32(p1, 24));
      __m128i lo, hi;
      Interleave4(_mm_packs_epi32(a.y, b.y), _mm_packs_epi32(a.u, b.u), _mm_packs_epi32(a.v, b.v),
                  alpha, &lo, &hi);
      Store(d + 4 * x, lo);
      Store(d + 4 * x + 16, hi);
    }
  }
  if (body < width)
    portable::Bgra32ToYuva32(width - body, height, dst + 4 * body, dstStride, src + 4 * body,
                             srcStride);
  return 0;
}

int Yuva32ToBgra32(int width, int height, uint8_t* dst, int dstStride, const uint8_t* src,
                   int srcStride) {
  const int body = width & ~7;
  auto terms = [](__m128i px, __m128i* r, __m128i* g, __m128i* b) {
    const __m128i yv = _mm_and_si128(px, _mm_set1_epi32(0x00ff00ff));  // Y, V
    const __m128i u = _mm_srli_epi16(px, 8);                           // U, A (weight 0)
    *r = _mm_srai_epi32(
        _mm_add_epi32(_mm_madd_epi16(yv, Pair16(16384, kRv)), _mm_set1_epi32(kRound - 128 * kRv)),
        14);
    *g = _mm_srai_epi32(_mm_add_epi32(_mm_add_epi32(_mm_madd_epi16(yv, Pair16(16384, kGv)),
                                                    _mm_madd_epi16(u, Pair16(kGu, 0))),
                                      _mm_set1_epi32(kRound - 128 * (kGu + kGv))),
                        14);
    *b = _mm_srai_epi32(_mm_add_epi32(_mm_add_epi32(_mm_madd_epi16(yv, Pair16(16384, 0)),
                                                    _mm_madd_epi16(u, Pair16(kBu, 0))),
                                      _mm_set1_epi32(kRound - 128 * kBu)),
                        14);
  };
  for (int y = 0; y < height; ++y) {
    const uint8_t* s = Row(src, srcStride, y);
    uint8_t* d = Row(dst, dstStride, y);
    for (int x = 0; x < body; x += 8) {
      const __m128i p0 = Load(s + 4 * x), p1 = Load(s + 4 * x + 16);
      __m128i r0, g0, b0, r1, g1, b1;
      terms(p0, &r0, &g0, &b0);
      terms(p1, &r1, &g1, &b1);
      const __m128i alpha = _mm_packs_epi32(_mm_srli_epi32(p0, 24), _mm_srli_epi32(p1, 24));
      __m128i lo, hi;
      Interleave4(_mm_packs_epi32(b0, b1), _mm_packs_epi32(g0, g1), _mm_packs_epi32(r0, r1), alpha,
                  &lo, &hi);
      Store(d + 4 * x, lo);
      Store(d + 4 * x + 16, hi);
    }
  }
  if (body < width)
    portable::Yuva32ToBgra32(width - body, height, dst + 4 * body, dstStride, src + 4 * body,
                             srcStride);
  return 0;
}

// Small copies go through memcpy; large ones stream past the cache with 16-byte stores.
int Copy(uint8_t* dst, int dstStride, const uint8_t* src, int srcStride, int bytesPerRow,
         int rows) {
  if (dstStride == bytesPerRow && srcStride == bytesPerRow) {
    bytesPerRow *= rows;
    rows = 1;
  }
  const int64_t total = static_cast<int64_t>(bytesPerRow) * rows;
  if (total < 104858) return portable::Copy(dst, dstStride, src, srcStride, bytesPerRow, rows);
  for (int y = 0; y < rows; ++y) {
    const uint8_t* s = Row(src, srcStride, y);
    uint8_t* d = Row(dst, dstStride, y);
    size_t n = static_cast<size_t>(bytesPerRow);
    const size_t head = std::min(n, (16 - (reinterpret_cast<uintptr_t>(d) & 15)) & 15);
    std::memcpy(d, s, head);
    d += head;
    s += head;
    n -= head;
    for (; n >= 64; n -= 64, s += 64, d += 64) {
      const __m128i a = Load(s), b = Load(s + 16), c = Load(s + 32), e = Load(s + 48);
      _mm_stream_si128(reinterpret_cast<__m128i*>(d), a);
      _mm_stream_si128(reinterpret_cast<__m128i*>(d + 16), b);
      _mm_stream_si128(reinterpret_cast<__m128i*>(d + 32), c);
      _mm_stream_si128(reinterpret_cast<__m128i*>(d + 48), e);
    }
    std::memcpy(d, s, n);
  }
  _mm_sfence();
  return 0;
}

int Mix(int count, int rows, uint8_t* dst, int dstStride, const uint8_t* src1, int src1Stride,
        const uint8_t* src2, int src2Stride, int weight) {
  if (dstStride == count && src1Stride == count && src2Stride == count) {
    count *= rows;
    rows = 1;
  }
  weight = std::clamp(weight, 0, 4096);
  const __m128i wts = Pair16(4096 - weight, weight);
  const __m128i zero = _mm_setzero_si128();
  const int body = count & ~15;
  auto mix8 = [&](__m128i a, __m128i b) {  // eight 16-bit samples of each
    const __m128i lo = _mm_srli_epi32(_mm_madd_epi16(_mm_unpacklo_epi16(a, b), wts), 12);
    const __m128i hi = _mm_srli_epi32(_mm_madd_epi16(_mm_unpackhi_epi16(a, b), wts), 12);
    return _mm_packs_epi32(lo, hi);
  };
  for (int y = 0; y < rows; ++y) {
    const uint8_t* a = Row(src1, src1Stride, y);
    const uint8_t* b = Row(src2, src2Stride, y);
    uint8_t* d = Row(dst, dstStride, y);
    for (int x = 0; x < body; x += 16) {
      const __m128i va = Load(a + x), vb = Load(b + x);
      Store(d + x,
            _mm_packus_epi16(mix8(_mm_unpacklo_epi8(va, zero), _mm_unpacklo_epi8(vb, zero)),
                             mix8(_mm_unpackhi_epi8(va, zero), _mm_unpackhi_epi8(vb, zero))));
    }
  }
  if (body < count)
    portable::Mix(count - body, rows, dst + body, dstStride, src1 + body, src1Stride, src2 + body,
                  src2Stride, weight);
  return 0;
}

// ---- single-precision area averaging ----

namespace {

// Overlaps as fractions of the target pixel's span, so a target pixel's weights add to 1.
struct FloatAxis {
  std::vector<int> first;
  std::vector<int> index;
  std::vector<float> weight;
  FloatAxis(int src, int dst) {
    const AxisMap m(src, dst);
    first = m.first;
    const float recip = 1.0f / static_cast<float>(src);
    for (const auto& t : m.taps) {
      index.push_back(t.index);
      weight.push_back(static_cast<float>(t.weight) * recip);
    }
  }
};

// Float rounding can leave an exact value a hair below its integer; the bias keeps a
// uniform area and a same-size copy exact.
// Four float channels of one source position (a vector of __m128 would drop its alignment).
struct Quad {
  __m128 v;
};

constexpr float kBias = 1.0f / 4096.0f;

inline __m128 Load4(const uint8_t* p) {
  uint32_t v;
  std::memcpy(&v, p, 4);
  const __m128i x = _mm_unpacklo_epi16(
      _mm_unpacklo_epi8(_mm_cvtsi32_si128(static_cast<int>(v)), _mm_setzero_si128()),
      _mm_setzero_si128());
  return _mm_cvtepi32_ps(x);
}
inline __m128 Load3(const uint8_t* p) {
  return _mm_set_ps(0.0f, p[2], p[1], p[0]);
}
inline uint32_t ToBytes(__m128 v) {
  const __m128i i = _mm_cvttps_epi32(_mm_add_ps(v, _mm_set1_ps(kBias)));
  const __m128i w = _mm_packs_epi32(i, i);
  return static_cast<uint32_t>(_mm_cvtsi128_si32(_mm_packus_epi16(w, w)));
}

// `load(row, i)` gives the four float channels of source position i.
template <typename LoadFn>
void AccumulateRow(const FloatAxis& my, int ty, const uint8_t* src, int srcStride, int sw,
                   std::vector<Quad>& column, LoadFn load) {
  std::fill(column.begin(), column.end(), Quad{_mm_setzero_ps()});
  for (int k = my.first[ty]; k < my.first[ty + 1]; ++k) {
    const uint8_t* s = Row(src, srcStride, my.index[k]);
    const __m128 wy = _mm_set1_ps(my.weight[k]);
    for (int i = 0; i < sw; ++i) column[i].v = _mm_add_ps(column[i].v, _mm_mul_ps(wy, load(s, i)));
  }
}

inline __m128 Horizontal(const FloatAxis& mx, int tx, const std::vector<Quad>& column) {
  __m128 sum = _mm_setzero_ps();
  for (int k = mx.first[tx]; k < mx.first[tx + 1]; ++k)
    sum = _mm_add_ps(sum, _mm_mul_ps(_mm_set1_ps(mx.weight[k]), column[mx.index[k]].v));
  return sum;
}

}  // namespace

int ResizeFloat32(uint8_t* dst, int dw, int dh, int dstStride, const uint8_t* src, int sw, int sh,
                  int srcStride) {
  const FloatAxis mx(sw, dw), my(sh, dh);
  std::vector<Quad> column(sw);
  for (int ty = 0; ty < dh; ++ty) {
    AccumulateRow(my, ty, src, srcStride, sw, column,
                  [](const uint8_t* s, int i) { return Load4(s + 4 * i); });
    uint8_t* d = Row(dst, dstStride, ty);
    for (int tx = 0; tx < dw; ++tx) {
      const uint32_t v = ToBytes(Horizontal(mx, tx, column));
      std::memcpy(d + 4 * tx, &v, 4);
    }
  }
  return 0;
}

// The last pixel of a row is written byte by byte, never past the row.
int ResizeFloat24(uint8_t* dst, int dw, int dh, int dstStride, const uint8_t* src, int sw, int sh,
                  int srcStride) {
  const FloatAxis mx(sw, dw), my(sh, dh);
  std::vector<Quad> column(sw);
  for (int ty = 0; ty < dh; ++ty) {
    AccumulateRow(my, ty, src, srcStride, sw, column,
                  [](const uint8_t* s, int i) { return Load3(s + 3 * i); });
    uint8_t* d = Row(dst, dstStride, ty);
    for (int tx = 0; tx < dw; ++tx) {
      const uint32_t v = ToBytes(Horizontal(mx, tx, column));
      d[3 * tx] = static_cast<uint8_t>(v);
      d[3 * tx + 1] = static_cast<uint8_t>(v >> 8);
      d[3 * tx + 2] = static_cast<uint8_t>(v >> 16);
    }
  }
  return 0;
}

// Channels per source luma position: Y, and the U and V of the pair that holds it. An odd
// target width ends with a pair whose second pixel repeats the first.
int ResizeFloatYuy2(uint8_t* dst, int dw, int dh, int dstStride, const uint8_t* src, int sw, int sh,
                    int srcStride) {
  const FloatAxis mx(sw, dw), my(sh, dh);
  std::vector<Quad> column(sw);
  for (int ty = 0; ty < dh; ++ty) {
    AccumulateRow(my, ty, src, srcStride, sw, column, [](const uint8_t* s, int i) {
      const uint8_t* pair = s + 4 * (i >> 1);
      return _mm_set_ps(0.0f, pair[3], pair[1], s[2 * i]);
    });
    uint8_t* d = Row(dst, dstStride, ty);
    for (int tx = 0; tx < dw; tx += 2, d += 4) {
      const __m128 a = Horizontal(mx, tx, column);
      const __m128 b = tx + 1 < dw ? Horizontal(mx, tx + 1, column) : a;
      const __m128 chroma = _mm_mul_ps(_mm_add_ps(a, b), _mm_set1_ps(0.5f));
      const uint32_t va = ToBytes(a), vb = ToBytes(b), vc = ToBytes(chroma);
      d[0] = static_cast<uint8_t>(va);
      d[1] = static_cast<uint8_t>(vc >> 8);
      d[2] = static_cast<uint8_t>(vb);
      d[3] = static_cast<uint8_t>(vc >> 16);
    }
  }
  return 0;
}

}  // namespace kvt::detail::sse2

#endif  // __SSE2__
