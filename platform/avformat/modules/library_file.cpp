/*
 * Locates a shared library on disk and checks which functions it defines, without loading it or
 * running its code. LibraryFile() builds the path from a short list of folders, and
 * DefinesEntryPoints() maps such a file read-only and searches its dynamic symbol table for the
 * wanted names.
 */
#include "library_file.h"

#include <elf.h>
#include <fcntl.h>
#include <link.h>
#include <sys/mman.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <string_view>
#include <vector>

namespace platform::detail {

// True only if every name is defined in the file. A file that can't be opened or mapped, or is not
// 64-bit ELF, gives false.
bool DefinesEntryPoints(const std::string& file, const char* const* names, size_t count) {
  const int fd = ::open(file.c_str(), O_RDONLY | O_CLOEXEC);
  if (fd < 0) return false;
  struct stat st {};
  // The size test ensures a whole ELF header can be read from the mapping.
  void* map = ::fstat(fd, &st) == 0 && st.st_size > off_t(sizeof(Elf64_Ehdr))
                  ? ::mmap(nullptr, size_t(st.st_size), PROT_READ, MAP_PRIVATE, fd, 0)
                  : MAP_FAILED;
  ::close(fd);
  // The mapping stays valid after the descriptor is closed; from here on only munmap is owed.
  if (map == MAP_FAILED) return false;
  const auto* bytes = static_cast<const uint8_t*>(map);
  const size_t size = size_t(st.st_size);
  // Every table must lie inside the file: a damaged one answers false.
  auto inside = [size](uint64_t at, uint64_t length) { return at <= size && length <= size - at; };
  bool ok = false;
  const auto* eh = reinterpret_cast<const Elf64_Ehdr*>(bytes);
  if (std::memcmp(eh->e_ident, ELFMAG, SELFMAG) == 0 && eh->e_ident[EI_CLASS] == ELFCLASS64 &&
      eh->e_shentsize == sizeof(Elf64_Shdr) &&
      inside(eh->e_shoff, uint64_t(eh->e_shnum) * sizeof(Elf64_Shdr))) {
    const auto* sections = reinterpret_cast<const Elf64_Shdr*>(bytes + eh->e_shoff);
    for (int i = 0; i < eh->e_shnum && !ok; ++i) {
      const Elf64_Shdr& sym = sections[i];
      // sh_link is the index of the string table holding the symbols' names, so it is checked
      // before it is used.
      if (sym.sh_type != SHT_DYNSYM || sym.sh_link >= eh->e_shnum) continue;
      const Elf64_Shdr& str = sections[sym.sh_link];
      if (!inside(sym.sh_offset, sym.sh_size) || !inside(str.sh_offset, str.sh_size)) break;
      const auto* symbols = reinterpret_cast<const Elf64_Sym*>(bytes + sym.sh_offset);
      const char* strings = reinterpret_cast<const char*>(bytes + str.sh_offset);
      size_t found = 0;
      for (size_t n = 0; n < count; ++n) {
        const std::string_view wanted = names[n];
        for (size_t k = 0; k < sym.sh_size / sizeof(Elf64_Sym); ++k) {
          const Elf64_Sym& s = symbols[k];
          // An undefined symbol is one the file imports, so it doesn't count as an entry point.
          if (s.st_shndx == SHN_UNDEF || s.st_name >= str.sh_size) continue;
          const char* name = strings + s.st_name;
          // strnlen stops at the end of the string table if a name lacks its terminator. The whole
          // name must match, not just its start.
          if (std::string_view(name, strnlen(name, str.sh_size - s.st_name)) == wanted) {
            // Counts each wanted name once, even if several symbols carry it.
            ++found;
            break;
          }
        }
      }
      ok = found == count;
    }
  }
  ::munmap(map, size);
  return ok;
}

// Returns the first readable match, or an empty string. LD_LIBRARY_PATH folders come before that
// of an already loaded libavutil.
std::string LibraryFile(const char* soname) {
  std::vector<std::string> folders;
  if (const char* path = std::getenv("LD_LIBRARY_PATH"))
    for (std::string_view rest = path; !rest.empty();) {
      // "/a::/b" yields "/a/", "./" and "/b/".
      const size_t colon = rest.find(':');
      // An empty entry is the current folder, as the loader takes it.
      const std::string_view folder = rest.substr(0, colon);
      folders.emplace_back(folder.empty() ? std::string("./") : std::string(folder) + "/");
      rest = colon == std::string_view::npos ? std::string_view() : rest.substr(colon + 1);
    }
  std::string avutil;
  dl_iterate_phdr(
      [](dl_phdr_info* info, size_t, void* out) {
        const char* slash = info->dlpi_name ? std::strrchr(info->dlpi_name, '/') : nullptr;
        // Compares the 13 characters of "libavutil.so.", so any version matches. The main
        // program's usual empty name has no slash and is skipped.
        if (!slash || std::strncmp(slash + 1, "libavutil.so.", 13) != 0) return 0;
        // Keeps the path up to and including the slash; returning 1 then ends the iteration.
        static_cast<std::string*>(out)->assign(info->dlpi_name, slash + 1);
        return 1;
      },
      &avutil);
  if (!avutil.empty()) folders.push_back(avutil);
  for (const std::string& folder : folders)
    if (::access((folder + soname).c_str(), R_OK) == 0) return folder + soname;
  return {};
}

}  // namespace platform::detail
