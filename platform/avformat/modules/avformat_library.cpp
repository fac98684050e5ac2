/*
 * Opens libavformat once per process and fills a table of function pointers from it. Load() does
 * the work under a once flag and keeps the outcome, good or bad; Avformat() hands out the table
 * only if every entry was resolved, and AvformatError() returns the stored message.
 * AvformatInstalled() avoids that load when it finds the file on disk. The QuickTime lookups go
 * through the same table, turning a code into the library's tag order before searching.
 */
#include "platform/avformat_library.h"

#include <dlfcn.h>

#include <iterator>
#include <mutex>

#include "library_file.h"
#include "platform/lazy_library.h"

namespace platform {
namespace {

// The major version the headers describe: another one has another interface.
constexpr const char kSoname[] = "libavformat.so." AV_STRINGIFY(LIBAVFORMAT_VERSION_MAJOR);

// The outcome of the single load attempt. The table may be partly filled when ok is false, so ok
// must be checked before any pointer is used.
struct Loaded {
  AvformatLibrary library{};
  bool ok = false;
  std::string error;
};

// F is deduced from the table field, which gives the cast its type; the name and the field must be
// matched by hand.
template <typename F>
bool Resolve(void* handle, const char* name, F& out, std::string& error) {
  out = reinterpret_cast<F>(::dlsym(handle, name));
  // Keeps only the first message, so later missing entries don't overwrite it.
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

// Threads that arrive during the first call wait in call_once until it finishes, and the result is
// only read afterwards. A failed attempt counts as done and is not repeated.
const Loaded& Load() {
  static Loaded loaded;
  static std::once_flag once;
  std::call_once(once, [] {
    void* h = OpenLibrary(kSoname, &loaded.error);
    // Leaves ok false and every pointer null, with the message to OpenLibrary.
    if (!h) return;
    AvformatLibrary& l = loaded.library;
    std::string& e = loaded.error;
    bool ok = true;
    // Using &= means each entry is tried even after a miss, and ok can't turn true again. A new
    // entry needs a field in AvformatLibrary, a line here and its name in kEntryPoints, or
    // AvformatInstalled() would not check for it.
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

// The table has static storage: callers may keep the pointer and must not free it.
const AvformatLibrary* Avformat() {
  const Loaded& l = Load();
  return l.ok ? &l.library : nullptr;
}

std::string AvformatError() {
  return Load().error;
}

bool AvformatInstalled() {
  const std::string file = detail::LibraryFile(kSoname);
  return file.empty() ? Avformat() != nullptr
                      : detail::DefinesEntryPoints(file, kEntryPoints, std::size(kEntryPoints));
}

namespace {
// Requires a loaded library, which both callers check first. For 'avc1', code is 0x61766331 and
// tag becomes 0x31637661, with 'a' in the lowest byte.
AVCodecID MovCodecId(const AVCodecTag* (*table)(), uint32_t code) {
  // av_codec_get_id takes a list of tables ended by null, hence the second element.
  const AVCodecTag* const tags[] = {table(), nullptr};
  // The tables hold the four characters least significant first.
  const unsigned tag = MKTAG(char(code >> 24), char(code >> 16), char(code >> 8), char(code));
  return Avformat()->codec_get_id(tags, tag);
}
}  // namespace

AVCodecID MovVideoCodecId(uint32_t code) {
  const AvformatLibrary* l = Avformat();
  // The check comes before the field is read, and also covers the unchecked Avformat() call in
  // MovCodecId.
  return l ? MovCodecId(l->get_mov_video_tags, code) : AV_CODEC_ID_NONE;
}

AVCodecID MovAudioCodecId(uint32_t code) {
  const AvformatLibrary* l = Avformat();
  return l ? MovCodecId(l->get_mov_audio_tags, code) : AV_CODEC_ID_NONE;
}

}  // namespace platform
