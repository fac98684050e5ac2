// The source side of the grid controller chain: the scene-detection stage, the splitter that
// hands out one small graph per segment, the segment sources those graphs end in, and the
// dam that reads a whole segment before its encode starts.
#pragma once

#include <boost/intrusive_ptr.hpp>
#include <condition_variable>
#include <cstdint>
#include <deque>
#include <memory>
#include <mutex>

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

// The units read ahead of their encoders, shared by every segment of one encode: a reader
// waits while all are taken, so what the segments hold stays bounded whatever their length.
class ReadAheadLimit {
 public:
  explicit ReadAheadLimit(int32_t units) : limit_(units < 1 ? 1 : units) {}
  // Waits for room for one unit; false, with nothing taken, once cancelled returns true or
  // the limit is stopped.
  template <typename Cancelled>
  bool Take(Cancelled cancelled) {
    std::unique_lock lock(mutex_);
    room_.wait(lock, [&] { return stopped_ || cancelled() || taken_ < limit_; });
    if (stopped_ || cancelled()) return false;
    ++taken_;
    if (taken_ > peak_) peak_ = taken_;
    return true;
  }
  void Give(int32_t units = 1) {
    {
      std::lock_guard lock(mutex_);
      taken_ -= units;
    }
    room_.notify_all();
  }
  // Wakes every waiter, so that one whose cancellation changed looks again.
  void Wake() {
    { std::lock_guard lock(mutex_); }
    room_.notify_all();
  }
  void Stop() {
    {
      std::lock_guard lock(mutex_);
      stopped_ = true;
    }
    room_.notify_all();
  }
  int32_t GetLimit() const { return limit_; }
  int32_t GetTaken() const {
    std::lock_guard lock(mutex_);
    return taken_;
  }
  // The most units ever taken at once.
  int32_t GetPeak() const {
    std::lock_guard lock(mutex_);
    return peak_;
  }

 private:
  const int32_t limit_;
  mutable std::mutex mutex_;
  std::condition_variable room_;
  int32_t taken_ = 0;
  int32_t peak_ = 0;
  bool stopped_ = false;
};
using ReadAheadLimitPtr = std::shared_ptr<ReadAheadLimit>;

// One segment's graph and the source at its end; empty when there are no more segments.
// Segments read from the shared input one after another carry the encode's read-ahead limit.
struct SegmentGraph {
  qvstream::GraphManagerPtr graph;
  SegmentSourcePtr source;
  ReadAheadLimitPtr limit = nullptr;  // none: the segment is held whole already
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
  // A read-ahead of n > 0 lets the segments of an uncompressed, DV or Yx source stream to
  // their encoders holding at most n units between them, and keeps automatic segments short;
  // with 0 each segment is read whole before its encode starts (the most segments side by
  // side, the most memory).
  static boost::intrusive_ptr<Splitter> CreateInstance(const SourceVideoInfoPtr& info,
                                                       const GridParamPtr& param,
                                                       int32_t fixed_length,
                                                       int32_t read_ahead = 0);
  // With a memory test of the caller's choice (for tests).
  static boost::intrusive_ptr<Splitter> CreateInstance(const SourceVideoInfoPtr& info,
                                                       const GridParamPtr& param,
                                                       int32_t fixed_length,
                                                       std::function<bool()> memory_short,
                                                       int32_t read_ahead = 0);
  // A read-ahead that keeps a decode-bound encode's slots busy.
  static constexpr int32_t kReadAheadUnits = 32;
  // The read-ahead for that many slots: a slot takes a segment only once the one before has
  // been read whole, so the faster the input the more of a short segment waits in its dam.
  static constexpr int32_t ReadAheadFor(int32_t slots) {
    return slots * 16 > kReadAheadUnits ? slots * 16 : kReadAheadUnits;
  }
  // The read-ahead that keeps `encoders` busy on `processors` where the free memory allows,
  // for pictures of `picture_bytes`; never below ReadAheadFor(encoders). One processor is left
  // to the decode that feeds the encoders: on two, a longer read-ahead only holds memory.
  static int32_t ReadAheadWithin(int32_t encoders, int32_t processors, int64_t picture_bytes,
                                 const MemoryFigures& memory);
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

// A local slot's dam that does not wait for the end of its segment: from activation a reader
// thread of its own takes the segment's units as the input gives them, within the segment's
// read-ahead limit (none: the whole segment), and the encoder takes each as soon as it is
// read. The counts are known once the segment's end has been handed out.
class StreamingSourceDam : public SourceDam {
 public:
  static boost::intrusive_ptr<StreamingSourceDam> CreateInstance(const SegmentGraph& segment);
};

}  // namespace detail
}  // namespace qvgridenc
