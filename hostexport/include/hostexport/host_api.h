// The host editing application's compile-module interface as the export modules use it: the
// records the host hands over and the functions it offers. Records that carry pointers take
// the native layout (a 32-bit host's pointer slots are pointer-sized here, in their order);
// records of plain values keep their byte offsets.
#pragma once

#include <cstddef>
#include <cstdint>

#include "win/types.h"

namespace hostexport {

using HostValueQueryFn = int (*)(int selector);
using HostMainWindowFn = win::HWND (*)();
// position, count (in 1, out positions consumed), byte count out, 0, data handle out, compile
// reference: 0 on success.
using HostAudioFetchFn = int (*)(int position, int* count, unsigned* bytes, int zero,
                                 char*** handle, uintptr_t compile_ref);
// frame number, data out, row bytes out, frame information out, 0, compile reference.
using HostFrameFetchFn = int (*)(int frame, void** data, int* row_bytes, void* frame_info, int zero,
                                 uintptr_t compile_ref);
using HostRenderSetupFn = int (*)(void* settings, void* further, int first_frame, int end_frame,
                                  uintptr_t compile_ref);
using HostFirstMarkerFn = int (*)(uintptr_t timeline_ref);
using HostNextMarkerFn = int (*)(uintptr_t timeline_ref, int marker);
using HostMarkerValueFn = int (*)(int marker, int which, int* position);

struct HostAudioFuncs {
  HostAudioFetchFn get_audio;
};

struct HostVideoFuncs {
  HostFrameFetchFn get_frame;
  void* reserved[7];
  HostRenderSetupFn render_setup;
};

struct HostRenderTable {
  void* reserved;
  HostAudioFuncs* audio;
  HostVideoFuncs* video;
};

struct HostWindowFuncs {
  void* reserved;
  HostMainWindowFn main_window;
};

struct HostMarkerFuncs {
  void* reserved[4];
  HostFirstMarkerFn first;
  HostNextMarkerFn next;
  HostMarkerValueFn value;
};

struct HostUtilTable {
  void* reserved[2];
  HostWindowFuncs* window;
  void* reserved3;
  HostValueQueryFn query;
  HostMarkerFuncs* markers;
};

// Second argument of every entry call.
struct HostStdParams {
  int32_t version;
  HostRenderTable* render;
  HostUtilTable* util;
};

inline constexpr size_t kOutputSettingsSize = 609;
inline constexpr size_t kFurtherSettingsSize = 21;
inline constexpr size_t kFolderTextSize = 268;

// Third argument of the compile selector.
struct HostCompileRecord {
  uint8_t head[8];
  uint8_t output_settings[kOutputSettingsSize];  // the first 32-bit value is the video switch
  uint8_t further_settings[kFurtherSettingsSize];
  uint8_t gap[6];
  char folder_text[kFolderTextSize];  // receives the folder when the compile ends
  uintptr_t compile_ref;
  uintptr_t timeline_ref;
};
static_assert(offsetof(HostCompileRecord, output_settings) == 8);
static_assert(offsetof(HostCompileRecord, further_settings) == 617);
static_assert(offsetof(HostCompileRecord, folder_text) == 644);
static_assert(offsetof(HostCompileRecord, compile_ref) == 912);

// Fourth argument of the compile selector, host ticks.
struct HostRange {
  int32_t start;
  int32_t end;
};

#pragma pack(push, 1)
// Third argument of selector 0.
struct HostStartupRecord {
  int32_t reserved0;
  char code1[4];
  char code2[4];
  int32_t v12, v16, v20, v24, v28, v32, v36;
  char module_name[256];
  int32_t v296, v300, v304;
};
#pragma pack(pop)
static_assert(offsetof(HostStartupRecord, module_name) == 40);
static_assert(offsetof(HostStartupRecord, v296) == 296);
static_assert(offsetof(HostStartupRecord, v304) == 304);

// Third argument of selector 15.
inline constexpr size_t kFolderRecordText = 636;
inline constexpr size_t kFolderRecordTextSize = 260;

// Selectors of the entry and results of a compile.
inline constexpr int kSelectorStartup = 0;
inline constexpr int kSelectorCompile = 11;
inline constexpr int kSelectorFolder = 15;
inline constexpr int kCompileOk = 0;
inline constexpr int kCompileFailed = 2;
inline constexpr int kCompileJobFailed = 4;
inline constexpr int kCompileUnavailable = 9;

// Value-query selectors.
inline constexpr int kQueryWidth = 1;
inline constexpr int kQueryHeight = 2;
inline constexpr int kQueryFields = 6;
inline constexpr int kQueryStereo = 8;
inline constexpr int kQuery16Bit = 9;
inline constexpr int kQuerySampleRate = 10;
inline constexpr int kQueryTicksPerFrame = 11;
inline constexpr int kQueryTimeBase = 12;
inline constexpr int kQueryAspectNum = 21;
inline constexpr int kQueryAspectDen = 22;

using CompileEntryFn = int (*)(int selector, HostStdParams* params, uintptr_t param1,
                               uintptr_t param2);

}  // namespace hostexport

// The module's one export.
extern "C" int xCompileEntry(int selector, hostexport::HostStdParams* params, uintptr_t param1,
                             uintptr_t param2);
