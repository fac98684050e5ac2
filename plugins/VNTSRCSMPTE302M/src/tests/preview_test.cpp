// The preview player through the plug-in host on real streams with the null sound sink: the
// host's hook and drawing calls, open, paused frames against ffmpeg's decode, seeks, play with
// frames in order, stop, close, and the commands without a player.
#include "tpi/preview.h"

#include <gtest/gtest.h>

#include <chrono>
#include <cstdlib>
#include <mutex>
#include <thread>

#include "host_fixture.h"
#include "preview_window.h"
#include "tv3test/support.h"

namespace {

constexpr int64_t kFrame = 1080000;  // 25 frames a second
constexpr int kWidth = 176, kHeight = 144;

using importtest::FfmpegRgb;
using importtest::MeanDifference;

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

struct Case {
  const char* name;
  const char* file;
  std::vector<std::string> audio;
};

class ImportPreview : public importtest::ImportHostTest,
                      public importtest::PreviewHook,
                      public ::testing::WithParamInterface<Case> {
 protected:
  void SetUp() override {
    importtest::ImportHostTest::SetUp();
    file_ = PreviewTs(GetParam().file, GetParam().audio);
    ASSERT_FALSE(file_.empty());
    ASSERT_EQ(host_.OpenSource(inst_, file_), 0);
  }
  int Command(uint32_t cmd, uintptr_t p1, const void* p2) {
    return host_.Execute(inst_, cmd, p1, reinterpret_cast<uintptr_t>(p2));
  }
  std::string file_;
};

TEST_P(ImportPreview, PausedFramesSeeksPlayStopAndClose) {
  int64_t pos = 0;
  EXPECT_EQ(Command(TPI_CMD_PREVIEW_SEEK, 0, &pos), 2);
  EXPECT_EQ(Command(TPI_CMD_PREVIEW_GET_POSITION, 0, &pos), 2);
  EXPECT_EQ(Command(TPI_CMD_PREVIEW_CLOSE, 0, nullptr), 0);

  ASSERT_EQ(Command(TPI_CMD_PREVIEW_OPEN, 77, &hook), 0);
  ASSERT_NE(hook.proc, nullptr);
  EXPECT_EQ(Message(1234), 1);  // not ours

  // Paused at 0: the first picture, as ffmpeg decodes it. It starts within a frame of 0 (the
  // import lines the picture up with the sound's start).
  ASSERT_TRUE(PaintUntil([&] {
    std::lock_guard g(window.lock);
    return window.drawn_picture && window.width == kWidth && window.height == kHeight &&
           window.drawn_time >= 0;
  }));
  int64_t first = 0;
  {
    std::lock_guard g(window.lock);
    first = window.drawn_time;
    EXPECT_LT(first, kFrame);
    EXPECT_LT(MeanDifference(window.pixels, FfmpegRgb(file_, 0)), 4.0);
    EXPECT_EQ(window.seen_window, 77u);
  }

  // A paused seek is served by the worker; the window shows the picture shown at that time,
  // timed from the seek.
  const int64_t at = 50 * kFrame;
  ASSERT_EQ(Command(TPI_CMD_PREVIEW_SEEK, 0, &at), 0);
  ASSERT_TRUE(PaintUntil([&] { return window.DrawnTime() == at; }))
      << "drawn " << window.DrawnTime();
  {
    std::lock_guard g(window.lock);
    EXPECT_LT(MeanDifference(window.pixels, FfmpegRgb(file_, int((at - first) / kFrame))), 4.0);
  }
  ASSERT_EQ(Command(TPI_CMD_PREVIEW_GET_POSITION, 0, &pos), 0);
  EXPECT_EQ(pos, at);

  // Play: the two timers, and the pictures come in order, each on a frame boundary.
  ASSERT_EQ(Command(TPI_CMD_PREVIEW_SHOW_FRAME, 0, &at), 0);
  {
    std::lock_guard g(window.lock);
    EXPECT_EQ(window.timers[224], 20u);
    EXPECT_EQ(window.timers[192], 475u);
  }
  std::vector<int64_t> shown{at};
  ASSERT_TRUE(PaintUntil([&] {
    EXPECT_EQ(Message(TPI_PREVIEW_WM_TIMER, 192), 275);
    EXPECT_EQ(Message(TPI_PREVIEW_WM_TIMER, 224), 275);
    const int64_t t = window.DrawnTime();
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
    std::lock_guard g(window.lock);
    EXPECT_TRUE(window.timers.empty());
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
    ASSERT_EQ(Command(TPI_CMD_PREVIEW_OPEN, 5, &hook), 0);
    const int64_t at = 0;
    ASSERT_EQ(Command(TPI_CMD_PREVIEW_SHOW_FRAME, 0, &at), 0);
    EXPECT_EQ(Message(TPI_PREVIEW_WM_TIMER, 192), 275);
    EXPECT_EQ(Message(TPI_PREVIEW_WM_PAINT), 3);
    ASSERT_EQ(Command(TPI_CMD_PREVIEW_CLOSE, 0, nullptr), 0);
  }
  // A new file while the preview is open closes the player with the old graph.
  ASSERT_EQ(Command(TPI_CMD_PREVIEW_OPEN, 5, &hook), 0);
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
