// A destination module for the naming tests: two file outputs (mpg, ac3) named through the
// shared naming, base name "%s_DVD" as the DVD target uses.
#include <cstring>

#include "tpi/dst_instance.h"
#include "tpi/plugin.h"
#include "tpi/text.h"
#include "tpidst/file_naming.h"

namespace {

class NamingDestination : public CTPIBaseDstInstance {
 public:
  NamingDestination() : CTPIBaseDstInstance(false), naming_(files_) {}
  int OnInitialize() override {
    naming_.RegisterSettings(config_);
    files_.SetBaseFileName("%s_DVD");
    naming_.AddFileOutput("mpg");
    naming_.AddFileOutput(" ac3 ");
    return 0;
  }
  int OnGetTargetStreamInfo(int, TPITargetStreamInfo*) override { return 0; }
  int OnGetOutputFormat(int, int, TPIStreamFormat*) override { return 2; }
  int OnSetOutputFormat(TPIStreamFormat*) override { return 2; }
  int OnGetCurrentOutputFormat(int, TPIStreamFormat*) override { return 2; }
  int OnSetOutputStream(int, void*) override { return 2; }
  int OnGetOutputStream(int, void**) override { return 2; }

 private:
  CDestFileNaming naming_;
};

class NamingPlugin : public CTPIPlugin {
 public:
  int GetPluginInfo(uintptr_t index, TPIPluginInfo* info) override {
    if (index != 1 || !info) return 2;
    info->kind = TPI_KIND_DESTINATION;
    info->version = 0x100;
    info->flags = 0x1;
    info->guid = {0x5A1C0DE7, 0x1234, 0x4321, {0xAB, 0xCD, 0x01, 0x23, 0x45, 0x67, 0x89, 0xAD}};
    return 0;
  }
  int GetPluginNames(uintptr_t index, TPIPluginNames* names) override {
    if (index != 1 || !names) return 2;
    StrCopyN(names->name, "Naming test", names->name_size);
    StrCopyN(names->description, "Naming test", names->description_size);
    StrCopyN(names->extensions, "mpg", names->extensions_size);
    return 0;
  }
  int CreateInstance(uintptr_t index, CTPIInstance** out) override {
    if (index != 1 || !out) return 2;
    *out = new NamingDestination;
    return 0;
  }
};

NamingPlugin g_plugin;

}  // namespace
