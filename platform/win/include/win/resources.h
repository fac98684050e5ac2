// Texts by number from a module's string tables (the platform resource layer). Inline on
// purpose: the tables live with the module's own copy of that layer.
#pragma once

#include <cstdint>
#include <string>

#include "platform/resources.h"
#include "win/types.h"

namespace win {

inline int LoadString(HINSTANCE instance, UINT id, char* buffer, int size) {
  if (!buffer || size <= 0) return 0;
  return platform::resources::LoadStringA(reinterpret_cast<uintptr_t>(instance), id, buffer,
                                          size_t(size));
}

inline std::string LoadString(HINSTANCE instance, UINT id) {
  return platform::resources::LoadString(reinterpret_cast<uintptr_t>(instance), id)
      .value_or(std::string());
}

}  // namespace win
