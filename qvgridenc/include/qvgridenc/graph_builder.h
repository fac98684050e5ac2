// The per-segment encode graphs: the segment's parameters (its duration and one VBV
// fullness at both ends, so that joined segments meet), the elements around the encoder, and
// the builder that wires dam, filters, encoder, parser, end-code remover and sink for the
// processor a segment runs on.
#pragma once

#include <boost/intrusive_ptr.hpp>
#include <boost/shared_ptr.hpp>
#include <condition_variable>
#include <cstdint>
#include <deque>
#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "qvgridenc/graph_proc.h"
#include "qvgridenc/grid_param.h"
#include "qvgridenc/processor_pool.h"
#include "qvgridenc/segment.h"
#include "qvgridenc/segment_listener.h"
#include "qvmpeg/mpeg_video.h"
#include "qvmpeg/mpeg_video_encoder.h"

namespace qvgridenc {

// Rescales between the fixed high-definition widths; the height stays.
class HdScaler : public qvvideo::VideoSource {
 public:
  virtual void Connect(const qvvideo::VideoSourcePtr& source) = 0;
  virtual void SetSize(qvvideo::FrameSize source, int32_t target_width) = 0;
  static boost::intrusive_ptr<HdScaler> CreateInstance();
};
using HdScalerPtr = boost::intrusive_ptr<HdScaler>;

namespace detail {

class ExtraEncodeData;

// One segment job: the transaction carries the dam and names the element the scheduler
// activates after building (the dam unless a builder names another).
class EncodeTD : public TransactionData {
 public:
  EncodeTD(int32_t sequence, SourceDamPtr dam) : TransactionData(sequence), dam_(std::move(dam)) {}
  const SourceDamPtr& GetDam() const { return dam_; }
  // A run on another kind of processor gets its own dam, fed from the kept units.
  void SetDam(SourceDamPtr dam) {
    dam_ = std::move(dam);
    activation_.reset();
  }
  // Set while the segment's units are kept for another run (a remote processor's job).
  void SetRetryDam(SourceDamPtr dam) { retry_dam_ = std::move(dam); }
  const SourceDamPtr& GetRetryDam() const { return retry_dam_; }
  bool IsRetryable() const { return static_cast<bool>(retry_dam_); }
  void IncrementRetryCount() { ++retry_count_; }
  int32_t GetRetryCount() const { return retry_count_; }
  void SetActivationElement(const qvstream::ElementPtr& e) { activation_ = e; }
  qvstream::ElementPtr GetActivationElement() const {
    return activation_ ? activation_ : qvstream::ElementPtr(dam_);
  }

 private:
  SourceDamPtr dam_;
  SourceDamPtr retry_dam_;
  qvstream::ElementPtr activation_;
  int32_t retry_count_ = 0;
};
using EncodeTDPtr = boost::intrusive_ptr<EncodeTD>;

// The job's parameters adapted to one segment: time code 0, the segment duration as start
// time, one VBV occupancy at start and end.
qvmpeg::MpegVideoEncoderParamPtr MakeSegmentVideoParam(const qvmpeg::MpegVideoEncoderParamPtr& p,
                                                       int64_t duration);
// The same with the duration asked for when it is read.
qvmpeg::MpegVideoEncoderParamPtr MakeSegmentVideoParam(const qvmpeg::MpegVideoEncoderParamPtr& p,
                                                       std::function<int64_t()> duration);
// The VBV fullness every segment starts and ends at, in bits.
int32_t SegmentVbvOccupancy(const qvmpeg::MpegVideoEncoderParam& p);
// n frames at the rate in 27 MHz ticks, the product formed before the division.
int64_t SegmentDuration(int32_t frames, const qvvideo::Rational& rate);
// n frames at the parameters' encode rate; an encode rate of 1/1 follows the frame rate.
int64_t SegmentDuration(int32_t frames, const qvmpeg::MpegVideoEncoderParam& p);

// Takes the sequence end code off the segment's last picture.
class SecRemover : public qvmpeg::MpegVideoSource {
 public:
  virtual void Connect(const qvmpeg::MpegVideoSourcePtr& source) = 0;
  static boost::intrusive_ptr<SecRemover> CreateInstance();
};
using SecRemoverPtr = boost::intrusive_ptr<SecRemover>;

// The end of a local segment graph: hands the coded pictures on, fails the segment when they
// do not add up to the frames it was given, and tells the listener when the segment is done.
class LocalSink : public qvstream::ContinuousBufferSource {
 public:
  virtual void Connect(const qvmpeg::MpegVideoSourcePtr& source) = 0;
  static boost::intrusive_ptr<LocalSink> CreateInstance(const SegmentNotice& notice,
                                                        int32_t frames);
  // The frames asked for at the end of the segment.
  static boost::intrusive_ptr<LocalSink> CreateInstance(const SegmentNotice& notice,
                                                        std::function<int32_t()> frames);
};
using LocalSinkPtr = boost::intrusive_ptr<LocalSink>;

// The folder of the running program (a worker's: the codec folder it loads modules from);
// empty when it cannot be told.
std::string OwnProgramFolder();

// The frames a worker drops at a segment's start, as the extra encode data names them.
int32_t SkipFramesFromExtraData(const ExtraEncodeData& extra);

// A segment encoded in a worker process with the graph an in-process slot builds:
//   units -> [MPEG decoder, lead-in frames dropped] -> [filters] -> MPEG-2 encoder -> parser
//   -> end-code remover [-> sink counting the pictures]
// The units are frames of the source format with the given info when pictures is set (the
// sink then checks that the frames less those skipped come out), else MPEG-2 video bytes that
// the codec module decodes. Returns the coded units' bytes in order.
std::deque<std::vector<uint8_t>> EncodeWorkerSegment(
    std::deque<qvstream::MediaUnitPtr> units, bool pictures, const qvvideo::VideoInfoPtr& info,
    int32_t skip, const ExtraEncodeData& extra, qvvideo::FrameSize from,
    const qvmpeg::MpegVideoEncoderParamPtr& param, const std::string& codec);

// A worker segment's units, handed to its encode while it runs: the encode takes each as it
// comes and waits for the next until the feed is closed (or given up).
class WorkerFeed {
 public:
  // Where units come from besides Push, taken on the encode's thread as it needs them: `pull`
  // pushes every unit there is and says whether there was one, `pending` whether one waits,
  // `wait` sleeps until one may (its argument true stops it), `wake` ends such a sleep. Set
  // before the encode starts.
  struct Intake {
    std::function<bool()> pull;
    std::function<bool()> pending;
    std::function<void(const std::function<bool()>& done)> wait;
    std::function<void()> wake;
  };
  void SetIntake(Intake intake) { intake_ = std::move(intake); }
  void Push(qvstream::MediaUnitPtr unit);
  // No further unit comes; the encode ends after the last.
  void Close();
  // The encode is not wanted any more: it is given no further unit.
  void GiveUp();
  // The next unit, waiting for it; none at the end.
  qvstream::MediaUnitPtr Next();
  // The units pushed so far.
  int32_t Count() const;
  // Whether every unit pushed has been taken.
  bool Drained() const;
  bool GivenUp() const;

 private:
  mutable std::mutex mutex_;
  std::condition_variable arrived_;
  std::deque<qvstream::MediaUnitPtr> units_;
  int32_t count_ = 0;
  bool closed_ = false;
  bool given_up_ = false;
  Intake intake_;
};

// The same encode fed as the units come, each coded unit's bytes handed to `result` in order.
void EncodeWorkerStream(const std::shared_ptr<WorkerFeed>& feed, bool pictures,
                        const qvvideo::VideoInfoPtr& info, int32_t skip,
                        const ExtraEncodeData& extra, qvvideo::FrameSize from,
                        const qvmpeg::MpegVideoEncoderParamPtr& param, const std::string& codec,
                        const std::function<void(const uint8_t* bytes, size_t size)>& result);

class GraphBuilder {
 public:
  GraphBuilder(SourceVideoInfoPtr info, GridParamPtr param, DllLocationPtr location,
               boost::shared_ptr<PoolListener> listener);
  virtual ~GraphBuilder() = default;
  // Told when each segment starts and finishes; none by default.
  void SetSegmentListener(const SegmentListenerPtr& listener) { segment_listener_ = listener; }
  // By the processor's kind; the job's transaction is the given one.
  Job BuildGraph(const ProcessorPtr& processor, const EncodeTDPtr& transaction);
  virtual Job BuildLocalGraph(const ProcessorPtr& processor, const EncodeTDPtr& transaction) = 0;
  virtual Job BuildOutprocGraph(const ProcessorPtr& processor, const EncodeTDPtr& transaction) = 0;
  // Builders without remote encoders refuse them.
  virtual Job BuildRemoteGraph(const ProcessorPtr& processor, const EncodeTDPtr& transaction);

  // The segment's frames as a video source of the grid's source format; the notice's start
  // is sent on the first pull after each activation.
  qvvideo::VideoSourcePtr CreateLocalSource(const qvstream::GraphManagerPtr& graph,
                                            const SourceDamPtr& dam,
                                            const SegmentNotice& notice = {});
  // The filters from the source format to the target size and frame mode (0 top field
  // first, 1 bottom first, 2 progressive), registered in the graph; returns the last one.
  qvvideo::VideoSourcePtr AddFilters(const qvstream::GraphManagerPtr& graph,
                                     qvvideo::VideoSourcePtr last, qvvideo::FrameSize target,
                                     int32_t target_mode);

  // The filters a segment needs: one that changes the frame size, then the field order.
  struct FilterPlan {
    enum Size { kNone, kHdScaler, kVbiCrop, kVbiAdd, kCrop486 } size = kNone;
    bool field_order = false;
  };
  FilterPlan PlanFilters(qvvideo::FrameSize target, int32_t target_mode) const;
  // The same filters in both processes: the controller names them in the extra encode data,
  // the worker builds them from it.
  static void DescribeFilters(const FilterPlan& plan, ExtraEncodeData& extra);
  static FilterPlan PlanFromExtraData(const ExtraEncodeData& extra);
  static qvvideo::VideoSourcePtr AddPlannedFilters(const qvstream::GraphManagerPtr& graph,
                                                   qvvideo::VideoSourcePtr last,
                                                   const FilterPlan& plan, qvvideo::FrameSize from,
                                                   int32_t target_width);

 protected:
  SourceVideoInfoPtr info_;
  GridParamPtr param_;
  DllLocationPtr location_;
  boost::shared_ptr<PoolListener> listener_;
  SegmentListenerPtr segment_listener_;
};

class MpegGraphBuilder : public GraphBuilder {
 public:
  using GraphBuilder::GraphBuilder;
  Job BuildLocalGraph(const ProcessorPtr& processor, const EncodeTDPtr& transaction) override;
  Job BuildOutprocGraph(const ProcessorPtr& processor, const EncodeTDPtr& transaction) override;
  Job BuildRemoteGraph(const ProcessorPtr& processor, const EncodeTDPtr& transaction) override;
};
using MpegGraphBuilderPtr = boost::shared_ptr<MpegGraphBuilder>;

}  // namespace detail
}  // namespace qvgridenc
