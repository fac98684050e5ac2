// Elapsed, remaining and total time and the speed of a conversion, estimated from the
// engine's progress messages (0 to 255 over the whole job).
#pragma once

#include <cstdint>
#include <string>

namespace tv3app {

class CConvertEstimator {
 public:
  static constexpr int kRing = 25;
  static constexpr int kRates = 3;

  // Clears every sample and result; `job_length` in 27 MHz ticks, -1 when unknown. The start
  // tick is taken now (or given, for tests).
  void Reset(int64_t job_length);
  void Reset(int64_t job_length, uint64_t start_tick);
  // True when a new estimate was made.
  bool Update(uint32_t progress);
  bool Update(uint32_t progress, uint64_t now_tick);

  int64_t JobLength() const { return job_length_; }
  uint32_t Elapsed() const { return elapsed_; }
  uint32_t Remaining() const { return remaining_; }
  uint32_t Total() const { return total_; }
  uint32_t LastProgress() const { return last_progress_; }
  double RealtimeFactor() const { return realtime_; }

  // Milliseconds since an arbitrary start, on the steady clock.
  static uint64_t NowTick();

 private:
  uint32_t progress_[kRing] = {};
  uint32_t time_[kRing] = {};
  int ring_index_ = 0;
  double rate_[kRates] = {};
  int rate_index_ = 0;
  uint64_t start_tick_ = 0;
  uint64_t last_update_tick_ = 0;
  uint32_t last_progress_ = 0;
  int64_t job_length_ = -1;
  uint32_t counter_ = 1;
  uint32_t elapsed_ = 0, remaining_ = 0, total_ = 0;
  double realtime_ = 0;
};

// "%d:%02d:%02d" of a millisecond count.
std::string FormatDuration(uint32_t ms);
// "0.95 x Realtime" below 1, "1.3 x Realtime" from 1 on; halves round up.
std::string FormatSpeed(double factor);

// What the conversion page shows after one progress message.
struct ProgressTexts {
  bool estimated = false;  // speed and total were recomputed
  std::string speed, total, elapsed, remaining;
  int bar = 0;
};
// Bits 8-15 of the message's argument carry the job's progress.
ProgressTexts ProgressUpdate(CConvertEstimator* estimator, uint32_t lparam, uint64_t now_tick);

}  // namespace tv3app
