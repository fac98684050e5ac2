// A bare source plug-in for the engine tests, written against the protocol alone (no framework
// base): its source information reports what the engine's host services answered, so the
// tests can see the services from the plug-in's side.
#include <cstdio>
#include <cstring>

#include "tpi/config_list.h"
#include "tpi/formats.h"
#include "tpi/protocol.h"

namespace {

// A source plug-in behind one entry point, TPIExecute, which switches on a command number and
// answers 0 for success and 2 for a refusal or an unknown command. The initialise command copies
// the host's table into g_host, and FillInfo later calls the host through that copy, so initialise
// has to come before a request for source information. Every instance shares one handle, one
// settings list and the values behind it, so a change made through one instance is seen through
// the others.
TPIHostInit g_host{};
// Its address is the handle given to each new instance; the commands only test the handle for
// being non-zero.
int g_instance_tag = 0;
// One setting, 0 to 10; the instance refuses 7 when told of the change.
int32_t g_level = 3;
constexpr int32_t kRefusedLevel = 7;
constexpr int32_t kGrowingLevel = 9;
int32_t g_extra = 1;

// Built on the first call and kept for the life of the plug-in. The list is handed the address of
// g_level, so the config-changed command finds the new value there.
TPIConfigList* Settings() {
  static TPIConfigList* list = [] {
    auto* l = new TPIConfigList;
    l->AddNumber(0, 0, 0, "ProbeLevel", &g_level, 3, 0, 10, 0);
    return l;
  }();
  return list;
}

// F must match the selector's real signature, since the cast checks nothing. Before initialise
// g_host is zeroed, so the result is null.
template <class F>
F Service(uint32_t selector) {
  return g_host.GetService ? reinterpret_cast<F>(g_host.GetService(selector)) : nullptr;
}

int FillInfo(TPISourceInfo* info) {
  std::memset(info, 0, sizeof *info);
  auto str = Service<TPIConfigStringFn>(TPI_SVC_GET_CONFIG_STRING);
  auto val = Service<TPIConfigValueFn>(TPI_SVC_GET_CONFIG_VALUE);
  auto sample = Service<TPISampleServiceFn>(TPI_SVC_SAMPLE);
  if (!str || !val || !sample) return 2;
  char dir[TPI_MAX_PATH] = {};
  char key[TPI_REGKEY_SIZE] = {};
  int ok_dir = str(g_host.context, TPI_CFGCHAR_PLUGINDIR, dir, sizeof dir);
  int ok_key = str(g_host.context, TPI_CFGCHAR_SETTINGSREGKEY, key, sizeof key);
  // If the host leaves this unwritten, the -1 goes on into the duration.
  int32_t drop = -1;
  val(g_host.context, TPI_CFGBOOL_DROPFRAMEDISPLAY, &drop);
  // One audio sample allocated, cloned and both released: the result rides in the flags.
  TPIStreamFormat f;
  f.Init(1);
  f.audio.sample_type = 1;
  f.audio.sample_rate = 48000;
  f.audio.channels = 2;
  f.audio.bits_per_sample = 16;
  TPISample* a = nullptr;
  TPISample* b = nullptr;
  int alloc = sample(g_host.context, TPI_SAMPLE_ALLOCATE, reinterpret_cast<uintptr_t>(&f),
                     reinterpret_cast<uintptr_t>(&a));
  // Without a first sample there is nothing to clone; b then stays null and its release is
  // skipped.
  int clone = a ? sample(g_host.context, TPI_SAMPLE_CLONE, reinterpret_cast<uintptr_t>(a),
                         reinterpret_cast<uintptr_t>(&b))
                : 0;
  // Read before the release below, after which the sample may no longer be used.
  uint32_t capacity = a ? a->GetBuffer()->capacity : 0;
  if (a) sample(g_host.context, TPI_SAMPLE_RELEASE, 0, reinterpret_cast<uintptr_t>(&a));
  if (b) sample(g_host.context, TPI_SAMPLE_RELEASE, 0, reinterpret_cast<uintptr_t>(&b));
  std::snprintf(info->second_file_name, sizeof info->second_file_name, "%s|%s", ok_dir ? dir : "-",
                ok_key ? key : "-");
  info->duration = drop;
  // Bit 8 is a non-zero allocate answer, bit 9 the same for clone, and bit 10 a null pointer after
  // the release. If both calls answer non-zero and the release clears the pointer, the flags are
  // 0x700.
  info->flags = (alloc ? 1u << 8 : 0) | (clone ? 1u << 9 : 0) | (a == nullptr ? 1u << 10 : 0);
  info->extra = static_cast<uint16_t>(capacity);
  return 0;
}

}  // namespace

extern "C" __attribute__((visibility("default"))) int TPIExecute(uintptr_t instance,
                                                                 uint32_t command, uintptr_t p1,
                                                                 uintptr_t p2) {
  switch (command) {
    case TPI_CMD_QUERY:
      return 0;
    case TPI_CMD_INITIALIZE:
      if (!p2) return 2;
      // Copied by value, so the host's own structure need not outlive this call.
      g_host = *reinterpret_cast<const TPIHostInit*>(p2);
      return 0;
    case TPI_CMD_GET_PLUGIN_INFO: {
      auto* info = reinterpret_cast<TPIPluginInfo*>(p2);
      if (!info) return 2;
      info->kind = TPI_KIND_SOURCE;
      info->guid = {0x5A1C0DE7, 0x1, 0x2, {3, 4, 5, 6, 7, 8, 9, 10}};
      return 0;
    }
    case TPI_CMD_GET_PLUGIN_NAMES: {
      auto* n = reinterpret_cast<TPIPluginNames*>(p2);
      if (!n) return 2;
      std::snprintf(n->name, n->name_size, "Probe");
      std::snprintf(n->extensions, n->extensions_size, "*.probe; .PRB");
      std::snprintf(n->description, n->description_size, "Reports the host services");
      return 0;
    }
    case TPI_CMD_CREATE_SOURCE_INSTANCE:
      if (!p2) return 2;
      *reinterpret_cast<void**>(p2) = &g_instance_tag;
      return 0;
    case TPI_CMD_DESTROY_INSTANCE:
    case TPI_CMD_OPEN_SOURCE:
      return instance ? 0 : 2;
    case TPI_CMD_GET_CONFIG_LIST:
      if (!instance || !p2) return 2;
      *reinterpret_cast<TPIConfigList**>(p2) = Settings();
      return 0;
    // The new value is already in g_level here. The key test keeps a second change to 9 from
    // adding the extra item twice, and the item stays when the level moves on.
    case TPI_CMD_CONFIG_CHANGED:
      // The growing level adds a setting of its own, as plug-ins whose choices open others do.
      if (g_level == kGrowingLevel && !Settings()->FindKey("ProbeExtra"))
        Settings()->AddNumber(0, 0, 0, "ProbeExtra", &g_extra, 1, 0, 5, 0);
      return g_level == kRefusedLevel ? 2 : TPI_CONFIG_UNCHANGED;
    case TPI_CMD_GET_SOURCE_INFO:
      return instance && p2 ? FillInfo(reinterpret_cast<TPISourceInfo*>(p2)) : 2;
    default:
      (void)p1;
      return 2;
  }
}
