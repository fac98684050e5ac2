// Engine module binding.
#include "tv3app/vnt_kernel.h"

#include <cstring>

#include "tv3app/registry_key.h"

namespace tv3app {

// Binds the engine module at run time and forwards calls to it through stored function pointers.
// Load resolves the path against the program folder, loads the module and looks up its entries by
// name. Each wrapper tests its own pointer first, so a call before Load or after Unload returns a
// fixed value instead of jumping through null. Kernel() gives the whole program one shared
// binding.
int VNTKernel::Load(const std::string& path) {
  // A second Load is refused until Unload, so the pointers in use keep matching the loaded module.
  if (module_) return kStatusFailed;
  load_error_.clear();
  module_ = platform::LoadedModule::Load(ResolveModulePath(path, CVantiroCfgMgr::ProgramFolder()),
                                         &load_error_);
  if (!module_) return kStatusFailed;
  // The pointers are not checked here: Load returns 0 once the module itself is loaded, and
  // HasEntry tells whether a given entry was found.
  create_job_mgr_ = module_->Function<CreateJobMgrProc>("CreateJobMgr");
  create_client_job_mgr_ = module_->Function<GenericEntryProc>("CreateClientJobMgr");
  create_custom_job_mgr_ = module_->Function<GenericEntryProc>("CreateCustomJobMgr");
  get_error_info_ = module_->Function<GetVNTErrorInfoProc>("GetVNTErrorInfo");
  compile_config_list_ = module_->Function<CompileConfigListProc>("CompileConfigList");
  do_kernel_prop_dialog_ = module_->Function<DoKernelPropDialogProc>("DoKernelPropDialog");
  sample2bitmap_ = module_->Function<Sample2BitmapProc>("Sample2Bitmap");
  release_sample_ = module_->Function<ReleaseSampleMFCProc>("ReleaseSampleMFC");
  allocate_sample_ = module_->Function<GenericEntryProc>("AllocateSampleMFC");
  return 0;
}

void VNTKernel::Unload() {
  module_.reset();
  // The pointers led into the module just released, so they must be cleared with it or the
  // wrappers' null tests would pass on stale addresses.
  create_job_mgr_ = nullptr;
  create_client_job_mgr_ = create_custom_job_mgr_ = allocate_sample_ = nullptr;
  get_error_info_ = nullptr;
  compile_config_list_ = nullptr;
  do_kernel_prop_dialog_ = nullptr;
  sample2bitmap_ = nullptr;
  release_sample_ = nullptr;
}

int VNTKernel::CreateJobMgr(JobManager** out, win::HWND notify, const char* message_name,
                            int client_code) const {
  return create_job_mgr_ ? create_job_mgr_(out, notify, message_name, client_code) : kStatusFailed;
}

int VNTKernel::GetErrorInfo(int status, VNTErrorInfo* info) const {
  return get_error_info_ ? get_error_info_(status, info) : kStatusFailed;
}

int VNTKernel::CompileConfigList(CVNTPropertyList* property_list, int mode) const {
  return compile_config_list_ ? compile_config_list_(property_list, mode) : kStatusFailed;
}

int VNTKernel::DoKernelPropDialog(win::HWND parent, int flags) const {
  // Without the entry this gives 0, not kStatusFailed as the other wrappers do.
  return do_kernel_prop_dialog_ ? do_kernel_prop_dialog_(parent, flags) : 0;
}

int VNTKernel::Sample2Bitmap(void* sample, int scroll_x, int scroll_y, int width, int height,
                             int zoom, win::HBITMAP* out, const void* aspect) const {
  return sample2bitmap_ ? sample2bitmap_(reinterpret_cast<uintptr_t>(sample), scroll_x, scroll_y,
                                         width, height, zoom, reinterpret_cast<uintptr_t>(out),
                                         reinterpret_cast<uintptr_t>(aspect))
                        : kStatusFailed;
}

int VNTKernel::ReleaseSample(void* sample) const {
  return release_sample_ ? release_sample_(static_cast<TPISample*>(sample)) : kStatusFailed;
}

bool VNTKernel::HasEntry(const char* name) const {
  struct Entry {
    const char* name;
    const void* fn;
  };
  // Built anew on each call, because the pointers change with Load and Unload. A name not listed
  // gives false, just like an entry that was not found.
  const Entry entries[] = {
      {"CreateJobMgr", reinterpret_cast<const void*>(create_job_mgr_)},
      {"CreateClientJobMgr", reinterpret_cast<const void*>(create_client_job_mgr_)},
      {"CreateCustomJobMgr", reinterpret_cast<const void*>(create_custom_job_mgr_)},
      {"GetVNTErrorInfo", reinterpret_cast<const void*>(get_error_info_)},
      {"CompileConfigList", reinterpret_cast<const void*>(compile_config_list_)},
      {"DoKernelPropDialog", reinterpret_cast<const void*>(do_kernel_prop_dialog_)},
      {"Sample2Bitmap", reinterpret_cast<const void*>(sample2bitmap_)},
      {"ReleaseSampleMFC", reinterpret_cast<const void*>(release_sample_)},
      {"AllocateSampleMFC", reinterpret_cast<const void*>(allocate_sample_)},
  };
  for (const Entry& e : entries)
    if (strcmp(e.name, name) == 0) return e.fn != nullptr;
  return false;
}

// Relative names go to the given folder, never the working directory: "engine.so" with "/opt/tv3"
// gives "/opt/tv3/engine.so".
std::string VNTKernel::ResolveModulePath(const std::string& name, const std::string& folder) {
  if (!name.empty() && name[0] == '/') return name;
  return folder + "/" + name;
}

VNTKernel& Kernel() {
  // Constructed on the first call, so it is ready even for callers that run during static
  // initialisation.
  static VNTKernel kernel;
  return kernel;
}

}  // namespace tv3app
