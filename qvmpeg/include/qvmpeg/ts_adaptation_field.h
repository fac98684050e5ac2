// Reads the program clock reference out of one transport packet's adaptation field. A small
// utility owned by its caller, not a graph element; nothing carries over between packets.
#pragma once

#include <cstdint>

namespace qvmpeg {

class MpegTSAdaptationFieldParser {
 public:
  virtual ~MpegTSAdaptationFieldParser() = default;
  // `field` addresses the adaptation_field_length byte (byte 4 of a 188-byte packet), or is
  // null when the packet has no adaptation field. Reads stay inside the packet.
  virtual void Parse(const uint8_t* field) = 0;
  // PCR in 27 MHz ticks, or -1 when the last field carried none.
  virtual int64_t GetPCR() const = 0;

  // Owned by the caller, deleted through the virtual destructor.
  static MpegTSAdaptationFieldParser* CreateInstance();
};

}  // namespace qvmpeg
