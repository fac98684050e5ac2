// The engine's job manager: one per process (one per loader in the export modules), made by
// the "CreateJobMgr" entry. It holds the job (sources, targets, filters), the presets and the
// conversion and owns the objects it hands out. Every operation returns a status, 0 on success;
// the text of a failure comes from GetErrorInfo.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

#include "vntkrnl/objects.h"
#include "vntkrnl/records.h"
#include "win/types.h"

class JobManager {
 public:
  virtual ~JobManager() = default;
  virtual int GetErrorInfo(int status, VNTErrorInfo* out) = 0;
  virtual int SetErrorInfo(int status, const VNTErrorInfo* info) = 0;
  virtual int ClearProject() = 0;
  virtual int OpenProject(const char* path) = 0;
  virtual int SaveProject(const char* path) = 0;
  virtual win::BOOL IsDropBoxSubmitBlocked() = 0;
  virtual win::BOOL CanQueueJobs() = 0;
  virtual int GetMacroGridInfo(void* out) = 0;
  virtual int EndSourceSetup() = 0;
  // The whole job, sources with their full paths, as a text on the heap; the caller frees it
  // with free(). `overwrite` is the queue's target-file policy, which the caller writes into
  // the text itself.
  virtual int ExportProject(char** text, int reserved, win::BOOL overwrite) = 0;
  virtual int ImportProject(const char* text) = 0;
  // Stores the job's targets (classes, settings and, when every one has it, output folder) as
  // a template of the user. Presets: texts too long for their field are refused, never cut;
  // an existing name of the same kind gives VNT_E_PRESET_EXISTS unless `overwrite` (the
  // preset keeps its id); factory presets answer VNT_E_PRESET_READ_ONLY.
  virtual int SaveTemplate(const char* category, const char* name, const char* description,
                           win::BOOL overwrite, int reserved) = 0;
  virtual int SetNotifyWindow(win::HWND window, const char* message_name) = 0;
  virtual int SetMessageHandler(CBaseClass* handler) = 0;
  virtual int SetOwnerWindow(win::HWND window) = 0;
  virtual int SetSilent(win::BOOL silent) = 0;
  virtual int GetSourceCount() = 0;
  virtual int GetTemplateCount() = 0;
  virtual int GetTargetCount() = 0;
  virtual int GetTemplate(int index, VNTPresetInfo* out) = 0;
  virtual int GetFilterPresetCount(int kind) = 0;
  virtual int GetFilterPreset(int kind, int index, VNTPresetInfo* out) = 0;
  virtual int GetTargetPresetCount(const TPIGuid* target_class) = 0;
  virtual int ApplyTargetPreset(CVNTDstModule* target, const VNTPresetInfo* preset) = 0;
  virtual int GetTargetPreset(const TPIGuid* target_class, int index, VNTPresetInfo* out) = 0;
  virtual int SaveFilterPreset(CVNTFltModule* filter, const char* category, const char* name,
                               const char* description, win::BOOL overwrite, int reserved) = 0;
  virtual int SaveTargetPreset(CVNTDstModule* target, const char* category, const char* name,
                               const char* description, win::BOOL overwrite) = 0;
  virtual int DeletePreset(const VNTPresetInfo* preset) = 0;
  virtual int DeleteFilterPreset(const VNTPresetInfo* preset) = 0;
  // Stores the record's category (UpdatePresetCategory) or name and description
  // (UpdatePresetInfo) for the preset of its id.
  virtual int UpdatePresetCategory(const VNTPresetInfo* preset) = 0;
  virtual int UpdatePresetInfo(const VNTPresetInfo* preset) = 0;
  virtual int GetDefaultPresetCategory(char* out, int size) = 0;
  virtual int64_t GetJobLength() = 0;  // 27 MHz ticks, -1 when unknown
  virtual int GetProgressStepCount() = 0;
  virtual int RemoveSource(CVNTSrcModule* source) = 0;
  // The parameter block is copied at once: the caller may unmap it right after the call.
  virtual int AddSourceModule(TPIGuid class_id, const void* parameters, win::HWND progress_window,
                              win::UINT progress_message) = 0;
  virtual int MoveSource(CVNTSrcModule* source, int new_index) = 0;
  virtual int AddSourceFile(const char* path, CVNTSrcModule** out, win::HWND progress_window,
                            win::UINT progress_message) = 0;
  virtual CVNTSrcModule* GetSource(int index) = 0;
  virtual std::vector<std::string> GetSourceFileTypes() = 0;
  virtual int AddTargetsFromTemplate(const VNTPresetInfo* info, CVNTDstModule** out) = 0;
  virtual int RemoveTarget(CVNTDstModule* target) = 0;
  virtual CVNTDstModule* GetTarget(int index) = 0;
  virtual VNTConvertItem* GetConvertItem(int index) = 0;
  virtual int SetDefaultTargetDir(const char* path) = 0;
  virtual int LoadDroplet(TPIGuid droplet_id) = 0;
  virtual int ApplySourceFilterPreset(CVNTSrcModule* source, const VNTPresetInfo* preset,
                                      CVNTFltModule** out) = 0;
  virtual CVNTFltModule* GetSourceFilter(CVNTSrcModule* source, int index) = 0;
  virtual int ApplyTargetFilterPreset(CVNTDstModule* target, const VNTPresetInfo* preset,
                                      CVNTFltModule** out) = 0;
  virtual CVNTFltModule* GetTargetFilter(CVNTDstModule* target, int index) = 0;
  virtual int RemoveSourceFilter(CVNTSrcModule* source, CVNTFltModule* filter) = 0;
  virtual int MoveSourceFilter(CVNTSrcModule* source, CVNTFltModule* filter, int new_index) = 0;
  virtual int RemoveTargetFilter(CVNTDstModule* target, CVNTFltModule* filter) = 0;
  virtual int MoveTargetFilter(CVNTDstModule* target, CVNTFltModule* filter, int new_index) = 0;
  virtual CVNTPreview* OpenFilterVideoPreview(CVNTSrcModule* source) = 0;
  virtual CVNTPreview* OpenFilterAudioPreview(CVNTSrcModule* source) = 0;
  virtual CVNTPreview* OpenTargetVideoPreview(CVNTSrcModule* source, CVNTDstModule* target) = 0;
  virtual CVNTPreview* OpenTargetAudioPreview(CVNTSrcModule* source, CVNTDstModule* target) = 0;
  virtual CVNTPreview* OpenTargetVideoPreviewNew(CVNTSrcModule** out_sample, CVNTDstModule* target,
                                                 win::HBITMAP picture) = 0;
  virtual CVNTPreview* OpenTargetAudioPreviewNew(CVNTSrcModule** out_sample,
                                                 CVNTDstModule* target) = 0;
  virtual int SetTargetPreviewWindow(CVNTDstModule* target, win::HWND window, win::BOOL on) = 0;
  virtual int MatchTargetToSource(CVNTDstModule* target, CVNTSrcModule* source) = 0;
  virtual int StartConversion(win::BOOL auto_start) = 0;
  virtual int StopConversion(int mode) = 0;  // 2 now, 1 after the export job
  virtual int PauseConversion() = 0;
  virtual int ResumeConversion() = 0;
  virtual int GetPassCount() = 0;
  virtual int SetStitchSources(win::BOOL stitch) = 0;
  virtual win::BOOL GetStitchSources() = 0;
  virtual int SetStitchedName(const char* name) = 0;
  virtual int GetStitchedName(char* out, int size) = 0;
  virtual int GetOption(int id) = 0;
};
