// Image buffers for the kernel tests: rows with padding that is filled with a marker, so a
// kernel writing past its row shows up.
#pragma once

#include <cstdint>
#include <random>
#include <vector>

namespace kvttest {

inline constexpr uint8_t kMarker = 0xA5;

struct Buffer {
  int width = 0, height = 0, bytesPerPixel = 0, stride = 0, rowBytes = 0;
  std::vector<uint8_t> data;

  // YUY2 rows hold whole pairs. `slack` bytes follow the last row.
  Buffer(int w, int h, int bpp, int pad, bool pairs = false, int slack = 64)
      : width(w), height(h), bytesPerPixel(bpp) {
    rowBytes = pairs ? 4 * ((w + 1) / 2) : w * bpp;
    stride = rowBytes + pad;
    data.assign(static_cast<size_t>(stride) * h + slack, kMarker);
  }
  uint8_t* bits() { return data.data(); }
  const uint8_t* bits() const { return data.data(); }
  uint8_t* row(int y) { return data.data() + static_cast<size_t>(stride) * y; }
  const uint8_t* row(int y) const { return data.data() + static_cast<size_t>(stride) * y; }

  void Randomise(uint32_t seed) {
    std::mt19937 rng(seed);
    for (int y = 0; y < height; ++y)
      for (int x = 0; x < rowBytes; ++x) row(y)[x] = static_cast<uint8_t>(rng());
  }
  // True when nothing outside the rows was touched.
  bool PaddingIntact() const {
    for (int y = 0; y < height; ++y)
      for (int x = rowBytes; x < stride; ++x)
        if (row(y)[x] != kMarker) return false;
    for (size_t i = static_cast<size_t>(stride) * height; i < data.size(); ++i)
      if (data[i] != kMarker) return false;
    return true;
  }
};

}  // namespace kvttest
