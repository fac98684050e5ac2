// Program-stream multiplexing: the three exports over the multiplexer of mxe_mux.cpp.
#include <cstddef>
#include <memory>
#include <new>

#include "mxe_mux.h"

namespace {

// What initialise hands out: the instance words first, so the caller's pointer is the run's.
struct MuxRun {
  qvmpeg::XqempegMuxInstance instance;
  xqempeg3::mxe::Multiplexer* mux = nullptr;
};
static_assert(offsetof(MuxRun, instance) == 0);

}  // namespace

#define XQEMPEG_EXPORT extern "C" __attribute__((visibility("default")))

XQEMPEG_EXPORT void* xqempeg_mxe_initialize(void* argument) {
  auto* run = new (std::nothrow) MuxRun();
  if (!run) return nullptr;
  if (!argument) {
    // Nothing to multiplex from: an instance that reports the refusal.
    run->instance.error_code = qvmpeg::kXqempegMuxErrorParam;
    run->instance.status_flags = qvmpeg::kXqempegMuxStatusEnded;
    return &run->instance;
  }
  run->mux = new (std::nothrow) xqempeg3::mxe::Multiplexer(
      *static_cast<const qvmpeg::XqempegMuxParam*>(argument), run->instance);
  if (!run->mux) {
    run->instance.error_code = qvmpeg::kXqempegMuxErrorParam;
    run->instance.status_flags = qvmpeg::kXqempegMuxStatusEnded;
  }
  return &run->instance;
}

// Exceptions of a supply callback leave through here to the caller; the run stays whole.
XQEMPEG_EXPORT void* xqempeg_mxe_encode(void* argument) {
  auto* run = reinterpret_cast<MuxRun*>(argument);
  if (!run) return nullptr;
  if (!run->mux || run->instance.error_code != 0) {
    run->instance.output = nullptr;
    run->instance.output_size = 0;
    run->instance.status_flags = qvmpeg::kXqempegMuxStatusEnded;
    return argument;
  }
  run->mux->Encode();
  return argument;
}

XQEMPEG_EXPORT void* xqempeg_mxe_deinitialize(void* argument) {
  auto* run = reinterpret_cast<MuxRun*>(argument);
  if (!run) return nullptr;
  delete run->mux;
  delete run;
  return nullptr;
}
