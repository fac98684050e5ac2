// A stand-in engine module for the binding's tests: exports the entry points by name and
// answers with fixed, recognisable values. The partial build lacks "CreateJobMgr" and
// "GetVNTErrorInfo".
#include <cstdio>
#include <cstring>

#include "tv3app/engine_abi.h"

using tv3app::VNTErrorInfo;

#if !defined(FAKE_ENGINE_PARTIAL)
namespace {
// Only its address matters: CreateJobMgr hands it out as the JobManager pointer, which must not be
// dereferenced because just an int lies behind it.
int g_job_manager_storage;
}
#endif

extern "C" {

#if !defined(FAKE_ENGINE_PARTIAL)
__attribute__((visibility("default"))) int CreateJobMgr(JobManager** out, win::HWND,
                                                        const char* message_name, int client_code) {
  // A null pointer or another message name answers 7, a wrong client code 8, so a caller can tell
  // which check failed; *out stays untouched in both cases.
  if (!out || !message_name || strcmp(message_name, "TV3STLMWMJN") != 0) return 7;
  if (client_code != 851) return 8;
  *out = reinterpret_cast<JobManager*>(&g_job_manager_storage);
  return 0;
}

__attribute__((visibility("default"))) int GetVNTErrorInfo(int status, VNTErrorInfo* info) {
  // Status 99 makes the lookup itself fail with 2 and leaves info unfilled.
  if (!info || status == 99) return 2;
  // Status 55 sets the no-text flag, yet the message below is still written.
  info->flags = status == 55 ? tv3app::VNT_EI_NOTEXT : 0;
  snprintf(info->message, sizeof(info->message), "fake engine error %d", status);
  snprintf(info->module, sizeof(info->module), "FAKE.tpi");
  info->moduleInfo[0] = 0;
  return 0;
}
#endif

__attribute__((visibility("default"))) int CreateClientJobMgr() {
  return 0;
}
__attribute__((visibility("default"))) int CreateCustomJobMgr() {
  return 0;
}
__attribute__((visibility("default"))) int CompileConfigList(CVNTPropertyList*, int mode) {
  // Mode 2, for example, answers 42, which shows that the argument arrived.
  return 40 + mode;
}
__attribute__((visibility("default"))) int DoKernelPropDialog(win::HWND, int) {
  return 17;
}
__attribute__((visibility("default"))) int Sample2Bitmap(uintptr_t, int32_t x, int32_t y, int32_t w,
                                                         int32_t h, int32_t, uintptr_t, uintptr_t) {
  return x + y + w + h;
}
__attribute__((visibility("default"))) int ReleaseSampleMFC(TPISample* sample) {
  return sample ? 0 : 3;
}
__attribute__((visibility("default"))) int AllocateSampleMFC() {
  return 0;
}
}
