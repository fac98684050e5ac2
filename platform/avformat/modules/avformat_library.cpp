#include "platform/avformat_library.h"

#include <dlfcn.h>
#include <elf.h>
#include <fcntl.h>
#include <link.h>
#include <sys/mman.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstdlib>
#include <cstring>
#include <iterator>
#include <mutex>
#include <string_view>
#include <vector>

namespace platform {
namespace {

// The major version the headers describe: another one has another interface.
constexpr const char kSoname[] = "libavformat.so." AV_STRINGIFY(LIBAVFORMAT_VERSION_MAJOR);

struct Loaded {
  AvformatLibrary library{};
  bool ok = false;
  std::string error;
};

template <typename F>
bool Resolve(void* handle, const char* name, F& out, std::string& error) {
  out = reinterpret_cast<F>(::dlsym(handle, name));
  if (!out && error.empty()) error = std::string(kSoname) + " has no entry point " + name + ".";
  return out != nullptr;
}

// The entry points Load() resolves.
constexpr const char* kEntryPoints[] = {"avformat_open_input",
                                        "avformat_find_stream_info",
                                        "avformat_close_input",
                                        "av_read_frame",
                                        "avformat_alloc_output_context2",
                                        "avformat_new_stream",
                                        "avformat_write_header",
                                        "av_write_frame",
                                        "av_write_trailer",
                                        "avformat_free_context",
                                        "avio_alloc_context",
                                        "avio_context_free",
                                        "avio_flush",
                                        "av_codec_get_id",
                                        "av_codec_get_tag",
                                        "avformat_get_mov_video_tags",
                                        "avformat_get_mov_audio_tags"};

// Whether the 64-bit shared object in `file` defines every entry point among its dynamic
// symbols, read from the file without loading it.
bool DefinesEntryPoints(const std::string& file) {
  const int fd = ::open(file.c_str(), O_RDONLY | O_CLOEXEC);
  if (fd < 0) return false;
  struct stat st {};
  void* map = ::fstat(fd, &st) == 0 && st.st_size > off_t(sizeof(Elf64_Ehdr))
                  ? ::mmap(nullptr, size_t(st.st_size), PROT_READ, MAP_PRIVATE, fd, 0)
                  : MAP_FAILED;
  ::close(fd);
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
      if (sym.sh_type != SHT_DYNSYM || sym.sh_link >= eh->e_shnum) continue;
      const Elf64_Shdr& str = sections[sym.sh_link];
      if (!inside(sym.sh_offset, sym.sh_size) || !inside(str.sh_offset, str.sh_size)) break;
      const auto* symbols = reinterpret_cast<const Elf64_Sym*>(bytes + sym.sh_offset);
      const char* names = reinterpret_cast<const char*>(bytes + str.sh_offset);
      size_t found = 0;
      for (const char* wanted : kEntryPoints) {
        for (size_t k = 0; k < sym.sh_size / sizeof(Elf64_Sym); ++k) {
          const Elf64_Sym& s = symbols[k];
          if (s.st_shndx == SHN_UNDEF || s.st_name >= str.sh_size) continue;
          const char* name = names + s.st_name;
          if (std::string_view(name, strnlen(name, str.sh_size - s.st_name)) == wanted) {
            ++found;
            break;
          }
        }
      }
      ok = found == std::size(kEntryPoints);
    }
  }
  ::munmap(map, size);
  return ok;
}

// The file the loader takes for the library: from LD_LIBRARY_PATH, else beside the loaded
// libavutil, which every FFmpeg library of the build shares; empty when neither has it.
std::string LibraryFile() {
  std::vector<std::string> folders;
  if (const char* path = std::getenv("LD_LIBRARY_PATH"))
    for (std::string_view rest = path; !rest.empty();) {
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
        if (!slash || std::strncmp(slash + 1, "libavutil.so.", 13) != 0) return 0;
        static_cast<std::string*>(out)->assign(info->dlpi_name, slash + 1);
        return 1;
      },
      &avutil);
  if (!avutil.empty()) folders.push_back(avutil);
  for (const std::string& folder : folders)
    if (::access((folder + kSoname).c_str(), R_OK) == 0) return folder + kSoname;
  return {};
}

const Loaded& Load() {
  static Loaded loaded;
  static std::once_flag once;
  std::call_once(once, [] {
    // Kept for the life of the process: streams and contexts may outlive any one caller.
    void* h = ::dlopen(kSoname, RTLD_NOW | RTLD_LOCAL);
    if (!h) {
      const char* why = ::dlerror();
      loaded.error = std::string(kSoname) + " could not be loaded" + (why ? ": " : ".") +
                     (why ? std::string(why) : std::string());
      return;
    }
    AvformatLibrary& l = loaded.library;
    std::string& e = loaded.error;
    bool ok = true;
    ok &= Resolve(h, "avformat_open_input", l.open_input, e);
    ok &= Resolve(h, "avformat_find_stream_info", l.find_stream_info, e);
    ok &= Resolve(h, "avformat_close_input", l.close_input, e);
    ok &= Resolve(h, "av_read_frame", l.read_frame, e);
    ok &= Resolve(h, "avformat_alloc_output_context2", l.alloc_output_context2, e);
    ok &= Resolve(h, "avformat_new_stream", l.new_stream, e);
    ok &= Resolve(h, "avformat_write_header", l.write_header, e);
    ok &= Resolve(h, "av_write_frame", l.write_frame, e);
    ok &= Resolve(h, "av_write_trailer", l.write_trailer, e);
    ok &= Resolve(h, "avformat_free_context", l.free_context, e);
    ok &= Resolve(h, "avio_alloc_context", l.io_alloc_context, e);
    ok &= Resolve(h, "avio_context_free", l.io_context_free, e);
    ok &= Resolve(h, "avio_flush", l.io_flush, e);
    ok &= Resolve(h, "av_codec_get_id", l.codec_get_id, e);
    ok &= Resolve(h, "av_codec_get_tag", l.codec_get_tag, e);
    ok &= Resolve(h, "avformat_get_mov_video_tags", l.get_mov_video_tags, e);
    ok &= Resolve(h, "avformat_get_mov_audio_tags", l.get_mov_audio_tags, e);
    loaded.ok = ok;
  });
  return loaded;
}

}  // namespace

const AvformatLibrary* Avformat() {
  const Loaded& l = Load();
  return l.ok ? &l.library : nullptr;
}

std::string AvformatError() {
  return Load().error;
}

bool AvformatInstalled() {
  const std::string file = LibraryFile();
  return file.empty() ? Avformat() != nullptr : DefinesEntryPoints(file);
}

namespace {
AVCodecID MovCodecId(const AVCodecTag* (*table)(), uint32_t code) {
  const AVCodecTag* const tags[] = {table(), nullptr};
  // The tables hold the four characters least significant first.
  const unsigned tag = MKTAG(char(code >> 24), char(code >> 16), char(code >> 8), char(code));
  return Avformat()->codec_get_id(tags, tag);
}
}  // namespace

AVCodecID MovVideoCodecId(uint32_t code) {
  const AvformatLibrary* l = Avformat();
  return l ? MovCodecId(l->get_mov_video_tags, code) : AV_CODEC_ID_NONE;
}

AVCodecID MovAudioCodecId(uint32_t code) {
  const AvformatLibrary* l = Avformat();
  return l ? MovCodecId(l->get_mov_audio_tags, code) : AV_CODEC_ID_NONE;
}

}  // namespace platform
