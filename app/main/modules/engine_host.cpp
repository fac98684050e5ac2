// Job-manager bindings of the start-up passes and the conversion control.
#include "tv3app/engine_host.h"

#include <cstring>
#include <vector>

#include "tv3app/message_output.h"
#include "tv3app/plugin_exchange.h"
#include "vntkrnl/vntkrnl.h"

namespace tv3app {

// Passes start-up and conversion requests on to the engine's job manager and brings its answers
// back in the program's own types. The start-up calls run their status through
// Messages().ReportStatus, while the conversion calls hand the engine's result back unreported.
// JobErrorInfo copies the engine's error record over the program's one byte by byte, so the two
// sizes must stay equal.
static_assert(sizeof(::VNTErrorInfo) == sizeof(tv3app::VNTErrorInfo));

namespace {

TPIGuid ToTpi(const platform::Guid& g) {
  TPIGuid t;
  t.Data1 = g.data1;
  t.Data2 = g.data2;
  t.Data3 = g.data3;
  memcpy(t.Data4, g.data4, 8);
  return t;
}

}  // namespace

// Gives false, with info left untouched, when there is no manager or the engine has no details for
// the status.
bool JobErrorInfo(JobManager* jm, int status, VNTErrorInfo* info) {
  if (!jm) return false;
  ::VNTErrorInfo e;
  memset(&e, 0, sizeof(e));
  if (jm->GetErrorInfo(status, &e) != 0) return false;
  memcpy(info, &e, sizeof(e));
  // Ends the three texts by force, so a field filled to its last byte still reads as a C string.
  info->message[sizeof(info->message) - 1] = 0;
  info->module[sizeof(info->module) - 1] = 0;
  info->moduleInfo[sizeof(info->moduleInfo) - 1] = 0;
  return true;
}

bool JobManagerHost::OpenProject(const std::string& path) {
  if (!jm_) return false;
  int status = jm_->OpenProject(path.c_str());
  if (status != 0) {
    VNTErrorInfo info;
    ClearErrorInfo(&info);
    // A status flagged as a warning still counts as an opened project; it is reported either way,
    // but only a real error leaves project_path_ unchanged.
    bool warnings = JobErrorInfo(jm_, status, &info) && (info.flags & VNT_EI_WARNING);
    Messages().ReportStatus(status);
    if (!warnings) return false;
  }
  project_path_ = path;
  return true;
}

int JobManagerHost::AddSourceFile(const std::string& path) {
  CVNTSrcModule* source = nullptr;
  return Messages().ReportStatus(jm_->AddSourceFile(path.c_str(), &source, nullptr, 0));
}

int JobManagerHost::SetDefaultTargetDir(const std::string& path) {
  return Messages().ReportStatus(jm_->SetDefaultTargetDir(path.c_str()));
}

int JobManagerHost::AddPluginSource(const platform::Guid& class_id, const std::string& mapping) {
  std::vector<uint8_t> params;
  // Unreadable parameters give kStatusFailed without any report.
  if (!ReadHostParameters(mapping, &params)) return kStatusFailed;
  // The engine reads a whole parameter block: never less than that, zero-filled.
  if (params.size() < sizeof(VNTHostSourceParams) + 1)
    params.resize(sizeof(VNTHostSourceParams) + 1);
  return Messages().ReportStatus(jm_->AddSourceModule(ToTpi(class_id), params.data(), nullptr, 0));
}

int JobManagerHost::LoadDroplet(const platform::Guid& class_id) {
  return Messages().ReportStatus(jm_->LoadDroplet(ToTpi(class_id)));
}

int JobManagerConversion::StartConversion(bool auto_start) {
  return jm_->StartConversion(auto_start ? 1 : 0);
}
int JobManagerConversion::StopConversion(int mode) {
  return jm_->StopConversion(mode);
}
int JobManagerConversion::PauseConversion() {
  return jm_->PauseConversion();
}
int JobManagerConversion::ResumeConversion() {
  return jm_->ResumeConversion();
}
int64_t JobManagerConversion::GetJobLength() {
  return jm_->GetJobLength();
}
std::vector<ConversionEngine::ItemState> JobManagerConversion::ConvertItems() {
  std::vector<ItemState> items;
  // Walks up from index 0 until the engine returns no item. The path is measured within its array,
  // since it may fill it without a closing NUL.
  for (int i = 0; const ::VNTConvertItem* item = jm_->GetConvertItem(i); ++i)
    items.push_back(
        {std::string(item->path, strnlen(item->path, sizeof item->path)), item->state != 0});
  return items;
}

}  // namespace tv3app
