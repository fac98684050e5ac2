// What the framework tests and the test plug-ins agree on.
#pragma once

#include <cstdint>

namespace tpitest {

// Notification whose argument is the name of the hook that ran (a static text).
constexpr int kTraceNotify = 0x7E570001;
// GetProperty ids that make the instance throw exception number (id - kThrowBase).
constexpr uint32_t kThrowBase = 0x7E570100;
enum ThrowKind : uint32_t {
  kAccessDenied,
  kDiskFull,
  kModuleNotAvailable,
  kFileIO,
  kSharingViolation,
  kInterfaceNotAvailable,
  kInvalidParameter,
  kInvalidStreamParam,
  kInvalidStreamType,
  kComponentNotFound,
  kTooShort,
  kMultiPass,
  kInvalidStream,
  kRuntime,
  kLogic,
  kStdRuntime,
  kNonStandard,
  kRegisteredInvalidStream,  // a class registered by the plug-in, under the invalid streams
  kRegisteredNetwork,        // a registered class whose text is its error code
  kThrowCount
};

// Source options, read from the opened path.
//   "noaudio" / "novideo": one stream only; "fail": the open fails; "err": the sixth video
//   frame fails with 0x40005; "late": the first frame starts at 5 frames; "rate0": the PCM
//   format claims a sample rate of 0.
constexpr int64_t kFrameTicks = 1080000;  // 25 frames per second
constexpr uint32_t kRate = 48000;
constexpr uint32_t kBlock = 1920;        // sample frames per block (40 ms)
constexpr int64_t kDuration = 27000000;  // one second
constexpr int32_t kWidth = 64;
constexpr int32_t kHeight = 36;

}  // namespace tpitest
