// The instance base: each public operation forwards to its hook; the label, user data and
// engine values are kept here.
#include "tpi/instance.h"

#include <cstdlib>
#include <cstring>

#include "framework_strings.h"

CTPIInstance::CTPIInstance() : config_(TPIModuleHandle()) {}

// The label is malloc memory owned by this object, so it goes back through free; free accepts null
// when no label was set.
CTPIInstance::~CTPIInstance() {
  std::lock_guard<std::mutex> lock(label_mutex_);
  std::free(label_);
  label_ = nullptr;
}

// The derived hook runs first, so value pointers it sets up are seen when the common items are
// registered. Its non-zero code is returned unchanged and nothing is registered then.
int CTPIInstance::Initialize() {
  int r = OnInitialize();
  if (r != 0) return r;
  RegisterCommonConfig();
  return 0;
}

void CTPIInstance::RegisterCommonConfig() {
  struct Common {
    int32_t* value;
    const char* key;
    uint32_t cat, label, help;
    int32_t min, max, group;
  };
  // Each row binds a value owned by the instance to its key, its text ids, its limits and its
  // group; width, for example, runs from 16 to 2048 in group 0.
  const Common keys[] = {
      {width_, "VNT_V_SizeX", 5002, 5021, 6015, 16, 2048, 0},
      {height_, "VNT_V_SizeY", 5002, 5022, 6016, 16, 1536, 0},
      {channels_, "VNT_A_Channels", 5003, 5006, 6002, 0, 12, 1},
      {sample_rate_, "VNT_A_SampleRate", 5003, 5001, 6001, 0, 96000, 1},
  };
  for (const Common& k : keys) {
    // A null pointer means this instance has no such value, so its row is skipped.
    if (!k.value) continue;
    TPIConfigItem* item = config_.AddNumber(k.cat, k.label, k.help, k.key, k.value, *k.value, k.min,
                                            k.max, k.group, TPI_ATTR_DEFAULT);
    // The bit is added with |= so that state set by AddNumber is kept.
    if (item) item->state |= TPI_STATE_DISABLED;
  }
}

int CTPIInstance::GetInputFormat(int kind, int index, TPIStreamFormat* f) {
  return OnGetInputFormat(kind, index, f);
}
int CTPIInstance::GetOutputFormat(int kind, int index, TPIStreamFormat* f) {
  return OnGetOutputFormat(kind, index, f);
}
int CTPIInstance::SetInputFormat(TPIStreamFormat* f) {
  return OnSetInputFormat(f);
}
int CTPIInstance::SetOutputFormat(TPIStreamFormat* f) {
  return OnSetOutputFormat(f);
}
int CTPIInstance::GetCurrentInputFormat(int kind, TPIStreamFormat* f) {
  return OnGetCurrentInputFormat(kind, f);
}
int CTPIInstance::GetCurrentOutputFormat(int kind, TPIStreamFormat* f) {
  return OnGetCurrentOutputFormat(kind, f);
}
int CTPIInstance::GetInputStream(int index, void* out) {
  return OnGetInputStream(index, out);
}
int CTPIInstance::SetInputStream(int index, void* d) {
  return OnSetInputStream(index, d);
}
int CTPIInstance::SetOutputStream(int index, void* d) {
  return OnSetOutputStream(index, d);
}
int CTPIInstance::GetOutputStream(int index, void** out) {
  return OnGetOutputStream(index, out);
}
int CTPIInstance::ConfigChanged(TPIConfigItem* item) {
  return OnConfigChanged(item);
}
int CTPIInstance::CancelConfig() {
  return OnCancelConfig();
}
int CTPIInstance::ApplyConfig() {
  return OnApplyConfig();
}
int CTPIInstance::Reserved15() {
  return OnReserved15();
}
int CTPIInstance::Reserved18() {
  return OnReserved18();
}

int CTPIInstance::Start(uint32_t* start_record) {
  // Element 1 is set before the hook runs, so an override that leaves the record alone still
  // returns 1 there, and one that writes it has the last word. The record needs at least two
  // elements.
  if (start_record) start_record[1] = 1;
  return OnStart(start_record);
}

int CTPIInstance::OnStart(uint32_t* start_record) {
  if (start_record) start_record[1] = 1;
  return 0;
}

int CTPIInstance::Stop(int mode) {
  return OnStop(mode);
}
int CTPIInstance::Reserved24() {
  return OnReserved24();
}
int CTPIInstance::Close() {
  return OnClose();
}
int CTPIInstance::GetProperty(uint32_t id, void* out) {
  return OnGetProperty(id, out);
}
int CTPIInstance::GetErrorInfo(int code, TPIErrorInfo* record) {
  return OnGetErrorInfo(code, record);
}

// The caller gets a pointer to the member itself: the instance keeps ownership, and the pointer
// ends with the instance.
int CTPIInstance::GetConfigList(TPIConfigList** out) {
  if (!out) return 2;
  *out = &config_;
  return 0;
}

// Reports each item through ConfigChanged, as if each had just been edited. The individual results
// are dropped.
int CTPIInstance::OnApplyConfig() {
  for (int i = 0; i < config_.Count(); ++i)
    if (TPIConfigItem* item = config_.Item(i)) ConfigChanged(item);
  return 0;
}

// A hook result of 0 means the derived class took the label, and the copy here is left as it was.
// Otherwise the old copy is replaced, or just cleared for null text. The hook runs under
// label_mutex_, which is not recursive, so it must not call SetLabel or GetLabel.
int CTPIInstance::SetLabel(const char* text) {
  std::lock_guard<std::mutex> lock(label_mutex_);
  if (OnSetLabel(text) != 0) {
    std::free(label_);
    label_ = nullptr;
    if (text) {
      // Kept within the engine's text fields, so no later copy runs long.
      size_t n = strnlen(text, kMaxLabel - 1);
      label_ = static_cast<char*>(std::malloc(n + 1));
      if (label_) {
        std::memcpy(label_, text, n);
        label_[n] = 0;
      }
    }
  }
  return 0;
}

// Works in two ways when the hook declines: with a buffer it copies the label, without one it
// reports the size needed. The label "abc" gives 4, terminator included; no label gives size 0,
// but a copy request then returns 2. The incoming *length is not read as a limit, so the buffer
// must hold kMaxLabel bytes or the size asked for beforehand.
int CTPIInstance::GetLabel(char* buffer, uint32_t* length) {
  std::lock_guard<std::mutex> lock(label_mutex_);
  if (OnGetLabel(buffer, length) == 0) return 0;
  if (buffer) {
    if (!label_) return 2;
    size_t n = std::strlen(label_);
    std::memcpy(buffer, label_, n + 1);
    if (length) *length = static_cast<uint32_t>(n + 1);
    return 0;
  }
  if (!length) return 2;
  *length = label_ ? static_cast<uint32_t>(std::strlen(label_) + 1) : 0;
  return 0;
}

int CTPIInstance::SetEngineValue(uintptr_t index, uintptr_t value) {
  // The index is unsigned, so a negative number converted by the caller becomes huge and is
  // refused here.
  if (index >= kEngineValues) return 2;
  engine_values_[index] = value;
  return 0;
}

// An index out of range reads as 0, which a caller cannot tell from a stored 0.
uintptr_t CTPIInstance::EngineValue(int index) const {
  return (index >= 0 && index < kEngineValues) ? engine_values_[index] : 0;
}

void CTPIInstance::SetDeliveryFunctions(TPIHostStatusFn status, TPIHostSampleFn sample) {
  status_fn_.store(status);
  sample_fn_.store(sample);
}
