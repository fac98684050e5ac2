// Frame-rate snapping, speaker masks and time-stamp spans of the H.264 import.
#include <cmath>

#include "vntsh264/src_h264.h"

namespace vntsh264 {

void SnapToStandardFrameRate(FrameDuration& d) {
  if (d.Den() == 0) return;
  const long double v = static_cast<long double>(d.Num()) / static_cast<long double>(d.Den());
  auto in = [v](long double lo, long double hi) { return v > lo && v < hi; };
  auto set = [&d](int64_t n, int64_t m) {
    d.Clear();
    d.Set(n, m);
  };
  if (in(270162405.0L / 300, 270378405.0L / 300)) return set(2702700, 3);
  if (in(1074600.0L, 1085400.0L)) return set(27000000, 25);
  if (in(269865000.0L / 240, 270135000.0L / 240)) return set(27000000, 24);
  if (in(270162405.0L / 600, 270378405.0L / 600)) return set(2702700, 6);
  if (in(540324810.0L / 300, 540756810.0L / 300)) return set(5405400, 3);
  if (in(270162405.0L / 240, 270378405.0L / 240)) return set(27027000, 24);
  for (int rate : {12, 15, 24, 25, 30, 50, 60}) {
    const int64_t diff = d.Num() / d.Den() - 27000000 / rate;
    if (diff >= -24 && diff <= 24) return set(27000000, rate);
  }
}

bool FrameDurationOfRate(double rate, FrameDuration* out) {
  // A rate that truncates to no hundredths would divide by zero.
  if (!(rate > 0) || !std::isfinite(rate)) return false;
  const int64_t hundredths = static_cast<int64_t>(rate * 100);
  if (hundredths <= 0) return false;
  out->Clear();
  out->Set(2700000000LL, hundredths);
  SnapToStandardFrameRate(*out);
  return true;
}

uint32_t SpeakerMaskOf(const qvpcm::PcmInfo& info) {
  // The decoder's own mask names the layout it decoded (AC-3 acmod/lfeon, AAC channel
  // configuration); a mask whose bit count differs from the channels is not used.
  const uint32_t mask = uint32_t(info.GetChannelMask());
  const int channels = info.GetChannels();
  if (mask && __builtin_popcount(mask) == channels) return mask;
  switch (channels) {
    case 1:
      return 0x4;
    case 2:
      return 0x3;
    case 6:
      return 0x3F;
    case 8:
      return 0x63F;
    default:
      return 0;
  }
}

int64_t PtsSpan(int64_t first, int64_t last) {
  // Time stamps are 33 bits of 90 kHz, here in 27 MHz ticks: a last one below the first
  // has wrapped once.
  constexpr int64_t kWrap = (int64_t{1} << 33) * 300;
  int64_t span = last - first;
  if (span < 0) span += kWrap;
  return span;
}

}  // namespace vntsh264
