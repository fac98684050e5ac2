// Overlaps of source and target pixels on one axis for area averaging. On a grid of
// src x dst units, source pixel i spans [i*dst, (i+1)*dst) and target pixel t spans
// [t*src, (t+1)*src); a target pixel's overlaps add up to src units.
#pragma once

#include <cstdint>
#include <vector>

namespace kvt::detail {

struct AxisMap {
  struct Tap {
    int index;        // source pixel
    uint32_t weight;  // overlap in units
  };
  std::vector<int> first;  // per target pixel, its first tap; one extra at the end
  std::vector<Tap> taps;

  AxisMap(int src, int dst) {
    first.reserve(dst + 1);
    const int64_t s = src, d = dst;
    for (int64_t t = 0; t < d; ++t) {
      first.push_back(static_cast<int>(taps.size()));
      const int64_t lo = t * s, hi = lo + s;
      for (int64_t i = lo / d; i < s && i * d < hi; ++i) {
        const int64_t a = std::max(lo, i * d), b = std::min(hi, (i + 1) * d);
        if (b > a) taps.push_back({static_cast<int>(i), static_cast<uint32_t>(b - a)});
      }
    }
    first.push_back(static_cast<int>(taps.size()));
  }
  int begin(int t) const { return first[t]; }
  int end(int t) const { return first[t + 1]; }
};

}  // namespace kvt::detail
