// A job manager whose every operation succeeds with nothing: tests override what they use.
#pragma once

#include "vntkrnl/job_manager.h"

namespace tv3farm::testing {

// Gives do-nothing bodies to the JobManager and CVNTSrcModule interfaces, so that a test can
// derive from either class and replace just the calls it exercises. Neither class has a data
// member, so nothing carries over between calls: a setter changes no later getter, and no order of
// calls matters. Counts are 0 and calls that return an object pointer give null, which together
// look like an empty project. No body writes through a pointer it is given, so a caller's output
// argument keeps whatever it held before. Each method is marked override, so a changed signature
// in an interface stops the build here instead of leaving a stub that is no longer called.
class StubJobManager : public JobManager {
 public:
  // The 0 comes back with the error record unfilled, so a test that checks error texts has to
  // override this and fill the record itself.
  int GetErrorInfo(int, VNTErrorInfo*) override { return 0; }
  int SetErrorInfo(int, const VNTErrorInfo*) override { return 0; }
  int ClearProject() override { return 0; }
  int OpenProject(const char*) override { return 0; }
  int SaveProject(const char*) override { return 0; }
  // 0 is false here, not a status: submitting is reported as not blocked, while CanQueueJobs below
  // reports that jobs cannot be queued.
  win::BOOL IsDropBoxSubmitBlocked() override { return 0; }
  win::BOOL CanQueueJobs() override { return 0; }
  int GetMacroGridInfo(void*) override { return 0; }
  int EndSourceSetup() override { return 0; }
  int ExportProject(char**, int, win::BOOL) override { return 0; }
  int ImportProject(const char*) override { return 0; }
  int SaveTemplate(const char*, const char*, const char*, win::BOOL, int) override { return 0; }
  int SetNotifyWindow(win::HWND, const char*) override { return 0; }
  int SetMessageHandler(CBaseClass*) override { return 0; }
  int SetOwnerWindow(win::HWND) override { return 0; }
  int SetSilent(win::BOOL) override { return 0; }
  // Agrees with GetSource returning null: a loop over the sources ends before its first lookup. A
  // test that raises this count must override GetSource too, or its loop receives null; the same
  // holds for GetTargetCount and GetTarget.
  int GetSourceCount() override { return 0; }
  int GetTemplateCount() override { return 0; }
  int GetTargetCount() override { return 0; }
  int GetTemplate(int, VNTPresetInfo*) override { return 0; }
  int GetFilterPresetCount(int) override { return 0; }
  int GetFilterPreset(int, int, VNTPresetInfo*) override { return 0; }
  int GetTargetPresetCount(const TPIGuid*) override { return 0; }
  int ApplyTargetPreset(CVNTDstModule*, const VNTPresetInfo*) override { return 0; }
  int GetTargetPreset(const TPIGuid*, int, VNTPresetInfo*) override { return 0; }
  int SaveFilterPreset(CVNTFltModule*, const char*, const char*, const char*, win::BOOL,
                       int) override {
    return 0;
  }
  int SaveTargetPreset(CVNTDstModule*, const char*, const char*, const char*, win::BOOL) override {
    return 0;
  }
  int DeletePreset(const VNTPresetInfo*) override { return 0; }
  int DeleteFilterPreset(const VNTPresetInfo*) override { return 0; }
  int UpdatePresetCategory(const VNTPresetInfo*) override { return 0; }
  int UpdatePresetInfo(const VNTPresetInfo*) override { return 0; }
  // The buffer is not even terminated, so a caller that reads it after the 0 must have initialised
  // it.
  int GetDefaultPresetCategory(char*, int) override { return 0; }
  // The one number here that is not 0: the conversion estimator takes -1 as an unknown length,
  // whereas 0 would be a length of no ticks.
  int64_t GetJobLength() override { return -1; }
  int GetProgressStepCount() override { return 0; }
  int RemoveSource(CVNTSrcModule*) override { return 0; }
  int AddSourceModule(TPIGuid, const void*, win::HWND, win::UINT) override { return 0; }
  int MoveSource(CVNTSrcModule*, int) override { return 0; }
  // Reports success yet leaves the module pointer unset and the source count at 0. Code that uses
  // the new source afterwards needs an override that stores one, and its own pointer should start
  // as null.
  int AddSourceFile(const char*, CVNTSrcModule**, win::HWND, win::UINT) override { return 0; }
  CVNTSrcModule* GetSource(int) override { return nullptr; }
  // An empty list, so a search for a file type finds no match.
  std::vector<std::string> GetSourceFileTypes() override { return {}; }
  int AddTargetsFromTemplate(const VNTPresetInfo*, CVNTDstModule**) override { return 0; }
  int RemoveTarget(CVNTDstModule*) override { return 0; }
  CVNTDstModule* GetTarget(int) override { return nullptr; }
  VNTConvertItem* GetConvertItem(int) override { return nullptr; }
  int SetDefaultTargetDir(const char*) override { return 0; }
  int LoadDroplet(TPIGuid) override { return 0; }
  int ApplySourceFilterPreset(CVNTSrcModule*, const VNTPresetInfo*, CVNTFltModule**) override {
    return 0;
  }
  CVNTFltModule* GetSourceFilter(CVNTSrcModule*, int) override { return nullptr; }
  int ApplyTargetFilterPreset(CVNTDstModule*, const VNTPresetInfo*, CVNTFltModule**) override {
    return 0;
  }
  CVNTFltModule* GetTargetFilter(CVNTDstModule*, int) override { return nullptr; }
  int RemoveSourceFilter(CVNTSrcModule*, CVNTFltModule*) override { return 0; }
  int MoveSourceFilter(CVNTSrcModule*, CVNTFltModule*, int) override { return 0; }
  int RemoveTargetFilter(CVNTDstModule*, CVNTFltModule*) override { return 0; }
  int MoveTargetFilter(CVNTDstModule*, CVNTFltModule*, int) override { return 0; }
  // The preview openers return a pointer, not a status, so null is the only sign that no preview
  // exists.
  CVNTPreview* OpenFilterVideoPreview(CVNTSrcModule*) override { return nullptr; }
  CVNTPreview* OpenFilterAudioPreview(CVNTSrcModule*) override { return nullptr; }
  CVNTPreview* OpenTargetVideoPreview(CVNTSrcModule*, CVNTDstModule*) override { return nullptr; }
  CVNTPreview* OpenTargetAudioPreview(CVNTSrcModule*, CVNTDstModule*) override { return nullptr; }
  CVNTPreview* OpenTargetVideoPreviewNew(CVNTSrcModule**, CVNTDstModule*, win::HBITMAP) override {
    return nullptr;
  }
  CVNTPreview* OpenTargetAudioPreviewNew(CVNTSrcModule**, CVNTDstModule*) override {
    return nullptr;
  }
  int SetTargetPreviewWindow(CVNTDstModule*, win::HWND, win::BOOL) override { return 0; }
  int MatchTargetToSource(CVNTDstModule*, CVNTSrcModule*) override { return 0; }
  // Returns at once and sends no notification, so a test that waits for progress or for the end of
  // a run must deliver those itself.
  int StartConversion(win::BOOL) override { return 0; }
  int StopConversion(int) override { return 0; }
  int PauseConversion() override { return 0; }
  int ResumeConversion() override { return 0; }
  int GetPassCount() override { return 0; }
  int SetStitchSources(win::BOOL) override { return 0; }
  // Stays false even after SetStitchSources was called with true, since nothing is stored.
  win::BOOL GetStitchSources() override { return 0; }
  int SetStitchedName(const char*) override { return 0; }
  int GetStitchedName(char*, int) override { return 0; }
  // The same 0 for every option number, known or not.
  int GetOption(int) override { return 0; }
};

// A source whose every operation does nothing.
class StubSource : public CVNTSrcModule {
 public:
  int GetInfo(VNTModuleInfo*, int) override { return 0; }
  int ValidateSettings(int*) override { return 0; }
  int GetName(char*, int) override { return 0; }
  win::BOOL HasStream(int) override { return 0; }
  // False here, so the 0 from GetDuration stands for no duration rather than a measured one.
  win::BOOL HasDuration() override { return 0; }
  int64_t GetDuration() override { return 0; }
  int GetFrameCount() override { return 0; }
  // Null comes back even when the caller passes a record to fill, so the result has to be tested
  // before it is used.
  VNTTimeBase* GetTimeBase(VNTTimeBase*) override { return nullptr; }
  int GetVideoFormat(int, VNTVideoFormat*) override { return 0; }
  int GetThumbnail(int, int, win::HBITMAP*, const int64_t*) override { return 0; }
  win::BOOL CanPlay() override { return 0; }
  // The last argument is not set, so a 0 from this call does not mean that a player handle was
  // stored.
  int OpenPlayer(win::HWND, VNTPlayerHook*, void**) override { return 0; }
  int SetPlayerWindow(win::HWND) override { return 0; }
  int ClosePlayer() override { return 0; }
  int Play(int64_t*) override { return 0; }
  int Stop(int64_t*) override { return 0; }
  int Seek(const int64_t*) override { return 0; }
  int GetPosition(int64_t*) override { return 0; }
  int GetPlaySpeed(int*) override { return 0; }
  int SetPlaySpeed(int) override { return 0; }
  int StepForward() override { return 0; }
  int StepBackward() override { return 0; }
  int64_t GetInPoint() override { return 0; }
  int64_t GetOutPoint() override { return 0; }
  int SetInPoint(int64_t) override { return 0; }
  int SetOutPoint(int64_t) override { return 0; }
  // Remains false after SetInPoint, and GetInPoint remains 0; a test of trimming needs overrides
  // that share a stored value.
  win::BOOL HasInPoint() override { return 0; }
  win::BOOL HasOutPoint() override { return 0; }
  int GetSegmentCount() override { return 0; }
  int SelectSegment(int) override { return 0; }
  // Answers 0 although GetSegmentCount is also 0, so the result is not a valid index into the
  // segments.
  int GetSelectedSegment() override { return 0; }
  int DeleteSegment(int) override { return 0; }
  int MoveSegment(int, int) override { return 0; }
  // No list is handed out, which is why ReleasePropertyList has nothing to free.
  int GetPropertyList(CVNTPropertyList**) override { return 0; }
  int ReleasePropertyList(CVNTPropertyList*) override { return 0; }
  int GetErrorInfo(int, VNTErrorInfo*) override { return 0; }
  int OpenAudio() override { return 0; }
  int CloseAudio() override { return 0; }
  int PlayAudio(const int64_t*, const int64_t*) override { return 0; }
  int GetSample(int64_t, TPISample**) override { return 0; }
  // Does not delete the object, so a stub may live on the stack or in a test's member, and whoever
  // created it still owns it.
  int Release() override { return 0; }
  int SetParam(int, void*) override { return 0; }
};

}  // namespace tv3farm::testing
