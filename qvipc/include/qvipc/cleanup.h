// Named objects outlive processes that were killed while nobody else held them; this removes
// such leftovers.
#pragma once

#include <string>

namespace qvipc {

// Removes this user's named objects whose names start with `prefix` and that no process holds
// any more. Objects in use are never touched. Returns how many were removed.
int RemoveAbandonedObjects(const std::string& prefix);

}  // namespace qvipc
