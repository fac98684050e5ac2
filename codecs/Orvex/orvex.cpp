// The DVD authoring module's six exports: a session per handle, the video object it is given,
// the repeat mode, and the build into the project folder.
#include <cstring>
#include <memory>
#include <mutex>
#include <string>

#include "orvex_core.h"
#include "platform/text.h"

using namespace qvmpeg;

namespace {

// Lives behind the opaque OrvexHandle from OVX_Initialize until OVX_Terminate; the setters fill it
// and OVX_Build reads it.
struct Session {
  std::mutex mutex;  // one call at a time per session
  bool has_object = false;
  OrvexStreamBlock streams;
  uint32_t repeat_mode = 0;
};

// The folder arrives in the plug-in interface's single-byte code page.
std::string FolderName(const char* folder) {
  if (!folder) return std::string();
  // Reads at most 4096 bytes, so a longer folder is cut there and a terminator is needed only
  // within shorter ones.
  const std::string ansi(folder, strnlen(folder, 4096));
  auto utf8 = platform::text::AnsiToUtf8(ansi);
  // If conversion fails, the original bytes are passed on unchanged.
  return utf8 ? *utf8 : ansi;
}

}  // namespace

#define OVX_EXPORT extern "C" __attribute__((visibility("default")))

OVX_EXPORT uint32_t OVX_Initialize(OrvexHandle* handle) {
  if (!handle) return kOvxBadArgument;
  // No exception may cross the C interface, so a failed allocation becomes a return code.
  try {
    *handle = new Session();
  } catch (...) {
    return kOvxBadArgument;
  }
  return kOvxOk;
}

OVX_EXPORT uint32_t OVX_Terminate(OrvexHandle handle) {
  if (!handle) return kOvxBadArgument;
  // Takes no lock: the caller must have finished every other call on this handle, which dangles
  // afterwards.
  delete static_cast<Session*>(handle);
  return kOvxOk;
}

OVX_EXPORT uint32_t OVX_SetVideoObject(OrvexHandle handle, const OrvexVideoObject* object) {
  if (!handle) return kOvxBadArgument;
  // Larger sizes pass, so a caller's struct may have extra trailing fields.
  if (!object || object->size < sizeof(OrvexVideoObject) || object->kind != kOrvexVideoObjectKind ||
      !object->streams)
    return kOvxBadVideoObject;
  auto* s = static_cast<Session*>(handle);
  std::lock_guard<std::mutex> lock(s->mutex);
  // Build reads this copy of the block; a later call replaces it.
  s->streams = *object->streams;
  s->has_object = true;
  return kOvxOk;
}

OVX_EXPORT uint32_t OVX_SetRepeatMode(OrvexHandle handle, uint32_t mode) {
  if (!handle || mode > 1) return kOvxBadArgument;
  auto* s = static_cast<Session*>(handle);
  std::lock_guard<std::mutex> lock(s->mutex);
  s->repeat_mode = mode;
  return kOvxOk;
}

OVX_EXPORT uint32_t OVX_Build(OrvexHandle handle, const char* folder, OrvexProgressFn progress,
                              void* context) {
  if (!handle) return kOvxBadArgument;
  auto* s = static_cast<Session*>(handle);
  // Held for the whole build, so the progress callback must not call a setter or OVX_Build on the
  // same handle: the mutex is not recursive.
  std::lock_guard<std::mutex> lock(s->mutex);
  if (!s->has_object) return kOvxNotReady;
  orvex::BuildOptions options;
  options.folder = FolderName(folder);
  options.repeat_mode = s->repeat_mode;
  if (progress) {
    options.progress = [progress, context](const OrvexProgressRecord& r) {
      // The record is const, so the caller's context goes into a local copy, valid only during the
      // callback.
      OrvexProgressRecord copy = r;
      copy.context = context;
      return progress(&copy) != 0;
    };
  }
  try {
    orvex::BuildSet(s->streams, options);
  } catch (const orvex::BuildError& e) {
    return e.code();
  } catch (const std::bad_alloc&) {
    return kOvxWriteFailed;
  } catch (...) {
    return kOvxWriteFailed;
  }
  return kOvxOk;
}

#ifndef ORVEX_WITHOUT_DELETE_BUILD_FILES  // the incomplete module the binding tests load
OVX_EXPORT uint32_t OVX_DeleteBuildFiles(OrvexHandle handle, const char* folder) {
  if (!handle) return kOvxBadArgument;
  const std::string f = FolderName(folder);
  // A null folder also ends here, since FolderName turns it into an empty string.
  if (f.empty()) return kOvxBadFolder;
  orvex::DeleteSetFiles(f);
  return kOvxOk;
}
#endif
