/*
 * Converts lines of packed 4:2:2 video (Y, Cb, Y, Cr) to BGR24 in fixed point, with results meant
 * to equal libswscale's byte for byte. Init builds the chroma filter and the coefficients, then
 * runs a small test picture through both converters and refuses the width on any difference. After
 * that Lines sizes the caller's work buffers and Line takes each row through chroma splitting,
 * chroma upsampling and the colour sums. The vector forms do whole blocks and the plain code
 * finishes the row, so a change to the arithmetic must be made in all of them alike.
 */
#include "yuyv_rgb.h"

#include <algorithm>
#include <cstdlib>
#include <cstring>

extern "C" {
#include <libavutil/cpu.h>
#include <libswscale/swscale.h>
}

#if defined(__x86_64__) && defined(__SSE2__)
#include <immintrin.h>
#define TV3_YUYV_X86 1
// The attribute lets a single function use these instructions while the rest of the file is built
// for the baseline. Such a function may run only after YuyvRgbFormAvailable has confirmed the
// processor has them.
#define TV3_YUYV_SSSE3 __attribute__((target("ssse3")))
#define TV3_YUYV_AVX2 __attribute__((target("avx2")))
#endif

namespace vntkrnl::detail {

namespace {

constexpr int32_t kChromaZero = 128 << 7;  // chroma zero in the 15-bit samples

// Drops 16 fraction bits, rounding to nearest, and clamps to what a signed 16-bit vector lane can
// hold. The luma factor 76309 x 8192 / 65536 is 9538.6 and becomes 9539.
int16_t CoefficientRound(int64_t f) {
  const int64_t r = (f + (1 << 15)) >> 16;
  return static_cast<int16_t>(std::clamp<int64_t>(r, -32768, 32767));
}

// One 8-bit result from a 30-bit fixed-point value that may have wrapped below zero.
inline uint8_t RgbChannel(uint32_t x) {
  // The sums are made in unsigned arithmetic, where wrapping is defined; read as signed, a sum
  // that fell below zero is negative again.
  const int32_t s = static_cast<int32_t>(x);
  if (s < 0) return 0;
  // The result sits above 22 fraction bits, so 2^30 stands for 256, the first value too large for
  // a byte.
  if (s >= (1 << 30)) return 255;
  return static_cast<uint8_t>(s >> 22);
}

}  // namespace

// The coefficients carry 13 fraction bits. Luma bytes gain 9 more by a shift, while chroma samples
// bring 7 and are shifted by 2, so both end at 22 and can be added. The table holds the two green
// factors as positive numbers, hence their minus signs here.
void YuvRgbCoefficients::Build(const int table[4]) {
  // Studio range: luma 16..235 stretched to the full range, chroma as the table gives it.
  const int64_t cy = (int64_t(1) << 16) * 255 / 219, oy = int64_t(16) << 16;
  y = CoefficientRound(cy * (1 << 13));
  y_offset = CoefficientRound(oy * (1 << 9));
  v_r = CoefficientRound(int64_t(table[0]) * (1 << 13));
  u_b = CoefficientRound(int64_t(table[1]) * (1 << 13));
  u_g = CoefficientRound(-int64_t(table[2]) * (1 << 13));
  v_g = CoefficientRound(-int64_t(table[3]) * (1 << 13));
}

// On x86-64 the plain and SSE2 forms always qualify, as SSE2 is part of the build's baseline; the
// other two depend on the processor. Elsewhere only the plain form exists.
bool YuyvRgbFormAvailable(YuyvRgbForm form) {
#ifdef TV3_YUYV_X86
  const int flags = av_get_cpu_flags();
  if (form == YuyvRgbForm::kAvx2) return (flags & AV_CPU_FLAG_AVX2) != 0;
  return form != YuyvRgbForm::kSsse3 || (flags & AV_CPU_FLAG_SSSE3) != 0;
#else
  return form == YuyvRgbForm::kPlain;
#endif
}

YuyvRgbForm BestYuyvRgbForm() {
#ifdef TV3_YUYV_X86
  // Widest first: the first form the processor supports is taken.
  for (YuyvRgbForm f : {YuyvRgbForm::kAvx2, YuyvRgbForm::kSsse3})
    if (YuyvRgbFormAvailable(f)) return f;
  return YuyvRgbForm::kSse2;
#else
  return YuyvRgbForm::kPlain;
#endif
}

namespace {

// Handles pixels from..to-1 by their index in the whole line, so it can go on exactly where a
// vector form stopped.
void RgbPlain(const YuvRgbCoefficients& k, const uint8_t* yuyv, const int16_t* cu,
              const int16_t* cv, int32_t from, int32_t to, uint8_t* b, uint8_t* g, uint8_t* r) {
  // Joins the rounding half (2^21) with the removal of luma 16. With y = 9539 and y_offset = 8192,
  // luma 16 gives 16 x 9539 x 512 + base = 2^21, which shifts down to 0; luma 235 gives
  // 1071686144, which shifts down to 255.
  const uint32_t base = (1u << 21) - uint32_t(k.y_offset) * uint32_t(k.y);
  for (int32_t i = from; i < to; ++i) {
    const uint32_t y = ((uint32_t(yuyv[2 * i]) * uint32_t(k.y)) << 9) + base;
    const int32_t u = cu[i] - kChromaZero, v = cv[i] - kChromaZero;
    r[i] = RgbChannel(y + (uint32_t(v * k.v_r) << 2));
    // Both products are added before the shift, as the multiply-add of the vector forms does.
    g[i] = RgbChannel(y + (uint32_t(v * k.v_g + u * k.u_g) << 2));
    b[i] = RgbChannel(y + (uint32_t(u * k.u_b) << 2));
  }
}

void PackPlain(const uint8_t* b, const uint8_t* g, const uint8_t* r, int32_t from, int32_t to,
               uint8_t* out) {
  for (int32_t i = from; i < to; ++i) {
    out[3 * i] = b[i];
    out[3 * i + 1] = g[i];
    out[3 * i + 2] = r[i];
  }
}

#ifdef TV3_YUYV_X86
// Eight pixels of one channel: (y + chroma x 4) >> 22, clipped to 0..255 (as 16-bit lanes).
inline __m128i RgbChannelSse2(__m128i y_lo, __m128i y_hi, __m128i c_lo, __m128i c_hi) {
  const __m128i lo = _mm_srai_epi32(_mm_add_epi32(y_lo, _mm_slli_epi32(c_lo, 2)), 22);
  const __m128i hi = _mm_srai_epi32(_mm_add_epi32(y_hi, _mm_slli_epi32(c_hi, 2)), 22);
  // After the shift by 22 a lane lies within -512..511, so this narrowing loses nothing. Values
  // outside 0..255 are still there and are clipped by the byte packing in Rgb16.
  return _mm_packs_epi32(lo, hi);
}

// The constants of the vector conversion.
struct RgbSse2Constants {
  __m128i low, yk, zero, base, kr, kg, kb;
  explicit RgbSse2Constants(const YuvRgbCoefficients& k) {
    const auto pair = [](int32_t a, int32_t b) {
      // Puts a in the low half and b in the high half of each lane, matching the V, U order Rgb16
      // interleaves. Without the uint16_t casts the sign bits of a negative a would overwrite b.
      return _mm_set1_epi32(int32_t(uint16_t(a)) | (int32_t(uint16_t(b)) << 16));
    };
    low = _mm_set1_epi16(0x00ff), yk = _mm_set1_epi16(int16_t(k.y));
    zero = _mm_set1_epi16(int16_t(kChromaZero));
    base = _mm_set1_epi32(int32_t((1u << 21) - uint32_t(k.y_offset) * uint32_t(k.y)));
    kr = pair(k.v_r, 0), kg = pair(k.v_g, k.u_g), kb = pair(0, k.u_b);
  }
};

// Pixels i..i+15 as three registers of bytes.
__attribute__((always_inline)) inline void Rgb16(const RgbSse2Constants& c, const uint8_t* yuyv,
                                                 const int16_t* cu, const int16_t* cv, int32_t i,
                                                 __m128i* b, __m128i* g, __m128i* r) {
  __m128i out_b[2], out_g[2], out_r[2];
  for (int h = 0; h < 2; ++h) {
    const int32_t at = i + 8 * h;
    const __m128i px = _mm_loadu_si128(reinterpret_cast<const __m128i*>(yuyv + 2 * at));
    // Luma is the low byte of each 16-bit word, so the mask leaves eight luma values.
    const __m128i y = _mm_and_si128(px, c.low);
    // The low and high halves of the 16 x 16 bit products; interleaving them below gives full
    // 32-bit products in pixel order.
    const __m128i ml = _mm_mullo_epi16(y, c.yk), mh = _mm_mulhi_epi16(y, c.yk);
    const __m128i y_lo = _mm_add_epi32(_mm_slli_epi32(_mm_unpacklo_epi16(ml, mh), 9), c.base);
    const __m128i y_hi = _mm_add_epi32(_mm_slli_epi32(_mm_unpackhi_epi16(ml, mh), 9), c.base);
    const __m128i u =
        _mm_sub_epi16(_mm_loadu_si128(reinterpret_cast<const __m128i*>(cu + at)), c.zero);
    const __m128i v =
        _mm_sub_epi16(_mm_loadu_si128(reinterpret_cast<const __m128i*>(cv + at)), c.zero);
    // With V and U side by side, one multiply-add yields V x a + U x b per pixel. Red and blue use
    // a zero for the chroma they don't need.
    const __m128i vu_lo = _mm_unpacklo_epi16(v, u), vu_hi = _mm_unpackhi_epi16(v, u);
    out_r[h] = RgbChannelSse2(y_lo, y_hi, _mm_madd_epi16(vu_lo, c.kr), _mm_madd_epi16(vu_hi, c.kr));
    out_g[h] = RgbChannelSse2(y_lo, y_hi, _mm_madd_epi16(vu_lo, c.kg), _mm_madd_epi16(vu_hi, c.kg));
    out_b[h] = RgbChannelSse2(y_lo, y_hi, _mm_madd_epi16(vu_lo, c.kb), _mm_madd_epi16(vu_hi, c.kb));
  }
  // Saturating to bytes clips what wrapped below zero to 0 and what passed 2^30 to 255.
  *b = _mm_packus_epi16(out_b[0], out_b[1]);
  *g = _mm_packus_epi16(out_g[0], out_g[1]);
  *r = _mm_packus_epi16(out_r[0], out_r[1]);
}

// 16 pixels at a time into planes of B, G and R; returns where it stopped.
int32_t RgbSse2(const YuvRgbCoefficients& k, const uint8_t* yuyv, const int16_t* cu,
                const int16_t* cv, int32_t count, uint8_t* b, uint8_t* g, uint8_t* r) {
  const RgbSse2Constants c(k);
  int32_t i = 0;
  // Only whole blocks are read, so nothing past the line is touched; up to 15 pixels remain for
  // RgbPlain.
  for (; i + 16 <= count; i += 16) {
    __m128i vb, vg, vr;
    Rgb16(c, yuyv, cu, cv, i, &vb, &vg, &vr);
    _mm_storeu_si128(reinterpret_cast<__m128i*>(b + i), vb);
    _mm_storeu_si128(reinterpret_cast<__m128i*>(g + i), vg);
    _mm_storeu_si128(reinterpret_cast<__m128i*>(r + i), vr);
  }
  return i;
}

// The chroma samples of a line, eight of each at a time; returns where it stopped.
int32_t SplitSse2(const uint8_t* yuyv, int32_t pairs, int16_t* u, int16_t* v) {
  int32_t k = 0;
  for (; k + 8 <= pairs; k += 8) {
    const auto* p = reinterpret_cast<const __m128i*>(yuyv + 4 * k);
    // Each 32-bit lane holds one pair: its Cb in the low half, its Cr in the high.
    const __m128i a = _mm_srli_epi16(_mm_loadu_si128(p), 8);
    const __m128i b = _mm_srli_epi16(_mm_loadu_si128(p + 1), 8);
    // Shifting left and back isolates the low half of each lane. For the bytes 16, 128, 235, 90
    // the shift by 8 leaves 128 low and 90 high, so 128 goes to cb and 90 to cr.
    const __m128i cb = _mm_packs_epi32(_mm_srai_epi32(_mm_slli_epi32(a, 16), 16),
                                       _mm_srai_epi32(_mm_slli_epi32(b, 16), 16));
    const __m128i cr = _mm_packs_epi32(_mm_srli_epi32(a, 16), _mm_srli_epi32(b, 16));
    _mm_storeu_si128(reinterpret_cast<__m128i*>(u + k), cb);
    _mm_storeu_si128(reinterpret_cast<__m128i*>(v + k), cr);
  }
  return k;
}

// For each 16 bytes of 16 pixels' BGR, where each channel's bytes go (0x80: nowhere).
struct Bgr24Masks {
  alignas(16) uint8_t m[3][3][16];  // [output block][channel][byte]
};
// Built once, on first use; LoadBgr24Shuffle copies the masks to locals so that the block loops
// need not come back here.
const Bgr24Masks& Bgr24Shuffle() {
  static const Bgr24Masks masks = [] {
    Bgr24Masks t{};
    for (int blk = 0; blk < 3; ++blk)
      for (int ch = 0; ch < 3; ++ch)
        for (int k = 0; k < 16; ++k) {
          const int at = 16 * blk + k;
          // Output byte `at` belongs to pixel at / 3 and channel at % 3. Byte 16, the first of the
          // second block, is thus the green of pixel 5. An index with its top bit set makes the
          // shuffle write zero.
          t.m[blk][ch][k] = at % 3 == ch ? uint8_t(at / 3) : 0x80;
        }
    return t;
  }();
  return masks;
}

TV3_YUYV_SSSE3 inline void LoadBgr24Shuffle(__m128i mask[3][3]) {
  const Bgr24Masks& masks = Bgr24Shuffle();
  for (int blk = 0; blk < 3; ++blk)
    for (int ch = 0; ch < 3; ++ch)
      mask[blk][ch] = _mm_load_si128(reinterpret_cast<const __m128i*>(masks.m[blk][ch]));
}

// 16 pixels' bytes of each channel as 48 bytes of BGR.
TV3_YUYV_SSSE3 inline void StoreBgr24x16(__m128i b, __m128i g, __m128i r, const __m128i mask[3][3],
                                         uint8_t* out) {
  for (int blk = 0; blk < 3; ++blk) {
    // Each output byte is filled by exactly one of the three shuffles and is zero in the others,
    // so OR merges them.
    const __m128i o = _mm_or_si128(
        _mm_or_si128(_mm_shuffle_epi8(b, mask[blk][0]), _mm_shuffle_epi8(g, mask[blk][1])),
        _mm_shuffle_epi8(r, mask[blk][2]));
    _mm_storeu_si128(reinterpret_cast<__m128i*>(out + 16 * blk), o);
  }
}

// 16 pixels at a time straight into 48 bytes of BGR; returns where it stopped.
TV3_YUYV_SSSE3 int32_t RgbSsse3(const YuvRgbCoefficients& k, const uint8_t* yuyv, const int16_t* cu,
                                const int16_t* cv, int32_t count, uint8_t* out) {
  const RgbSse2Constants c(k);
  __m128i mask[3][3];
  LoadBgr24Shuffle(mask);
  int32_t i = 0;
  for (; i + 16 <= count; i += 16) {
    __m128i vb, vg, vr;
    Rgb16(c, yuyv, cu, cv, i, &vb, &vg, &vr);
    // Writes exactly the block's 48 bytes, so the output row needs no padding.
    StoreBgr24x16(vb, vg, vr, mask, out + 3 * i);
  }
  return i;
}

// The same lane layout as the pair helper in RgbSse2Constants: a low, b high.
TV3_YUYV_AVX2 inline __m256i PairAvx2(int32_t a, int32_t b) {
  return _mm256_set1_epi32(int32_t(uint16_t(a)) | (int32_t(uint16_t(b)) << 16));
}

TV3_YUYV_AVX2 inline __m256i RgbChannelAvx2(__m256i y_lo, __m256i y_hi, __m256i c_lo,
                                            __m256i c_hi) {
  const __m256i lo = _mm256_srai_epi32(_mm256_add_epi32(y_lo, _mm256_slli_epi32(c_lo, 2)), 22);
  const __m256i hi = _mm256_srai_epi32(_mm256_add_epi32(y_hi, _mm256_slli_epi32(c_hi, 2)), 22);
  // This packs within 128-bit halves, and so did the unpacking that split the pixels into lo and
  // hi. The two cancel out, and the 16 words are in pixel order.
  return _mm256_packs_epi32(lo, hi);
}

// Packing works within halves: the quarters come back into pixel order after it.
TV3_YUYV_AVX2 inline __m256i BytesAvx2(__m256i a, __m256i b) {
  // Packing leaves the quarters as a's first half, b's first half, a's second, b's second; 0xd8
  // swaps the middle two.
  return _mm256_permute4x64_epi64(_mm256_packus_epi16(a, b), 0xd8);
}

// 32 pixels at a time, the same steps on twice as many lanes (each 128-bit half holding what
// the SSE2 form's registers hold), laid out as BGR a half at a time.
TV3_YUYV_AVX2 int32_t RgbAvx2(const YuvRgbCoefficients& k, const uint8_t* yuyv, const int16_t* cu,
                              const int16_t* cv, int32_t count, uint8_t* out) {
  const __m256i low = _mm256_set1_epi16(0x00ff), yk = _mm256_set1_epi16(int16_t(k.y));
  const __m256i zero = _mm256_set1_epi16(int16_t(kChromaZero));
  const __m256i base =
      _mm256_set1_epi32(int32_t((1u << 21) - uint32_t(k.y_offset) * uint32_t(k.y)));
  const __m256i kr = PairAvx2(k.v_r, 0), kg = PairAvx2(k.v_g, k.u_g), kb = PairAvx2(0, k.u_b);

  __m128i mask[3][3];
  LoadBgr24Shuffle(mask);
  int32_t i = 0;
  for (; i + 32 <= count; i += 32) {
    __m256i out_b[2], out_g[2], out_r[2];
    for (int h = 0; h < 2; ++h) {
      const int32_t at = i + 16 * h;
      const __m256i px = _mm256_loadu_si256(reinterpret_cast<const __m256i*>(yuyv + 2 * at));
      const __m256i y = _mm256_and_si256(px, low);
      const __m256i ml = _mm256_mullo_epi16(y, yk), mh = _mm256_mulhi_epi16(y, yk);
      const __m256i y_lo =
          _mm256_add_epi32(_mm256_slli_epi32(_mm256_unpacklo_epi16(ml, mh), 9), base);
      const __m256i y_hi =
          _mm256_add_epi32(_mm256_slli_epi32(_mm256_unpackhi_epi16(ml, mh), 9), base);
      const __m256i u =
          _mm256_sub_epi16(_mm256_loadu_si256(reinterpret_cast<const __m256i*>(cu + at)), zero);
      const __m256i v =
          _mm256_sub_epi16(_mm256_loadu_si256(reinterpret_cast<const __m256i*>(cv + at)), zero);
      const __m256i vu_lo = _mm256_unpacklo_epi16(v, u), vu_hi = _mm256_unpackhi_epi16(v, u);
      out_r[h] =
          RgbChannelAvx2(y_lo, y_hi, _mm256_madd_epi16(vu_lo, kr), _mm256_madd_epi16(vu_hi, kr));
      out_g[h] =
          RgbChannelAvx2(y_lo, y_hi, _mm256_madd_epi16(vu_lo, kg), _mm256_madd_epi16(vu_hi, kg));
      out_b[h] =
          RgbChannelAvx2(y_lo, y_hi, _mm256_madd_epi16(vu_lo, kb), _mm256_madd_epi16(vu_hi, kb));
    }

    const __m256i vb = BytesAvx2(out_b[0], out_b[1]), vg = BytesAvx2(out_g[0], out_g[1]),
                  vr = BytesAvx2(out_r[0], out_r[1]);
    // Each half holds 16 pixels in order, which is what StoreBgr24x16 takes; the second goes 48
    // bytes further on.
    for (int half = 0; half < 2; ++half) {
      const __m128i b = half ? _mm256_extracti128_si256(vb, 1) : _mm256_castsi256_si128(vb);
      const __m128i g = half ? _mm256_extracti128_si256(vg, 1) : _mm256_castsi256_si128(vg);
      const __m128i r = half ? _mm256_extracti128_si256(vr, 1) : _mm256_castsi256_si128(vr);
      StoreBgr24x16(b, g, r, mask, out + 3 * (i + 16 * half));
    }
  }
  return i;
}
#endif

}  // namespace

bool YuyvToBgr24::Init(int32_t width, int sws_space, YuyvRgbForm form) {
  // Set to 0 first, so that each early return leaves no width behind.
  width_ = 0;
  if (!YuyvRgbFormAvailable(form)) return false;
  // Two pixels share one Cb and one Cr, so an odd width has no whole last pair.
  if (width < 8 || width % 2) return false;
  // libswscale pads its filters to four taps where it has x86 vector scalers.
  const int align = (av_get_cpu_flags() & AV_CPU_FLAG_MMX) ? 4 : 1;
  if (!taps_.Build(width / 2, width, align)) return false;
  k_.Build(sws_getCoefficients(sws_space));
  form_ = form;
  // Needed before the probe, because Lines and Line work from width_; it is taken back below when
  // the results differ.
  width_ = width;
  // The probe: a picture of every kind of value, through both.
  constexpr int kLines = 4;
  std::vector<uint8_t> in(size_t(width) * 2 * kLines), ours(size_t(width) * 3 * kLines),
      theirs(ours.size());
  // A fixed start mixed with the width makes the noise, and so the verdict, repeatable for a given
  // width.
  uint32_t seed = 0x9e3779b9u ^ uint32_t(width);
  for (size_t i = 0; i < in.size(); ++i) {
    seed = seed * 1664525u + 1013904223u;
    const uint8_t noise = uint8_t(seed >> 24);
    // Lines of noise, of extremes and of a ramp: the ramp's edges are where chroma overshoots.
    const size_t line = i / (size_t(width) * 2);
    // The ramp rises by 7 per byte and wraps past 255, giving smooth runs with sudden drops; the
    // last line keeps its values within 192..255.
    in[i] = line == 0   ? noise
            : line == 1 ? ((noise & 1) ? 255 : 0)
            : line == 2 ? uint8_t(i * 7)
                        : noise | 0xc0;
  }
  // The flags decide libswscale's filter and rounding, so the match holds for this combination
  // only. If no context can be made, Init fails as on a mismatch.
  SwsContext* c = sws_getContext(width, kLines, AV_PIX_FMT_YUYV422, width, kLines, AV_PIX_FMT_BGR24,
                                 SWS_BICUBIC | SWS_ACCURATE_RND | SWS_FULL_CHR_H_INT, nullptr,
                                 nullptr, nullptr);
  bool same = false;
  if (c) {
    // Both ranges are given as studio range; brightness 0 and the two factors of 1 << 16 (1.0)
    // leave the picture unadjusted.
    sws_setColorspaceDetails(c, sws_getCoefficients(sws_space), 0, sws_getCoefficients(sws_space),
                             0, 0, 1 << 16, 1 << 16);
    const uint8_t* sp[4] = {in.data(), nullptr, nullptr, nullptr};
    const int ss[4] = {width * 2, 0, 0, 0};
    uint8_t* dp[4] = {theirs.data(), nullptr, nullptr, nullptr};
    const int ds[4] = {width * 3, 0, 0, 0};
    sws_scale(c, sp, ss, 0, kLines, dp, ds);
    sws_freeContext(c);
    Work work;
    Lines(in.data(), width * 2, ours.data(), width * 3, kLines, &work);
    same = ours == theirs;
  }
  if (!same) width_ = 0;
  return same;
}

// All scratch memory is in `work` and the converter itself is only read, so threads can share one
// converter if each brings its own Work. Buffers already large enough are reused. Init must have
// succeeded first.
void YuyvToBgr24::Lines(const uint8_t* in, ptrdiff_t in_stride, uint8_t* out, ptrdiff_t out_stride,
                        int32_t lines, Work* work) const {
  const size_t pad = 16;
  work->u.resize(size_t(taps_.in) + pad);
  work->v.resize(size_t(taps_.in) + pad);
  work->cu.resize(size_t(width_) + pad);
  work->cv.resize(size_t(width_) + pad);
  work->planes.resize(3 * (size_t(width_) + pad));
  for (int32_t y = 0; y < lines; ++y) Line(in + y * in_stride, out + y * out_stride, work);
}

void YuyvToBgr24::Line(const uint8_t* in, uint8_t* out, Work* w) const {
  const int32_t n = taps_.in;
  int16_t* u = w->u.data();
  int16_t* v = w->v.data();
  const bool vector = form_ != YuyvRgbForm::kPlain;
  int32_t k = 0;
#ifdef TV3_YUYV_X86
  if (vector) k = SplitSse2(in, n, u, v);
#endif
  // A pair is four bytes, Y Cb Y Cr, hence offsets 1 and 3. This goes on from the pair where
  // SplitSse2 stopped.
  for (; k < n; ++k) u[k] = in[4 * k + 1], v[k] = in[4 * k + 3];
  int16_t* cu = w->cu.data();
  int16_t* cv = w->cv.data();
  uint8_t* b = w->planes.data();
  // The planes lie width_ + 16 apart; the 16 must agree with the pad in Lines.
  uint8_t* g = b + width_ + 16;
  uint8_t* r = g + width_ + 16;
  int32_t done = 0;
  const platform::ChromaUpForm chroma = form_ == YuyvRgbForm::kAvx2 ? platform::ChromaUpForm::kAvx2
                                        : vector                    ? platform::ChromaUpForm::kSse2
                                                 : platform::ChromaUpForm::kPlain;
  platform::ChromaUpLine(taps_, u, cu, chroma);
  platform::ChromaUpLine(taps_, v, cv, chroma);
  // The vector forms write the line's BGR straight away where the processor can lay it out,
  // else into planes packed after; the plain form does the rest.
  int32_t packed = 0;
#ifdef TV3_YUYV_X86
  if (form_ == YuyvRgbForm::kAvx2) packed = RgbAvx2(k_, in, cu, cv, width_, out);
  if (form_ == YuyvRgbForm::kSsse3 || form_ == YuyvRgbForm::kAvx2) {
    // Takes a 16-pixel block the AVX2 loop left, or the whole line in the SSSE3 form. A pixel is 2
    // bytes of input, one sample of each chroma and 3 bytes of output. At width 724 AVX2 does 704
    // pixels and this adds 16, leaving 4 for the plain code.
    packed +=
        RgbSsse3(k_, in + 2 * packed, cu + packed, cv + packed, width_ - packed, out + 3 * packed);
    done = packed;
  } else if (vector) {
    // The pixels go to the planes only, so packed stays 0 and PackPlain lays out the whole line.
    done = RgbSse2(k_, in, cu, cv, width_, b, g, r);
  }
#endif
  // Fills the planes from `done` on: the whole line in the plain form, otherwise just the tail.
  RgbPlain(k_, in, cu, cv, done, width_, b, g, r);
  PackPlain(b, g, r, packed, width_, out);
}

}  // namespace vntkrnl::detail
