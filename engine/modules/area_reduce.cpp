/*
 * Shrinks pictures by area averaging: an output pixel is the mean of the input pixels it covers,
 * weighted by overlap. AreaReducer::Init works out the weights for both directions and one shared
 * divisor, and must succeed before RunLines is used. For an output row, RunLines adds weighted
 * source lines into 16-bit sums, splits packed sums into planes, then sums across and divides
 * once. The averages keep fraction bits until the change of primaries or the final packing to Y Cb
 * Y Cr bytes. AreaForm picks plain or vector kernels, and AreaDivide::Build checks that their
 * multiplications give the plain quotient.
 */
#include "area_reduce.h"

#include <algorithm>
#include <cmath>
#include <numeric>

#include "platform/avx512.h"
#include "primaries.h"

#if defined(__x86_64__) && defined(__SSE2__)
#include <immintrin.h>
// SSE2 is part of the build whenever this is defined, so the SSE2 kernels need no check at run
// time.
#define TV3_AREA_X86 1
// The target attributes allow wider instructions in single functions while the rest is built for
// the baseline. Such a function may run only after the processor has been asked, which
// AreaFormAvailable and HasFma do.
#define TV3_AREA_AVX2 __attribute__((target("avx2")))
#define TV3_AREA_AVX2_FMA __attribute__((target("avx2,fma")))
#endif

namespace vntkrnl::detail {

namespace {

// Combined sums, and their averages with fraction bits, stay below 2^15 (16-bit signed lanes).
constexpr int32_t kMaxDivisor = 128;

// The vector kernels write whole groups of eight outputs into the scratch lines.
int32_t Padded(int32_t n) {
  // Rounds up to a multiple of eight: 9 becomes 16, and 16 stays 16.
  return (n + 7) & ~7;
}

// Adds the weighted lines column by column without dividing, so that precision is lost just once,
// after the sums across. Weights 2 and 1 on bytes 100 and 40 give 240. `x` is the first column to
// do, which lets this finish what a vector kernel left over.
void DownPlain(const uint8_t* const* lines, const int16_t* weights, int n, int32_t count,
               int16_t* out, int32_t x = 0) {
  for (; x < count; ++x) {
    int32_t sum = 0;
    for (int k = 0; k < n; ++k) sum += weights[k] * lines[k][x];
    out[x] = static_cast<int16_t>(sum);
  }
}

// Finishes the average: `d.n` is the product of the down and across weight totals. With 3 x 3 = 9
// and a flat area of 100, the sum is 900 and (900 * 128 + 4) / 9 gives 12800, which is 100 with
// seven fraction bits.
void AcrossPlain(const int16_t* in, const AreaTaps& t, const AreaDivide& d, int16_t* out) {
  for (int32_t j = 0; j < t.out; ++j) {
    const int16_t* w = t.weights.data() + size_t(j) * t.taps;
    const int16_t* s = in + t.first[j];
    int32_t sum = 0;
    for (int32_t k = 0; k < t.taps; ++k) sum += w[k] * s[k];
    out[j] = static_cast<int16_t>(((sum << kAreaFraction) + d.half) / d.n);
  }
}

// Rounds half up: 12863 gives 100 and 12864, exactly 100.5, gives 101. The largest average, 255 *
// 128 = 32640, gives 255, so the cast loses nothing.
uint8_t Rounded(int16_t v) {
  return static_cast<uint8_t>((v + (1 << (kAreaFraction - 1))) >> kAreaFraction);
}

// Writes two pixels as four bytes, Y0 Cb Y1 Cr, so `width` must be even and `out` takes 2 * width
// bytes. Columns before `x` are left as a vector kernel wrote them.
void PackPlain(const int16_t* y, const int16_t* u, const int16_t* v, int32_t width, uint8_t* out,
               int32_t x = 0) {
  for (; x < width; x += 2) {
    out[2 * x] = Rounded(y[x]), out[2 * x + 1] = Rounded(u[x / 2]);
    out[2 * x + 2] = Rounded(y[x + 1]), out[2 * x + 3] = Rounded(v[x / 2]);
  }
}

// Combined sums of packed lines, Y0 Cb Y1 Cr, into the three planes' sums (`width` even).
void SplitPlain(const int16_t* p, int32_t width, int16_t* y, int16_t* u, int16_t* v,
                int32_t x = 0) {
  // `p` holds two values per pixel, so it is moved to column x here, while the planes are indexed
  // by the full x.
  for (p += 2 * x; x < width; x += 2, p += 4)
    y[x] = p[0], u[x / 2] = p[1], y[x + 1] = p[2], v[x / 2] = p[3];
}

#ifdef TV3_AREA_X86

// Sixteen pixels a step; returns the pixels done.
int32_t SplitSse2(const int16_t* p, int32_t width, int16_t* y, int16_t* u, int16_t* v) {
  // Each register of two pixel pairs becomes their four Y, then Cb Cr Cb' Cr'.
  const auto order = [](__m128i r) {
    // The word shuffles turn Y0 Cb Y1 Cr into Y0 Y1 Cb Cr in both halves, and the 32-bit shuffle
    // then swaps the two middle pairs. Applied to interleaved Cb Cr values, the same steps gather
    // four Cb and then four Cr.
    r = _mm_shufflehi_epi16(_mm_shufflelo_epi16(r, _MM_SHUFFLE(3, 1, 2, 0)),
                            _MM_SHUFFLE(3, 1, 2, 0));
    return _mm_shuffle_epi32(r, _MM_SHUFFLE(3, 1, 2, 0));
  };
  int32_t x = 0;
  for (; x + 16 <= width; x += 16, p += 32) {
    const auto* in = reinterpret_cast<const __m128i*>(p);
    const __m128i a = order(_mm_loadu_si128(in)), b = order(_mm_loadu_si128(in + 1));
    const __m128i c = order(_mm_loadu_si128(in + 2)), d = order(_mm_loadu_si128(in + 3));
    _mm_storeu_si128(reinterpret_cast<__m128i*>(y + x), _mm_unpacklo_epi64(a, b));
    _mm_storeu_si128(reinterpret_cast<__m128i*>(y + x + 8), _mm_unpacklo_epi64(c, d));
    // Cb Cr pairs into four Cb, then four Cr.
    const __m128i ab = order(_mm_unpackhi_epi64(a, b)), cd = order(_mm_unpackhi_epi64(c, d));
    _mm_storeu_si128(reinterpret_cast<__m128i*>(u + x / 2), _mm_unpacklo_epi64(ab, cd));
    _mm_storeu_si128(reinterpret_cast<__m128i*>(v + x / 2), _mm_unpackhi_epi64(ab, cd));
  }
  return x;
}

// Starts at column `x` and returns the first column not done, fewer than 16 from the end. Low
// 16-bit products are enough because the weights add up to at most kMaxDivisor: 255 * 128 = 32640
// still fits a signed lane.
int32_t DownSse2(const uint8_t* const* lines, const int16_t* weights, int n, int32_t count,
                 int16_t* out, int32_t x) {
  const __m128i zero = _mm_setzero_si128();
  for (; x + 16 <= count; x += 16) {
    __m128i lo = zero, hi = zero;
    for (int k = 0; k < n; ++k) {
      const __m128i v = _mm_loadu_si128(reinterpret_cast<const __m128i*>(lines[k] + x));
      const __m128i w = _mm_set1_epi16(weights[k]);
      lo = _mm_add_epi16(lo, _mm_mullo_epi16(_mm_unpacklo_epi8(v, zero), w));
      hi = _mm_add_epi16(hi, _mm_mullo_epi16(_mm_unpackhi_epi8(v, zero), w));
    }
    _mm_storeu_si128(reinterpret_cast<__m128i*>(out + x), lo);
    _mm_storeu_si128(reinterpret_cast<__m128i*>(out + x + 8), hi);
  }
  return x;
}

TV3_AREA_AVX2 int32_t DownAvx2(const uint8_t* const* lines, const int16_t* weights, int n,
                               int32_t count, int16_t* out, int32_t x) {
  for (; x + 32 <= count; x += 32) {
    __m256i lo = _mm256_setzero_si256(), hi = lo;
    for (int k = 0; k < n; ++k) {
      const auto* p = reinterpret_cast<const __m128i*>(lines[k] + x);
      const __m256i w = _mm256_set1_epi16(weights[k]);
      // This widening keeps the columns in order over the whole register. An unpack would work in
      // each 128-bit half separately and the stored sums would need reordering.
      lo = _mm256_add_epi16(lo, _mm256_mullo_epi16(_mm256_cvtepu8_epi16(_mm_loadu_si128(p)), w));
      hi =
          _mm256_add_epi16(hi, _mm256_mullo_epi16(_mm256_cvtepu8_epi16(_mm_loadu_si128(p + 1)), w));
    }
    _mm256_storeu_si256(reinterpret_cast<__m256i*>(out + x), lo);
    _mm256_storeu_si256(reinterpret_cast<__m256i*>(out + x + 16), hi);
  }
  return x;
}

// Four outputs' sums: the taps of two outputs side by side in each register, one multiply-add
// per four taps of each.
inline __m128i SumsOfFour(const int16_t* in, const int32_t* first, const int16_t* w, int32_t taps) {
  __m128i ab = _mm_setzero_si128(), cd = ab;
  const auto q = [](const int16_t* p) {
    return _mm_loadl_epi64(reinterpret_cast<const __m128i*>(p));
  };
  // Steps of four rely on AreaTaps::Build rounding `taps` up to a multiple of four. The added taps
  // have weight 0 but are still read, so the input needs room past its last value.
  for (int32_t k = 0; k < taps; k += 4) {
    const __m128i sab = _mm_unpacklo_epi64(q(in + first[0] + k), q(in + first[1] + k));
    const __m128i scd = _mm_unpacklo_epi64(q(in + first[2] + k), q(in + first[3] + k));
    // Four taps each: the weights of the four outputs lie side by side.
    const __m128i wab = taps == 4 ? _mm_loadu_si128(reinterpret_cast<const __m128i*>(w))
                                  : _mm_unpacklo_epi64(q(w + k), q(w + taps + k));
    const __m128i wcd = taps == 4 ? _mm_loadu_si128(reinterpret_cast<const __m128i*>(w + 8))
                                  : _mm_unpacklo_epi64(q(w + 2 * taps + k), q(w + 3 * taps + k));
    ab = _mm_add_epi32(ab, _mm_madd_epi16(sab, wab));
    cd = _mm_add_epi32(cd, _mm_madd_epi16(scd, wcd));
  }
  const __m128 x = _mm_castsi128_ps(ab), y = _mm_castsi128_ps(cd);
  // `ab` holds a01 a23 b01 b23 and `cd` the same for c and d. One shuffle picks the 01 halves, the
  // other the 23 halves, and their sum is a, b, c, d in order.
  return _mm_add_epi32(_mm_castps_si128(_mm_shuffle_ps(x, y, _MM_SHUFFLE(2, 0, 2, 0))),
                       _mm_castps_si128(_mm_shuffle_ps(x, y, _MM_SHUFFLE(3, 1, 3, 1))));
}

// ((x << 7) + half) x m >> 31 in each 32-bit lane (the quotients fit 16 bits).
inline __m128i Divided(__m128i sums, __m128i half, __m128i m) {
  // The 32-bit multiply takes just the even lanes, so the odd ones are moved down, multiplied and
  // moved back up. It has to be unsigned, as `m` is 2^31 when the divisor is 1. The quotients are
  // at most 32640, so the upper half of `even` is clear for the OR.
  const __m128i x = _mm_add_epi32(_mm_slli_epi32(sums, kAreaFraction), half);
  const __m128i even = _mm_srli_epi64(_mm_mul_epu32(x, m), 31);
  const __m128i odd = _mm_srli_epi64(_mm_mul_epu32(_mm_srli_epi64(x, 32), m), 31);
  return _mm_or_si128(even, _mm_slli_epi64(odd, 32));
}

void AcrossSse2(const int16_t* in, const AreaTaps& t, const AreaDivide& d, int16_t* out) {
  const __m128i half = _mm_set1_epi32(d.half), m = _mm_set1_epi32(static_cast<int32_t>(d.m));
  // Runs past `t.out` to a multiple of eight. The extra entries that AreaTaps::Build adds start at
  // input 0 with zero weights and yield 0, but they are stored, so `out` must have Padded(t.out)
  // elements.
  for (int32_t j = 0; j < t.out; j += 8) {
    const int16_t* w = t.weights.data() + size_t(j) * t.taps;
    const __m128i lo = Divided(SumsOfFour(in, &t.first[j], w, t.taps), half, m);
    const __m128i hi =
        Divided(SumsOfFour(in, &t.first[j + 4], w + 4 * size_t(t.taps), t.taps), half, m);
    _mm_storeu_si128(reinterpret_cast<__m128i*>(out + j), _mm_packs_epi32(lo, hi));
  }
}

TV3_AREA_AVX2 inline __m256i Both(__m128i lo, __m128i hi) {
  return _mm256_inserti128_si256(_mm256_castsi128_si256(lo), hi, 1);
}

// Eight outputs at a time: outputs a, b, e, f in one register and c, d, g, h in the other.
TV3_AREA_AVX2 void AcrossAvx2(const int16_t* in, const AreaTaps& t, const AreaDivide& d,
                              int16_t* out) {
  const __m256i half = _mm256_set1_epi32(d.half), m = _mm256_set1_epi32(static_cast<int32_t>(d.m));
  const int32_t taps = t.taps;
  const auto q = [](const int16_t* p) {
    return _mm_loadl_epi64(reinterpret_cast<const __m128i*>(p));
  };
  for (int32_t j = 0; j < t.out; j += 8) {
    const int32_t* f = &t.first[j];
    const int16_t* w = t.weights.data() + size_t(j) * taps;
    const auto weights = [&](int i, int32_t k) {  // of outputs i and i + 1
      return taps == 4 ? _mm_loadu_si128(reinterpret_cast<const __m128i*>(w + 4 * i))
                       : _mm_unpacklo_epi64(q(w + i * taps + k), q(w + (i + 1) * taps + k));
    };
    __m256i abef = _mm256_setzero_si256(), cdgh = abef;
    for (int32_t k = 0; k < taps; k += 4) {
      const auto samples = [&](int i) {
        return _mm_unpacklo_epi64(q(in + f[i] + k), q(in + f[i + 1] + k));
      };
      abef = _mm256_add_epi32(abef, _mm256_madd_epi16(Both(samples(0), samples(4)),
                                                      Both(weights(0, k), weights(4, k))));
      cdgh = _mm256_add_epi32(cdgh, _mm256_madd_epi16(Both(samples(2), samples(6)),
                                                      Both(weights(2, k), weights(6, k))));
    }
    const __m256 x = _mm256_castsi256_ps(abef), y = _mm256_castsi256_ps(cdgh);
    const __m256i sums =
        _mm256_add_epi32(_mm256_castps_si256(_mm256_shuffle_ps(x, y, _MM_SHUFFLE(2, 0, 2, 0))),
                         _mm256_castps_si256(_mm256_shuffle_ps(x, y, _MM_SHUFFLE(3, 1, 3, 1))));
    const __m256i v = _mm256_add_epi32(_mm256_slli_epi32(sums, kAreaFraction), half);
    const __m256i even = _mm256_srli_epi64(_mm256_mul_epu32(v, m), 31);
    const __m256i odd = _mm256_srli_epi64(_mm256_mul_epu32(_mm256_srli_epi64(v, 32), m), 31);
    const __m256i avg = _mm256_or_si256(even, _mm256_slli_epi64(odd, 32));  // a b c d | e f g h
    // The pack works in 128-bit halves and leaves a-d twice, then e-h twice. Selector 0x08 brings
    // 64-bit quarters 0 and 2 together, so the low half holds a to h.
    const __m256i packed = _mm256_permute4x64_epi64(_mm256_packs_epi32(avg, avg), 0x08);
    _mm_storeu_si128(reinterpret_cast<__m128i*>(out + j), _mm256_castsi256_si128(packed));
  }
}

// The quotients of eight sums, in float (exact where AreaDivide says so).
TV3_AREA_AVX2_FMA inline __m256i DividedAvx2(__m256i sums, const AreaDivide& d) {
  // Truncation equals the integer division here since the sums are never negative. The fused
  // multiply-add rounds once, just as std::fma does in the check in AreaDivide::Build; a separate
  // multiply and add could differ from what was checked.
  return _mm256_cvttps_epi32(
      _mm256_fmadd_ps(_mm256_cvtepi32_ps(sums), _mm256_set1_ps(d.scale), _mm256_set1_ps(d.offset)));
}

// Register i of a group: the taps of both its windows, summed in pairs.
TV3_AREA_AVX2 inline __m256i PairSumsAvx2(const int16_t* in, const int32_t* start,
                                          const uint8_t* shuffle, const int16_t* weight, int i) {
  // The second argument fills the lower half, so window 2i lies low and window 2i + 1 high. Eight
  // inputs are read from each start even when fewer count, which the spare elements in RunLines
  // allow for.
  const __m256i w = _mm256_loadu2_m128i(reinterpret_cast<const __m128i*>(in + start[2 * i + 1]),
                                        reinterpret_cast<const __m128i*>(in + start[2 * i]));
  const __m256i s = _mm256_loadu_si256(reinterpret_cast<const __m256i*>(shuffle + 32 * i));
  return _mm256_madd_epi16(_mm256_shuffle_epi8(w, s),
                           _mm256_loadu_si256(reinterpret_cast<const __m256i*>(weight + 16 * i)));
}

// Sixteen outputs at a time, each even output and the next from one window of eight inputs:
// one byte shuffle lays both outputs' four taps side by side, one multiply-add sums them in
// pairs and a horizontal add finishes four outputs of two windows, in order.
TV3_AREA_AVX2_FMA void AcrossPairsAvx2(const int16_t* in, const AreaTaps& t, const AreaDivide& d,
                                       int16_t* out) {
  const int32_t* start = t.pair_start.data();
  const uint8_t* shuffle = t.pair_shuffle.data();
  const int16_t* weight = t.pair_weight.data();
  const int32_t padded = Padded(t.out);
  // One group uses eight window starts, four 32-byte shuffles and four sets of 16 weights, hence
  // the steps of 8, 128 and 64, which must match the layout made by BuildPairs.
  for (int32_t j = 0; j < padded; j += 16, start += 8, shuffle += 128, weight += 64) {
    const __m256i lo = DividedAvx2(  // outputs j to j + 7
        _mm256_hadd_epi32(PairSumsAvx2(in, start, shuffle, weight, 0),
                          PairSumsAvx2(in, start, shuffle, weight, 1)),
        d);
    const __m256i hi = DividedAvx2(  // and on to j + 15
        _mm256_hadd_epi32(PairSumsAvx2(in, start, shuffle, weight, 2),
                          PairSumsAvx2(in, start, shuffle, weight, 3)),
        d);
    // The pack interleaves the halves of `lo` and `hi`; selector 0xD8 swaps the two middle
    // quarters so that outputs j to j + 15 are in order.
    const __m256i packed = _mm256_permute4x64_epi64(_mm256_packs_epi32(lo, hi), 0xD8);
    // `padded` is a multiple of eight, not of sixteen. With 20 outputs it is 24, so the second
    // step stores eight values and stays within the padded line.
    if (j + 16 <= padded)
      _mm256_storeu_si256(reinterpret_cast<__m256i*>(out + j), packed);
    else
      _mm_storeu_si128(reinterpret_cast<__m128i*>(out + j), _mm256_castsi256_si128(packed));
  }
}

// AVX2 and FMA are separate processor features, so choosing the AVX2 form does not settle this
// one. The answer is kept after the first call.
bool HasFma() {
  static const bool has = __builtin_cpu_supports("fma");
  return has;
}

TV3_AVX512_CODE_BEGIN

TV3_AVX512_TARGET int32_t DownAvx512(const uint8_t* const* lines, const int16_t* weights, int n,
                                     int32_t count, int16_t* out) {
  int32_t x = 0;
  // Leaves up to 63 columns, which AreaDown passes on to the narrower kernels.
  for (; x + 64 <= count; x += 64) {
    __m512i lo = _mm512_setzero_si512(), hi = lo;
    for (int k = 0; k < n; ++k) {
      const auto* p = reinterpret_cast<const __m256i*>(lines[k] + x);
      const __m512i w = _mm512_set1_epi16(weights[k]);
      lo = _mm512_add_epi16(lo, _mm512_mullo_epi16(_mm512_cvtepu8_epi16(_mm256_loadu_si256(p)), w));
      hi = _mm512_add_epi16(hi,
                            _mm512_mullo_epi16(_mm512_cvtepu8_epi16(_mm256_loadu_si256(p + 1)), w));
    }
    _mm512_storeu_si512(out + x, lo);
    _mm512_storeu_si512(out + x + 32, hi);
  }
  return x;
}

// Thirty-two pixels a step, each output taken by one two-register permute; returns the pixels
// done.
TV3_AVX512_TARGET int32_t SplitAvx512(const int16_t* p, int32_t width, int16_t* y, int16_t* u,
                                      int16_t* v) {
  alignas(64) static constexpr int16_t kLuma[32] = {0,  2,  4,  6,  8,  10, 12, 14, 16, 18, 20,
                                                    22, 24, 26, 28, 30, 32, 34, 36, 38, 40, 42,
                                                    44, 46, 48, 50, 52, 54, 56, 58, 60, 62};
  // Cb of the 32 pixels, then their Cr.
  alignas(64) static constexpr int16_t kChroma[32] = {1,  5,  9,  13, 17, 21, 25, 29, 33, 37, 41,
                                                      45, 49, 53, 57, 61, 3,  7,  11, 15, 19, 23,
                                                      27, 31, 35, 39, 43, 47, 51, 55, 59, 63};
  const __m512i luma = _mm512_load_si512(kLuma), chroma = _mm512_load_si512(kChroma);
  int32_t x = 0;
  for (; x + 32 <= width; x += 32, p += 64) {
    const __m512i a = _mm512_loadu_si512(p), b = _mm512_loadu_si512(p + 32);
    // Indices 0 to 31 pick from `a` and 32 to 63 from `b`. Luma sits at the even places, Cb at 1,
    // 5, 9 and so on, Cr at 3, 7, 11 and so on.
    _mm512_storeu_si512(y + x, _mm512_permutex2var_epi16(a, luma, b));
    const __m512i c = _mm512_permutex2var_epi16(a, chroma, b);
    _mm256_storeu_si256(reinterpret_cast<__m256i*>(u + x / 2), _mm512_castsi512_si256(c));
    _mm256_storeu_si256(reinterpret_cast<__m256i*>(v + x / 2), _mm512_extracti64x4_epi64(c, 1));
  }
  return x;
}

// Lanes [0, n) of 32, for n of any sign and size.
inline uint32_t FirstLanes(int32_t n) {
  // A shift by 32 or by a negative count is undefined, so both ends are handled apart. For n = 5
  // the mask is 0x1F.
  return n >= 32 ? ~0u : n <= 0 ? 0u : (1u << n) - 1;
}

// ((x << 7) + half) x m >> 31 of 16 sums below 2^15.
TV3_AVX512_TARGET inline __m256i Divided16(__m256i sums, __m512i half, __m512i m) {
  const __m512i x =
      _mm512_add_epi32(_mm512_slli_epi32(_mm512_cvtepu16_epi32(sums), kAreaFraction), half);
  const __m512i even = _mm512_srli_epi64(_mm512_mul_epu32(x, m), 31);
  // The odd quotient lands in the upper half of its 64-bit lane when shifted up by one.
  const __m512i odd = _mm512_slli_epi64(_mm512_mul_epu32(_mm512_srli_epi64(x, 32), m), 1);
  return _mm512_cvtepi32_epi16(_mm512_mask_blend_epi32(0xAAAA, even, odd));
}

// A block of outputs at a time: its 64 inputs in two registers, each tap gathered for every
// output at once. The sums stay below 2^15 (kMaxDivisor), so 16-bit products add up exactly.
TV3_AVX512_TARGET void AcrossAvx512(const int16_t* in, const AreaTaps& t, const AreaDivide& d,
                                    int16_t* out) {
  const __m512i half = _mm512_set1_epi32(d.half), m = _mm512_set1_epi32(static_cast<int32_t>(d.m));
  const int32_t readable = t.in + t.taps;  // the inputs, then zeros
  const int16_t *index = t.block_index.data(), *weight = t.block_weight.data();
  for (int32_t j = 0, b = 0; j < t.out; j += t.block_out, b += t.block_in) {
    // Near the end of the line a block's 64 inputs may reach past the buffer. The masks switch off
    // lanes from `readable` on, so these are not read and count as 0.
    const __m512i lo = _mm512_maskz_loadu_epi16(FirstLanes(readable - b), in + b);
    const __m512i hi = _mm512_maskz_loadu_epi16(FirstLanes(readable - b - 32), in + b + 32);
    __m512i sum = _mm512_setzero_si512();
    for (int32_t k = 0; k < t.taps; ++k) {
      // Row k of `index` names the k-th input of up to 32 outputs, counted from the block's start:
      // below 32 it comes from `lo`, otherwise from `hi`. The pattern repeats from block to block,
      // so one table serves the whole line.
      const __m512i g = _mm512_permutex2var_epi16(lo, _mm512_loadu_si512(index + 32 * k), hi);
      sum = _mm512_add_epi16(sum, _mm512_mullo_epi16(g, _mm512_loadu_si512(weight + 32 * k)));
    }
    // The last block may be partly used, so just the outputs that exist are stored. Unlike the
    // other vector kernels, this one writes nothing past `t.out`.
    const uint32_t n = FirstLanes(std::min(t.block_out, t.out - j));
    const __m256i a = Divided16(_mm512_castsi512_si256(sum), half, m);
    const __m256i c = t.block_out > 16 ? Divided16(_mm512_extracti64x4_epi64(sum, 1), half, m)
                                       : _mm256_setzero_si256();
    _mm512_mask_storeu_epi16(out + j, n, _mm512_inserti64x4(_mm512_castsi256_si512(a), c, 1));
  }
}

TV3_AVX512_CODE_END

int32_t PackSse2(const int16_t* y, const int16_t* u, const int16_t* v, int32_t width,
                 uint8_t* out) {
  const __m128i half = _mm_set1_epi16(1 << (kAreaFraction - 1));
  const auto rounded = [&](const int16_t* p) {
    const __m128i s = _mm_loadu_si128(reinterpret_cast<const __m128i*>(p));
    // The sum is at most 32640 + 64 = 32704, so it does not wrap and the shift gives 0 to 255,
    // which the unsigned pack keeps unchanged.
    return _mm_srli_epi16(_mm_add_epi16(s, half), kAreaFraction);
  };
  int32_t x = 0;
  for (; x + 16 <= width; x += 16) {
    const __m128i luma = _mm_packus_epi16(rounded(y + x), rounded(y + x + 8));
    const __m128i c = _mm_packus_epi16(rounded(u + x / 2), rounded(v + x / 2));
    // `c` holds eight Cb and then eight Cr. Interleaving it with its own upper half gives Cb Cr
    // pairs, which then alternate with the luma bytes.
    const __m128i chroma = _mm_unpacklo_epi8(c, _mm_srli_si128(c, 8));
    _mm_storeu_si128(reinterpret_cast<__m128i*>(out + 2 * x), _mm_unpacklo_epi8(luma, chroma));
    _mm_storeu_si128(reinterpret_cast<__m128i*>(out + 2 * x + 16), _mm_unpackhi_epi8(luma, chroma));
  }
  return x;
}

#endif

}  // namespace

// Describes how `out_size` pixels cover `in_size` pixels, in units that make both edges whole
// numbers. For 1920 to 1280, s = 3 and d = 2: output 0 covers [0, 3) and takes inputs 0 and 1 with
// weights 2 and 1, output 1 covers [3, 6) and takes inputs 1 and 2 with weights 1 and 2. An
// output's weights add up to s. Enlarging, empty sizes and an s above `max_total` are refused
// before a field changes.
bool AreaTaps::Build(int32_t in_size, int32_t out_size, int32_t max_total) {
  if (in_size <= 0 || out_size <= 0 || out_size > in_size) return false;
  const int32_t g = std::gcd(in_size, out_size);
  // Output j covers [j S, (j + 1) S) where input i covers [i D, (i + 1) D).
  const int64_t s = in_size / g, d = out_size / g;
  if (s > max_total) return false;
  in = in_size, out = out_size, total = static_cast<int32_t>(s), taps = 0;
  for (int32_t j = 0; j < out; ++j) {
    // First and last input touched by output j. The end is exclusive, so 1 is taken off before
    // dividing; otherwise an output ending on an input's edge would count one tap too many.
    const int64_t a = j * s / d, b = ((j + 1) * s - 1) / d;
    taps = std::max(taps, static_cast<int32_t>(b - a + 1));
  }
  // Rounded up to a multiple of four for the kernels that take four taps at once. In the 3 to 2
  // case two taps become four, the last two with weight 0.
  taps = (taps + 3) & ~3;
  first.assign(size_t(Padded(out)), 0);
  weights.assign(first.size() * size_t(taps), 0);
  for (int32_t j = 0; j < out; ++j) {
    const int64_t lo = j * s, hi = (j + 1) * s;
    first[j] = static_cast<int32_t>(lo / d);
    // The weight is the overlap of the input's span with the output's span, so it is at least 1
    // for inputs visited here, and the non-zero weights lie together at the front of the row.
    for (int64_t i = first[j]; i * d < hi; ++i)
      weights[size_t(j) * taps + size_t(i - first[j])] =
          static_cast<int16_t>(std::min((i + 1) * d, hi) - std::max(i * d, lo));
  }
  // The largest block of whole periods (d outputs over s inputs) whose weighted inputs lie
  // within its first 64.
  block_out = block_in = 0;
  block_index.clear(), block_weight.clear();
  // 32 is the number of 16-bit outputs in a register and 64 the inputs in two. For s = 3, d = 2, l
  // = 16 gives 32 outputs whose last input is 47, so a block turns 48 inputs into 32 outputs. For
  // s = 4, d = 1, it takes l = 16 to bring the last input down to 63. If d is above 32, or no l
  // fits, block_out stays 0 and AreaAcross takes another kernel.
  for (int64_t l = 32 / d; l >= 1; --l) {
    const int64_t outs = l * d;
    // The last output of the block reaches furthest.
    const int64_t last = (outs * s - 1) / d;
    if (last >= 64) continue;
    block_out = static_cast<int32_t>(outs), block_in = static_cast<int32_t>(l * s);
    break;
  }
  if (block_out > 0) {
    // Stored by tap and then by output, the other way round from `weights`, so that one load gets
    // tap k of 32 outputs. Unused places keep index 0 and weight 0.
    block_index.assign(size_t(taps) * 32, 0);
    block_weight.assign(size_t(taps) * 32, 0);
    for (int64_t j = 0; j < block_out; ++j) {
      const int64_t lo = j * s, hi = (j + 1) * s, from = lo / d;
      for (int64_t i = from; i * d < hi; ++i) {
        const size_t at = size_t(i - from) * 32 + size_t(j);
        block_index[at] = static_cast<int16_t>(i);
        block_weight[at] = static_cast<int16_t>(std::min((i + 1) * d, hi) - std::max(i * d, lo));
      }
    }
  }
  BuildPairs();
  return true;
}

// Prepares the tables for AcrossPairsAvx2. They are filled only when there are four taps and the
// inputs of each output pair fit one window of eight; otherwise they stay empty, which is how
// AreaAcross knows to use another kernel.
void AreaTaps::BuildPairs() {
  pair_start.clear(), pair_shuffle.clear(), pair_weight.clear();
  if (taps != 4) return;
  const int32_t groups = (Padded(out) + 15) / 16;
  std::vector<int32_t> starts(size_t(groups) * 8);
  // A shuffle byte with its top bit set yields zero, so slots without a tap contribute nothing.
  std::vector<uint8_t> shuffles(size_t(groups) * 128, 0x80);
  std::vector<int16_t> pweights(size_t(groups) * 64, 0);
  // Register i of a group holds the windows of output pairs kOrder[2i] and kOrder[2i + 1],
  // so that the horizontal adds give the outputs in order.
  static constexpr int kOrder[8] = {0, 2, 1, 3, 4, 6, 5, 7};
  for (int32_t g = 0; g < groups; ++g)
    for (int slot = 0; slot < 8; ++slot) {
      // For slot 1, kOrder gives pair 2, so the upper half of register 0 holds outputs 4 and 5.
      // The horizontal add joins registers 0 and 1 half by half, giving outputs 0 to 3 low and 4
      // to 7 high.
      const int32_t a = 16 * g + 2 * kOrder[slot];  // the even output of the pair
      // Pairs beyond the last output read from the start of the line, with an empty mask and zero
      // weights.
      const int32_t base = a < out ? first[size_t(a)] : 0;
      starts[size_t(g) * 8 + size_t(slot)] = base;
      uint8_t* mask = &shuffles[size_t(g) * 128 + size_t(slot) * 16];
      int16_t* w = &pweights[size_t(g) * 64 + size_t(slot) * 8];
      for (int o = 0; o < 2; ++o) {
        const int32_t j = a + o;
        if (j >= out) continue;
        for (int k = 0; k < 4; ++k) {
          const int16_t weight = weights[size_t(j) * 4 + size_t(k)];
          if (!weight) continue;
          const int32_t at = first[size_t(j)] + k - base;
          if (at < 0 || at > 7) return;  // the pair's taps do not fit one window
          // 16-bit slot 4 o + k takes input `at`: bytes 2 at and 2 at + 1.
          mask[8 * o + 2 * k] = static_cast<uint8_t>(2 * at);
          mask[8 * o + 2 * k + 1] = static_cast<uint8_t>(2 * at + 1);
          w[4 * o + k] = weight;
        }
      }
    }
  // Moved into the members only once every pair has fitted, so an early return cannot leave
  // half-filled tables.
  pair_start = std::move(starts), pair_shuffle = std::move(shuffles),
  pair_weight = std::move(pweights);
}

// Finds a multiplier that replaces division by `divisor` and tries it on each sum that 8-bit
// samples can produce, 0 to 255 * n. A failure of the integer form refuses the divisor; a failure
// of the float form merely clears exact_float, and AreaAcross then keeps to the integer kernels.
bool AreaDivide::Build(int32_t divisor) {
  if (divisor <= 0 || divisor > kMaxDivisor) return false;
  n = divisor, half = divisor / 2;
  // 2^31 / n rounded up, computed in 64 bits because adding n - 1 can exceed 32. Rounding down
  // would make exact multiples of n come out one too small.
  const int64_t mult = ((int64_t(1) << 31) + n - 1) / n;
  m = static_cast<uint32_t>(mult);
  // 128 stands for the seven fraction bits and must change together with kAreaFraction.
  scale = 128.0f / static_cast<float>(n);
  // The extra 0.5 lies between two whole numerators, so it cannot change the exact quotient's
  // whole part, yet it keeps float rounding from dropping an exact quotient just below its
  // integer.
  offset = (static_cast<float>(half) + 0.5f) / static_cast<float>(n);
  exact_float = true;
  for (int32_t sum = 0; sum <= 255 * n; ++sum) {
    const int64_t x = (int64_t(sum) << kAreaFraction) + half;
    if ((x * mult) >> 31 != x / n) return false;
    if (exact_float &&
        static_cast<int64_t>(std::fma(static_cast<float>(sum), scale, offset)) != x / n)
      exact_float = false;
  }
  return true;
}

bool AreaFormAvailable(AreaForm form) {
  switch (form) {
    case AreaForm::kPlain:
      return true;
#ifdef TV3_AREA_X86
    case AreaForm::kSse2:
      return true;
    case AreaForm::kAvx2:
      return __builtin_cpu_supports("avx2");
    case AreaForm::kAvx512:
      return platform::HasAvx512();
#endif
    // Without the x86 kernels, the vector forms end up here and are reported as not available.
    default:
      return false;
  }
}

AreaForm BestAreaForm() {
  // Tried from widest to narrowest, once; later calls return the stored answer.
  static const AreaForm best = AreaFormAvailable(AreaForm::kAvx512) ? AreaForm::kAvx512
                               : AreaFormAvailable(AreaForm::kAvx2) ? AreaForm::kAvx2
                               : AreaFormAvailable(AreaForm::kSse2) ? AreaForm::kSse2
                                                                    : AreaForm::kPlain;
  return best;
}

void AreaDown(AreaForm form, const uint8_t* const* lines, const int16_t* weights, int n,
              int32_t count, int16_t* out) {
  // The kernels hand on the first column not done. With the AVX-512 form and 1900 columns, it does
  // 1856, AVX2 goes on to 1888, SSE2 finds fewer than 16 left and the plain loop does the last 12.
  // The AVX-512 form therefore also runs AVX2 code.
  int32_t x = 0;
#ifdef TV3_AREA_X86
  if (form == AreaForm::kAvx512) x = DownAvx512(lines, weights, n, count, out);
  if (form == AreaForm::kAvx2 || form == AreaForm::kAvx512)
    x = DownAvx2(lines, weights, n, count, out, x);
  if (form != AreaForm::kPlain) x = DownSse2(lines, weights, n, count, out, x);
#else
  (void)form;
#endif
  DownPlain(lines, weights, n, count, out, x);
}

void AreaAcross(AreaForm form, const int16_t* in, const AreaTaps& taps, const AreaDivide& divide,
                int16_t* out) {
#ifdef TV3_AREA_X86
  // The block kernel needs a block found by AreaTaps::Build. Failing that, the pair kernel needs
  // its tables, a float quotient checked as exact and FMA; the general AVX2 kernel has none of
  // these conditions.
  if (form == AreaForm::kAvx512 && taps.block_out > 0) return AcrossAvx512(in, taps, divide, out);
  if ((form == AreaForm::kAvx2 || form == AreaForm::kAvx512) && !taps.pair_start.empty() &&
      divide.exact_float && HasFma())
    return AcrossPairsAvx2(in, taps, divide, out);
  if (form == AreaForm::kAvx2 || form == AreaForm::kAvx512)
    return AcrossAvx2(in, taps, divide, out);
  if (form == AreaForm::kSse2) return AcrossSse2(in, taps, divide, out);
#else
  (void)form;
#endif
  AcrossPlain(in, taps, divide, out);
}

void AreaPack(AreaForm form, const int16_t* y, const int16_t* cb, const int16_t* cr, int32_t width,
              uint8_t* out) {
  int32_t x = 0;
#ifdef TV3_AREA_X86
  if (form != AreaForm::kPlain) x = PackSse2(y, cb, cr, width, out);
#else
  (void)form;
#endif
  PackPlain(y, cb, cr, width, out, x);
}

bool AreaReducer::Init(int32_t in_width, int32_t in_height, int32_t out_width, int32_t out_height,
                       bool planar) {
  // Two pixels share one Cb and one Cr, so both widths must be even.
  if (in_width % 2 || out_width % 2) return false;
  // One divisor serves luma and chroma, so their totals must agree, and the product of the down
  // and across totals must stay within kMaxDivisor for the 16-bit sums. 1920x1080 to 1280x720
  // gives 3 * 3 = 9; 1920x1080 to 720x576 gives 15 * 8 = 120 and just fits. The taps may already
  // be rebuilt when this returns false, so the object is ready only after true.
  if (!down_.Build(in_height, out_height, kMaxDivisor) ||
      !luma_.Build(in_width, out_width, kMaxDivisor) ||
      !chroma_.Build(in_width / 2, out_width / 2, kMaxDivisor) || luma_.total != chroma_.total ||
      int64_t(down_.total) * luma_.total > kMaxDivisor)
    return false;
  in_width_ = in_width, out_width_ = out_width, planar_ = planar;
  return divide_.Build(down_.total * luma_.total);
}

// Makes output rows `from` up to but not including `to`, clamped to the picture. A row's place in
// `out` depends on its index alone, so a picture can be made in several ranges. `work` is
// overwritten for each row, so calls that overlap in time need one each.
void AreaReducer::RunLines(const uint8_t* const plane[3], const ptrdiff_t stride[3], uint8_t* out,
                           ptrdiff_t out_stride, const MatrixChange* matrix, Work* work,
                           AreaForm form, int chroma_shift, const uint8_t* const* lead,
                           int32_t from, int32_t to) const {
  const int32_t widths[3] = {in_width_, in_width_ / 2, in_width_ / 2};
  const AreaTaps* across[3] = {&luma_, &chroma_, &chroma_};
  // The across kernels read up to a whole set of taps past a line's end: zeros there.
  for (int c = 0; c < 3; ++c) {
    // The taps cover reads past the last input, and the further 8 cover the pair kernel's window.
    // The buffer is reused while its size stays the same; the rows fill just the first widths[c]
    // elements.
    const size_t size = size_t(widths[c]) + size_t(across[c]->taps) + 8;
    if (work->split[c].size() != size) work->split[c].assign(size, 0);
    work->across[c].resize(size_t(Padded(across[c]->out)));
  }
  if (!planar_) work->down[0].resize(size_t(2 * in_width_));
  const int planes = planar_ ? 3 : 1;
  for (int32_t j = std::max(from, 0); j < std::min(to, down_.out); ++j) {
    const int16_t* w = down_.weights.data() + size_t(j) * down_.taps;
    // Counts the taps that matter, leaving out the zeros added by rounding: weights 2, 1, 0, 0
    // give n = 2.
    int n = 0;
    while (n < down_.taps && w[n] && down_.first[j] + n < down_.in) ++n;
    for (int c = 0; c < planes; ++c) {
      // Weights in use are at least 1 and add up to at most kMaxDivisor, so there are never more
      // lines than these arrays hold.
      const uint8_t* lines[kMaxDivisor + 1];
      int16_t weights[kMaxDivisor + 1];
      const int shift = c > 0 ? chroma_shift : 0;
      // Lines that serve twice (4:2:0 chroma) are read once, with their weights added.
      int m = 0;
      for (int k = 0; k < n; ++k) {
        const int32_t row = down_.first[j] + k;
        // With `lead`, row 0 comes from its own pointers and `plane` starts at row 1, so the row
        // is lowered by one before the chroma shift. With a shift of 1, rows 1 and 2 then share a
        // chroma line; without `lead`, rows 0 and 1 do.
        const uint8_t* line = !lead      ? plane[c] + (row >> shift) * stride[c]
                              : row == 0 ? lead[c]
                                         : plane[c] + ((row - 1) >> shift) * stride[c];
        // Rows 0 and 1 with weights 2 and 1 on the same chroma line become one line with weight 3.
        // The total is unchanged, so the shared divisor still holds.
        if (m > 0 && lines[m - 1] == line) {
          weights[m - 1] = static_cast<int16_t>(weights[m - 1] + w[k]);
        } else {
          lines[m] = line, weights[m] = w[k];
          ++m;
        }
      }
      int16_t* sums = planar_ ? work->split[c].data() : work->down[0].data();
      AreaDown(form, lines, weights, m, planar_ ? widths[c] : 2 * in_width_, sums);
    }
    if (!planar_) {
      const int16_t* p = work->down[0].data();
      int16_t *y = work->split[0].data(), *u = work->split[1].data(), *v = work->split[2].data();
      int32_t x = 0;
#ifdef TV3_AREA_X86
      // SplitSse2 counts from the pointers it is given, so they are moved on and its result is
      // added to x. SplitPlain takes the unmoved pointers and the column to start from.
      if (form == AreaForm::kAvx512) x = SplitAvx512(p, in_width_, y, u, v);
      if (form != AreaForm::kPlain)
        x += SplitSse2(p + 2 * x, in_width_ - x, y + x, u + x / 2, v + x / 2);
#endif
      SplitPlain(p, in_width_, y, u, v, x);
    }
    for (int c = 0; c < 3; ++c)
      AreaAcross(form, work->split[c].data(), *across[c], divide_, work->across[c].data());
    // Rounded to 8 bits only here, after the change of primaries.
    const int16_t *y = work->across[0].data(), *u = work->across[1].data(),
                  *v = work->across[2].data();
    uint8_t* dst = out + j * out_stride;
    // The plain form uses the plain matrix routine too, so it stays free of vector kernels
    // throughout.
    if (matrix && form == AreaForm::kPlain)
      matrix->Yuy2FromPlanesPlain(y, u, v, dst, out_width_);
    else if (matrix)
      matrix->Yuy2FromPlanes(y, u, v, dst, out_width_);
    else
      AreaPack(form, y, u, v, out_width_, dst);
  }
}

}  // namespace vntkrnl::detail
