// The SSE2 level against the portable level on random images of awkward sizes and strides.
// Exact: every byte of copy, mix and the conversions, except where the levels may differ:
// - RGB to YUY2: U and V within 1 (SSE2 rounds the pair's colour once over the pair, the
//   portable code rounds each pixel, then halves), and the second luma of an odd last pixel
//   (0 portable, Y0 SSE2); luma is exact.
// - The floating-point resizes of the Intel table: within 1 (truncation after float sums).
#include <gtest/gtest.h>

#include <algorithm>
#include <cstdlib>
#include <cstring>
#include <iterator>
#include <vector>

#include "../modules/kernels.h"
#include "kvt/routines.h"
#include "test_images.h"

namespace {

using kvttest::Buffer;

struct Size {
  int width, height, srcPad, dstPad;
};
// Widths around the 8- and 16-pixel steps and where the wide steps' whole-register loads and
// stores stop (18, 19, 34, 35, 51, 67), odd widths and strides, one full HD row.
const Size kSizes[] = {
    {1, 1, 0, 0},   {2, 3, 1, 0},   {7, 3, 1, 5},    {8, 2, 0, 3},    {15, 2, 3, 0},  {16, 4, 0, 0},
    {17, 5, 2, 7},  {24, 3, 0, 1},  {31, 3, 5, 1},   {33, 2, 0, 3},   {47, 2, 9, 13}, {64, 2, 4, 4},
    {100, 3, 1, 2}, {127, 2, 3, 3}, {1920, 2, 0, 0}, {1921, 1, 6, 2}, {18, 2, 0, 0},  {19, 2, 0, 1},
    {34, 2, 0, 0},  {35, 2, 1, 0},  {51, 2, 0, 0},   {67, 2, 0, 2},
};

struct Conversion {
  const char* name;
  KvtConvertFn KvtRoutines::*fn;
  int srcBpp, dstBpp;
  bool srcPairs, dstPairs;
};
const Conversion kConversions[] = {
    {"BGRA32>YUY2", &KvtRoutines::bgra32ToYuy2, 4, 2, false, true},
    {"YUY2>BGRA32", &KvtRoutines::yuy2ToBgra32, 2, 4, true, false},
    {"BGR24>YUY2", &KvtRoutines::bgr24ToYuy2, 3, 2, false, true},
    {"YUY2>BGR24", &KvtRoutines::yuy2ToBgr24, 2, 3, true, false},
    {"BGR24>BGRA32", &KvtRoutines::bgr24ToBgra32, 3, 4, false, false},
    {"BGRA32>BGR24", &KvtRoutines::bgra32ToBgr24, 4, 3, false, false},
    {"BGRA32>YUVA32", &KvtRoutines::bgra32ToYuva32, 4, 4, false, false},
    {"YUVA32>BGRA32", &KvtRoutines::yuva32ToBgra32, 4, 4, false, false},
    {"BGR24>YUVA32", &KvtRoutines::bgr24ToYuva32, 3, 4, false, false},
    {"YUVA32>BGR24", &KvtRoutines::yuva32ToBgr24, 4, 3, false, false},
    {"YUY2>YUVA32", &KvtRoutines::yuy2ToYuva32, 2, 4, true, false},
    {"YUVA32>YUY2", &KvtRoutines::yuva32ToYuy2, 4, 2, false, true},
};

const KvtRoutines& Portable() {
  return *KvtGetRoutines(0, 0);
}

class KvtSse2Agrees : public ::testing::TestWithParam<int> {  // table set at level 4
 protected:
  const KvtRoutines& k() const { return *KvtGetRoutines(GetParam(), 4); }
};

TEST_P(KvtSse2Agrees, Conversions) {
  for (const Conversion& c : kConversions) {
    for (const Size& s : kSizes) {
      Buffer src(s.width, s.height, c.srcBpp, s.srcPad, c.srcPairs);
      src.Randomise(s.width * 131 + s.height);
      Buffer want(s.width, s.height, c.dstBpp, s.dstPad, c.dstPairs);
      Buffer got = want;
      (Portable().*c.fn)(s.width, s.height, want.bits(), want.stride, src.bits(), src.stride);
      (k().*c.fn)(s.width, s.height, got.bits(), got.stride, src.bits(), src.stride);
      for (int y = 0; y < s.height; ++y) {
        // YUVA32 input holds no RGB pair to average, every level repeats the luma there.
        if (c.dstPairs && (s.width & 1) && c.fn != &KvtRoutines::yuva32ToYuy2) {
          uint8_t* last = got.row(y) + got.rowBytes - 4;
          EXPECT_EQ(last[2], last[0]) << c.name;                  // SSE2 repeats the luma ...
          EXPECT_EQ(want.row(y)[got.rowBytes - 2], 0) << c.name;  // ... the portable code 0
          last[2] = 0;
        }
        const bool pairColour = c.dstPairs && c.fn != &KvtRoutines::yuva32ToYuy2;
        for (int x = 0; x < want.rowBytes; ++x) {
          const int diff = std::abs(want.row(y)[x] - got.row(y)[x]);
          ASSERT_LE(diff, pairColour && (x & 1) ? 1 : 0)
              << c.name << " " << s.width << "x" << s.height << " at " << x << "," << y;
        }
      }
      EXPECT_TRUE(got.PaddingIntact()) << c.name << " " << s.width;
    }
  }
}

// Rows packed end to end in buffers of exactly their size: the wide loops must neither read
// nor write past the last pixel (the sanitizer build catches either).
TEST_P(KvtSse2Agrees, TightBuffers) {
  for (const Conversion& c : kConversions)
    for (int w : {16, 17, 32, 33, 48}) {
      Buffer src(w, 2, c.srcBpp, 0, c.srcPairs, 0);
      src.Randomise(w);
      Buffer tight(w, 2, c.dstBpp, 0, c.dstPairs, 0), loose(w, 2, c.dstBpp, 0, c.dstPairs);
      (k().*c.fn)(w, 2, tight.bits(), tight.stride, src.bits(), src.stride);
      (k().*c.fn)(w, 2, loose.bits(), loose.stride, src.bits(), src.stride);
      EXPECT_EQ(0, std::memcmp(tight.bits(), loose.bits(), tight.data.size())) << c.name << w;
      EXPECT_TRUE(loose.PaddingIntact()) << c.name << w;
    }
}

TEST_P(KvtSse2Agrees, CopyAndMix) {
  struct Block {
    int bytes, rows, pad;
    int offset;  // misaligns the pointers
  };
  const Block blocks[] = {{1, 1, 0, 0},     {15, 3, 1, 1},    {64, 2, 0, 3},    {127, 5, 9, 0},
                          {3840, 40, 0, 0}, {5001, 30, 7, 5}, {200000, 1, 0, 9}};
  for (const Block& b : blocks) {
    Buffer a(b.bytes + b.offset, b.rows, 1, b.pad), c(b.bytes + b.offset, b.rows, 1, b.pad);
    a.Randomise(b.bytes);
    c.Randomise(b.bytes + 1);
    Buffer want(b.bytes + b.offset, b.rows, 1, b.pad + 1);
    Buffer got = want;
    const int stride = a.stride;
    Portable().copy(want.bits() + b.offset, want.stride, a.bits() + b.offset, stride, b.bytes,
                    b.rows);
    k().copy(got.bits() + b.offset, got.stride, a.bits() + b.offset, stride, b.bytes, b.rows);
    EXPECT_EQ(want.data, got.data) << "copy " << b.bytes;
    for (int weight : {0, 1, 1000, 2048, 4095, 4096}) {
      Portable().mix(b.bytes, b.rows, want.bits() + b.offset, want.stride, a.bits() + b.offset,
                     stride, c.bits() + b.offset, stride, weight);
      k().mix(b.bytes, b.rows, got.bits() + b.offset, got.stride, a.bits() + b.offset, stride,
              c.bits() + b.offset, stride, weight);
      ASSERT_EQ(want.data, got.data) << "mix " << b.bytes << " weight " << weight;
    }
    // The same strides everywhere: rows treated as one.
    Buffer flatWant(b.bytes, b.rows, 1, 0), flatGot(b.bytes, b.rows, 1, 0);
    Buffer fa(b.bytes, b.rows, 1, 0), fb(b.bytes, b.rows, 1, 0);
    fa.Randomise(3);
    fb.Randomise(4);
    Portable().mix(b.bytes, b.rows, flatWant.bits(), b.bytes, fa.bits(), b.bytes, fb.bits(),
                   b.bytes, 777);
    k().mix(b.bytes, b.rows, flatGot.bits(), b.bytes, fa.bits(), b.bytes, fb.bits(), b.bytes, 777);
    EXPECT_EQ(flatWant.data, flatGot.data);
    EXPECT_TRUE(flatGot.PaddingIntact());
  }
}

TEST_P(KvtSse2Agrees, Resizes) {
  struct Case {
    int sw, sh, dw, dh;
  };
  const Case cases[] = {{17, 9, 5, 4},    {5, 4, 17, 9},   {33, 7, 33, 3},
                        {640, 4, 101, 3}, {3, 1, 1920, 2}, {101, 13, 7, 29}};
  const struct {
    KvtResizeFn KvtRoutines::*fn;
    int bpp;
    bool pairs;
  } formats[] = {{&KvtRoutines::resizeYuva32, 4, false},
                 {&KvtRoutines::resizeBgra32, 4, false},
                 {&KvtRoutines::resizeYuy2, 2, true},
                 {&KvtRoutines::resizeBgr24, 3, false}};
  for (const auto& f : formats)
    for (const Case& c : cases) {
      Buffer src(c.sw, c.sh, f.bpp, 5, f.pairs);
      src.Randomise(c.sw + c.dw);
      Buffer want(c.dw, c.dh, f.bpp, 3, f.pairs);
      Buffer got = want;
      (Portable().*f.fn)(want.bits(), c.dw, c.dh, want.stride, src.bits(), c.sw, c.sh, src.stride);
      (k().*f.fn)(got.bits(), c.dw, c.dh, got.stride, src.bits(), c.sw, c.sh, src.stride);
      const bool exact = k().resizeBgr24 == Portable().resizeBgr24;
      for (int y = 0; y < c.dh; ++y)
        for (int x = 0; x < want.rowBytes; ++x) {
          const int diff = std::abs(want.row(y)[x] - got.row(y)[x]);
          ASSERT_LE(diff, exact ? 0 : 1) << c.sw << "->" << c.dw << " at " << x << "," << y;
        }
      EXPECT_TRUE(got.PaddingIntact());
    }
}

// The SSE2 colour of a pair: the samples of both pixels weighted at the 2^-21 scale, summed,
// rounded once at 2^22.
// Where the processor has AVX2 (and AVX-512), the conversions that run 256 (and 512) bits wide
// give the SSE2 bytes exactly, at every size, and leave the padding alone.
#if defined(__SSE2__)
TEST(KvtSse2Wide, EqualsTheSse2Form) {
  if (!kvt::detail::sse2::WideAvailable()) GTEST_SKIP() << "no AVX2 on this processor";
  struct Restore {
    ~Restore() {
      kvt::detail::sse2::AllowWideForTesting(true);
      kvt::detail::sse2::AllowWidestForTesting(true);
    }
  } restore;
  const KvtRoutines& k = *KvtGetRoutines(0, 4);
  std::vector<Size> sizes(std::begin(kSizes), std::end(kSizes));
  for (int w : {32, 33, 48, 63, 64, 65, 95, 96, 97, 127, 128, 129, 130, 131, 192, 197})
    sizes.push_back({w, 2, w % 3, w % 5});
  // The 256-bit forms, then (where the processor has them) the 512-bit ones.
  std::vector<bool> widest = {false};
  if (kvt::detail::sse2::WidestAvailable()) widest.push_back(true);
  for (const Conversion& c : kConversions) {
    for (const Size& s : sizes) {
      for (int pad : {0, 1}) {  // rows end to end, or with padding after them
        Buffer src(s.width, s.height, c.srcBpp, pad * s.srcPad, c.srcPairs, pad ? 16 : 0);
        src.Randomise(s.width * 7 + s.height);
        Buffer narrow(s.width, s.height, c.dstBpp, pad * s.dstPad, c.dstPairs, pad ? 16 : 0);
        kvt::detail::sse2::AllowWideForTesting(false);
        (k.*c.fn)(s.width, s.height, narrow.bits(), narrow.stride, src.bits(), src.stride);
        kvt::detail::sse2::AllowWideForTesting(true);
        for (const bool w512 : widest) {
          Buffer wide(s.width, s.height, c.dstBpp, pad * s.dstPad, c.dstPairs, pad ? 16 : 0);
          kvt::detail::sse2::AllowWidestForTesting(w512);
          (k.*c.fn)(s.width, s.height, wide.bits(), wide.stride, src.bits(), src.stride);
          ASSERT_EQ(narrow.data, wide.data)
              << c.name << " " << s.width << "x" << s.height << (w512 ? " 512" : " 256");
          EXPECT_TRUE(wide.PaddingIntact()) << c.name << " " << s.width;
        }
      }
    }
  }
}
#endif

TEST(KvtSse2PairColour, IsTheRoundedMeanOverThePair) {
  auto clamp = [](int v) { return std::clamp(v, 0, 255); };
  for (int set = 0; set < kKvtTableSets; ++set) {
    const KvtRoutines& k = *KvtGetRoutines(set, 4);
    for (int bpp : {4, 3}) {
      const int w = 64;
      Buffer src(w, 1, bpp, 0), out(w, 1, 2, 0, true);
      src.Randomise(bpp);
      (bpp == 4 ? k.bgra32ToYuy2 : k.bgr24ToYuy2)(w, 1, out.bits(), out.stride, src.bits(),
                                                  src.stride);
      for (int p = 0; p < w / 2; ++p) {
        int64_t u = 0, v = 0;
        for (int i = 0; i < 2; ++i) {
          const uint8_t* s = src.row(0) + bpp * (2 * p + i);
          u += 1072512 * s[0] - 710528 * s[1] - 361984 * s[2];
          v += 1072640 * s[2] - 898176 * s[1] - 174464 * s[0];
        }
        ASSERT_EQ(out.row(0)[4 * p + 1], clamp(static_cast<int>((u + (1 << 21)) >> 22) + 128));
        ASSERT_EQ(out.row(0)[4 * p + 3], clamp(static_cast<int>((v + (1 << 21)) >> 22) + 128));
      }
    }
  }
}

INSTANTIATE_TEST_SUITE_P(Kvt, KvtSse2Agrees, ::testing::Values(0, 1, 2),
                         [](const auto& info) { return "set" + std::to_string(info.param); });

}  // namespace
