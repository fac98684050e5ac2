// The primaries change of the conversion stage: the vectorised lines equal the plain ones.
#include "../modules/primaries.h"

#include <gtest/gtest.h>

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
