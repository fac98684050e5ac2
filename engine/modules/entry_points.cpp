// The engine module's nine entry points, found by name by the program and the export modules.
#include "avlog/avlog.h"
#include "engine_internal.h"
#include "job_manager_impl.h"
#include "sample_bitmap.h"
#include "shared_pictures.h"
#include "vntkrnl/shared_pictures.h"
#include "vntkrnl/vntkrnl.h"

using namespace vntkrnl;

namespace {

// A job manager that notifies a window or a handler, set before the plug-ins load so the
// loading texts reach it.
int MakeJobManager(JobManager** out, win::HWND window, const char* message_name,
                   CBaseClass* handler, int client_code) {
  if (!out) return SetError(VNT_E_BAD_ARGUMENT, "No place for the job manager was given.");
  // The FFmpeg libraries' messages stay off the host's standard error, whoever loaded us.
  avlog::Take();
  auto* jm = new detail::JobManagerImpl(client_code);
  jm->SetNotifyWindow(window, message_name);
  if (handler) jm->SetMessageHandler(handler);
  // The program's splash shows what is being loaded; null ends the texts.
  PluginRegistry::Get().EnsureLoaded([jm](const std::string& text) {
    if (text.empty())
      jm->GetNotifier().Notify(VNT_MSG_LOADING_TEXT, 0);
    else
      jm->GetNotifier().NotifyText(VNT_MSG_LOADING_TEXT, text);
  });
  *out = jm;
  return 0;
}

}  // namespace

extern "C" {

int CreateJobMgr(JobManager** out, win::HWND window, const char* message_name, int client_code) {
  return MakeJobManager(out, window, message_name, nullptr, client_code);
}

int CreateClientJobMgr(JobManager** out, int client_code) {
  return MakeJobManager(out, nullptr, nullptr, nullptr, client_code);
}

int CreateCustomJobMgr(JobManager** out, CBaseClass* handler, int client_code) {
  return MakeJobManager(out, nullptr, nullptr, handler, client_code);
}

int GetVNTErrorInfo(int status, VNTErrorInfo* out) {
  return GetError(status, out) ? 0 : VNT_FAILED;
}

int CompileConfigList(CVNTPropertyList* list, int mode) {
  if (!list || mode < 0 || mode > 3)
    return SetError(VNT_E_BAD_ARGUMENT, "The property list or its mode is not valid.");
  // The list is read again from its plug-in, which may have added, removed or refilled items
  // since it was handed out; rows already built on it keep their properties. Rows are picked
  // by IsBasic and IsAdvanced, so one list serves every mode. A list that is not the engine's
  // is left as it is.
  int status = 0;
  if (!detail::PropertySet::WithListOwner(
          list, [](detail::PropertySet& set, void*) { return set.Rebuild(); }, nullptr, &status))
    return 0;
  return status == 0 ? 0
                     : SetError(VNT_FAILED,
                                "The settings could not be read again from their "
                                "plug-in.");
}

int DoKernelPropDialog(win::HWND parent, int) {
  return detail::ShowSettingsDialog(parent);
}

int Sample2Bitmap(uintptr_t sample, int32_t scroll_x, int32_t scroll_y, int32_t width,
                  int32_t height, int32_t zoom, uintptr_t bitmap_out, uintptr_t aspect) {
  return detail::SampleToBitmap(reinterpret_cast<const TPISample*>(sample), scroll_x, scroll_y,
                                width, height, zoom, reinterpret_cast<win::HBITMAP*>(bitmap_out),
                                reinterpret_cast<const int32_t*>(aspect));
}

int ReleaseSampleMFC(TPISample* sample) {
  return PluginRegistry::Get().Release(sample) ? 0 : VNT_FAILED;
}

int AllocateSampleMFC(TPISample** out, const TPIStreamFormat* format) {
  if (!out) return VNT_FAILED;
  *out = PluginRegistry::Get().Allocate(format);
  return *out ? 0 : SetError(VNT_FAILED, "No sample of that format can be made.");
}

__attribute__((visibility("default"))) int VNTUseSharedPictures(int on) {
  detail::SetSharedPictures(on != 0);
  return 0;
}

__attribute__((visibility("default"))) int VNTLocateSharedPicture(const void* bytes,
                                                                  uint64_t* serial,
                                                                  uint64_t* offset,
                                                                  uint64_t* size) {
  if (!bytes || !serial || !offset || !size) return 0;
  return detail::LocateSharedPicture(bytes, serial, offset, size) ? 1 : 0;
}

}  // extern "C"
