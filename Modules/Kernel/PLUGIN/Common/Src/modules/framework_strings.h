#pragma once

#include "platform/resources.h"

// The module the framework is linked into: the handle its string lookups use.
platform::resources::ModuleHandle TPIModuleHandle();
// Puts the framework's texts beneath the module's own tables, once.
void TPIEnsureFrameworkStrings();
