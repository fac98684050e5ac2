// The engine's job manager and its source and target objects.
#pragma once

#include <atomic>
#include <condition_variable>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "conversion.h"
#include "engine_internal.h"
#include "filters.h"
#include "properties.h"
#include "source_player.h"
#include "target_preview.h"
#include "vntkrnl/job_manager.h"

namespace dacontainer {
class CDAKey;
}

namespace vntkrnl::detail {

// The text of a plug-in's result code, from its instance (empty when it has none).
std::string PluginErrorText(const Plugin* p, uintptr_t instance, int code);

// Tells a new instance who holds it in the job (its engine object, as user data) and the
// label the engine knows it by.
void IntroduceInstance(const Plugin* p, uintptr_t instance, const void* holder,
                       const std::string& label);
// The label an instance was given (empty when it keeps none): its length is asked first.
std::string InstanceLabel(const Plugin* p, uintptr_t instance);
// Ends an instance: its files and players are closed before it is destroyed.
void EndInstance(const Plugin* p, uintptr_t instance);

// A plug-in's refusal of the settings it was last told to apply; it stands until a later
// apply is taken, and a start is refused with it.
struct PendingRefusal {
  int status = 0;
  std::string text;
  void Set(int result, const std::string& why);
};

// A source of the job: one open instance of a source plug-in.
class SourceModule final : public CVNTSrcModule {
 public:
  SourceModule(const Plugin* plugin, uintptr_t instance, std::string path);
  ~SourceModule() override;
  SourceModule(const SourceModule&) = delete;
  SourceModule& operator=(const SourceModule&) = delete;
  // Opens the file and reads its information and stream formats; the plug-in's result.
  int Open();
  // Reads the information and stream formats again, after a setting changed what the source
  // delivers (another title, other parts: another length).
  void RefreshInfo();
  // The host editing application's timeline, described by its parameter block (copied): it
  // has the block's stream formats, duration and title, and no plug-in behind it.
  static std::unique_ptr<SourceModule> HostTimeline(const VNTHostSourceParams& params);
  // A sample source for previews: a still picture (0x00RRGGBB pixels, shown for ten seconds)
  // or two seconds of a 1 kHz stereo tone. It belongs to the caller, who gives it back with
  // Release; a preview over it holds it as well.
  static std::shared_ptr<SourceModule> Still(int width, int height, const uint32_t* pixels);
  static std::shared_ptr<SourceModule> Tone();
  bool IsHostTimeline() const { return host_; }
  const Plugin* GetPlugin() const { return plugin_; }
  uintptr_t Instance() const { return instance_; }
  const std::string& Path() const { return path_; }
  // The source's filters, both kinds in chain order.
  std::vector<std::unique_ptr<FilterModule>>& Filters() { return filters_; }
  PendingRefusal& Refusal() { return refusal_; }
  const TPIStreamFormat& Format(int kind) const { return formats_[kind]; }
  // What a conversion runs of the source: its segments that have a point, else the in/out
  // pair (-1: the start or the end), and how long one of them lasts.
  using Range = std::pair<int64_t, int64_t>;
  std::vector<Range> Ranges() const;
  int64_t RangeLength(const Range& range) const;
  // The host's timeline during a pass: the conversion its samples go to and the streams that
  // take part; detaching waits for deliveries under way.
  void AttachDelivery(Conversion* conversion, const bool wanted[2]);
  void DetachDelivery();
  // Tells the loader's sink a pass begins; its answer (0: turned down), 1 without a sink.
  int PassBegins();

  int GetInfo(VNTModuleInfo* out, int reserved) override;
  int ValidateSettings(int* value) override;
  int GetName(char* buffer, int size) override;
  win::BOOL HasStream(int kind) override;
  win::BOOL HasDuration() override;
  int64_t GetDuration() override;
  int GetFrameCount() override;
  VNTTimeBase* GetTimeBase(VNTTimeBase* out) override;
  int GetVideoFormat(int stream, VNTVideoFormat* out) override;
  int GetThumbnail(int width, int height, win::HBITMAP* out, const int64_t* time) override;
  win::BOOL CanPlay() override;
  int OpenPlayer(win::HWND window, VNTPlayerHook* hook, void** context) override;
  int SetPlayerWindow(win::HWND window) override;
  int ClosePlayer() override;
  int Play(int64_t* time) override;
  int Stop(int64_t* time) override;
  int Seek(const int64_t* time) override;
  int GetPosition(int64_t* time) override;
  int GetPlaySpeed(int* mode) override;
  int SetPlaySpeed(int mode) override;
  int StepForward() override;
  int StepBackward() override;
  int64_t GetInPoint() override;
  int64_t GetOutPoint() override;
  int SetInPoint(int64_t time) override;
  int SetOutPoint(int64_t time) override;
  win::BOOL HasInPoint() override;
  win::BOOL HasOutPoint() override;
  int GetSegmentCount() override;
  int SelectSegment(int index) override;
  int GetSelectedSegment() override;
  int DeleteSegment(int index) override;
  int MoveSegment(int from, int to) override;
  int GetPropertyList(CVNTPropertyList** out) override;
  int ReleasePropertyList(CVNTPropertyList* list) override;
  int GetErrorInfo(int status, VNTErrorInfo* out) override;
  int OpenAudio() override;
  int CloseAudio() override;
  int PlayAudio(const int64_t* start, const int64_t* length) override;
  int GetSample(int64_t time, TPISample** out) override;
  int Release() override;
  int SetParam(int id, void* value) override;

 private:
  // The information, stream formats and stream descriptions; GET_SOURCE_INFO's result.
  int ReadInfo();
  const Plugin* plugin_;
  uintptr_t instance_;
  std::string path_;
  TPISourceInfo info_{};
  TPIStreamFormat formats_[2]{};
  bool has_[2] = {false, false};
  int NoPlayer();
  int Step(int frames);
  // The plug-in's player while a page shows it; whether the plug-in has one (-1: not asked).
  std::unique_ptr<SourcePlayer> player_;
  int can_play_ = -1;
  std::pair<int64_t, int64_t>& Selected();
  std::pair<int64_t, int64_t> working_{-1, -1};  // the in/out pair outside segments
  std::vector<std::pair<int64_t, int64_t>> segments_;
  int selected_ = -1;
  PropertySet properties_{plugin_, instance_};
  std::vector<std::unique_ptr<FilterModule>> filters_;
  PendingRefusal refusal_;
  // The host timeline's delivery, under delivery_mutex_.
  std::mutex delivery_mutex_;
  std::condition_variable delivery_cv_;
  Conversion* delivery_ = nullptr;
  int in_flight_ = 0;
  bool wanted_[2] = {false, false};
  std::atomic<CVNTLoaderMsgHandler*> sink_{nullptr};
  bool host_ = false;
  TPISample* still_ = nullptr;          // the picture of a still source
  std::shared_ptr<SourceModule> self_;  // a sample source's reference of its caller
};

// A target of the job: one instance of a destination plug-in.
class TargetModule final : public CVNTDstModule {
 public:
  TargetModule(const Plugin* plugin, uintptr_t instance);
  ~TargetModule() override;
  TargetModule(const TargetModule&) = delete;
  TargetModule& operator=(const TargetModule&) = delete;
  const Plugin* GetPlugin() const { return plugin_; }
  uintptr_t Instance() const { return instance_; }
  std::vector<std::unique_ptr<FilterModule>>& Filters() { return filters_; }
  PendingRefusal& Refusal() { return refusal_; }
  // The window its pictures show in while it converts.
  TargetPreview& PicturePreview() { return preview_; }
  // The current settings for the engine's own reading (null with the error set): not handed
  // out, so nothing is to be given back.
  CVNTPropertyList* Settings();

  int QueryStream(int kind, int index, TPIStreamFormat* out) override;
  int GetStreamFormat(int kind, TPITargetStreamInfo* out) override;
  int GetDescription(VNTPresetInfo* out) override;
  int ValidateSettings(int* out) override;
  int GetErrorInfo(int status, VNTErrorInfo* out) override;
  int GetIcon(win::HICON* out) override;
  int GetUpdatedPropertyList(CVNTPropertyList** out) override;
  int ReleasePropertyList(CVNTPropertyList* list) override;
  int GetOutputPath(char* buffer) override;
  int SetOutputPath(const char* path) override;

 private:
  const Plugin* plugin_;
  uintptr_t instance_;
  std::string output_path_;
  PropertySet properties_{plugin_, instance_};
  std::vector<std::unique_ptr<FilterModule>> filters_;
  PendingRefusal refusal_;
  TargetPreview preview_;
};

class JobManagerImpl final : public JobManager {
  friend class Preview;

 public:
  explicit JobManagerImpl(int client_code);
  ~JobManagerImpl() override;
  Notifier& GetNotifier() { return notifier_; }
  int ClientCode() const { return client_code_; }

  int GetErrorInfo(int status, VNTErrorInfo* out) override;
  int SetErrorInfo(int status, const VNTErrorInfo* info) override;
  int ClearProject() override;
  int OpenProject(const char* path) override;
  int SaveProject(const char* path) override;
  win::BOOL IsDropBoxSubmitBlocked() override;
  win::BOOL CanQueueJobs() override;
  int GetMacroGridInfo(void* out) override;
  int EndSourceSetup() override;
  int ExportProject(char** text, int reserved, win::BOOL overwrite) override;
  int ImportProject(const char* text) override;
  int SaveTemplate(const char* category, const char* name, const char* description,
                   win::BOOL overwrite, int reserved) override;
  int SetNotifyWindow(win::HWND window, const char* message_name) override;
  int SetMessageHandler(CBaseClass* handler) override;
  int SetOwnerWindow(win::HWND window) override;
  int SetSilent(win::BOOL silent) override;
  int GetSourceCount() override;
  int GetTemplateCount() override;
  int GetTargetCount() override;
  int GetTemplate(int index, VNTPresetInfo* out) override;
  int GetFilterPresetCount(int kind) override;
  int GetFilterPreset(int kind, int index, VNTPresetInfo* out) override;
  int GetTargetPresetCount(const TPIGuid* target_class) override;
  int ApplyTargetPreset(CVNTDstModule* target, const VNTPresetInfo* preset) override;
  int GetTargetPreset(const TPIGuid* target_class, int index, VNTPresetInfo* out) override;
  int SaveFilterPreset(CVNTFltModule* filter, const char* category, const char* name,
                       const char* description, win::BOOL overwrite, int reserved) override;
  int SaveTargetPreset(CVNTDstModule* target, const char* category, const char* name,
                       const char* description, win::BOOL overwrite) override;
  int DeletePreset(const VNTPresetInfo* preset) override;
  int DeleteFilterPreset(const VNTPresetInfo* preset) override;
  int UpdatePresetCategory(const VNTPresetInfo* preset) override;
  int UpdatePresetInfo(const VNTPresetInfo* preset) override;
  int GetDefaultPresetCategory(char* out, int size) override;
  int64_t GetJobLength() override;
  int GetProgressStepCount() override;
  int RemoveSource(CVNTSrcModule* source) override;
  int AddSourceModule(TPIGuid class_id, const void* parameters, win::HWND progress_window,
                      win::UINT progress_message) override;
  int MoveSource(CVNTSrcModule* source, int new_index) override;
  int AddSourceFile(const char* path, CVNTSrcModule** out, win::HWND progress_window,
                    win::UINT progress_message) override;
  CVNTSrcModule* GetSource(int index) override;
  std::vector<std::string> GetSourceFileTypes() override;
  int AddTargetsFromTemplate(const VNTPresetInfo* info, CVNTDstModule** out) override;
  int RemoveTarget(CVNTDstModule* target) override;
  CVNTDstModule* GetTarget(int index) override;
  VNTConvertItem* GetConvertItem(int index) override;
  int SetDefaultTargetDir(const char* path) override;
  int LoadDroplet(TPIGuid droplet_id) override;
  int ApplySourceFilterPreset(CVNTSrcModule* source, const VNTPresetInfo* preset,
                              CVNTFltModule** out) override;
  CVNTFltModule* GetSourceFilter(CVNTSrcModule* source, int index) override;
  int ApplyTargetFilterPreset(CVNTDstModule* target, const VNTPresetInfo* preset,
                              CVNTFltModule** out) override;
  CVNTFltModule* GetTargetFilter(CVNTDstModule* target, int index) override;
  int RemoveSourceFilter(CVNTSrcModule* source, CVNTFltModule* filter) override;
  int MoveSourceFilter(CVNTSrcModule* source, CVNTFltModule* filter, int new_index) override;
  int RemoveTargetFilter(CVNTDstModule* target, CVNTFltModule* filter) override;
  int MoveTargetFilter(CVNTDstModule* target, CVNTFltModule* filter, int new_index) override;
  CVNTPreview* OpenFilterVideoPreview(CVNTSrcModule* source) override;
  CVNTPreview* OpenFilterAudioPreview(CVNTSrcModule* source) override;
  CVNTPreview* OpenTargetVideoPreview(CVNTSrcModule* source, CVNTDstModule* target) override;
  CVNTPreview* OpenTargetAudioPreview(CVNTSrcModule* source, CVNTDstModule* target) override;
  CVNTPreview* OpenTargetVideoPreviewNew(CVNTSrcModule** out_sample, CVNTDstModule* target,
                                         win::HBITMAP picture) override;
  CVNTPreview* OpenTargetAudioPreviewNew(CVNTSrcModule** out_sample,
                                         CVNTDstModule* target) override;
  int SetTargetPreviewWindow(CVNTDstModule* target, win::HWND window, win::BOOL on) override;
  int MatchTargetToSource(CVNTDstModule* target, CVNTSrcModule* source) override;
  int StartConversion(win::BOOL auto_start) override;
  int StopConversion(int mode) override;
  int PauseConversion() override;
  int ResumeConversion() override;
  int GetPassCount() override;
  int SetStitchSources(win::BOOL stitch) override;
  win::BOOL GetStitchSources() override;
  int SetStitchedName(const char* name) override;
  int GetStitchedName(char* out, int size) override;
  int GetOption(int id) override;

 private:
  int OpenSource(const std::string& path, std::unique_ptr<SourceModule>* out);
  int MakeTarget(const TPIGuid& target_class, std::unique_ptr<TargetModule>* out);
  // Project documents: the job as keys, and a job read back from them (all or nothing).
  int WriteJob(dacontainer::CDAKey* root, const std::string& folder);
  int ReadJob(dacontainer::CDAKey* root, const std::string& folder, bool with_sources,
              const std::string& what);
  int ProjectText(const std::string& folder, char** text);
  // Presets: the shipped ones of a kind, one by its id, the filter presets of a kind.
  std::vector<VNTPresetInfo> Factory(uint32_t kind);
  const VNTPresetInfo* FindFactory(const TPIGuid& id);
  std::vector<VNTPresetInfo> FilterPresets(int kind);
  static void FillTexts(VNTPresetInfo* info, const char* category, const char* name,
                        const char* description);
  // The targets a template makes (its settings and folders applied), all or none.
  int TemplateTargets(const VNTPresetInfo& info, std::vector<std::unique_ptr<TargetModule>>* out);
  int MakeFilter(const VNTPresetInfo* preset, std::unique_ptr<FilterModule>* out);
  // Objects of the job, or null.
  TargetModule* FindTarget(CVNTDstModule* target);
  SourceModule* FindSource(CVNTSrcModule* source);
  FilterModule* FindFilter(CVNTFltModule* filter);
  int AddFilter(std::vector<std::unique_ptr<FilterModule>>* chain, const VNTPresetInfo* preset,
                CVNTFltModule** out);
  int RemoveFilter(std::vector<std::unique_ptr<FilterModule>>* chain, CVNTFltModule* filter);
  int MoveFilter(std::vector<std::unique_ptr<FilterModule>>* chain, CVNTFltModule* filter,
                 int new_index);
  bool Busy();
  // Runs edit on the filter chain of a source or target of the job, under the job's lock,
  // when the object is in the job and the job may change now.
  template <class Edit>
  int EditSourceFilters(CVNTSrcModule* source, Edit edit);
  template <class Edit>
  int EditTargetFilters(CVNTDstModule* target, Edit edit);

  // First, so it goes last: the plug-ins are ended after every instance of the job.
  struct PluginUse {
    PluginUse() { PluginRegistry::Get().Use(); }
    ~PluginUse() { PluginRegistry::Get().EndUse(); }
    PluginUse(const PluginUse&) = delete;
    PluginUse& operator=(const PluginUse&) = delete;
  } plugin_use_;
  int client_code_;
  Notifier notifier_;
  win::HWND owner_ = nullptr;
  // The program adds sources from a worker thread while its window thread reads the job.
  std::recursive_mutex job_mutex_;
  std::vector<std::unique_ptr<SourceModule>> sources_;
  std::vector<std::unique_ptr<TargetModule>> targets_;
  std::string default_dir_;
  std::string stitched_name_;
  bool stitch_ = false;
  int passes_ = 1;  // of the conversion last started
  VNTHostSourceParams host_params_{};
  std::vector<VNTPresetInfo> factory_scratch_;
  std::unique_ptr<Conversion> conversion_;  // last so it goes first
};

}  // namespace vntkrnl::detail
