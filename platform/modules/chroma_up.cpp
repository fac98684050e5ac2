/*
 * Stretches a line of chroma samples with a cubic filter and uses that to turn 4:1:1 lines into
 * packed 4:2:2. Build works out each output's first input sample and integer weights, then looks
 * for a run of inner output pairs sharing one set of four weights. ChromaUpLine sends that run
 * through SSE2 or AVX2 code and the edges through a one-at-a-time form, or the whole line through
 * the plain form. Pack411 keeps the taps and line buffers: Init has to succeed before Line packs
 * anything, and Line overwrites the buffers, so one object cannot serve two threads at once.
 */
#include "platform/chroma_up.h"

#include <algorithm>
#include <cstdlib>
#include <cstring>

#if defined(__x86_64__) && defined(__SSE2__)
#include <immintrin.h>

#include "platform/pack422.h"
#define TV3_CHROMA_X86 1
// Lets single functions use AVX2 while the rest of the file is built for the baseline, so they may
// run only after the processor check in ChromaUpFormAvailable.
#define TV3_CHROMA_AVX2 __attribute__((target("avx2")))
#endif

namespace platform {

namespace {

constexpr int32_t kChromaUnit = 1 << 14;  // the weights' unit
constexpr int kMaxChromaTaps = 8;

// Rounds to nearest with halves away from zero, for positive b; plain division would cut towards
// zero. For example -7 / 4 becomes (-7 - 2) / 4 = -2.
int64_t ChromaRoundedDiv(int64_t a, int64_t b) {
  return (a >= 0 ? a + (b >> 1) : a - (b >> 1)) / b;
}

}  // namespace

// The object's fields are written only after the last check that can fail, so a false return
// leaves earlier taps as they were. The mask that rounds the length up needs align to be a power
// of two.
bool ChromaUpTaps::Build(int32_t in_size, int32_t out_size, int align) {
  if (in_size < 3 || out_size < in_size || align < 1 || (align & (align - 1))) return false;
  const int64_t inc = ((int64_t(in_size) << 16) + (out_size >> 1)) / out_size;
  if (inc > (1 << 16)) return false;
  // The filter's own unit: 2^54 where no more than twice as many samples go in as come out.
  const int64_t unit = int64_t(1) << 54;
  const double cut = 0.002 * double(unit);
  int size = std::max(std::min(5, in_size - 2), 1);
  constexpr int64_t kPos = 128;  // both chroma sitings, in 1/256 of a sample from the left edge
  // The centre of output 0 measured from input sample 0, with 2^17 as one sample. When doubling,
  // inc is 32768, so x starts at -32768 (a quarter sample to the left) and the next output is at
  // +32768 (a quarter to the right).
  int64_t x = ((kPos * inc) >> 7) - ((kPos * 0x10000) >> 7);
  const int64_t c = static_cast<int64_t>(0.6 * (1 << 24)), one24 = int64_t(1) << 24;
  std::vector<int64_t> f(static_cast<size_t>(out_size) * size);
  std::vector<int32_t> pos(static_cast<size_t>(out_size));
  for (int32_t i = 0; i < out_size; ++i) {
    int64_t xx = (x - int64_t(size - 2) * (1 << 16)) / (1 << 17);
    pos[i] = static_cast<int32_t>(xx);
    for (int j = 0; j < size; ++j, ++xx) {
      // Distance from output to sample with 2^30 as one sample. The filter ends at two samples,
      // 2^31, and that bound also keeps d * d and dd * d within 64 bits.
      const int64_t d = std::llabs(xx * (1 << 17) - x) << 13;
      int64_t w = 0;
      if (d < (int64_t(1) << 31)) {
        const int64_t dd = (d * d) >> 30, ddd = (dd * d) >> 30;
        // Cubic convolution with B = 0 and C = 0.6, scaled by six: the weight at distance 0 is 6 *
        // 2^54. The scale drops out when each output is divided by its own sum below.
        if (d < (int64_t(1) << 30))
          w = (12 * one24 - 6 * c) * ddd + (-18 * one24 + 6 * c) * dd +
              6 * one24 * (int64_t(1) << 30);
        else
          w = (-6 * c) * ddd + (30 * c) * dd + (-48 * c) * d + (24 * c) * (int64_t(1) << 30);
      }
      f[size_t(i) * size + j] = w;
    }
    x += 2 * inc;
  }
  // Near-zero weights at the start are dropped (moving the first sample on), and the length
  // kept is the longest any output still needs.
  int needed = 0;
  // Runs from the last output back, so pos[i + 1] is already final when it is compared. A row
  // moves on only while it starts before its successor, which keeps the first samples from running
  // backwards.
  for (int32_t i = out_size - 1; i >= 0; --i) {
    int64_t* row = f.data() + size_t(i) * size;
    int n = size;
    int64_t sum = 0;
    for (int j = 0; j < size; ++j) {
      sum += std::llabs(row[0]);
      if (double(sum) > cut) break;
      if (i < out_size - 1 && pos[i] >= pos[i + 1]) break;
      std::memmove(row, row + 1, sizeof(int64_t) * (size - 1));
      row[size - 1] = 0;
      ++pos[i];
    }
    // Counts the taps left once trailing weights adding up to no more than the cut are taken off;
    // zeros shifted in above go the same way.
    sum = 0;
    for (int j = size - 1; j > 0; --j) {
      sum += std::llabs(row[j]);
      if (double(sum) > cut) break;
      --n;
    }
    needed = std::max(needed, n);
  }
  // Rounded up to a multiple of align: four needed taps stay 4 for align 4 and become 8 for align
  // 8.
  const int length = (needed + align - 1) & ~(align - 1);
  if (length > kMaxChromaTaps) return false;
  std::vector<int64_t> g(static_cast<size_t>(out_size) * length);
  for (int32_t i = 0; i < out_size; ++i)
    for (int j = 0; j < length && j < size; ++j)
      g[size_t(i) * length + j] = f[size_t(i) * size + j];
  // At the edges, the weights of samples outside the line go to the line's first or last.
  for (int32_t i = 0; i < out_size; ++i) {
    int64_t* row = g.data() + size_t(i) * length;
    // With pos -1, the weights of samples -1 and 0 both end in row[0] and the later ones move down
    // by one. Going upwards is needed, as each slot is read before a later weight lands in it.
    if (pos[i] < 0) {
      for (int j = 1; j < length; ++j) {
        const int left = std::max(j + pos[i], 0);
        row[left] += row[j];
        row[j] = 0;
      }
      pos[i] = 0;
    }
    // The row slides right so that its last tap meets the line's last sample. With 8 samples, 4
    // taps and pos 6, shift is 2: the weights of samples 8 and 9 go into acc, pos becomes 4, and
    // acc is added to row[3], sample 7.
    if (pos[i] + length > in_size) {
      const int shift = pos[i] + std::min(length - in_size, 0);
      int64_t acc = 0;
      for (int j = length - 1; j >= 0; --j)
        if (pos[i] + j >= in_size) acc += row[j], row[j] = 0;
      for (int j = length - 1; j >= 0; --j) row[j] = j < shift ? 0 : row[j - shift];
      pos[i] -= shift;
      row[in_size - 1 - pos[i]] += acc;
    }
    if (pos[i] < 0 || pos[i] >= in_size) return false;
  }
  // Each output's weights in the unit, rounded in turn with the error carried on.
  in = in_size, out = out_size, taps = length;
  first = pos;
  weights.assign(size_t(out_size) * length, 0);
  for (int32_t i = 0; i < out_size; ++i) {
    const int64_t* row = g.data() + size_t(i) * length;
    int64_t sum = 0;
    for (int j = 0; j < length; ++j) sum += row[j];
    // Dividing by the output's own sum over 2^14 makes its weights add up to about 16384, even
    // where a row lacks a sample the filter would reach. Carrying the error matters: when
    // doubling, -460.8, 3942.4, 14284.8, -1382.4 become -461, 3943, 14284, -1382, exactly 16384.
    sum = (sum + kChromaUnit / 2) / kChromaUnit;
    if (!sum) sum = 1;
    int64_t error = 0;
    for (int j = 0; j < length; ++j) {
      const int64_t v = row[j] + error;
      const int64_t w = ChromaRoundedDiv(v, sum);
      weights[size_t(i) * length + j] = static_cast<int16_t>(w);
      error = v - w * sum;
    }
  }
  // The same weights padded with zeros to eight per output, so the SSE2 edge form can load a full
  // register whatever the tap count.
  weights8.assign(size_t(out_size) * kMaxChromaTaps, 0);
  for (int32_t i = 0; i < out_size; ++i)
    std::copy_n(weights.data() + size_t(i) * length, length,
                weights8.data() + size_t(i) * kMaxChromaTaps);
  // The inner pairs that repeat the middle pair's taps (four at most).
  pair_begin = pair_end = 0;
  const int32_t pairs = out_size / 2;
  if (pairs < 1) return true;
  const int32_t mid = pairs / 2;
  const auto row = [&](int32_t i) { return weights.data() + size_t(i) * length; };
  // The pair code handles four taps only; a middle pair with a later non-zero weight leaves the
  // run empty, and ChromaUpLine then uses the plain form.
  for (int j = 4; j < length; ++j)
    if (row(2 * mid)[j] || row(2 * mid + 1)[j]) return true;
  // First samples relative to the pair's number, which fits a filter moving one input sample per
  // pair. When doubling these are -2 and -1.
  even_first = first[2 * mid] - mid, odd_first = first[2 * mid + 1] - mid;
  for (int j = 0; j < 4; ++j) {
    even_weights[j] = j < length ? row(2 * mid)[j] : 0;
    odd_weights[j] = j < length ? row(2 * mid + 1)[j] : 0;
  }
  const auto same = [&](int32_t m) {
    if (first[2 * m] != m + even_first || first[2 * m + 1] != m + odd_first) return false;
    // Every sample the pair's four taps read lies in the line.
    if (m + std::min(even_first, odd_first) < 0 ||
        m + std::max(even_first, odd_first) + 3 >= in_size)
      return false;
    for (int j = 0; j < length; ++j) {
      const int16_t e = j < 4 ? even_weights[j] : 0, o = j < 4 ? odd_weights[j] : 0;
      if (row(2 * m)[j] != e || row(2 * m + 1)[j] != o) return false;
    }
    return true;
  };
  if (!same(mid)) return true;
  // Grows outwards from the middle until a pair differs. Doubling 8 samples gives pairs 2 to 5:
  // pair 1 would start at sample -1 and pair 6 would read sample 8.
  pair_begin = mid, pair_end = mid + 1;
  while (pair_begin > 0 && same(pair_begin - 1)) --pair_begin;
  while (pair_end < pairs && same(pair_end)) ++pair_end;
  return true;
}

namespace {

// Outputs [from, to) one at a time.
void ChromaPlain(const ChromaUpTaps& t, const int16_t* in, int16_t* out, int32_t from, int32_t to) {
  for (int32_t i = from; i < to; ++i) {
    const int16_t* w = t.weights.data() + size_t(i) * t.taps;
    const int16_t* s = in + t.first[i];
    int32_t sum = 0;
    for (int j = 0; j < t.taps; ++j) sum += w[j] * s[j];
    // Weights add up to about 2^14, so after the shift a sample is held times 128: 255 gives
    // 32640. Overshoot past 32767 is clipped, as it would wrap in 16 bits.
    out[i] = static_cast<int16_t>(std::min(sum >> 7, 32767));
  }
}

#ifdef TV3_CHROMA_X86
// Outputs [from, to) one at a time, all eight taps in one multiply-add: the same sums as the
// plain form (every 16-bit product pair fits 32 bits), for the line's edges.
void ChromaEdgesSse2(const ChromaUpTaps& t, const int16_t* in, int16_t* out, int32_t from,
                     int32_t to) {
  for (int32_t i = from; i < to; ++i) {
    // Eight samples are read whatever the tap count, so the input needs seven readable ones past
    // its end; their weights are zero.
    const __m128i s = _mm_loadu_si128(reinterpret_cast<const __m128i*>(in + t.first[i]));
    const __m128i w =
        _mm_loadu_si128(reinterpret_cast<const __m128i*>(t.weights8.data() + size_t(i) * 8));
    __m128i sum = _mm_madd_epi16(s, w);
    sum = _mm_add_epi32(sum, _mm_shuffle_epi32(sum, _MM_SHUFFLE(1, 0, 3, 2)));
    sum = _mm_add_epi32(sum, _mm_shuffle_epi32(sum, _MM_SHUFFLE(2, 3, 0, 1)));
    out[i] = static_cast<int16_t>(std::min(_mm_cvtsi128_si32(sum) >> 7, 32767));
  }
}

// Pairs [from, to) of outputs, four pairs at a time; returns where it stopped.
int32_t ChromaSse2(const ChromaUpTaps& t, const int16_t* in, int16_t* out, int32_t from,
                   int32_t to) {
  const auto weights = [](const int16_t* w, int a) {
    // Two weights side by side in each 32-bit lane, matching the interleaved samples. The uint16_t
    // casts stop a negative first weight from spreading its sign over the second: -461 and 3943
    // give 0x0F67FE33.
    return _mm_set1_epi32(int32_t(uint16_t(w[a])) | (int32_t(uint16_t(w[a + 1])) << 16));
  };
  const __m128i e01 = weights(t.even_weights, 0), e23 = weights(t.even_weights, 2);
  const __m128i o01 = weights(t.odd_weights, 0), o23 = weights(t.odd_weights, 2);
  // Four taps of eight pairs' outputs from four loads: the low halves give the first four.
  const auto sums = [&](const int16_t* s, __m128i w01, __m128i w23, __m128i* first,
                        __m128i* second) {
    // Loads one sample apart, interleaved, put samples k and k + 1 next to each other for pair k,
    // and c and d do so for k + 2 and k + 3.
    const __m128i a = _mm_loadu_si128(reinterpret_cast<const __m128i*>(s));
    const __m128i b = _mm_loadu_si128(reinterpret_cast<const __m128i*>(s + 1));
    const __m128i c = _mm_loadu_si128(reinterpret_cast<const __m128i*>(s + 2));
    const __m128i d = _mm_loadu_si128(reinterpret_cast<const __m128i*>(s + 3));
    *first = _mm_srai_epi32(_mm_add_epi32(_mm_madd_epi16(_mm_unpacklo_epi16(a, b), w01),
                                          _mm_madd_epi16(_mm_unpacklo_epi16(c, d), w23)),
                            7);
    *second = _mm_srai_epi32(_mm_add_epi32(_mm_madd_epi16(_mm_unpackhi_epi16(a, b), w01),
                                           _mm_madd_epi16(_mm_unpackhi_epi16(c, d), w23)),
                             7);
  };
  // Saturating to 16 bits is the upper clip; no sum of 8-bit samples reaches the lower.
  const auto store = [](__m128i e, __m128i o, int16_t* at) {
    _mm_storeu_si128(reinterpret_cast<__m128i*>(at),
                     _mm_packs_epi32(_mm_unpacklo_epi32(e, o), _mm_unpackhi_epi32(e, o)));
  };
  int32_t m = from;
  for (; m + 8 <= to; m += 8) {
    __m128i e0, e1, o0, o1;
    sums(in + m + t.even_first, e01, e23, &e0, &e1);
    sums(in + m + t.odd_first, o01, o23, &o0, &o1);
    store(e0, o0, out + 2 * m);
    store(e1, o1, out + 2 * m + 8);
  }
  // The loads still fetch eight pairs' worth, so they can reach four samples past the line's end;
  // those lanes land in the unused half.
  for (; m + 4 <= to; m += 4) {
    __m128i e, o, unused;
    sums(in + m + t.even_first, e01, e23, &e, &unused);
    sums(in + m + t.odd_first, o01, o23, &o, &unused);
    store(e, o, out + 2 * m);
  }
  return m;
}

TV3_CHROMA_AVX2 inline __m256i ChromaWeightsAvx2(const int16_t* w, int a) {
  return _mm256_set1_epi32(int32_t(uint16_t(w[a])) | (int32_t(uint16_t(w[a + 1])) << 16));
}

// Four taps of sixteen pairs' outputs: the low halves of each 128-bit lane give pairs 0-3 and
// 8-11 (`first`), the high halves 4-7 and 12-15 (`second`).
TV3_CHROMA_AVX2 inline void ChromaSumsAvx2(const int16_t* s, __m256i w01, __m256i w23,
                                           __m256i* first, __m256i* second) {
  const __m256i a = _mm256_loadu_si256(reinterpret_cast<const __m256i*>(s));
  const __m256i b = _mm256_loadu_si256(reinterpret_cast<const __m256i*>(s + 1));
  const __m256i c = _mm256_loadu_si256(reinterpret_cast<const __m256i*>(s + 2));
  const __m256i d = _mm256_loadu_si256(reinterpret_cast<const __m256i*>(s + 3));
  *first = _mm256_srai_epi32(_mm256_add_epi32(_mm256_madd_epi16(_mm256_unpacklo_epi16(a, b), w01),
                                              _mm256_madd_epi16(_mm256_unpacklo_epi16(c, d), w23)),
                             7);
  *second = _mm256_srai_epi32(_mm256_add_epi32(_mm256_madd_epi16(_mm256_unpackhi_epi16(a, b), w01),
                                               _mm256_madd_epi16(_mm256_unpackhi_epi16(c, d), w23)),
                              7);
}

// Pairs [from, to) sixteen at a time, the last sixteen ending at `to` (redoing some pairs, to
// the same values); returns where it stopped: `from` where there are fewer than sixteen.
TV3_CHROMA_AVX2 int32_t ChromaAvx2(const ChromaUpTaps& t, const int16_t* in, int16_t* out,
                                   int32_t from, int32_t to) {
  if (to - from < 16) return from;
  const __m256i e01 = ChromaWeightsAvx2(t.even_weights, 0);
  const __m256i e23 = ChromaWeightsAvx2(t.even_weights, 2);
  const __m256i o01 = ChromaWeightsAvx2(t.odd_weights, 0);
  const __m256i o23 = ChromaWeightsAvx2(t.odd_weights, 2);
  // The last step is pulled back to end at `to`: for pairs 0 to 40 the blocks start at 0, 16 and
  // 24. Redoing pairs gives equal values only while in and out do not overlap.
  for (int32_t m = from; m < to; m = std::min(m + 16, to)) {
    if (m + 16 > to) m = to - 16;
    __m256i e0, e1, o0, o1;
    ChromaSumsAvx2(in + m + t.even_first, e01, e23, &e0, &e1);
    ChromaSumsAvx2(in + m + t.odd_first, o01, o23, &o0, &o1);
    // Each lane's outputs in order (pairs 0-3 | 8-11, and 4-7 | 12-15), saturated to 16 bits
    // as the SSE2 form does, then the lanes put back in pixel order.
    const __m256i x =
        _mm256_packs_epi32(_mm256_unpacklo_epi32(e0, o0), _mm256_unpackhi_epi32(e0, o0));
    const __m256i y =
        _mm256_packs_epi32(_mm256_unpacklo_epi32(e1, o1), _mm256_unpackhi_epi32(e1, o1));
    _mm256_storeu_si256(reinterpret_cast<__m256i*>(out + 2 * m),
                        _mm256_permute2x128_si256(x, y, 0x20));
    _mm256_storeu_si256(reinterpret_cast<__m256i*>(out + 2 * m + 16),
                        _mm256_permute2x128_si256(x, y, 0x31));
  }
  return to;
}
#endif

}  // namespace

bool ChromaUpFormAvailable(ChromaUpForm form) {
#ifdef TV3_CHROMA_X86
  if (form == ChromaUpForm::kAvx2) {
    // Asked of the processor once and kept.
    static const bool avx2 = [] {
      __builtin_cpu_init();
      return __builtin_cpu_supports("avx2") != 0;
    }();
    return avx2;
  }
  // SSE2 is part of the x86-64 baseline, so it needs no check at run time.
  return true;
#else
  return form == ChromaUpForm::kPlain;
#endif
}

ChromaUpForm BestChromaUpForm() {
  for (ChromaUpForm f : {ChromaUpForm::kAvx2, ChromaUpForm::kSse2})
    if (ChromaUpFormAvailable(f)) return f;
  return ChromaUpForm::kPlain;
}

void ChromaUpLine(const ChromaUpTaps& t, const int16_t* in, int16_t* out, ChromaUpForm form) {
#ifdef TV3_CHROMA_X86
  if (form != ChromaUpForm::kPlain && t.pair_end > t.pair_begin) {
    ChromaEdgesSse2(t, in, out, 0, 2 * t.pair_begin);
    // Each stage starts where the one before stopped. AVX2 does the whole run or, below sixteen
    // pairs, none of it; SSE2 leaves at most three pairs, which the edge form finishes together
    // with the right edge.
    int32_t stop = t.pair_begin;
    if (form == ChromaUpForm::kAvx2) stop = ChromaAvx2(t, in, out, stop, t.pair_end);
    stop = ChromaSse2(t, in, out, stop, t.pair_end);
    ChromaEdgesSse2(t, in, out, 2 * stop, t.out);
    return;
  }
#endif
  (void)form;
  ChromaPlain(t, in, out, 0, t.out);
}

bool Pack411::Init(int32_t width, int align, ChromaUpForm form) {
  // Stays 0 if setup fails, and Line then packs no pixels.
  width_ = 0;
  if (!ChromaUpFormAvailable(form)) return false;
  // One chroma sample covers four pixels, and the filter doubles that to one per two: width 720
  // gives 180 in and 360 out.
  if (width < 16 || width % 4) return false;
  if (!taps_.Build(width / 4, width / 2, align)) return false;
  // Room for the vector loads that run past the last chroma sample, by up to seven samples in the
  // edge form.
  const size_t pad = 16;
  cb_.assign(size_t(width / 4) + pad, 0);
  cr_.assign(size_t(width / 4) + pad, 0);
  up_cb_.assign(size_t(width / 2) + pad, 0);
  up_cr_.assign(size_t(width / 2) + pad, 0);
  width_ = width, form_ = form;
  return true;
}

void Pack411::Line(const uint8_t* y, const uint8_t* cb, const uint8_t* cr, bool nearest,
                   uint8_t* out) {
  const int32_t n = width_ / 4, pairs = width_ / 2;
  int32_t k = 0;
#ifdef TV3_CHROMA_X86
  if (form_ != ChromaUpForm::kPlain)
    for (const __m128i zero = _mm_setzero_si128(); k + 8 <= n; k += 8) {
      const auto widen = [&](const uint8_t* s) {
        return _mm_unpacklo_epi8(_mm_loadl_epi64(reinterpret_cast<const __m128i*>(s)), zero);
      };
      _mm_storeu_si128(reinterpret_cast<__m128i*>(cb_.data() + k), widen(cb + k));
      _mm_storeu_si128(reinterpret_cast<__m128i*>(cr_.data() + k), widen(cr + k));
    }
#endif
  for (; k < n; ++k) cb_[k] = cb[k], cr_[k] = cr[k];
  ChromaUpLine(taps_, cb_.data(), up_cb_.data(), form_);
  ChromaUpLine(taps_, cr_.data(), up_cr_.data(), form_);
  // Half of the 128 scale rounds to nearest; 0 rounds down.
  const int round = nearest ? 64 : 0;
  int32_t i = 0;
#ifdef TV3_CHROMA_X86
  if (form_ != ChromaUpForm::kPlain) {
    const __m128i add = _mm_set1_epi16(int16_t(round));
    const auto bytes = [&](const int16_t* s) {
      const __m128i a = _mm_loadu_si128(reinterpret_cast<const __m128i*>(s));
      // The saturating add keeps 32767 + 64 from wrapping negative, so it still gives 255; the
      // pack then turns negative values into 0, as the clamp in the scalar loop does.
      const __m128i shifted = _mm_srai_epi16(_mm_adds_epi16(a, add), 7);
      return _mm_packus_epi16(shifted, shifted);
    };
    for (; i + 8 <= pairs; i += 8) {
      const __m128i luma = _mm_loadu_si128(reinterpret_cast<const __m128i*>(y + 2 * i));
      StorePacked422x16(luma, bytes(up_cb_.data() + i), bytes(up_cr_.data() + i), false,
                        out + 4 * i);
    }
  }
#endif
  // The pairs left over, four bytes for two pixels: luma, Cb, luma, Cr.
  for (; i < pairs; ++i) {
    const auto byte = [&](int32_t v) { return uint8_t(std::clamp((v + round) >> 7, 0, 255)); };
    out[4 * i] = y[2 * i];
    out[4 * i + 1] = byte(up_cb_[i]);
    out[4 * i + 2] = y[2 * i + 1];
    out[4 * i + 3] = byte(up_cr_[i]);
  }
}

}  // namespace platform
