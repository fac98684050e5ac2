// The plug-in object of the QuickTime import: identity, names, extensions and instances.
#include <cstdio>

#include "platform/quicktime/movie.h"
#include "platform/resources.h"
#include "tpi/plugin.h"
#include "vntiqt3/error_codes.h"
#include "vntiqt3/qt_instance.h"

namespace {

constexpr const char* kShortList = "mov|swf|mp4|3gp|dv|dif|3g2|amc|qt";
constexpr const char* kFullList = "mov|swf|mp4|3gp|mp3|dv|dif|3g2|amc|aiff|aif|m4v|qt";

class CMyPlugin : public CTPIPlugin {
 public:
  // The plug-in works only where the movie services do.
  int Query(TPIQuery* query) override {
    if (!platform::quicktime::MediaServicesAvailable()) return vntiqt3::TPI_QUICKTIME_MISSING;
    return CTPIPlugin::Query(query);
  }
  int GetPluginInfo(uintptr_t index, TPIPluginInfo* info) override {
    // Indexes count from 1 and there is one plug-in here, so another index or a null record gives
    // code 2.
    if (index != 1 || !info) return 2;
    info->kind = TPI_KIND_SOURCE;
    info->version = 0x101;
    info->flags = 0x300000;
    // The same identifier as kClassIdText in qt_instance.cpp, which names the registry keys of the
    // per-codec values. Change both together, or stored values are no longer found under the
    // identifier the host sees.
    info->guid = {0x22F62074, 0x03BF, 0x4E71, {0xA6, 0xB8, 0x1B, 0x68, 0xA1, 0x28, 0xE4, 0xD4}};
    return 0;
  }
  int GetPluginNames(uintptr_t index, TPIPluginNames* names) override {
    if (index != 1 || !names) return 2;
    // The strings are registered before the two lookups below, which take the name and description
    // from them by number.
    vntiqt3::RegisterStrings();
    if (names->name && names->name_size)
      platform::resources::LoadStringA(ModuleHandle(), 3700, names->name, names->name_size);
    if (names->description && names->description_size)
      platform::resources::LoadStringA(ModuleHandle(), 3701, names->description,
                                       names->description_size);
    // Value 1 picks the short list and another value the full one, which adds mp3, aiff, aif and
    // m4v.
    int32_t shortList = 1;
    GetConfigValue(TPI_CFGVAL_4106, &shortList);
    // The buffer's size is respected, unlike the 52 characters the host is assumed to give.
    if (names->extensions && names->extensions_size)
      std::snprintf(names->extensions, names->extensions_size, "%s",
                    shortList == 1 ? kShortList : kFullList);
    return 0;
  }
  int CreateInstance(uintptr_t index, CTPIInstance** out) override {
    if (index != 1 || !out) return 2;
    *out = new (std::nothrow) vntiqt3::CQTInstance;
    return 0;
  }
};

CMyPlugin g_plugin;

}  // namespace
