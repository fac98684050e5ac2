// What the program sees of the conversion engine's module: its entry points as the binding
// calls them, and the engine's own error record and notification codes (vntkrnl/) under the
// names the program uses.
#pragma once

#include <cstddef>
#include <cstdint>

#include "vntkrnl/messages.h"
#include "vntkrnl/records.h"
#include "vntkrnl/vntkrnl.h"
#include "win/types.h"

class JobManager;

namespace tv3app {

// The engine's error record and flags, filled by `GetErrorInfo`: the engine's own.
using ::VNT_EI_FATAL;
using ::VNT_EI_NOTEXT;
using ::VNT_EI_WARNING;
using ::VNTErrorInfo;

// Clears the flags and the first character of the three texts, as every caller does first.
inline void ClearErrorInfo(VNTErrorInfo* info) {
  info->flags = 0;
  info->message[0] = info->module[0] = info->moduleInfo[0] = 0;
}

// Notification codes carried in wParam of the registered message: the engine's own.
using ::VNT_MSG_CNV_APPCALLSTOPNOW;
using ::VNT_MSG_CNV_FINISHED;
using ::VNT_MSG_CNV_INFOTEXT;
using ::VNT_MSG_CNV_PASS_START;
using ::VNT_MSG_CNV_PROGRESS;
using ::VNT_MSG_CNV_STOPWITHERROR;
using ::VNT_MSG_CNV_USERSTOP;
using ::VNT_MSG_CONVERSION_WARNING;
using ::VNT_MSG_CONVERTLIST_ADDED;
using ::VNT_MSG_CONVERTLIST_CHANGED;
using ::VNT_MSG_LOADING_TEXT;
using ::VNT_MSG_MESSAGEBOX;

inline constexpr const char* kNotifyMessageName = VNT_NOTIFY_MESSAGE_NAME;
inline constexpr int kClientCodeMainProgram = VNT_CLIENT_PROGRAM;
inline constexpr int kStatusFailed = VNT_FAILED;
inline constexpr int kStatusSilent = VNT_E_SILENT;  // a failure shown without a message

// Entry points, looked up by name.
extern "C" {
using CreateJobMgrProc = int (*)(JobManager** out, win::HWND notify, const char* message_name,
                                 int client_code);
using GetVNTErrorInfoProc = int (*)(int status, VNTErrorInfo* info);
// The engine's own type: calling it through any other is undefined.
using CompileConfigListProc = ::VNTCompileConfigListFn;
using DoKernelPropDialogProc = int (*)(win::HWND parent, int flags);
using Sample2BitmapProc = int (*)(uintptr_t sample, int32_t scroll_x, int32_t scroll_y,
                                  int32_t width, int32_t height, int32_t zoom, uintptr_t bitmap_out,
                                  uintptr_t pixel_aspect);
using ReleaseSampleMFCProc = ::VNTReleaseSampleFn;
using GenericEntryProc = int (*)();
}

}  // namespace tv3app
