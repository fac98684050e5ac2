// Frame durations, time codes and their texts. 29.97 frames per second (2702700/3 ticks per
// frame) is the one rate counted with drop-frame numbering.
#include "tpi/timecode.h"

#include <cstdio>
#include <cstdlib>
#include <cstring>

#include "tpi/formats.h"

namespace {

constexpr int64_t kNtscNum = 2702700;
constexpr int64_t kNtscDen = 3;

int64_t Gcd(int64_t a, int64_t b) {
  while (b != 0) {
    int64_t t = a % b;
    a = b;
    b = t;
  }
  return a < 0 ? -a : a;
}

// The 29.97 drop-frame split of a frame number into the record.
void SplitDrop(int64_t e, TPITimeCode* tc) {
  // Minute guess that ignores the skipped numbers. Two are skipped per minute except every tenth,
  // so e = 1800 gives m0 = 1, b = 1802 and the code 00:01:00;02.
  int64_t m0 = e / 1800;
  int64_t b = e + 2 * (m0 - m0 / 10);
  int64_t m = b / 1800;
  // Adding the skipped numbers can itself cross into the next minute, which skips two more: e =
  // 3598 gives m0 = 1 and b = 3600, so m is 2 and b becomes 3602, or 00:02:00;02.
  if (m > m0) b = e + 2 * (m - m / 10);
  std::memset(tc, 0, sizeof *tc);
  tc->frames = static_cast<uint16_t>(b % 30);
  tc->seconds = static_cast<uint16_t>(b / 30 - 60 * m);
  tc->minutes = static_cast<uint16_t>(m % 60);
  tc->hours = static_cast<uint16_t>(m / 60);
  tc->flags = TPITimeCode::kDropFrame;
}

void SplitSeconds(int64_t seconds_total, int64_t frames, TPITimeCode* tc, bool semicolon) {
  std::memset(tc, 0, sizeof *tc);
  tc->frames = static_cast<uint16_t>(frames);
  tc->seconds = static_cast<uint16_t>(seconds_total % 60);
  tc->minutes = static_cast<uint16_t>((seconds_total / 60) % 60);
  // Hours are not wrapped at 24.
  tc->hours = static_cast<uint16_t>(seconds_total / 3600);
  tc->flags = semicolon ? TPITimeCode::kDropFrame : 0;
}

}  // namespace

void ReduceFraction(int64_t& num, int64_t& den) {
  // Zero fractions stay as they are, so an unset 0/0 is never divided.
  if (num == 0 || den == 0 || den <= 1) return;
  int64_t g = Gcd(den, num);
  if (g > 1) {
    num /= g;
    den /= g;
  }
}

void FrameDuration::Clear() {
  std::memset(this, 0, sizeof *this);
  // f[0] keeps a zero denominator, unlike the other entries, which become 0/1.
  f[1].den = f[2].den = f[3].den = 1;
}

void FrameDuration::Set(int64_t num, int64_t den) {
  Clear();
  f[0].num = num;
  f[0].den = den;
  Normalize();
}

void FrameDuration::Normalize() {
  // Through locals: the fields are packed and may not be bound to references.
  for (int i = 0; i < 3; ++i) {
    int64_t n = f[i].num, d = f[i].den;
    ReduceFraction(n, d);
    f[i].num = n;
    f[i].den = d;
  }
}

// Compares only f[0], in lowest terms, so 2702700/3 equals 900900/1. This object is normalized in
// place, while the other is reduced through local copies.
bool FrameDuration::Equals(const FrameDuration& other) {
  Normalize();
  int64_t n = other.f[0].num, d = other.f[0].den;
  ReduceFraction(n, d);
  return f[0].num == n && f[0].den == d;
}

// Inverts ticks per frame into frames per second. With 27000000 ticks per second, 900900/1 becomes
// 30000/1001 and 1080000/1 becomes 25/1. Terms too big for 32 bits are halved together, which
// keeps the ratio only approximately. On failure the outputs are not written.
bool FrameDuration::ToFrameRate(uint32_t* rate, uint32_t* scale) const {
  if (f[0].num == 0) return false;
  int64_t r = kTicksPerSecond * f[0].den, s = f[0].num;
  if (r < 0) r = -r, s = -s;
  if (s <= 0) return false;
  int64_t g = Gcd(r, s);
  if (g > 1) r /= g, s /= g;
  while (r > 0xFFFFFFFFll || s > 0xFFFFFFFFll) r >>= 1, s >>= 1;
  if (rate) *rate = static_cast<uint32_t>(r);
  if (scale) *scale = static_cast<uint32_t>(s);
  return true;
}

bool FrameDuration::IsNtscDrop() const {
  // Cross-multiplying accepts the rate reduced or not. The test on den is needed because 0/0 would
  // otherwise satisfy the equation.
  return f[0].den > 0 && f[0].num * kNtscDen == f[0].den * kNtscNum;
}

bool TPITimeCode::IsZero() const {
  static const TPITimeCode kZero{};
  // Compares the whole record, flags included, so a zero time with the drop-frame flag set is not
  // zero.
  return std::memcmp(this, &kZero, sizeof kZero) == 0;
}

void TPITimeCode::SetFromTime(int64_t time, const FrameDuration& duration, bool drop) {
  std::memset(this, 0, sizeof *this);
  if (!duration.IsSet()) return;
  const int64_t num = duration.Num(), den = duration.Den();
  const int64_t d = num / den;
  if (d <= 0) return;
  // Rounds the rate up to whole frames per second: d = 900900 gives 30, d = 1080000 gives 25.
  const int64_t fps = (d + 26999999) / d;
  // Rounds to the nearest frame: at 1080000 ticks per frame, time 1000000 gives frame 1.
  const int64_t e = (time * den + num / 2) / num;
  if (duration.IsNtscDrop() && drop) {
    SplitDrop(e, this);
    return;
  }
  SplitSeconds(e / fps, e - fps * (e / fps), this, false);
}

int64_t TPITimeCode::ToTime(const FrameDuration& duration) const {
  if (!duration.IsSet()) return 0;
  const int64_t num = duration.Num(), den = duration.Den();
  const int64_t s = (int64_t{hours} * 60 + minutes) * 60 + seconds;
  int64_t index;
  if (duration.IsNtscDrop() && IsDropFrame()) {
    // Reverses SplitDrop: 30 numbers per second, less two per minute, plus two back per tenth
    // minute. For 00:01:00;02, s is 60 and the index is 2 * (900 - 1 + 0) + 2 = 1800.
    index = 2 * (15 * s - s / 60 + (s / 60) / 10) + frames;
  } else {
    const int64_t d = num / den;
    const int64_t fps = d > 0 ? (d + 26999999) / d : 0;
    index = s * fps + frames;
  }
  return den ? index * num / den : 0;
}

// Must run with a set duration before Stamp has any effect. The start code supplies both the first
// time and the choice of drop-frame counting.
void TPITimeCodeCounter::Reset(const FrameDuration& duration, const TPITimeCode& start) {
  duration_ = duration;
  enabled_ = duration.IsSet();
  drop_ = start.IsDropFrame();
  if (enabled_) {
    time_ = start.ToTime(duration);
    started_ = true;
  } else {
    time_ = 0;
    started_ = false;
  }
}

void TPITimeCodeCounter::Stamp(TPISampleBuffer* buffer) {
  if (!buffer || !started_ || !enabled_) return;
  const int64_t d = duration_.Den() ? duration_.Num() / duration_.Den() : 0;
  // A time code already in the buffer wins: it is kept, and the counter continues one frame after
  // it with its drop-frame setting.
  if (buffer->flags & TPISampleBuffer::kTimeCodePresent) {
    time_ = buffer->time_code.ToTime(duration_) + d;
    drop_ = buffer->time_code.IsDropFrame();
    return;
  }
  buffer->time_code.SetFromTime(time_, duration_, drop_);
  buffer->flags |= TPISampleBuffer::kTimeCodePresent;
  time_ += d;
}

int FrameCountToTimeCodeInt(int64_t frames, TPITimeCode* out, uint32_t rate, uint32_t scale) {
  if (!out) return 6;
  if (!rate || !scale) return 3;
  // Rounds up, so 30000/1001 counts 30 frames to the second and codes drift slowly from real time.
  const int64_t fps = (int64_t{rate} + scale - 1) / scale;
  SplitSeconds(frames / fps, frames % fps, out, false);
  return 0;
}

int FrameCountToTimeCodeFrac(int64_t frames, TPITimeCode* out, uint32_t rate, uint32_t scale) {
  if (!out) return 6;
  if (!rate || !scale) return 3;
  // Takes the real elapsed second, then counts frames from the first one inside it. At 30000/1001,
  // frame 1800 gives st = 60 and first = 1799, so the code is 00:01:00;01, where drop-frame
  // numbering gives ;02.
  const int64_t st = frames * scale / rate;
  const int64_t first = (st * rate + scale - 1) / scale;  // ceiling
  SplitSeconds(st, frames - first, out, true);
  return 0;
}

int FrameCountToTimeCodeDrop(int64_t frames, TPITimeCode* out) {
  if (!out) return 6;
  SplitDrop(frames, out);
  return 0;
}

int FrameCountToTimeCode(int64_t frames, TPITimeCode* out, uint32_t rate, uint32_t scale,
                         int mode) {
  if (!out) return 6;
  if (!rate || !scale || mode < 0 || mode > 3) return 3;
  // Mode 0 chooses by rate: 25/1 counts whole frames, 30000/1001 gives 2997 and so drop-frame, and
  // 24000/1001 gives 2397 and so the fractional split. The 64-bit product keeps rate * 100 from
  // overflowing.
  if (mode == 0) mode = scale == 1 ? 1 : (uint64_t{rate} * 100 / scale == 2997 ? 3 : 2);
  switch (mode) {
    case 1:
      return FrameCountToTimeCodeInt(frames, out, rate, scale);
    case 2:
      return FrameCountToTimeCodeFrac(frames, out, rate, scale);
    default:
      return FrameCountToTimeCodeDrop(frames, out);
  }
}

char* FrameCountToTimeCodeText(int64_t frames, char* buffer, uint32_t rate, uint32_t scale,
                               int mode) {
  if (!buffer) return nullptr;
  // Leaves an empty text if the conversion below fails. The buffer must have room for 16 bytes,
  // the limit passed to snprintf.
  buffer[0] = 0;
  TPITimeCode tc{};
  if (FrameCountToTimeCode(frames, &tc, rate, scale, mode) != 0) return nullptr;
  std::snprintf(buffer, 16, tc.IsDropFrame() ? "%02i:%02i:%02i;%02i" : "%02i:%02i:%02i:%02i",
                tc.hours, tc.minutes, tc.seconds, tc.frames);
  return buffer;
}

char* FormatTimeCode(char* buffer, int64_t time, const FrameDuration& duration, bool drop) {
  if (!buffer) return nullptr;
  if (time == -1) {
    std::strcpy(buffer, "--:--:--;--");
    return buffer;
  }
  uint32_t rate = 0, scale = 0;
  // The result is not checked: for an unset duration rate and scale stay 0, the text function
  // refuses them, and the caller gets back an empty buffer.
  duration.ToFrameRate(&rate, &scale);
  // Drop-frame applies only at 29.97; other rates fall back to whole-frame counting.
  drop = drop && duration.IsNtscDrop();
  const int64_t num = duration.Num(), den = duration.Den();
  const int64_t count = num ? (time * den + num / 2) / num : 0;
  FrameCountToTimeCodeText(count, buffer, rate, scale, drop ? 3 : 1);
  return buffer;
}
