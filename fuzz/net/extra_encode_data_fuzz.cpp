// Fuzzes the reader of the extra encode data block that arrives with every segment.
#include <cstdint>

#include "fuzz_bytes.h"
#include "qvgridenc/extra_encode_data.h"
#include "qvgridenc/net_error.h"

using tv3fuzz::Bytes;

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  Bytes stream(data, size);
  qvnet2::ErrorChecker listener;
  qvgridenc::detail::ExtraEncodeData extra;
  try {
    extra.Deserialize(stream, 1000, listener);
  } catch (const qvgridenc::NetworkException&) {
  }
  return 0;
}
