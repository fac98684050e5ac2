// The loader's implementation class, shared by the loader's and the exchange's sources.
#pragma once

#include <sys/types.h>

#include <atomic>
#include <initializer_list>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "hostexport/loader.h"
#include "platform/guid.h"
#include "platform/module_loader.h"

namespace hostexport {

// The module's own binding of the engine module: the entries the export uses.
class VNTKernel {
 public:
  ~VNTKernel() { Unload(); }
  int Load(const std::string& path);
  void Unload();
  int CreateJobMgr(JobManager** out, win::HWND window, const char* name, int client) const;
  // 2 when the entry is missing.
  int AllocateSample(TPISample** out, const TPIStreamFormat* format) const;
  int ReleaseSample(TPISample* sample) const;

 private:
  std::unique_ptr<platform::LoadedModule> module_;
  VNTCreateJobMgrFn create_ = nullptr;
  VNTGetErrorInfoFn error_info_ = nullptr;
  VNTAllocateSampleFn allocate_ = nullptr;
  VNTReleaseSampleFn release_ = nullptr;
};

// Starts the program with its own arguments after the path (never through a shell); the
// process id when pid is given. False when it could not be started.
bool LaunchProgram(const std::string& program, const std::vector<std::string>& args, pid_t* pid);

class CVNTInternalLoader : public CVNTLoader, public CVNTLoaderMsgHandler, public CBaseClass {
 public:
  CVNTInternalLoader();
  ~CVNTInternalLoader() override;

  win::BOOL LoadEngine(int client_code);

  int SetMsgHandler(CVNTMsgHandler* handler) override;
  void SetOwnerWindow(win::HWND window) override;
  int SetStreamDesc(const TPIStreamFormat* desc) override;
  int SetTitle(const char* text) override;
  int SetSharedValues(uint32_t value1, uint32_t value2) override;
  int RunSettingsProgram(int program_index) override;
  win::BOOL CreateJob(int* pass_count) override;
  win::BOOL CollectBurnItems() override;
  win::BOOL StopJob() override;
  win::BOOL AllocateSample(TPISample** out, const TPIStreamFormat* format) override;
  win::BOOL SetSourceParam(void* value) override;
  win::BOOL BuildBurnArguments() override;
  win::BOOL GetRequiredFormats(int kind, TPIStreamFormat* out) override;
  win::BOOL ReleaseSample(TPISample* sample) override;

  // The engine's notifications (CBaseClass) and the source's requests.
  int OnMessage(int code, intptr_t param) override { return OnEngineMessage(code, param); }
  int OnMessage(int code, int arg) override { return OnSourceMessage(code, arg); }
  int OnEngineMessage(int code, intptr_t param);
  int OnSourceMessage(int code, int arg);

  const VNTHostSourceParams& Block() const { return block_; }
  const char* ResultText() const { return result_text_; }
  int StartArgument() const { return start_argument_; }
  int BurnRequest() const { return burn_request_; }
  bool HasEvent() const { return event_ != nullptr; }
  const std::string& EventObject() const { return event_object_; }

 private:
  struct BurnItem {
    int kind;
    std::string path;
  };
  void FixNames();
  void CloseEvent();
  int Forward(int type, intptr_t arg);
  void ShowMessage(const char* text);
  int CheckTarget(const TPIGuid& target_class, const char* key,
                  std::initializer_list<uint32_t> match);

  VNTKernel kernel_;
  JobManager* job_manager_ = nullptr;
  VNTHostSourceParams block_;
  char* result_text_ = nullptr;
  win::HWND owner_ = nullptr;
  CVNTMsgHandler* handler_ = nullptr;
  CVNTSrcModule* source_ = nullptr;
  void* event_ = nullptr;  // sem_t*
  std::string event_object_;
  std::atomic<int> running_{0};
  int start_argument_ = 0;
  int burn_request_ = 0;
  std::atomic<int> stop_requested_{0};
  std::vector<BurnItem> burn_items_;
};

}  // namespace hostexport
