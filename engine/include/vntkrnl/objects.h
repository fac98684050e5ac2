// The engine objects the program and the pages hold: sources, targets, filters, properties
// and previews. The engine owns them (a preview, and a sample source made by a preview call,
// belong to the caller, who gives them back with Release).
#pragma once

#include <cstdint>

#include "tpi/formats.h"
#include "vntkrnl/records.h"
#include "win/types.h"

class CVNTProperty;

// A property list: a count and the properties in display order (entries may be null).
struct CVNTPropertyList {
  int32_t count = 0;
  CVNTProperty** items = nullptr;
};

class CVNTProperty {
 public:
  virtual ~CVNTProperty() = default;
  virtual const char* GetName() = 0;
  virtual const char* GetLabel() = 0;  // "\"-separated category path
  virtual const char* GetHelpText() = 0;
  virtual const char* GetKey() = 0;
  virtual const char* GetPathText() = 0;
  virtual int GetControlType() = 0;  // 1..19
  virtual int GetValueType() = 0;    // 1 bool, 2 string, 3 unsigned, 4 long, 5 float, 6 double
  virtual int GetFlags() = 0;
  virtual const char* GetChoices() = 0;         // "\n"-separated
  virtual const char* GetFileExtensions() = 0;  // "|"-separated
  virtual int GetChoiceValue(int index) = 0;
  virtual int SetString(const char* value) = 0;
  virtual int SetDouble(double value) = 0;
  virtual int SetFloat(float value) = 0;
  virtual int SetLong(int32_t value) = 0;
  virtual int SetBool(win::BOOL value) = 0;
  virtual int SetDword(uint32_t value) = 0;
  virtual int Browse() = 0;
  virtual int GetString(char* out) = 0;  // at most 260 characters with the terminator
  virtual int GetDouble(double* out) = 0;
  virtual int GetFloat(float* out) = 0;
  virtual int GetLong(int32_t* out) = 0;
  virtual int GetBool(win::BOOL* out) = 0;
  virtual int GetDword(uint32_t* out) = 0;
  virtual int GetMinDouble(double* out) = 0;
  virtual int GetMinFloat(float* out) = 0;
  virtual int GetMinLong(int32_t* out) = 0;
  virtual int GetMinDword(uint32_t* out) = 0;
  virtual int GetMaxDouble(double* out) = 0;
  virtual int GetMaxFloat(float* out) = 0;
  virtual int GetMaxLong(int32_t* out) = 0;
  virtual int GetMaxDword(uint32_t* out) = 0;
  virtual win::BOOL IsBasic() = 0;
  virtual win::BOOL IsAdvanced() = 0;
  virtual win::BOOL IsEnabled() = 0;
  virtual CVNTProperty* GetGroup() = 0;
  virtual int GetStep() = 0;
  virtual int GetPrecision() = 0;
};

// The window hook a source's player calls for each message; 2 at the end of playback.
using VNTPlayerHook = int (*)(win::UINT message, win::WPARAM wParam, win::LPARAM lParam,
                              void* context);

class CVNTSrcModule {
 public:
  virtual ~CVNTSrcModule() = default;
  virtual int GetInfo(VNTModuleInfo* out, int reserved) = 0;
  virtual int ValidateSettings(int* value) = 0;
  virtual int GetName(char* buffer, int size) = 0;
  virtual win::BOOL HasStream(int kind) = 0;
  virtual win::BOOL HasDuration() = 0;
  virtual int64_t GetDuration() = 0;
  virtual int GetFrameCount() = 0;
  virtual VNTTimeBase* GetTimeBase(VNTTimeBase* out) = 0;
  virtual int GetVideoFormat(int stream, VNTVideoFormat* out) = 0;
  virtual int GetThumbnail(int width, int height, win::HBITMAP* out, const int64_t* time) = 0;
  virtual win::BOOL CanPlay() = 0;
  virtual int OpenPlayer(win::HWND window, VNTPlayerHook* hook, void** context) = 0;
  virtual int SetPlayerWindow(win::HWND window) = 0;
  virtual int ClosePlayer() = 0;
  virtual int Play(int64_t* time) = 0;
  virtual int Stop(int64_t* time) = 0;
  virtual int Seek(const int64_t* time) = 0;
  virtual int GetPosition(int64_t* time) = 0;
  virtual int GetPlaySpeed(int* mode) = 0;
  virtual int SetPlaySpeed(int mode) = 0;
  virtual int StepForward() = 0;
  virtual int StepBackward() = 0;
  virtual int64_t GetInPoint() = 0;
  virtual int64_t GetOutPoint() = 0;
  virtual int SetInPoint(int64_t time) = 0;  // -1 clears
  virtual int SetOutPoint(int64_t time) = 0;
  virtual win::BOOL HasInPoint() = 0;
  virtual win::BOOL HasOutPoint() = 0;
  virtual int GetSegmentCount() = 0;
  virtual int SelectSegment(int index) = 0;
  virtual int GetSelectedSegment() = 0;
  virtual int DeleteSegment(int index) = 0;
  virtual int MoveSegment(int from, int to) = 0;
  virtual int GetPropertyList(CVNTPropertyList** out) = 0;
  virtual int ReleasePropertyList(CVNTPropertyList* list) = 0;
  virtual int GetErrorInfo(int status, VNTErrorInfo* out) = 0;
  virtual int OpenAudio() = 0;
  virtual int CloseAudio() = 0;
  virtual int PlayAudio(const int64_t* start, const int64_t* length) = 0;
  virtual int GetSample(int64_t time, TPISample** out) = 0;
  virtual int Release() = 0;
  // On the host-timeline source: VNT_PARAM_DELIVER_SAMPLE hands over a TPISample (its
  // reference is taken, also when it is refused; null ends the pass's streams; non-zero: not
  // accepted), VNT_PARAM_STREAM_WANTED with stream n (0 video, 1 audio) answers 0 when n takes
  // part in the running pass, VNT_PARAM_REQUEST_SINK registers a CVNTLoaderMsgHandler*.
  virtual int SetParam(int id, void* value) = 0;
};

class CVNTDstModule {
 public:
  virtual ~CVNTDstModule() = default;
  // Non-zero when the target has no stream of that kind; else the format it wants.
  virtual int QueryStream(int kind, int index, TPIStreamFormat* out) = 0;
  virtual int GetStreamFormat(int kind, TPITargetStreamInfo* out) = 0;
  virtual int GetDescription(VNTPresetInfo* out) = 0;
  virtual int ValidateSettings(int* out) = 0;
  virtual int GetErrorInfo(int status, VNTErrorInfo* out) = 0;
  virtual int GetIcon(win::HICON* out) = 0;
  virtual int GetUpdatedPropertyList(CVNTPropertyList** out) = 0;
  virtual int ReleasePropertyList(CVNTPropertyList* list) = 0;
  virtual int GetOutputPath(char* buffer) = 0;  // 260 characters
  virtual int SetOutputPath(const char* path) = 0;
};

class CVNTFltModule {
 public:
  virtual ~CVNTFltModule() = default;
  virtual int GetPropertyList(CVNTPropertyList** out) = 0;
  virtual int ReleasePropertyList(CVNTPropertyList* list) = 0;
  virtual int GetDescription(VNTPresetInfo* out) = 0;
};

class CVNTPreview {
 public:
  virtual ~CVNTPreview() = default;
  virtual VNTTimeBase* GetTimeBase(VNTTimeBase* out) = 0;
  virtual int OpenAudio() = 0;
  virtual int CloseAudio() = 0;
  virtual int PlayAudio(const int64_t* start, const int64_t* length) = 0;
  virtual int GetSample(int64_t time, TPISample** out) = 0;
  virtual int Release() = 0;
};

// The export loader's sink of the host-timeline source's requests (registered with SetParam
// VNT_PARAM_REQUEST_SINK): OnMessage(0, 0) when a pass begins (0 turns the pass down),
// OnMessage(1, 0) to ask whether a stop was requested.
class CVNTLoaderMsgHandler {
 public:
  virtual ~CVNTLoaderMsgHandler() = default;
  virtual int OnMessage(int code, int arg) = 0;
};

// The notification sink of a caller without a window (the export loader): the engine calls
// OnMessage(code, param) instead of posting the registered message.
class CBaseClass {
 public:
  CBaseClass() = default;
  virtual ~CBaseClass() = default;
  virtual int OnMessage(int code, intptr_t param) {
    (void)code;
    (void)param;
    return 0;
  }
  virtual int GetInterfaceValue() { return 0x10F16; }

 protected:
  int32_t tag_ = 0x3321;
};
