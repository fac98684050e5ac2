// The pull loop of one conversion: on a thread of its own it always asks the sink that lags
// furthest behind for its next sample and hands it to the instance, so video and audio reach
// the host interleaved by time and neither branch runs ahead and fills memory.
#pragma once

#include <atomic>
#include <boost/shared_ptr.hpp>
#include <boost/thread/thread.hpp>
#include <memory>
#include <vector>

#include "qvutil/exception_store.h"
#include "tpiimport/target.h"

namespace tpiimport {

// What the puller needs of its import instance.
class PullerClient {
 public:
  virtual ~PullerClient() = default;
  virtual bool IsStopRequested() const = 0;
  // Hands the sample (and the caller's reference) to the host; false when it was not taken
  // (a stop was asked): the reference then stays with the caller.
  virtual bool DeliverUnit(TPISample* sample) = 0;
  virtual void StreamEnded(int kind) = 0;
  virtual int GetCurrentOutputFormat(int kind, TPIStreamFormat* format) = 0;
};

class Puller {
 public:
  struct ST_TARGET_DATA {
    int32_t kind = 0;  // host stream index: 0 video, 1 audio
    TPIStreamFormat format{};
    TargetPtr target;
    int64_t last_time = 0;
    bool ended = false;
  };

  explicit Puller(PullerClient* client);
  virtual ~Puller();
  Puller(const Puller&) = delete;
  Puller& operator=(const Puller&) = delete;

  virtual void AddTarget(const TargetPtr& target, int32_t kind);
  // A loop that still runs is stopped and joined first.
  virtual void Start();
  // Waits for the loop, then raises what it caught.
  virtual void Stop();

  // Samples per host audio sample asked of the host before a unit needs more.
  static constexpr uint32_t kAudioSamplesPerHostSample = 1536;

 private:
  void PullLoop();
  void Join();

  PullerClient* client_;
  std::vector<boost::shared_ptr<ST_TARGET_DATA>> targets_;
  std::unique_ptr<boost::thread> thread_;
  qvutil::ExceptionStore exception_;
  std::atomic<bool> abort_{false};
};

}  // namespace tpiimport
