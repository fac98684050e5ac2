// The kernels of every level, reached through their routine tables.
#include <gtest/gtest.h>

#include <algorithm>
#include <cstring>
#include <string>

#include "kvt/kvt.h"
#include "kvt/routines.h"
#include "test_images.h"

namespace {

using kvttest::Buffer;

// Checks the image kernels for colour conversion, resizing, mixing and filling by calling them
// through the KvtRoutines tables. AllTables lists each set and level, the instantiation near the
// end runs the KvtEveryTable tests once per table, and k() fetches the table under test. Expected
// values come from integer reference formulas, from small cases worked by hand, or from the rule
// that uniform input stays uniform. Many tests also ask the Buffer whether its marker bytes
// survived, which catches writes past a row. A last test, outside the parameterised suite,
// compares set 0, level 0 with the formulas on random pixels.
struct Table {
  int set, level;
  const KvtRoutines* get() const { return KvtGetRoutines(set, level); }
  std::string name() const {
    return "set" + std::to_string(set) + "_level" + std::to_string(level);
  }
};

// GoogleTest finds this by argument lookup and uses it to print the parameter in failure messages;
// without it a Table would appear as a dump of its bytes.
void PrintTo(const Table& t, std::ostream* os) {
  *os << t.name();
}

std::vector<Table> AllTables() {
  std::vector<Table> t;
  for (int s = 0; s < kKvtTableSets; ++s)
    for (int l = 0; l < kKvtLevels; ++l) t.push_back({s, l});
  return t;
}

// Independent reference with the coefficients at the 2^-21 scale.
int Clamp(int v) {
  return std::clamp(v, 0, 255);
}
// The three weights add up to exactly 2^21, so a grey pixel keeps its level and the result stays
// within 0 to 255 without a clamp. Adding 1048576, half of 2^21, rounds to nearest. Pure blue
// gives (239104 * 255 + 1048576) >> 21 = 29.
int RefY(int r, int g, int b) {
  return (627072 * r + 1230976 * g + 239104 * b + 1048576) >> 21;
}
// Returns the signed difference, before the offset of 128 and the clamp, because the pair test
// must average two of these first. The weights add up to zero, so grey gives 0. Pure blue gives
// 130, which becomes 258 with the offset and has to be clamped to 255.
int RefU(int r, int g, int b) {
  return (1072512 * b - 710528 * g - 361984 * r + 1048576) >> 21;
}
// Signed and without offset, like RefU. The shift rounds downwards for negative sums: pure blue
// comes to about -20.7 after the rounding term and yields -21, hence 107 once 128 is added. A
// division that truncates towards zero would give 108.
int RefV(int r, int g, int b) {
  return (1072640 * r - 898176 * g - 174464 * b + 1048576) >> 21;
}
// Luma has a weight of exactly 2^21, so with both colour values at 128 all three outputs equal y.
// The largest sums stay below 2^31, so int is wide enough, and the clamp is left until after the
// shift.
void RefRgb(int y, int uu, int vv, int* r, int* g, int* b) {
  const int u = uu - 128, v = vv - 128;
  *r = Clamp(((1 << 21) * y + 2874624 * v + 1048576) >> 21);
  *g = Clamp(((1 << 21) * y - 705536 * u - 1464192 * v + 1048576) >> 21);
  *b = Clamp(((1 << 21) * y + 3633152 * u + 1048576) >> 21);
}

class KvtEveryTable : public ::testing::TestWithParam<Table> {
 protected:
  // Dereferences the table without a null test, so KvtGetRoutines must return one for every pair
  // that AllTables lists.
  const KvtRoutines& k() const { return *GetParam().get(); }
};

// Rows long enough to pass through the wide loops and end in a tail.
TEST_P(KvtEveryTable, PureBlueGivesClampedColour) {
  const int w = 19;
  Buffer bgra(w, 2, 4, 0), bgr(w, 2, 3, 0), yuva(w, 2, 4, 0), yuy2(w, 2, 2, 0, true);
  for (int y = 0; y < 2; ++y)
    for (int x = 0; x < w; ++x) {
      uint8_t* p = bgra.row(y) + 4 * x;
      p[0] = 255, p[1] = 0, p[2] = 0, p[3] = 77;
      uint8_t* q = bgr.row(y) + 3 * x;
      q[0] = 255, q[1] = 0, q[2] = 0;
    }
  k().bgra32ToYuva32(w, 2, yuva.bits(), yuva.stride, bgra.bits(), bgra.stride);
  for (int x = 0; x < w; ++x) {
    // Reading the second row also proves that the kernel steps by both strides.
    const uint8_t* p = yuva.row(1) + 4 * x;
    EXPECT_EQ(p[0], 29) << x;
    EXPECT_EQ(p[1], 255) << x;  // 128 + 130, clamped
    EXPECT_EQ(p[2], 107) << x;
    EXPECT_EQ(p[3], 77) << x;
  }
  k().bgr24ToYuva32(w, 2, yuva.bits(), yuva.stride, bgr.bits(), bgr.stride);
  EXPECT_EQ(yuva.row(0)[0], 29);
  EXPECT_EQ(yuva.row(0)[1], 255);
  // The 24-bit source has no alpha, so the kernel must supply 255.
  EXPECT_EQ(yuva.row(0)[3], 255);
  for (auto conv : {k().bgra32ToYuy2, k().bgr24ToYuy2}) {
    // Both routines have the same function type, so comparing the pointer is enough to pick the
    // source that matches the routine.
    const Buffer& src = conv == k().bgra32ToYuy2 ? bgra : bgr;
    conv(w, 2, yuy2.bits(), yuy2.stride, src.bits(), src.stride);
    // Width 19 has nine whole pairs; the tenth holds a single pixel, whose second luma differs
    // between levels and is tested in OddLastPixelToYuy2.
    for (int pair = 0; pair < w / 2; ++pair) {
      const uint8_t* p = yuy2.row(1) + 4 * pair;
      EXPECT_EQ(p[0], 29);
      EXPECT_EQ(p[1], 255);
      EXPECT_EQ(p[2], 29);
      EXPECT_EQ(p[3], 107);
    }
    EXPECT_TRUE(yuy2.PaddingIntact());
  }
}

TEST_P(KvtEveryTable, LevelsOfGreyKeepTheirRange) {
  const int w = 18;
  // 16 and 235 must come out unchanged: a conversion that stretched video range to full range
  // would turn them into 0 and 255. The values 0 and 255 show that nothing is squeezed or clipped
  // either.
  for (int level : {235, 16, 0, 255}) {
    Buffer yuy2(w, 1, 2, 0, true), yuva(w, 1, 4, 0), bgra(w, 1, 4, 0), bgr(w, 1, 3, 0);
    for (int x = 0; x < w; ++x) {
      uint8_t* p = yuva.row(0) + 4 * x;
      p[0] = static_cast<uint8_t>(level), p[1] = 128, p[2] = 128, p[3] = 9;
      yuy2.row(0)[2 * x] = static_cast<uint8_t>(level);
      // The odd bytes of a YUY2 row are U and V in turn, so 128 in each of them makes every pair
      // neutral.
      yuy2.row(0)[2 * x + 1] = 128;
    }
    k().yuva32ToBgra32(w, 1, bgra.bits(), bgra.stride, yuva.bits(), yuva.stride);
    for (int x = 0; x < w; ++x)
      EXPECT_EQ(std::vector<int>(bgra.row(0) + 4 * x, bgra.row(0) + 4 * x + 4),
                (std::vector<int>{level, level, level, 9}));
    k().yuy2ToBgr24(w, 1, bgr.bits(), bgr.stride, yuy2.bits(), yuy2.stride);
    for (int x = 0; x < 3 * w; ++x) EXPECT_EQ(bgr.row(0)[x], level);
    k().yuy2ToBgra32(w, 1, bgra.bits(), bgra.stride, yuy2.bits(), yuy2.stride);
    for (int x = 0; x < w; ++x) {
      EXPECT_EQ(bgra.row(0)[4 * x], level);
      EXPECT_EQ(bgra.row(0)[4 * x + 3], 255);
    }
  }
}

// Width 5: the third pair's colour belongs to pixel 4 alone, with that pair's first luma.
TEST_P(KvtEveryTable, OddYuy2RowUsesItsLastPairForTheLastPixel) {
  for (int w : {5, 21}) {
    Buffer yuy2(w, 1, 2, 0, true), bgr(w, 1, 3, 4), bgra(w, 1, 4, 4);
    yuy2.Randomise(w);
    k().yuy2ToBgr24(w, 1, bgr.bits(), bgr.stride, yuy2.bits(), yuy2.stride);
    k().yuy2ToBgra32(w, 1, bgra.bits(), bgra.stride, yuy2.bits(), yuy2.stride);
    for (int x = 0; x < w; ++x) {
      // Two pixels share four bytes, Y0 U Y1 V. Pixel 4 falls in pair 2 at byte 8 and, being even,
      // reads Y0; the random Y1 beside it must not affect any output pixel.
      const uint8_t* pair = yuy2.row(0) + 4 * (x / 2);
      int r, g, b;
      RefRgb(pair[2 * (x & 1)], pair[1], pair[3], &r, &g, &b);
      EXPECT_EQ(bgr.row(0)[3 * x], b) << x;
      EXPECT_EQ(bgr.row(0)[3 * x + 1], g) << x;
      EXPECT_EQ(bgr.row(0)[3 * x + 2], r) << x;
      EXPECT_EQ(bgra.row(0)[4 * x + 2], r) << x;
    }
    EXPECT_TRUE(bgr.PaddingIntact());
    EXPECT_TRUE(bgra.PaddingIntact());
  }
}

// An odd last pixel converted to YUY2: its second luma lies outside the row. The portable
// routines (levels 0 to 3 here, which have no kernels of their own) write 0; SSE2 repeats Y0.
TEST_P(KvtEveryTable, OddLastPixelToYuy2) {
  const bool repeats = GetParam().level == 4;
  for (int w : {3, 19}) {
    Buffer bgra(w, 2, 4, 0), bgr(w, 2, 3, 0), yuy2(w, 2, 2, 0, true);
    bgra.Randomise(1);
    bgr.Randomise(2);
    for (auto conv : {k().bgra32ToYuy2, k().bgr24ToYuy2}) {
      const Buffer& src = conv == k().bgra32ToYuy2 ? bgra : bgr;
      conv(w, 2, yuy2.bits(), yuy2.stride, src.bits(), src.stride);
      const int bpp = src.bytesPerPixel;
      for (int y = 0; y < 2; ++y) {
        const uint8_t* s = src.row(y) + bpp * (w - 1);
        // The pair that holds the odd pixel: for width 3 it is pair 1, at byte 4.
        const uint8_t* last = yuy2.row(y) + 4 * (w / 2);
        const int yy = RefY(s[2], s[1], s[0]);
        EXPECT_EQ(last[0], yy);
        // The colour must come from the last pixel alone; averaging it with a neighbour or with
        // bytes past the row would show here.
        EXPECT_EQ(last[1], Clamp(RefU(s[2], s[1], s[0]) + 128));
        EXPECT_EQ(last[2], repeats ? yy : 0);
        EXPECT_EQ(last[3], Clamp(RefV(s[2], s[1], s[0]) + 128));
      }
    }
  }
}

TEST_P(KvtEveryTable, ResizeRowsAverageOverlappingAreas) {
  struct Case {
    int to;
    std::vector<int> want;
  };
  // Each output pixel is the mean of the source span it covers, with the fraction dropped. From 4
  // to 3, a pixel covers 4/3 source pixels: (0 + 100/3) * 3/4 = 25, (200/3 + 400/3) * 3/4 = 150,
  // and (200/3 + 250) * 3/4 = 237.5, stored as 237. One pixel gives 550 / 4 = 137.5, stored as
  // 137.
  for (const Case& c : {Case{2, {50, 225}}, Case{3, {25, 150, 237}}, Case{1, {137}}}) {
    Buffer bgr(4, 1, 3, 0), out(c.to, 1, 3, 2);
    Buffer bgra(4, 1, 4, 0), out4(c.to, 1, 4, 0);
    const int v[4] = {0, 100, 200, 250};
    for (int x = 0; x < 4; ++x) {
      for (int ch = 0; ch < 3; ++ch) bgr.row(0)[3 * x + ch] = static_cast<uint8_t>(v[x]);
      for (int ch = 0; ch < 4; ++ch) bgra.row(0)[4 * x + ch] = static_cast<uint8_t>(v[x]);
    }
    k().resizeBgr24(out.bits(), c.to, 1, out.stride, bgr.bits(), 4, 1, bgr.stride);
    k().resizeBgra32(out4.bits(), c.to, 1, out4.stride, bgra.bits(), 4, 1, bgra.stride);
    for (int x = 0; x < c.to; ++x) {
      EXPECT_EQ(out.row(0)[3 * x + 2], c.want[x]) << c.to << " " << x;
      // Channel 3 is averaged just like the colours; it neither weights them nor gets forced to
      // 255.
      EXPECT_EQ(out4.row(0)[4 * x + 3], c.want[x]) << c.to << " " << x;
    }
    EXPECT_TRUE(out.PaddingIntact());
  }
}

// The pointer to member lets one test body run the same resize through whichever table is under
// test. `pairs` tells Buffer to round the row up to whole YUY2 pairs.
struct ResizeFormat {
  const char* name;
  KvtResizeFn KvtRoutines::*fn;
  int bpp;
  bool pairs;
};
const ResizeFormat kResizeFormats[] = {
    {"YUVA32", &KvtRoutines::resizeYuva32, 4, false},
    {"BGRA32", &KvtRoutines::resizeBgra32, 4, false},
    {"YUY2", &KvtRoutines::resizeYuy2, 2, true},
    {"BGR24", &KvtRoutines::resizeBgr24, 3, false},
};

TEST_P(KvtEveryTable, ResizeToTheSameSizeCopies) {
  for (const auto& f : kResizeFormats) {
    for (int w : {1, 6, 17}) {
      // The paddings differ, so the strides do too, and a kernel that copied the image as one
      // block would misplace every row after the first.
      Buffer src(w, 5, f.bpp, 3, f.pairs), dst(w, 5, f.bpp, 1, f.pairs);
      src.Randomise(w);
      if (f.pairs && (w & 1))  // the second luma of an odd last pair lies outside the image
        for (int y = 0; y < 5; ++y) src.row(y)[src.rowBytes - 2] = src.row(y)[src.rowBytes - 4];
      (k().*f.fn)(dst.bits(), w, 5, dst.stride, src.bits(), w, 5, src.stride);
      for (int y = 0; y < 5; ++y)
        EXPECT_EQ(0, std::memcmp(dst.row(y), src.row(y), src.rowBytes)) << f.name << " " << w;
      EXPECT_TRUE(dst.PaddingIntact()) << f.name;
    }
  }
}

TEST_P(KvtEveryTable, ResizeOfUniformImageKeepsItsValue) {
  struct Size {
    int sw, sh, dw, dh;
  };
  // These cover shrinking, enlarging, narrowing while growing taller, and reducing the height
  // alone to one row. The weights must add up to a whole in each case: at value 255 a shortfall
  // shows as 254 and an excess could wrap.
  const Size sizes[] = {{7, 5, 3, 2}, {3, 3, 10, 7}, {25, 9, 5, 3}, {640, 3, 7, 11}, {5, 25, 5, 1}};
  for (const auto& f : kResizeFormats)
    for (const Size& s : sizes)
      for (int value : {255, 1, 128}) {
        Buffer src(s.sw, s.sh, f.bpp, 0, f.pairs), dst(s.dw, s.dh, f.bpp, 3, f.pairs);
        for (int y = 0; y < s.sh; ++y) std::memset(src.row(y), value, src.rowBytes);
        (k().*f.fn)(dst.bits(), s.dw, s.dh, dst.stride, src.bits(), s.sw, s.sh, src.stride);
        // The check covers all of rowBytes, so for YUY2 at width 3 it includes byte 6, the second
        // luma of the half-used last pair; the resizer has to fill that as well.
        for (int y = 0; y < s.dh; ++y)
          for (int x = 0; x < dst.rowBytes; ++x)
            ASSERT_EQ(dst.row(y)[x], value) << f.name << " " << s.sw << "->" << s.dw;
        EXPECT_TRUE(dst.PaddingIntact());
      }
}

TEST_P(KvtEveryTable, MixAtTheExtremesSaturates) {
  struct Case {
    int a, b, weight, want;
  };
  // Weight 4096 is the whole: 0 returns a, 4096 returns b, and 2048 on 200 and 100 gives 150.
  // Weights outside that range must still give a sensible byte: 255 * 9999 / 4096 is about 622,
  // which would wrap to 110 if merely cut to eight bits.
  const Case cases[] = {
      {255, 255, 0, 255},    {255, 255, 2048, 255}, {255, 255, 4096, 255}, {255, 255, 1, 255},
      {255, 0, 0, 255},      {255, 0, 4096, 0},     {0, 255, 4096, 255},   {200, 100, 2048, 150},
      {255, 255, 5000, 255}, {255, 0, -7, 255},     {0, 255, 9999, 255},
  };
  for (const Case& c : cases) {
    for (int bytes : {3, 16, 37}) {
      Buffer a(bytes, 2, 1, 1), b(bytes, 2, 1, 0), d(bytes, 2, 1, 2);
      for (int y = 0; y < 2; ++y) {
        std::memset(a.row(y), c.a, bytes);
        std::memset(b.row(y), c.b, bytes);
      }
      // The width passed to mix counts bytes, not pixels, so lengths such as 3 and 37 need not be
      // whole pixels.
      k().mix(bytes, 2, d.bits(), d.stride, a.bits(), a.stride, b.bits(), b.stride, c.weight);
      for (int y = 0; y < 2; ++y)
        for (int x = 0; x < bytes; ++x)
          ASSERT_EQ(d.row(y)[x], c.want) << c.a << "," << c.b << " w " << c.weight;
      EXPECT_TRUE(d.PaddingIntact());
    }
  }
}

TEST_P(KvtEveryTable, AlphaMixAndBlend) {
  // Four bytes in the memory order of a BGRA pixel, so that a Px can be handed to the kernels as a
  // one-pixel image with stride 4.
  struct Px {
    uint8_t b, g, r, a;
  };
  struct MixCase {
    Px first, second;
    int weight;
    Px want;
  };
  // Colours are weighted by alpha as well as by the mix weight. In the last case the transparent
  // pixel adds no colour, so 200, 100, 50 survives undimmed while alpha halves from 255 to 127.
  // With no alpha on either side that weighting has nothing to divide by, and the plain mean is
  // expected.
  const MixCase mixes[] = {
      {{255, 255, 255, 255}, {255, 255, 255, 255}, 2048, {255, 255, 255, 255}},
      {{10, 20, 30, 255}, {200, 100, 50, 255}, 0, {10, 20, 30, 255}},
      {{10, 20, 30, 255}, {200, 100, 50, 255}, 4096, {200, 100, 50, 255}},
      {{100, 100, 100, 0}, {200, 200, 200, 0}, 2048, {150, 150, 150, 0}},  // no alpha at all
      {{0, 0, 0, 0}, {200, 100, 50, 255}, 2048, {200, 100, 50, 127}},      // colour of the opaque
  };
  for (const MixCase& c : mixes) {
    Px d{};
    k().mixAlpha(1, 1, reinterpret_cast<uint8_t*>(&d), 4,
                 reinterpret_cast<const uint8_t*>(&c.first), 4,
                 reinterpret_cast<const uint8_t*>(&c.second), 4, c.weight);
    EXPECT_EQ(std::vector<int>({d.b, d.g, d.r, d.a}),
              std::vector<int>({c.want.b, c.want.g, c.want.r, c.want.a}))
        << c.weight;
  }
  struct BlendCase {
    Px target, source;
    int opacity;
    Px want;
  };
  // Opacity also has 4096 as its whole, and scales the source's alpha: in the last case 255 * 4095
  // / 4096 is about 254.9, stored as 254.
  const BlendCase blends[] = {
      {{1, 2, 3, 4}, {200, 100, 50, 255}, 4096, {200, 100, 50, 255}},
      {{1, 2, 3, 4}, {200, 100, 50, 255}, 0, {1, 2, 3, 4}},
      {{9, 9, 9, 0}, {200, 100, 50, 0}, 4096, {200, 100, 50, 0}},  // nothing opaque anywhere
      // The source's share rounds above whole here; the colour must not wrap.
      {{255, 255, 255, 0}, {0, 0, 0, 255}, 4095, {0, 0, 0, 254}},
  };
  for (const BlendCase& c : blends) {
    // Blend reads and writes its target in place, so it works on a copy of the constant case.
    Px d = c.target;
    k().blend(1, 1, reinterpret_cast<uint8_t*>(&d), 4, reinterpret_cast<const uint8_t*>(&c.source),
              4, c.opacity);
    EXPECT_EQ(std::vector<int>({d.b, d.g, d.r, d.a}),
              std::vector<int>({c.want.b, c.want.g, c.want.r, c.want.a}))
        << c.opacity;
  }
}

TEST_P(KvtEveryTable, Fills) {
  for (int w : {1, 4, 7}) {
    Buffer p32(w, 3, 4, 2), yuy2(w, 3, 2, 0, true), p24(w, 3, 3, 1);
    k().fill32(w, 3, p32.bits(), p32.stride, 0x11223344u);
    k().fill32b(w, 3, p32.bits(), p32.stride, 0x11223344u);
    k().fillYuy2(w, 3, yuy2.bits(), yuy2.stride, 0x80EB80EBu);
    // The lowest byte goes first, giving AA, BB, CC in memory; the top byte, FF, has no place in a
    // 24-bit pixel and is dropped.
    k().fill24(w, 3, p24.bits(), p24.stride, 0xFFCCBBAAu);
    for (int y = 0; y < 3; ++y) {
      for (int x = 0; x < w; ++x) {
        uint32_t v;
        // Copied out rather than read through a cast pointer, because the 2 bytes of padding leave
        // the second row off a 4-byte boundary.
        std::memcpy(&v, p32.row(y) + 4 * x, 4);
        EXPECT_EQ(v, 0x11223344u);
        EXPECT_EQ(p24.row(y)[3 * x], 0xAA);
        EXPECT_EQ(p24.row(y)[3 * x + 1], 0xBB);
        EXPECT_EQ(p24.row(y)[3 * x + 2], 0xCC);
      }
      for (int pair = 0; pair < w / 2; ++pair) {
        uint32_t v;
        std::memcpy(&v, yuy2.row(y) + 4 * pair, 4);
        EXPECT_EQ(v, 0x80EB80EBu);
      }
      if (w & 1) {
        // FillYuy2 writes whole pairs only, so the first byte of an odd last pair still holds the
        // marker that Buffer put there.
        EXPECT_EQ(yuy2.row(y)[4 * (w / 2)], kvttest::kMarker);  // left as it was
      }
    }
    EXPECT_TRUE(p32.PaddingIntact());
    EXPECT_TRUE(p24.PaddingIntact());
  }
}

// The names become part of the test names, so a failure tells its set and level. GoogleTest needs
// them unique and made of letters, digits and underscores.
INSTANTIATE_TEST_SUITE_P(Kvt, KvtEveryTable, ::testing::ValuesIn(AllTables()),
                         [](const auto& info) { return info.param.name(); });

// The portable arithmetic against the reference formulas on random pixels.
TEST(KvtPortableArithmetic, MatchesTheReferenceFormulas) {
  const KvtRoutines& k = *KvtGetRoutines(0, 0);
  const int w = 4096;
  Buffer bgra(w, 1, 4, 0), yuva(w, 1, 4, 0), back(w, 1, 4, 0);
  // Fixed seeds make the random pixels the same on each run, so a failure can be repeated.
  bgra.Randomise(7);
  yuva.Randomise(8);
  Buffer out(w, 1, 4, 0);
  k.bgra32ToYuva32(w, 1, out.bits(), out.stride, bgra.bits(), bgra.stride);
  k.yuva32ToBgra32(w, 1, back.bits(), back.stride, yuva.bits(), yuva.stride);
  for (int x = 0; x < w; ++x) {
    const uint8_t* s = bgra.row(0) + 4 * x;
    const uint8_t* o = out.row(0) + 4 * x;
    ASSERT_EQ(o[0], RefY(s[2], s[1], s[0]));
    ASSERT_EQ(o[1], Clamp(RefU(s[2], s[1], s[0]) + 128));
    ASSERT_EQ(o[2], Clamp(RefV(s[2], s[1], s[0]) + 128));
    ASSERT_EQ(o[3], s[3]);
    const uint8_t* y = yuva.row(0) + 4 * x;
    int r, g, b;
    RefRgb(y[0], y[1], y[2], &r, &g, &b);
    ASSERT_EQ(back.row(0)[4 * x], b);
    ASSERT_EQ(back.row(0)[4 * x + 1], g);
    ASSERT_EQ(back.row(0)[4 * x + 2], r);
    ASSERT_EQ(back.row(0)[4 * x + 3], y[3]);
  }
  // Pairs: the mean of the unclamped colour differences.
  Buffer yuy2(w, 1, 2, 0, true);
  k.bgra32ToYuy2(w, 1, yuy2.bits(), yuy2.stride, bgra.bits(), bgra.stride);
  for (int p = 0; p < w / 2; ++p) {
    const uint8_t* a = bgra.row(0) + 8 * p;
    const uint8_t* b = a + 4;
    const uint8_t* o = yuy2.row(0) + 4 * p;
    // Each pixel's difference is rounded on its own, then the two are averaged with a downward
    // shift, and only then offset and clamped. The order matters: differences of 130 and 100
    // average to 115 and give 243, whereas clamping each pixel first would give 241.
    ASSERT_EQ(o[1], Clamp(((RefU(a[2], a[1], a[0]) + RefU(b[2], b[1], b[0])) >> 1) + 128));
    ASSERT_EQ(o[3], Clamp(((RefV(a[2], a[1], a[0]) + RefV(b[2], b[1], b[0])) >> 1) + 128));
  }
}

}  // namespace
