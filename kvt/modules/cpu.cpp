// Processor detection: the instruction-set level and the vendor's table set.
#include <cstring>

#include "kvt/kvt.h"

#if defined(__x86_64__) || defined(__i386__)
#include <cpuid.h>
#endif

void KvtGetCpuVendor(int* level, int* tableSet, char* vendor) {
  char text[13] = "UnknownVendr";
#if defined(__x86_64__) || defined(__i386__)
  unsigned a = 0, b = 0, c = 0, d = 0;
  // Zero when the processor has no CPUID (tested through the ID flag on 32-bit builds).
  if (__get_cpuid_max(0, nullptr) != 0) {
    __cpuid(0, a, b, c, d);
    std::memcpy(text, &b, 4);
    std::memcpy(text + 4, &d, 4);
    std::memcpy(text + 8, &c, 4);
    text[12] = 0;
    unsigned features = 0;
    if (a >= 1) {
      __cpuid(1, a, b, c, d);
      features = d;
    }
    const bool amd = std::strcmp(text, "AuthenticAMD") == 0;
    // AMD reports its MMX extensions among the extended features.
    if (amd && static_cast<unsigned>(__get_cpuid_max(0x80000000u, nullptr)) >= 0x80000001u) {
      __cpuid(0x80000001u, a, b, c, d);
      features |= d;
    }
    if (level) {
      if (features & (1u << 26))
        *level = 4;
      else if (features & (1u << 25))
        *level = 3;
      else if (features & (1u << 22))
        *level = 2;
      else if (features & (1u << 23))
        *level = 1;
    }
    if (tableSet) *tableSet = std::strcmp(text, "GenuineIntel") == 0 ? 1 : amd ? 2 : 0;
  }
#else
  (void)level;
  (void)tableSet;
#endif
  if (vendor) std::memcpy(vendor, text, sizeof text);
}
