// Debugger output: texts a Windows module sent to the debugger go to standard error, or to
// the file named by TRANSVUE_DEBUG_OUTPUT (appended), so tests and logs can read them.
#pragma once

#include <string>

namespace platform {
void DebugOutput(const std::string& text);
}  // namespace platform
