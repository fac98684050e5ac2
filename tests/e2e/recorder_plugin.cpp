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

}  // namespace

extern "C" __attribute__((visibility("default"))) int TPIExecute(uintptr_t instance,
                                                                 uint32_t command, uintptr_t p1,
                                                                 uintptr_t p2) {
  TPIExecuteFn real = Real();
  if (!real) return 2;
  switch (command) {
    case TPI_CMD_SET_START_TIME_CODE: {
      const auto* tc = reinterpret_cast<const TPITimeCode*>(p2);
      char b[64] = "none";
      if (tc)
        std::snprintf(b, sizeof b, "%02u:%02u:%02u%c%02u", tc->hours, tc->minutes, tc->seconds,
                      tc->IsDropFrame() ? ';' : ':', tc->frames);
      Log(std::string("SET_START_TIME_CODE ") + b + " only_when_unset=" + std::to_string(p1));
      break;
    }
    case TPI_CMD_SET_OUTPUT_STREAM:
      Log("SET_OUTPUT_STREAM " + std::to_string(p1) + (p2 ? " set" : " null"));
      break;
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
  const int r = real(instance, command, p1, p2);
  if (command == TPI_CMD_INITIALIZE && r == 0)
    AskConfiguration(reinterpret_cast<const TPIHostInit*>(p2));
  return r;
}
