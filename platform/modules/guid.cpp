/*
 * Makes random version 4 GUIDs from the kernel's random source and formats them in braces with
 * upper-case hex.
 */
#include "platform/guid.h"

#include <sys/random.h>

#include <cerrno>
#include <cstdio>

namespace platform {

bool NewGuid(Guid* out) {
  if (!out) return false;
  uint8_t b[16];
  size_t got = 0;
  while (got < sizeof b) {
    // May be interrupted or return fewer bytes than asked, hence the loop.
    ssize_t r = ::getrandom(b + got, sizeof b - got, 0);
    if (r < 0) {
      if (errno == EINTR) continue;
      return false;
    }
    got += static_cast<size_t>(r);
  }
  b[6] = static_cast<uint8_t>((b[6] & 0x0F) | 0x40);  // version 4
  b[8] = static_cast<uint8_t>((b[8] & 0x3F) | 0x80);  // RFC 4122 variant
  // Fields are built high byte first, so the version digit leads the third printed group.
  out->data1 = uint32_t{b[0]} << 24 | uint32_t{b[1]} << 16 | uint32_t{b[2]} << 8 | b[3];
  out->data2 = static_cast<uint16_t>(b[4] << 8 | b[5]);
  out->data3 = static_cast<uint16_t>(b[6] << 8 | b[7]);
  for (int i = 0; i < 8; ++i) out->data4[i] = b[8 + i];
  return true;
}

std::string GuidToString(const Guid& g) {
  // 38 characters and the terminator.
  char text[39];
  std::snprintf(text, sizeof text, "{%08X-%04X-%04X-%02X%02X-%02X%02X%02X%02X%02X%02X}", g.data1,
                g.data2, g.data3, g.data4[0], g.data4[1], g.data4[2], g.data4[3], g.data4[4],
                g.data4[5], g.data4[6], g.data4[7]);
  return text;
}

}  // namespace platform
