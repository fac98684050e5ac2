// The import's string table: English texts by id, registered with the module and used as the
// fallback where a library user has no table of its own (tests).
#pragma once

#include <cstdint>
#include <string>

#include "platform/resources.h"

namespace vntsrc302 {

extern const platform::resources::StringEntry kStringsEnglish[];
extern const size_t kStringsEnglishCount;

// The text of a string id: the module's table first, then the English one; "" when neither.
std::string LoadText(uint32_t id);

}  // namespace vntsrc302
