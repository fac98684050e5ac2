// Reassembles the PES packets of one PID from its transport packets: a PES packet runs from
// one payload_unit_start_indicator up to the next. Units are detail::PESinTSPacket.
#pragma once

#include <boost/intrusive_ptr.hpp>

#include "qvmpeg/system_units.h"

namespace qvmpeg {

class MpegTStoPES : public MpegPacketSource {
 public:
  virtual void Connect(const boost::intrusive_ptr<MpegTSPacketSource>& source) = 0;
  static boost::intrusive_ptr<MpegTStoPES> CreateInstance();

  // A PES packet that grows past this without a further payload_unit_start_indicator is
  // dropped, and its PID's packets are skipped up to the next start.
  static constexpr size_t kMaxPesBytes = 16u << 20;
};
using MpegTStoPESPtr = boost::intrusive_ptr<MpegTStoPES>;

}  // namespace qvmpeg
