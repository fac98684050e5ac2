// Conversion time estimates: a ring of progress samples weighted towards the newest, smoothed
// over the last three rates.
#include "tv3app/convert_estimator.h"

#include <chrono>
#include <cmath>
#include <cstdlib>

#include "platform/strings.h"

namespace tv3app {

namespace {
constexpr int64_t kTicksPerProgressMs = 6885000;  // 27000 ticks per ms x 255 progress units
const char* kNoTime = "--:--:--";
}  // namespace

uint64_t CConvertEstimator::NowTick() {
  return uint64_t(std::chrono::duration_cast<std::chrono::milliseconds>(
                      std::chrono::steady_clock::now().time_since_epoch())
                      .count());
}

void CConvertEstimator::Reset(int64_t job_length) {
  Reset(job_length, NowTick());
}

// Assigning a fresh object drops the samples, rates and times of an earlier run, so that none of
// them leaks into the new estimate.
void CConvertEstimator::Reset(int64_t job_length, uint64_t start_tick) {
  *this = CConvertEstimator();
  job_length_ = job_length;
  start_tick_ = start_tick;
  counter_ = 1;
}

bool CConvertEstimator::Update(uint32_t progress) {
  return Update(progress, NowTick());
}

// Times are milliseconds and progress runs from 0 to 255. Returns true only when a new rate was
// worked out; the elapsed and remaining times are refreshed on every call.
bool CConvertEstimator::Update(uint32_t p, uint64_t now) {
  bool made = false;
  elapsed_ = uint32_t(now - start_tick_);
  if (p < last_progress_) p = last_progress_;  // progress never goes back

  // A rate needs both a new tick and a rise in progress. With an unknown job length, every
  // hundredth call without such a rise goes through as well.
  bool estimate = now != last_update_tick_ && p > last_progress_;
  if (!estimate && job_length_ == -1) estimate = (counter_++ % 100) == 0;

  if (estimate) {
    last_update_tick_ = now;
    double sum = 0, weights = 0;
    const int ri = ring_index_;
    // Takes the slope from the slot about to be overwritten to each later sample, weighted by the
    // distance of their indexes. A time of 0 marks an unused slot, and pairs that do not move
    // forward in time are skipped.
    for (int k = 0, i = ri; k < kRing - 1; ++k, i = (i + 1) % kRing) {
      int next = (i + 1) % kRing;
      int w = std::abs(next - ri);
      if (time_[i] == 0 || time_[i] >= time_[next] || progress_[i] > progress_[next] || w == 0)
        continue;
      double dt = double(time_[next]) - double(time_[ri]);
      if (dt == 0) continue;
      sum += w * (double(progress_[next]) - double(progress_[ri])) / dt;
      weights += w;
    }
    // The step from the previous sample to now counts once. The first sample of a run has nothing
    // to compare with, so it is stored but yields no estimate.
    if (ri != 0) {
      double dt = double(elapsed_) - double(time_[ri - 1]);
      if (dt != 0) {
        sum += (double(p) - double(progress_[ri - 1])) / dt;
        weights += 1;
      }
    }
    // Tests the progress of the previous estimate, which is why last_progress_ is updated only at
    // the end. Samples that follow an odd value are used for the rate but not kept.
    if (last_progress_ % 2 == 0) {
      progress_[ri] = p;
      time_[ri] = elapsed_;
      ring_index_ = (ri + 1) % kRing;
    }
    if (weights != 0) {
      rate_[rate_index_] = sum / weights;
      rate_index_ = (rate_index_ + 1) % kRates;
      double mean = 0;
      int n = 0;
      // Zero marks a rate slot not filled yet, so early means are taken over fewer values.
      for (double r : rate_)
        if (r != 0) {
          mean += r;
          ++n;
        }
      if (n) mean /= n;
      // Without a rate (only possible when the job length is unknown) the remaining time
      // stays as it was; it is not shown then.
      if (mean > 0) {
        // The rate is progress units per millisecond: at progress 55 with a mean of 0.125, (255 -
        // 55) / 0.125 leaves 1600 ms.
        remaining_ = uint32_t((255.0 - double(p)) / mean);
        total_ = elapsed_ + remaining_;
      }
      // Job time per unit of progress, times units per millisecond, gives job time per real time.
      // The first division is on integers: a 10 minute job of 16200000000 ticks gives 2352, and a
      // mean of 0.001 then makes 2.352.
      realtime_ = double(job_length_ / kTicksPerProgressMs) * mean;
      made = true;
    }
    last_progress_ = p;
  }
  // Between estimates the total stands still and the remaining time counts down. Once elapsed
  // passes the total, the total is moved just ahead of it, which also keeps the unsigned
  // subtraction below from wrapping.
  if (total_ < elapsed_) total_ = elapsed_ + 1;
  remaining_ = total_ - elapsed_;
  return made;
}

std::string FormatDuration(uint32_t ms) {
  uint32_t s = ms / 1000;
  return platform::Format("%d:%02d:%02d", int(s / 3600), int(s / 60 % 60), int(s % 60));
}

// The number of decimals is chosen before rounding: 0.996 is below one, rounds to 100 hundredths
// and reads "1.00", while 1.25 reads "1.3".
std::string FormatSpeed(double factor) {
  // Rounded here, half up, not by printf (which rounds 1.25 to 1.2).
  const bool below_one = factor < 1;
  const int scale = below_one ? 100 : 10;
  long long units = (long long)std::floor(factor * scale + 0.5);
  if (units < 0) units = 0;
  if (below_one) return platform::Format("%lld.%02lld x Realtime", units / 100, units % 100);
  return platform::Format("%lld.%lld x Realtime", units / 10, units % 10);
}

ProgressTexts ProgressUpdate(CConvertEstimator* e, uint32_t lparam, uint64_t now) {
  ProgressTexts t;
  // The progress sits in bits 8 to 15 of lparam: 0x8000 means 128. The other bits are ignored.
  t.estimated = e->Update((lparam >> 8) & 0xFF, now);
  const bool unknown = e->JobLength() == -1;
  if (t.estimated) {
    t.speed = FormatSpeed(e->RealtimeFactor());
    t.total = unknown ? kNoTime : FormatDuration(e->Total());
  }
  t.elapsed = FormatDuration(e->Elapsed());
  t.remaining = unknown ? kNoTime : FormatDuration(e->Remaining());
  t.bar = unknown ? 0 : int(e->LastProgress());
  return t;
}

}  // namespace tv3app
