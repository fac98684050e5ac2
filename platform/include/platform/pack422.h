// Packed 4:2:2 pixels made from their samples, sixteen pixels a step with SSE2.
#pragma once

#include <cstdint>

#if defined(__SSE2__)
#include <emmintrin.h>

namespace platform {

// Sixteen pixels as Y0 Cb Y1 Cr (Cb Y0 Cr Y1 with chroma_first) at `out` (32 bytes), from
// sixteen luma bytes and the low eight bytes of each chroma register.
inline void StorePacked422x16(__m128i luma, __m128i cb, __m128i cr, bool chroma_first,
                              uint8_t* out) {
  const __m128i chroma = _mm_unpacklo_epi8(cb, cr);
  const __m128i lo =
      chroma_first ? _mm_unpacklo_epi8(chroma, luma) : _mm_unpacklo_epi8(luma, chroma);
  const __m128i hi =
      chroma_first ? _mm_unpackhi_epi8(chroma, luma) : _mm_unpackhi_epi8(luma, chroma);
  _mm_storeu_si128(reinterpret_cast<__m128i*>(out), lo);
  _mm_storeu_si128(reinterpret_cast<__m128i*>(out + 16), hi);
}

}  // namespace platform

#endif
