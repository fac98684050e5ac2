// A codec module whose video encoder follows a script instead of coding, so the encoder
// element's tests can drive the corners of the protocol a real encoder never reaches. The
// script comes in MVE_SETUP::quality_code:
//   901: no context at all;
//   902: a memory failure at initialisation (error_code 10);
//   903: three chunks, the last with the finished bit; a call after that answers "AFTER";
//   904: a chunk of no bytes without the finished bit;
//   905: takes every picture, asks the three user-data callbacks, then reports in one chunk:
//        pictures taken, then per callback the size and first byte it was given (0xEE: none);
//   906: an encoding failure (error_code 3) on the first call.
#include <cstdint>
#include <cstring>
#include <string>
#include <vector>

#include "qvmpeg/xqempeg_abi.h"

namespace {

struct FakeRun {
  qvmpeg::MVE_CONTEXT ctx;
  qvmpeg::MVE_SETUP setup;
  qvmpeg::MVE_USER_DATA user_data;
  bool has_user_data = false;
  int script = 0;
  int calls = 0;
  int taken = 0;
  std::vector<uint8_t> out;
};

}  // namespace

#define FAKE_EXPORT extern "C" __attribute__((visibility("default")))

FAKE_EXPORT void* xqempeg_mve_initialize(void* argument) {
  const auto* setup = static_cast<const qvmpeg::MVE_SETUP*>(argument);
  if (setup->quality_code == 901) return nullptr;
  auto* run = new FakeRun;
  run->setup = *setup;
  run->script = setup->quality_code;
  for (const void* p = setup->ext_param; p;
       p = static_cast<const qvmpeg::MVE_EXTENSION*>(p)->ext_param)
    if (static_cast<const qvmpeg::MVE_EXTENSION*>(p)->id_code == qvmpeg::kMveUserDataId) {
      run->user_data = *static_cast<const qvmpeg::MVE_USER_DATA*>(p);
      run->has_user_data = true;
    }
  if (run->script == 902) {
    run->ctx.error_code = qvmpeg::kMveErrorMemory;
    run->ctx.status_flags = qvmpeg::kMveFinished;
  }
  return &run->ctx;
}

FAKE_EXPORT void* xqempeg_mve_encode(void* argument) {
  auto* run = reinterpret_cast<FakeRun*>(argument);
  run->ctx.data = nullptr;
  run->ctx.size = 0;
  ++run->calls;
  switch (run->script) {
    case 903:
      if (run->ctx.status_flags & qvmpeg::kMveFinished) {
        run->out.assign({'A', 'F', 'T', 'E', 'R'});
        run->ctx.status_flags = 0;
      } else {
        run->out.assign(4, static_cast<uint8_t>(run->calls));
        if (run->calls == 3) run->ctx.status_flags |= qvmpeg::kMveFinished;
      }
      break;
    case 904:
      return argument;
    case 905: {
      if (run->calls > 1) {
        run->ctx.status_flags |= qvmpeg::kMveFinished;
        return argument;
      }
      uintptr_t frame = 0x1234;
      while (run->setup.get_video_frame(&run->ctx, frame)) {
      }
      run->out.assign(1, static_cast<uint8_t>(run->taken));
      qvmpeg::MveUserDataSupply fns[3] = {run->user_data.first, run->user_data.second,
                                          run->user_data.third};
      for (qvmpeg::MveUserDataSupply fn : fns) {
        run->ctx.data = reinterpret_cast<const uint8_t*>(&run->ctx);  // must be overwritten
        run->ctx.size = 12345;
        if (run->has_user_data && fn) fn(&run->ctx);
        run->out.push_back(static_cast<uint8_t>(run->ctx.size));
        run->out.push_back(run->ctx.data ? run->ctx.data[0] : 0xEE);
      }
      break;
    }
    case 906:
      run->ctx.error_code = qvmpeg::kMveErrorEncoder;
      run->ctx.status_flags |= qvmpeg::kMveFinished;
      return argument;
    default:
      run->ctx.status_flags |= qvmpeg::kMveFinished;
      return argument;
  }
  run->ctx.data = run->out.data();
  run->ctx.size = static_cast<uint32_t>(run->out.size());
  return argument;
}

FAKE_EXPORT void* xqempeg_mve_deinitialize(void* argument) {
  delete reinterpret_cast<FakeRun*>(argument);
  return nullptr;
}

FAKE_EXPORT void xqempeg_mve_convert(uintptr_t context, uintptr_t frame, uintptr_t, uintptr_t data,
                                     uintptr_t, uintptr_t, uintptr_t, uintptr_t) {
  auto* run = reinterpret_cast<FakeRun*>(context);
  if (frame == 0x1234 && data) ++run->taken;
}

// The other families are not used by the video encoder; the loader only needs them bound.
#define FAKE_UNUSED(name)         \
  FAKE_EXPORT void* name(void*) { \
    return nullptr;               \
  }
FAKE_UNUSED(xqempeg_mxe_initialize)
FAKE_UNUSED(xqempeg_mxe_encode)
FAKE_UNUSED(xqempeg_mxe_deinitialize)
FAKE_UNUSED(xqempeg_mae_initialize)
FAKE_UNUSED(xqempeg_mae_encode)
FAKE_UNUSED(xqempeg_mae_deinitialize)
FAKE_UNUSED(xqempeg_pae_initialize)
FAKE_UNUSED(xqempeg_pae_encode)
FAKE_UNUSED(xqempeg_pae_deinitialize)
FAKE_UNUSED(xqempeg_mad_initialize)
FAKE_UNUSED(xqempeg_mad_decode)
FAKE_UNUSED(xqempeg_mad_deinitialize)
FAKE_UNUSED(xqempeg_mvd_initialize)
FAKE_UNUSED(xqempeg_mvd_decode)
FAKE_UNUSED(xqempeg_mvd_deinitialize)
FAKE_EXPORT void xqempeg_mvd_convert(uintptr_t, uintptr_t, uintptr_t, uintptr_t, uintptr_t,
                                     uintptr_t, uintptr_t, uintptr_t) {}
