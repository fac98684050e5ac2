// Powering the machine off after a conversion.
#pragma once

#include <string>

namespace platform {

// Asks logind (org.freedesktop.login1) on the system bus to power the machine off, with the
// caller's own rights and without asking anyone interactively. The bus is the one that
// DBUS_SYSTEM_BUS_ADDRESS names when it is set, else the system's. True when logind took the
// request; otherwise false with the reason in *why.
bool PowerOff(std::string* why);

}  // namespace platform
