// The source side of the grid controller chain. The splitter is shared by every segment
// source: a segment reads the input only while it is the serving segment, so segments take
// their units strictly in order while several dams fill on different slot threads.
#include "qvgridenc/segment.h"

#include <condition_variable>
#include <mutex>
#include <stdexcept>

#include "qvgridenc/graph_proc.h"
#include "qvmpeg/mpeg_video.h"
#include "qvvfilter/scene_detector.h"

namespace qvgridenc {
namespace detail {
namespace {

const char kConnectError[] =
    "[GenericSceneDetector] GenericSceneDetector can connect only to VideoSource, "
    "DvVideoSource, YxVideoSource, or their subclass";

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
    for (const auto& [key, value] : in->GetAnnotations())
      out = new AnnotatedMediaUnit(out, key, value);
    unit = out;
  }

 private:
  qvvfilter::SceneDetectorPtr detector_;
};

class GenericSceneDetectorImpl : public GenericSceneDetector {
 public:
  void Connect(const qvstream::MediaSourcePtr& source) override {
    if (!dynamic_cast<qvvideo::VideoSource*>(source.get()) &&
        !dynamic_cast<qvmpeg::MpegVideoSource*>(source.get()))
      throw std::logic_error(kConnectError);
    upstream_ = source;
  }
  void GetSources(std::vector<qvstream::ElementPtr>& sources) override {
    if (upstream_) sources.push_back(upstream_);
  }
  void Activate() override {
    if (!upstream_)
      throw std::logic_error("[GenericSceneDetector::Activate] source is not connected.");
    inner_ = qvstream::GraphManager::CreateNamedInstance("untitled", "");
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
    if (inner_) {
      inner_->Inactivate();
      inner_->Clear();
    }
    inner_.reset();
    endpoint_.reset();
  }
  void NextUnit(qvstream::MediaUnitPtr& unit) override {
    unit.reset();
    if (endpoint_) endpoint_->GetNextUnit(unit);
  }

 private:
  qvstream::MediaSourcePtr upstream_;
  qvstream::GraphManagerPtr inner_;
  AnnotatedMediaSourcePtr endpoint_;
};

class IntraFrameSplitter;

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
  boost::intrusive_ptr<IntraFrameSplitter> splitter_;
  const int32_t number_;
  qvstream::MediaUnitPtr first_;
  bool have_first_ = false;
  bool empty_ = false;
  bool ended_ = false;  // the segment is complete: asking again would wait for a past turn
};

class IntraFrameSplitter : public Splitter {
 public:
  IntraFrameSplitter(SourceVideoInfoPtr info, GridParamPtr param, int32_t fixed_length,
                     std::function<bool()> memory_short)
      : info_(std::move(info)),
        param_(std::move(param)),
        fixed_length_(fixed_length),
        memory_short_(std::move(memory_short)),
        rule_(fixed_length, 1, nullptr, memory_short_) {}

  void Connect(const PrefetcherPtr& prefetcher) override { prefetcher_ = prefetcher; }
  void GetSources(std::vector<qvstream::ElementPtr>& sources) override {
    if (prefetcher_) sources.push_back(prefetcher_);
  }
  void Activate() override {
    if (!prefetcher_) throw std::logic_error("[Splitter::Activate] prefetcher is not connected.");
    int32_t unit = 1;
    if (param_)
      if (qvmpeg::MpegVideoEncoderParamPtr mpeg = param_->GetMpegParam())
        unit = ComputeSplitUnit(static_cast<uint32_t>(mpeg->GetModeFlags()),
                                mpeg->GetEncodeFrameRate(), mpeg->GetFrameRate(),
                                mpeg->GetMaxGopFrames());
    std::lock_guard lock(mutex_);
    rule_ = SplitRule(fixed_length_, unit, nullptr, memory_short_);
    rule_.Start(prefetcher_);
    end_ = false;
    next_ = serving_ = 0;
  }
  void Inactivate() override { Stop(); }
  void Stop() override {
    std::lock_guard lock(mutex_);
    end_ = true;
    turn_.notify_all();
  }
  int32_t GetSplitUnit() const override {
    std::lock_guard lock(mutex_);
    return rule_.GetSplitUnit();
  }

  SegmentGraph NextSegment() override {
    std::lock_guard lock(mutex_);
    if (end_ || !IsActive()) return SegmentGraph();
    SegmentGraph segment;
    segment.graph = qvstream::GraphManager::CreateNamedInstance("untitled", "");
    segment.source = new IntraFrameSegmentSource(this, next_++);
    segment.graph->Register(segment.source);
    return segment;
  }

  qvstream::MediaUnitPtr PullUnit(int32_t number) {
    std::unique_lock lock(mutex_);
    turn_.wait(lock, [&] { return end_ || serving_ >= number; });
    if (end_ || serving_ > number) return qvstream::MediaUnitPtr();
    try {
      if (rule_.IsSplitPoint()) {
        ++serving_;
        turn_.notify_all();
        return qvstream::MediaUnitPtr();
      }
      qvstream::MediaUnitPtr unit = rule_.TakeUnit();
      if (!unit) {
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
  std::function<bool()> memory_short_;
  PrefetcherPtr prefetcher_;
  mutable std::mutex mutex_;
  std::condition_variable turn_;
  SplitRule rule_;
  bool end_ = true;
  int32_t next_ = 0;
  int32_t serving_ = 0;
};

void IntraFrameSegmentSource::Activate() {
  first_ = splitter_->PullUnit(number_);
  have_first_ = true;
  empty_ = ended_ = !first_;
}

void IntraFrameSegmentSource::NextUnit(qvstream::MediaUnitPtr& unit) {
  unit.reset();
  if (have_first_) {
    have_first_ = false;
    unit = std::move(first_);
    return;
  }
  if (ended_) return;
  unit = splitter_->PullUnit(number_);
  if (!unit) ended_ = true;
}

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
      skip_ = segment_.source->GetFramesToSkip();
      segment_.graph->Inactivate();
    } catch (...) {
      segment_.graph->Inactivate();
      units_.clear();
      throw;
    }
    count_ = static_cast<int32_t>(units_.size());
    if (count_ > 0 && dynamic_cast<SECUnit*>(units_.back().get())) --count_;
  }
  void Inactivate() override { units_.clear(); }
  void NextUnit(qvstream::MediaUnitPtr& unit) override {
    unit.reset();
    if (units_.empty()) return;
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

}  // namespace

boost::intrusive_ptr<GenericSceneDetector> GenericSceneDetector::CreateInstance() {
  return new GenericSceneDetectorImpl;
}

boost::intrusive_ptr<NullSceneDetector> NullSceneDetector::CreateInstance() {
  return new NullSceneDetectorImpl;
}

boost::intrusive_ptr<Splitter> Splitter::CreateInstance(const SourceVideoInfoPtr& info,
                                                        const GridParamPtr& param,
                                                        int32_t fixed_length) {
  return CreateInstance(info, param, fixed_length, IsMemoryShort);
}

boost::intrusive_ptr<Splitter> Splitter::CreateInstance(const SourceVideoInfoPtr& info,
                                                        const GridParamPtr& param,
                                                        int32_t fixed_length,
                                                        std::function<bool()> memory_short) {
  if (!info || info->GetKind() != SourceVideoInfo::kUncompressed) return SplitterPtr();
  return new IntraFrameSplitter(info, param, fixed_length, std::move(memory_short));
}

boost::intrusive_ptr<SimpleSourceDam> SimpleSourceDam::CreateInstance(const SegmentGraph& segment) {
  return new SimpleSourceDamImpl(segment);
}

}  // namespace detail
}  // namespace qvgridenc
