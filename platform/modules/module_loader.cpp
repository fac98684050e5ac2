#include "platform/module_loader.h"

#include <dlfcn.h>
#include <sys/stat.h>

#include "platform/strings.h"

namespace platform {

std::string ModuleFileName(const std::string& path) {
  if (path.size() >= 4 && EqualsNoCase(path.substr(path.size() - 4), ".dll"))
    return path.substr(0, path.size() - 4) + ".so";
  return path;
}

LoadedModule::~LoadedModule() {
  if (handle_) dlclose(handle_);
}

std::unique_ptr<LoadedModule> LoadedModule::Load(const std::string& path, std::string* error,
                                                 const char* not_found_text) {
  std::string file = ModuleFileName(path);
  struct stat st {};
  if (file.empty() || file[0] != '/' || stat(file.c_str(), &st) != 0 || !S_ISREG(st.st_mode)) {
    if (error) *error = Format(not_found_text ? not_found_text : "%s", path.c_str());
    return nullptr;
  }
  dlerror();
  // Modules stay mapped once loaded: a thread a module started can outlive its unload (a
  // host exports job after job in one process), and would then run code that is no longer
  // there. The leak checker also needs a module's static data at exit.
  void* h = dlopen(file.c_str(), RTLD_NOW | RTLD_LOCAL | RTLD_NODELETE);
  if (!h) {
    const char* why = dlerror();
    if (error) *error = why ? why : "cannot load module";
    return nullptr;
  }
  return std::unique_ptr<LoadedModule>(new LoadedModule(h, file));
}

void* LoadedModule::Symbol(const char* name) const {
  if (!handle_ || !name) return nullptr;
  return dlsym(handle_, name);
}

}  // namespace platform
