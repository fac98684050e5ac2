// Frame durations in 27 MHz ticks, the 18-byte time-code record that crosses the plug-in
// boundary and rides on video samples, the counter that stamps consecutive time codes, and
// the display texts.
#pragma once

#include <cstddef>
#include <cstdint>

constexpr int64_t kTicksPerSecond = 27000000;

#pragma pack(push, 1)

struct TPIFraction {
  int64_t num;
  int64_t den;
};

// Four fractions; the first is the duration of one frame in ticks (2702700/3 at 29.97,
// 1080000/1 at 25). A first fraction of 0/1 counts as not set.
struct FrameDuration {
  TPIFraction f[4];

  // All zero, denominators of the second to fourth fractions 1 (the first is 0/0).
  void Clear();
  void Set(int64_t num, int64_t den);
  void Normalize();  // reduces the first three fractions
  bool Equals(const FrameDuration& other);
  bool ToFrameRate(uint32_t* rate, uint32_t* scale) const;
  bool IsSet() const { return f[0].num != 0 && f[0].den != 0; }
  bool IsStill() const { return f[0].num == 0 && f[0].den == 1; }  // 0/1: still pictures
  bool IsNtscDrop() const;  // 2702700/3, the rate with drop-frame counting
  int64_t Num() const { return f[0].num; }
  int64_t Den() const { return f[0].den; }
};
static_assert(sizeof(FrameDuration) == 64);

// All zero means no time code.
struct TPITimeCode {
  uint8_t zero[6];
  uint16_t hours;  // not wrapped at 24
  uint16_t minutes;
  uint16_t seconds;
  uint16_t frames;
  uint32_t flags;  // bit 1 drop-frame

  static constexpr uint32_t kDropFrame = 0x2;

  bool IsZero() const;
  bool IsDropFrame() const { return (flags & kDropFrame) != 0; }
  void SetFromTime(int64_t time, const FrameDuration& duration, bool drop);
  int64_t ToTime(const FrameDuration& duration) const;
};
static_assert(sizeof(TPITimeCode) == 18);
static_assert(offsetof(TPITimeCode, hours) == 6);
static_assert(offsetof(TPITimeCode, frames) == 12);
static_assert(offsetof(TPITimeCode, flags) == 14);

#pragma pack(pop)

void ReduceFraction(int64_t& num, int64_t& den);

struct TPISampleBuffer;

// Stamps consecutive time codes on delivered video frames.
class TPITimeCodeCounter {
 public:
  void Reset(const FrameDuration& duration, const TPITimeCode& start);
  void Stamp(TPISampleBuffer* buffer);
  bool IsStarted() const { return started_; }
  bool IsEnabled() const { return enabled_; }
  int64_t RunningTime() const { return time_; }

 private:
  bool enabled_ = false;
  int64_t time_ = 0;
  FrameDuration duration_{};
  bool drop_ = false;
  bool started_ = false;
};

// Time-code texts from frame counts. Results of FrameCountToTimeCode: 0 done, 6 null record,
// 3 bad rate/scale/mode. Modes: 0 pick by rate, 1 integer, 2 fractional, 3 drop-frame.
int FrameCountToTimeCode(int64_t frames, TPITimeCode* out, uint32_t rate, uint32_t scale, int mode);
int FrameCountToTimeCodeInt(int64_t frames, TPITimeCode* out, uint32_t rate, uint32_t scale);
int FrameCountToTimeCodeFrac(int64_t frames, TPITimeCode* out, uint32_t rate, uint32_t scale);
int FrameCountToTimeCodeDrop(int64_t frames, TPITimeCode* out);
// "%02i:%02i:%02i;%02i" or with a colon; null for a null buffer or a failed conversion (the
// buffer is then empty). The buffer must hold at least 16 characters.
char* FrameCountToTimeCodeText(int64_t frames, char* buffer, uint32_t rate, uint32_t scale,
                               int mode);
// "--:--:--;--" for time -1.
char* FormatTimeCode(char* buffer, int64_t time, const FrameDuration& duration, bool drop);
