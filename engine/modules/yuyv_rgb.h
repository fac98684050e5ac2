// Packed 4:2:2 into packed BGR of the same size, giving the bytes of libswscale's exact
// conversion (bicubic, accurate rounding, chroma interpolated to every pixel) line by line:
// its chroma filter is built the way libswscale builds it, and the conversion of each pixel
// follows its fixed-point steps, including where they wrap. A converter is only used where a
// probe picture converted both ways agrees (`Init`).
#pragma once

#include <cstddef>
#include <cstdint>
#include <vector>

namespace vntkrnl::detail {

// How each output pixel's chroma is made from the line's chroma samples: `taps` weights from
// sample `first[i]`, in units of 1/16384.
struct ChromaUpTaps {
  int32_t in = 0, out = 0, taps = 0;
  std::vector<int32_t> first;
  std::vector<int16_t> weights;  // out x taps
  // Where the inner outputs repeat in pairs of four taps each: pair m (outputs 2m and 2m+1)
  // for m in [pair_begin, pair_end) reads from m + even_first and m + odd_first.
  int32_t pair_begin = 0, pair_end = 0, even_first = 0, odd_first = 0;
  int16_t even_weights[4] = {}, odd_weights[4] = {};
  // Bicubic (B 0, C 0.6) from `in` samples to `out` (at least as many), chroma centred the
  // way libswscale places 4:2:2 chroma against full-width chroma; `align` is the filter
  // length's multiple libswscale pads to on this processor.
  bool Build(int32_t in_size, int32_t out_size, int align);
};

// The fixed-point conversion coefficients of a Y'CbCr matrix in studio range.
struct YuvRgbCoefficients {
  int32_t y_offset = 0, y = 0, v_r = 0, v_g = 0, u_g = 0, u_b = 0;
  // From libswscale's table for the matrix (`sws_getCoefficients`).
  void Build(const int table[4]);
};

enum class YuyvRgbForm { kPlain, kSse2 };
YuyvRgbForm BestYuyvRgbForm();

class YuyvToBgr24 {
 public:
  // False where the width is odd or too small, or where the probe differs from libswscale's
  // conversion with `sws_space` (SWS_CS_*) as the matrix.
  bool Init(int32_t width, int sws_space, YuyvRgbForm form = BestYuyvRgbForm());
  // Scratch lines of one caller.
  struct Work {
    std::vector<int16_t> u, v, cu, cv;
    std::vector<uint8_t> planes;
  };
  void Lines(const uint8_t* in, ptrdiff_t in_stride, uint8_t* out, ptrdiff_t out_stride,
             int32_t lines, Work* work) const;

 private:
  void Line(const uint8_t* in, uint8_t* out, Work* work) const;
  int32_t width_ = 0;
  YuyvRgbForm form_ = YuyvRgbForm::kPlain;
  ChromaUpTaps taps_;
  YuvRgbCoefficients k_;
};

}  // namespace vntkrnl::detail
