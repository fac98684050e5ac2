// Finding MPEG start code prefixes (00 00 01) in a run of bytes, sixteen positions a step.
// Compressed picture data holds a 01 byte every few hundred bytes but a start code only every
// kilobyte or two, so testing all three bytes at once beats stopping at every 01.
#pragma once

#include <cstddef>
#include <cstdint>

#if defined(__SSE2__)
#include <emmintrin.h>
#endif

namespace qvmpeg {

// Offset of the first 00 00 01 lying wholly in p[0, n), or n when there is none.
inline size_t FindStartCodePrefix(const uint8_t* p, size_t n) {
  size_t i = 0;
#if defined(__SSE2__)
  const __m128i zero = _mm_setzero_si128(), one = _mm_set1_epi8(1);
  // Each step reads p[i, i + 18).
  for (; i + 18 <= n; i += 16) {
    const __m128i c = _mm_loadu_si128(reinterpret_cast<const __m128i*>(p + i + 2));
    const int ones = _mm_movemask_epi8(_mm_cmpeq_epi8(c, one));
    if (ones == 0) continue;
    const __m128i a = _mm_loadu_si128(reinterpret_cast<const __m128i*>(p + i));
    const __m128i b = _mm_loadu_si128(reinterpret_cast<const __m128i*>(p + i + 1));
    const int zeros =
        _mm_movemask_epi8(_mm_and_si128(_mm_cmpeq_epi8(a, zero), _mm_cmpeq_epi8(b, zero)));
    const int hits = ones & zeros;
    if (hits) return i + static_cast<size_t>(__builtin_ctz(static_cast<unsigned>(hits)));
  }
#endif
  for (; i + 2 < n; ++i)
    if (p[i + 2] == 1 && p[i + 1] == 0 && p[i] == 0) return i;
  return n;
}

}  // namespace qvmpeg
