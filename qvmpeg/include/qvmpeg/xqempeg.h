// Binding of the MPEG codec module ("xqempeg3.dll", on this platform the .so beside it): the
// loader that binds all twenty exports from a full path, and the access object through which
// the video decoders and the encoders call them.
#pragma once

#include <cstdint>
#include <memory>
#include <string>

#include "qvmpeg/xqempeg_abi.h"

namespace platform {
class LoadedModule;
}

namespace qvmpeg {

class XqempegLoader {
 public:
  XqempegLoader();
  explicit XqempegLoader(const std::string& path);
  ~XqempegLoader();
  XqempegLoader(const XqempegLoader&) = delete;
  XqempegLoader& operator=(const XqempegLoader&) = delete;

  // Binds the module at `path`; throws qverror::ModuleNotAvailableException when it is missing
  // or lacks one of the twenty exports. Binding again replaces the earlier module.
  void Load(const std::string& path);
  bool IsLoaded() const { return static_cast<bool>(module_); }

  XqempegFn4 mxe_initialize = nullptr;
  XqempegFn4 mxe_encode = nullptr;
  XqempegFn4 mxe_deinitialize = nullptr;
  XqempegFn4 mve_initialize = nullptr;
  XqempegFn4 mve_encode = nullptr;
  XqempegFn4 mve_deinitialize = nullptr;
  XqempegFn32 mve_convert = nullptr;
  XqempegFn4 mae_initialize = nullptr;
  XqempegFn4 mae_encode = nullptr;
  XqempegFn4 mae_deinitialize = nullptr;
  XqempegFn4 pae_initialize = nullptr;
  XqempegFn4 pae_encode = nullptr;
  XqempegFn4 pae_deinitialize = nullptr;
  XqempegFn4 mad_initialize = nullptr;
  XqempegFn4 mad_decode = nullptr;
  XqempegFn4 mad_deinitialize = nullptr;
  XqempegFn4 mvd_initialize = nullptr;
  XqempegFn4 mvd_decode = nullptr;
  XqempegFn4 mvd_deinitialize = nullptr;
  XqempegFn32 mvd_convert = nullptr;

 private:
  void Clear();
  std::unique_ptr<platform::LoadedModule> module_;
};

class XqempegAccess {
 public:
  // Loads at once; throws what XqempegLoader::Load throws.
  explicit XqempegAccess(const std::string& path);
  // No loader: every entry point throws std::logic_error.
  XqempegAccess();
  ~XqempegAccess();
  XqempegAccess(const XqempegAccess&) = delete;
  XqempegAccess& operator=(const XqempegAccess&) = delete;

  bool IsDynamic() const { return dynamic_; }
  XqempegLoader* GetLoader() const { return loader_.get(); }

  void* MvdInitialize(void* param);
  void* MvdDecode(void* context);
  void* MvdDeinitialize(void* context);
  void MvdConvert(uintptr_t context, uintptr_t picture, uintptr_t options, uintptr_t destination,
                  uintptr_t stride, uintptr_t width, uintptr_t height, uintptr_t reserved);
  void* MveInitialize(void* param);
  void* MveEncode(void* context);
  void* MveDeinitialize(void* context);
  void MveConvert(uintptr_t a1, uintptr_t a2, uintptr_t a3, uintptr_t a4, uintptr_t a5,
                  uintptr_t a6, uintptr_t a7, uintptr_t a8);
  void* MaeInitialize(void* param);
  void* MaeEncode(void* context);
  void* MaeDeinitialize(void* context);
  void* PaeInitialize(void* param);
  void* PaeEncode(void* context);
  void* PaeDeinitialize(void* context);

 private:
  const XqempegLoader& Bound(const char* entry) const;
  bool dynamic_ = false;
  std::unique_ptr<XqempegLoader> loader_;
};

}  // namespace qvmpeg
