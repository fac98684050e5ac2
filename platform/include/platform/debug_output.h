// Debugger output: texts a Windows module sent to the debugger, which a user never sees, go
// nowhere unless TRANSVUE_DEBUG_OUTPUT names a file (appended) or is "-" (standard error).
#pragma once

#include <string>

namespace platform {
void DebugOutput(const std::string& text);
}  // namespace platform
