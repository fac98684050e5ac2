// The source side of the grid controller chain. The splitter is shared by every segment
// source: a segment reads the input only while it is the serving segment, so segments take
// their units strictly in order while several dams fill on different slot threads.
#include "qvgridenc/segment.h"

#include <algorithm>
#include <atomic>
#include <condition_variable>
#include <exception>
#include <mutex>
#include <stdexcept>
#include <thread>

#include "qvcodec/yx_video.h"
#include "qvdv/dv_parser.h"
#include "qvgridenc/graph_proc.h"
#include "qvmpeg/mpeg_video.h"
#include "qvvfilter/scene_detector.h"

namespace qvgridenc {
namespace detail {
namespace {

const char kConnectError[] =
    "[GenericSceneDetector] GenericSceneDetector can connect only to VideoSource, "
    "DvVideoSource, YxVideoSource, or their subclass";

// Passes units through with an empty mark, so sources that get no scene detection still deliver
// the annotated type the rest of the chain reads.
class NullSceneDetectorImpl : public NullSceneDetector {
 public:
  void Connect(const qvstream::MediaSourcePtr& source) override { upstream_ = source; }
  void GetSources(std::vector<qvstream::ElementPtr>& sources) override {
    if (upstream_) sources.push_back(upstream_);
  }
  void Activate() override {}
  void Inactivate() override {}
  void NextUnit(qvstream::MediaUnitPtr& unit) override {
    if (!upstream_)
      throw std::logic_error("[NullSceneDetector::NextUnit] source is not connected.");
    // The pull comes before the reset, so a source that throws leaves the caller's pointer as it
    // was. A null unit stays null and marks the end of the stream.
    qvstream::MediaUnitPtr next = upstream_->GetNextUnit();
    unit.reset();
    if (next) unit = new AnnotatedMediaUnit(next, std::string(), std::string());
  }

 private:
  qvstream::MediaSourcePtr upstream_;
};

// Annotated video units as annotated media units, with the same marks.
class VideoToMediaCast : public AnnotatedMediaSource {
 public:
  explicit VideoToMediaCast(qvvfilter::SceneDetectorPtr detector)
      : detector_(std::move(detector)) {}
  void GetSources(std::vector<qvstream::ElementPtr>& sources) override {
    sources.push_back(detector_);
  }
  void Activate() override {}
  void Inactivate() override {}
  void NextUnit(qvstream::MediaUnitPtr& unit) override {
    unit.reset();
    qvvfilter::AnnotatedVideoUnitPtr in = detector_->NextTypedUnit();
    if (!in) return;
    AnnotatedMediaUnitPtr out(new AnnotatedMediaUnit(qvstream::MediaUnitPtr(in->GetUnit()),
                                                     std::string(), std::string()));
    // Marks are added by building a new unit on top of the one before, starting from one with an
    // empty mark: a unit with two annotations takes three constructions, and the last one is
    // handed out.
    for (const auto& [key, value] : in->GetAnnotations())
      out = new AnnotatedMediaUnit(out, key, value);
    unit = out;
  }

 private:
  qvvfilter::SceneDetectorPtr detector_;
};

// Hides a small private graph behind one element. The graph exists only between Activate and
// Inactivate, and units are pulled from its last element, endpoint_.
class GenericSceneDetectorImpl : public GenericSceneDetector {
 public:
  void Connect(const qvstream::MediaSourcePtr& source) override {
    // A null source fails all four casts too and is refused here. On a throw upstream_ keeps its
    // former value.
    if (!dynamic_cast<qvvideo::VideoSource*>(source.get()) &&
        !dynamic_cast<qvdv::DvSource*>(source.get()) &&
        !dynamic_cast<qvcodec::YxVideoSource*>(source.get()) &&
        !dynamic_cast<qvmpeg::MpegVideoSource*>(source.get()))
      throw std::logic_error(kConnectError);
    upstream_ = source;
  }
  // Only the upstream source is reported. The detector and its adapter belong to inner_, which
  // this class activates and inactivates itself.
  void GetSources(std::vector<qvstream::ElementPtr>& sources) override {
    if (upstream_) sources.push_back(upstream_);
  }
  void Activate() override {
    if (!upstream_)
      throw std::logic_error("[GenericSceneDetector::Activate] source is not connected.");
    inner_ = qvstream::GraphManager::CreateNamedInstance("untitled", "");
    // Only a VideoSource is searched for scenes. The other accepted kinds go through the null
    // detector, so their units carry no scene marks.
    if (auto video = boost::dynamic_pointer_cast<qvvideo::VideoSource>(upstream_)) {
      qvvfilter::SceneDetectorPtr detector = qvvfilter::SceneDetector::CreateInstance();
      detector->Connect(video);
      endpoint_ = new VideoToMediaCast(detector);
      inner_->Register(detector);
    } else {
      NullSceneDetectorPtr null = NullSceneDetector::CreateInstance();
      null->Connect(upstream_);
      endpoint_ = null;
    }
    inner_->Register(endpoint_);
    inner_->Activate();
  }
  void Inactivate() override {
    // The check makes a second call, or a call without a prior Activate, harmless.
    if (inner_) {
      inner_->Inactivate();
      inner_->Clear();
    }
    inner_.reset();
    endpoint_.reset();
  }
  void NextUnit(qvstream::MediaUnitPtr& unit) override {
    unit.reset();
    // Without an endpoint, that is before Activate or after Inactivate, the unit stays null and
    // reads as the end of the stream.
    if (endpoint_) endpoint_->GetNextUnit(unit);
  }

 private:
  qvstream::MediaSourcePtr upstream_;
  qvstream::GraphManagerPtr inner_;
  AnnotatedMediaSourcePtr endpoint_;
};

// The split unit in frames for the given parameters, at least 1. Without parameters it is 1, and
// when both MPEG and FLV parameters are present the FLV value wins because it is assigned last.
int32_t SplitUnitOf(const GridParamPtr& param) {
  int32_t unit = 1;
  if (!param) return unit;
  if (qvmpeg::MpegVideoEncoderParamPtr mpeg = param->GetMpegParam())
    unit = ComputeSplitUnit(static_cast<uint32_t>(mpeg->GetModeFlags()), mpeg->GetEncodeFrameRate(),
                            mpeg->GetFrameRate(), mpeg->GetMaxGopFrames());
  // FLV encoders cut their own GOPs: the segments follow them.
  if (qvflash::FLVEncoderParam2Ptr flv = param->GetFlvParam()) unit = flv->GetValue1();
  // A zero or negative value from either encoder's parameters becomes 1, so the split rule is not
  // given a unit it cannot step by.
  return unit < 1 ? 1 : unit;
}

class IntraFrameSplitter;

// A segment that stores no input beyond its first unit. It pulls the rest through the splitter
// under its own number, and the splitter decides when that number may read and where the segment
// ends.
class IntraFrameSegmentSource : public SegmentSource {
 public:
  IntraFrameSegmentSource(boost::intrusive_ptr<IntraFrameSplitter> splitter, int32_t number)
      : splitter_(std::move(splitter)), number_(number) {}
  void GetSources(std::vector<qvstream::ElementPtr>&) override {}
  void Activate() override;
  void Inactivate() override { first_.reset(); }
  bool IsEmpty() const override { return empty_; }
  int32_t GetFramesToSkip() const override { return 0; }
  void NextUnit(qvstream::MediaUnitPtr& unit) override;

 private:
  // This reference keeps the splitter alive as long as a segment may still pull from it, even on
  // another thread.
  boost::intrusive_ptr<IntraFrameSplitter> splitter_;
  const int32_t number_;
  qvstream::MediaUnitPtr first_;
  bool have_first_ = false;
  bool empty_ = false;
  bool ended_ = false;  // the segment is complete: asking again would wait for a past turn
};

// Hands out numbered segments without reading anything, then lets them read one after the other.
// next_ numbers the segments and serving_ is the one allowed to read; PullUnit moves serving_ on
// when the split rule reports a cut.
class IntraFrameSplitter : public Splitter {
 public:
  IntraFrameSplitter(SourceVideoInfoPtr info, GridParamPtr param, int32_t fixed_length,
                     std::function<bool()> memory_short, int32_t read_ahead)
      : info_(std::move(info)),
        param_(std::move(param)),
        fixed_length_(fixed_length),
        // The cuts never depend on where the segments are encoded: every kind of encoder
        // gives the same stream.
        memory_short_(std::move(memory_short)),
        read_ahead_(read_ahead),
        rule_(fixed_length, 1, nullptr, memory_short_) {}

  void Connect(const PrefetcherPtr& prefetcher) override { prefetcher_ = prefetcher; }
  void GetSources(std::vector<qvstream::ElementPtr>& sources) override {
    if (prefetcher_) sources.push_back(prefetcher_);
  }
  void Activate() override {
    if (!prefetcher_) throw std::logic_error("[Splitter::Activate] prefetcher is not connected.");
    const int32_t unit = SplitUnitOf(param_);
    std::lock_guard lock(mutex_);
    // The rule is rebuilt for each activation, so nothing counted in an earlier run shifts the
    // cuts of this one. The constructor's rule with unit 1 only fills the member until then.
    rule_ = SplitRule(fixed_length_, unit, nullptr, memory_short_);
    rule_.Start(prefetcher_);
    end_ = false;
    next_ = serving_ = 0;
    // A new limit per activation, since Stop has ended the former one. With no read-ahead the
    // pointer stays null, and the scheduler then chooses the dam that reads a segment whole.
    if (read_ahead_ > 0) limit_ = std::make_shared<ReadAheadLimit>(read_ahead_);
  }
  void Inactivate() override { Stop(); }
  // Ends the input for all segments. Threads waiting for their turn wake, see end_ and get a null
  // unit. The mutex is held during reads, so this call first waits for a read in progress.
  void Stop() override {
    std::lock_guard lock(mutex_);
    end_ = true;
    if (limit_) limit_->Stop();
    turn_.notify_all();
  }
  int32_t GetSplitUnit() const override {
    std::lock_guard lock(mutex_);
    return rule_.GetSplitUnit();
  }

  // Returns a segment even when the input may already be used up. That shows only when the segment
  // is activated and its first pull gives null; the scheduler then drops it and asks again.
  SegmentGraph NextSegment() override {
    std::lock_guard lock(mutex_);
    if (end_ || !IsActive()) return SegmentGraph();
    SegmentGraph segment;
    segment.graph = qvstream::GraphManager::CreateNamedInstance("untitled", "");
    // Numbers must run without gaps, because serving_ advances by one at a cut. A segment has to
    // be read up to its cut before the next number gets its turn.
    segment.source = new IntraFrameSegmentSource(this, next_++);
    segment.graph->Register(segment.source);
    segment.limit = limit_;
    return segment;
  }

  // Gives the next unit of segment number, or null when that segment is over. With a cut after
  // three units, segment 0 gets them in three calls; its fourth call finds the split point, raises
  // serving_ from 0 to 1 and returns null, and the thread waiting for segment 1 then takes the
  // fourth unit.
  qvstream::MediaUnitPtr PullUnit(int32_t number) {
    std::unique_lock lock(mutex_);
    turn_.wait(lock, [&] { return end_ || serving_ >= number; });
    // A number below serving_ has had its turn: its cut was already reported, and reading now
    // would take units from a later segment.
    if (end_ || serving_ > number) return qvstream::MediaUnitPtr();
    try {
      // The cut is tested before a unit is taken, so the unit after the cut is left for the next
      // segment.
      if (rule_.IsSplitPoint()) {
        ++serving_;
        // All waiters are woken because they may wait for different numbers; waking just one could
        // pick a thread whose turn has not come.
        turn_.notify_all();
        return qvstream::MediaUnitPtr();
      }
      qvstream::MediaUnitPtr unit = rule_.TakeUnit();
      if (!unit) {
        // The input is finished. serving_ does not move, so it is end_ that releases the waiting
        // segments, and NextSegment hands out no more.
        end_ = true;
        turn_.notify_all();
      }
      return unit;
    } catch (...) {
      // No later segment can read past a failure: they all end instead of waiting.
      end_ = true;
      turn_.notify_all();
      throw;
    }
  }

 private:
  SourceVideoInfoPtr info_;
  GridParamPtr param_;
  const int32_t fixed_length_;
  // Must stay declared before rule_, whose initializer in the constructor reads it.
  std::function<bool()> memory_short_;
  const int32_t read_ahead_;
  PrefetcherPtr prefetcher_;
  // Guards the rule, the limit, end_ and both counters. It is also held while a unit is read,
  // which keeps reads of the prefetcher one at a time.
  mutable std::mutex mutex_;
  std::condition_variable turn_;
  SplitRule rule_;
  ReadAheadLimitPtr limit_;
  // True until Activate, so a splitter that has not been started gives no segments and no units.
  bool end_ = true;
  int32_t next_ = 0;
  int32_t serving_ = 0;
};

// Waits until the segments before this one have been read to their cuts, then takes the first
// unit. Fetching it here lets IsEmpty answer before the segment is numbered for the output.
void IntraFrameSegmentSource::Activate() {
  first_ = splitter_->PullUnit(number_);
  have_first_ = true;
  empty_ = ended_ = !first_;
}

void IntraFrameSegmentSource::NextUnit(qvstream::MediaUnitPtr& unit) {
  unit.reset();
  // The unit taken by Activate goes out first. For a segment of three units the first call returns
  // the kept one, the next two pull, and the fourth gets null and sets ended_.
  if (have_first_) {
    have_first_ = false;
    unit = std::move(first_);
    return;
  }
  if (ended_) return;
  unit = splitter_->PullUnit(number_);
  if (!unit) ended_ = true;
}

// A segment held completely in memory. The splitter fills it with Add before anyone reads it, and
// reading only moves an index, so the list itself keeps its units.
class MpegSegmentSourceImpl : public MpegSegmentSource {
 public:
  void GetSources(std::vector<qvstream::ElementPtr>&) override {}
  void Activate() override {}
  void Inactivate() override {}
  // The MPEG splitter returns no graph at all when it took no new picture, so a source that
  // reaches the scheduler has content.
  bool IsEmpty() const override { return false; }
  int32_t GetFramesToSkip() const override { return skip_; }
  void SetFramesToSkip(int32_t frames) override { skip_ = frames; }
  int32_t GetUncountedUnits() const override { return uncounted_; }
  void SetUncountedUnits(int32_t units) override { uncounted_ = units; }
  void Add(const qvmpeg::MpegVideoUnitPtr& unit) override {
    // Once closed, further pictures are dropped silently, which keeps the end unit last in the
    // list.
    if (closed_) return;
    if (unit) {
      units_.push_back(unit);
      return;
    }
    // A null unit closes the segment: an SECUnit is appended as its last unit. The dams recognise
    // it by type and leave it out of their counts.
    units_.push_back(new SECUnit);
    closed_ = true;
  }
  void NextUnit(qvstream::MediaUnitPtr& unit) override {
    unit.reset();
    if (next_ < units_.size()) unit = units_[next_++];
  }

 private:
  std::vector<qvstream::MediaUnitPtr> units_;
  size_t next_ = 0;
  int32_t skip_ = 0;
  int32_t uncounted_ = 0;
  bool closed_ = false;
};

bool StartsWithSequenceHeader(const AnnotatedMediaUnit& unit) {
  // This reference must outlive the check below, which uses a raw pointer into the same object.
  const qvstream::MediaUnitPtr inner = unit.GetUnit();
  const auto* picture = dynamic_cast<const qvmpeg::MpegVideoUnit*>(inner.get());
  return picture && picture->GetSequenceHeaderOffset() != -1;
}

// The closed_gop flag of the picture's group-of-pictures header (absent counts as closed).
bool IsClosedGop(const qvmpeg::MpegVideoUnit& unit) {
  const int gop = unit.GetGopHeaderOffset();
  // A header cut off before its eighth byte is treated like a missing one, which also keeps the
  // read below inside the buffer.
  if (gop < 0 || static_cast<uint32_t>(gop) + 8 > unit.GetSize()) return true;
  // The four-byte start code and 25 bits of time code put the flag in byte 7 at the second highest
  // bit: 0x40 there means closed, 0x20 alone means open.
  return (unit.GetBuffer()[gop + 7] & 0x40) != 0;
}

// Reads each segment whole, on the scheduler's thread, under its pull lock.
class MpegSplitter : public Splitter {
 public:
  MpegSplitter(GridParamPtr param, int32_t fixed_length, std::function<bool()> memory_short)
      : param_(std::move(param)),
        fixed_length_(fixed_length),
        memory_short_(std::move(memory_short)),
        rule_(fixed_length, 1, StartsWithSequenceHeader, memory_short_) {}

  void Connect(const PrefetcherPtr& prefetcher) override { prefetcher_ = prefetcher; }
  void GetSources(std::vector<qvstream::ElementPtr>& sources) override {
    if (prefetcher_) sources.push_back(prefetcher_);
  }
  void Activate() override {
    if (!prefetcher_) throw std::logic_error("[Splitter::Activate] prefetcher is not connected.");
    std::lock_guard lock(mutex_);
    rule_ = SplitRule(fixed_length_, SplitUnitOf(param_), StartsWithSequenceHeader, memory_short_);
    rule_.Start(prefetcher_);
    end_ = false;
    carried_.clear();
  }
  void Inactivate() override {}
  // There are no turns and no read-ahead limit here, so no thread has to be woken.
  void Stop() override {}
  int32_t GetSplitUnit() const override {
    std::lock_guard lock(mutex_);
    return rule_.GetSplitUnit();
  }

  // Builds one segment from the carried pictures, the new pictures up to the next cut and an end
  // unit. The skip and uncounted figures are worked out from the carried part alone.
  SegmentGraph NextSegment() override {
    std::lock_guard lock(mutex_);
    if (end_ || !IsActive()) return SegmentGraph();
    boost::intrusive_ptr<MpegSegmentSource> source = MpegSegmentSource::CreateInstance();
    // The previous segment's last group of pictures is decoded again, so that pictures that
    // refer across the cut decode; its frames are skipped.
    // B pictures right after the I picture of an open GOP refer to the GOP before, which is
    // not carried: they decode to nothing and are neither skipped nor counted.
    int32_t fields = 0, uncounted = 0;
    const bool open = !carried_.empty() && !IsClosedGop(*carried_.front());
    for (size_t i = 0; i < carried_.size(); ++i) {
      const qvmpeg::MpegVideoUnitPtr& unit = carried_[i];
      source->Add(unit);
      // uncounted equals i - 1 only while the B pictures run on directly from the first picture.
      // For an open group I B B P B B P, the pictures at 1 and 2 are uncounted; the B at 4 finds 2
      // instead of 3 and is added to the fields like the rest.
      if (open && i > 0 && uncounted == static_cast<int32_t>(i) - 1 &&
          unit->GetPictureCodingType() == 3)
        ++uncounted;
      else
        fields += unit->GetDisplayFieldCount();
    }
    // Emptied once its pictures are in the source, so that it can collect the last group of this
    // segment for the next one.
    carried_.clear();
    // Fields are summed before halving because pulldown pictures show three: 3 + 2 + 3 + 2 gives
    // 10 fields and 5 frames. The group above, at two fields each, has 5 counted pictures and also
    // skips 5 frames.
    source->SetFramesToSkip(fields / 2);
    source->SetUncountedUnits(uncounted);
    int32_t taken = 0;
    while (!rule_.IsSplitPoint()) {
      qvstream::MediaUnitPtr unit = rule_.TakeUnit();
      // Both the end of the input and a unit that is not an MPEG picture give null here. Either
      // one ends the stream, but pictures already taken still go out as the last segment.
      qvmpeg::MpegVideoUnitPtr picture(dynamic_cast<qvmpeg::MpegVideoUnit*>(unit.get()));
      if (!picture) {
        end_ = true;
        break;
      }
      source->Add(picture);
      ++taken;
      // Restarting at a group header leaves just the last group at the cut. With headers at
      // pictures 0 and 6 of 12, pictures 6 to 11 are carried; a segment without any header is
      // carried whole.
      if (picture->GetGopHeaderOffset() != -1) carried_.clear();
      carried_.push_back(picture);
    }
    // Carried pictures alone would make a segment of no frames.
    if (taken == 0) return SegmentGraph();
    source->Add(nullptr);
    // The limit is left unset, which leads the scheduler to the dam that reads the segment whole;
    // the pictures are in memory already.
    SegmentGraph segment;
    segment.graph = qvstream::GraphManager::CreateNamedInstance("untitled", "");
    segment.source = source;
    segment.graph->Register(segment.source);
    return segment;
  }

 private:
  GridParamPtr param_;
  const int32_t fixed_length_;
  std::function<bool()> memory_short_;
  PrefetcherPtr prefetcher_;
  mutable std::mutex mutex_;
  SplitRule rule_;
  bool end_ = true;
  std::vector<qvmpeg::MpegVideoUnitPtr> carried_;
};

// Reads the whole segment during Activate and then serves it from memory, so the unit count and
// the frames to skip are final before the first unit is pulled.
class SimpleSourceDamImpl : public SimpleSourceDam {
 public:
  explicit SimpleSourceDamImpl(SegmentGraph segment) : segment_(std::move(segment)) {}
  void GetSources(std::vector<qvstream::ElementPtr>&) override {}
  void Activate() override {
    units_.clear();
    count_ = 0;
    try {
      segment_.graph->Activate();
      while (qvstream::MediaUnitPtr unit = segment_.source->GetNextUnit())
        units_.push_back(std::move(unit));
      // Taken while the segment's graph is still active, after the last unit has been read.
      skip_ = segment_.source->GetFramesToSkip();
      segment_.graph->Inactivate();
    } catch (...) {
      segment_.graph->Inactivate();
      // A failed read leaves no partial segment behind for NextUnit to serve.
      units_.clear();
      throw;
    }
    count_ = static_cast<int32_t>(units_.size());
    if (count_ > 0 && dynamic_cast<SECUnit*>(units_.back().get())) --count_;
    // Seven carried pictures, twelve new ones and the end unit make 20. Less the end unit and two
    // uncounted B pictures that is 17, of which the 5 skipped frames leave the 12 new ones. The
    // minimum keeps the count from going below zero.
    count_ -= std::min(count_, segment_.source->GetUncountedUnits());
  }
  void Inactivate() override { units_.clear(); }
  void NextUnit(qvstream::MediaUnitPtr& unit) override {
    unit.reset();
    if (units_.empty()) return;
    // Units are moved out as they are served, so memory falls while the encoder works and the
    // segment can be read only once per activation.
    unit = std::move(units_.front());
    units_.pop_front();
  }
  int32_t GetFramesToSkip() const override { return skip_; }
  int32_t GetUnitCount() const override { return count_; }

 private:
  SegmentGraph segment_;
  std::deque<qvstream::MediaUnitPtr> units_;
  int32_t skip_ = 0;
  int32_t count_ = 0;
};

// Passes a segment from a reader thread to the encoder through a queue. A place in the limit is
// taken before a unit is read and given back once: by NextUnit for a delivered unit, by Finish for
// one left in the queue, and by Read itself when the pull brought none.
class StreamingSourceDamImpl : public StreamingSourceDam {
 public:
  explicit StreamingSourceDamImpl(SegmentGraph segment) : segment_(std::move(segment)) {}
  // The reader uses this object and a joinable thread must not be destroyed, so it is joined here
  // at the latest.
  ~StreamingSourceDamImpl() override { Finish(); }
  void GetSources(std::vector<qvstream::ElementPtr>&) override {}
  void Activate() override {
    Finish();
    // This can wait for the segment's turn, and it can throw. active_ is still false then, so a
    // later Finish has nothing to undo.
    segment_.graph->Activate();
    skip_ = segment_.source->GetFramesToSkip();
    uncounted_ = segment_.source->GetUncountedUnits();
    {
      std::lock_guard lock(mutex_);
      units_.clear();
      read_ = 0;
      last_is_end_code_ = ended_ = false;
      error_ = nullptr;
    }
    cancelled_ = false;
    active_ = true;
  }
  void Inactivate() override { Finish(); }
  void NextUnit(qvstream::MediaUnitPtr& unit) override {
    unit.reset();
    if (!active_) return;
    // Started by the first pull: a job whose graph fails to build reads nothing.
    if (!reader_.joinable()) reader_ = std::thread([this] { Read(); });
    std::unique_lock lock(mutex_);
    arrived_.wait(lock, [&] { return !units_.empty() || ended_; });
    if (units_.empty()) {
      // A read that failed fails the segment where its unit would have been.
      if (error_) std::rethrow_exception(error_);
      return;
    }
    unit = std::move(units_.front());
    units_.pop_front();
    lock.unlock();
    // The place is given back after the mutex is released, so a reader that wakes up is not held
    // up by this thread.
    if (segment_.limit) segment_.limit->Give();
  }
  int32_t GetFramesToSkip() const override { return skip_; }
  int32_t GetUnitCount() const override {
    std::lock_guard lock(mutex_);
    // A running count that grows while the reader works; it is complete only when the segment has
    // been read to its end. Only the latest unit can be the end unit, so one flag is enough.
    const int32_t n = read_ - (last_is_end_code_ ? 1 : 0);
    return n - std::min(n, uncounted_);
  }

 private:
  // The reader thread: one unit at a time, each within the limit, until the segment ends.
  void Read() {
    const auto cancelled = [this] { return cancelled_.load(); };
    for (;;) {
      // Taking a place before the read keeps units that are read but not yet delivered within the
      // limit. A false result means no place was taken, so none is returned.
      if (segment_.limit && !segment_.limit->Take(cancelled)) break;
      qvstream::MediaUnitPtr unit;
      try {
        // Cancelling may happen after the place was granted. The unit then stays null and the
        // branch below returns the place.
        if (!cancelled()) unit = segment_.source->GetNextUnit();
      } catch (...) {
        if (segment_.limit) segment_.limit->Give();
        std::lock_guard lock(mutex_);
        error_ = std::current_exception();
        // Leaving the block releases the mutex, which is locked again after the loop; it is not
        // recursive, so the two locks must not overlap.
        break;
      }
      if (!unit) {
        if (segment_.limit) segment_.limit->Give();
        break;
      }
      std::lock_guard lock(mutex_);
      last_is_end_code_ = dynamic_cast<SECUnit*>(unit.get()) != nullptr;
      units_.push_back(std::move(unit));
      ++read_;
      arrived_.notify_all();
    }
    std::lock_guard lock(mutex_);
    // Reached from all exits of the loop, failed and cancelled ones included; without it NextUnit
    // would wait forever on an empty queue.
    ended_ = true;
    arrived_.notify_all();
  }
  // Stops the reader, gives back what the encoder did not take and ends the segment.
  void Finish() {
    if (!active_) return;
    active_ = false;
    // Set before Wake, so that a reader woken inside Take finds it true and leaves.
    cancelled_ = true;
    if (segment_.limit) segment_.limit->Wake();
    // Waits for a pull in progress to return. After the join nothing can be added to the queue, so
    // the units counted below are all that is left.
    if (reader_.joinable()) reader_.join();
    std::deque<qvstream::MediaUnitPtr> left;
    {
      std::lock_guard lock(mutex_);
      left.swap(units_);
      ended_ = true;
    }
    if (segment_.limit && !left.empty()) segment_.limit->Give(static_cast<int32_t>(left.size()));
    left.clear();
    // Comes last, when no thread reads the source any more.
    segment_.graph->Inactivate();
  }

  SegmentGraph segment_;
  std::thread reader_;
  // Touched by the threads that run the job, one after the other (the element's lock).
  bool active_ = false;
  // Atomic because the reader checks it without holding mutex_.
  std::atomic<bool> cancelled_{false};
  mutable std::mutex mutex_;
  std::condition_variable arrived_;
  std::deque<qvstream::MediaUnitPtr> units_;
  int32_t read_ = 0;
  bool last_is_end_code_ = false;
  bool ended_ = false;
  std::exception_ptr error_;
  int32_t skip_ = 0;
  int32_t uncounted_ = 0;
};

}  // namespace

boost::intrusive_ptr<GenericSceneDetector> GenericSceneDetector::CreateInstance() {
  return new GenericSceneDetectorImpl;
}

boost::intrusive_ptr<NullSceneDetector> NullSceneDetector::CreateInstance() {
  return new NullSceneDetectorImpl;
}

// Chooses how many pictures may be read ahead: enough to keep the encoders busy, capped by free
// memory, but not below the basic figure for that number of encoders.
int32_t Splitter::ReadAheadWithin(int32_t encoders, int32_t processors, int64_t picture_bytes,
                                  const MemoryFigures& memory) {
  const int32_t least = ReadAheadFor(encoders);
  // One processor is left out of the count. With four encoders on eight processors busy is 4; on
  // two processors it is 1, and the basic figure is returned.
  const int64_t busy = std::min(encoders, std::max(processors - 1, 1));
  if (busy < 2 || picture_bytes <= 0 || !memory.known) return least;
  // A slot takes its next segment only once the one before has been read whole, so each
  // encoder past the first needs about half a long segment (181 units) read ahead besides its
  // own 16 to stay busy.
  constexpr int64_t kHalfLongSegment = 90;
  // Four busy encoders want 4 * 16 + 3 * 90 = 334 pictures.
  const int64_t wanted = busy * 16 + (busy - 1) * kHalfLongSegment;
  // At most a quarter of the free memory, and never so much that what stays free comes within
  // a tenth of the total of the mark where segments turn short (a fifth): the segments'
  // lengths, and so the stream's bytes, must not follow our own read-ahead.
  const int64_t available = static_cast<int64_t>(memory.available);
  const int64_t above_mark = available - static_cast<int64_t>(memory.total / 10 * 3);
  // With 16 GB in total and 8 GB available, the quarter is 2 GB and the room above the mark 3.2
  // GB, so 2 GB counts. At 3,110,400 bytes a picture that allows 643, and the 334 wanted fit. With
  // 5 GB available only 0.2 GB is left above the mark, which allows 64.
  const int64_t budget = std::min(available / 4, above_mark);
  // Below the mark the budget is negative and allows nothing, so the basic figure is used.
  const int64_t allowed = budget > 0 ? budget / picture_bytes : 0;
  return static_cast<int32_t>(std::max<int64_t>(least, std::min(wanted, allowed)));
}

boost::intrusive_ptr<Splitter> Splitter::CreateInstance(const SourceVideoInfoPtr& info,
                                                        const GridParamPtr& param,
                                                        int32_t fixed_length, int32_t read_ahead) {
  return CreateInstance(info, param, fixed_length, IsMemoryShort, read_ahead);
}

boost::intrusive_ptr<Splitter> Splitter::CreateInstance(const SourceVideoInfoPtr& info,
                                                        const GridParamPtr& param,
                                                        int32_t fixed_length,
                                                        std::function<bool()> memory_short,
                                                        int32_t read_ahead) {
  // Without source information there is no splitter; callers have to check for null.
  if (!info) return SplitterPtr();
  // The read-ahead is not passed on for MPEG, whose segments are collected whole before they are
  // handed out.
  if (info->GetKind() == SourceVideoInfo::kMpeg)
    return new MpegSplitter(param, fixed_length, std::move(memory_short));
  // Uncompressed, DV and Yx frames each stand alone: any frame can start a segment.
  return new IntraFrameSplitter(info, param, fixed_length, std::move(memory_short), read_ahead);
}

boost::intrusive_ptr<MpegSegmentSource> MpegSegmentSource::CreateInstance() {
  return new MpegSegmentSourceImpl;
}

boost::intrusive_ptr<SimpleSourceDam> SimpleSourceDam::CreateInstance(const SegmentGraph& segment) {
  return new SimpleSourceDamImpl(segment);
}

boost::intrusive_ptr<StreamingSourceDam> StreamingSourceDam::CreateInstance(
    const SegmentGraph& segment) {
  return new StreamingSourceDamImpl(segment);
}

}  // namespace detail
}  // namespace qvgridenc
