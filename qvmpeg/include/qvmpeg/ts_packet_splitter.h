// Demultiplexes transport packets by PID. Each consumer connects one branch per PID; the
// splitter reads its upstream only when a branch finds its queue empty, queuing the packets
// of the other registered PIDs it meets on the way.
#pragma once

#include <boost/intrusive_ptr.hpp>
#include <boost/shared_ptr.hpp>

#include "qvmpeg/system_units.h"

namespace qvstream {

// What a splitter holds for one of its outputs.
struct SplitterBufferStatus {
  int32_t queued_bytes = 0;
  int32_t queued_units = 0;  // end markers included
};

}  // namespace qvstream

namespace qvmpeg {

class MpegTSPacketSplitter : public virtual qvstream::Element {
 public:
  virtual void Connect(const boost::intrusive_ptr<MpegTSPacketSource>& source) = 0;
  virtual void AddBranch(MpegElmTSPacketSource* branch) = 0;
  virtual void NextUnitForPID(boost::intrusive_ptr<qvstream::ContinuousBufferUnit>& unit,
                              uint16_t pid) = 0;
  virtual void GetCurrentBufferStatus(boost::shared_ptr<qvstream::SplitterBufferStatus>& status,
                                      uint16_t pid) = 0;
  static boost::intrusive_ptr<MpegTSPacketSplitter> CreateInstance();

  // While one PID is pulled, the packets of the other PIDs queue up. When one pull has queued
  // this many bytes for them without meeting its own PID, it gives up: that PID reads as ended and
  // later packets of it are dropped until it is pulled again.
  static constexpr int64_t kMaxQueuedBytes = 256LL << 20;
  // Tests lower the limit (0 restores it) for splitters created afterwards.
  static void SetReadAheadLimitForTesting(int64_t bytes);
};
using MpegTSPacketSplitterPtr = boost::intrusive_ptr<MpegTSPacketSplitter>;

class MpegTSPacketSplitterBranch : public MpegElmTSPacketSource {
 public:
  virtual void Connect(const boost::intrusive_ptr<MpegTSPacketSplitter>& splitter) = 0;
  static boost::intrusive_ptr<MpegTSPacketSplitterBranch> CreateInstance(uint16_t pid);
};
using MpegTSPacketSplitterBranchPtr = boost::intrusive_ptr<MpegTSPacketSplitterBranch>;

}  // namespace qvmpeg
