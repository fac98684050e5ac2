// A recording stand-in for a real plug-in module: it forwards every call of the engine to the
// module it wraps (RECORDED_MODULE, in the folder TV3_RECORDED_DIR names) and appends one line per
// command to the file named by TV3_COMMAND_LOG, tagged RECORDER_TAG. After initialisation it also
// asks the engine's configuration services for the ids the plug-ins ask for and writes the answers,
// so a check sees the protocol from the plug-ins' side without changing what they do.
#include <dlfcn.h>

#include <cinttypes>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <map>
#include <mutex>
#include <string>

#include "tpi/formats.h"
#include "tpi/protocol.h"
#include "tpi/timecode.h"

namespace {

TPIExecuteFn Real() {
  static TPIExecuteFn fn = [] {
    const char* dir = std::getenv("TV3_RECORDED_DIR");
    if (!dir || !*dir) return TPIExecuteFn{};
    const std::string path = std::string(dir) + "/" + RECORDED_MODULE;
    void* h = dlopen(path.c_str(), RTLD_NOW | RTLD_LOCAL);
    return h ? reinterpret_cast<TPIExecuteFn>(dlsym(h, "TPIExecute")) : nullptr;
  }();
  return fn;
}

void Log(const std::string& line) {
  const char* path = std::getenv("TV3_COMMAND_LOG");
  if (!path || !*path) return;
  static std::mutex mutex;
  std::lock_guard<std::mutex> lock(mutex);
  if (std::FILE* f = std::fopen(path, "a")) {
    std::fprintf(f, "%s %s\n", RECORDER_TAG, line.c_str());
    std::fclose(f);
  }
}

std::string Hex(uint32_t v) {
  char b[16];
  std::snprintf(b, sizeof b, "0x%X", v);
  return b;
}

const char* Name(uint32_t command) {
  switch (command) {
    case TPI_CMD_INITIALIZE:
      return "INITIALIZE";
    case TPI_CMD_TERMINATE:
      return "TERMINATE";
    case TPI_CMD_START:
      return "START";
    case TPI_CMD_STOP:
      return "STOP";
    case TPI_CMD_APPLY_CONFIG:
      return "APPLY_CONFIG";
    case TPI_CMD_CANCEL_CONFIG:
      return "CANCEL_CONFIG";
    case TPI_CMD_CONFIG_CHANGED:
      return "CONFIG_CHANGED";
    case TPI_CMD_OPEN_SOURCE:
      return "OPEN_SOURCE";
    case TPI_CMD_SET_DURATION:
      return "SET_DURATION";
    case TPI_CMD_DESTROY_INSTANCE:
      return "DESTROY_INSTANCE";
    case TPI_CMD_RESET:
      return "RESET";
    case TPI_CMD_CLOSE:
      return "CLOSE";
    case TPI_CMD_FIRST_OUTPUT_FILE:
      return "FIRST_OUTPUT_FILE";
    case TPI_CMD_ADD_MARKER:
      return "ADD_MARKER";
    default:
      return nullptr;
  }
}

// The configuration ids of the plug-ins, each asked as the plug-ins ask it.
void AskConfiguration(const TPIHostInit* init) {
  if (!init || !init->GetService) return;
  auto value = reinterpret_cast<TPIConfigValueFn>(init->GetService(TPI_SVC_GET_CONFIG_VALUE));
  auto text = reinterpret_cast<TPIConfigStringFn>(init->GetService(TPI_SVC_GET_CONFIG_STRING));
  auto notify = reinterpret_cast<TPINotifyServiceFn>(init->GetService(TPI_SVC_NOTIFY));
  for (int id : {0x4060, 0x4103, 0x4106, 0x4135, 0x4148, 0x4168, 0x4171}) {
    int32_t v = id == 0x4106 ? 1 : 0;
    const int answered = value ? value(init->context, id, &v) : 0;
    Log("CONFIG " + Hex(uint32_t(id)) + " answered=" + std::to_string(answered) +
        " value=" + std::to_string(v));
  }
  for (int id : {0x4129, 0x4130}) {
    char b[TPI_MAX_PATH] = {};
    const int answered = text ? text(init->context, id, b, sizeof b) : 0;
    Log("CONFIG " + Hex(uint32_t(id)) + " answered=" + std::to_string(answered) + " text=" + b);
  }
  if (notify)
    Log("PARENT_WINDOW " + std::to_string(notify(init->context, TPI_HOST_PARENT_WINDOW, 0) != 0));
}

std::string TimeCodeText(const TPITimeCode* tc) {
  char b[64] = "none";
  if (tc)
    std::snprintf(b, sizeof b, "%02u:%02u:%02u%c%02u", tc->hours, tc->minutes, tc->seconds,
                  tc->IsDropFrame() ? ';' : ':', tc->frames);
  return b;
}

// The host's services, for giving back the pictures held over.
TPIGetServiceFn g_services = nullptr;
uintptr_t g_service_context = 0;

// The first pictures a wrapped target pulls: each is held over to the target's next pull, by
// when the target has stamped it with its own time-code counter, and its time code written
// with whether the picture came to the target with one. TV3_RECORDED_PLAIN_PICTURES takes
// the pictures' own time codes off as they come.
struct PictureTap {
  TPIDstSampleFn pull = nullptr;
  uintptr_t context = 0;
  TPISample* held = nullptr;
  bool came_with_time_code = false;
  int taken = 0;
};
std::mutex g_taps_mutex;

void LetGo(PictureTap* tap) {
  if (!tap->held) return;
  const TPISampleBuffer* b = tap->held->buffer;
  Log("PICTURE_TIME_CODE " +
      (b && (b->flags & TPISampleBuffer::kTimeCodePresent) ? TimeCodeText(&b->time_code)
                                                           : std::string("none")) +
      " came_with_one=" + std::to_string(tap->came_with_time_code));
  auto release =
      g_services ? reinterpret_cast<TPISampleServiceFn>(g_services(TPI_SVC_SAMPLE)) : nullptr;
  if (release)
    release(g_service_context, TPI_SAMPLE_RELEASE, 0, reinterpret_cast<uintptr_t>(tap->held));
  tap->held = nullptr;
}

int TapPull(int stream, TPISample** sample, uintptr_t context) {
  auto* tap = reinterpret_cast<PictureTap*>(context);
  if (stream == 0) {
    std::lock_guard<std::mutex> lock(g_taps_mutex);
    LetGo(tap);
  }
  const int r = tap->pull(stream, sample, tap->context);
  if (r == 0 && stream == 0 && sample && *sample && (*sample)->buffer) {
    // A stand-in for a source whose pictures carry no time code of their own: the target's
    // counter alone stamps them.
    if (std::getenv("TV3_RECORDED_PLAIN_PICTURES"))
      (*sample)->buffer->flags &= ~TPISampleBuffer::kTimeCodePresent;
    // A picture that comes marked, with the marker's name when it has one.
    if ((*sample)->flags & TPISample::kMarker) {
      std::string name;
      if (const char16_t* n = (*sample)->annotations.Find(u"vntMarkerName"))
        for (; *n; ++n) name += *n < 0x80 ? char(*n) : '?';
      Log("PICTURE_MARKER " + (name.empty() ? std::string("(unnamed)") : name) +
          " at=" + std::to_string((*sample)->start));
    }
    std::lock_guard<std::mutex> lock(g_taps_mutex);
    if (tap->taken < 3) {
      ++tap->taken;
      (*sample)->AddRef();
      tap->held = *sample;
      tap->came_with_time_code =
          ((*sample)->buffer->flags & TPISampleBuffer::kTimeCodePresent) != 0;
    }
  }
  return r;
}

// By instance, under g_taps_mutex; a tap stays as long as the module, as the target may pull
// until it is stopped. With `make` false, null for an instance without one.
PictureTap* TapOf(uintptr_t instance, bool make) {
  static std::map<uintptr_t, PictureTap> taps;
  auto it = taps.find(instance);
  if (it == taps.end()) {
    if (!make) return nullptr;
    it = taps.emplace(instance, PictureTap{}).first;
  }
  return &it->second;
}

}  // namespace

extern "C" __attribute__((visibility("default"))) int TPIExecute(uintptr_t instance,
                                                                 uint32_t command, uintptr_t p1,
                                                                 uintptr_t p2) {
  TPIExecuteFn real = Real();
  if (!real) return 2;
  switch (command) {
    case TPI_CMD_SET_START_TIME_CODE:
      Log("SET_START_TIME_CODE " + TimeCodeText(reinterpret_cast<const TPITimeCode*>(p2)) +
          " only_when_unset=" + std::to_string(p1));
      break;
    case TPI_CMD_DST_SET_SAMPLE_CALLBACK:
      if (p2) {
        PictureTap* tap = nullptr;
        {
          std::lock_guard<std::mutex> lock(g_taps_mutex);
          tap = TapOf(instance, true);
          LetGo(tap);
          tap->pull = reinterpret_cast<TPIDstSampleFn>(p2);
          tap->context = p1;
          tap->taken = 0;
        }
        return real(instance, command, reinterpret_cast<uintptr_t>(tap),
                    reinterpret_cast<uintptr_t>(&TapPull));
      }
      break;
    case TPI_CMD_SET_OUTPUT_STREAM:
      Log("SET_OUTPUT_STREAM " + std::to_string(p1) + (p2 ? " set" : " null"));
      break;
    case TPI_CMD_SET_LABEL:
      Log(std::string("SET_LABEL ") + (p2 ? reinterpret_cast<const char*>(p2) : "(null)"));
      break;
    case TPI_CMD_SET_USER_DATA:
      Log(std::string("SET_USER_DATA ") + (p2 ? "set" : "0"));
      break;
    case TPI_CMD_SET_FILE_OPTION: {
      const auto* words = reinterpret_cast<const uintptr_t*>(p1);
      Log("SET_FILE_OPTION " + (words ? std::to_string(words[0]) + " " + std::to_string(words[1])
                                      : std::string("(null)")));
      break;
    }
    case TPI_CMD_SET_OUTPUT_FILE_NAME:
      // The record: index, value, then the name.
      Log(std::string("SET_OUTPUT_FILE_NAME ") +
          (p2 ? reinterpret_cast<const char*>(p2) + 8 : "(null)"));
      break;
    case TPI_CMD_GET_LABEL:
    case TPI_CMD_GET_STREAM_INFO:
    case TPI_CMD_NEXT_OUTPUT_FILE:
    case TPI_CMD_GET_OUTPUT_DISPLAY_NAME: {
      // Answers, logged as the engine gets them.
      const int r = real(instance, command, p1, p2);
      std::string what;
      if (command == TPI_CMD_GET_LABEL)
        what = "GET_LABEL " + std::string(p2 ? reinterpret_cast<const char*>(p2) : "(length)");
      else if (command == TPI_CMD_GET_STREAM_INFO)
        what = "GET_STREAM_INFO " + std::to_string(p1) + " duration=" +
               std::to_string(p2 && r == 0 ? reinterpret_cast<const TPIStreamInfo*>(p2)->duration
                                           : -1);
      else if (command == TPI_CMD_NEXT_OUTPUT_FILE)
        what = "NEXT_OUTPUT_FILE " +
               std::string(p2 && r == 0 ? reinterpret_cast<const char*>(p2) + 8 : "(end)");
      else
        what = "GET_OUTPUT_DISPLAY_NAME " +
               std::string(p2 && r == 0 ? reinterpret_cast<const char*>(p2) : "(none)");
      Log(what + " result=" + std::to_string(r));
      return r;
    }
    case TPI_CMD_GET_TARGET_INFO: {
      const int r = real(instance, command, p1, p2);
      auto* info = reinterpret_cast<TPITargetInfo*>(p2);
      // A stand-in for a target of several passes: TV3_RECORDED_PASSES of them.
      if (const char* passes = std::getenv("TV3_RECORDED_PASSES"); passes && info && r == 0)
        info->segment_count = static_cast<uint32_t>(std::atoi(passes));
      Log("GET_TARGET_INFO split=" + std::to_string(info ? info->split_limit : -1) +
          " segments=" + std::to_string(info ? info->segment_count : 0));
      return r;
    }
    default:
      if (const char* name = Name(command)) Log(name + (" " + std::to_string(p1)));
      break;
  }
  if (command == TPI_CMD_STOP) {
    std::lock_guard<std::mutex> lock(g_taps_mutex);
    if (PictureTap* tap = TapOf(instance, false)) LetGo(tap);
  }
  const int r = real(instance, command, p1, p2);
  if (command == TPI_CMD_INITIALIZE && r == 0) {
    const auto* init = reinterpret_cast<const TPIHostInit*>(p2);
    if (init) g_services = init->GetService, g_service_context = init->context;
    AskConfiguration(init);
  }
  return r;
}
