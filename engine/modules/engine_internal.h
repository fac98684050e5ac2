// What the engine's parts share inside the module: error records, the plug-in registry with
// its host services, and the notifier.
#pragma once

#include <atomic>
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "platform/module_loader.h"
#include "tpi/formats.h"
#include "tpi/protocol.h"
#include "vntkrnl/messages.h"
#include "vntkrnl/objects.h"
#include "vntkrnl/records.h"
#include "win/types.h"

namespace vntkrnl {

constexpr const char* kEngineModuleName = "VNTKRNL";

// Engine-wide error records by status; the last failure of a status wins.
int SetError(int status, const std::string& message, const std::string& module = kEngineModuleName,
             const std::string& info = std::string());
bool GetError(int status, VNTErrorInfo* out);
void StoreError(int status, const VNTErrorInfo& info);

// One loaded plug-in module and what it said of itself.
struct Plugin {
  std::unique_ptr<platform::LoadedModule> module;
  TPIExecuteFn execute = nullptr;
  TPIPluginInfo info{};
  std::string path;
  std::string name;
  std::string description;
  std::vector<std::string> extensions;  // lower case, without dot
  bool initialized = false;             // told TPI_CMD_INITIALIZE and not yet ended

  bool IsSource() const { return info.kind == TPI_KIND_SOURCE; }
  bool IsDestination() const { return info.kind == TPI_KIND_DESTINATION; }
  int Execute(uintptr_t instance, uint32_t command, uintptr_t p1 = 0, uintptr_t p2 = 0) const {
    return execute(instance, command, p1, p2);
  }
};

// A destination's notice of an output file (added, with its record, or done) with its name, for
// the running conversions whose current target it is.
void OnOutputFileNotice(const Plugin* plugin, int id, const char* name,
                        const TPIOutputFileInfo* added);
// A plug-in's warning, to the conversions that use the plug-in.
void OnPluginWarning(const Plugin* plugin, const char* text);

// The plug-in folder: TRANSVUE_PLUGIN_DIR, else the registry's "PluginDir" under the common
// key, else the folder of the build. The codec folder likewise ("CodecDir").
std::string PluginFolder();
std::string CodecFolder();
// The engine's answer to a plug-in's configuration value (JobManager::GetOption too); 0 when
// the id is not one of them.
int HostConfigValue(int id, int32_t* value);
// The window that owns the plug-ins' dialogs (TPI_HOST_PARENT_WINDOW); null for none.
void SetPluginParentWindow(win::HWND window);
namespace detail {
// The engine's conversion settings dialog, modal over `parent`; 1 when the settings were
// changed (OK), 0 otherwise.
int ShowSettingsDialog(win::HWND parent);
}  // namespace detail
// Whether 29.97 time codes are shown as drop frame (the user setting, on by default).
bool DropFrameDisplay();
// The common key of the installation.
constexpr const char* kCommonKey = "SOFTWARE\\Veltrane\\Transvue 3\\Common";

// The process's plug-ins, loaded once. Modules that fail to load or answer are left out; the
// texts of why are kept for diagnosis.
class PluginRegistry {
 public:
  static PluginRegistry& Get();
  // Loads every module of the folder the first time (or again after Reset); `progress` is
  // told the text of each step, and an empty text at the end.
  void EnsureLoaded(const std::function<void(const std::string&)>& progress = {});
  const std::vector<std::unique_ptr<Plugin>>& Plugins();
  std::vector<std::string> Problems();
  // A source plug-in that takes the extension (lower case, no dot), or null.
  const Plugin* SourceForExtension(const std::string& ext);
  // Every source plug-in that takes the extension, in load order.
  std::vector<const Plugin*> SourcesForExtension(const std::string& ext);
  const Plugin* ByClass(const TPIGuid& id);
  std::vector<const Plugin*> Destinations();
  // Job managers in use: the first (again) initialises the plug-ins, the last one's end sends
  // them TPI_CMD_TERMINATE.
  void Use();
  void EndUse();
  // Live host samples (for tests and leak checks).
  int LiveSamples();
  // Samples refused so far for want of memory: past the bound of the bytes lent out at once
  // (LentSampleBytes), or with the system out of memory.
  uint64_t RefusedSamples();
  static size_t LentSampleBytes();

  // Host services.
  TPISample* Allocate(const TPIStreamFormat* format);
  TPISample* Clone(const TPISample* sample);
  bool Release(TPISample* sample);

 private:
  PluginRegistry() = default;
  // Recursive: a handler of the loading texts may ask for the plug-ins loaded so far.
  std::recursive_mutex mutex_;
  void LoadFolder(const std::string& folder,
                  const std::function<void(const std::string&)>& progress);
  static bool Initialize(Plugin* p);
  bool loaded_ = false;
  int users_ = 0;
  std::vector<std::unique_ptr<Plugin>> plugins_;
  std::vector<std::string> problems_;
};

// Where notifications go: a handler, else a window with the registered message. Texts and
// items passed in lParam are kept by the notifier until it is destroyed.
class Notifier {
 public:
  void SetWindow(win::HWND window, const char* message_name);
  void SetHandler(CBaseClass* handler);
  void SetSilent(bool silent) { silent_ = silent; }
  bool Silent() const { return silent_; }
  // Sends (handler, or SendMessage on the window's thread) or posts (other threads) a code.
  intptr_t Notify(int code, intptr_t param);
  intptr_t NotifyText(int code, const std::string& text);

 private:
  std::mutex mutex_;
  win::HWND window_ = nullptr;
  win::UINT message_ = 0;
  CBaseClass* handler_ = nullptr;
  std::atomic<bool> silent_{false};
  // The last texts sent; a posted text is read long before this many more follow it.
  static constexpr size_t kKeptTexts = 256;
  std::vector<std::unique_ptr<std::string>> texts_;
  size_t next_text_ = 0;
};

}  // namespace vntkrnl
