// Demultiplexes PES packets by stream identifier on a reading thread: the thread reads the
// input ahead in batches of about 1 MiB whenever some branch's queue runs empty, and each
// branch hands out the packets of its CID on its consumer's thread.
#pragma once

#include <boost/intrusive_ptr.hpp>

#include "qvmpeg/cid.h"
#include "qvmpeg/system_units.h"

namespace qvmpeg {

class MpegPacketSplitterBranch;

class MpegPacketSplitter : public virtual qvstream::Element {
 public:
  virtual void Connect(const boost::intrusive_ptr<MpegPacketSource>& source) = 0;
  virtual void AddBranch(MpegPacketSplitterBranch* branch) = 0;
  virtual void NextUnitForCID(boost::intrusive_ptr<qvstream::MediaUnit>& unit, const CID& cid) = 0;
  virtual bool QueryCapability() = 0;
  static boost::intrusive_ptr<MpegPacketSplitter> CreateInstance();
};
using MpegPacketSplitterPtr = boost::intrusive_ptr<MpegPacketSplitter>;

class MpegPacketSplitterBranch : public MpegPacketSource {
 public:
  virtual void Connect(const boost::intrusive_ptr<MpegPacketSplitter>& splitter) = 0;
  virtual CID GetCID() = 0;
  static boost::intrusive_ptr<MpegPacketSplitterBranch> CreateInstance(const CID& cid);
};
using MpegPacketSplitterBranchPtr = boost::intrusive_ptr<MpegPacketSplitterBranch>;

}  // namespace qvmpeg
