// Transport packets come by the million, and each pull takes the element mutex of the source
// (and, for a splitter branch, the splitter mutex). A source that can also hand out a run of
// its packets, typed, under one hold of its locks says so through this interface; the run is
// exactly what that many pulls in a row would give.
#pragma once

#include <boost/intrusive_ptr.hpp>
#include <cstddef>
#include <exception>
#include <vector>

#include "qvmpeg/system_units.h"

namespace qvmpeg {
namespace detail {

class TSPacketRunSource {
 public:
  // Up to n pulls in a row, stopping after a null packet; returns how many were filled. When a
  // pull throws, the packets before it are kept, the exception goes to error and the count
  // stops there (as qvstream::MediaSource::GetNextUnits).
  virtual size_t PullPacketRun(boost::intrusive_ptr<MpegTSPacketUnit>* packets, size_t n,
                               std::exception_ptr& error) = 0;

 protected:
  ~TSPacketRunSource() = default;
};

// A packet source that can leave out, unbuilt, the packets of PIDs its one consumer would
// drop: a splitter with no branch for most of a stream's packets (a sound-only job on a
// picture-heavy stream) then costs no unit for each of them.
class TSPidFilter {
 public:
  // Only packets of these PIDs are handed out from now on; an empty list hands out all.
  virtual void KeepOnlyPids(const std::vector<uint16_t>& pids) = 0;

 protected:
  ~TSPidFilter() = default;
};

// Runs n pulls for a source that serialises its pulls with its element mutex, as GetNextUnits
// does; the caller holds the mutex. A source that is not active() gives one null. next(packet)
// is one pull.
template <class Active, class Next>
size_t PullRunHeld(Active active, boost::intrusive_ptr<MpegTSPacketUnit>* packets, size_t n,
                   std::exception_ptr& error, Next next) {
  if (n == 0) return 0;
  if (!active()) {
    packets[0].reset();
    return 1;
  }
  size_t filled = 0;
  try {
    while (filled < n) {
      next(packets[filled]);
      if (!packets[filled++]) break;
    }
  } catch (...) {
    packets[filled].reset();
    error = std::current_exception();
  }
  return filled;
}

// PullRunHeld, taking the mutex.
template <class Lock, class Active, class Next>
size_t PullRunLocked(Lock& mutex, Active active, boost::intrusive_ptr<MpegTSPacketUnit>* packets,
                     size_t n, std::exception_ptr& error, Next next) {
  if (n == 0) return 0;
  typename Lock::scoped_lock lock(mutex);
  return PullRunHeld(active, packets, n, error, next);
}

// A consumer's view of its upstream: packets pulled a run at a time (typed when the upstream
// can, else through GetNextUnits) and handed out one by one; an exception of the upstream is
// raised where its pull stands in the run.
class PacketStage {
 public:
  static constexpr size_t kRun = 32;
  void SetSource(MpegTSPacketSource* source) {
    Drop();
    source_ = source;
    run_source_ = dynamic_cast<TSPacketRunSource*>(source);
  }
  boost::intrusive_ptr<MpegTSPacketUnit> Next() {
    if (next_ == count_) return Refill();
    return std::move(packets_[next_++]);
  }
  // A stage that only passes packets on hands its upstream's run straight to its caller, where
  // nothing is read ahead and the upstream gives runs: the result of PullPacketRun, which is
  // what pulling through Next that many times would give. kNotPassed where it cannot.
  static constexpr size_t kNotPassed = ~size_t{0};
  size_t PassRun(boost::intrusive_ptr<MpegTSPacketUnit>* packets, size_t n,
                 std::exception_ptr& error) {
    if (next_ != count_ || error_ || !run_source_) return kNotPassed;
    return run_source_->PullPacketRun(packets, n, error);
  }
  size_t Buffered() const { return count_ - next_; }  // read ahead, not handed out yet
  // Forgets what was read ahead (and a failure not raised yet).
  void Drop() {
    for (size_t i = next_; i < count_; ++i) packets_[i].reset();
    next_ = count_ = 0;
    error_ = nullptr;
  }

 private:
  // Pulls the next run and hands out its first packet; apart from Next, so that taking a
  // packet of the run saves no registers.
  [[gnu::noinline]] boost::intrusive_ptr<MpegTSPacketUnit> Refill() {
    std::exception_ptr error;
    if (error_) {
      error.swap(error_);
      std::rethrow_exception(error);
    }
    next_ = 0;
    if (run_source_) {
      count_ = run_source_->PullPacketRun(packets_, kRun, error_);
    } else {
      count_ = source_->GetNextUnits(units_, kRun, error_);
      for (size_t i = 0; i < count_; ++i)
        packets_[i] = MpegTSPacketSource::AsPacket(std::move(units_[i]));
    }
    if (count_ == 0) {
      error.swap(error_);
      if (error) std::rethrow_exception(error);
      return nullptr;
    }
    return std::move(packets_[next_++]);
  }

  MpegTSPacketSource* source_ = nullptr;
  TSPacketRunSource* run_source_ = nullptr;
  boost::intrusive_ptr<MpegTSPacketUnit> packets_[kRun];
  boost::intrusive_ptr<qvstream::MediaUnit> units_[kRun];
  size_t next_ = 0, count_ = 0;
  std::exception_ptr error_;
};

}  // namespace detail
}  // namespace qvmpeg
