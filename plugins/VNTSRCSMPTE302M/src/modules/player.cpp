// The preview player's timing, drawing, sound buffering and paused seeks.
#include "vntsrc302/player.h"

#include <algorithm>
#include <cstring>
#include <utility>

namespace vntsrc302 {

unsigned PlayerAudioFormat::BlockAlign() const {
  const unsigned container = bits > 16 && bits <= 32 ? 32 : bits;
  return (container * channels + 7) / 8;
}

CPlayerBase::CPlayerBase(int64_t frame_duration, const PlayerAudioFormat* audio,
                         std::unique_ptr<SoundSink> sink)
    : frame_duration_(frame_duration), has_audio_(audio != nullptr), sink_(std::move(sink)) {
  if (audio) {
    audio_ = *audio;
    buffer_bytes_ = audio_.BytesPerSecond();  // one second of sound
    staging_.resize(buffer_bytes_ / 2);
  }
}

CPlayerBase::~CPlayerBase() {
  // The graph hooks belong to the derived player, which closes before it goes.
  if (thread_.joinable()) {
    {
      std::lock_guard main(main_lock_);
      stop_thread_ = true;
    }
    wakeup_.notify_all();
    thread_.join();
  }
}

uint64_t CPlayerBase::Now() const {
  if (clock) return clock();
  return uint64_t(std::chrono::duration_cast<std::chrono::milliseconds>(
                      std::chrono::steady_clock::now().time_since_epoch())
                      .count());
}

unsigned CPlayerBase::VideoPeriodMs() const {
  return frame_duration_ > 0 ? unsigned(frame_duration_ / 27000 / 2) : 0;
}

unsigned CPlayerBase::AudioPeriodMs() const {
  const unsigned per_second = audio_.BytesPerSecond();
  if (!per_second) return 0;
  return unsigned(staging_.size() * 1000 / per_second) * 19 / 20;
}

void CPlayerBase::FillBlack() {
  // Frames are packed 4:2:2: luma 0 with neutral chroma, not all zeros (which is green).
  for (size_t i = 0; i < video_.data.size(); ++i) video_.data[i] = i % 2 ? 0x80 : 0x00;
}

void CPlayerBase::Open(PlayerWindow* window) {
  std::lock_guard main(main_lock_);
  window_ = window;
  if (has_audio_ && sink_)
    sink_open_ = sink_->Open(audio_.rate, audio_.channels, audio_.BlockAlign(), buffer_bytes_);
  write_cursor_ = 0;
  ActivateGraph();
  stop_thread_ = false;
  if (!thread_.joinable()) {
    served_ = -2;  // a new graph: nothing read yet
    thread_ = std::thread(&CPlayerBase::Worker, this);
  }
}

void CPlayerBase::Worker() {
  for (;;) {
    int64_t p;
    {
      std::unique_lock main(main_lock_);
      while (playing_ || position_ == served_) {
        if (stop_thread_) return;
        if (window_) window_->Redraw();
        wakeup_.wait(main);
      }
      if (stop_thread_) return;
      p = position_;
    }
    // The main lock is not held here: only the frame and the sound, in their order.
    {
      std::lock_guard video(video_lock_);
      std::lock_guard audio(audio_lock_);
      ReadAtLocked(p);
    }
    std::lock_guard main(main_lock_);
    served_ = p;
  }
}

void CPlayerBase::ReadAtLocked(int64_t p) {
  video_.start = audio_sample_.start = p;
  video_.end = audio_sample_.end = -1;
  try {
    SeekGraph(p);
    if (frame_duration_ > 0 && !ReadSample(&video_, 0)) FillBlack();
    if (has_audio_) ReadSample(&audio_sample_, 1);
  } catch (...) {
    FillBlack();
  }
}

void CPlayerBase::Seek(int64_t p) {
  std::lock_guard main(main_lock_);
  if (playing_ || p == position_) return;
  position_ = p;
  wakeup_.notify_all();
}

void CPlayerBase::Play(int64_t p) {
  std::lock_guard main(main_lock_);
  ended_ = false;
  PlayLocked(p);
}

void CPlayerBase::PlayLocked(int64_t p) {
  int64_t current;
  {
    std::lock_guard video(video_lock_);
    std::lock_guard audio(audio_lock_);
    current = frame_duration_ > 0 ? video_.start : audio_sample_.start;
  }
  if (current != p && !playing_) {
    position_ = p;
    // Sought here rather than left to the worker, which does not seek once playing is set.
    std::lock_guard video(video_lock_);
    std::lock_guard audio(audio_lock_);
    ReadAtLocked(p);
  }
  position_ = p;
  play_start_ = Now();
  playing_ = true;
  if (frame_duration_ > 0 && window_) {
    window_->SetTimer(kVideoTimer, VideoPeriodMs());
    video_timer_ = true;
  }
  if (has_audio_ && window_) {
    write_cursor_ = 0;
    window_->SetTimer(kAudioTimer, AudioPeriodMs());
    audio_timer_ = true;
  }
  wakeup_.notify_all();
}

int64_t CPlayerBase::Stop() {
  std::lock_guard main(main_lock_);
  return StopLocked();
}

int64_t CPlayerBase::StopLocked() {
  playing_ = false;
  if (window_ && video_timer_) window_->KillTimer(kVideoTimer);
  if (window_ && audio_timer_) window_->KillTimer(kAudioTimer);
  video_timer_ = audio_timer_ = false;
  if (sink_open_) sink_->Stop();
  {
    std::lock_guard video(video_lock_);
    std::lock_guard audio(audio_lock_);
    if (frame_duration_ > 0)
      position_ = video_.start;
    else if (has_audio_)
      position_ = audio_sample_.start;
  }
  wakeup_.notify_all();
  return position_;
}

int64_t CPlayerBase::GetPosition() {
  std::lock_guard main(main_lock_);
  if (!playing_) return position_;
  std::lock_guard video(video_lock_);
  std::lock_guard audio(audio_lock_);
  if (frame_duration_ > 0) return video_.start;
  if (has_audio_) return audio_sample_.start;
  return 0;
}

bool CPlayerBase::IsPlaying() {
  std::lock_guard main(main_lock_);
  return playing_;
}

bool CPlayerBase::TakeEnd() {
  std::lock_guard main(main_lock_);
  return std::exchange(ended_, false);
}

void CPlayerBase::SetWindow(PlayerWindow* window) {
  std::lock_guard main(main_lock_);
  window_ = window;
  if (window_) window_->Redraw();
}

int64_t CPlayerBase::PlayTime() const {
  return position_ + int64_t(Now() - play_start_) * 27000;
}

void CPlayerBase::OnPaint() {
  // The main lock first: drawing may stop and restart playing, which needs it, and Close
  // takes it before the frame's lock.
  std::lock_guard main(main_lock_);
  if (!window_) return;
  std::unique_lock video(video_lock_);
  bool draw = true;
  while (playing_ && frame_duration_ > 0) {
    int64_t now = PlayTime();
    if (now <= video_.end) break;
    bool read = false;
    try {
      read = ReadSample(&video_, 0);
    } catch (...) {
      // A damaged stretch: one second further on.
      const int64_t at = StopLocked() + kSecond;
      position_ = at;
      SeekGraph(at);
      PlayLocked(at);
      read = true;
    }
    now = PlayTime();
    if (read) {
      if (video_.end < now - kSecond) {
        // More than a second behind: go on from a second after this frame.
        const int64_t at = video_.end + kSecond;
        StopLocked();
        PlayLocked(at);
        draw = false;
        break;
      }
      continue;
    }
    // The end of the stream: playing starts again from the beginning, read here so that the
    // clock starts with the first picture there. With ReportEnd the player waits there
    // instead and the host hears of the end.
    StopLocked();
    try {
      std::lock_guard audio(audio_lock_);
      SeekGraph(0);
      ReadSample(&video_, 0);
      if (has_audio_) ReadSample(&audio_sample_, 1);
    } catch (...) {
      return;
    }
    if (report_end_) {
      position_ = served_ = video_.start;  // read already: the worker need not seek there
      ended_ = true;
      break;
    }
    PlayLocked(0);
    draw = false;
    break;
  }
  if (draw) window_->Draw(video_.data.empty() ? nullptr : &video_);
}

void CPlayerBase::OnTimer(int id) {
  std::lock_guard main(main_lock_);
  if (!playing_) return;
  if (id == kAudioTimer) RefillAudio();
  if (id == kVideoTimer && window_) {
    std::lock_guard video(video_lock_);
    if (PlayTime() > video_.end) window_->Redraw();
  }
}

void CPlayerBase::RefillAudio() {
  if (!sink_open_) return;
  // The frame's lock before the sound's: the refill follows the picture's start.
  std::lock_guard video(video_lock_);
  std::lock_guard audio(audio_lock_);
  int64_t gap = 0;
  if (frame_duration_ > 0) {
    while (audio_sample_.start < video_.start) {
      if (!ReadSample(&audio_sample_, 1)) return;
      consumed_ = 0;
    }
    if (audio_sample_.start > video_.end) gap = audio_sample_.start - video_.start;
  }
  size_t space = staging_.size();
  if (sink_->Playing()) {
    size_t play = sink_->PlayCursor();
    if (play < write_cursor_) play += buffer_bytes_;
    if (play < write_cursor_ + staging_.size()) space = play - write_cursor_;
  }
  size_t silence = 0;
  if (gap > 0 && !sink_->Playing()) {
    silence = size_t(gap * audio_.rate / kSecond) * audio_.BlockAlign();
    silence = std::min(silence, space);
    std::memset(staging_.data(), 0, silence);
  }
  size_t filled = silence;
  while (filled < space) {
    const size_t left =
        audio_sample_.data.size() > consumed_ ? audio_sample_.data.size() - consumed_ : 0;
    const size_t n = std::min(left, space - filled);
    if (n) std::memcpy(staging_.data() + filled, audio_sample_.data.data() + consumed_, n);
    filled += n;
    if (consumed_ + n >= audio_sample_.data.size()) {
      consumed_ = 0;
      if (!ReadSample(&audio_sample_, 1)) break;
    } else {
      consumed_ += n;
    }
  }
  // The buffer wraps: the write goes in one or two pieces.
  const size_t first = std::min(filled, buffer_bytes_ - write_cursor_);
  sink_->Write(write_cursor_, staging_.data(), first);
  if (filled > first) sink_->Write(0, staging_.data() + first, filled - first);
  if (!sink_->Playing() && silence < filled) sink_->Start(write_cursor_);
  write_cursor_ = buffer_bytes_ ? (write_cursor_ + filled) % buffer_bytes_ : 0;
}

void CPlayerBase::Close() {
  {
    std::lock_guard main(main_lock_);
    stop_thread_ = true;
  }
  wakeup_.notify_all();
  if (thread_.joinable()) thread_.join();
  std::lock_guard main(main_lock_);
  if (playing_) StopLocked();
  if (window_) {
    window_ = nullptr;
    InactivateGraph();
    playing_ = false;
    std::lock_guard video(video_lock_);
    video_ = PlayerSample{};
    std::lock_guard audio(audio_lock_);
    audio_sample_ = PlayerSample{};
  }
}

}  // namespace vntsrc302
