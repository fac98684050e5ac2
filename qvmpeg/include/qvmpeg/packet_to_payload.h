// Turns a stream of PES packet units into a stream of their payloads (the bytes after the
// PES header), the input the elementary-stream parsers take. Copies nothing.
#pragma once

#include <boost/intrusive_ptr.hpp>

#include "qvmpeg/system_units.h"

namespace qvmpeg {

class MpegPacketToPayload : public MpegPayloadSource {
 public:
  virtual void Connect(const boost::intrusive_ptr<MpegPacketSource>& source) = 0;
  static boost::intrusive_ptr<MpegPacketToPayload> CreateInstance();
};
using MpegPacketToPayloadPtr = boost::intrusive_ptr<MpegPacketToPayload>;

}  // namespace qvmpeg
