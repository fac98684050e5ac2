// Run-time module loading. Callers name modules "x.dll", as the settings and project files
// store them; the file loaded is "x.so" in the same folder. Only absolute paths are accepted,
// so a module is never picked up from a search path.
#pragma once

#include <memory>
#include <string>

namespace platform {

// "dir/x.dll" -> "dir/x.so" (any case of the extension); other names unchanged.
std::string ModuleFileName(const std::string& path);

class LoadedModule {
 public:
  ~LoadedModule();
  LoadedModule(const LoadedModule&) = delete;
  LoadedModule& operator=(const LoadedModule&) = delete;

  // Loads the module at an absolute path (after ModuleFileName). On failure returns null and
  // sets *error: `not_found_text` (a printf format taking the path as %s; the caller's own
  // words) when the file is missing or the path is not absolute, else the loader's text.
  static std::unique_ptr<LoadedModule> Load(const std::string& path, std::string* error,
                                            const char* not_found_text = "%s not found.");

  // Address of an exported symbol, null when absent.
  void* Symbol(const char* name) const;
  template <class F>
  F Function(const char* name) const {
    return reinterpret_cast<F>(Symbol(name));
  }
  const std::string& Path() const { return path_; }

 private:
  LoadedModule(void* handle, std::string path) : handle_(handle), path_(std::move(path)) {}
  void* handle_;
  std::string path_;
};

}  // namespace platform
