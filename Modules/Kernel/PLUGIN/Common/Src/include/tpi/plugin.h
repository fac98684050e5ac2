// The module object behind TPIExecute. Exactly one exists per plug-in module: a global
// CMyPlugin built by static initialisation, whose constructor makes it the plug-in that
// TPIExecute and every instance use to reach the host services.
#pragma once

#include <cstdint>
#include <mutex>
#include <set>

#include "platform/resources.h"
#include "tpi/formats.h"
#include "tpi/protocol.h"

class CTPIInstance;

// Has no code of its own; kept so the plug-in keeps its place in the class tree.
class CTPIExclusiveObject {
 public:
  virtual ~CTPIExclusiveObject() = default;
};

class CTPIPlugin : public CTPIExclusiveObject {
 public:
  CTPIPlugin();
  ~CTPIPlugin() override;
  CTPIPlugin(const CTPIPlugin&) = delete;
  CTPIPlugin& operator=(const CTPIPlugin&) = delete;

  // The module's plug-in (null before static initialisation built it).
  static CTPIPlugin* Get();

  // Writes -1 at offset 4 and 0 at offset 12.
  virtual int Query(TPIQuery* query);
  virtual int GetPluginInfo(uintptr_t index, TPIPluginInfo* info) = 0;
  virtual int GetPluginNames(uintptr_t index, TPIPluginNames* names) = 0;
  virtual int CreateInstance(uintptr_t index, CTPIInstance** out) = 0;
  // Copies the host record and fetches the service table; 0.
  virtual int Initialize(const TPIHostInit* init);
  virtual int Reserved5() { return 0; }
  virtual int Dispatch(CTPIInstance* instance, uint32_t command, uintptr_t p1, uintptr_t p2);

  // The whole command protocol (TPIExecute forwards here).
  int Execute(uintptr_t instance, uint32_t command, uintptr_t p1, uintptr_t p2);

  // Host services; a missing service counts as a failure.
  bool AllocateSample(const TPIStreamFormat* format, TPISample** out);
  bool CloneSample(TPISample* sample, TPISample** out);
  void ReleaseSample(TPISample** sample);
  // The notify service's answer; 0 when the service is missing.
  intptr_t Notify(int id, uintptr_t argument);
  bool HasNotify() const { return notify_ != nullptr; }
  // The variable keeps its value when the service is missing or leaves it unchanged.
  bool GetConfigValue(int id, int32_t* value);
  // Non-zero answer of the service; the buffer is left empty when the service is missing.
  bool GetConfigString(int id, char* buffer, uint32_t size);
  TPIServiceProc Service(size_t slot) const {
    return slot < TPI_SERVICE_COUNT ? services_[slot] : nullptr;
  }
  bool IsInitialized() const { return get_service_ != nullptr; }
  uintptr_t HostContext() const { return host_.context; }

  // The module handle that string-table lookups use.
  static platform::resources::ModuleHandle ModuleHandle();

  // The class GUID as the registry names it: "{XXXXXXXX-XXXX-XXXX-XXXX-XXXXXXXXXXXX}". Returns
  // false (buffer untouched) for a buffer under 39 characters.
  static bool FormatGuid(const TPIGuid& guid, char* buffer, size_t size);

 protected:
  // Adds the per-user "ImportExtensions" value to the extension list (tail of the names
  // command).
  void RegisterExtensions(uintptr_t index, TPIPluginNames* names);

 private:
  int CreateInstanceCommand(uintptr_t index, CTPIInstance** out);
  bool IsLive(CTPIInstance* instance);

  TPIHostInit host_{};
  TPIGetServiceFn get_service_ = nullptr;
  TPIServiceProc services_[TPI_SERVICE_COUNT] = {};
  TPISampleServiceFn sample_ = nullptr;
  TPINotifyServiceFn notify_ = nullptr;
  TPIConfigValueFn config_value_ = nullptr;
  TPIConfigStringFn config_string_ = nullptr;
  std::mutex services_mutex_;

  // Instances handed to the engine; a pointer not in the set is refused instead of followed.
  std::mutex live_mutex_;
  std::set<CTPIInstance*> live_;
};
