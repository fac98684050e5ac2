// The export module's one entry. The same source makes the standard and the wizard build.
#include "hostexport/compile.h"

extern "C" __attribute__((visibility("default"))) int xCompileEntry(
    int selector, hostexport::HostStdParams* params, uintptr_t param1, uintptr_t param2) {
#ifdef TVEX_WIZARD
  return hostexport::CompileEntry(hostexport::kWizardBuild, selector, params, param1, param2);
#else
  return hostexport::CompileEntry(hostexport::kStandardBuild, selector, params, param1, param2);
#endif
}
