// The H.264 import's string tables (language 1033 and 1041), registered with the module.
#pragma once

#include <cstdint>
#include <string>

namespace vntsh264 {

// Registers both tables once for the module the instance lives in.
void RegisterStrings();
// The text of a string id in the current language; "" when it has none.
std::string LoadText(uint32_t id);

}  // namespace vntsh264
