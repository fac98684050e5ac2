// Frame numbers of time codes and back, for each rate kind.
#include "qvtimecode/timecode.h"

#include <stdexcept>

namespace qvtimecode {
namespace {

// Both conversions call this first, so the switch default below can only be kind 5, and the 25 fps
// fallback only kinds 2 and 4.
void CheckKind(int kind) {
  if (kind < 1 || kind > 5) throw std::logic_error("Invalid Param");
}

}  // namespace

int64_t TimeCode::GetNumberOfFramesDrop(int kind, int h, int m, int s, int f, bool drop,
                                        bool second_field) {
  CheckKind(kind);
  if (kind == 3 && drop) {
    // The two numbers skipped at the start of a minute map to the last frame before it.
    int64_t frames = f;
    if (s == 0 && f == 0 && m % 10 != 0) frames = 1;
    // A minute adds 1798 frames, and each full ten minutes give 2 back because minutes divisible
    // by ten skip nothing: 17980 + 2 = 17982, and six times that is 107892. For 0:01:00;02 the sum
    // is 1798 + 2 = 1800.
    return int64_t{h} * 107892 + int64_t{m} * 1798 + (m / 10) * 2 + int64_t{s} * 30 + frames;
  }
  const int64_t n = int64_t{h} * 3600 + int64_t{m} * 60 + s;
  switch (kind) {
    case 1:
      return int64_t{h} * 86400 + int64_t{m} * 1440 + int64_t{s} * 24 + f;
    case 2:
      return n * 25 + f;
    case 3:
      return int64_t{h} * 108000 + int64_t{m} * 1800 + int64_t{s} * 30 + f;
    case 4:
      return (n * 25 + f) * 2 + (second_field ? 1 : 0);
    default:
      return (n * 30 + f) * 2 + (second_field ? 1 : 0);
  }
}

void TimeCode::GetTimeCode(int kind, int64_t number, bool drop, int* hours, int* minutes,
                           int* seconds, int* frames) {
  CheckKind(kind);
  if (number < 0) number = 0;
  if (kind == 3 && drop) {
    // Adds the skipped numbers back to reach a plain 30 count: 18 per full ten-minute block, then
    // 2 for each later minute begun, the block's first minute having all 1800. For 3598 the loop
    // runs twice, and 3602 reads as 0:02:00;02.
    const int64_t r = number % 17982;
    number += 18 * (number / 17982);
    int64_t left = r - 1800;
    int i = 0;
    while (left >= 0 && i < 9) {
      ++i;
      left -= 1798;
    }
    number += 2 * i;
  }
  // Both fields of a frame give the same code: 51 in kind 4 becomes frame 25, one second exactly.
  if (kind == 4 || kind == 5) number /= 2;
  const int64_t fps = kind == 1 ? 24 : (kind == 3 || kind == 5) ? 30 : 25;
  int64_t secs = number / fps;
  const int64_t day = 24 * 3600;
  // Must follow the drop adjustment, since only then does a day hold 86400 * 30 frames: 2589408
  // has become 2592000 and wraps to zero.
  if (secs >= day) {
    number -= (secs / day) * day * fps;
    secs %= day;
  }
  if (hours) *hours = static_cast<int>(secs / 3600);
  if (minutes) *minutes = static_cast<int>((secs / 60) % 60);
  if (seconds) *seconds = static_cast<int>(secs % 60);
  if (frames) *frames = static_cast<int>(number % fps);
}

int64_t GetNumberOfFrames(int kind, int h, int m, int s, int f, bool drop, bool second_field) {
  return TimeCode::GetNumberOfFramesDrop(kind, h, m, s, f, drop, second_field);
}

int64_t GetUnitNumberOfFrames(const TimeCodeUnit& u, int kind, bool second_field) {
  return TimeCode::GetNumberOfFramesDrop(kind, u.GetHours(), u.GetMinutes(), u.GetSeconds(),
                                         u.GetFrames(), u.IsDropFrame(), second_field);
}

void GetTimeCode(int kind, int64_t number, bool drop, int* h, int* m, int* s, int* f) {
  TimeCode::GetTimeCode(kind, number, drop, h, m, s, f);
}

uint32_t PackBcd(int h, int m, int s, int f, bool drop) {
  auto u = [](int v) { return static_cast<uint32_t>(v % 10); };
  auto t = [](int v) { return static_cast<uint32_t>((v / 10) % 10); };
  // The masks keep each tens digit in its field, so large frame tens cannot spill into the drop
  // flag at bit 6.
  return u(f) | (t(f) & 0x3) << 4 | (drop ? 1u : 0u) << 6 | u(s) << 8 | (t(s) & 0x7) << 12 |
         u(m) << 16 | (t(m) & 0x7) << 20 | u(h) << 24 | (t(h) & 0x3) << 28;
}

boost::intrusive_ptr<TimeCodeUnit> TimeCodeUnit::CreateInstance(uint16_t h, uint16_t m, uint16_t s,
                                                                uint16_t f, bool drop) {
  // IsSecondField() is true for each unit made here; GetUnitNumberOfFrames goes by its own
  // argument instead.
  return new detail::TimeCodeUnit(h, m, s, f, drop, true);
}

}  // namespace qvtimecode
