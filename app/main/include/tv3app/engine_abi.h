// What the program sees of the conversion engine's module: its entry points, error record
// and notification codes, laid out as the engine's own headers have them (vntkrnl/), so the
// binding and its tests build without the engine's target. The job manager itself is the
// engine's own interface.
#pragma once

#include <cstddef>
#include <cstdint>

#include "win/types.h"

class JobManager;

namespace tv3app {

// The engine's error record, filled by `GetErrorInfo`.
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

inline constexpr uint32_t VNT_EI_WARNING = 1u << 0;  // the operation completed with warnings
inline constexpr uint32_t VNT_EI_FATAL = 1u << 2;    // the program must end
inline constexpr uint32_t VNT_EI_NOTEXT = 1u << 24;  // the caller shows its own message

// Clears the flags and the first character of the three texts, as every caller does first.
inline void ClearErrorInfo(VNTErrorInfo* info) {
  info->flags = 0;
  info->message[0] = info->module[0] = info->moduleInfo[0] = 0;
}

// Notification codes carried in wParam of the registered message.
enum : uint32_t {
  VNT_MSG_CNV_FINISHED = 0x1001,
  VNT_MSG_CNV_USERSTOP = 0x1002,
  VNT_MSG_CNV_PROGRESS = 0x1003,
  VNT_MSG_CNV_PASS_START = 0x1004,
  VNT_MSG_CNV_INFOTEXT = 0x1005,
  VNT_MSG_CNV_STOPWITHERROR = 0x1006,
  VNT_MSG_CNV_APPCALLSTOPNOW = 0x100B,
  VNT_MSG_LOADING_TEXT = 0x100C,
  VNT_MSG_MESSAGEBOX = 0x100D,
  VNT_MSG_CONVERSION_WARNING = 0x100E,
  VNT_MSG_CONVERTLIST_CHANGED = 128036,
  VNT_MSG_CONVERTLIST_ADDED = 128037,
};

inline constexpr const char* kNotifyMessageName = "TV3STLMWMJN";
inline constexpr int kClientCodeMainProgram = 851;
inline constexpr int kStatusFailed = 2;
inline constexpr int kStatusSilent = 0x20005;  // a failure shown without a message

// Entry points, looked up by name.
extern "C" {
using CreateJobMgrProc = int (*)(JobManager** out, win::HWND notify, const char* message_name,
                                 int client_code);
using GetVNTErrorInfoProc = int (*)(int status, VNTErrorInfo* info);
using CompileConfigListProc = int (*)(void* property_list, int mode);
using DoKernelPropDialogProc = int (*)(win::HWND parent, int flags);
using Sample2BitmapProc = int (*)(uintptr_t sample, int32_t scroll_x, int32_t scroll_y,
                                  int32_t width, int32_t height, int32_t zoom, uintptr_t bitmap_out,
                                  uintptr_t pixel_aspect);
using ReleaseSampleMFCProc = int (*)(void* sample);
using GenericEntryProc = int (*)();
}

}  // namespace tv3app
