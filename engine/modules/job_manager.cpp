// The job manager: the job's sources and targets, error records, notification routing and the
// operations the engine does not offer yet (they answer VNT_E_NOT_AVAILABLE with a record).
#include <algorithm>
#include <cstring>

#include "job_manager_impl.h"
#include "platform/strings.h"
#include "win/window.h"

namespace vntkrnl::detail {

namespace {
#define VNT_NA(name) return NotAvailable(name)

std::string Extension(const std::string& path) {
  size_t slash = path.find_last_of("/\\");
  size_t dot = path.rfind('.');
  if (dot == std::string::npos || (slash != std::string::npos && dot < slash)) return {};
  return platform::ToLowerAscii(path.substr(dot + 1));
}

void CopyText(char* out, size_t size, const std::string& text) {
  if (!out || size == 0) return;
  size_t n = std::min(text.size(), size - 1);
  std::memcpy(out, text.data(), n);
  out[n] = 0;
}

std::string PluginErrorText(const Plugin* p, uintptr_t instance, int code) {
  TPIErrorInfo info{};
  if (!instance || p->Execute(instance, TPI_CMD_GET_ERROR_INFO, static_cast<uintptr_t>(code),
                              reinterpret_cast<uintptr_t>(&info)) != 0)
    return {};
  return std::string(info.text, strnlen(info.text, sizeof info.text));
}
}  // namespace

// ---- sources

SourceModule::SourceModule(const Plugin* plugin, uintptr_t instance, std::string path)
    : plugin_(plugin), instance_(instance), path_(std::move(path)) {}

SourceModule::~SourceModule() {
  if (instance_ && plugin_) plugin_->Execute(instance_, TPI_CMD_DESTROY_INSTANCE);
}

std::unique_ptr<SourceModule> SourceModule::HostTimeline(const VNTHostSourceParams& params) {
  // Layout of the block: video and audio stream formats (kind -1 when absent), the duration in
  // ticks as two 32-bit halves, then the title, event and shared-memory names.
  const uint8_t* b = params.bytes;
  char title[261] = {};
  std::memcpy(title, b + 248, 260);
  auto s = std::make_unique<SourceModule>(nullptr, 0, std::string(title));
  for (int kind : {0, 1}) {
    std::memcpy(&s->formats_[kind], b + 120 * kind, sizeof(TPIStreamFormat));
    int32_t k;
    std::memcpy(&k, b + 120 * kind, sizeof k);
    s->has_[kind] = k == kind;
  }
  uint32_t low, high;
  std::memcpy(&low, b + 240, 4);
  std::memcpy(&high, b + 244, 4);
  s->info_.duration = static_cast<int64_t>(uint64_t{high} << 32 | low);
  s->info_.flags =
      (s->has_[0] ? TPISourceInfo::kHasVideo : 0u) | (s->has_[1] ? TPISourceInfo::kHasAudio : 0u);
  return s;
}

int SourceModule::Open() {
  if (!plugin_) return VNT_FAILED;
  int r =
      plugin_->Execute(instance_, TPI_CMD_OPEN_SOURCE, reinterpret_cast<uintptr_t>(path_.c_str()));
  if (r != 0) return r;
  r = plugin_->Execute(instance_, TPI_CMD_GET_SOURCE_INFO, 0, reinterpret_cast<uintptr_t>(&info_));
  if (r != 0) return r;
  for (int kind : {0, 1}) {
    TPIStreamFormat& f = formats_[kind];
    f.Init(kind);
    has_[kind] = plugin_->Execute(instance_, TPI_CMD_GET_OUTPUT_FORMAT, 0,
                                  reinterpret_cast<uintptr_t>(&f)) == 0;
  }
  return 0;
}

int SourceModule::GetInfo(VNTModuleInfo* out, int) {
  if (!out) return VNT_FAILED;
  static_assert(sizeof(VNTModuleInfo) == sizeof(TPISourceInfo));
  std::memcpy(out, &info_, sizeof *out);
  CopyText(out->file_name, sizeof out->file_name, path_);
  return 0;
}
int SourceModule::ValidateSettings(int* value) {
  if (value) *value = 0;
  return 0;
}
int SourceModule::GetName(char* buffer, int size) {
  if (!buffer || size <= 0) return VNT_FAILED;
  CopyText(buffer, static_cast<size_t>(size), path_);
  return 0;
}
win::BOOL SourceModule::HasStream(int kind) {
  return (kind == 0 || kind == 1) && has_[kind];
}
win::BOOL SourceModule::HasDuration() {
  return info_.duration > 0;
}
int64_t SourceModule::GetDuration() {
  return info_.duration;
}
int SourceModule::GetFrameCount() {
  const FrameDuration& d = formats_[0].video.duration;
  if (!has_[0] || !d.IsSet() || d.Num() <= 0) return 0;
  return static_cast<int>(info_.duration * d.Den() / d.Num());
}
VNTTimeBase* SourceModule::GetTimeBase(VNTTimeBase* out) {
  if (!out) return out;
  if (has_[0]) {
    out->duration = formats_[0].video.duration;
  } else {
    out->duration.Clear();
    out->duration.Set(1080000, 1);  // 25 frames per second for sound-only sources
  }
  return out;
}
int SourceModule::GetVideoFormat(int stream, VNTVideoFormat* out) {
  if (!out) return VNT_FAILED;
  if (stream > 0 || !has_[0]) return SetError(VNT_FAILED, path_ + " has no video stream.");
  const TPIVideoFormat& v = formats_[0].video;
  out->flags = v.flags;
  out->width = v.width;
  out->height = v.height;
  out->aspect_num = v.aspect_num;
  out->aspect_den = v.aspect_den;
  out->field_order = v.field_order;
  out->pixel_type = v.pixel_type;
  out->frame_num = v.duration.Num();
  out->frame_den = v.duration.Den();
  return 0;
}
int SourceModule::GetThumbnail(int, int, win::HBITMAP*, const int64_t*) {
  VNT_NA("Thumbnails");
}
win::BOOL SourceModule::CanPlay() {
  return FALSE;
}
int SourceModule::OpenPlayer(win::HWND, VNTPlayerHook*, void**) {
  VNT_NA("The player");
}
int SourceModule::SetPlayerWindow(win::HWND) {
  VNT_NA("The player");
}
int SourceModule::ClosePlayer() {
  return 0;
}
int SourceModule::Play(int64_t*) {
  VNT_NA("The player");
}
int SourceModule::Stop(int64_t*) {
  VNT_NA("The player");
}
int SourceModule::Seek(const int64_t*) {
  VNT_NA("The player");
}
int SourceModule::GetPosition(int64_t*) {
  VNT_NA("The player");
}
int SourceModule::GetPlaySpeed(int*) {
  VNT_NA("The player");
}
int SourceModule::SetPlaySpeed(int) {
  VNT_NA("The player");
}
int SourceModule::StepForward() {
  VNT_NA("The player");
}
int SourceModule::StepBackward() {
  VNT_NA("The player");
}
int64_t SourceModule::GetInPoint() {
  return in_;
}
int64_t SourceModule::GetOutPoint() {
  return out_;
}
int SourceModule::SetInPoint(int64_t time) {
  if (time < -1 || (time > info_.duration && info_.duration > 0))
    return SetError(VNT_E_BAD_ARGUMENT, "The in point lies outside the source.");
  in_ = time;
  return 0;
}
int SourceModule::SetOutPoint(int64_t time) {
  if (time < -1 || (time > info_.duration && info_.duration > 0))
    return SetError(VNT_E_BAD_ARGUMENT, "The out point lies outside the source.");
  out_ = time;
  return 0;
}
win::BOOL SourceModule::HasInPoint() {
  return in_ >= 0;
}
win::BOOL SourceModule::HasOutPoint() {
  return out_ >= 0;
}
int SourceModule::GetSegmentCount() {
  return 0;
}
int SourceModule::SelectSegment(int index) {
  return index == -1 ? 0 : NotAvailable("Segments");
}
int SourceModule::GetSelectedSegment() {
  return -1;
}
int SourceModule::DeleteSegment(int) {
  VNT_NA("Segments");
}
int SourceModule::MoveSegment(int, int) {
  VNT_NA("Segments");
}
int SourceModule::GetPropertyList(CVNTPropertyList** out) {
  if (!out) return VNT_FAILED;
  *out = nullptr;
  if (!plugin_) return SetError(VNT_FAILED, path_ + " has no settings.");
  if (properties_.Build() != 0)
    return SetError(VNT_FAILED, path_ + " has no settings.", plugin_->name);
  *out = properties_.List();
  return 0;
}
int SourceModule::ReleasePropertyList(CVNTPropertyList*) {
  return 0;
}
int SourceModule::GetErrorInfo(int status, VNTErrorInfo* out) {
  if (!plugin_) return VNT_FAILED;
  std::string text = PluginErrorText(plugin_, instance_, status);
  if (text.empty() || !out) return VNT_FAILED;
  *out = VNTErrorInfo{};
  CopyText(out->message, sizeof out->message, text);
  CopyText(out->module, sizeof out->module, plugin_->name);
  return 0;
}
int SourceModule::OpenAudio() {
  VNT_NA("Sound playback");
}
int SourceModule::CloseAudio() {
  return 0;
}
int SourceModule::PlayAudio(const int64_t*, const int64_t*) {
  VNT_NA("Sound playback");
}
int SourceModule::GetSample(int64_t time, TPISample** out) {
  if (!out) return SetError(VNT_E_BAD_ARGUMENT, "No place for the picture was given.");
  *out = nullptr;
  if (!has_[0]) return SetError(VNT_FAILED, path_ + " has no video stream.");
  if (!plugin_) return NotAvailable("Pictures of the host's timeline");
  int64_t t = time;
  TPISample* sample = nullptr;
  int r = plugin_->Execute(instance_, TPI_CMD_GET_FRAME, reinterpret_cast<uintptr_t>(&t),
                           reinterpret_cast<uintptr_t>(&sample));
  if (r != 0 || !sample) {
    if (sample) PluginRegistry::Get().Release(sample);
    std::string why = PluginErrorText(plugin_, instance_, r);
    return SetError(VNT_FAILED,
                    platform::Format("No picture of %s could be read at that time%s%s",
                                     path_.c_str(), why.empty() ? "." : ": ", why.c_str()),
                    plugin_->name);
  }
  *out = sample;  // the caller gives it back with ReleaseSampleMFC
  return 0;
}
int SourceModule::Release() {
  return 0;
}  // sources of the job belong to the job manager
int SourceModule::SetParam(int, void*) {
  VNT_NA("Source parameters");
}

// ---- targets

TargetModule::TargetModule(const Plugin* plugin, uintptr_t instance)
    : plugin_(plugin), instance_(instance) {}

TargetModule::~TargetModule() {
  if (instance_) plugin_->Execute(instance_, TPI_CMD_DESTROY_INSTANCE);
}

int TargetModule::QueryStream(int kind, int index, TPIStreamFormat* out) {
  if (!out || out->Init(kind) != 0) return VNT_FAILED;
  return plugin_->Execute(instance_, TPI_CMD_GET_INPUT_FORMAT, static_cast<uintptr_t>(index),
                          reinterpret_cast<uintptr_t>(out)) == 0
             ? 0
             : VNT_FAILED;
}
int TargetModule::GetStreamFormat(int kind, TPITargetStreamInfo* out) {
  if (!out) return VNT_FAILED;
  return plugin_->Execute(instance_, TPI_CMD_GET_TARGET_STREAM_INFO, static_cast<uintptr_t>(kind),
                          reinterpret_cast<uintptr_t>(out));
}
int TargetModule::GetDescription(VNTPresetInfo* out) {
  if (!out) return VNT_FAILED;
  CopyText(out->name, sizeof out->name, plugin_->name);
  CopyText(out->description, sizeof out->description, plugin_->description);
  out->target_class = plugin_->info.guid;
  out->template_id = plugin_->info.guid;
  return 0;
}
int TargetModule::ValidateSettings(int* out) {
  if (out) *out = 0;
  return 0;
}
int TargetModule::GetErrorInfo(int status, VNTErrorInfo* out) {
  std::string text = PluginErrorText(plugin_, instance_, status);
  if (text.empty() || !out) return VNT_FAILED;
  *out = VNTErrorInfo{};
  CopyText(out->message, sizeof out->message, text);
  CopyText(out->module, sizeof out->module, plugin_->name);
  return 0;
}
int TargetModule::GetIcon(win::HICON* out) {
  if (out) *out = nullptr;
  return 0;
}
int TargetModule::GetUpdatedPropertyList(CVNTPropertyList** out) {
  if (!out) return VNT_FAILED;
  *out = nullptr;
  if (properties_.Build() != 0)
    return SetError(VNT_FAILED, "The target has no settings.", plugin_->name);
  *out = properties_.List();
  return 0;
}
int TargetModule::ReleasePropertyList(CVNTPropertyList*) {
  return 0;
}
int TargetModule::GetOutputPath(char* buffer) {
  if (!buffer) return VNT_FAILED;
  CopyText(buffer, TPI_MAX_PATH, output_path_);
  return 0;
}
int TargetModule::SetOutputPath(const char* path) {
  if (!path || std::strlen(path) >= TPI_MAX_PATH)
    return SetError(VNT_E_BAD_ARGUMENT, "The output folder is missing or too long.");
  output_path_ = path;
  return 0;
}

// ---- job manager

JobManagerImpl::JobManagerImpl(int client_code) : client_code_(client_code) {}

JobManagerImpl::~JobManagerImpl() {
  conversion_.reset();  // its thread uses the sources and targets
  sources_.clear();
  targets_.clear();
}

int JobManagerImpl::GetErrorInfo(int status, VNTErrorInfo* out) {
  return GetError(status, out) ? 0 : VNT_FAILED;
}
int JobManagerImpl::SetErrorInfo(int status, const VNTErrorInfo* info) {
  if (!info) return VNT_FAILED;
  StoreError(status, *info);
  return 0;
}
int JobManagerImpl::ClearProject() {
  std::lock_guard<std::recursive_mutex> lock(job_mutex_);
  if (conversion_ && conversion_->Running())
    return SetError(VNT_E_BUSY, "The job cannot change while it is converted.");
  sources_.clear();
  targets_.clear();
  return 0;
}
win::BOOL JobManagerImpl::IsDropBoxSubmitBlocked() {
  return FALSE;
}
win::BOOL JobManagerImpl::CanQueueJobs() {
  return FALSE;
}
int JobManagerImpl::GetMacroGridInfo(void*) {
  VNT_NA("The render farm");
}
int JobManagerImpl::EndSourceSetup() {
  return 0;
}
int JobManagerImpl::SaveTemplate(const VNTPresetInfo*) {
  VNT_NA("Templates of the user");
}
int JobManagerImpl::SetNotifyWindow(win::HWND window, const char* message_name) {
  notifier_.SetWindow(window, message_name);
  return 0;
}
int JobManagerImpl::SetMessageHandler(CBaseClass* handler) {
  notifier_.SetHandler(handler);
  return 0;
}
int JobManagerImpl::SetOwnerWindow(win::HWND window) {
  owner_ = window;
  return 0;
}
int JobManagerImpl::SetSilent(win::BOOL silent) {
  notifier_.SetSilent(silent != FALSE);
  return 0;
}
int JobManagerImpl::GetSourceCount() {
  std::lock_guard<std::recursive_mutex> lock(job_mutex_);
  return static_cast<int>(sources_.size());
}
int JobManagerImpl::GetTemplateCount() {
  return static_cast<int>(PluginRegistry::Get().Destinations().size());
}
int JobManagerImpl::GetTargetCount() {
  std::lock_guard<std::recursive_mutex> lock(job_mutex_);
  return static_cast<int>(targets_.size());
}
int JobManagerImpl::GetTemplate(int index, VNTPresetInfo* out) {
  auto dst = PluginRegistry::Get().Destinations();
  if (!out || index < 0 || index >= static_cast<int>(dst.size()))
    return SetError(VNT_E_BAD_ARGUMENT, platform::Format("There is no template %d.", index));
  const Plugin* p = dst[static_cast<size_t>(index)];
  CopyText(out->name, sizeof out->name, p->name);
  CopyText(out->category, sizeof out->category, "Standard");
  CopyText(out->description, sizeof out->description, p->description);
  out->target_class = p->info.guid;
  out->template_id = p->info.guid;
  return 0;
}
int JobManagerImpl::GetFilterPresetCount(int) {
  return 0;
}
int JobManagerImpl::GetFilterPreset(int, int, VNTPresetInfo*) {
  VNT_NA("Filter presets");
}
int JobManagerImpl::GetTargetPresetCount(const TPIGuid*) {
  return 0;
}
int JobManagerImpl::ApplyTargetPreset(CVNTDstModule*, const VNTPresetInfo*) {
  VNT_NA("Target presets");
}
int JobManagerImpl::GetTargetPreset(const TPIGuid*, int, VNTPresetInfo*) {
  VNT_NA("Target presets");
}
int JobManagerImpl::SaveFilterPreset(CVNTFltModule*, const char*, const char*, const char*,
                                     win::BOOL, int) {
  VNT_NA("Filter presets");
}
int JobManagerImpl::SaveTargetPreset(CVNTDstModule*, const VNTPresetInfo*) {
  VNT_NA("Target presets");
}
int JobManagerImpl::DeletePreset(const VNTPresetInfo*) {
  VNT_NA("Presets");
}
int JobManagerImpl::DeleteFilterPreset(const VNTPresetInfo*) {
  VNT_NA("Filter presets");
}
int JobManagerImpl::UpdatePresetCategory(const char*, const char*) {
  VNT_NA("Presets");
}
int JobManagerImpl::UpdatePresetInfo(const VNTPresetInfo*) {
  VNT_NA("Presets");
}
int JobManagerImpl::GetDefaultPresetCategory(char* out, int size) {
  if (!out || size <= 0) return VNT_FAILED;
  CopyText(out, static_cast<size_t>(size), "Standard");
  return 0;
}
int64_t JobManagerImpl::GetJobLength() {
  std::lock_guard<std::recursive_mutex> lock(job_mutex_);
  if (sources_.empty()) return 0;
  int64_t total = 0;
  for (const auto& s : sources_) {
    if (!s->HasDuration()) return -1;
    total += s->GetDuration();
  }
  return total;
}
int JobManagerImpl::GetProgressStepCount() {
  return 0;
}
int JobManagerImpl::RemoveSource(CVNTSrcModule* source) {
  std::lock_guard<std::recursive_mutex> lock(job_mutex_);
  if (conversion_ && conversion_->Running())
    return SetError(VNT_E_BUSY, "The job cannot change while it is converted.");
  auto it = std::find_if(sources_.begin(), sources_.end(),
                         [&](const auto& s) { return s.get() == source; });
  if (it == sources_.end()) return SetError(VNT_E_BAD_ARGUMENT, "The source is not in the job.");
  sources_.erase(it);
  return 0;
}
int JobManagerImpl::AddSourceModule(TPIGuid class_id, const void* parameters, win::HWND,
                                    win::UINT) {
  // The block is copied before anything else: the caller unmaps it right after the call.
  if (parameters && SameGuid(class_id, CLSID_HostTimelineSource)) {
    std::memcpy(&host_params_, parameters, sizeof host_params_);
    std::lock_guard<std::recursive_mutex> lock(job_mutex_);
    if (conversion_ && conversion_->Running())
      return SetError(VNT_E_BUSY, "The job cannot change while it is converted.");
    sources_.push_back(SourceModule::HostTimeline(host_params_));
    return 0;
  }
  VNT_NA("Sources made by a plug-in class");
}
int JobManagerImpl::MoveSource(CVNTSrcModule* source, int new_index) {
  std::lock_guard<std::recursive_mutex> lock(job_mutex_);
  if (conversion_ && conversion_->Running())
    return SetError(VNT_E_BUSY, "The job cannot change while it is converted.");
  auto it = std::find_if(sources_.begin(), sources_.end(),
                         [&](const auto& s) { return s.get() == source; });
  if (it == sources_.end() || new_index < 0 || new_index >= static_cast<int>(sources_.size()))
    return SetError(VNT_E_BAD_ARGUMENT, "The source cannot be moved there.");
  std::unique_ptr<SourceModule> s = std::move(*it);
  sources_.erase(it);
  sources_.insert(sources_.begin() + new_index, std::move(s));
  return 0;
}
int JobManagerImpl::OpenSource(const std::string& path, std::unique_ptr<SourceModule>* out) {
  const std::vector<const Plugin*> plugins =
      PluginRegistry::Get().SourcesForExtension(Extension(path));
  if (plugins.empty())
    return SetError(
        VNT_E_NO_PLUGIN,
        platform::Format("No installed import plug-in reads files like %s.", path.c_str()));
  // Several imports may take one extension: a plug-in that answers 2 does not read this kind
  // of file, and the next one is asked. Another failure is the file's, and ends the search.
  for (size_t i = 0; i < plugins.size(); ++i) {
    const Plugin* plugin = plugins[i];
    CTPIInstance* inst = nullptr;
    if (plugin->Execute(0, TPI_CMD_CREATE_SOURCE_INSTANCE, 1, reinterpret_cast<uintptr_t>(&inst)) !=
            0 ||
        !inst)
      return SetError(
          VNT_E_SOURCE,
          platform::Format("The import plug-in %s could not be started.", plugin->name.c_str()),
          plugin->name);
    auto source = std::make_unique<SourceModule>(plugin, reinterpret_cast<uintptr_t>(inst),
                                                 std::string(path));
    if (int r = source->Open(); r != 0) {
      if (r == 2 && i + 1 < plugins.size()) continue;
      std::string why = PluginErrorText(plugin, reinterpret_cast<uintptr_t>(inst), r);
      return SetError(VNT_E_SOURCE,
                      platform::Format("The file %s could not be opened%s%s", path.c_str(),
                                       why.empty() ? "." : ": ", why.c_str()),
                      plugin->name);
    }
    *out = std::move(source);
    return 0;
  }
  return SetError(
      VNT_E_NO_PLUGIN,
      platform::Format("No installed import plug-in reads files like %s.", path.c_str()));
}

int JobManagerImpl::AddSourceFile(const char* path, CVNTSrcModule** out, win::HWND progress_window,
                                  win::UINT progress_message) {
  if (out) *out = nullptr;
  if (!path || !*path) return SetError(VNT_E_BAD_ARGUMENT, "No source file was given.");
  std::string p = path;
  auto progress = [&](int value) {
    if (progress_window)
      win::PostMessage(progress_window, progress_message, 0, static_cast<win::LPARAM>(value));
  };
  progress(0);
  std::unique_ptr<SourceModule> source;
  if (int r = OpenSource(p, &source); r != 0) return r;
  progress(255);
  std::lock_guard<std::recursive_mutex> lock(job_mutex_);
  if (out) *out = source.get();
  sources_.push_back(std::move(source));
  return 0;
}
CVNTSrcModule* JobManagerImpl::GetSource(int index) {
  std::lock_guard<std::recursive_mutex> lock(job_mutex_);
  if (index < 0 || index >= static_cast<int>(sources_.size())) return nullptr;
  return sources_[static_cast<size_t>(index)].get();
}
std::vector<std::string> JobManagerImpl::GetSourceFileTypes() {
  std::vector<std::string> out;
  for (const auto& p : PluginRegistry::Get().Plugins())
    if (p->IsSource())
      for (const std::string& e : p->extensions)
        if (std::find(out.begin(), out.end(), e) == out.end()) out.push_back(e);
  return out;
}
int JobManagerImpl::MakeTarget(const TPIGuid& target_class, std::unique_ptr<TargetModule>* out) {
  const Plugin* plugin = PluginRegistry::Get().ByClass(target_class);
  if (!plugin || !plugin->IsDestination())
    return SetError(VNT_E_NO_PLUGIN, "The export plug-in of this template is not installed.");
  CTPIInstance* inst = nullptr;
  if (plugin->Execute(0, TPI_CMD_CREATE_TARGET_INSTANCE, 1, reinterpret_cast<uintptr_t>(&inst)) !=
          0 ||
      !inst)
    return SetError(
        VNT_E_NO_PLUGIN,
        platform::Format("The export plug-in %s could not be started.", plugin->name.c_str()),
        plugin->name);
  auto target = std::make_unique<TargetModule>(plugin, reinterpret_cast<uintptr_t>(inst));
  *out = std::move(target);
  return 0;
}

int JobManagerImpl::AddTargetsFromTemplate(const VNTPresetInfo* info, CVNTDstModule** out) {
  if (out) *out = nullptr;
  if (!info) return SetError(VNT_E_BAD_ARGUMENT, "No template was given.");
  std::unique_ptr<TargetModule> target;
  if (int r = MakeTarget(info->target_class, &target); r != 0) return r;
  std::lock_guard<std::recursive_mutex> lock(job_mutex_);
  if (!default_dir_.empty()) target->SetOutputPath(default_dir_.c_str());
  if (out) *out = target.get();
  targets_.push_back(std::move(target));
  return 0;
}
int JobManagerImpl::RemoveTarget(CVNTDstModule* target) {
  std::lock_guard<std::recursive_mutex> lock(job_mutex_);
  if (conversion_ && conversion_->Running())
    return SetError(VNT_E_BUSY, "The job cannot change while it is converted.");
  auto it = std::find_if(targets_.begin(), targets_.end(),
                         [&](const auto& t) { return t.get() == target; });
  if (it == targets_.end()) return SetError(VNT_E_BAD_ARGUMENT, "The target is not in the job.");
  targets_.erase(it);
  return 0;
}
CVNTDstModule* JobManagerImpl::GetTarget(int index) {
  std::lock_guard<std::recursive_mutex> lock(job_mutex_);
  if (index < 0 || index >= static_cast<int>(targets_.size())) return nullptr;
  return targets_[static_cast<size_t>(index)].get();
}
VNTConvertItem* JobManagerImpl::GetConvertItem(int index) {
  std::lock_guard<std::recursive_mutex> lock(job_mutex_);
  return conversion_ ? conversion_->Item(index) : nullptr;
}
int JobManagerImpl::SetDefaultTargetDir(const char* path) {
  std::lock_guard<std::recursive_mutex> lock(job_mutex_);
  if (!path || std::strlen(path) >= TPI_MAX_PATH)
    return SetError(VNT_E_BAD_ARGUMENT, "The output folder is missing or too long.");
  default_dir_ = path;
  for (const auto& t : targets_) t->SetOutputPath(path);  // also targets already in the job
  return 0;
}
int JobManagerImpl::LoadDroplet(TPIGuid) {
  VNT_NA("Droplets");
}
int JobManagerImpl::ApplySourceFilterPreset(CVNTSrcModule*, const VNTPresetInfo*,
                                            CVNTFltModule** out) {
  if (out) *out = nullptr;
  VNT_NA("Filters");
}
CVNTFltModule* JobManagerImpl::GetSourceFilter(CVNTSrcModule*, int) {
  return nullptr;
}
int JobManagerImpl::ApplyTargetFilterPreset(CVNTDstModule*, const VNTPresetInfo*,
                                            CVNTFltModule** out) {
  if (out) *out = nullptr;
  VNT_NA("Filters");
}
CVNTFltModule* JobManagerImpl::GetTargetFilter(CVNTDstModule*, int) {
  return nullptr;
}
int JobManagerImpl::RemoveSourceFilter(CVNTSrcModule*, CVNTFltModule*) {
  VNT_NA("Filters");
}
int JobManagerImpl::MoveSourceFilter(CVNTSrcModule*, CVNTFltModule*, int) {
  VNT_NA("Filters");
}
int JobManagerImpl::RemoveTargetFilter(CVNTDstModule*, CVNTFltModule*) {
  VNT_NA("Filters");
}
int JobManagerImpl::MoveTargetFilter(CVNTDstModule*, CVNTFltModule*, int) {
  VNT_NA("Filters");
}
CVNTPreview* JobManagerImpl::OpenFilterVideoPreview(CVNTSrcModule*) {
  return nullptr;
}
CVNTPreview* JobManagerImpl::OpenFilterAudioPreview(CVNTSrcModule*) {
  return nullptr;
}
CVNTPreview* JobManagerImpl::OpenTargetVideoPreview(CVNTSrcModule*, CVNTDstModule*) {
  return nullptr;
}
CVNTPreview* JobManagerImpl::OpenTargetAudioPreview(CVNTSrcModule*, CVNTDstModule*) {
  return nullptr;
}
CVNTPreview* JobManagerImpl::OpenTargetVideoPreviewNew(CVNTSrcModule** out, CVNTDstModule*,
                                                       win::HBITMAP) {
  if (out) *out = nullptr;
  return nullptr;
}
CVNTPreview* JobManagerImpl::OpenTargetAudioPreviewNew(CVNTSrcModule** out, CVNTDstModule*) {
  if (out) *out = nullptr;
  return nullptr;
}
int JobManagerImpl::SetTargetPreviewWindow(CVNTDstModule*, win::HWND, win::BOOL) {
  VNT_NA("Target previews");
}
int JobManagerImpl::MatchTargetToSource(CVNTDstModule*, CVNTSrcModule*) {
  VNT_NA("Matching a target to a source");
}
int JobManagerImpl::StartConversion(win::BOOL) {
  std::lock_guard<std::recursive_mutex> lock(job_mutex_);
  if (conversion_ && conversion_->Running())
    return SetError(VNT_E_BUSY, "A conversion is already running.");
  if (sources_.empty()) return SetError(VNT_FAILED, "The job has no source to convert.");
  if (targets_.empty()) return SetError(VNT_FAILED, "The job has no target to convert to.");
  for (const auto& src : sources_)
    if (src->IsHostTimeline()) return NotAvailable("Converting the host's timeline");
  conversion_.reset();
  std::vector<Conversion::Pair> work;
  for (const auto& s : sources_)
    for (const auto& t : targets_) work.emplace_back(s.get(), t.get());
  conversion_ = std::make_unique<Conversion>(&notifier_, std::move(work), GetJobLength());
  conversion_->Start();
  return 0;
}
int JobManagerImpl::StopConversion(int) {
  Conversion* c;
  {
    std::lock_guard<std::recursive_mutex> lock(job_mutex_);
    c = conversion_.get();
  }
  if (!c) return 0;
  // Joined without the job's lock: a handler may be stopping it from the conversion's thread.
  c->RequestStop();
  c->Join();  // ends promptly: every pull and push answers at once
  return 0;
}
int JobManagerImpl::PauseConversion() {
  std::lock_guard<std::recursive_mutex> lock(job_mutex_);
  if (!conversion_ || !conversion_->Running())
    return SetError(VNT_FAILED, "No conversion is running.");
  conversion_->SetPaused(true);
  return 0;
}
int JobManagerImpl::ResumeConversion() {
  std::lock_guard<std::recursive_mutex> lock(job_mutex_);
  if (!conversion_) return SetError(VNT_FAILED, "No conversion is running.");
  conversion_->SetPaused(false);
  return 0;
}
int JobManagerImpl::GetPassCount() {
  return 1;
}
int JobManagerImpl::SetStitchSources(win::BOOL stitch) {
  stitch_ = stitch != FALSE;
  return 0;
}
win::BOOL JobManagerImpl::GetStitchSources() {
  return stitch_ ? TRUE : FALSE;
}
int JobManagerImpl::SetStitchedName(const char* name) {
  stitched_name_ = name ? name : "";
  return 0;
}
int JobManagerImpl::GetStitchedName(char* out, int size) {
  if (!out || size <= 0) return VNT_FAILED;
  CopyText(out, static_cast<size_t>(size), stitched_name_);
  return 0;
}
int JobManagerImpl::GetOption(int id) {
  if (id == VNT_OPT_DROPFRAME) return DropFrameDisplay() ? 1 : 0;
  return 0;
}

}  // namespace vntkrnl::detail
