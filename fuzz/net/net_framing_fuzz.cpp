// Fuzzes the readers of the grid framing: the input is what a peer sent, read as strings,
// integer blocks and control lines until the stream is used up or a read is refused.
#include <cstdint>

#include "fuzz_bytes.h"
#include "qvnet2/framing.h"

using tv3fuzz::Bytes;

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  if (size == 0) return 0;
  // The first byte picks the order of reads, the rest is the stream.
  const uint8_t plan = data[0];
  Bytes stream(data + 1, size - 1);
  qvnet2::ErrorChecker listener;
  for (int step = 0; !listener.HasError() && !stream.AtEnd() && step < 64; ++step) {
    switch ((plan >> (step % 4 * 2)) & 3) {
      case 0:
        qvnet2::DeserializeString(stream, 1000, listener, 1 << 16);
        break;
      case 1:
        qvnet2::DeserializeInt(stream, 1000, listener);
        break;
      case 2:
        qvnet2::DeserializeInt64(stream, 1000, listener);
        break;
      case 3:
        qvnet2::ReadLine(stream, 256, 1000, 5000, listener);
        break;
    }
  }
  return 0;
}
