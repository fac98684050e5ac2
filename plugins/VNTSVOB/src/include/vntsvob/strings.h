// The import's string table: the default texts by number, registered with the module and used
// where the library runs without it (tests).
#pragma once

#include <cstdint>
#include <string>

#include "platform/resources.h"

namespace vntsvob {

extern const platform::resources::StringEntry kStrings[];
extern const size_t kStringsCount;

// The text of a number in the user-interface language's table, else the default one; "" when
// neither has it.
std::string LoadText(uint32_t id);

}  // namespace vntsvob
