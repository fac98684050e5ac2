// Preloaded into a run to stand for a machine whose codec library lacks some encoders: the
// encoders named in TV3_TEST_HIDDEN_ENCODERS (comma-separated) are not found; every other
// look-up goes to the library.
#include <dlfcn.h>
#include <link.h>

#include <cstdlib>
#include <cstring>

// The library's own type: the program calls the entry point through a pointer of that type.
struct AVCodec;

namespace {

using Find = const AVCodec* (*)(const char*);

// The library is loaded later, by a module opened on its own: it is found among the loaded
// objects, not through the preloaded ones' order.
Find LibraryFind() {
  static Find found = nullptr;
  if (found) return found;
  const char* path = nullptr;
  dl_iterate_phdr(
      [](dl_phdr_info* info, size_t, void* out) {
        if (info->dlpi_name && std::strstr(info->dlpi_name, "libavcodec.so")) {
          *static_cast<const char**>(out) = info->dlpi_name;
          return 1;
        }
        return 0;
      },
      &path);
  if (void* library = path ? dlopen(path, RTLD_NOLOAD | RTLD_LAZY) : nullptr)
    found = reinterpret_cast<Find>(dlsym(library, "avcodec_find_encoder_by_name"));
  return found;
}

}  // namespace

extern "C" __attribute__((visibility("default"))) const AVCodec* avcodec_find_encoder_by_name(
    const char* name) {
  const char* hidden = std::getenv("TV3_TEST_HIDDEN_ENCODERS");
  if (name && hidden) {
    const size_t n = std::strlen(name);
    for (const char* p = hidden; *p;) {
      const char* end = std::strchr(p, ',');
      const size_t len = end ? size_t(end - p) : std::strlen(p);
      if (len == n && std::strncmp(p, name, n) == 0) return nullptr;
      if (!end) break;
      p = end + 1;
    }
  }
  const Find find = LibraryFind();
  return find ? find(name) : nullptr;
}
