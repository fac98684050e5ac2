// System error numbers as the messages quote them ("Win32 error: %d" carries errno here).
#pragma once

#include <string>

namespace platform {

int LastError();                   // errno of the calling thread
std::string ErrorText(int error);  // strerror text
}  // namespace platform
