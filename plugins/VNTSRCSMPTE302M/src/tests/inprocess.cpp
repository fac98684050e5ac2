#include "inprocess.h"

#include "tpi/plugin.h"

namespace importtest {

namespace {

class InProcessPlugin : public CTPIPlugin {
 public:
  int GetPluginInfo(uintptr_t, TPIPluginInfo*) override { return 2; }
  int GetPluginNames(uintptr_t, TPIPluginNames*) override { return 2; }
  int CreateInstance(uintptr_t, CTPIInstance**) override { return 2; }
};
InProcessPlugin g_plugin;

}  // namespace

tpihost::Host& InProcessHost() {
  // Never destroyed: the plug-in object keeps its services until the program ends.
  static tpihost::Host* host = [] {
    auto* h = new tpihost::Host;
    h->MakeCurrent();
    TPIHostInit init = h->HostInit();
    g_plugin.Initialize(&init);
    return h;
  }();
  host->MakeCurrent();
  return *host;
}

}  // namespace importtest
