// The stand-in authoring module (see orvex_probe.h).
#include "orvex_probe.h"

#include <cstring>

using namespace qvmpeg;

namespace {
OrvexProbeState g_state;
const OrvexStreamBlock* g_streams = nullptr;
void Called(char c) {
  // Stops at 15 letters, so the last of the 16 zeroed bytes stays zero and the log always reads as
  // a C string; later calls are dropped.
  if (g_state.call_count < 15) g_state.calls[g_state.call_count++] = c;
}
}  // namespace

#define PROBE_EXPORT extern "C" __attribute__((visibility("default")))

PROBE_EXPORT OrvexProbeState* OrvexProbe_State() {
  return &g_state;
}

PROBE_EXPORT uint32_t OVX_Initialize(OrvexHandle* handle) {
  Called('I');
  *handle = &g_state;
  return 0;
}
PROBE_EXPORT uint32_t OVX_Terminate(OrvexHandle) {
  Called('T');
  return 0;
}
PROBE_EXPORT uint32_t OVX_SetVideoObject(OrvexHandle, const OrvexVideoObject* object) {
  Called('S');
  g_state.header_size = object->size;
  g_state.header_kind = object->kind;
  g_state.video = object->streams->video;
  g_state.audio = object->streams->audio;
  g_state.trailer = object->streams->trailer;
  // Keeps the caller's pointer, not a copy: OVX_Build reads the supply callbacks through it, so
  // this call must come first and the block must outlive the build.
  g_streams = object->streams;
  return 0;
}
PROBE_EXPORT uint32_t OVX_SetRepeatMode(OrvexHandle, uint32_t mode) {
  Called('R');
  g_state.repeat_mode = mode;
  return 0;
}
PROBE_EXPORT uint32_t OVX_Build(OrvexHandle, const char* folder, OrvexProgressFn progress,
                                void* context) {
  Called('B');
  // Copies at most 1023 characters; the zeroed last byte ends a longer path.
  std::strncpy(g_state.folder, folder, sizeof g_state.folder - 1);
  // Everything the streams hold is read through the supply callbacks, as a build would.
  for (int s = 0; s < 2; ++s) {
    OrvexSupplyFn fn = s ? g_streams->audio_supply : g_streams->video_supply;
    for (;;) {
      OrvexSupplyRecord r;
      r.context = s ? g_streams->audio_context : g_streams->video_context;
      // A supply ends by answering false or by giving a zero size; the byte totals add up across
      // builds, since nothing here resets them.
      if (!fn(&r) || r.size == 0) break;
      (s ? g_state.audio_bytes : g_state.video_bytes) += r.size;
    }
  }

  OrvexProgressRecord r;
  r.context = context;
  // The words become 10, 11, 12, 13, 14, all different, so a mixed-up order shows in the callback.
  for (uint32_t i = 0; i < 5; ++i) r.word[i] = 10 + i;
  g_state.progress_answer = progress(&r);
  return g_state.build_result;
}
PROBE_EXPORT uint32_t OVX_DeleteBuildFiles(OrvexHandle, const char*) {
  return 0;
}
