// Packed 4:2:2 into BGR: our lines give the bytes of libswscale's exact conversion, in the
// plain and the vector form, for every value and at the widths pictures come in.
#include "../modules/yuyv_rgb.h"

#include <gtest/gtest.h>

#include <random>
#include <vector>

extern "C" {
#include <libswscale/swscale.h>
}

namespace {

using vntkrnl::detail::YuyvRgbForm;
using vntkrnl::detail::YuyvToBgr24;

// libswscale's conversion as the conversion stage sets it up.
std::vector<uint8_t> Theirs(const std::vector<uint8_t>& in, int width, int height, int stride,
                            int space) {
  std::vector<uint8_t> out(size_t(width) * 3 * height);
  SwsContext* c = sws_getContext(width, height, AV_PIX_FMT_YUYV422, width, height, AV_PIX_FMT_BGR24,
                                 SWS_BICUBIC | SWS_ACCURATE_RND | SWS_FULL_CHR_H_INT, nullptr,
                                 nullptr, nullptr);
  EXPECT_NE(c, nullptr);
  if (!c) return out;
  sws_setColorspaceDetails(c, sws_getCoefficients(space), 0, sws_getCoefficients(space), 0, 0,
                           1 << 16, 1 << 16);
  const uint8_t* sp[4] = {in.data(), nullptr, nullptr, nullptr};
  const int ss[4] = {stride, 0, 0, 0};
  uint8_t* dp[4] = {out.data(), nullptr, nullptr, nullptr};
  const int ds[4] = {width * 3, 0, 0, 0};
  sws_scale(c, sp, ss, 0, height, dp, ds);
  sws_freeContext(c);
  return out;
}

std::vector<uint8_t> Ours(const YuyvToBgr24& k, const std::vector<uint8_t>& in, int width,
                          int height, int stride) {
  std::vector<uint8_t> out(size_t(width) * 3 * height);
  YuyvToBgr24::Work work;
  k.Lines(in.data(), stride, out.data(), width * 3, height, &work);
  return out;
}

using vntkrnl::detail::YuyvRgbFormAvailable;

std::vector<YuyvRgbForm> Forms() {
  std::vector<YuyvRgbForm> forms;
  for (YuyvRgbForm f :
       {YuyvRgbForm::kPlain, YuyvRgbForm::kSse2, YuyvRgbForm::kSsse3, YuyvRgbForm::kAvx2})
    if (YuyvRgbFormAvailable(f)) forms.push_back(f);
  return forms;
}

TEST(YuyvToBgr24, RandomPicturesAtEveryCommonWidthGiveLibswscalesBytes) {
  std::mt19937 random(73);
  // Picture widths of both definitions, and small and odd-sized lines where the filter's
  // edges meet or the vector loops leave a tail.
  for (int width : {720, 704, 352, 1920, 1440, 1280, 8, 10, 18, 34, 46, 102, 718}) {
    for (int space : {SWS_CS_ITU601, SWS_CS_ITU709}) {
      for (YuyvRgbForm form : Forms()) {
        SCOPED_TRACE(testing::Message()
                     << "width " << width << " space " << space << " form " << int(form));
        YuyvToBgr24 k;
        ASSERT_TRUE(k.Init(width, space, form));
        const int height = 12, stride = width * 2 + 6;
        std::vector<uint8_t> in(size_t(stride) * height);
        for (int kind = 0; kind < 3; ++kind) {
          for (size_t i = 0; i < in.size(); ++i) {
            const uint8_t v = uint8_t(random());
            // Noise; extremes (where chroma overshoots and sums wrap); smooth with steps.
            in[i] = kind == 0 ? v : kind == 1 ? ((v & 1) ? 255 : 0) : uint8_t((i / 16) * 37);
          }
          ASSERT_EQ(Ours(k, in, width, height, stride), Theirs(in, width, height, stride, space))
              << "picture kind " << kind;
        }
      }
    }
  }
}

TEST(YuyvToBgr24, EveryLumaAndChromaValueGivesLibswscalesBytes) {
  // One line per chroma pair, flat across it, and luma running through every value: every
  // (Y, Cb, Cr) once.
  const int width = 256, height = 256 * 256, stride = width * 2;
  std::vector<uint8_t> in(size_t(stride) * height);
  for (int line = 0; line < height; ++line) {
    uint8_t* p = in.data() + size_t(line) * stride;
    for (int x = 0; x < width; x += 2) {
      p[2 * x] = uint8_t(x), p[2 * x + 2] = uint8_t(x + 1);
      p[2 * x + 1] = uint8_t(line >> 8), p[2 * x + 3] = uint8_t(line);
    }
  }
  for (int space : {SWS_CS_ITU601, SWS_CS_ITU709}) {
    const std::vector<uint8_t> theirs = Theirs(in, width, height, stride, space);
    for (YuyvRgbForm form : Forms()) {
      YuyvToBgr24 k;
      ASSERT_TRUE(k.Init(width, space, form));
      EXPECT_EQ(Ours(k, in, width, height, stride), theirs)
          << "space " << space << " form " << int(form);
    }
  }
}

TEST(YuyvToBgr24, RefusesWidthsItDoesNotServe) {
  YuyvToBgr24 k;
  for (int width : {0, 2, 6, 7, 721}) EXPECT_FALSE(k.Init(width, SWS_CS_ITU601)) << width;
}

}  // namespace
