// Random (version 4) GUIDs and their registry text form "{XXXXXXXX-XXXX-XXXX-XXXX-XXXXXXXXXXXX}".
#pragma once

#include <cstdint>
#include <string>

namespace platform {

struct Guid {
  uint32_t data1 = 0;
  uint16_t data2 = 0;
  uint16_t data3 = 0;
  uint8_t data4[8] = {};
};

// False when the system gives no random bytes.
bool NewGuid(Guid* out);
// 38 characters, upper-case hexadecimal, in braces.
std::string GuidToString(const Guid& g);

}  // namespace platform
