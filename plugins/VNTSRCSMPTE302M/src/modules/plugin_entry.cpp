// The plug-in object of the MPEG transport / SMPTE 302M import: identity, names, extensions
// and instances; the module's string table.
#include "platform/resources.h"
#include "tpi/plugin.h"
#include "tpiimport/list_maker.h"
#include "vntsrc302/src302_instance.h"
#include "vntsrc302/strings.h"

namespace {

class CMyPlugin : public CTPIPlugin {
 public:
  int GetPluginInfo(uintptr_t index, TPIPluginInfo* info) override {
    if (index != 1 || !info) return 2;
    info->kind = TPI_KIND_SOURCE;
    info->version = 0x101;
    info->reserved = 0;
    info->flags = 0x20680000;
    info->guid = {0xB18F7037, 0xDC98, 0x4676, {0x94, 0x01, 0x72, 0xC0, 0x14, 0xC8, 0x7A, 0x10}};
    return 0;
  }
  int GetPluginNames(uintptr_t index, TPIPluginNames* names) override {
    if (index != 1 || !names) return 2;
    if (names->name && names->name_size)
      platform::resources::LoadStringA(ModuleHandle(), 4101, names->name, names->name_size);
    if (names->description && names->description_size)
      platform::resources::LoadStringA(ModuleHandle(), 4102, names->description,
                                       names->description_size);
    ListMaker list;
    list.SetSeparator("|");
    for (const char* ext : {"mpe", "mpg", "mpeg", "tp", "ts", "m2t", "saf"}) list.Add(ext, 0);
    std::string joined;
    list.Join(joined);
    if (names->extensions && names->extensions_size)
      std::snprintf(names->extensions, names->extensions_size, "%s", joined.c_str());
    return 0;
  }
  int CreateInstance(uintptr_t index, CTPIInstance** out) override {
    if (index != 1 || !out) return 2;
    *out = new vntsrc302::CSrc302Instance;
    return 0;
  }
};

CMyPlugin g_plugin;

const platform::resources::StringEntry kNamesJa[] = {{4101, "SMPTE 302m インポータ"},
                                                     {4102, "SMPTE 302m ファイルインポータ"}};
const platform::resources::StringTableRegistrar kTable(&g_plugin, 1033, vntsrc302::kStringsEnglish,
                                                       vntsrc302::kStringsEnglishCount);
const platform::resources::StringTableRegistrar kTableJa(&g_plugin, 1041, kNamesJa);

}  // namespace
