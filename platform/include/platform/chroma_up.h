// Chroma lines upsampled across the way libswscale's bicubic scaler does it (B 0, C 0.6),
// to the 15-bit samples its horizontal scaler makes: the filter is built with its integer
// steps (weights, their trimming, the edges, the rounding with the error carried on), so the
// kernels that follow libswscale's later steps give its bytes.
#pragma once

#include <cstdint>
#include <vector>

namespace platform {

// How each output pixel's chroma is made from the line's chroma samples: `taps` weights from
// sample `first[i]`, in units of 1/16384.
struct ChromaUpTaps {
  int32_t in = 0, out = 0, taps = 0;
  std::vector<int32_t> first;
  std::vector<int16_t> weights;   // out x taps
  std::vector<int16_t> weights8;  // out x 8: the same, zero past `taps`, for the vector edges
  // Where the inner outputs repeat in pairs of four taps each: pair m (outputs 2m and 2m+1)
  // for m in [pair_begin, pair_end) reads from m + even_first and m + odd_first.
  int32_t pair_begin = 0, pair_end = 0, even_first = 0, odd_first = 0;
  int16_t even_weights[4] = {}, odd_weights[4] = {};
  // Bicubic (B 0, C 0.6) from `in` samples to `out` (at least as many), sited as libswscale
  // sites chroma by default where it doubles (4:2:2 to every pixel, 4:1:1 to 4:2:2); `align`
  // is the filter length's multiple libswscale pads to on this processor.
  bool Build(int32_t in_size, int32_t out_size, int align);
};

// The forms of the line kernels: plain (the reference), and vectorised for the inner pairs.
enum class ChromaUpForm { kPlain, kSse2, kAvx2 };
bool ChromaUpFormAvailable(ChromaUpForm form);
ChromaUpForm BestChromaUpForm();

// out[i] for i < taps.out: the sum of output i's weighted samples >> 7, at most 32767. `in`
// holds taps.in samples and stays readable 16 samples past them.
void ChromaUpLine(const ChromaUpTaps& taps, const int16_t* in, int16_t* out, ChromaUpForm form);

// Planar 4:1:1 lines into packed 4:2:2 (Y0 Cb Y1 Cr) as libswscale's bicubic scaler makes
// them: chroma doubled through the filter above, then each sample rounded to 8 bits, down
// (its vector packing) or to nearest (its plain packing, which it keeps for a picture's last
// two lines).
class Pack411 {
 public:
  // False where `width` is not a multiple of four, the form is not available or the filter
  // cannot be built.
  bool Init(int32_t width, int align, ChromaUpForm form);
  // One line (not from two threads at once: the scratch lines are the object's).
  void Line(const uint8_t* y, const uint8_t* cb, const uint8_t* cr, bool nearest, uint8_t* out);

 private:
  int32_t width_ = 0;
  ChromaUpForm form_ = ChromaUpForm::kPlain;
  ChromaUpTaps taps_;
  std::vector<int16_t> cb_, cr_, up_cb_, up_cr_;
};

}  // namespace platform
