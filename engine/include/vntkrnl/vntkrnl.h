// The engine module's entry points, looked up by name after the module is loaded.
#pragma once

#include <cstdint>

#include "tpi/formats.h"
#include "vntkrnl/job_manager.h"
#include "vntkrnl/messages.h"
#include "vntkrnl/objects.h"
#include "vntkrnl/records.h"
#include "win/types.h"

// The engine module's file name beside the program.
constexpr const char* VNT_ENGINE_MODULE = "VNTKRNL.so";

// "CreateJobMgr": a job manager that notifies `window` with the registered message
// `message_name` (either may be null: no notifications until SetNotifyWindow/SetMessageHandler).
using VNTCreateJobMgrFn = int (*)(JobManager** out, win::HWND window, const char* message_name,
                                  int client_code);
// "CreateClientJobMgr": a job manager without notifications.
using VNTCreateClientJobMgrFn = int (*)(JobManager** out, int client_code);
// "CreateCustomJobMgr": a job manager that reports to a handler.
using VNTCreateCustomJobMgrFn = int (*)(JobManager** out, CBaseClass* handler, int client_code);
// "GetVNTErrorInfo": 0 when the record of the status was filled.
using VNTGetErrorInfoFn = int (*)(int status, VNTErrorInfo* out);
// "CompileConfigList": prepares a property list for display in mode 0..3.
using VNTCompileConfigListFn = int (*)(CVNTPropertyList* list, int mode);
// "DoKernelPropDialog".
using VNTDoKernelPropDialogFn = int (*)(win::HWND parent, int reserved);
// "Sample2Bitmap": sample, scroll x, scroll y, width, height, zoom, HBITMAP* out, pixel-aspect
// pair or null. Words that carry pointers are uintptr_t.
using VNTSample2BitmapFn = int (*)(uintptr_t sample, int32_t scroll_x, int32_t scroll_y,
                                   int32_t width, int32_t height, int32_t zoom,
                                   uintptr_t bitmap_out, uintptr_t pixel_aspect);
// "ReleaseSampleMFC" and "AllocateSampleMFC".
using VNTReleaseSampleFn = int (*)(TPISample* sample);
using VNTAllocateSampleFn = int (*)(TPISample** out, const TPIStreamFormat* format);

constexpr const char* kVNTEntryNames[9] = {
    "CreateJobMgr",    "CreateClientJobMgr", "CreateCustomJobMgr",
    "GetVNTErrorInfo", "CompileConfigList",  "DoKernelPropDialog",
    "Sample2Bitmap",   "ReleaseSampleMFC",   "AllocateSampleMFC"};
