// Our Yx codec module. No Yx codec exists on this machine, so it decodes only the test frames
// our tests make (qvcodec/xqewyec_abi.h): run-length coded YUYV pixel pairs. Every call is
// bounded by the frame bytes and the destination size the caller passes: a frame cut short,
// runs that overflow the picture, or a destination that does not hold exactly the picture are
// refused, never over-read or over-written.
#include <cstdint>
#include <cstring>

#include "qvcodec/xqewyec_abi.h"

using namespace qvcodec;

extern "C" __attribute__((visibility("default"))) uint32_t xqewyec_wyc_decode(
    XqewyecDecodeRecord* r) {
  if (!r) return kYxBadDestination;
  if (r->format != kYxOutputYuyv) return kYxBadFormat;
  const auto* in = reinterpret_cast<const uint8_t*>(r->source);
  uint32_t width = 0, height = 0;
  if (!ReadYxTestFrameSize(in, r->source_size, width, height)) return kYxNotRecognised;
  auto* out = reinterpret_cast<uint8_t*>(r->destination);
  const uintptr_t line = uintptr_t(width) * 2;
  if (!out || r->pitch < line || r->destination_size != uintptr_t(r->pitch) * height)
    return kYxBadDestination;
  const size_t pairs_per_line = width / 2;
  const size_t total = pairs_per_line * height;
  size_t at = kYxHeaderSize, done = 0;
  while (done < total) {
    if (r->source_size - at < 5) return kYxNotRecognised;
    const uint32_t count = in[at];
    if (count == 0 || done + count > total) return kYxNotRecognised;
    for (uint32_t i = 0; i < count; ++i, ++done) {
      const size_t y = done / pairs_per_line, x = done % pairs_per_line;
      std::memcpy(out + y * r->pitch + x * 4, in + at + 1, 4);
    }
    at += 5;
  }
  return at == r->source_size ? kYxOk : kYxNotRecognised;
}
