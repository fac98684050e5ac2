// The conversion stage's picture reduction: the plain form rounds the exact area average once,
// and the vectorised forms give the same bytes.
#include "../modules/area_reduce.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <random>
#include <vector>

#include "../modules/primaries.h"

namespace {

using vntkrnl::detail::AreaAcross;
using vntkrnl::detail::AreaDivide;
using vntkrnl::detail::AreaDown;
using vntkrnl::detail::AreaForm;
using vntkrnl::detail::AreaFormAvailable;
using vntkrnl::detail::AreaReducer;
using vntkrnl::detail::AreaTaps;
using vntkrnl::detail::MatrixChange;

constexpr uint8_t kUntouched = 0x5A;

std::vector<AreaForm> VectorForms() {
  std::vector<AreaForm> forms;
  for (AreaForm f : {AreaForm::kSse2, AreaForm::kAvx2, AreaForm::kAvx512})
    if (AreaFormAvailable(f)) forms.push_back(f);
  return forms;
}

// A planar 4:2:2 picture with lines `stride` apart (the bytes past each line's width random
// too), and its packed form.
struct Planar {
  int32_t width, height, stride;
  std::vector<uint8_t> plane[3];
  Planar(int32_t w, int32_t h, std::mt19937& random) : width(w), height(h), stride(w + 13) {
    for (int c = 0; c < 3; ++c) {
      plane[c].resize(size_t(c ? stride / 2 + 3 : stride) * h);
      for (uint8_t& b : plane[c]) b = static_cast<uint8_t>(random());
    }
  }
  ptrdiff_t Stride(int c) const { return c ? stride / 2 + 3 : stride; }
  uint8_t At(int c, int32_t x, int32_t y) const { return plane[c][size_t(y) * Stride(c) + x]; }
  std::vector<uint8_t> Packed() const {
    std::vector<uint8_t> p(size_t(width) * 2 * height);
    for (int32_t y = 0; y < height; ++y)
      for (int32_t x = 0; x < width; x += 2) {
        uint8_t* q = &p[(size_t(y) * width + x) * 2];
        q[0] = At(0, x, y), q[1] = At(1, x / 2, y), q[2] = At(0, x + 1, y), q[3] = At(2, x / 2, y);
      }
    return p;
  }
};

// The average of plane c over output pixel (ox, oy) of an ow x oh reduction, rounded to
// nearest with halves up, from the overlaps of the two rasters on a common grid.
int ExactAverage(const Planar& p, int c, int32_t iw, int32_t ih, int32_t ow, int32_t oh, int32_t ox,
                 int32_t oy) {
  const auto overlap = [](int64_t i, int64_t in, int64_t o, int64_t out) {
    return std::max<int64_t>(0, std::min((i + 1) * out, (o + 1) * in) - std::max(i * out, o * in));
  };
  int64_t sum = 0;
  for (int32_t y = int32_t(int64_t(oy) * ih / oh); y < ih && int64_t(y) * oh < (oy + 1) * ih; ++y)
    for (int32_t x = int32_t(int64_t(ox) * iw / ow); x < iw && int64_t(x) * ow < (ox + 1) * iw; ++x)
      sum += overlap(x, iw, ox, ow) * overlap(y, ih, oy, oh) * p.At(c, x, y);
  const int64_t den = int64_t(iw) * ih;
  return static_cast<int>((2 * sum + den) / (2 * den));
}

struct Shape {
  int32_t in_w, in_h, out_w, out_h;
};
// The main job's field, other ratios across and down (whole and not), and the same size.
const Shape kShapes[] = {{1920, 540, 720, 180}, {64, 30, 24, 10}, {90, 25, 36, 10},
                         {1440, 288, 720, 240}, {22, 9, 22, 9},   {30, 7, 14, 6}};

// Every divisor a reduction can have is also divided exactly in float, which the quicker
// across kernels use.
TEST(AreaDivide, FloatQuotientsAreExactForEveryDivisor) {
  for (int32_t n = 1; n <= 128; ++n) {
    AreaDivide d;
    ASSERT_TRUE(d.Build(n)) << n;
    EXPECT_TRUE(d.exact_float) << n;
  }
  AreaDivide d;
  EXPECT_FALSE(d.Build(129));
}

TEST(AreaTaps, EachOutputTakesItsShareOfEachInput) {
  AreaTaps t;
  ASSERT_TRUE(t.Build(1920, 720, 128));
  EXPECT_EQ(t.total, 8);
  EXPECT_EQ(t.taps, 4);
  const std::vector<int16_t> three(t.weights.begin(), t.weights.begin() + 12);
  EXPECT_EQ(three, (std::vector<int16_t>{3, 3, 2, 0, 1, 3, 3, 1, 2, 3, 3, 0}));
  EXPECT_EQ(t.first[0], 0);
  EXPECT_EQ(t.first[1], 2);
  EXPECT_EQ(t.first[2], 5);
  for (const Shape& s : kShapes) {
    ASSERT_TRUE(t.Build(s.in_w, s.out_w, 128)) << s.in_w;
    std::vector<int> given(size_t(s.in_w), 0);
    for (int32_t j = 0; j < t.out; ++j) {
      int sum = 0;
      for (int32_t k = 0; k < t.taps; ++k) {
        const int w = t.weights[size_t(j) * t.taps + k];
        sum += w;
        if (w) given[size_t(t.first[j] + k)] += w;
      }
      ASSERT_EQ(sum, t.total) << j;
    }
    // Every input is shared out whole: the output's unit over the input's.
    for (int g : given) ASSERT_EQ(g, t.total * s.out_w / s.in_w);
  }
  EXPECT_FALSE(t.Build(720, 1920, 128));  // enlarging
  EXPECT_FALSE(t.Build(1919, 720, 128));  // a unit of 1/1919 of an input
  EXPECT_FALSE(t.Build(0, 0, 128));
}

TEST(AreaReducer, CoversEvenReductionsOnly) {
  AreaReducer r;
  EXPECT_TRUE(r.Init(1920, 540, 720, 180, true));
  EXPECT_TRUE(r.Init(720, 480, 720, 480, false));
  EXPECT_FALSE(r.Init(720, 180, 1920, 540, true));  // enlarging
  EXPECT_FALSE(r.Init(1921, 540, 720, 180, true));  // odd widths
  EXPECT_FALSE(r.Init(1920, 540, 719, 180, true));
  EXPECT_FALSE(r.Init(1918, 540, 720, 180, true));  // units too fine
  EXPECT_FALSE(r.Init(1920, 1080, 40, 30, true));   // 48 x 36 inputs per output
}

// The plain form gives each plane's exact area average, rounded once.
TEST(AreaReducer, PlainFormRoundsTheExactAverage) {
  std::mt19937 random(11);
  for (const Shape& s : kShapes) {
    SCOPED_TRACE(testing::Message()
                 << s.in_w << "x" << s.in_h << " into " << s.out_w << "x" << s.out_h);
    const Planar p(s.in_w, s.in_h, random);
    AreaReducer r;
    ASSERT_TRUE(r.Init(s.in_w, s.in_h, s.out_w, s.out_h, true));
    std::vector<uint8_t> out(size_t(s.out_w) * 2 * s.out_h);
    const uint8_t* planes[3] = {p.plane[0].data(), p.plane[1].data(), p.plane[2].data()};
    const ptrdiff_t strides[3] = {p.Stride(0), p.Stride(1), p.Stride(2)};
    AreaReducer::Work work;
    r.Run(planes, strides, out.data(), s.out_w * 2, nullptr, &work, AreaForm::kPlain);
    for (int32_t y = 0; y < s.out_h; ++y)
      for (int32_t x = 0; x < s.out_w; ++x) {
        const uint8_t* q = &out[(size_t(y) * s.out_w + x) * 2];
        ASSERT_EQ(q[0], ExactAverage(p, 0, s.in_w, s.in_h, s.out_w, s.out_h, x, y))
            << x << "," << y;
        const int c = x % 2 ? 2 : 1;
        ASSERT_EQ(q[1], ExactAverage(p, c, s.in_w / 2, s.in_h, s.out_w / 2, s.out_h, x / 2, y))
            << x << "," << y;
      }
  }
}

// Field by field into a box of a larger frame, the way the conversion stage calls it: the
// vectorised forms write the plain form's bytes, from planar and from packed pictures, with
// and without a change of primaries, and neither writes outside its field's lines of the box.
TEST(AreaReducer, VectorisedFormsEqualThePlainOneInBoxesAndFields) {
  std::mt19937 random(5);
  const MatrixChange bt709_to_601(0.2126, 0.0722, 0.299, 0.114);
  for (const Shape& s : kShapes) {
    SCOPED_TRACE(testing::Message()
                 << s.in_w << "x" << s.in_h << " into " << s.out_w << "x" << s.out_h);
    const Planar frame(s.in_w, 2 * s.in_h, random);
    const std::vector<uint8_t> packed = frame.Packed();
    for (const bool boxed : {false, true}) {
      // The box is inset within a wider, taller frame of longer lines.
      const int32_t bx = boxed ? 6 : 0, by = boxed ? 4 : 0;
      const int32_t frame_w = s.out_w + (boxed ? 16 : 0), stride = frame_w * 2 + (boxed ? 20 : 0);
      const int32_t frame_h = 2 * s.out_h + 2 * by;
      for (const bool planar : {true, false})
        for (const MatrixChange* matrix :
             {static_cast<const MatrixChange*>(nullptr), &bt709_to_601})
          for (int field = 0; field < 2; ++field) {
            SCOPED_TRACE(testing::Message() << "boxed " << boxed << " planar " << planar
                                            << " matrix " << !!matrix << " field " << field);
            AreaReducer r;
            ASSERT_TRUE(r.Init(s.in_w, s.in_h, s.out_w, s.out_h, planar));
            const uint8_t* planes[3];
            ptrdiff_t strides[3];
            for (int c = 0; c < 3; ++c) {
              const ptrdiff_t line = planar ? frame.Stride(c) : ptrdiff_t(s.in_w) * 2;
              const uint8_t* base = planar ? frame.plane[c].data() : packed.data();
              planes[c] = base + field * line;
              strides[c] = 2 * line;
            }
            const auto run = [&](AreaForm form) {
              std::vector<uint8_t> out(size_t(stride) * frame_h, kUntouched);
              AreaReducer::Work work;
              uint8_t* box = out.data() + size_t(by + field) * stride + size_t(bx) * 2;
              r.Run(planes, strides, box, 2 * stride, matrix, &work, form);
              return out;
            };
            const std::vector<uint8_t> plain = run(AreaForm::kPlain);
            for (int32_t y = 0; y < frame_h; ++y)
              for (int32_t x = 0; x < stride; ++x) {
                const bool inside = y >= by + field && y < by + 2 * s.out_h &&
                                    (y - by - field) % 2 == 0 && x >= 2 * bx &&
                                    x < 2 * (bx + s.out_w);
                if (!inside) {
                  ASSERT_EQ(plain[size_t(y) * stride + x], kUntouched) << x << "," << y;
                }
              }
            for (AreaForm form : VectorForms())
              ASSERT_EQ(run(form), plain) << "form " << static_cast<int>(form);
          }
    }
  }
}

// A packed picture gives the bytes its planar form gives.
TEST(AreaReducer, PackedPicturesGiveThePlanarResult) {
  std::mt19937 random(3);
  for (const Shape& s : kShapes) {
    const Planar p(s.in_w, s.in_h, random);
    const std::vector<uint8_t> packed = p.Packed();
    std::vector<uint8_t> from_planar(size_t(s.out_w) * 2 * s.out_h),
        from_packed(from_planar.size());
    AreaReducer planar, interleaved;
    ASSERT_TRUE(planar.Init(s.in_w, s.in_h, s.out_w, s.out_h, true));
    ASSERT_TRUE(interleaved.Init(s.in_w, s.in_h, s.out_w, s.out_h, false));
    const uint8_t* planes[3] = {p.plane[0].data(), p.plane[1].data(), p.plane[2].data()};
    const ptrdiff_t strides[3] = {p.Stride(0), p.Stride(1), p.Stride(2)};
    const uint8_t* one[3] = {packed.data(), nullptr, nullptr};
    const ptrdiff_t line[3] = {ptrdiff_t(s.in_w) * 2, 0, 0};
    AreaReducer::Work work;
    planar.Run(planes, strides, from_planar.data(), s.out_w * 2, nullptr, &work, AreaForm::kPlain);
    interleaved.Run(one, line, from_packed.data(), s.out_w * 2, nullptr, &work);
    ASSERT_EQ(from_packed, from_planar) << s.in_w;
  }
}

// A lead line read before the picture gives the bytes of the picture with that line copied in
// above it (and its last line left off), planar and packed, in every form.
TEST(AreaReducer, ALeadLineReadsAsThePicturesFirstLine) {
  std::mt19937 random(7);
  for (const Shape& s : kShapes) {
    SCOPED_TRACE(testing::Message() << s.in_w << "x" << s.in_h);
    const Planar p(s.in_w, s.in_h, random);
    // The copy: a line of its own, then every line of the picture but the last.
    Planar moved = p;
    std::vector<uint8_t> lead[3];
    for (int c = 0; c < 3; ++c) {
      const size_t line = size_t(moved.Stride(c));
      lead[c].assign(p.plane[c].begin(), p.plane[c].begin() + ptrdiff_t(line));
      for (uint8_t& b : lead[c]) b = static_cast<uint8_t>(random());
      std::copy(p.plane[c].begin(), p.plane[c].end() - ptrdiff_t(line),
                moved.plane[c].begin() + ptrdiff_t(line));
      std::copy(lead[c].begin(), lead[c].end(), moved.plane[c].begin());
    }
    const std::vector<uint8_t> packed = p.Packed(), moved_packed = moved.Packed();
    const std::vector<uint8_t> lead_packed(moved_packed.begin(),
                                           moved_packed.begin() + ptrdiff_t(s.in_w) * 2);
    for (const bool planar : {true, false}) {
      AreaReducer r;
      ASSERT_TRUE(r.Init(s.in_w, s.in_h, s.out_w, s.out_h, planar));
      const auto run = [&](const Planar& from, const std::vector<uint8_t>& from_packed,
                           bool with_lead, AreaForm form) {
        const uint8_t* planes[3];
        ptrdiff_t strides[3];
        const uint8_t* leads[3];
        for (int c = 0; c < 3; ++c) {
          planes[c] = planar ? from.plane[c].data() : from_packed.data();
          strides[c] = planar ? from.Stride(c) : ptrdiff_t(s.in_w) * 2;
          leads[c] = planar ? lead[c].data() : lead_packed.data();
        }
        std::vector<uint8_t> out(size_t(s.out_w) * 2 * s.out_h);
        AreaReducer::Work work;
        r.Run(planes, strides, out.data(), s.out_w * 2, nullptr, &work, form, 0,
              with_lead ? leads : nullptr);
        return out;
      };
      const std::vector<uint8_t> want = run(moved, moved_packed, false, AreaForm::kPlain);
      for (AreaForm form : VectorForms())
        EXPECT_EQ(run(moved, moved_packed, false, form), want) << planar;
      EXPECT_EQ(run(p, packed, true, AreaForm::kPlain), want) << planar;
      for (AreaForm form : VectorForms())
        EXPECT_EQ(run(p, packed, true, form), want) << planar << " " << static_cast<int>(form);
    }
  }
}

// Output lines reduced a few at a time, in turns as one thread reduces two fields, give the
// bytes of one run over the whole picture and write nothing else.
TEST(AreaReducer, LinesReducedInTurnsGiveTheWholeRun) {
  std::mt19937 random(5);
  for (const Shape& s : kShapes) {
    SCOPED_TRACE(testing::Message() << s.in_w << "x" << s.in_h);
    const Planar p(s.in_w, s.in_h, random);
    const std::vector<uint8_t> packed = p.Packed();
    for (const bool planar : {true, false}) {
      AreaReducer r;
      ASSERT_TRUE(r.Init(s.in_w, s.in_h, s.out_w, s.out_h, planar));
      ASSERT_EQ(r.OutLines(), s.out_h);
      const uint8_t* planes[3];
      ptrdiff_t strides[3];
      for (int c = 0; c < 3; ++c) {
        planes[c] = planar ? p.plane[c].data() : packed.data();
        strides[c] = planar ? p.Stride(c) : ptrdiff_t(s.in_w) * 2;
      }
      // One line of slack after each output line, to see nothing is written there.
      const ptrdiff_t out_stride = ptrdiff_t(s.out_w) * 2 + 8;
      std::vector<uint8_t> want(size_t(out_stride) * s.out_h, kUntouched);
      AreaReducer::Work work;
      r.Run(planes, strides, want.data(), out_stride, nullptr, &work, AreaForm::kPlain);
      for (const int32_t turn : {1, 3, 4, s.out_h + 5}) {
        std::vector<uint8_t> got(want.size(), kUntouched);
        for (int32_t j = 0; j < s.out_h; j += turn)
          r.RunLines(planes, strides, got.data(), out_stride, nullptr, &work,
                     vntkrnl::detail::BestAreaForm(), 0, nullptr, j, j + turn);
        EXPECT_EQ(got, want) << planar << " turns of " << turn;
      }
    }
  }
}

// A 4:2:0 frame read field by field through the chroma shift gives the bytes of the 4:2:2
// frame whose lines each take the chroma line serving them: in an interlaced frame the chroma
// line of the line's own field, in a progressive one the frame's.
TEST(AreaReducer, FourTwoZeroFramesGiveTheirFourTwoTwoExpansion) {
  std::mt19937 random(11);
  for (const Shape& s : kShapes) {
    if (s.in_h % 2) continue;  // a field of 4:2:0 frames holds whole chroma pairs
    SCOPED_TRACE(testing::Message() << s.in_w << "x" << s.in_h);
    const int32_t h = 2 * s.in_h, cw = s.in_w / 2, stride = s.in_w + 40;
    std::vector<uint8_t> y(size_t(stride) * h), cb(size_t(stride / 2) * h / 2), cr(cb.size());
    for (auto* v : {&y, &cb, &cr})
      for (uint8_t& b : *v) b = static_cast<uint8_t>(random());
    for (const bool progressive : {false, true}) {
      SCOPED_TRACE(progressive ? "progressive" : "interlaced");
      // The expansion, as the decoder's copy makes it.
      std::vector<uint8_t> e[3] = {y, std::vector<uint8_t>(size_t(cw) * h),
                                   std::vector<uint8_t>(size_t(cw) * h)};
      for (int32_t line = 0; line < h; ++line) {
        const int32_t from = progressive ? line / 2 : (line / 4) * 2 + line % 2;
        std::copy_n(&cb[size_t(from) * (stride / 2)], cw, &e[1][size_t(line) * cw]);
        std::copy_n(&cr[size_t(from) * (stride / 2)], cw, &e[2][size_t(line) * cw]);
      }
      AreaReducer r;
      ASSERT_TRUE(r.Init(s.in_w, s.in_h, s.out_w, s.out_h, true));
      for (int field = 0; field < 2; ++field) {
        const uint8_t* expanded[3] = {e[0].data() + size_t(field) * stride,
                                      e[1].data() + size_t(field) * cw,
                                      e[2].data() + size_t(field) * cw};
        const ptrdiff_t expanded_strides[3] = {2 * stride, 2 * cw, 2 * cw};
        const ptrdiff_t cs = stride / 2;
        const uint8_t* as_decoded[3] = {y.data() + size_t(field) * stride,
                                        cb.data() + (progressive ? 0 : field * cs),
                                        cr.data() + (progressive ? 0 : field * cs)};
        const ptrdiff_t decoded_strides[3] = {2 * stride, progressive ? cs : 2 * cs,
                                              progressive ? cs : 2 * cs};
        for (AreaForm form : {AreaForm::kPlain, vntkrnl::detail::BestAreaForm()}) {
          std::vector<uint8_t> want(size_t(s.out_w) * 2 * s.out_h), got(want.size());
          AreaReducer::Work work;
          r.Run(expanded, expanded_strides, want.data(), s.out_w * 2, nullptr, &work, form);
          r.Run(as_decoded, decoded_strides, got.data(), s.out_w * 2, nullptr, &work, form,
                progressive ? 0 : 1);
          ASSERT_EQ(got, want) << "field " << field;
        }
      }
      // Moved down one line (bottom field first into top first), the first field is the
      // second field of the 4:2:0 frame read after a lead line, each of its lines keeping the
      // chroma line it had: the bytes of the moved expansion's first field.
      std::vector<uint8_t> lead[3], moved[3];
      for (int c = 0; c < 3; ++c) {
        const size_t line = c ? size_t(cw) : size_t(stride);
        lead[c].resize(line);
        for (uint8_t& b : lead[c]) b = static_cast<uint8_t>(random());
        moved[c] = lead[c];
        moved[c].insert(moved[c].end(), e[c].begin(), e[c].end() - ptrdiff_t(line));
      }
      const uint8_t* moved_first[3] = {moved[0].data(), moved[1].data(), moved[2].data()};
      const ptrdiff_t moved_strides[3] = {2 * stride, 2 * cw, 2 * cw};
      const ptrdiff_t cs = stride / 2;
      const uint8_t* second[3] = {y.data() + stride, cb.data() + (progressive ? 0 : cs),
                                  cr.data() + (progressive ? 0 : cs)};
      const ptrdiff_t second_strides[3] = {2 * stride, progressive ? cs : 2 * cs,
                                           progressive ? cs : 2 * cs};
      const uint8_t* leads[3] = {lead[0].data(), lead[1].data(), lead[2].data()};
      for (AreaForm form : {AreaForm::kPlain, vntkrnl::detail::BestAreaForm()}) {
        std::vector<uint8_t> want(size_t(s.out_w) * 2 * s.out_h), got(want.size());
        AreaReducer::Work work;
        r.Run(moved_first, moved_strides, want.data(), s.out_w * 2, nullptr, &work, form);
        r.Run(second, second_strides, got.data(), s.out_w * 2, nullptr, &work, form,
              progressive ? 0 : 1, leads);
        ASSERT_EQ(got, want) << "moved";
      }
    }
  }
}

// The line kernels on their own, at odd and even widths and every count of lines: the same
// values as the plain form, and nothing written past the line.
TEST(AreaKernels, VectorisedLinesEqualThePlainOnes) {
  std::mt19937 random(9);
  for (AreaForm form : VectorForms()) {
    SCOPED_TRACE(static_cast<int>(form));
    for (int32_t width : {1, 7, 15, 16, 17, 31, 33, 63, 65, 960, 1919, 1920}) {
      std::vector<std::vector<uint8_t>> data(6, std::vector<uint8_t>(size_t(width)));
      for (auto& line : data)
        for (uint8_t& b : line) b = static_cast<uint8_t>(random());
      const uint8_t* lines[6];
      for (int k = 0; k < 6; ++k) lines[k] = data[size_t(k)].data();
      for (int n = 1; n <= 6; ++n) {
        int16_t weights[6];
        for (int16_t& w : weights) w = static_cast<int16_t>(1 + random() % 21);  // sum <= 128
        std::vector<int16_t> fast(size_t(width) + 40, 0x5A5A), plain(fast);
        AreaDown(form, lines, weights, n, width, fast.data());
        AreaDown(AreaForm::kPlain, lines, weights, n, width, plain.data());
        ASSERT_EQ(fast, plain) << width << " x " << n;
      }
    }
    // Across, from sums of several lines, onto odd and even outputs.
    const Shape across[] = {{37, 3, 11, 1},
                            {101, 1, 37, 1},
                            {1920, 3, 720, 1},
                            {960, 3, 360, 1},
                            {45, 1, 44, 1},
                            {13, 5, 13, 1},
                            // Blocks of 18 and 24 outputs that the line ends within, and
                            // blocks of 12.
                            {100, 2, 30, 1},
                            {50, 1, 20, 1},
                            {26, 2, 6, 1}};
    for (const Shape& s : across) {
      AreaTaps t;
      AreaDivide d;
      ASSERT_TRUE(t.Build(s.in_w, s.out_w, 128));
      ASSERT_TRUE(d.Build(t.total * s.in_h)) << s.in_w;
      std::vector<int16_t> in(size_t(s.in_w + t.taps + 8), 0);
      for (int32_t x = 0; x < s.in_w; ++x)
        in[size_t(x)] = static_cast<int16_t>(random() % (255 * s.in_h + 1));
      in[0] = static_cast<int16_t>(255 * s.in_h);  // the largest sum
      std::vector<int16_t> fast(size_t(s.out_w) + 8), plain(fast.size());
      AreaAcross(form, in.data(), t, d, fast.data());
      AreaAcross(AreaForm::kPlain, in.data(), t, d, plain.data());
      fast.resize(size_t(s.out_w)), plain.resize(size_t(s.out_w));
      ASSERT_EQ(fast, plain) << s.in_w << " into " << s.out_w;
    }
  }
}

}  // namespace
