// Preview pictures of samples through the engine's "Sample2Bitmap" entry.
#include <gtest/gtest.h>

#include <memory>
#include <string>

#include "platform/module_loader.h"
#include "vntkrnl/vntkrnl.h"
#include "win/gdi.h"

namespace {

class SampleBitmap : public ::testing::Test {
 protected:
  void SetUp() override {
    std::string why;
    module_ = platform::LoadedModule::Load(VNT_ENGINE_PATH, &why);
    ASSERT_NE(module_, nullptr) << why;
    render_ = module_->Function<VNTSample2BitmapFn>("Sample2Bitmap");
    auto allocate = module_->Function<VNTAllocateSampleFn>("AllocateSampleMFC");
    release_ = module_->Function<VNTReleaseSampleFn>("ReleaseSampleMFC");
    ASSERT_TRUE(render_ && allocate && release_);
    TPIStreamFormat f;
    f.Init(0);
    f.video.SetPixelType(TPI_PIXEL_YUY2);
    f.video.width = 64;
    f.video.height = 36;
    ASSERT_EQ(allocate(&sample_, &f), 0);
    // Left half white, right half pure blue (studio range).
    TPISampleBuffer* b = sample_->GetBuffer();
    for (int y = 0; y < 36; ++y)
      for (int x = 0; x < 64; x += 2) {
        uint8_t* p = b->data + y * b->stride + x * 2;
        if (x < 32)
          p[0] = p[2] = 235, p[1] = p[3] = 128;
        else
          p[0] = p[2] = 41, p[1] = 240, p[3] = 110;
      }
  }
  void TearDown() override {
    if (sample_) release_(sample_);
  }

  VNTSample2BitmapFn render_ = nullptr;
  VNTReleaseSampleFn release_ = nullptr;
  TPISample* sample_ = nullptr;
  std::unique_ptr<platform::LoadedModule> module_;
};

TEST_F(SampleBitmap, ZoomScrollAndPixelAspect) {
  struct Case {
    int scroll_x, scroll_y, width, height, zoom;
    int aspect_x, aspect_y;  // 0: no pair
    int cx, cy;
    uint32_t first;  // colour of the bitmap's top-left pixel
  } cases[] = {
      {0, 0, 200, 200, 0, 0, 0, 192, 108, 0xFFFFFF},  // fits three times
      {0, 0, 200, 200, -2, 0, 0, 32, 18, 0xFFFFFF},   // one half
      {100, 0, 200, 200, 2, 0, 0, 28, 72, 0x0000FF},  // scrolled into the blue half
      {0, 0, 200, 200, 1, 2, 1, 128, 36, 0xFFFFFF},   // pixels twice as wide as high
      {0, 0, 40, 20, 1, 0, 0, 40, 20, 0xFFFFFF},      // only the visible part
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.zoom);
    const int32_t aspect[2] = {c.aspect_x, c.aspect_y};
    win::HBITMAP bitmap = nullptr;
    ASSERT_EQ(render_(reinterpret_cast<uintptr_t>(sample_), c.scroll_x, c.scroll_y, c.width,
                      c.height, c.zoom, reinterpret_cast<uintptr_t>(&bitmap),
                      c.aspect_x ? reinterpret_cast<uintptr_t>(aspect) : 0),
              0);
    int cx = 0, cy = 0;
    std::basic_string<uint32_t> pixels;
    ASSERT_TRUE(win::GetBitmapPixels(bitmap, &cx, &cy, &pixels));
    EXPECT_EQ(cx, c.cx);
    EXPECT_EQ(cy, c.cy);
    ASSERT_FALSE(pixels.empty());
    EXPECT_EQ(pixels[0] & 0xFFFFFF, c.first);
    win::DeleteObject(bitmap);
  }
}

TEST_F(SampleBitmap, RefusesWhatCannotBeShown) {
  win::HBITMAP bitmap = reinterpret_cast<win::HBITMAP>(1);
  const uintptr_t s = reinterpret_cast<uintptr_t>(sample_);
  const uintptr_t out = reinterpret_cast<uintptr_t>(&bitmap);
  EXPECT_NE(render_(0, 0, 0, 10, 10, 1, out, 0), 0);
  EXPECT_EQ(bitmap, nullptr);
  EXPECT_NE(render_(s, 0, 0, 0, 10, 1, out, 0), 0);    // no area
  EXPECT_NE(render_(s, 64, 0, 10, 10, 1, out, 0), 0);  // scrolled past the picture
  EXPECT_NE(render_(s, -1, 0, 10, 10, 1, out, 0), 0);
  EXPECT_NE(render_(s, 0, 0, 10, 10, 1, 0, 0), 0);  // nowhere to put it
}

}  // namespace
