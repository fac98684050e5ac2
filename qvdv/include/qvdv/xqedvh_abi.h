// What crosses the boundary between the DV callers (the DV parser, the QuickTime import's DV
// decoder, the grid workers) and the DV codec module: the call types, the status word, the
// multi-threaded context and the one table that maps each decorated export name to the symbol
// the module really exports. Shared by the callers and the module, so they can never disagree.
//
// Every word is pointer-sized. Besides the six words of the decode call, our calls carry the
// number of frame bytes present and the size of the destination, so the module never reads past
// the frame it was given nor writes past the buffer it was handed.
#pragma once

#include <cstddef>
#include <cstdint>

namespace qvdv {

// The decode call: flags (the status word, or the information mode), frame address,
// destination address, destination row bytes, bytes per pixel, output format code, bytes of the
// frame present, destination size. Answers a status word.
using XqedvhDecodeFn = uint32_t (*)(uintptr_t flags, uintptr_t frame, uintptr_t destination,
                                    uintptr_t row_bytes, uintptr_t bytes_per_pixel,
                                    uintptr_t format_code, uintptr_t frame_bytes,
                                    uintptr_t destination_size);
// The one-word calls of the multi-threaded interface: init takes the thread count and answers
// the context address; decode and deinit take the context.
using XqedvhContextFn = uintptr_t (*)(uintptr_t argument);

// Information mode: the destination word points at two int32 (width, height), the sixth word
// (format code) at an int32 that receives the size of one compressed frame.
inline constexpr uintptr_t kXqedvhInfoMode = 0x60000000u;
// The format query of the grid's DV decompressor: the same words and answer as the
// information mode.
inline constexpr uintptr_t kXqedvhFormatQuery = 0x40000000u;

// Status word of the information call.
inline constexpr uint32_t kXqedvhNotRecognised = 0x80000000u;  // whole word
inline constexpr uint32_t kXqedvhFormatMask = 0x3Fu;           // 17, 18, 32, 50, 51, 52-54
inline constexpr uint32_t kXqedvhSystem525 = 0x40u;
inline constexpr uint32_t kXqedvhSystem625 = 0x80u;
inline constexpr uint32_t kXqedvhTopFieldFirst = 0x100u;
inline constexpr uint32_t kXqedvhWide = 0x400u;

// Answers of a decode call: 0 when the picture was written.
inline constexpr uint32_t kXqedvhOk = 0;
inline constexpr uint32_t kXqedvhShortFrame = 0x80000001u;      // fewer bytes than the frame needs
inline constexpr uint32_t kXqedvhBadDestination = 0x80000002u;  // size or layout does not fit
inline constexpr uint32_t kXqedvhDecodeFailed = 0x80000003u;
inline constexpr uint32_t kXqedvhBadFormat = 0x80000004u;  // output format code unknown

// Output format codes.
inline constexpr uintptr_t kXqedvhYuv422 = 0;  // Y0 Cb Y1 Cr, 2 bytes per pixel
inline constexpr uintptr_t kXqedvhBgra = 5;    // B G R A, 4 bytes per pixel

// The largest compressed DV frame (DVCPRO HD, 625/50).
inline constexpr uint32_t kXqedvhMaxFrameSize = 576000;

// The multi-threaded context: the caller writes the eight decode words before each decode
// call; the module answers in `status`. Native layout: it never leaves the process. The module
// keeps its own state after these words.
struct XqedvhContext {
  uintptr_t words[8] = {};
  uint32_t status = 0;
};

// The eight exports, in the callers' order: decorated name and the symbol bound for it.
struct XqedvhExportName {
  const char* decorated;
  const char* symbol;
};
inline constexpr std::size_t kXqedvhExportCount = 8;
inline constexpr XqedvhExportName kXqedvhExports[kXqedvhExportCount] = {
    {"_dv_decode@24", "xqedvh_dv_decode"},
    {"_dv_encode@24", "xqedvh_dv_encode"},
    {"_mtdv_init_decode@4", "xqedvh_mtdv_init_decode"},
    {"_mtdv_init_encode@4", "xqedvh_mtdv_init_encode"},
    {"_mtdv_deinit_decode@4", "xqedvh_mtdv_deinit_decode"},
    {"_mtdv_deinit_encode@4", "xqedvh_mtdv_deinit_encode"},
    {"_mtdv_decode@4", "xqedvh_mtdv_decode"},
    {"_mtdv_encode@4", "xqedvh_mtdv_encode"},
};

// The symbol bound for a decorated name; null for a name outside the table.
inline const char* XqedvhSymbolName(const char* decorated) {
  for (const XqedvhExportName& e : kXqedvhExports) {
    const char* a = e.decorated;
    const char* b = decorated;
    while (*a && *a == *b) ++a, ++b;
    if (*a == *b) return e.symbol;
  }
  return nullptr;
}

}  // namespace qvdv
