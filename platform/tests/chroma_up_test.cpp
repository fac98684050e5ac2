// Planar 4:1:1 into packed 4:2:2: our lines give the bytes of libswscale's bicubic scaler (as
// the DV decoder sets it up) at the sizes pictures come in, in the plain and the vector forms.
#include "platform/chroma_up.h"

#include <gtest/gtest.h>

#include <random>
#include <vector>

extern "C" {
#include <libavutil/cpu.h>
#include <libavutil/opt.h>
#include <libswscale/swscale.h>
}

namespace {

// Planes without row padding. cb and cr have a quarter of the luma width and its full height, so a
// 720x480 picture has 180x480 chroma.
struct Picture411 {
  int width, height;
  std::vector<uint8_t> y, cb, cr;
};

// The reference answer from libswscale itself, set up through options so that the thread count is
// in place before sws_init_context.
std::vector<uint8_t> Theirs(const Picture411& p, int threads) {
  std::vector<uint8_t> out(size_t(p.width) * 2 * p.height);
  SwsContext* c = sws_alloc_context();
  av_opt_set_int(c, "srcw", p.width, 0);
  av_opt_set_int(c, "srch", p.height, 0);
  av_opt_set_int(c, "src_format", AV_PIX_FMT_YUV411P, 0);
  av_opt_set_int(c, "dstw", p.width, 0);
  av_opt_set_int(c, "dsth", p.height, 0);
  av_opt_set_int(c, "dst_format", AV_PIX_FMT_YUYV422, 0);
  av_opt_set_int(c, "sws_flags", SWS_BICUBIC, 0);
  av_opt_set_int(c, "threads", threads, 0);
  EXPECT_GE(sws_init_context(c, nullptr, nullptr), 0);
  const uint8_t* sp[4] = {p.y.data(), p.cb.data(), p.cr.data(), nullptr};
  const int ss[4] = {p.width, p.width / 4, p.width / 4, 0};
  uint8_t* dp[4] = {out.data(), nullptr, nullptr, nullptr};
  const int ds[4] = {p.width * 2, 0, 0, 0};
  sws_scale(c, sp, ss, 0, p.height, dp, ds);
  sws_freeContext(c);
  return out;
}

// Ours with the rounding the DV decoder settles on: down, but to nearest on the last two
// lines.
std::vector<uint8_t> Ours(const Picture411& p, platform::ChromaUpForm form) {
  std::vector<uint8_t> out(size_t(p.width) * 2 * p.height);
  platform::Pack411 pack;
  // The second argument follows libav's CPU flags, which libswscale also goes by when it picks its
  // code, so both sides are set for the same machine.
  EXPECT_TRUE(pack.Init(p.width, (av_get_cpu_flags() & AV_CPU_FLAG_MMX) ? 4 : 1, form));
  const int cw = p.width / 4;
  for (int l = 0; l < p.height; ++l)
    pack.Line(p.y.data() + size_t(l) * p.width, p.cb.data() + size_t(l) * cw,
              p.cr.data() + size_t(l) * cw, l >= p.height - 2,
              out.data() + size_t(l) * p.width * 2);
  return out;
}

// Leaves out the forms this processor does not offer, so some machines compare fewer of them.
std::vector<platform::ChromaUpForm> Forms() {
  std::vector<platform::ChromaUpForm> forms;
  for (auto f : {platform::ChromaUpForm::kPlain, platform::ChromaUpForm::kSse2,
                 platform::ChromaUpForm::kAvx2})
    if (platform::ChromaUpFormAvailable(f)) forms.push_back(f);
  return forms;
}

TEST(Pack411, RandomPicturesGiveLibswscalesBytes) {
  std::mt19937 random(411);
  // Every width divides by 4, as the quarter-width chroma needs; 20 and 52 are no multiple of 16,
  // and 5 and 9 give odd heights.
  for (const auto& [width, height] :
       {std::pair{720, 480}, {720, 5}, {360, 12}, {16, 4}, {20, 6}, {52, 9}, {1440, 8}}) {
    Picture411 p{width, height, {}, {}, {}};
    p.y.resize(size_t(width) * height);
    p.cb.resize(size_t(width / 4) * height);
    p.cr.resize(p.cb.size());
    for (int kind = 0; kind < 2; ++kind) {
      for (auto* plane : {&p.y, &p.cb, &p.cr})
        for (uint8_t& v : *plane) {
          const uint8_t r = uint8_t(random());
          // Noise, and extremes where the filter overshoots both ways.
          v = kind == 0 ? r : (r & 1) ? 255 : 0;
        }
      // With three threads the scaler may work in bands, and the last two lines of the whole
      // picture must still be the only ones rounded to nearest.
      for (int threads : {1, 3}) {
        const std::vector<uint8_t> theirs = Theirs(p, threads);
        for (platform::ChromaUpForm form : Forms())
          EXPECT_EQ(Ours(p, form), theirs) << width << "x" << height << " kind " << kind
                                           << " threads " << threads << " form " << int(form);
      }
    }
  }
}

TEST(Pack411, RefusesWidthsItDoesNotServe) {
  platform::Pack411 pack;
  // 18 and 722 leave 2 over when divided by 4; 8 divides evenly but is below 16, the narrowest
  // width compared above.
  for (int width : {0, 8, 18, 722})
    EXPECT_FALSE(pack.Init(width, 4, platform::BestChromaUpForm())) << width;
}

}  // namespace
