// The preview player over a stand-in graph and window, with the null sound sink of a machine
// without a sound card, on a simulated clock: buffer sizes and timer periods, paused seeks on
// the worker thread, catching up, looping at the end, and drawing racing against closing.
#include "vntsrc302/player.h"

#include <gtest/gtest.h>

#include <atomic>
#include <cstdlib>
#include <future>

namespace vntsrc302 {
namespace {

constexpr int64_t kFrame = 900900;  // 29.97 frames a second

// A graph of `frames` frames (and a second of sound per block); it can fail on one frame.
class TestPlayer : public CPlayerBase {
 public:
  TestPlayer(int frames, const PlayerAudioFormat* audio, NullSoundSink** sink_out = nullptr)
      : CPlayerBase(kFrame, audio, MakeSink(sink_out)), frames_(frames) {
    clock = [this] { return now.load(); };
  }
  TestPlayer(const PlayerAudioFormat* audio, NullSoundSink** sink_out)
      : CPlayerBase(0, audio, MakeSink(sink_out)), frames_(1000) {
    clock = [this] { return now.load(); };
  }
  ~TestPlayer() override { Close(); }
  using CPlayerBase::ReportEnd;
  std::atomic<uint64_t> now{1000};
  std::atomic<int> activations{0}, seeks{0};
  std::atomic<int64_t> last_seek{-1};
  int throw_at = -1;

 protected:
  void ActivateGraph() override { ++activations; }
  void InactivateGraph() override {}
  void SeekGraph(int64_t p) override {
    ++seeks;
    last_seek = p;
    next_video_ = int(p / kFrame);
    next_audio_ = p;
  }
  bool ReadSample(PlayerSample* s, int kind) override {
    if (kind == 1) {
      s->start = next_audio_;
      s->end = next_audio_ + kSecond;
      s->data.assign(4800, 1);
      next_audio_ += kSecond;
      return true;
    }
    if (next_video_ >= frames_) return false;
    if (next_video_ == throw_at) {
      throw_at = -1;
      throw std::runtime_error("damaged picture");
    }
    s->start = next_video_ * kFrame;
    s->end = s->start + kFrame;
    s->data.assign(16, 0x80);
    ++next_video_;
    return true;
  }

 private:
  static std::unique_ptr<SoundSink> MakeSink(NullSoundSink** out) {
    auto sink = std::make_unique<NullSoundSink>();
    if (out) *out = sink.get();
    return sink;
  }
  int frames_;
  int next_video_ = 0;
  int64_t next_audio_ = 0;
};

class CountingWindow : public PlayerWindow {
 public:
  void Redraw() override { ++redraws; }
  void Draw(const PlayerSample* frame) override {
    ++draws;
    drawn_start = frame ? frame->start : -1;
  }
  void SetTimer(int id, unsigned period) override {
    (id == 224 ? video_period : audio_period) = period;
  }
  void KillTimer(int id) override { (id == 224 ? video_period : audio_period) = 0; }
  std::atomic<int> redraws{0}, draws{0};
  int64_t drawn_start = -2;
  unsigned video_period = 0, audio_period = 0;
};

// Waits, without assuming any speed, until the condition holds (a minute at most).
template <class F>
bool Eventually(F f) {
  for (int i = 0; i < 60000 && !f(); ++i) std::this_thread::sleep_for(std::chrono::milliseconds(1));
  return f();
}

TEST(PreviewPlayer, BuffersAndTimersFollowTheFormats) {
  const PlayerAudioFormat six{48000, 6, 24};
  EXPECT_EQ(six.BlockAlign(), 24u);  // 24-bit samples in 32-bit containers
  CountingWindow w;
  TestPlayer p(10, &six);
  EXPECT_EQ(p.SoundBufferBytes(), 1152000u);
  EXPECT_EQ(p.StagingBytes(), 576000u);
  EXPECT_EQ(p.AudioPeriodMs(), 475u);
  EXPECT_EQ(p.VideoPeriodMs(), 16u);
  EXPECT_EQ((PlayerAudioFormat{44100, 2, 16}.BlockAlign()), 4u);
  p.Open(&w);
  p.Play(0);
  EXPECT_EQ(w.video_period, 16u);
  EXPECT_EQ(w.audio_period, 475u);
  p.Stop();
  EXPECT_EQ(w.video_period, 0u);
}

TEST(PreviewPlayer, PausedSeeksAreServedByTheWorker) {
  CountingWindow w;
  TestPlayer p(100, nullptr);
  p.Open(&w);
  EXPECT_EQ(p.GetPosition(), -1);
  p.Seek(30 * kFrame);
  ASSERT_TRUE(Eventually([&] { return p.last_seek.load() == 30 * kFrame; }));
  EXPECT_EQ(p.GetPosition(), 30 * kFrame);
  ASSERT_TRUE(Eventually([&] { return w.redraws.load() > 0; }));
  p.OnPaint();
  EXPECT_EQ(w.drawn_start, 30 * kFrame);
}

TEST(PreviewPlayer, PlayingFollowsTheClockCatchesUpAndLoopsAtTheEnd) {
  CountingWindow w;
  TestPlayer p(100, nullptr);
  p.Open(&w);
  p.Play(0);
  ASSERT_TRUE(p.IsPlaying());
  // Half a second on: frame 14 or 15 is shown.
  p.now += 500;
  p.OnPaint();
  EXPECT_EQ(w.drawn_start / kFrame, 14);
  // A damaged frame skips a second ahead and plays on.
  p.throw_at = 16;
  p.now += 40;
  p.OnPaint();
  EXPECT_TRUE(p.IsPlaying());
  EXPECT_GT(p.GetPosition(), 15 * kFrame + CPlayerBase::kSecond - kFrame);
  // Played on past the end: playing starts again at 0.
  for (int i = 0; i < 40 && p.last_seek.load() != 0; ++i) {
    p.now += 250;
    p.OnPaint();
  }
  EXPECT_EQ(p.last_seek.load(), 0);
  EXPECT_TRUE(p.IsPlaying());
  EXPECT_EQ(p.GetPosition(), 0);
}

// A player that reports its end stops, ready at the beginning, and says so once, instead of
// playing on from there; playing again starts afresh.
TEST(PreviewPlayer, AnEndReportedStopsOnTheLastPictureAndIsToldOnce) {
  CountingWindow w;
  TestPlayer p(20, nullptr);
  p.ReportEnd(true);
  p.Open(&w);
  p.Play(10 * kFrame);
  for (int i = 0; i < 20 && p.IsPlaying(); ++i) {
    p.now += 100;
    p.OnPaint();
    if (p.IsPlaying()) {
      EXPECT_FALSE(p.TakeEnd());
    }
  }
  ASSERT_FALSE(p.IsPlaying());
  EXPECT_EQ(p.last_seek.load(), 0);
  EXPECT_EQ(w.drawn_start, 0);
  EXPECT_EQ(p.GetPosition(), 0);
  EXPECT_TRUE(p.TakeEnd());
  EXPECT_FALSE(p.TakeEnd());
  p.Play(5 * kFrame);
  EXPECT_TRUE(p.IsPlaying());
  EXPECT_FALSE(p.TakeEnd());
}

TEST(PreviewPlayer, AFrameMoreThanASecondBehindJumpsOn) {
  CountingWindow w;
  TestPlayer p(1000, nullptr);
  p.Open(&w);
  p.Play(0);
  // The clock runs far ahead of the frames the graph gives one at a time.
  p.now += 10000;
  const int draws = w.draws.load();
  p.OnPaint();
  EXPECT_EQ(w.draws.load(), draws);  // nothing drawn this time
  // Restarted a second after the end of the first frame read, which is already behind.
  EXPECT_EQ(p.last_seek.load(), 2 * kFrame + CPlayerBase::kSecond);
  EXPECT_TRUE(p.IsPlaying());
}

TEST(PreviewPlayer, SoundGoesToTheNullSinkAndStopReportsTheAudioPosition) {
  const PlayerAudioFormat stereo{48000, 2, 16};
  NullSoundSink* sink = nullptr;
  CountingWindow w;
  TestPlayer p(&stereo, &sink);
  ASSERT_TRUE(sink);
  p.Open(&w);
  p.Play(3 * CPlayerBase::kSecond);
  EXPECT_EQ(p.Stop(), 3 * CPlayerBase::kSecond);
  p.Play(3 * CPlayerBase::kSecond);
  p.OnTimer(CPlayerBase::kAudioTimer);
  // Half a second of sound written ahead, and the buffer started.
  EXPECT_EQ(sink->written, p.StagingBytes());
  EXPECT_TRUE(sink->Playing());
  p.Stop();
  EXPECT_FALSE(sink->Playing());
}

// Drawing holds the frame and stops or restarts playing, which needs the main lock; closing
// holds the main lock and releases the frame. Taken in opposite orders the two would block
// each other; both take the main lock first.
TEST(PreviewPlayer, DrawingAndClosingRaceWithoutDeadlock) {
  CountingWindow w;
  TestPlayer p(6, nullptr);
  std::atomic<bool> done{false};
  auto run = std::async(std::launch::async, [&] {
    std::thread painter([&] {
      while (!done) {
        p.now += 100;  // every paint finds the clock past the end: a restart
        p.OnPaint();
        p.OnTimer(CPlayerBase::kVideoTimer);
      }
    });
    for (int i = 0; i < 300; ++i) {
      p.Open(&w);
      p.Play(0);
      p.Seek(kFrame);
      p.Stop();
      p.Play(2 * kFrame);
      p.Close();
    }
    done = true;
    painter.join();
  });
  if (run.wait_for(std::chrono::minutes(2)) != std::future_status::ready) {
    ADD_FAILURE() << "drawing and closing blocked each other";
    std::_Exit(1);
  }
  EXPECT_FALSE(p.IsPlaying());
}

}  // namespace
}  // namespace vntsrc302
