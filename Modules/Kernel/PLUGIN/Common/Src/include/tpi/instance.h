// Every object the engine creates through a plug-in. Each instance command reaches one public
// operation, which forwards to a hook whose default answers "not supported" or "nothing to
// do"; plug-ins override the hooks. The engine holds only the pointer and hands it back with
// TPI_CMD_DESTROY_INSTANCE.
#pragma once

#include <cstdint>
#include <mutex>

#include "tpi/config_list.h"
#include "tpi/formats.h"
#include "tpi/protocol.h"

class CTPIPlugin;

class CTPIInstance {
 public:
  static constexpr int kEngineValues = 10;
  static constexpr size_t kMaxLabel = 260;

  CTPIInstance();
  virtual ~CTPIInstance();
  CTPIInstance(const CTPIInstance&) = delete;
  CTPIInstance& operator=(const CTPIInstance&) = delete;

  // Public operations, one per command.
  virtual int Initialize();
  virtual int GetInputFormat(int kind, int index, TPIStreamFormat* format);
  virtual int GetOutputFormat(int kind, int index, TPIStreamFormat* format);
  virtual int SetInputFormat(TPIStreamFormat* format);
  virtual int SetOutputFormat(TPIStreamFormat* format);
  virtual int GetCurrentInputFormat(int kind, TPIStreamFormat* format);
  virtual int GetCurrentOutputFormat(int kind, TPIStreamFormat* format);
  virtual int GetInputStream(int index, void* out);
  virtual int SetInputStream(int index, void* descriptor);
  virtual int SetOutputStream(int index, void* descriptor);
  virtual int GetOutputStream(int index, void** out);
  virtual int ConfigChanged(TPIConfigItem* item);
  virtual int CancelConfig();
  virtual int ApplyConfig();
  virtual int Reserved15();
  virtual int Reserved18();
  virtual int Start(uint32_t* start_record);
  virtual int Stop(int mode);
  virtual int Reserved24();
  virtual int Close();
  virtual int GetProperty(uint32_t id, void* out);
  virtual int GetErrorInfo(int code, TPIErrorInfo* record);

  // Hooks.
  virtual int OnInitialize() { return 0; }
  virtual int OnGetInputFormat(int, int, TPIStreamFormat*) { return 2; }
  virtual int OnGetOutputFormat(int, int, TPIStreamFormat*) { return 2; }
  virtual int OnSetInputFormat(TPIStreamFormat*) { return 2; }
  virtual int OnSetOutputFormat(TPIStreamFormat*) { return 2; }
  virtual int OnGetCurrentInputFormat(int, TPIStreamFormat*) { return 2; }
  virtual int OnGetCurrentOutputFormat(int, TPIStreamFormat*) { return 2; }
  virtual int OnGetInputStream(int, void*) { return 2; }
  virtual int OnSetInputStream(int, void*) { return 0; }
  virtual int OnSetOutputStream(int, void*) { return 2; }
  virtual int OnGetOutputStream(int, void**) { return 2; }
  virtual int OnGetErrorInfo(int, TPIErrorInfo*) { return 1; }
  virtual int Reserved35() { return 0; }
  virtual int GetIcon(void** /*icon*/) { return 2; }
  virtual int OnConfigChanged(TPIConfigItem*) { return 0; }
  virtual int GetConfigList(TPIConfigList** out);
  virtual int OnApplyConfig();
  virtual int OnCancelConfig() { return 0; }
  virtual int OnReserved15() { return 0; }
  virtual int OnReserved18() { return 0; }
  virtual int OnStart(uint32_t* start_record);
  virtual int Reserved19() { return 0; }
  virtual int Reserved1F() { return 0; }
  virtual int OnStop(int) { return 0; }
  virtual int OnReserved24() { return 0; }
  virtual int OnClose() { return 0; }
  virtual int OnGetProperty(uint32_t, void*) { return 0; }
  virtual int OnSetCallback(int, uintptr_t) { return 0; }
  virtual int OnSetDuration(int64_t) { return 0; }
  virtual int Reserved52() { return 2; }
  virtual int Reserved53() { return 2; }
  virtual int Reserved54() { return 2; }
  virtual int OnReset() { return 0; }
  virtual int Reserved14(uintptr_t) { return 0; }
  virtual int OnSetLabel(const char*) { return 2; }
  virtual int OnGetLabel(char*, uint32_t*) { return 2; }
  virtual int GetTimecodeOffset(int64_t* /*out*/, const TPITimeCode* /*tc*/) { return 2; }
  // Called by TPI_CMD_DESTROY_INSTANCE before the deleting destructor, while the whole object
  // still exists: bases with threads stop them here.
  virtual void BeforeDestroy() {}

  // Framework routines.
  int SetLabel(const char* text);
  int GetLabel(char* buffer, uint32_t* length);
  int SetEngineValue(uintptr_t index, uintptr_t value);
  uintptr_t EngineValue(int index) const;
  void ClearEngineValue3() { engine_values_[3] = 0; }
  void SetUserData(uintptr_t v) { user_data_ = v; }
  uintptr_t UserData() const { return user_data_; }
  void SetPluginInfo(const TPIPluginInfo& info, uintptr_t index) {
    plugin_info_ = info;
    plugin_index_ = index;
  }
  const TPIPluginInfo& PluginInfo() const { return plugin_info_; }
  uintptr_t PluginIndex() const { return plugin_index_; }
  TPIConfigList& Config() { return config_; }
  // The four common keys, each for a common value pointer that is set.
  void RegisterCommonConfig();

  // Delivery functions the instance's code calls; the source base installs its wrappers,
  // TPI_CMD_AUX_SET_CALLBACKS may replace the functions without touching the contexts.
  void SetDeliveryFunctions(TPIHostStatusFn status, TPIHostSampleFn sample);

 protected:
  TPIConfigList config_;
  uintptr_t user_data_ = 0;
  TPIPluginInfo plugin_info_{};
  // Frame width, frame height, audio channels, audio sample rate the instance exposes.
  int32_t* width_ = nullptr;
  int32_t* height_ = nullptr;
  int32_t* channels_ = nullptr;
  int32_t* sample_rate_ = nullptr;
  uintptr_t engine_values_[kEngineValues] = {0, 3, 0, 0, 0, 0, 0, 0, 0, 0};
  uintptr_t plugin_index_ = 0;
  std::mutex label_mutex_;
  char* label_ = nullptr;
  std::atomic<TPIHostStatusFn> status_fn_{nullptr};
  std::atomic<TPIHostSampleFn> sample_fn_{nullptr};
  std::atomic<uintptr_t> status_ctx_{0};
  std::atomic<uintptr_t> sample_ctx_{0};
};
