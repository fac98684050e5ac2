// The import's preview player: plays the preview graph into a window (frames drawn when the
// window paints) with its sound through a sound sink, and serves seeks on a worker thread
// while it is paused. The graph is reached through four hooks; the window and the sound
// device through small interfaces, so that the player runs the same with a real window and
// sound card, a window layer without sound (a null sink), or in tests.
//
// Locks: the main lock (position, playing, window), then the video lock (the current frame),
// then the audio lock (the current block of sound). Every path takes them in that order.
#pragma once

#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <thread>
#include <vector>

namespace vntsrc302 {

// One frame or one block of sound as the player holds it; times in 27 MHz ticks.
struct PlayerSample {
  int64_t start = -1;
  int64_t end = -1;
  std::vector<uint8_t> data;
};

// What the player needs of the preview window.
class PlayerWindow {
 public:
  virtual ~PlayerWindow() = default;
  virtual void Redraw() = 0;
  // Draws a frame (or black when null) into the window.
  virtual void Draw(const PlayerSample* frame) = 0;
  virtual void SetTimer(int id, unsigned period_ms) = 0;
  virtual void KillTimer(int id) = 0;
};

// A sound device: a looping buffer the player writes ahead of the play cursor.
class SoundSink {
 public:
  virtual ~SoundSink() = default;
  virtual bool Open(unsigned rate, unsigned channels, unsigned block_align,
                    size_t buffer_bytes) = 0;
  virtual bool Playing() const = 0;
  virtual size_t PlayCursor() const = 0;
  virtual void Write(size_t at, const uint8_t* data, size_t bytes) = 0;
  virtual void Start(size_t at) = 0;
  virtual void Stop() = 0;
};

// The sink of a machine without a sound card: takes the sound and plays nothing.
class NullSoundSink : public SoundSink {
 public:
  bool Open(unsigned, unsigned, unsigned, size_t bytes) override {
    size_ = bytes;
    return true;
  }
  bool Playing() const override { return playing_; }
  size_t PlayCursor() const override { return 0; }
  void Write(size_t, const uint8_t*, size_t bytes) override { written += bytes; }
  void Start(size_t) override { playing_ = true; }
  void Stop() override { playing_ = false; }
  size_t written = 0;

 private:
  size_t size_ = 0;
  bool playing_ = false;
};

// The audio format the player sets up its buffers for.
struct PlayerAudioFormat {
  unsigned rate = 0, channels = 0, bits = 0;
  // Containers of 17 to 32 bits are 32 bits wide.
  unsigned BlockAlign() const;
  unsigned BytesPerSecond() const { return rate * BlockAlign(); }
};

class CPlayerBase {
 public:
  static constexpr int kVideoTimer = 224;
  static constexpr int kAudioTimer = 192;
  static constexpr int64_t kSecond = 27000000;

  // frame_duration in ticks (0 for no video); no audio format for no sound.
  CPlayerBase(int64_t frame_duration, const PlayerAudioFormat* audio,
              std::unique_ptr<SoundSink> sink);
  virtual ~CPlayerBase();
  CPlayerBase(const CPlayerBase&) = delete;
  CPlayerBase& operator=(const CPlayerBase&) = delete;

  void Open(PlayerWindow* window);
  void Close();
  void Play(int64_t position);
  int64_t Stop();
  void Seek(int64_t position);
  int64_t GetPosition();
  void SetWindow(PlayerWindow* window);
  // The window's paint and timer messages.
  void OnPaint();
  void OnTimer(int id);

  unsigned VideoPeriodMs() const;
  unsigned AudioPeriodMs() const;
  size_t SoundBufferBytes() const { return buffer_bytes_; }
  size_t StagingBytes() const { return staging_.size(); }
  bool IsPlaying();
  // True once after playing reached the end of the stream with ReportEnd set; the window's
  // host is then told, and starts playing again where it wants.
  bool TakeEnd();
  // Milliseconds of a steady clock; tests put their own in.
  std::function<uint64_t()> clock;

 protected:
  // At the end of the stream playing stops and TakeEnd says so, instead of playing on from the
  // beginning.
  void ReportEnd(bool on) { report_end_ = on; }
  virtual void ActivateGraph() = 0;
  virtual void InactivateGraph() = 0;
  virtual void SeekGraph(int64_t position) = 0;
  // The next frame (kind 0) or block of sound (1) into the sample; false at the end. May
  // throw on a damaged stream.
  virtual bool ReadSample(PlayerSample* sample, int kind) = 0;

 private:
  uint64_t Now() const;
  int64_t PlayTime() const;  // under the main lock
  void Worker();
  void PlayLocked(int64_t position);
  int64_t StopLocked();
  void RefillAudio();
  void FillBlack();
  // With the video and audio locks held: places the frame and the sound at `position` and reads
  // them there, black when the frame cannot be read.
  void ReadAtLocked(int64_t position);

  const int64_t frame_duration_;
  const bool has_audio_;
  PlayerAudioFormat audio_{};
  size_t buffer_bytes_ = 0;
  std::vector<uint8_t> staging_;
  std::unique_ptr<SoundSink> sink_;
  bool sink_open_ = false;

  PlayerWindow* window_ = nullptr;
  int64_t position_ = -1;
  int64_t served_ = -2;  // the position whose picture and sound were read last
  uint64_t play_start_ = 0;
  bool playing_ = false;
  bool report_end_ = false, ended_ = false;
  bool video_timer_ = false, audio_timer_ = false;
  PlayerSample video_, audio_sample_;
  size_t write_cursor_ = 0, consumed_ = 0;
  std::recursive_mutex main_lock_, video_lock_, audio_lock_;
  std::condition_variable_any wakeup_;
  std::thread thread_;
  bool stop_thread_ = false;
};

}  // namespace vntsrc302
