// The plug-in object of the H.264 import: identity, names, extensions and instances.
#include "platform/resources.h"
#include "tpi/plugin.h"
#include "vntsh264/src_h264.h"
#include "vntsh264/strings.h"

namespace {

// Answers the host's questions about this plug-in and creates its source instances. The index 1 is
// the one accepted; another index or a null pointer gets 2, and success is 0. The single object
// g_plugin serves the host, while each CreateInstance call hands over a new CSrcH264.
class CMyPlugin : public CTPIPlugin {
 public:
  int GetPluginInfo(uintptr_t index, TPIPluginInfo* info) override {
    if (index != 1 || !info) return 2;
    info->kind = TPI_KIND_SOURCE;
    info->version = 0x101;
    info->reserved = 0;
    info->flags = 0x20980000;
    info->guid = {0x3114D76E, 0x86D3, 0x4732, {0x91, 0xE9, 0x44, 0x0E, 0xA9, 0x04, 0x00, 0x1E}};
    return 0;
  }
  int GetPluginNames(uintptr_t index, TPIPluginNames* names) override {
    if (index != 1 || !names) return 2;
    // The names can be asked for before an instance exists, so the tables LoadStringA reads from
    // are registered here as well.
    vntsh264::RegisterStrings();
    if (names->name && names->name_size)
      platform::resources::LoadStringA(ModuleHandle(), 4103, names->name, names->name_size);
    if (names->description && names->description_size)
      platform::resources::LoadStringA(ModuleHandle(), 4104, names->description,
                                       names->description_size);
    if (names->extensions && names->extensions_size)
      std::snprintf(names->extensions, names->extensions_size, "%s", "ts|mpg|m2ts|264|h264|mts");
    return 0;
  }
  int CreateInstance(uintptr_t index, CTPIInstance** out) override {
    if (index != 1 || !out) return 2;
    *out = new vntsh264::CSrcH264;
    return 0;
  }
};

CMyPlugin g_plugin;

}  // namespace
