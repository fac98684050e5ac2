// The plug-in object of the DVD-Video import: identity, names, extensions and instances; the
// module's string tables.
#include <cstdio>
#include <string>

#include "platform/resources.h"
#include "tpi/plugin.h"
#include "tpiimport/list_maker.h"
#include "vntsvob/vob_instance.h"

namespace {

class CMyPlugin : public CTPIPlugin {
 public:
  int GetPluginInfo(uintptr_t index, TPIPluginInfo* info) override {
    if (index != 1 || !info) return 2;
    info->kind = TPI_KIND_SOURCE;
    info->version = 0x101;
    info->flags = 0x20B80000;
    info->guid = {0x8AED2A92, 0x72DB, 0x4754, {0xB9, 0xD9, 0x1C, 0x68, 0xCD, 0x2F, 0x6F, 0x68}};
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
    for (const char* ext : {"ifo", "vob", "bup"}) list.Add(ext, 0);
    std::string joined;
    list.Join(joined);
    if (names->extensions && names->extensions_size)
      std::snprintf(names->extensions, names->extensions_size, "%s", joined.c_str());
    return 0;
  }
  int CreateInstance(uintptr_t index, CTPIInstance** out) override {
    if (index != 1 || !out) return 2;
    *out = new vntsvob::CSrcVOBInstance;
    return 0;
  }
};

CMyPlugin g_plugin;

const platform::resources::StringEntry kNames[] = {{4101, "DVD VOB 输入"},
                                                   {4102, "DVD VOB 文件输入"},
                                                   {4114, "章节%d"},
                                                   {4131, "AC3"},
                                                   {4132, "MPEG"},
                                                   {4133, "PCM"},
                                                   {4141, "Quorvik AC3 解码器"}};
const platform::resources::StringEntry kNamesJa[] = {{4101, "DVD VOB インポータ"},
                                                     {4102, "DVD VOB ファイルインポータ"},
                                                     {4114, "チャプター%d"},
                                                     {4131, "AC3"},
                                                     {4132, "MPEG"},
                                                     {4133, "PCM"},
                                                     {4141, "Quorvik AC3 デコーダ"}};
const platform::resources::StringTableRegistrar kTable(&g_plugin, 1033, kNames);
const platform::resources::StringTableRegistrar kTableJa(&g_plugin, 1041, kNamesJa);

}  // namespace
