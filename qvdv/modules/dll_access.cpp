// Binding of the DV codec module by path.
#include "platform/module_loader.h"
#include "qvdv/dv_parser.h"

namespace qvdv {

// Defined here because the header only forward-declares LoadedModule, and deleting it through the
// unique_ptr needs the complete type.
XqedvhModule::~XqedvhModule() = default;

std::unique_ptr<XqedvhModule> XqedvhModule::Load(const std::string& path, std::string* error) {
  std::unique_ptr<platform::LoadedModule> loaded =
      platform::LoadedModule::Load(path, error, "%s not found.");
  if (!loaded) return nullptr;
  std::unique_ptr<XqedvhModule> m(new XqedvhModule());
  // Looks up the plain symbol for a decorated name, so "_dv_decode@24" binds "xqedvh_dv_decode".
  // The names below must match the export table exactly. A missing entry point does not fail the
  // load.
  auto bind = [&](const char* name) { return loaded->Symbol(XqedvhSymbolName(name)); };
  m->dv_decode = reinterpret_cast<XqedvhDecodeFn>(bind("_dv_decode@24"));
  m->dv_encode = reinterpret_cast<XqedvhDecodeFn>(bind("_dv_encode@24"));
  m->mtdv_init_decode = reinterpret_cast<XqedvhContextFn>(bind("_mtdv_init_decode@4"));
  m->mtdv_init_encode = reinterpret_cast<XqedvhContextFn>(bind("_mtdv_init_encode@4"));
  m->mtdv_deinit_decode = reinterpret_cast<XqedvhContextFn>(bind("_mtdv_deinit_decode@4"));
  m->mtdv_deinit_encode = reinterpret_cast<XqedvhContextFn>(bind("_mtdv_deinit_encode@4"));
  m->mtdv_decode = reinterpret_cast<XqedvhContextFn>(bind("_mtdv_decode@4"));
  m->mtdv_encode = reinterpret_cast<XqedvhContextFn>(bind("_mtdv_encode@4"));
  // Moved last because bind still uses it. Owning the library keeps the function pointers valid
  // for as long as this object lives.
  m->module_ = std::move(loaded);
  return m;
}

uint32_t XqedvhModule::Information(const uint8_t* frame, uint32_t bytes, int32_t& width,
                                   int32_t& height, int32_t& frameSize) const {
  int32_t size[2] = {0, 0};
  frameSize = 0;
  // Width and height keep the caller's values on this path.
  if (!dv_decode) return kXqedvhNotRecognised;
  // In this mode the destination word points at the size pair and the format code word at
  // frameSize.
  uint32_t status = dv_decode(kXqedvhInfoMode, reinterpret_cast<uintptr_t>(frame),
                              reinterpret_cast<uintptr_t>(size), 0, 0,
                              reinterpret_cast<uintptr_t>(&frameSize), bytes, sizeof(size));
  width = size[0];
  height = size[1];
  return status;
}

}  // namespace qvdv
