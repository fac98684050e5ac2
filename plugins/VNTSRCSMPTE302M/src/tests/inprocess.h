// The plug-in object of the test program and the one test host that answers its services for
// the whole run (a host that went away would leave the services dangling).
#pragma once

#include "tpihost/host.h"

namespace importtest {

// Made current on every call.
tpihost::Host& InProcessHost();

}  // namespace importtest
