// Fuzzes the readers of the FLV and H.264 parameter packets a remote encoder takes from its
// controller; the first byte picks the packet.
#include <cstdint>

#include "fuzz_bytes.h"
#include "qvgridenc/param_packets.h"

using tv3fuzz::Bytes;

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  if (size < 1) return 0;
  Bytes stream(data + 1, size - 1);
  qvnet2::ErrorChecker listener;
  if (data[0] & 1)
    qvgridenc::detail::H264Param::Deserialize(stream, 1000, listener);
  else
    qvgridenc::detail::FlvParam::Deserialize(stream, 1000, listener);
  return 0;
}
