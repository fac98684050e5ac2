// Binding of the DVD authoring module ("Orvex.dll", on this platform the .so beside it): the
// module is loaded from a full path and all six exports must be there.
#pragma once

#include <memory>
#include <string>

#include "qvmpeg/orvex_abi.h"

namespace platform {
class LoadedModule;
}

namespace qvmpeg::detail {

class OrvexAccess {
 public:
  // Throws qverror::ModuleNotAvailableException when the module is missing or incomplete.
  explicit OrvexAccess(const std::string& path);
  ~OrvexAccess();
  OrvexAccess(const OrvexAccess&) = delete;
  OrvexAccess& operator=(const OrvexAccess&) = delete;

  uint32_t Initialize(OrvexHandle* handle) const { return initialize_(handle); }
  uint32_t Terminate(OrvexHandle handle) const { return terminate_(handle); }
  uint32_t SetVideoObject(OrvexHandle handle, const OrvexVideoObject* object) const {
    return set_video_object_(handle, object);
  }
  uint32_t SetRepeatMode(OrvexHandle handle, uint8_t mode) const {
    return set_repeat_mode_(handle, mode);
  }
  uint32_t Build(OrvexHandle handle, const char* folder, OrvexProgressFn progress,
                 void* context) const {
    return build_(handle, folder, progress, context);
  }
  const std::string& Path() const { return path_; }

 private:
  std::string path_;
  std::unique_ptr<platform::LoadedModule> module_;
  OvxInitializeFn initialize_ = nullptr;
  OvxTerminateFn terminate_ = nullptr;
  OvxSetVideoObjectFn set_video_object_ = nullptr;
  OvxSetRepeatModeFn set_repeat_mode_ = nullptr;
  OvxBuildFn build_ = nullptr;
  OvxDeleteBuildFilesFn delete_build_files_ = nullptr;  // resolved, never called
};

}  // namespace qvmpeg::detail
