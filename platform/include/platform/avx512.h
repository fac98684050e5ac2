// Code for AVX-512 (F and BW, with AVX2), built with target attributes and chosen at run time.
#pragma once

// GCC 12's AVX-512 headers pass an undefined vector as the unused source of the unmasked
// forms, and it warns about that vector at every use: code between these marks is spared.
#if defined(__GNUC__) && !defined(__clang__)
#define TV3_AVX512_CODE_BEGIN                                                                \
  _Pragma("GCC diagnostic push") _Pragma("GCC diagnostic ignored \"-Wmaybe-uninitialized\"") \
      _Pragma("GCC diagnostic ignored \"-Wuninitialized\"")
#define TV3_AVX512_CODE_END _Pragma("GCC diagnostic pop")
#else
#define TV3_AVX512_CODE_BEGIN
#define TV3_AVX512_CODE_END
#endif

#define TV3_AVX512_TARGET __attribute__((target("avx2,avx512f,avx512bw")))

namespace platform {

// Whether this processor runs that code.
inline bool HasAvx512() {
#if defined(__x86_64__) || defined(__i386__)
  static const bool has = __builtin_cpu_supports("avx2") && __builtin_cpu_supports("avx512f") &&
                          __builtin_cpu_supports("avx512bw");
  return has;
#else
  return false;
#endif
}

}  // namespace platform
