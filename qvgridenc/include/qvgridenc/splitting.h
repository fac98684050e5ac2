// The front of the grid controller chain: a read-ahead stage that lets the cutter see the next
// sixteen units, and the cutter's rules that decide where one segment ends and the next
// begins. A cut falls on a scene start where it can, else well away from one, so that no
// segment boundary lands next to a scene change the encoder would handle badly.
#pragma once

#include <boost/intrusive_ptr.hpp>
#include <cstdint>
#include <deque>
#include <functional>
#include <string>

#include "qvstream/annotation.h"
#include "qvvideo/video.h"

namespace qvgridenc {
namespace detail {

using AnnotatedMediaUnit = qvstream::AnnotationUnit<qvstream::MediaUnit, std::string, std::string>;
using AnnotatedMediaUnitPtr = boost::intrusive_ptr<AnnotatedMediaUnit>;
using AnnotatedMediaSource =
    qvstream::AnnotationSource<qvstream::MediaUnit, qvstream::Object, std::string, std::string>;
using AnnotatedMediaSourcePtr = boost::intrusive_ptr<AnnotatedMediaSource>;

// True when the unit carries the scene-change mark "new_scene" = "yes".
bool IsNewScene(const AnnotatedMediaUnit* unit);

class Prefetcher : public AnnotatedMediaSource {
 public:
  virtual void Connect(const AnnotatedMediaSourcePtr& source) = 0;
  // False once the end of the input has been pulled into the buffer.
  virtual bool HasMoreInput() const = 0;
  // Buffered units before the first one that starts a scene (the whole buffer when none does).
  virtual int32_t UnitsBeforeNextScene() const = 0;
  static boost::intrusive_ptr<Prefetcher> CreateInstance();
};
using PrefetcherPtr = boost::intrusive_ptr<Prefetcher>;

// The granularity of cuts. DVD parameters (mode flag 0x40) keep whole GOPs together: the
// unit is the GOP length scaled by encode rate / source rate (an encode rate of 1/1 follows the
// source); 6 becomes 12. Never below 1, so the multiple-of-unit test cannot divide by zero.
int32_t ComputeSplitUnit(uint32_t mode_flags, const qvvideo::Rational& encode_rate,
                         const qvvideo::Rational& video_rate, int32_t max_gop);

// The machine's physical memory and what of it is free (MemAvailable), in bytes, from
// /proc/meminfo; `known` is false when either figure is missing.
struct MemoryFigures {
  uint64_t total = 0;
  uint64_t available = 0;
  bool known = false;
};
MemoryFigures ReadMemoryFigures();

// Available physical memory below a fifth of the total; unknown figures count as ample.
bool IsMemoryShortFor(const MemoryFigures& memory);
// The same for this machine now.
bool IsMemoryShort();

// The cut rules over a prefetcher: the look-ahead unit is the candidate first unit of the next
// segment. A fixed segment length of -1 means automatic.
class SplitRule {
 public:
  using Splittable = std::function<bool(const AnnotatedMediaUnit&)>;
  SplitRule(int32_t fixed_length, int32_t split_unit, Splittable splittable,
            std::function<bool()> memory_short = IsMemoryShort);

  // Clears the counters and reads the first look-ahead unit.
  void Start(const PrefetcherPtr& prefetcher);
  // The look-ahead unit's media unit (null at the end); the next unit becomes the look-ahead.
  qvstream::MediaUnitPtr TakeUnit();
  // Evaluated before each unit is taken: true ends the current segment. Throws
  // SplitPointException when the segment has run past the longest allowed without a cut.
  bool IsSplitPoint();

  int32_t GetSplitUnit() const { return split_unit_; }
  int32_t GetSegmentCount() const { return segments_; }

 private:
  bool IsSplitCandidate() const;

  PrefetcherPtr prefetcher_;
  AnnotatedMediaUnitPtr look_ahead_;
  int32_t fixed_length_;
  int32_t split_unit_;
  Splittable splittable_;
  std::function<bool()> memory_short_;
  int32_t units_ = 0;
  int32_t scene_ = 0;
  int32_t segments_ = 0;
};

}  // namespace detail
}  // namespace qvgridenc
