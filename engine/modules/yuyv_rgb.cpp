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
#define TV3_YUYV_SSSE3 __attribute__((target("ssse3")))
#endif

namespace vntkrnl::detail {

namespace {

constexpr int32_t kChromaUnit = 1 << 14;   // the weights' unit
constexpr int32_t kChromaZero = 128 << 7;  // chroma zero in the 15-bit samples
constexpr int kMaxChromaTaps = 8;

int64_t ChromaRoundedDiv(int64_t a, int64_t b) {
  return (a >= 0 ? a + (b >> 1) : a - (b >> 1)) / b;
}

int16_t CoefficientRound(int64_t f) {
  const int64_t r = (f + (1 << 15)) >> 16;
  return static_cast<int16_t>(std::clamp<int64_t>(r, -32768, 32767));
}

// One 8-bit result from a 30-bit fixed-point value that may have wrapped below zero.
inline uint8_t RgbChannel(uint32_t x) {
  const int32_t s = static_cast<int32_t>(x);
  if (s < 0) return 0;
  if (s >= (1 << 30)) return 255;
  return static_cast<uint8_t>(s >> 22);
}

}  // namespace

bool ChromaUpTaps::Build(int32_t in_size, int32_t out_size, int align) {
  if (in_size < 3 || out_size < in_size || align < 1 || (align & (align - 1))) return false;
  const int64_t inc = ((int64_t(in_size) << 16) + (out_size >> 1)) / out_size;
  if (inc > (1 << 16)) return false;
  // The filter's own unit: 2^54 where no more than twice as many samples go in as come out.
  const int64_t unit = int64_t(1) << 54;
  const double cut = 0.002 * double(unit);
  int size = std::max(std::min(5, in_size - 2), 1);
  constexpr int64_t kPos = 128;  // both chroma sitings, in 1/256 of a sample from the left edge
  int64_t x = ((kPos * inc) >> 7) - ((kPos * 0x10000) >> 7);
  const int64_t c = static_cast<int64_t>(0.6 * (1 << 24)), one24 = int64_t(1) << 24;
  std::vector<int64_t> f(static_cast<size_t>(out_size) * size);
  std::vector<int32_t> pos(static_cast<size_t>(out_size));
  for (int32_t i = 0; i < out_size; ++i) {
    int64_t xx = (x - int64_t(size - 2) * (1 << 16)) / (1 << 17);
    pos[i] = static_cast<int32_t>(xx);
    for (int j = 0; j < size; ++j, ++xx) {
      const int64_t d = std::llabs(xx * (1 << 17) - x) << 13;
      int64_t w = 0;
      if (d < (int64_t(1) << 31)) {
        const int64_t dd = (d * d) >> 30, ddd = (dd * d) >> 30;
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
    sum = 0;
    for (int j = size - 1; j > 0; --j) {
      sum += std::llabs(row[j]);
      if (double(sum) > cut) break;
      --n;
    }
    needed = std::max(needed, n);
  }
  const int length = (needed + align - 1) & ~(align - 1);
  if (length > kMaxChromaTaps) return false;
  std::vector<int64_t> g(static_cast<size_t>(out_size) * length);
  for (int32_t i = 0; i < out_size; ++i)
    for (int j = 0; j < length && j < size; ++j)
      g[size_t(i) * length + j] = f[size_t(i) * size + j];
  // At the edges, the weights of samples outside the line go to the line's first or last.
  for (int32_t i = 0; i < out_size; ++i) {
    int64_t* row = g.data() + size_t(i) * length;
    if (pos[i] < 0) {
      for (int j = 1; j < length; ++j) {
        const int left = std::max(j + pos[i], 0);
        row[left] += row[j];
        row[j] = 0;
      }
      pos[i] = 0;
    }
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
  // The inner pairs that repeat the middle pair's taps (four at most).
  pair_begin = pair_end = 0;
  const int32_t pairs = out_size / 2;
  if (pairs < 1) return true;
  const int32_t mid = pairs / 2;
  const auto row = [&](int32_t i) { return weights.data() + size_t(i) * length; };
  for (int j = 4; j < length; ++j)
    if (row(2 * mid)[j] || row(2 * mid + 1)[j]) return true;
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
  pair_begin = mid, pair_end = mid + 1;
  while (pair_begin > 0 && same(pair_begin - 1)) --pair_begin;
  while (pair_end < pairs && same(pair_end)) ++pair_end;
  return true;
}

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

YuyvRgbForm BestYuyvRgbForm() {
#ifdef TV3_YUYV_X86
  return YuyvRgbForm::kSse2;
#else
  return YuyvRgbForm::kPlain;
#endif
}

namespace {

// The chroma of one line at every pixel, as 15-bit samples less the zero.
void ChromaPlain(const ChromaUpTaps& t, const int16_t* in, int16_t* out, int32_t from, int32_t to) {
  for (int32_t i = from; i < to; ++i) {
    const int16_t* w = t.weights.data() + size_t(i) * t.taps;
    const int16_t* s = in + t.first[i];
    int32_t sum = 0;
    for (int j = 0; j < t.taps; ++j) sum += w[j] * s[j];
    out[i] = static_cast<int16_t>(std::min(sum >> 7, 32767) - kChromaZero);
  }
}

void RgbPlain(const YuvRgbCoefficients& k, const uint8_t* yuyv, const int16_t* cu,
              const int16_t* cv, int32_t from, int32_t to, uint8_t* b, uint8_t* g, uint8_t* r) {
  const uint32_t base = (1u << 21) - uint32_t(k.y_offset) * uint32_t(k.y);
  for (int32_t i = from; i < to; ++i) {
    const uint32_t y = ((uint32_t(yuyv[2 * i]) * uint32_t(k.y)) << 9) + base;
    const int32_t u = cu[i], v = cv[i];
    r[i] = RgbChannel(y + (uint32_t(v * k.v_r) << 2));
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
// Pairs [from, to) of outputs, four pairs at a time; returns where it stopped.
int32_t ChromaSse2(const ChromaUpTaps& t, const int16_t* in, int16_t* out, int32_t from,
                   int32_t to) {
  const auto weights = [](const int16_t* w, int a) {
    return _mm_set1_epi32(int32_t(uint16_t(w[a])) | (int32_t(uint16_t(w[a + 1])) << 16));
  };
  const __m128i e01 = weights(t.even_weights, 0), e23 = weights(t.even_weights, 2);
  const __m128i o01 = weights(t.odd_weights, 0), o23 = weights(t.odd_weights, 2);
  const __m128i half = _mm_set1_epi16(int16_t(kChromaZero));
  const auto sums = [&](const int16_t* s, __m128i w01, __m128i w23) {
    const __m128i a = _mm_loadu_si128(reinterpret_cast<const __m128i*>(s));
    const __m128i b = _mm_loadu_si128(reinterpret_cast<const __m128i*>(s + 1));
    const __m128i c = _mm_loadu_si128(reinterpret_cast<const __m128i*>(s + 2));
    const __m128i d = _mm_loadu_si128(reinterpret_cast<const __m128i*>(s + 3));
    const __m128i lo = _mm_madd_epi16(_mm_unpacklo_epi16(a, b), w01);
    const __m128i hi = _mm_madd_epi16(_mm_unpacklo_epi16(c, d), w23);
    return _mm_srai_epi32(_mm_add_epi32(lo, hi), 7);
  };
  int32_t m = from;
  for (; m + 4 <= to; m += 4) {
    const __m128i e = sums(in + m + t.even_first, e01, e23);
    const __m128i o = sums(in + m + t.odd_first, o01, o23);
    // Saturating to 16 bits is the upper clip; no sum of 8-bit samples reaches the lower.
    const __m128i both = _mm_packs_epi32(_mm_unpacklo_epi32(e, o), _mm_unpackhi_epi32(e, o));
    _mm_storeu_si128(reinterpret_cast<__m128i*>(out + 2 * m), _mm_sub_epi16(both, half));
  }
  return m;
}

// Eight pixels of one channel: (y + chroma x 4) >> 22, clipped to 0..255 (as 16-bit lanes).
inline __m128i RgbChannelSse2(__m128i y_lo, __m128i y_hi, __m128i c_lo, __m128i c_hi) {
  const __m128i lo = _mm_srai_epi32(_mm_add_epi32(y_lo, _mm_slli_epi32(c_lo, 2)), 22);
  const __m128i hi = _mm_srai_epi32(_mm_add_epi32(y_hi, _mm_slli_epi32(c_hi, 2)), 22);
  return _mm_packs_epi32(lo, hi);
}

// 16 pixels at a time; returns where it stopped.
int32_t RgbSse2(const YuvRgbCoefficients& k, const uint8_t* yuyv, const int16_t* cu,
                const int16_t* cv, int32_t count, uint8_t* b, uint8_t* g, uint8_t* r) {
  const __m128i low = _mm_set1_epi16(0x00ff), yk = _mm_set1_epi16(int16_t(k.y));
  const __m128i base = _mm_set1_epi32(int32_t((1u << 21) - uint32_t(k.y_offset) * uint32_t(k.y)));
  const auto pair = [](int32_t a, int32_t b) {
    return _mm_set1_epi32(int32_t(uint16_t(a)) | (int32_t(uint16_t(b)) << 16));
  };
  const __m128i kr = pair(k.v_r, 0), kg = pair(k.v_g, k.u_g), kb = pair(0, k.u_b);
  int32_t i = 0;
  for (; i + 16 <= count; i += 16) {
    __m128i out_b[2], out_g[2], out_r[2];
    for (int h = 0; h < 2; ++h) {
      const int32_t at = i + 8 * h;
      const __m128i px = _mm_loadu_si128(reinterpret_cast<const __m128i*>(yuyv + 2 * at));
      const __m128i y = _mm_and_si128(px, low);
      const __m128i ml = _mm_mullo_epi16(y, yk), mh = _mm_mulhi_epi16(y, yk);
      const __m128i y_lo = _mm_add_epi32(_mm_slli_epi32(_mm_unpacklo_epi16(ml, mh), 9), base);
      const __m128i y_hi = _mm_add_epi32(_mm_slli_epi32(_mm_unpackhi_epi16(ml, mh), 9), base);
      const __m128i u = _mm_loadu_si128(reinterpret_cast<const __m128i*>(cu + at));
      const __m128i v = _mm_loadu_si128(reinterpret_cast<const __m128i*>(cv + at));
      const __m128i vu_lo = _mm_unpacklo_epi16(v, u), vu_hi = _mm_unpackhi_epi16(v, u);
      out_r[h] = RgbChannelSse2(y_lo, y_hi, _mm_madd_epi16(vu_lo, kr), _mm_madd_epi16(vu_hi, kr));
      out_g[h] = RgbChannelSse2(y_lo, y_hi, _mm_madd_epi16(vu_lo, kg), _mm_madd_epi16(vu_hi, kg));
      out_b[h] = RgbChannelSse2(y_lo, y_hi, _mm_madd_epi16(vu_lo, kb), _mm_madd_epi16(vu_hi, kb));
    }
    // Saturating to bytes clips what wrapped below zero to 0 and what passed 2^30 to 255.
    _mm_storeu_si128(reinterpret_cast<__m128i*>(b + i), _mm_packus_epi16(out_b[0], out_b[1]));
    _mm_storeu_si128(reinterpret_cast<__m128i*>(g + i), _mm_packus_epi16(out_g[0], out_g[1]));
    _mm_storeu_si128(reinterpret_cast<__m128i*>(r + i), _mm_packus_epi16(out_r[0], out_r[1]));
  }
  return i;
}

bool HaveSsse3() {
  static const bool have = (av_get_cpu_flags() & AV_CPU_FLAG_SSSE3) != 0;
  return have;
}

// 16 pixels at a time into 48 bytes; returns where it stopped.
TV3_YUYV_SSSE3 int32_t PackSsse3(const uint8_t* b, const uint8_t* g, const uint8_t* r,
                                 int32_t count, uint8_t* out) {
  alignas(16) static const auto masks = [] {
    struct {
      uint8_t m[3][3][16];  // [output block][channel][byte]
    } t{};
    for (int blk = 0; blk < 3; ++blk)
      for (int ch = 0; ch < 3; ++ch)
        for (int k = 0; k < 16; ++k) {
          const int at = 16 * blk + k;
          t.m[blk][ch][k] = at % 3 == ch ? uint8_t(at / 3) : 0x80;
        }
    return t;
  }();
  const auto mask = [&](int blk, int ch) {
    return _mm_load_si128(reinterpret_cast<const __m128i*>(masks.m[blk][ch]));
  };
  int32_t i = 0;
  for (; i + 16 <= count; i += 16) {
    const __m128i vb = _mm_loadu_si128(reinterpret_cast<const __m128i*>(b + i));
    const __m128i vg = _mm_loadu_si128(reinterpret_cast<const __m128i*>(g + i));
    const __m128i vr = _mm_loadu_si128(reinterpret_cast<const __m128i*>(r + i));
    for (int blk = 0; blk < 3; ++blk) {
      const __m128i o = _mm_or_si128(
          _mm_or_si128(_mm_shuffle_epi8(vb, mask(blk, 0)), _mm_shuffle_epi8(vg, mask(blk, 1))),
          _mm_shuffle_epi8(vr, mask(blk, 2)));
      _mm_storeu_si128(reinterpret_cast<__m128i*>(out + 3 * i + 16 * blk), o);
    }
  }
  return i;
}
#endif

}  // namespace

bool YuyvToBgr24::Init(int32_t width, int sws_space, YuyvRgbForm form) {
  width_ = 0;
  if (width < 8 || width % 2) return false;
  // libswscale pads its filters to four taps where it has x86 vector scalers.
  const int align = (av_get_cpu_flags() & AV_CPU_FLAG_MMX) ? 4 : 1;
  if (!taps_.Build(width / 2, width, align)) return false;
  k_.Build(sws_getCoefficients(sws_space));
  form_ = form;
  width_ = width;
  // The probe: a picture of every kind of value, through both.
  constexpr int kLines = 4;
  std::vector<uint8_t> in(size_t(width) * 2 * kLines), ours(size_t(width) * 3 * kLines),
      theirs(ours.size());
  uint32_t seed = 0x9e3779b9u ^ uint32_t(width);
  for (size_t i = 0; i < in.size(); ++i) {
    seed = seed * 1664525u + 1013904223u;
    const uint8_t noise = uint8_t(seed >> 24);
    // Lines of noise, of extremes and of a ramp: the ramp's edges are where chroma overshoots.
    const size_t line = i / (size_t(width) * 2);
    in[i] = line == 0   ? noise
            : line == 1 ? ((noise & 1) ? 255 : 0)
            : line == 2 ? uint8_t(i * 7)
                        : noise | 0xc0;
  }
  SwsContext* c = sws_getContext(width, kLines, AV_PIX_FMT_YUYV422, width, kLines, AV_PIX_FMT_BGR24,
                                 SWS_BICUBIC | SWS_ACCURATE_RND | SWS_FULL_CHR_H_INT, nullptr,
                                 nullptr, nullptr);
  bool same = false;
  if (c) {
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
  for (int32_t k = 0; k < n; ++k) u[k] = in[4 * k + 1], v[k] = in[4 * k + 3];
  int16_t* cu = w->cu.data();
  int16_t* cv = w->cv.data();
  uint8_t* b = w->planes.data();
  uint8_t* g = b + width_ + 16;
  uint8_t* r = g + width_ + 16;
  int32_t done = 0;
#ifdef TV3_YUYV_X86
  if (form_ == YuyvRgbForm::kSse2 && taps_.pair_end > taps_.pair_begin) {
    ChromaPlain(taps_, u, cu, 0, 2 * taps_.pair_begin);
    ChromaPlain(taps_, v, cv, 0, 2 * taps_.pair_begin);
    const int32_t stop = ChromaSse2(taps_, u, cu, taps_.pair_begin, taps_.pair_end);
    ChromaSse2(taps_, v, cv, taps_.pair_begin, taps_.pair_end);
    ChromaPlain(taps_, u, cu, 2 * stop, width_);
    ChromaPlain(taps_, v, cv, 2 * stop, width_);
  } else
#endif
  {
    ChromaPlain(taps_, u, cu, 0, width_);
    ChromaPlain(taps_, v, cv, 0, width_);
  }
#ifdef TV3_YUYV_X86
  if (form_ == YuyvRgbForm::kSse2) done = RgbSse2(k_, in, cu, cv, width_, b, g, r);
#endif
  RgbPlain(k_, in, cu, cv, done, width_, b, g, r);
  done = 0;
#ifdef TV3_YUYV_X86
  if (form_ == YuyvRgbForm::kSse2 && HaveSsse3()) done = PackSsse3(b, g, r, width_, out);
#endif
  PackPlain(b, g, r, done, width_, out);
}

}  // namespace vntkrnl::detail
