// Records the engine exchanges with the program, the pages and the export modules. Records
// without pointers keep their exact bytes (they are zeroed, copied and read by offset by the
// callers); VNTConvertItem carries a pointer and stays inside the process.
#pragma once

#include <cstddef>
#include <cstdint>

#include "tpi/protocol.h"
#include "tpi/timecode.h"

class CVNTDstModule;

#pragma pack(push, 1)

// Flags of VNTErrorInfo.
constexpr uint32_t VNT_EI_WARNING = 0x1;       // completed, with warnings
constexpr uint32_t VNT_EI_FATAL = 0x4;         // the program must end
constexpr uint32_t VNT_EI_NOTEXT = 0x1000000;  // the caller shows its own message

struct VNTErrorInfo {
  uint32_t flags;
  char message[512];
  char module[256];
  char moduleInfo[256];
};
static_assert(sizeof(VNTErrorInfo) == 1028);
static_assert(offsetof(VNTErrorInfo, message) == 4);
static_assert(offsetof(VNTErrorInfo, module) == 516);
static_assert(offsetof(VNTErrorInfo, moduleInfo) == 772);

// Capability bits of VNTModuleInfo.
constexpr uint32_t VNT_MI_HAS_VIDEO = 1u << 1;
constexpr uint32_t VNT_MI_HAS_AUDIO = 1u << 2;
constexpr uint32_t VNT_MI_INOUT_POINTS = 0x800000;
constexpr uint32_t VNT_MI_PLAYER_ONLY = 0x2000000;
constexpr uint32_t VNT_MI_POSITION_BUTTONS = 0x2;
constexpr uint32_t VNT_MI_PLAY_STOP = 0x8;

// A source's information, laid out as the source plug-ins' own record so it is copied whole.
struct VNTModuleInfo {
  int64_t duration;  // 27 MHz ticks
  TPITimeCode start_time_code;
  char file_name[260];
  char second_file_name[260];
  uint32_t flags;     // VNT_MI_HAS_*, VNT_MI_INOUT_POINTS, VNT_MI_PLAYER_ONLY
  uint32_t controls;  // VNT_MI_POSITION_BUTTONS, VNT_MI_PLAY_STOP
};
static_assert(sizeof(VNTModuleInfo) == 554);
static_assert(offsetof(VNTModuleInfo, flags) == 546);
static_assert(offsetof(VNTModuleInfo, controls) == 550);

// Flags and kinds of VNTPresetInfo.
constexpr uint32_t VNT_PRESET_OWN_FOLDER = 0x4;  // a template that records its target folders
constexpr uint32_t VNT_PRESET_FACTORY = 0x8;     // shipped or protected: never changed or deleted
constexpr uint32_t VNT_PRESET_KIND_TEMPLATE = 593;
constexpr uint32_t VNT_PRESET_KIND_TARGET = 594;
constexpr uint32_t VNT_PRESET_KIND_FILTER = 595;

// A template, target preset or filter preset. For filter presets `target_class` is the
// filter's class and the first engine word says whether it is a video (0) or audio (1) filter.
struct VNTPresetInfo {
  char name[260];
  char category[260];  // "\"-separated path
  char description[1024];
  TPIGuid target_class;
  TPIGuid template_id;  // the preset's own id (a droplet's identifier)
  uint32_t engine[3];
  uint32_t flags;  // VNT_PRESET_*
  uint32_t kind;   // VNT_PRESET_KIND_*
};
static_assert(sizeof(VNTPresetInfo) == 1596);
static_assert(offsetof(VNTPresetInfo, category) == 260);
static_assert(offsetof(VNTPresetInfo, description) == 520);
static_assert(offsetof(VNTPresetInfo, target_class) == 1544);
static_assert(offsetof(VNTPresetInfo, template_id) == 1560);
static_assert(offsetof(VNTPresetInfo, flags) == 1588);
static_assert(offsetof(VNTPresetInfo, kind) == 1592);

// The engine's time base: the duration of one frame as the plug-ins give it.
struct VNTTimeBase {
  FrameDuration duration;
};
static_assert(sizeof(VNTTimeBase) == 64);

struct VNTVideoFormat {
  int32_t stream;  // the caller presets -1
  uint32_t flags;
  int32_t width;
  int32_t height;
  int32_t aspect_num;
  int32_t aspect_den;
  uint32_t field_order;  // 1 bottom first, 2 top first, 3 progressive
  uint32_t pixel_type;
  int64_t frame_num;  // one frame lasts frame_num / frame_den ticks
  int64_t frame_den;
};
static_assert(offsetof(VNTVideoFormat, width) == 8);
static_assert(offsetof(VNTVideoFormat, height) == 12);

// The parameter block of the host-timeline source, kept as the export modules lay it out.
struct VNTHostSourceParams {
  uint8_t bytes[1028];
};
static_assert(sizeof(VNTHostSourceParams) == 1028);

#pragma pack(pop)

// One output file of the conversion. It never leaves the process (it travels as a message
// argument), so it keeps the native layout: the target pointer sits on its own alignment.
struct VNTConvertItem {
  int64_t duration_ticks;  // `frames` frames last this many 27 MHz ticks
  int64_t frames;
  uint8_t reserved[48];
  char path[256];
  uint32_t width;
  uint32_t height;
  uint32_t state;  // 0 while written, non-zero when complete
  CVNTDstModule* target;
};
static_assert(offsetof(VNTConvertItem, path) == 64);
static_assert(offsetof(VNTConvertItem, width) == 320);
static_assert(offsetof(VNTConvertItem, state) == 328);
static_assert(offsetof(VNTConvertItem, target) % alignof(CVNTDstModule*) == 0);

// The host-timeline source class of the export modules.
constexpr TPIGuid CLSID_HostTimelineSource = {
    0x1ACACAB9, 0x8A75, 0x474d, {0xAC, 0x00, 0x09, 0x7C, 0x28, 0x14, 0xE1, 0xC1}};

inline bool SameGuid(const TPIGuid& a, const TPIGuid& b) {
  if (a.Data1 != b.Data1 || a.Data2 != b.Data2 || a.Data3 != b.Data3) return false;
  for (int i = 0; i < 8; ++i)
    if (a.Data4[i] != b.Data4[i]) return false;
  return true;
}
