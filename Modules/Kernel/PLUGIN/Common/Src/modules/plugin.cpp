// The module object and the command protocol of TPIExecute: module commands are answered
// here, instance commands go through the dispatcher to the instance.
#include "tpi/plugin.h"

#include <cstdio>
#include <cstring>
#include <new>
#include <string>

#include "framework_strings.h"
#include "platform/registry.h"
#include "sui/sui.h"
#include "tpi/instance.h"
#include "tpi/text.h"

namespace {

// Set by the constructor and cleared by the destructor; while it is null, TPIExecute answers every
// command with 2.
CTPIPlugin* g_plugin = nullptr;

// The module entry: the skin controls are prepared once the module is mapped.
__attribute__((constructor)) void ModuleAttach() {
  // The texts go in before the controls are prepared, so a lookup made during that preparation can
  // already find them.
  TPIEnsureFrameworkStrings();
  SUIInitControls();
}

}  // namespace

CTPIPlugin::CTPIPlugin() {
  g_plugin = this;
}

CTPIPlugin::~CTPIPlugin() {
  // The pointer is cleared only if it still names this object; destroying an older object must not
  // unhook one constructed after it.
  if (g_plugin == this) g_plugin = nullptr;
}

CTPIPlugin* CTPIPlugin::Get() {
  return g_plugin;
}

platform::resources::ModuleHandle CTPIPlugin::ModuleHandle() {
  return TPIModuleHandle();
}

int CTPIPlugin::Query(TPIQuery* query) {
  if (!query) return 2;
  // Just elements 1 and 3 are written, so the record needs at least four and the others keep the
  // caller's values.
  query->words[1] = -1;
  query->words[3] = 0;
  return 0;
}

// Copies the host record, then asks the host for each service by its selector. The caller must
// pass a non-null record; Execute checks that. The lock is held during the GetService calls, so
// the host must not call the service wrappers of this object from inside them.
int CTPIPlugin::Initialize(const TPIHostInit* init) {
  std::lock_guard<std::mutex> lock(services_mutex_);
  host_ = *init;
  get_service_ = init->GetService;
  // Without a GetService function all slots become null, and the wrappers below then report
  // failure or do nothing.
  for (size_t i = 0; i < TPI_SERVICE_COUNT; ++i)
    services_[i] = get_service_ ? get_service_(kTPIServiceSelectors[i]) : nullptr;
  sample_ = reinterpret_cast<TPISampleServiceFn>(services_[0]);
  notify_ = reinterpret_cast<TPINotifyServiceFn>(services_[1]);
  config_value_ = reinterpret_cast<TPIConfigValueFn>(services_[2]);
  config_string_ = reinterpret_cast<TPIConfigStringFn>(services_[4]);
  return 0;
}

bool CTPIPlugin::AllocateSample(const TPIStreamFormat* format, TPISample** out) {
  if (!out) return false;
  *out = nullptr;
  TPISampleServiceFn fn;
  uintptr_t ctx;
  {
    // The function and its context are copied under the lock as a matching pair, and the call is
    // made after it is released. The host may therefore re-enter this object during the call. The
    // other service wrappers follow the same pattern.
    std::lock_guard<std::mutex> lock(services_mutex_);
    fn = sample_, ctx = host_.context;
  }
  if (!fn || !format) return false;
  int r = fn(ctx, TPI_SAMPLE_ALLOCATE, reinterpret_cast<uintptr_t>(format),
             reinterpret_cast<uintptr_t>(out));
  // This service reports success with a non-zero result, unlike the 0 used by the command
  // functions. A success without a sample counts as failure too.
  if (r == 0 || !*out) {
    *out = nullptr;
    return false;
  }
  return true;
}

bool CTPIPlugin::CloneSample(TPISample* sample, TPISample** out) {
  if (!out) return false;
  *out = nullptr;
  TPISampleServiceFn fn;
  uintptr_t ctx;
  {
    std::lock_guard<std::mutex> lock(services_mutex_);
    fn = sample_, ctx = host_.context;
  }
  if (!fn || !sample) return false;
  fn(ctx, TPI_SAMPLE_CLONE, reinterpret_cast<uintptr_t>(sample), reinterpret_cast<uintptr_t>(out));
  // The service's result is not used here; the returned pointer alone decides.
  return *out != nullptr;
}

// Takes the address of the caller's pointer and nulls it, so a repeated call through the same
// variable does nothing. The pointer is nulled even when there is no sample service.
void CTPIPlugin::ReleaseSample(TPISample** sample) {
  if (!sample || !*sample) return;
  TPISampleServiceFn fn;
  uintptr_t ctx;
  {
    std::lock_guard<std::mutex> lock(services_mutex_);
    fn = sample_, ctx = host_.context;
  }
  if (fn) fn(ctx, TPI_SAMPLE_RELEASE, 0, reinterpret_cast<uintptr_t>(sample));
  *sample = nullptr;
}

intptr_t CTPIPlugin::Notify(int id, uintptr_t argument) {
  TPINotifyServiceFn fn;
  uintptr_t ctx;
  {
    std::lock_guard<std::mutex> lock(services_mutex_);
    fn = notify_, ctx = host_.context;
  }
  // A missing service also gives 0, so the caller cannot tell it from a host that answered 0.
  return fn ? fn(ctx, id, argument) : 0;
}

bool CTPIPlugin::GetConfigValue(int id, int32_t* value) {
  TPIConfigValueFn fn;
  uintptr_t ctx;
  {
    std::lock_guard<std::mutex> lock(services_mutex_);
    fn = config_value_, ctx = host_.context;
  }
  if (!fn || !value) return false;
  return fn(ctx, id, value) != 0;
}

bool CTPIPlugin::GetConfigString(int id, char* buffer, uint32_t size) {
  if (!buffer || size == 0) return false;
  // The text is emptied first, so a missing service leaves an empty string and not old buffer
  // contents.
  buffer[0] = 0;
  TPIConfigStringFn fn;
  uintptr_t ctx;
  {
    std::lock_guard<std::mutex> lock(services_mutex_);
    fn = config_string_, ctx = host_.context;
  }
  if (!fn) return false;
  int r = fn(ctx, id, buffer, size);
  buffer[size - 1] = 0;  // whatever the host wrote, the text ends inside the buffer
  return r != 0;
}

bool CTPIPlugin::FormatGuid(const TPIGuid& g, char* buffer, size_t size) {
  // The text has 32 hex digits, 4 hyphens and 2 braces, 38 characters, and needs one more byte for
  // the terminator.
  if (!buffer || size < 39) return false;
  std::snprintf(buffer, size, "{%08X-%04X-%04X-%02X%02X-%02X%02X%02X%02X%02X%02X}", g.Data1,
                g.Data2, g.Data3, g.Data4[0], g.Data4[1], g.Data4[2], g.Data4[3], g.Data4[4],
                g.Data4[5], g.Data4[6], g.Data4[7]);
  return true;
}

// Finds the plug-in's key under the current user, made of the host's key, a backslash and the
// GUID, and creates it with the plug-in name on first use. Extensions stored there are then
// appended to the list in names. Each failure just returns, leaving the list as GetPluginNames
// filled it.
void CTPIPlugin::RegisterExtensions(uintptr_t index, TPIPluginNames* names) {
  namespace reg = platform::registry;
  char key[TPI_REGKEY_SIZE];
  if (!GetConfigString(TPI_CFGCHAR_PLUGINREGKEY, key, sizeof key)) return;
  TPIPluginInfo info{};
  if (GetPluginInfo(index, &info) != 0) return;
  char guid[260];
  if (!FormatGuid(info.guid, guid, sizeof guid)) return;
  std::string path = key;
  path += "\\";
  path += guid;
  try {
    if (!reg::KeyExists(reg::Root::CurrentUser, path)) {
      if (!reg::CreateKey(reg::Root::CurrentUser, path)) return;
      std::string name;
      if (names->name && names->name_size)
        name.assign(names->name, strnlen(names->name, names->name_size));
      reg::SetString(reg::Root::CurrentUser, path, "", name);
    }
    auto value = reg::QueryValue(reg::Root::CurrentUser, path, "ImportExtensions");
    if (!value || !names->extensions || names->extensions_size == 0) return;
    // The value as text, as a 520-byte read would see it.
    std::string extra(value->data.begin(), value->data.end());
    // The text is cut at its first null byte, so a terminator stored with the value is not counted
    // as part of it.
    extra = extra.substr(0, strnlen(extra.c_str(), TPI_REGKEY_SIZE - 1));
    size_t have = strnlen(names->extensions, names->extensions_size);
    // No terminator was found inside the field, so there is no valid place to append.
    if (have >= names->extensions_size) return;
    // Room is needed for the old text, the separator, the new text and the terminator. With a
    // 16-byte field and 5 characters present, 8 more need 15 bytes and fit, while 10 more need 17
    // and are left out.
    if (have + 1 + extra.size() + 1 > names->extensions_size) return;  // never truncated
    names->extensions[have] = '|';
    std::memcpy(names->extensions + have + 1, extra.data(), extra.size());
    names->extensions[have + 1 + extra.size()] = 0;
  } catch (...) {
    // Registry failures stay silent; the names already filled stay valid.
  }
}

// Compares the pointer value without dereferencing it, so a handle whose instance is already gone
// can be tested.
bool CTPIPlugin::IsLive(CTPIInstance* instance) {
  std::lock_guard<std::mutex> lock(live_mutex_);
  return live_.count(instance) != 0;
}

int CTPIPlugin::CreateInstanceCommand(uintptr_t index, CTPIInstance** out) {
  if (!out) return 2;
  *out = nullptr;
  CTPIInstance* instance = nullptr;
  int r;
  try {
    r = CreateInstance(index, &instance);
  } catch (...) {
    r = 2;  // an instance that cannot be allocated
  }
  if (r != 0 || !instance) {
    *out = nullptr;
    // A success code without an instance is turned into 2, so 0 is not returned with a null
    // handle.
    return r != 0 ? r : 2;
  }
  {
    std::lock_guard<std::mutex> lock(live_mutex_);
    // The instance is registered and handed out before Initialize runs. If Initialize fails, its
    // code is returned but the handle stays live, so the caller can still send the destroy command
    // for it.
    live_.insert(instance);
  }
  *out = instance;
  TPIPluginInfo info{};
  GetPluginInfo(index, &info);
  // The plug-in record is set before Initialize so that the derived hook can already use it.
  instance->SetPluginInfo(info, index);
  return instance->Initialize();
}

// The first argument changes meaning with the command: 0 for module commands, the plug-in index 1
// for the info and names commands, and an instance pointer for those that reach the dispatcher.
// The create commands take the index in p1 and the result slot in p2.
int CTPIPlugin::Execute(uintptr_t instance, uint32_t command, uintptr_t p1, uintptr_t p2) {
  switch (command) {
    case TPI_CMD_QUERY:
      if (instance) return 2;
      return Query(reinterpret_cast<TPIQuery*>(p2));
    case TPI_CMD_INITIALIZE: {
      if (instance || !p2) return 2;
      auto* init = reinterpret_cast<const TPIHostInit*>(p2);
      if (init->version != TPI_HOST_VERSION) return 2;
      Initialize(init);
      return 0;
    }
    case TPI_CMD_TERMINATE:
      return instance ? 2 : 0;
    case TPI_CMD_GET_PLUGIN_INFO:
      if (instance != 1 || !p2) return 2;
      return GetPluginInfo(instance, reinterpret_cast<TPIPluginInfo*>(p2));
    case TPI_CMD_GET_PLUGIN_NAMES: {
      if (instance != 1 || !p2) return 2;
      auto* names = reinterpret_cast<TPIPluginNames*>(p2);
      int r = GetPluginNames(instance, names);
      if (r == 0) RegisterExtensions(instance, names);
      return r;
    }
    case TPI_CMD_CREATE_SOURCE_INSTANCE:
    case TPI_CMD_CREATE_TARGET_INSTANCE:
    case TPI_CMD_CREATE_AUX_INSTANCE:
      if (p1 != 1) {
        // The result slot is cleared on refusal as well, so the host does not keep an old pointer
        // in it.
        if (p2) *reinterpret_cast<CTPIInstance**>(p2) = nullptr;
        return 2;
      }
      return CreateInstanceCommand(p1, reinterpret_cast<CTPIInstance**>(p2));
    default:
      break;
  }
  auto* inst = reinterpret_cast<CTPIInstance*>(instance);
  // The live check comes before any use of the pointer; unknown and already destroyed handles get
  // 2.
  if (!inst || !IsLive(inst)) return 2;
  if (command == TPI_CMD_DESTROY_INSTANCE) {
    {
      std::lock_guard<std::mutex> lock(live_mutex_);
      // The handle leaves the live set before the dispatcher runs, so a second destroy or a later
      // command for it is refused. The inner scope frees live_mutex_ before the dispatch.
      live_.erase(inst);
    }
    return Dispatch(inst, command, p1, p2);
  }
  return Dispatch(inst, command, p1, p2);
}

extern "C" __attribute__((visibility("default"))) int TPIExecute(uintptr_t instance,
                                                                 uint32_t command, uintptr_t p1,
                                                                 uintptr_t p2) {
  CTPIPlugin* plugin = CTPIPlugin::Get();
  if (!plugin) return 2;
  return plugin->Execute(instance, command, p1, p2);
}
