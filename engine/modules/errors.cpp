// Error records of the engine, by status, for GetVNTErrorInfo and JobManager::GetErrorInfo.
#include <cstring>
#include <map>

#include "engine_internal.h"
#include "platform/strings.h"
#include "platform/text.h"

namespace vntkrnl {

namespace {
std::mutex g_mutex;
// The map is a function-local static, so it is built on first use and is ready even for an error
// set during static initialisation.
std::map<int, VNTErrorInfo>& Records() {
  static std::map<int, VNTErrorInfo> records;
  return records;
}

void CopyText(char* out, size_t size, const std::string& text) {
  platform::text::CopyToField(out, size, text);
}
}  // namespace

// Returns the status it was given, so a caller can record the error and fail in one return
// statement.
int SetError(int status, const std::string& message, const std::string& module,
             const std::string& info) {
  VNTErrorInfo rec{};
  CopyText(rec.message, sizeof rec.message, message);
  CopyText(rec.module, sizeof rec.module, module);
  CopyText(rec.moduleInfo, sizeof rec.moduleInfo, info);
  StoreError(status, rec);
  return status;
}

void StoreError(int status, const VNTErrorInfo& info) {
  std::lock_guard<std::mutex> lock(g_mutex);
  // One record per status: a newer message replaces the older one.
  Records()[status] = info;
}

// Copies under the lock, so the caller's record stays whole when another thread replaces it.
bool GetError(int status, VNTErrorInfo* out) {
  if (!out) return false;
  std::lock_guard<std::mutex> lock(g_mutex);
  auto it = Records().find(status);
  if (it == Records().end()) return false;
  *out = it->second;
  return true;
}

}  // namespace vntkrnl
