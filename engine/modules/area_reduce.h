// Reducing Y'CbCr pictures by area averaging into packed 4:2:2, for the conversion stage: the
// input lines of each output line are combined first, whole lines at a time, and only the
// output lines are then reduced across (a third of the lines for 1080i into a 480-line box).
#pragma once

#include <cstddef>
#include <cstdint>
#include <vector>

namespace vntkrnl::detail {

class MatrixChange;

// How one direction reduces: output sample j is the sum of `taps` input samples from
// `first[j]`, each weighted by how much of it the output covers, in the unit that makes every
// overlap a whole number; the weights of each output add up to `total`.
struct AreaTaps {
  int32_t in = 0, out = 0, total = 0, taps = 0;
  std::vector<int32_t> first;
  std::vector<int16_t> weights;  // out x taps, zero past an output's last input
  // The outputs repeat their taps every `block_out` outputs and `block_in` inputs; where a
  // block of at most 32 outputs reads only its first 64 inputs, `block_index` and
  // `block_weight` (taps x 32) give each output's k-th input from the block's start and its
  // weight, for the kernels that gather a block's taps from two registers. 0 otherwise.
  int32_t block_out = 0, block_in = 0;
  std::vector<int16_t> block_index, block_weight;
  // Where every output has at most four taps and each even output and the next take theirs
  // from the eight inputs from the even one's first: per group of 16 outputs, the eight
  // windows' first inputs (`pair_start`), and for each of four registers of two windows the
  // byte shuffle that lays both outputs' taps side by side (`pair_shuffle`, 32 bytes) and
  // their weights (`pair_weight`, 16), for the kernels that sum two outputs from one window.
  // Empty otherwise.
  std::vector<int32_t> pair_start;
  std::vector<uint8_t> pair_shuffle;
  std::vector<int16_t> pair_weight;
  // False where the sizes do not reduce or the unit is finer than 1/max_total of an input.
  bool Build(int32_t in_size, int32_t out_size, int32_t max_total);

 private:
  void BuildPairs();
};

// The line kernels, in their plain form (the reference) and vectorised where the processor
// has the instructions.
enum class AreaForm { kPlain, kSse2, kAvx2, kAvx512 };
bool AreaFormAvailable(AreaForm form);
AreaForm BestAreaForm();  // chosen once for this processor

// out[x] = the sum over k < n of weights[k] x lines[k][x], for x < count (16-bit sums).
void AreaDown(AreaForm form, const uint8_t* const* lines, const int16_t* weights, int n,
              int32_t count, int16_t* out);

// The average of a combined sum as a 16-bit sample with 7 fraction bits (kAreaFraction), to
// nearest: ((x << 7) + half) / n, found as ((x << 7) + half) x m >> 31, exact for every sum of
// 8-bit samples.
inline constexpr int kAreaFraction = 7;
// Where `exact_float` holds, the same quotient is also the truncation of the single-rounded
// x * scale + offset in float, for every such sum.
struct AreaDivide {
  int32_t n = 1, half = 0;
  uint32_t m = 0;
  float scale = 0, offset = 0;
  bool exact_float = false;
  bool Build(int32_t divisor);
};

// out[j] = the average of output j of `taps` from `in` (16-bit sums of `taps.in` samples,
// readable and zero up to in + taps.taps); writes taps.out rounded up to eight.
void AreaAcross(AreaForm form, const int16_t* in, const AreaTaps& taps, const AreaDivide& divide,
                int16_t* out);

// Packed 4:2:2 from those samples, each rounded to 8 bits (`width` even).
void AreaPack(AreaForm form, const int16_t* y, const int16_t* cb, const int16_t* cr, int32_t width,
              uint8_t* out);

// One picture (or one field) of planar or packed 4:2:2 into packed 4:2:2 lines.
class AreaReducer {
 public:
  // The scratch lines of one caller (fields reduced side by side each have their own).
  struct Work {
    std::vector<int16_t> down[3], split[3], across[3];
  };

  // False for sizes this does not cover (enlarging, odd widths, units too fine); those stay
  // with the general scaler.
  bool Init(int32_t in_width, int32_t in_height, int32_t out_width, int32_t out_height,
            bool planar);

  // Planar: plane[0..2] are Y', Cb, Cr; packed: plane[0] holds the pixels. Lines of each are
  // stride[] apart (twice a frame's for a field). Writes out_width pixels of each of the
  // out_height lines `out_stride` apart, through `matrix` where given (rounded once, after
  // it), and nothing else. With `chroma_shift` 1 (4:2:0) input line i takes chroma line
  // i >> 1: each chroma line serves two lines. With `lead`, input line 0 is lead[c] and line
  // i > 0 is plane[c]'s line i - 1 (its chroma line (i - 1) >> chroma_shift): a picture moved
  // down one line is read where it lies.
  void Run(const uint8_t* const plane[3], const ptrdiff_t stride[3], uint8_t* out,
           ptrdiff_t out_stride, const MatrixChange* matrix, Work* work,
           AreaForm form = BestAreaForm(), int chroma_shift = 0,
           const uint8_t* const* lead = nullptr) const {
    RunLines(plane, stride, out, out_stride, matrix, work, form, chroma_shift, lead, 0, OutLines());
  }
  // The same for output lines [from, to) only (`out` is still line 0's).
  void RunLines(const uint8_t* const plane[3], const ptrdiff_t stride[3], uint8_t* out,
                ptrdiff_t out_stride, const MatrixChange* matrix, Work* work, AreaForm form,
                int chroma_shift, const uint8_t* const* lead, int32_t from, int32_t to) const;
  int32_t OutLines() const { return down_.out; }

 private:
  AreaTaps down_, luma_, chroma_;
  AreaDivide divide_;
  int32_t in_width_ = 0, out_width_ = 0;
  bool planar_ = true;
};

}  // namespace vntkrnl::detail
