// The preview player through the plug-in host on real streams with the null sound sink: the
// host's hook and drawing calls, open, paused frames against ffmpeg's decode, seeks, play with
// frames in order, stop, close, and the commands without a player.
#include "tpi/preview.h"

#include <gtest/gtest.h>

#include <chrono>
#include <cstdlib>
#include <map>
#include <mutex>
#include <thread>

#include "host_fixture.h"
#include "tv3test/support.h"

namespace {

constexpr int64_t kFrame = 1080000;  // 25 frames a second
constexpr int kWidth = 176, kHeight = 144;

// What the host's side of the window saw.
struct FakeWindow {
  std::mutex lock;
  int redraws = 0;
  std::map<uint32_t, uint32_t> timers;  // id -> period while set
  int64_t drawn_time = -2;
  bool drawn_picture = false;
  std::vector<uint8_t> pixels;
  uintptr_t seen_window = 0;

  TPIPreviewHostCalls Calls() {
    TPIPreviewHostCalls c{};
    c.context = reinterpret_cast<uintptr_t>(this);
    c.redraw = [](uintptr_t ctx, uintptr_t w) {
      auto* self = reinterpret_cast<FakeWindow*>(ctx);
      std::lock_guard g(self->lock);
      ++self->redraws;
      self->seen_window = w;
    };
    c.set_timer = [](uintptr_t ctx, uintptr_t, uint32_t id, uint32_t ms) {
      auto* self = reinterpret_cast<FakeWindow*>(ctx);
      std::lock_guard g(self->lock);
      self->timers[id] = ms;
    };
    c.kill_timer = [](uintptr_t ctx, uintptr_t, uint32_t id) {
      auto* self = reinterpret_cast<FakeWindow*>(ctx);
      std::lock_guard g(self->lock);
      self->timers.erase(id);
    };
    c.draw = [](uintptr_t ctx, uintptr_t window, const uint8_t* px, int32_t w, int32_t h,
                int32_t stride, int32_t, int32_t, int64_t time) {
      auto* self = reinterpret_cast<FakeWindow*>(ctx);
      std::lock_guard g(self->lock);
      self->seen_window = window;
      self->drawn_time = time;
      self->drawn_picture = px != nullptr && w == kWidth && h == kHeight;
      self->pixels.clear();
      if (self->drawn_picture)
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

std::string PreviewTs(const std::string& name, const std::vector<std::string>& audio) {
  std::vector<std::string> args = {
      "-threads", "1",
      "-f",       "lavfi",
      "-i",       "testsrc=size=176x144:rate=25",
      "-f",       "lavfi",
      "-i",       "aevalsrc=0.5*sin(300*2*PI*t)|0.4*sin(500*2*PI*t):s=48000",
      "-t",       "6",
      "-map",     "0:v",
      "-map",     "1:a",
      "-c:v",     "mpeg2video",
      "-pix_fmt", "yuv422p",
      "-g",       "12",
      "-bf",      "2",
      "-b:v",     "1500k"};
  args.insert(args.end(), audio.begin(), audio.end());
  args.insert(args.end(), {"-f", "mpegts"});
  return tv3test::EnsureMedia(name, args);
}

// ffmpeg's own RGB decode of picture `index`.
std::vector<uint8_t> FfmpegRgb(const std::string& file, int index) {
  tv3test::TempDir tmp;
  const std::string out = tmp.File("ref.rgb");
  if (tv3test::Run({"ffmpeg", "-v", "error", "-threads", "1", "-i", file, "-map", "0:v", "-vf",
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

struct Case {
  const char* name;
  const char* file;
  std::vector<std::string> audio;
};

class ImportPreview : public importtest::ImportHostTest,
                      public ::testing::WithParamInterface<Case> {
 protected:
  void SetUp() override {
    importtest::ImportHostTest::SetUp();
    file_ = PreviewTs(GetParam().file, GetParam().audio);
    ASSERT_FALSE(file_.empty());
    ASSERT_EQ(host_.OpenSource(inst_, file_), 0);
    calls_ = window_.Calls();
    hook_.host = &calls_;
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
  std::string file_;
  FakeWindow window_;
  TPIPreviewHostCalls calls_{};
  TPIPreviewHook hook_{};
};

TEST_P(ImportPreview, PausedFramesSeeksPlayStopAndClose) {
  int64_t pos = 0;
  EXPECT_EQ(Command(TPI_CMD_PREVIEW_SEEK, 0, &pos), 2);
  EXPECT_EQ(Command(TPI_CMD_PREVIEW_GET_POSITION, 0, &pos), 2);
  EXPECT_EQ(Command(TPI_CMD_PREVIEW_CLOSE, 0, nullptr), 0);

  ASSERT_EQ(Command(TPI_CMD_PREVIEW_OPEN, 77, &hook_), 0);
  ASSERT_NE(hook_.proc, nullptr);
  EXPECT_EQ(Message(1234), 1);  // not ours

  // Paused at 0: the first picture, as ffmpeg decodes it. It starts within a frame of 0 (the
  // import lines the picture up with the sound's start).
  ASSERT_TRUE(PaintUntil([&] {
    std::lock_guard g(window_.lock);
    return window_.drawn_picture && window_.drawn_time >= 0;
  }));
  int64_t first = 0;
  {
    std::lock_guard g(window_.lock);
    first = window_.drawn_time;
    EXPECT_LT(first, kFrame);
    EXPECT_LT(MeanDifference(window_.pixels, FfmpegRgb(file_, 0)), 4.0);
    EXPECT_EQ(window_.seen_window, 77u);
  }

  // A paused seek is served by the worker; the window shows the picture shown at that time,
  // timed from the seek.
  const int64_t at = 50 * kFrame;
  ASSERT_EQ(Command(TPI_CMD_PREVIEW_SEEK, 0, &at), 0);
  ASSERT_TRUE(PaintUntil([&] { return window_.DrawnTime() == at; }))
      << "drawn " << window_.DrawnTime();
  {
    std::lock_guard g(window_.lock);
    EXPECT_LT(MeanDifference(window_.pixels, FfmpegRgb(file_, int((at - first) / kFrame))), 4.0);
  }
  ASSERT_EQ(Command(TPI_CMD_PREVIEW_GET_POSITION, 0, &pos), 0);
  EXPECT_EQ(pos, at);

  // Play: the two timers, and the pictures come in order, each on a frame boundary.
  ASSERT_EQ(Command(TPI_CMD_PREVIEW_SHOW_FRAME, 0, &at), 0);
  {
    std::lock_guard g(window_.lock);
    EXPECT_EQ(window_.timers[224], 20u);
    EXPECT_EQ(window_.timers[192], 475u);
  }
  std::vector<int64_t> shown{at};
  ASSERT_TRUE(PaintUntil([&] {
    EXPECT_EQ(Message(TPI_PREVIEW_WM_TIMER, 192), 275);
    EXPECT_EQ(Message(TPI_PREVIEW_WM_TIMER, 224), 275);
    const int64_t t = window_.DrawnTime();
    if (t != shown.back()) shown.push_back(t);
    return shown.size() >= 6;
  }));
  for (size_t i = 1; i < shown.size(); ++i) {
    EXPECT_GT(shown[i], shown[i - 1]) << i;
    EXPECT_EQ((shown[i] - at) % kFrame, 0) << shown[i];
  }

  ASSERT_EQ(Command(TPI_CMD_PREVIEW_STOP, 0, &pos), 0);
  EXPECT_GE(pos, shown.back());
  {
    std::lock_guard g(window_.lock);
    EXPECT_TRUE(window_.timers.empty());
  }
  int64_t paused = -1;
  ASSERT_EQ(Command(TPI_CMD_PREVIEW_GET_POSITION, 0, &paused), 0);
  EXPECT_EQ(paused, pos);

  ASSERT_EQ(Command(TPI_CMD_PREVIEW_CLOSE, 0, nullptr), 0);
  // The host may still route a message after closing: it is answered, not crashed on.
  EXPECT_EQ(Message(TPI_PREVIEW_WM_PAINT), 1);
  EXPECT_EQ(Command(TPI_CMD_PREVIEW_SEEK, 0, &at), 2);
}

TEST_P(ImportPreview, ClosingWhilePlayingAndOpeningAgain) {
  for (int round = 0; round < 2; ++round) {
    SCOPED_TRACE(round);
    ASSERT_EQ(Command(TPI_CMD_PREVIEW_OPEN, 5, &hook_), 0);
    const int64_t at = 0;
    ASSERT_EQ(Command(TPI_CMD_PREVIEW_SHOW_FRAME, 0, &at), 0);
    EXPECT_EQ(Message(TPI_PREVIEW_WM_TIMER, 192), 275);
    EXPECT_EQ(Message(TPI_PREVIEW_WM_PAINT), 3);
    ASSERT_EQ(Command(TPI_CMD_PREVIEW_CLOSE, 0, nullptr), 0);
  }
  // A new file while the preview is open closes the player with the old graph.
  ASSERT_EQ(Command(TPI_CMD_PREVIEW_OPEN, 5, &hook_), 0);
  ASSERT_EQ(host_.OpenSource(inst_, file_), 0);
  EXPECT_EQ(Message(TPI_PREVIEW_WM_PAINT), 1);
  int64_t pos = 0;
  EXPECT_EQ(Command(TPI_CMD_PREVIEW_STOP, 0, &pos), 2);
}

INSTANTIATE_TEST_SUITE_P(
    Sound, ImportPreview,
    ::testing::Values(Case{"Smpte302m",
                           "preview_302m.ts",
                           {"-af", "asetnsamples=n=1920:p=1", "-c:a", "s302m", "-strict", "-2",
                            "-sample_fmt", "s32"}},
                      Case{"MpegSound", "preview_mp2.ts", {"-c:a", "mp2", "-b:a", "192k"}}),
    [](const ::testing::TestParamInfo<Case>& info) { return std::string(info.param.name); });

}  // namespace
