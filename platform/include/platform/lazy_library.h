// A shared library loaded at the first call of one of its entry points rather than with the
// module that calls it, for libraries that would otherwise be mapped (with their own
// dependencies and start-up) into every run, used or not. The module defines the library's
// entry points it calls (hidden within itself), each passing the call on through Function().
#pragma once

#include <cstddef>
#include <mutex>
#include <string>
#include <vector>

namespace platform {

// The library `soname`, loaded for the life of the process: what is made with it may outlive
// any one caller. Null when it cannot be loaded, and `error` says why.
void* OpenLibrary(const char* soname, std::string* error);

class LazyLibrary {
 public:
  // `entry_points` stay valid for the object's life.
  LazyLibrary(const char* soname, const char* const* entry_points, size_t count);

  // The entry point `index` as a function of type F (the one its header declares); null when
  // the library or one of its entry points is missing. The first call loads it.
  template <typename F>
  F* Function(size_t index) {
    return reinterpret_cast<F*>(Entry(index));
  }
  // Why the library could not be loaded; empty when it is loaded (this loads it).
  std::string Error();

 private:
  void* Entry(size_t index);
  void Load();

  const char* soname_;
  const char* const* names_;
  size_t count_;
  std::once_flag once_;
  std::vector<void*> entries_;
  bool ok_ = false;
  std::string error_;
};

}  // namespace platform
