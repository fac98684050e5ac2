// The source side of the grid controller chain: the scene-detection stage, the splitter that
// hands out one small graph per segment, the segment sources those graphs end in, and the
// dam that reads a whole segment before its encode starts.
#pragma once

#include <boost/intrusive_ptr.hpp>
#include <cstdint>
#include <deque>

#include "qvgridenc/grid_param.h"
#include "qvgridenc/splitting.h"
#include "qvmpeg/elementary.h"
#include "qvstream/graph_manager.h"

namespace qvgridenc {
namespace detail {

// The end of a segment graph.
class SegmentSource : public virtual qvstream::MediaSource {
 public:
  // True when the segment has no unit at all (it was made after the end of the input).
  virtual bool IsEmpty() const = 0;
  virtual int32_t GetFramesToSkip() const = 0;
  // Leading units no decoder can make a frame of (B pictures of an open GOP whose reference
  // lies before the segment); they are not counted as the segment's frames.
  virtual int32_t GetUncountedUnits() const { return 0; }
};
using SegmentSourcePtr = boost::intrusive_ptr<SegmentSource>;

// One segment's graph and the source at its end; empty when there are no more segments.
struct SegmentGraph {
  qvstream::GraphManagerPtr graph;
  SegmentSourcePtr source;
  explicit operator bool() const { return static_cast<bool>(source); }
};

// Marks scene starts for uncompressed video; compressed input passes unmarked.
class GenericSceneDetector : public AnnotatedMediaSource {
 public:
  // Takes uncompressed or MPEG video; anything else is a std::logic_error.
  virtual void Connect(const qvstream::MediaSourcePtr& source) = 0;
  static boost::intrusive_ptr<GenericSceneDetector> CreateInstance();
};
using GenericSceneDetectorPtr = boost::intrusive_ptr<GenericSceneDetector>;

// Every unit wrapped with an empty mark, so nothing starts a scene.
class NullSceneDetector : public AnnotatedMediaSource {
 public:
  virtual void Connect(const qvstream::MediaSourcePtr& source) = 0;
  static boost::intrusive_ptr<NullSceneDetector> CreateInstance();
};
using NullSceneDetectorPtr = boost::intrusive_ptr<NullSceneDetector>;

// Cuts the annotated input into segments. Segments read the shared input one after another,
// in segment order, from whichever threads activate them; their encoding runs in parallel.
class Splitter : public virtual qvstream::Element {
 public:
  virtual void Connect(const PrefetcherPtr& prefetcher) = 0;
  // The next segment's graph; empty once the input is exhausted or the element is inactive.
  virtual SegmentGraph NextSegment() = 0;
  // Ends the input for every segment, waking segments that wait for their turn.
  virtual void Stop() = 0;
  virtual int32_t GetSplitUnit() const = 0;
  // Uncompressed sources are read by their segments one after another; MPEG video is read a
  // whole segment at a time, each starting on a sequence header after the previous segment's
  // last group of pictures (decoded again, its frames skipped). Empty for other kinds.
  static boost::intrusive_ptr<Splitter> CreateInstance(const SourceVideoInfoPtr& info,
                                                       const GridParamPtr& param,
                                                       int32_t fixed_length);
  // With a memory test of the caller's choice (for tests).
  static boost::intrusive_ptr<Splitter> CreateInstance(const SourceVideoInfoPtr& info,
                                                       const GridParamPtr& param,
                                                       int32_t fixed_length,
                                                       std::function<bool()> memory_short);
};
using SplitterPtr = boost::intrusive_ptr<Splitter>;

// The units of one MPEG segment, in order, closed by a sequence end code.
class MpegSegmentSource : public SegmentSource {
 public:
  // A null unit appends the sequence end code; nothing is added after it.
  virtual void Add(const qvmpeg::MpegVideoUnitPtr& unit) = 0;
  virtual void SetFramesToSkip(int32_t frames) = 0;
  virtual void SetUncountedUnits(int32_t units) = 0;
  static boost::intrusive_ptr<MpegSegmentSource> CreateInstance();
};

// Reads a whole segment when it is activated, then hands each unit out once.
class SourceDam : public virtual qvstream::ContinuousBufferSource {
 public:
  virtual int32_t GetFramesToSkip() const = 0;
  // Units read, a trailing sequence end code not counted.
  virtual int32_t GetUnitCount() const = 0;
};
using SourceDamPtr = boost::intrusive_ptr<SourceDam>;

class SimpleSourceDam : public SourceDam {
 public:
  static boost::intrusive_ptr<SimpleSourceDam> CreateInstance(const SegmentGraph& segment);
};

}  // namespace detail
}  // namespace qvgridenc
