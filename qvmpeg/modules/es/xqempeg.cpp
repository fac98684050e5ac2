// Binding of the MPEG codec module. The module is loaded from a full path only (the platform
// loader refuses bare names), and every one of its twenty exports must be there, even for a
// caller that needs four, so a partial module is caught when the element is made.
#include "qvmpeg/xqempeg.h"

#include <stdexcept>

#include "platform/module_loader.h"
#include "qverror/exceptions.h"

namespace qvmpeg {
namespace {
const char kModule[] = "qvmpeg\\modules\\NT\\xqempeg.cpp";
// Passed to the platform loader as its message pattern; the resulting text comes back in the error
// string.
const char kNotFound[] = "xqempeg3 is not found at %s";
const char kNoExports[] = "xqempeg3 is found, but exported functions are not found.";
}  // namespace

XqempegLoader::XqempegLoader() = default;

XqempegLoader::XqempegLoader(const std::string& path) {
  Load(path);
}

XqempegLoader::~XqempegLoader() = default;

// Nulls all the entry pointers but leaves module_ alone. A new export has to be added here as well
// as to the binding, the completeness test and the copy in Load.
void XqempegLoader::Clear() {
  mxe_initialize = mxe_encode = mxe_deinitialize = nullptr;
  mve_initialize = mve_encode = mve_deinitialize = nullptr;
  mve_convert = nullptr;
  mae_initialize = mae_encode = mae_deinitialize = nullptr;
  pae_initialize = pae_encode = pae_deinitialize = nullptr;
  mad_initialize = mad_decode = mad_deinitialize = nullptr;
  mvd_initialize = mvd_decode = mvd_deinitialize = nullptr;
  mvd_convert = nullptr;
}

// Works all or nothing. The old binding is dropped first, the new one is collected in a temporary,
// and members are set only after every check has passed. If either exception is thrown, this
// object is left with null pointers and no module.
void XqempegLoader::Load(const std::string& path) {
  Clear();
  // The pointers are cleared before the module is let go, so none remains that refers to a module
  // no longer held.
  module_.reset();
  std::string error;
  std::unique_ptr<platform::LoadedModule> module =
      platform::LoadedModule::Load(path, &error, kNotFound);
  if (!module) throw qverror::ModuleNotAvailableException(path, error, kModule, __LINE__);

  // Both lambdas refer to the local module pointer, so all lookups must come before ownership
  // moves to module_ at the end.
  auto fn4 = [&](const char* name) {
    return module->Function<XqempegFn4>(XqempegSymbolName(name));
  };
  auto fn32 = [&](const char* name) {
    return module->Function<XqempegFn32>(XqempegSymbolName(name));
  };
  // The default constructor loads nothing, so this is just a set of pointers. It never owns the
  // module, and its destruction at the end of Load releases nothing that the copied pointers need.
  XqempegLoader bound;
  // The suffix of a stdcall name gives the size of the arguments in bytes: @4 is one 32-bit
  // argument and @32 is eight. It has to agree with the function type chosen, fn4 or fn32.
  bound.mve_initialize = fn4("_mve_initialize@4");
  bound.mve_encode = fn4("_mve_encode@4");
  bound.mve_deinitialize = fn4("_mve_deinitialize@4");
  bound.mve_convert = fn32("_mve_convert@32");
  bound.mae_initialize = fn4("_mae_initialize@4");
  bound.mae_encode = fn4("_mae_encode@4");
  bound.mae_deinitialize = fn4("_mae_deinitialize@4");
  bound.mxe_initialize = fn4("_mxe_initialize@4");
  bound.mxe_encode = fn4("_mxe_encode@4");
  bound.mxe_deinitialize = fn4("_mxe_deinitialize@4");
  bound.pae_initialize = fn4("_pae_initialize@4");
  bound.pae_encode = fn4("_pae_encode@4");
  bound.pae_deinitialize = fn4("_pae_deinitialize@4");
  bound.mad_initialize = fn4("_mad_initialize@4");
  bound.mad_decode = fn4("_mad_decode@4");
  bound.mad_deinitialize = fn4("_mad_deinitialize@4");
  bound.mvd_initialize = fn4("_mvd_initialize@4");
  bound.mvd_decode = fn4("_mvd_decode@4");
  bound.mvd_deinitialize = fn4("_mvd_deinitialize@4");
  bound.mvd_convert = fn32("_mvd_convert@32");

  // A lookup that fails shows up as a null pointer here. Testing them together lets callers use
  // any entry after a successful Load without checking it.
  const bool complete = bound.mxe_initialize && bound.mxe_encode && bound.mxe_deinitialize &&
                        bound.mve_initialize && bound.mve_encode && bound.mve_deinitialize &&
                        bound.mve_convert && bound.mae_initialize && bound.mae_encode &&
                        bound.mae_deinitialize && bound.pae_initialize && bound.pae_encode &&
                        bound.pae_deinitialize && bound.mad_initialize && bound.mad_decode &&
                        bound.mad_deinitialize && bound.mvd_initialize && bound.mvd_decode &&
                        bound.mvd_deinitialize && bound.mvd_convert;
  if (!complete) throw qverror::ModuleNotAvailableException(path, kNoExports, kModule, __LINE__);

  mxe_initialize = bound.mxe_initialize;
  mxe_encode = bound.mxe_encode;
  mxe_deinitialize = bound.mxe_deinitialize;
  mve_initialize = bound.mve_initialize;
  mve_encode = bound.mve_encode;
  mve_deinitialize = bound.mve_deinitialize;
  mve_convert = bound.mve_convert;
  mae_initialize = bound.mae_initialize;
  mae_encode = bound.mae_encode;
  mae_deinitialize = bound.mae_deinitialize;
  pae_initialize = bound.pae_initialize;
  pae_encode = bound.pae_encode;
  pae_deinitialize = bound.pae_deinitialize;
  mad_initialize = bound.mad_initialize;
  mad_decode = bound.mad_decode;
  mad_deinitialize = bound.mad_deinitialize;
  mvd_initialize = bound.mvd_initialize;
  mvd_decode = bound.mvd_decode;
  mvd_deinitialize = bound.mvd_deinitialize;
  mvd_convert = bound.mvd_convert;
  // Ownership is taken last and must be kept: the pointers copied above are usable only while the
  // module stays loaded.
  module_ = std::move(module);
}

// The loader's constructor calls Load, so a module that is absent or incomplete throws from here
// and no access object comes into being.
XqempegAccess::XqempegAccess(const std::string& path)
    : loader_(std::make_unique<XqempegLoader>(path)) {
  dynamic_ = static_cast<bool>(loader_);
}

// Leaves loader_ empty. Such an object can be created, but every forwarding call on it throws from
// Bound.
XqempegAccess::XqempegAccess() = default;

XqempegAccess::~XqempegAccess() = default;

// Gate for all the forwarding methods below. The entry name serves only the error text. Returning
// a reference means that a loader exists, and Load has already ensured that its pointers are set.
const XqempegLoader& XqempegAccess::Bound(const char* entry) const {
  if (!loader_)
    throw std::logic_error(std::string("[XqempegAccess::") + entry +
                           "] static version is not implemented");
  return *loader_;
}

// The forwarding methods pass the codec's pointers through untouched. The pointer returned by an
// initialize call is owned by the caller, who must hand it to the matching deinitialize call while
// this object still exists.
void* XqempegAccess::MvdInitialize(void* p) {
  return Bound("MvdInitialize").mvd_initialize(p);
}
void* XqempegAccess::MvdDecode(void* c) {
  return Bound("MvdDecode").mvd_decode(c);
}
void* XqempegAccess::MvdDeinitialize(void* c) {
  return Bound("MvdDeinitialize").mvd_deinitialize(c);
}
// Eight arguments are passed on in the same order, matching the 32 bytes in the export's name.
void XqempegAccess::MvdConvert(uintptr_t a1, uintptr_t a2, uintptr_t a3, uintptr_t a4, uintptr_t a5,
                               uintptr_t a6, uintptr_t a7, uintptr_t a8) {
  Bound("MvdConvert").mvd_convert(a1, a2, a3, a4, a5, a6, a7, a8);
}
void* XqempegAccess::MveInitialize(void* p) {
  return Bound("MveInitialize").mve_initialize(p);
}
void* XqempegAccess::MveEncode(void* c) {
  return Bound("MveEncode").mve_encode(c);
}
void* XqempegAccess::MveDeinitialize(void* c) {
  return Bound("MveDeinitialize").mve_deinitialize(c);
}
void XqempegAccess::MveConvert(uintptr_t a1, uintptr_t a2, uintptr_t a3, uintptr_t a4, uintptr_t a5,
                               uintptr_t a6, uintptr_t a7, uintptr_t a8) {
  Bound("MveConvert").mve_convert(a1, a2, a3, a4, a5, a6, a7, a8);
}
void* XqempegAccess::MaeInitialize(void* p) {
  return Bound("MaeInitialize").mae_initialize(p);
}
void* XqempegAccess::MaeEncode(void* c) {
  return Bound("MaeEncode").mae_encode(c);
}
void* XqempegAccess::MaeDeinitialize(void* c) {
  return Bound("MaeDeinitialize").mae_deinitialize(c);
}
void* XqempegAccess::PaeInitialize(void* p) {
  return Bound("PaeInitialize").pae_initialize(p);
}
void* XqempegAccess::PaeEncode(void* c) {
  return Bound("PaeEncode").pae_encode(c);
}
void* XqempegAccess::PaeDeinitialize(void* c) {
  // The mxe entries have no forwarder here; the program-stream multiplexer calls them through its
  // own XqempegLoader.
  return Bound("PaeDeinitialize").pae_deinitialize(c);
}

}  // namespace qvmpeg
