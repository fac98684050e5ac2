// Keeps a transport stream's chosen streams on the PIDs its consumer asked for when the
// stream's PAT or PMT changes (a recording cut at a programme boundary moves the programme to
// new PIDs). It sits between the transport-stream parser and the packet splitter: the PIDs the
// splitter keeps are the chosen ones; the first PMT listing them tells which of the programme's
// streams each one is (its kind and its place among streams of that kind), and a later PMT of
// the programme that puts such a stream on another PID has that PID's packets handed out under
// the chosen PID.
#pragma once

#include <boost/intrusive_ptr.hpp>
#include <cstdint>

#include "qvmpeg/system_units.h"

namespace qvmpeg {

class MpegTSProgramFollower : public MpegTSPacketSource {
 public:
  virtual void Connect(const boost::intrusive_ptr<MpegTSPacketSource>& source) = 0;
  // How many times the chosen streams were found moved to other PIDs.
  virtual int32_t GetChangeCount() const = 0;
  // Whether a PMT told what the chosen streams are.
  virtual bool HasLearnedStreams() const = 0;
  static boost::intrusive_ptr<MpegTSProgramFollower> CreateInstance();
};
using MpegTSProgramFollowerPtr = boost::intrusive_ptr<MpegTSProgramFollower>;

}  // namespace qvmpeg
