#include "platform/lazy_library.h"

#include <dlfcn.h>

namespace platform {

void* OpenLibrary(const char* soname, std::string* error) {
  void* h = ::dlopen(soname, RTLD_NOW | RTLD_LOCAL);
  if (!h) {
    const char* why = ::dlerror();
    *error = std::string(soname) + " could not be loaded" + (why ? ": " : ".") +
             (why ? std::string(why) : std::string());
  }
  return h;
}

LazyLibrary::LazyLibrary(const char* soname, const char* const* entry_points, size_t count)
    : soname_(soname), names_(entry_points), count_(count) {}

void LazyLibrary::Load() {
  void* h = OpenLibrary(soname_, &error_);
  if (!h) return;
  entries_.assign(count_, nullptr);
  for (size_t i = 0; i < count_; ++i) {
    // Looked up as the loader binds a linked module's calls: the objects loaded with the
    // program first (where a preloaded library may stand in for an entry point), then the
    // library.
    entries_[i] = ::dlsym(RTLD_DEFAULT, names_[i]);
    if (!entries_[i]) entries_[i] = ::dlsym(h, names_[i]);
    if (!entries_[i]) {
      error_ = std::string(soname_) + " has no entry point " + names_[i] + ".";
      return;
    }
  }
  ok_ = true;
}

void* LazyLibrary::Entry(size_t index) {
  std::call_once(once_, [this] { Load(); });
  return ok_ && index < count_ ? entries_[index] : nullptr;
}

std::string LazyLibrary::Error() {
  std::call_once(once_, [this] { Load(); });
  return error_;
}

}  // namespace platform
