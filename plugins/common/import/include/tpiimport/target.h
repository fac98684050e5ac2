// The sinks at the end of an import's delivery branches and the timing settings they read.
// A target turns the units of its branch into host samples; the puller asks them in turn.
#pragma once

#include <cstdint>

#include "qvstream/element.h"
#include "tpi/formats.h"

namespace tpiimport {

class Target : public virtual qvstream::Element {
 public:
  // Keeps the address of the stream's host format; the record outlives the target's use.
  virtual void SetFormat(TPIStreamFormat* format) = 0;
  // With allocate the target asks the host for the sample and stores it through `sample`;
  // otherwise it fills the one given. False at the end of the stream (a sample allocated
  // during the call stays with the caller). A format the sample cannot take is an error.
  virtual bool NextSample(TPISample** sample, bool allocate) = 0;
};
using TargetPtr = boost::intrusive_ptr<Target>;

// Timing mode (0 time stamps, 1 bit rate, 2 free run) and the free-run offset between audio
// and video in milliseconds (positive delays the audio, negative the video).
class ImportTiming {
 public:
  virtual ~ImportTiming() = default;
  virtual int32_t GetTimingMode() const = 0;
  virtual int32_t GetTimingOffset() const = 0;
};

inline constexpr int32_t kTimingNormal = 0;
inline constexpr int32_t kTimingBitRate = 1;
inline constexpr int32_t kTimingFreeRun = 2;
inline constexpr int64_t kTicksPerMs = 27000;

// How far after the in point the audio of the first stream begins (27 MHz ticks).
class AudioLeadIn : public virtual qvstream::Object {
 public:
  virtual int64_t GetLeadIn() const = 0;
};
using AudioLeadInPtr = boost::intrusive_ptr<AudioLeadIn>;

}  // namespace tpiimport
