// The program's binding to the engine module: loads it by name, looks up its nine entry
// points and wraps each one so that a missing entry fails softly.
#pragma once

#include <memory>
#include <string>

#include "platform/module_loader.h"
#include "tv3app/engine_abi.h"

namespace tv3app {

class VNTKernel {
 public:
  VNTKernel() = default;
  virtual ~VNTKernel() { Unload(); }
  VNTKernel(const VNTKernel&) = delete;
  VNTKernel& operator=(const VNTKernel&) = delete;

  // 2 when a module is already loaded or it cannot be loaded; 0 otherwise, whatever entries
  // it lacks. A relative name is looked for beside the program; "x.dll" is the file "x.so".
  int Load(const std::string& path);
  void Unload();
  bool IsLoaded() const { return module_ != nullptr; }
  // The loader's text of the last failed Load.
  const std::string& LoadError() const { return load_error_; }

  int CreateJobMgr(JobManager** out, win::HWND notify, const char* message_name,
                   int client_code) const;
  int GetErrorInfo(int status, VNTErrorInfo* info) const;
  int CompileConfigList(CVNTPropertyList* property_list, int mode) const;
  int DoKernelPropDialog(win::HWND parent, int flags) const;
  int Sample2Bitmap(void* sample, int scroll_x, int scroll_y, int width, int height, int zoom,
                    win::HBITMAP* out, const void* aspect) const;
  int ReleaseSample(void* sample) const;

  // Whether an entry was found (for diagnostics and tests).
  bool HasEntry(const char* name) const;

  // The module path a name resolves to: absolute names stay, others go beside `folder`.
  static std::string ResolveModulePath(const std::string& name, const std::string& folder);

 private:
  std::unique_ptr<platform::LoadedModule> module_;
  std::string load_error_;
  CreateJobMgrProc create_job_mgr_ = nullptr;
  GenericEntryProc create_client_job_mgr_ = nullptr;
  GenericEntryProc create_custom_job_mgr_ = nullptr;
  GetVNTErrorInfoProc get_error_info_ = nullptr;
  CompileConfigListProc compile_config_list_ = nullptr;
  DoKernelPropDialogProc do_kernel_prop_dialog_ = nullptr;
  Sample2BitmapProc sample2bitmap_ = nullptr;
  ReleaseSampleMFCProc release_sample_ = nullptr;
  GenericEntryProc allocate_sample_ = nullptr;
};

// The process's binding.
VNTKernel& Kernel();

}  // namespace tv3app
