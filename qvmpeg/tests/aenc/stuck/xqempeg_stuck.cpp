// A codec module whose audio encoders misbehave on purpose, so the encoder elements' tests can
// show they end the stream instead of spinning or handing out what a finished run produced.
// The scenario comes in the set-up record: the MPEG audio bit rate, the LPCM channel count.
//   1: answers no bytes and takes no input, forever, without saying it has finished;
//   2: produces bytes and says it has finished in the same call;
//   3: takes all the input, then answers no bytes and clears the finished bit, forever;
//   4: hands out the set-up record it was given as its one block, so a test can read it.
#include <cstdint>
#include <cstring>
#include <vector>

#include "qvmpeg/xqempeg_abi.h"

namespace {

struct StuckRun {
  qvmpeg::XqempegEncoderInstance head;
  qvmpeg::XqempegPcmSupply supply = nullptr;
  int scenario = 0;
  std::vector<uint8_t> pcm = std::vector<uint8_t>(1152 * 8 * 4);
  uint8_t bytes[16] = {1, 2, 3, 4};
  std::vector<uint8_t> record;
  int calls = 0;
};

void* Start(int scenario, qvmpeg::XqempegPcmSupply supply, const void* record, size_t size) {
  auto* run = new StuckRun;
  run->scenario = scenario;
  run->supply = supply;
  run->record.resize(size);
  std::memcpy(run->record.data(), record, size);
  run->head.frames_per_call = 1152;
  return run;
}

void* Encode(void* argument) {
  auto* run = static_cast<StuckRun*>(argument);
  qvmpeg::XqempegEncoderInstance& h = run->head;
  h.output_size = 0;
  switch (run->scenario) {
    case 1:
      break;
    case 2:
      h.output_data = run->bytes;
      h.output_size = 4;
      h.status_flags = static_cast<int32_t>(qvmpeg::kXqempegEncoderFinished);
      break;
    case 3:
      run->supply(&h, run->pcm.data());
      h.status_flags = 0;
      break;
    case 4:
      if (run->calls++ == 0) {
        h.output_data = run->record.data();
        h.output_size = static_cast<uint32_t>(run->record.size());
        h.pts = 1234;
        h.frames_per_call = 99;
        break;
      }
      h.status_flags = static_cast<int32_t>(qvmpeg::kXqempegEncoderFinished);
      break;
    default:
      h.status_flags = static_cast<int32_t>(qvmpeg::kXqempegEncoderFinished);
  }
  return run;
}

void* Stop(void* argument) {
  delete static_cast<StuckRun*>(argument);
  return nullptr;
}

void* Nothing(void*) {
  return nullptr;
}

}  // namespace

#define STUCK_EXPORT extern "C" __attribute__((visibility("default")))

STUCK_EXPORT void* xqempeg_mae_initialize(void* p) {
  const auto* r = static_cast<const qvmpeg::XqempegMaeParam*>(p);
  return Start(r->bit_rate, r->supply, r, sizeof *r);
}
STUCK_EXPORT void* xqempeg_mae_encode(void* run) {
  return Encode(run);
}
STUCK_EXPORT void* xqempeg_mae_deinitialize(void* run) {
  return Stop(run);
}
STUCK_EXPORT void* xqempeg_pae_initialize(void* p) {
  const auto* r = static_cast<const qvmpeg::XqempegPaeParam*>(p);
  return Start(r->channels, r->supply, r, sizeof *r);
}
STUCK_EXPORT void* xqempeg_pae_encode(void* run) {
  return Encode(run);
}
STUCK_EXPORT void* xqempeg_pae_deinitialize(void* run) {
  return Stop(run);
}

STUCK_EXPORT void* xqempeg_mxe_initialize(void* p) {
  return Nothing(p);
}
STUCK_EXPORT void* xqempeg_mxe_encode(void* p) {
  return Nothing(p);
}
STUCK_EXPORT void* xqempeg_mxe_deinitialize(void* p) {
  return Nothing(p);
}
STUCK_EXPORT void* xqempeg_mve_initialize(void* p) {
  return Nothing(p);
}
STUCK_EXPORT void* xqempeg_mve_encode(void* p) {
  return Nothing(p);
}
STUCK_EXPORT void* xqempeg_mve_deinitialize(void* p) {
  return Nothing(p);
}
STUCK_EXPORT void xqempeg_mve_convert(uintptr_t, uintptr_t, uintptr_t, uintptr_t, uintptr_t,
                                      uintptr_t, uintptr_t, uintptr_t) {}
STUCK_EXPORT void* xqempeg_mad_initialize(void* p) {
  return Nothing(p);
}
STUCK_EXPORT void* xqempeg_mad_decode(void* p) {
  return Nothing(p);
}
STUCK_EXPORT void* xqempeg_mad_deinitialize(void* p) {
  return Nothing(p);
}
STUCK_EXPORT void* xqempeg_mvd_initialize(void* p) {
  return Nothing(p);
}
STUCK_EXPORT void* xqempeg_mvd_decode(void* p) {
  return Nothing(p);
}
STUCK_EXPORT void* xqempeg_mvd_deinitialize(void* p) {
  return Nothing(p);
}
STUCK_EXPORT void xqempeg_mvd_convert(uintptr_t, uintptr_t, uintptr_t, uintptr_t, uintptr_t,
                                      uintptr_t, uintptr_t, uintptr_t) {}
