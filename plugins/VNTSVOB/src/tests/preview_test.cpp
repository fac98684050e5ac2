// The preview of a DVD-Video title through the test host with the host's window calls: the
// commands without a player, the paused picture at 0 and after a seek into the third cell
// against ffmpeg's decode, play across a cell joint, stop and close.
#include "tpi/preview.h"

#include <gtest/gtest.h>

#include <chrono>
#include <cstdlib>
#include <mutex>
#include <thread>

#include "dvd_media.h"
#include "tpihost/host.h"
#include "tv3test/support.h"

namespace {

constexpr int64_t kFrame = vobtest::kFrame;

// What the host's side of the window was given.
struct FakeWindow {
  std::mutex lock;
  int64_t drawn_time = -2;
  std::vector<uint8_t> pixels;
  int32_t width = 0, height = 0;

  TPIPreviewHostCalls Calls() {
    TPIPreviewHostCalls c{};
    c.context = reinterpret_cast<uintptr_t>(this);
    c.redraw = [](uintptr_t, uintptr_t) {};
    c.set_timer = [](uintptr_t, uintptr_t, uint32_t, uint32_t) {};
    c.kill_timer = [](uintptr_t, uintptr_t, uint32_t) {};
    c.draw = [](uintptr_t ctx, uintptr_t, const uint8_t* px, int32_t w, int32_t h, int32_t stride,
                int32_t, int32_t, int64_t time) {
      auto* self = reinterpret_cast<FakeWindow*>(ctx);
      std::lock_guard g(self->lock);
      self->drawn_time = time;
      self->pixels.clear();
      self->width = px ? w : 0;
      self->height = px ? h : 0;
      if (px)
        for (int y = 0; y < h; ++y)
          self->pixels.insert(self->pixels.end(), px + y * stride, px + y * stride + w * 3);
    };
    return c;
  }
  int64_t DrawnTime() {
    std::lock_guard g(lock);
    return drawn_time;
  }
};

// ffmpeg's RGB decode of picture `index` of the title's VOB file.
std::vector<uint8_t> FfmpegRgb(const std::string& vob, int index) {
  tv3test::TempDir tmp;
  const std::string out = tmp.File("ref.rgb");
  if (tv3test::Run({"ffmpeg", "-v", "error", "-threads", "1", "-i", vob, "-map", "0:v", "-vf",
                    "select=eq(n\\," + std::to_string(index) + "),scale=interl=1,format=rgb24",
                    "-frames:v", "1", "-f", "rawvideo", out}) != 0)
    return {};
  return tv3test::ReadFile(out);
}

double MeanDifference(const std::vector<uint8_t>& a, const std::vector<uint8_t>& b) {
  if (a.size() != b.size() || a.empty()) return 1e9;
  double sum = 0;
  for (size_t i = 0; i < a.size(); ++i) sum += std::abs(int(a[i]) - int(b[i]));
  return sum / double(a.size());
}

class VobPreview : public ::testing::Test {
 protected:
  void SetUp() override {
    std::string error;
    ASSERT_TRUE(host_.Load(VNTSVOB_MODULE, &error)) << error;
    host_.SetConfigString(TPI_CFGCHAR_PLUGINDIR, VNTSVOB_CODEC_DIR);
    ASSERT_EQ(host_.Initialize(), 0);
    inst_ = host_.CreateInstance();
    ASSERT_NE(inst_, 0u);
    dir_ = vobtest::VideoTs();
    ASSERT_FALSE(dir_.empty());
    calls_ = window_.Calls();
    hook_.host = &calls_;
  }
  void TearDown() override {
    if (inst_) host_.DestroyInstance(inst_);
    EXPECT_EQ(host_.LiveSamples(), 0);
  }
  int Command(uint32_t cmd, uintptr_t p1, const void* p2) {
    return host_.Execute(inst_, cmd, p1, reinterpret_cast<uintptr_t>(p2));
  }
  intptr_t Message(uint32_t message, uintptr_t wparam = 0) {
    return hook_.proc(message, wparam, 0, hook_.context);
  }
  // Paints (as the host does on each redraw) until `done` holds; false after a minute.
  template <class F>
  bool PaintUntil(F done) {
    const auto until = std::chrono::steady_clock::now() + std::chrono::seconds(60);
    while (std::chrono::steady_clock::now() < until) {
      EXPECT_EQ(Message(TPI_PREVIEW_WM_PAINT), 3);
      if (done()) return true;
      std::this_thread::sleep_for(std::chrono::milliseconds(5));
    }
    return false;
  }
  tpihost::Host host_;
  uintptr_t inst_ = 0;
  std::string dir_;
  FakeWindow window_;
  TPIPreviewHostCalls calls_{};
  TPIPreviewHook hook_{};
};

TEST_F(VobPreview, PausedPicturesSeeksPlayAcrossACellStopAndClose) {
  int64_t pos = 0;
  // Before a source is open, and then before a preview is: nothing to play.
  EXPECT_EQ(Command(TPI_CMD_PREVIEW_OPEN, 77, &hook_), 2);
  ASSERT_EQ(host_.OpenSource(inst_, dir_ + "VIDEO_TS.IFO"), 0);
  EXPECT_EQ(Command(TPI_CMD_PREVIEW_SET_WINDOW, 78, nullptr), 2);
  EXPECT_EQ(Command(TPI_CMD_PREVIEW_SEEK, 0, &pos), 2);
  EXPECT_EQ(Command(TPI_CMD_PREVIEW_GET_POSITION, 0, &pos), 2);
  EXPECT_EQ(Command(TPI_CMD_PREVIEW_STOP, 0, &pos), 2);
  EXPECT_EQ(Command(TPI_CMD_PREVIEW_CLOSE, 0, nullptr), 0);

  ASSERT_EQ(Command(TPI_CMD_PREVIEW_OPEN, 77, &hook_), 0);
  ASSERT_NE(hook_.proc, nullptr);
  EXPECT_EQ(Message(1234), 1);  // not the player's
  const std::string vob = dir_ + "VTS_01_1.VOB";
  // Paused at 0: the title's first picture.
  ASSERT_TRUE(PaintUntil([&] {
    std::lock_guard g(window_.lock);
    return window_.drawn_time == 0 && window_.width == 720;
  })) << window_.DrawnTime();
  {
    std::lock_guard g(window_.lock);
    EXPECT_LT(MeanDifference(window_.pixels, FfmpegRgb(vob, 0)), 6.0);
  }
  // A seek into the third cell (frames 58 on): that picture, timed from the seek.
  const int64_t at = 70 * kFrame;
  ASSERT_EQ(Command(TPI_CMD_PREVIEW_SEEK, 0, &at), 0);
  ASSERT_TRUE(PaintUntil([&] { return window_.DrawnTime() == at; })) << window_.DrawnTime();
  {
    std::lock_guard g(window_.lock);
    EXPECT_LT(MeanDifference(window_.pixels, FfmpegRgb(vob, 70)), 6.0);
    EXPECT_GT(MeanDifference(window_.pixels, FfmpegRgb(vob, 0)), 6.0);
  }
  ASSERT_EQ(Command(TPI_CMD_PREVIEW_GET_POSITION, 0, &pos), 0);
  EXPECT_EQ(pos, at);

  // Played from the end of the second cell: the pictures go on into the third, in order, each
  // on a frame.
  const int64_t from = 55 * kFrame;
  ASSERT_EQ(Command(TPI_CMD_PREVIEW_SHOW_FRAME, 0, &from), 0);
  std::vector<int64_t> shown;
  ASSERT_TRUE(PaintUntil([&] {
    EXPECT_EQ(Message(TPI_PREVIEW_WM_TIMER, 224), 275);
    const int64_t t = window_.DrawnTime();
    if (t >= 0 && (shown.empty() || t != shown.back())) shown.push_back(t);
    return t >= 62 * kFrame;
  })) << window_.DrawnTime();
  for (size_t i = 1; i < shown.size(); ++i) {
    EXPECT_GT(shown[i], shown[i - 1]);
    EXPECT_EQ(shown[i] % kFrame, 0) << shown[i];
  }
  ASSERT_EQ(Command(TPI_CMD_PREVIEW_STOP, 0, &pos), 0);
  EXPECT_GE(pos, 62 * kFrame);
  {
    // The picture shown where it stopped is the title's picture at that time.
    const int64_t t = window_.DrawnTime();
    std::lock_guard g(window_.lock);
    EXPECT_LT(MeanDifference(window_.pixels, FfmpegRgb(vob, int(t / kFrame))), 6.0) << t;
  }
  EXPECT_EQ(Command(TPI_CMD_PREVIEW_SET_WINDOW, 79, nullptr), 0);
  EXPECT_EQ(Command(TPI_CMD_PREVIEW_CLOSE, 0, nullptr), 0);
  EXPECT_EQ(Message(TPI_PREVIEW_WM_PAINT), 1);  // the hook outlives the player
  // A new preview starts where the last one stopped.
  ASSERT_EQ(Command(TPI_CMD_PREVIEW_OPEN, 77, &hook_), 0);
  ASSERT_TRUE(PaintUntil([&] { return window_.DrawnTime() == pos; })) << window_.DrawnTime();
  EXPECT_EQ(Command(TPI_CMD_PREVIEW_CLOSE, 0, nullptr), 0);
}

}  // namespace
