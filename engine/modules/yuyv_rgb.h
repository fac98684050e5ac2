// Packed 4:2:2 into packed BGR of the same size, giving the bytes of libswscale's exact
// conversion (bicubic, accurate rounding, chroma interpolated to every pixel) line by line:
// its chroma filter is built the way libswscale builds it, and the conversion of each pixel
// follows its fixed-point steps, including where they wrap. A converter is only used where a
// probe picture converted both ways agrees (`Init`).
#pragma once

#include <cstddef>
#include <cstdint>
#include <vector>

#include "platform/chroma_up.h"

namespace vntkrnl::detail {

// The fixed-point conversion coefficients of a Y'CbCr matrix in studio range.
struct YuvRgbCoefficients {
  int32_t y_offset = 0, y = 0, v_r = 0, v_g = 0, u_g = 0, u_b = 0;
  // From libswscale's table for the matrix (`sws_getCoefficients`).
  void Build(const int table[4]);
};

// The vector forms; from SSSE3 on they lay out the BGR bytes themselves.
enum class YuyvRgbForm { kPlain, kSse2, kSsse3, kAvx2 };
bool YuyvRgbFormAvailable(YuyvRgbForm form);
YuyvRgbForm BestYuyvRgbForm();

class YuyvToBgr24 {
 public:
  // False where the width is odd or too small, the form is not available, or the probe
  // differs from libswscale's conversion with `sws_space` (SWS_CS_*) as the matrix.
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
  platform::ChromaUpTaps taps_;
  YuvRgbCoefficients k_;
};

}  // namespace vntkrnl::detail
