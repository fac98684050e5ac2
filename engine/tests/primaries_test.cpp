// The primaries change of the conversion stage: the vectorised lines equal the plain ones.
#include "../modules/primaries.h"

#include <gtest/gtest.h>

#include <cstring>
#include <iterator>
#include <random>
#include <vector>

namespace {

using vntkrnl::detail::MatrixChange;

// Random lines of odd and even widths, both ways between BT.709 and BT.601, no change, and
// primaries far apart (where results clip): the same bytes, and nothing written past the
// line's last pixel.
TEST(PrimariesChange, VectorisedLinesEqualThePlainOnes) {
  const MatrixChange maps[] = {
      MatrixChange(0.2126, 0.0722, 0.299, 0.114), MatrixChange(0.299, 0.114, 0.2126, 0.0722),
      MatrixChange(0.2126, 0.0722, 0.2126, 0.0722), MatrixChange(0.5, 0.3, 0.2, 0.1)};
  std::mt19937 random(7);
  constexpr uint8_t kUntouched = 0x5A;
  for (const MatrixChange& map : maps) {
    for (int32_t width = 1; width <= 722; width += width < 40 ? 1 : 227) {
      SCOPED_TRACE(width);
      std::vector<uint8_t> in(size_t(width + 1) / 2 * 4);
      for (uint8_t& b : in) b = static_cast<uint8_t>(random());
      std::vector<uint8_t> fast(in.size() + 16, kUntouched), plain(fast);
      map.Yuy2Line(in.data(), fast.data(), width);
      map.Yuy2LinePlain(in.data(), plain.data(), width);
      ASSERT_EQ(fast, plain);
      for (size_t i = size_t(width) * 2; i < fast.size(); ++i) ASSERT_EQ(fast[i], kUntouched) << i;
    }
  }
}

// From planes of samples with fraction bits (a scaler's output before rounding): the
// vectorised form equals the plain one at odd and even pair counts, writes nothing past the
// line, and planes of whole values give what the 8-bit lines give.
TEST(PrimariesChange, LinesFromPlanesRoundOnce) {
  const MatrixChange maps[] = {
      MatrixChange(0.2126, 0.0722, 0.299, 0.114), MatrixChange(0.299, 0.114, 0.2126, 0.0722),
      MatrixChange(0.2126, 0.0722, 0.2126, 0.0722), MatrixChange(0.5, 0.3, 0.2, 0.1)};
  constexpr int kFraction = MatrixChange::kPlaneFraction;
  std::mt19937 random(8);
  constexpr uint8_t kUntouched = 0x5A;
  for (size_t m = 0; m < std::size(maps); ++m) {
    const MatrixChange& map = maps[m];
    for (int32_t width = 2; width <= 724; width += width < 40 ? 2 : 226) {
      SCOPED_TRACE(testing::Message() << "map " << m << " width " << width);
      std::vector<int16_t> planes[3];
      for (int c = 0; c < 3; ++c) {
        planes[c].resize(size_t(c ? width / 2 : width));
        for (int16_t& v : planes[c]) v = static_cast<int16_t>(random() % (255 << kFraction) + 1);
      }
      std::vector<uint8_t> fast(size_t(width) * 2 + 16, kUntouched), plain(fast);
      map.Yuy2FromPlanes(planes[0].data(), planes[1].data(), planes[2].data(), fast.data(), width);
      map.Yuy2FromPlanesPlain(planes[0].data(), planes[1].data(), planes[2].data(), plain.data(),
                              width);
      ASSERT_EQ(fast, plain);
      for (size_t i = size_t(width) * 2; i < fast.size(); ++i) ASSERT_EQ(fast[i], kUntouched) << i;
      if (m >= 2) continue;  // those two leave Cb, Cr apart from Y'
      std::vector<uint8_t> line(size_t(width) * 2), whole(line.size()), lined(line.size());
      for (int32_t x = 0; x < width; x += 2) {
        planes[0][size_t(x)] = static_cast<int16_t>(random() % 256 << kFraction);
        planes[0][size_t(x + 1)] = static_cast<int16_t>(random() % 256 << kFraction);
        planes[1][size_t(x / 2)] = static_cast<int16_t>(random() % 256 << kFraction);
        planes[2][size_t(x / 2)] = static_cast<int16_t>(random() % 256 << kFraction);
        const uint8_t pixels[4] = {uint8_t(planes[0][size_t(x)] >> kFraction),
                                   uint8_t(planes[1][size_t(x / 2)] >> kFraction),
                                   uint8_t(planes[0][size_t(x + 1)] >> kFraction),
                                   uint8_t(planes[2][size_t(x / 2)] >> kFraction)};
        std::memcpy(&line[size_t(x) * 2], pixels, 4);
      }
      map.Yuy2FromPlanes(planes[0].data(), planes[1].data(), planes[2].data(), whole.data(), width);
      map.Yuy2LinePlain(line.data(), lined.data(), width);
      ASSERT_EQ(whole, lined);
    }
  }
}

// Grey stays grey, and the same primaries change nothing.
TEST(PrimariesChange, GreyAndSamePrimariesStayAsTheyAre) {
  const MatrixChange change(0.2126, 0.0722, 0.299, 0.114), same(0.299, 0.114, 0.299, 0.114);
  std::vector<uint8_t> grey, colours;
  for (int y = 0; y < 256; ++y) grey.insert(grey.end(), {uint8_t(y), 128, uint8_t(255 - y), 128});
  for (int i = 0; i < 256; ++i)
    colours.insert(colours.end(), {uint8_t(16 + i % 220), uint8_t(16 + (i * 7) % 225),
                                   uint8_t(235 - i % 220), uint8_t(16 + (i * 13) % 225)});
  std::vector<uint8_t> out(grey.size());
  change.Yuy2Line(grey.data(), out.data(), 512);
  EXPECT_EQ(out, grey);
  same.Yuy2Line(colours.data(), out.data(), 512);
  EXPECT_EQ(out, colours);
}

}  // namespace
