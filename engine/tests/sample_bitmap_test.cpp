// Preview pictures of samples through the engine's "Sample2Bitmap" entry.
#include <gtest/gtest.h>

#include <memory>
#include <string>

#include "engine_module.h"
#include "platform/module_loader.h"
#include "plugin_folder.h"
#include "tv3test/support.h"
#include "vntkrnl/vntkrnl.h"
#include "win/gdi.h"

namespace {

// Checks how the engine turns a sample into a preview bitmap. The fixture loads the engine module,
// looks up its exported functions by name and fills one 64 x 36 YUY2 sample with two flat colours,
// so a single pixel tells which half a view starts in. The tests then call the renderer, which
// takes the sample, the output slot and the optional aspect pair as integers holding addresses,
// and returns 0 on success. Bitmaps are deleted by the test, the sample by TearDown.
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
        // YUY2 stores two pixels in four bytes, Y0 Cb Y1 Cr, hence x in steps of 2 and two bytes
        // per pixel. Rows are stepped by the stride, which may exceed 128 bytes.
        uint8_t* p = b->data + y * b->stride + x * 2;
        if (x < 32)
          p[0] = p[2] = 235, p[1] = p[3] = 128;
        else
          p[0] = p[2] = 41, p[1] = 240, p[3] = 110;
      }
  }
  void TearDown() override {
    // Runs even after a failed assertion in SetUp, when there may be no sample yet.
    if (sample_) release_(sample_);
  }

  VNTSample2BitmapFn render_ = nullptr;
  VNTReleaseSampleFn release_ = nullptr;
  TPISample* sample_ = nullptr;
  std::unique_ptr<platform::LoadedModule> module_;
};

// Scroll counts pixels of the zoomed picture: at zoom 2 it is 128 wide, so scrolling by 100 leaves
// 28 columns, starting at source column 50, in the blue half. Zoom 0 picks the largest whole
// factor that fits: 200 / 64 gives 3, so 192 x 108.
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
    // The top byte is masked off, so only the colour is compared.
    EXPECT_EQ(pixels[0] & 0xFFFFFF, c.first);
    win::DeleteObject(bitmap);
  }
}

TEST_F(SampleBitmap, RefusesWhatCannotBeShown) {
  // Starts out non-null, so the check below proves that a refused call clears it.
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

namespace {

// A source's picture at a time, through its plug-in's frame request, shown as a bitmap.
TEST(SourcePicture, FrameAtATimeAndItsBitmap) {
  tv3test::ScopedRegistry registry;
  std::unique_ptr<platform::LoadedModule> module;
  ASSERT_NO_FATAL_FAILURE(enginetest::LoadEngine(module));
  auto create = module->Function<VNTCreateClientJobMgrFn>("CreateClientJobMgr");
  auto render = module->Function<VNTSample2BitmapFn>("Sample2Bitmap");
  auto release = module->Function<VNTReleaseSampleFn>("ReleaseSampleMFC");
  JobManager* raw = nullptr;
  ASSERT_EQ(create(&raw, VNT_CLIENT_PROGRAM), 0);
  // Declared after the module, so the manager is destroyed first, while the engine's code is still
  // loaded.
  std::unique_ptr<JobManager> jm(raw);
  CVNTSrcModule* src = nullptr;
  ASSERT_EQ(jm->AddSourceFile("/patterns/64-36-3-1080000-48000.pat", &src, nullptr, 0), 0);
  ASSERT_NE(src, nullptr);
  TPISample* sample = nullptr;
  // Five ticks into picture 7: the sample returned starts at the picture's own time, not at the
  // time asked for.
  ASSERT_EQ(src->GetSample(1080000 * 7 + 5, &sample), 0);
  ASSERT_NE(sample, nullptr);
  EXPECT_EQ(sample->start, 1080000 * 7);
  EXPECT_EQ(sample->GetBuffer()->data[0], 7);
  win::HBITMAP bitmap = nullptr;
  EXPECT_EQ(render(reinterpret_cast<uintptr_t>(sample), 0, 0, 64, 36, 1,
                   reinterpret_cast<uintptr_t>(&bitmap), 0),
            0);
  int cx = 0, cy = 0;
  std::basic_string<uint32_t> pixels;
  ASSERT_TRUE(win::GetBitmapPixels(bitmap, &cx, &cy, &pixels));
  EXPECT_EQ(cx, 64);
  EXPECT_EQ(cy, 36);
  win::DeleteObject(bitmap);
  EXPECT_EQ(release(sample), 0);
  // Past the end the source has no picture: an error with the source's name.
  sample = reinterpret_cast<TPISample*>(1);
  // Five seconds at 27,000,000 ticks each.
  EXPECT_NE(src->GetSample(27000000LL * 5, &sample), 0);
  EXPECT_EQ(sample, nullptr);
}

}  // namespace
