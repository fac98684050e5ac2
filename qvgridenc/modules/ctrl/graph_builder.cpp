// Per-segment encode graphs. A local graph runs inside this process:
//   dam -> local source -> [filters] -> MPEG-2 encoder -> parser -> end-code remover -> sink
// and its transaction names the sink as the element that yields the segment's pictures.
#include "qvgridenc/graph_builder.h"

#include <limits.h>
#include <unistd.h>

#include <algorithm>
#include <boost/format.hpp>
#include <climits>
#include <cstdlib>
#include <functional>
#include <optional>
#include <stdexcept>

#include "qvcodec/yx_video.h"
#include "qvdv/dv_parser.h"
#include "qverror/exceptions.h"
#include "qvgridenc/decompressors.h"
#include "qvgridenc/outproc.h"
#include "qvgridenc/remote.h"
#include "qvmpeg/mpeg_video_decoder.h"
#include "qvvfilter/field_order_converter.h"
#include "qvvfilter/scalers.h"
#include "qvvfilter/vbi.h"

namespace qvgridenc {
namespace detail {
namespace {

const char kModule[] = "qvgridenc\\modules\\ctrl\\mpeg_graph_builder";

// Presents the job's parameters as those of one segment: most getters pass through to p_, while
// the buffer occupancies, the time code and the start time are the segment's own. Start and end
// occupancy give the same value, so a segment ends at the buffer level from which the next one
// coded with the same parameters starts.
class SegmentVideoParam : public virtual qvmpeg::MpegVideoEncoderParam {
 public:
  // Wraps a duration known up front as a function, so that both constructors leave the same state
  // behind.
  SegmentVideoParam(qvmpeg::MpegVideoEncoderParamPtr p, int64_t duration, int32_t occupancy)
      : p_(std::move(p)), duration_([duration] { return duration; }), occupancy_(occupancy) {}
  SegmentVideoParam(qvmpeg::MpegVideoEncoderParamPtr p, std::function<int64_t()> duration,
                    int32_t occupancy)
      : p_(std::move(p)), duration_(std::move(duration)), occupancy_(occupancy) {}
  int GetStreamType() const override { return p_->GetStreamType(); }
  int GetBitRate() const override { return p_->GetBitRate(); }
  int GetBufferSize() const override { return p_->GetBufferSize(); }
  qvvideo::FrameSize GetFrameSize() const override { return p_->GetFrameSize(); }
  qvvideo::Rational GetFrameRate() const override { return p_->GetFrameRate(); }
  int GetAspectRatioCode() const override { return p_->GetAspectRatioCode(); }
  int GetVbvBufferSize() const override { return p_->GetVbvBufferSize(); }
  bool IsVariableBitRate() const override { return p_->IsVariableBitRate(); }
  int GetProfileAndLevel() const override { return p_->GetProfileAndLevel(); }
  int GetFrameMode() const override { return p_->GetFrameMode(); }
  int GetChromaFormat() const override { return p_->GetChromaFormat(); }
  int32_t GetEncodeBitRate() const override { return p_->GetEncodeBitRate(); }
  int32_t GetMinBitRate() const override { return p_->GetMinBitRate(); }
  bool RepeatsSequenceHeader() const override { return p_->RepeatsSequenceHeader(); }
  int32_t GetMaxGopFrames() const override { return p_->GetMaxGopFrames(); }
  int32_t GetMaxIPDistance() const override { return p_->GetMaxIPDistance(); }
  int32_t GetQualityCode() const override { return p_->GetQualityCode(); }
  int32_t GetModeFlags() const override { return p_->GetModeFlags(); }
  qvvideo::Rational GetEncodeFrameRate() const override { return p_->GetEncodeFrameRate(); }
  int32_t GetIntraDcBits() const override { return p_->GetIntraDcBits(); }
  int32_t GetRateControlMode() const override { return p_->GetRateControlMode(); }
  int32_t GetVbrMode() const override { return p_->GetVbrMode(); }
  int32_t GetVbrQuality() const override { return p_->GetVbrQuality(); }
  int32_t GetReservoirBufferSize() const override { return p_->GetReservoirBufferSize(); }
  int32_t GetExpenseBufferSize() const override { return p_->GetExpenseBufferSize(); }
  int32_t GetPictureStructure() const override { return p_->GetPictureStructure(); }
  int32_t GetVbvStartOccupancy() const override { return occupancy_; }
  int32_t GetVbvEndOccupancy() const override { return occupancy_; }
  int32_t GetTimeCode() const override { return 0; }
  // Calls the function at each request instead of storing its result. For a segment that is still
  // being read, the answer follows the count its dam has at that moment.
  int64_t GetStartTime() const override { return duration_(); }

 private:
  qvmpeg::MpegVideoEncoderParamPtr p_;
  std::function<int64_t()> duration_;
  int32_t occupancy_;
};

// Only parameters that ask for user data get the user-data facet, so the encoder inserts
// blocks exactly where the job's own parameters would.
class SegmentVideoUserDataParam : public SegmentVideoParam,
                                  public qvmpeg::MpegVideoEncoderUserDataParam {
 public:
  // The three sizes are copied, so u is not kept. When u is a facet of the object behind p, as in
  // MakeSegmentVideoParam, it is still alive here because the base already holds p.
  SegmentVideoUserDataParam(qvmpeg::MpegVideoEncoderParamPtr p, std::function<int64_t()> duration,
                            int32_t occupancy, const qvmpeg::MpegVideoEncoderUserDataParam& u)
      : SegmentVideoParam(std::move(p), duration, occupancy),
        sizes_{u.GetFirstUserDataSize(), u.GetSecondUserDataSize(), u.GetThirdUserDataSize()} {}
  int32_t GetFirstUserDataSize() const override { return sizes_[0]; }
  int32_t GetSecondUserDataSize() const override { return sizes_[1]; }
  int32_t GetThirdUserDataSize() const override { return sizes_[2]; }

 private:
  int32_t sizes_[3];
};

// A picture with its last four bytes (the sequence end code) left off.
class TrimmedPicture : public qvmpeg::MpegVideoUnit {
 public:
  explicit TrimmedPicture(qvmpeg::MpegVideoUnitPtr unit) : unit_(std::move(unit)) {}
  // The bytes are neither copied nor changed; the trimming lies wholly in the size reported below.
  uint8_t* GetBuffer() const override { return unit_->GetBuffer(); }
  // The subtraction is unsigned, so the wrapped unit must have at least four bytes. SecRemoverImpl
  // makes sure of that through EndsWithSequenceEndCode before it wraps one. A picture of 1000
  // bytes reports 996.
  uint32_t GetSize() const override { return unit_->GetSize() - 4; }
  int GetTimeFlags() const override { return unit_->GetTimeFlags(); }
  int64_t GetPTS() const override { return unit_->GetPTS(); }
  int64_t GetDTS() const override { return unit_->GetDTS(); }
  int64_t GetPTT() const override { return unit_->GetPTT(); }
  bool IsFrameStart() const override { return unit_->IsFrameStart(); }
  bool IsFrameEnd() const override { return unit_->IsFrameEnd(); }
  bool HasSequenceEndCode() const override { return false; }
  int GetSequenceHeaderOffset() const override { return unit_->GetSequenceHeaderOffset(); }
  int GetSequenceExtensionOffset() const override { return unit_->GetSequenceExtensionOffset(); }
  int GetGopHeaderOffset() const override { return unit_->GetGopHeaderOffset(); }
  int GetPictureHeaderOffset() const override { return unit_->GetPictureHeaderOffset(); }
  int GetPictureCodingExtensionOffset() const override {
    return unit_->GetPictureCodingExtensionOffset();
  }
  int GetPictureCodingType() const override { return unit_->GetPictureCodingType(); }
  int GetDisplayFieldCount() const override { return unit_->GetDisplayFieldCount(); }
  int GetPictureStructure() const override { return unit_->GetPictureStructure(); }

 private:
  qvmpeg::MpegVideoUnitPtr unit_;
};

// Tells whether the last four bytes are 00 00 01 B7, the MPEG-2 sequence end code. The length is
// tested before the indexing because n - 4 would wrap round for a shorter buffer; a null or short
// buffer gives false.
bool EndsWithSequenceEndCode(const qvstream::ContinuousBufferUnit& u) {
  const uint8_t* b = u.GetBuffer();
  const uint32_t n = u.GetSize();
  return b && n >= 4 && b[n - 4] == 0 && b[n - 3] == 0 && b[n - 2] == 1 && b[n - 1] == 0xB7;
}

// Hands on the parser's pictures one by one and hides a sequence end code at the end of a picture,
// so that the segment's bytes can be followed by more pictures without the sequence ending between
// them. A null from upstream passes through as the end.
class SecRemoverImpl : public SecRemover {
 public:
  void Connect(const qvmpeg::MpegVideoSourcePtr& source) override { upstream_ = source; }
  void GetSources(std::vector<qvstream::ElementPtr>& sources) override {
    if (upstream_) sources.push_back(upstream_);
  }
  void Activate() override {
    if (!upstream_) throw std::logic_error("[SecRemover::Activate] source is not connected.");
  }
  void Inactivate() override {}
  void GetInfo(qvmpeg::MpegElmInfoPtr& info) override { upstream_->GetInfo(info); }
  void NextUnit(qvstream::MediaUnitPtr& unit) override {
    unit.reset();
    qvmpeg::MpegVideoUnitPtr picture = upstream_->NextTypedUnit();
    if (!picture) return;
    // Both tests are needed. The flag says that the picture has an end code, the bytes show that
    // it stands at the very end; otherwise cutting four bytes would remove picture data.
    if (picture->HasSequenceEndCode() && EndsWithSequenceEndCode(*picture))
      picture = new TrimmedPicture(picture);
    unit = picture;
  }

 private:
  qvmpeg::MpegVideoSourcePtr upstream_;
};

// Passes the pictures through unchanged while counting them in fields. When upstream runs out, it
// compares the total with the expected number of frames and then either throws or reports the
// segment as finished.
class LocalSinkImpl : public LocalSink {
 public:
  LocalSinkImpl(SegmentNotice notice, std::function<int32_t()> frames)
      : notice_(std::move(notice)), frames_(std::move(frames)) {}
  void Connect(const qvmpeg::MpegVideoSourcePtr& source) override { upstream_ = source; }
  void GetSources(std::vector<qvstream::ElementPtr>& sources) override {
    if (upstream_) sources.push_back(upstream_);
  }
  void Activate() override {
    if (!upstream_) throw std::logic_error("[LocalSink::Activate] source is not connected.");
    // Starts the count again at each activation, so pictures of an earlier run are not added to
    // this one.
    halves_ = 0;
  }
  void Inactivate() override {}
  void NextUnit(qvstream::MediaUnitPtr& unit) override {
    unit.reset();
    qvmpeg::MpegVideoUnitPtr picture = upstream_->NextTypedUnit();
    if (!picture) {
      // Asked only now: a segment that streams to its encoder is counted once read whole.
      const int32_t frames = frames_();
      // A segment that lost or gained pictures would shift everything after it.
      if (halves_ / 2 != frames)
        throw qverror::InvalidStreamException(
            (boost::format("[LocalSink::NextUnit] the segment was encoded to %d frames of %d") %
             (halves_ / 2) % frames)
                .str(),
            kModule, __LINE__);
      // Comes after the comparison, so a segment with the wrong number of pictures throws and is
      // not reported as finished.
      notice_.Finished(frames);
      return;
    }
    // In MPEG-2 a picture structure of 3 is a whole frame, while 1 and 2 are single fields.
    halves_ += picture->GetPictureStructure() == 3 ? 2 : 1;
    unit = picture;
  }

 private:
  SegmentNotice notice_;
  qvmpeg::MpegVideoSourcePtr upstream_;
  const std::function<int32_t()> frames_;
  int32_t halves_ = 0;
};

// The dam's units as frames of the source format.
class UncompressedLocalSource : public qvvideo::VideoSource {
 public:
  UncompressedLocalSource(SourceDamPtr dam, qvvideo::VideoInfoPtr info, SegmentNotice notice)
      : dam_(std::move(dam)), info_(std::move(info)), notice_(std::move(notice)) {}
  void GetSources(std::vector<qvstream::ElementPtr>& sources) override { sources.push_back(dam_); }
  void Activate() override { start_pending_ = true; }
  void Inactivate() override {}
  void GetInfo(qvvideo::VideoInfoPtr& info) override { info = info_; }
  void NextUnit(qvstream::MediaUnitPtr& unit) override {
    // The start is told at the first request after activation, not when the graph is built or
    // activated, because a graph may exist for a while before its pictures are drawn.
    if (start_pending_) {
      start_pending_ = false;
      notice_.Started();
    }
    dam_->GetNextUnit(unit);
  }

 private:
  SourceDamPtr dam_;
  qvvideo::VideoInfoPtr info_;
  SegmentNotice notice_;
  bool start_pending_ = false;
};

// The dam's DV or Yx frames as pictures decoded when first read; a unit of another kind ends
// the segment. The encoder reads pictures of the source's size: a frame of another size is
// refused before it is read past its end.
template <class DecompressorPtr>
class CompressedLocalSource : public UncompressedLocalSource {
 public:
  // info goes to the base as a copy, not by a move, because size_ still reads the frame size from
  // it afterwards.
  CompressedLocalSource(SourceDamPtr dam, SourceVideoInfoPtr info, SegmentNotice notice,
                        DecompressorPtr decompressor, const char* refusal)
      : UncompressedLocalSource(std::move(dam), info, std::move(notice)),
        decompressor_(std::move(decompressor)),
        size_(info->GetFrameSize()),
        refusal_(refusal) {}
  void NextUnit(qvstream::MediaUnitPtr& unit) override {
    UncompressedLocalSource::NextUnit(unit);
    // Stays empty when Wrap cannot tell the size of the frame, and the comparison below is then
    // left out. At the end of the segment unit is null and Wrap is not called.
    std::optional<qvvideo::FrameSize> size;
    qvstream::MediaUnitPtr picture = unit ? Wrap(unit, size) : nullptr;
    if (picture && size && !(*size == size_))
      throw qverror::InvalidStreamException(refusal_, kModule, __LINE__);
    unit = std::move(picture);
  }

 protected:
  // The frame as a picture to decode, with its size where the frame tells it; null for a unit
  // of another kind.
  virtual qvstream::MediaUnitPtr Wrap(const qvstream::MediaUnitPtr& unit,
                                      std::optional<qvvideo::FrameSize>& size) = 0;
  DecompressorPtr decompressor_;

 private:
  qvvideo::FrameSize size_;
  const char* refusal_;
};

class DvLocalSource : public CompressedLocalSource<DvDecompressorPtr> {
 public:
  using CompressedLocalSource::CompressedLocalSource;

 protected:
  qvstream::MediaUnitPtr Wrap(const qvstream::MediaUnitPtr& unit,
                              std::optional<qvvideo::FrameSize>& size) override {
    // The cast is what recognises the kind of unit: a unit that is not DV gives null, which the
    // caller hands on as the end of the segment. The picture gets its own DvUnitPtr to the frame,
    // since it decodes later, after the caller has replaced its unit.
    auto* dv = dynamic_cast<qvdv::DvUnit*>(unit.get());
    if (!dv) return nullptr;
    boost::intrusive_ptr<DvCompressedVideoUnit> picture(
        new DvCompressedVideoUnit(qvdv::DvUnitPtr(dv), decompressor_));
    size = picture->GetFrameSize();
    return picture;
  }
};

class YxLocalSource : public CompressedLocalSource<YxDecompressorPtr> {
 public:
  using CompressedLocalSource::CompressedLocalSource;

 protected:
  qvstream::MediaUnitPtr Wrap(const qvstream::MediaUnitPtr& unit,
                              std::optional<qvvideo::FrameSize>& size) override {
    auto* yx = dynamic_cast<qvcodec::YxVideoUnit*>(unit.get());
    if (!yx) return nullptr;
    qvvideo::VideoInfoPtr info;
    yx->GetInfo(info);
    // The size is told in two steps, either of which may come to nothing: the unit may give no
    // info, and the info may have no frame size. In both cases size is left empty.
    boost::intrusive_ptr<qvvideo::HasFrameSize> has_size;
    if (info) info->QueryFrameSize(has_size);
    if (has_size) size = has_size->GetFrameSize();
    return new YxCompressedVideoUnit(qvstream::ContinuousBufferUnitPtr(yx), info, decompressor_);
  }
};

// Drops the first frames of a segment: those decoded from the pictures carried over from the
// segment before, which that segment encodes.
class FrameSkipper : public qvvideo::VideoSource {
 public:
  FrameSkipper(qvvideo::VideoSourcePtr upstream, int32_t frames, SegmentNotice notice)
      : upstream_(std::move(upstream)), frames_(frames), notice_(std::move(notice)) {}
  void GetSources(std::vector<qvstream::ElementPtr>& sources) override {
    sources.push_back(upstream_);
  }
  void Activate() override {
    // The count starts over with each activation, so a second run drops the same number of leading
    // frames as the first.
    skipped_ = 0;
    start_pending_ = true;
  }
  void Inactivate() override {}
  void GetInfo(qvvideo::VideoInfoPtr& info) override { upstream_->GetInfo(info); }
  void NextUnit(qvstream::MediaUnitPtr& unit) override {
    // Told before the first frame is drawn, so the frames that are then dropped belong to the
    // started segment.
    if (start_pending_) {
      start_pending_ = false;
      notice_.Started();
    }
    for (;;) {
      upstream_->GetNextUnit(unit);
      // The end of the stream is tested first, so a segment shorter than the skip count ends
      // normally. With frames_ at 2, the first two frames raise skipped_ to 2 and the third is
      // returned; with 0 the first one is.
      if (!unit || skipped_ >= frames_) return;
      ++skipped_;
    }
  }

 private:
  qvvideo::VideoSourcePtr upstream_;
  const int32_t frames_;
  SegmentNotice notice_;
  int32_t skipped_ = 0;
  bool start_pending_ = false;
};

// Hands out a worker segment's units as its feed gives them.
template <typename Base>
class WorkerUnits : public Base {
 public:
  explicit WorkerUnits(std::shared_ptr<WorkerFeed> feed, qvvideo::VideoInfoPtr info = nullptr)
      : feed_(std::move(feed)), info_(std::move(info)) {}
  // Names no sources because the units come from the feed, which is filled from outside the graph.
  void GetSources(std::vector<qvstream::ElementPtr>&) override {}
  void Activate() override {}
  void Inactivate() override {}
  // May block: without an intake, Next waits until a unit arrives or the feed is closed. Null
  // means that the feed has ended.
  void NextUnit(qvstream::MediaUnitPtr& unit) override { unit = feed_->Next(); }

 protected:
  std::shared_ptr<WorkerFeed> feed_;
  qvvideo::VideoInfoPtr info_;
};

class WorkerPictures : public WorkerUnits<qvvideo::VideoSource> {
 public:
  using WorkerUnits::WorkerUnits;
  void GetInfo(qvvideo::VideoInfoPtr& info) override { info = info_; }
};

}  // namespace

// Gives the duration in ticks of the 27 MHz MPEG system clock. It multiplies before it divides, in
// 64 bits, so fractional rates lose nothing until the last step: 15 frames at 30000/1001 give 15 *
// 1001 * 27000000 / 30000 = 13513500. The check also keeps the divisor from being zero.
int64_t SegmentDuration(int32_t frames, const qvvideo::Rational& rate) {
  if (rate.numerator() <= 0)
    throw std::logic_error("[MpegGraphBuilder] the encode frame rate is not valid.");
  return int64_t{frames} * rate.denominator() * 27000000 / rate.numerator();
}

// An encode frame rate of exactly 1/1 is taken to mean that none was given, and the stream's frame
// rate is used in its place.
int64_t SegmentDuration(int32_t frames, const qvmpeg::MpegVideoEncoderParam& p) {
  const qvvideo::Rational encode = p.GetEncodeFrameRate();
  return SegmentDuration(frames, encode == qvvideo::Rational(1, 1) ? p.GetFrameRate() : encode);
}

// Picks the one buffer level used for both the start and the end of a segment. The job's own value
// is taken if its start and end agree and are not -1; otherwise it is the smaller of 87% of eight
// times the buffer size and 63% of the bit rate. A buffer size of 229376 at a bit rate of 15000000
// gives 1596456 against about 9450000, so 1596456.
int32_t SegmentVbvOccupancy(const qvmpeg::MpegVideoEncoderParam& p) {
  const int32_t start = p.GetVbvStartOccupancy();
  if (start != -1 && start == p.GetVbvEndOccupancy()) return start;
  const auto buffer = static_cast<int32_t>(8.0 * p.GetVbvBufferSize() * 0.87);
  const auto rate = static_cast<int32_t>(static_cast<double>(p.GetBitRate()) * 0.63);
  return std::min(buffer, rate);
}

qvmpeg::MpegVideoEncoderParamPtr MakeSegmentVideoParam(const qvmpeg::MpegVideoEncoderParamPtr& p,
                                                       int64_t duration) {
  return MakeSegmentVideoParam(p, [duration] { return duration; });
}

qvmpeg::MpegVideoEncoderParamPtr MakeSegmentVideoParam(const qvmpeg::MpegVideoEncoderParamPtr& p,
                                                       std::function<int64_t()> duration) {
  // The occupancy is settled here, once, while the duration may stay open until the encoder asks
  // for it. p is dereferenced, so it must not be null.
  const int32_t occupancy = SegmentVbvOccupancy(*p);
  if (auto* u = dynamic_cast<const qvmpeg::MpegVideoEncoderUserDataParam*>(p.get()))
    return new SegmentVideoUserDataParam(p, std::move(duration), occupancy, *u);
  return new SegmentVideoParam(p, std::move(duration), occupancy);
}

// The location may be null: the graph code tests it before asking for a folder and passes an empty
// string otherwise.
GraphBuilder::GraphBuilder(SourceVideoInfoPtr info, GridParamPtr param, DllLocationPtr location,
                           boost::shared_ptr<PoolListener> listener)
    : info_(std::move(info)),
      param_(std::move(param)),
      location_(std::move(location)),
      listener_(std::move(listener)) {}

// Chooses the graph by where the segment is to be coded. Each branch returns a job whose
// transaction already names its result element, and an unknown kind throws instead of falling back
// to another one.
Job GraphBuilder::BuildGraph(const ProcessorPtr& processor, const EncodeTDPtr& transaction) {
  switch (processor->GetKind()) {
    case kLocalProcessor:
      return BuildLocalGraph(processor, transaction);
    case kOutprocProcessor:
      return BuildOutprocGraph(processor, transaction);
    case kRemoteProcessor:
      return BuildRemoteGraph(processor, transaction);
    default:
      throw std::logic_error("[GraphBuilder::BuildGraph] unknown processor type.");
  }
}

// Refuses remote processors for a plain builder; MpegGraphBuilder supplies a version that builds a
// proxy graph.
Job GraphBuilder::BuildRemoteGraph(const ProcessorPtr& processor, const EncodeTDPtr&) {
  throw std::logic_error("[GraphBuilder::BuildRemoteGraph] " + processor->GetName() +
                         " cannot be used by this grid.");
}

// Builds the head of a local graph and returns the element from which frames are to be drawn. That
// element also reports the segment's start, whichever source kind is chosen. The elements are
// registered here, so the caller just connects the next one.
qvvideo::VideoSourcePtr GraphBuilder::CreateLocalSource(const qvstream::GraphManagerPtr& graph,
                                                        const SourceDamPtr& dam,
                                                        const SegmentNotice& notice) {
  if (info_->GetKind() == SourceVideoInfo::kMpeg) {
    qvmpeg::MpegVideoDecoderPtr decoder = qvmpeg::MpegVideoDecoder::CreateInstance(
        location_ ? location_->GetLocation(DllLocation::kMpegCodec) : std::string());
    decoder->Connect(dam);
    graph->Register(decoder);
    // Put in even when there is nothing to skip, because for MPEG sources it is the skipper that
    // tells the start. The skip count is read at once, so the dam must have been activated before;
    // BeginSegment does that.
    qvvideo::VideoSourcePtr skipper(new FrameSkipper(decoder, dam->GetFramesToSkip(), notice));
    graph->Register(skipper);
    return skipper;
  }
  const auto location = [&](int32_t index) {
    return location_ ? location_->GetLocation(index) : std::string();
  };
  qvvideo::VideoSourcePtr source;
  switch (info_->GetKind()) {
    case SourceVideoInfo::kUncompressed:
      source = new UncompressedLocalSource(dam, info_, notice);
      break;
    case SourceVideoInfo::kDv:
      source =
          new DvLocalSource(dam, info_, notice,
                            DvDecompressorPtr(new DvDecompressor(location(DllLocation::kDvCodec))),
                            "[DvLocalSource::DecodeNext] a DV frame of another size than the "
                            "source's.");
      break;
    case SourceVideoInfo::kYx:
      source =
          new YxLocalSource(dam, info_, notice,
                            YxDecompressorPtr(new YxDecompressor(location(DllLocation::kYxCodec))),
                            "[YxLocalSource::DecodeNext] a Yx frame of another size than the "
                            "source's.");
      break;
    default:
      throw std::logic_error("[GraphBuilder::CreateLocalSource] Unknown source type?");
  }
  graph->Register(source);
  return source;
}

// Decides which filters are needed without creating them. The local graph builds elements from the
// plan, while the proxy graphs write it into the extra encode data for the other side. Throws if
// the size change is one that no filter covers.
GraphBuilder::FilterPlan GraphBuilder::PlanFilters(qvvideo::FrameSize target,
                                                   int32_t target_mode) const {
  FilterPlan plan;
  const qvvideo::FrameSize from = info_->GetFrameSize();
  if (!(from == target)) {
    const auto is = [](qvvideo::FrameSize s, int32_t w, int32_t h) {
      return s.width == w && s.height == h;
    };
    // A change of width alone goes to the scaler, so 1920x1080 to 1440x1080 gives kHdScaler. The
    // cases below keep a width of 720 and change the height by fixed amounts of lines.
    if (from.height == target.height && from.width != target.width) {
      plan.size = FilterPlan::kHdScaler;
    } else if ((is(from, 720, 512) && is(target, 720, 480)) ||
               (is(from, 720, 608) && is(target, 720, 576))) {
      plan.size = FilterPlan::kVbiCrop;
    } else if ((is(from, 720, 480) && is(target, 720, 512)) ||
               (is(from, 720, 576) && is(target, 720, 608))) {
      plan.size = FilterPlan::kVbiAdd;
    } else if (is(from, 720, 486) && is(target, 720, 480)) {
      plan.size = FilterPlan::kCrop486;
    } else {
      // Reached by each remaining pair, for example 1920x1080 to 720x480. It throws while the
      // graph is being planned, before an encoder is set up for frames of a size it cannot get.
      throw std::logic_error((boost::format("[GraphBuilder::AddFilters] (%d x %d) -> (%d x %d) "
                                            "is not supported") %
                              from.width % from.height % target.width % target.height)
                                 .str());
    }
  }
  // Modes here count 2 as progressive and 0 and 1 as the two field orders. From 0 to 1 asks for
  // the converter, from 2 to 1 does not.
  const int32_t from_mode = FrameModeOf(info_);
  // Only the order of two fields can be turned round; progressive material stays as it is.
  plan.field_order = from_mode != target_mode && from_mode != 2 && target_mode != 2;
  return plan;
}

// Planning and building in one step, for a graph that runs in this process. A worker calls
// AddPlannedFilters directly with a plan read from the extra encode data.
qvvideo::VideoSourcePtr GraphBuilder::AddFilters(const qvstream::GraphManagerPtr& graph,
                                                 qvvideo::VideoSourcePtr last,
                                                 qvvideo::FrameSize target, int32_t target_mode) {
  return AddPlannedFilters(graph, std::move(last), PlanFilters(target, target_mode),
                           info_->GetFrameSize(), target.width);
}

qvvideo::VideoSourcePtr GraphBuilder::AddPlannedFilters(const qvstream::GraphManagerPtr& graph,
                                                        qvvideo::VideoSourcePtr last,
                                                        const FilterPlan& plan,
                                                        qvvideo::FrameSize from,
                                                        int32_t target_width) {
  // Appends one filter: it takes its input from the current end of the chain and then becomes the
  // end itself. The order of the calls below is therefore the order in which frames pass the
  // filters.
  auto add = [&](auto filter) {
    filter->Connect(last);
    graph->Register(filter);
    last = filter;
  };
  // At most one size filter is built, as the plan has a single value for it. With kNone and no
  // field order change the chain comes back as it was passed in.
  switch (plan.size) {
    case FilterPlan::kNone:
      break;
    case FilterPlan::kHdScaler: {
      HdScalerPtr scaler = HdScaler::CreateInstance();
      // Needs the source size and just the width of the target, since this plan is chosen when the
      // heights are equal.
      scaler->SetSize(from, target_width);
      add(scaler);
      break;
    }
    case FilterPlan::kVbiCrop:
      add(qvvfilter::CropVBI::CreateInstance());
      break;
    case FilterPlan::kVbiAdd:
      add(qvvfilter::AddVBI::CreateInstance());
      break;
    case FilterPlan::kCrop486:
      add(Conv486_480::CreateInstance());
      break;
  }
  // Comes after the size filter. Local and worker graphs share this method, so both treat a
  // segment in the same order.
  if (plan.field_order) add(qvvfilter::FieldOrderConverter::CreateInstance());
  return last;
}

// Writes the plan as keys with the value "yes", which PlanFromExtraData turns back into a plan.
// Keys for filters that are not needed are left out.
void GraphBuilder::DescribeFilters(const FilterPlan& plan, ExtraEncodeData& extra) {
  // Indexed by plan.size, so the entries must stand in the order of its values. The null entry
  // belongs to a plan without a size filter and stores no key.
  static const char* const kSizeKeys[] = {nullptr, "hd_scaler", "vbi_crop", "vbi_add",
                                          "486to480crop"};
  if (const char* key = kSizeKeys[plan.size]) extra.Set(key, "yes");
  if (plan.field_order) extra.Set("field_order_converter", "yes");
}

// The counterpart of DescribeFilters; the key names of the two must match exactly, or a filter is
// silently left out on the other side. DescribeFilters sets at most one size key. Should several
// be present, the one tested last wins.
GraphBuilder::FilterPlan GraphBuilder::PlanFromExtraData(const ExtraEncodeData& extra) {
  FilterPlan plan;
  if (extra.Get("hd_scaler") == "yes") plan.size = FilterPlan::kHdScaler;
  if (extra.Get("vbi_crop") == "yes") plan.size = FilterPlan::kVbiCrop;
  if (extra.Get("vbi_add") == "yes") plan.size = FilterPlan::kVbiAdd;
  if (extra.Get("486to480crop") == "yes") plan.size = FilterPlan::kCrop486;
  plan.field_order = extra.Get("field_order_converter") == "yes";
  return plan;
}

// Finds the folder of the running program through the Linux /proc link. A program at
// /opt/grid/worker gives /opt/grid. The result is empty when the link cannot be read or the
// program lies directly in the root folder.
std::string OwnProgramFolder() {
  char path[PATH_MAX];
  const ssize_t n = readlink("/proc/self/exe", path, sizeof path - 1);
  if (n <= 0) return std::string();
  // readlink does not end the path with a zero byte, so the string is built from the returned
  // length.
  const std::string self(path, size_t(n));
  const size_t slash = self.find_last_of('/');
  return slash == std::string::npos || slash == 0 ? std::string() : self.substr(0, slash);
}

// An empty entry counts as 0. The whole text must be a number: "12" gives 12, while "12x" leaves
// end at the x and throws, as do negative values and those beyond 32 bits.
int32_t SkipFramesFromExtraData(const ExtraEncodeData& extra) {
  const std::string skip = extra.Get("skip_frames");
  char* end = nullptr;
  const long n = skip.empty() ? 0 : std::strtol(skip.c_str(), &end, 10);
  // end is null for an empty text, so it is read only after that case has been ruled out.
  if ((!skip.empty() && *end) || n < 0 || n > INT32_MAX)
    throw std::runtime_error("skip_frames is not a frame count: " + skip);
  return int32_t(n);
}

// Adds a unit at the back of the queue. After GiveUp units are dropped silently, and after Close
// too unless the feed has an intake. Waiters are notified after the lock is released, so they do
// not wake up just to block on it.
void WorkerFeed::Push(qvstream::MediaUnitPtr unit) {
  {
    std::lock_guard lock(mutex_);
    // The intake's units may be taken after the close: they were handed over before it.
    if (given_up_ || (closed_ && !intake_.pull)) return;
    units_.push_back(std::move(unit));
    // Counts the accepted units and is not lowered when Next takes one, so Count gives the total
    // of the segment and not the length of the queue.
    ++count_;
  }
  arrived_.notify_all();
}

// Says that no more units will come; those already queued can still be taken. Two kinds of waiters
// must be woken: those on arrived_ and those inside intake_.wait. The wake is called without the
// lock, because the condition that Next gives to intake_.wait takes the same mutex.
void WorkerFeed::Close() {
  {
    std::lock_guard lock(mutex_);
    closed_ = true;
  }
  arrived_.notify_all();
  if (intake_.wake) intake_.wake();
}

// Ends the feed at once: unlike Close it throws the queued units away, and Next then returns null
// without asking the intake again.
void WorkerFeed::GiveUp() {
  // Declared outside the locked block, so the dropped units are released after the mutex is free
  // and their destruction does not hold up other threads.
  std::deque<qvstream::MediaUnitPtr> dropped;
  {
    std::lock_guard lock(mutex_);
    closed_ = given_up_ = true;
    dropped.swap(units_);
  }
  arrived_.notify_all();
  if (intake_.wake) intake_.wake();
}

// Returns the next unit, or null at the end. Without an intake it sleeps on arrived_ until there
// is a unit or the feed is closed. With one, the calling thread itself runs the intake, and then
// looks in the queue again. Queued units come first, so Close does not cut them off.
qvstream::MediaUnitPtr WorkerFeed::Next() {
  for (;;) {
    bool closed = false;
    {
      std::unique_lock lock(mutex_);
      if (!intake_.pull) arrived_.wait(lock, [&] { return !units_.empty() || closed_; });
      if (!units_.empty()) {
        qvstream::MediaUnitPtr unit = std::move(units_.front());
        units_.pop_front();
        return unit;
      }
      // Without an intake the wait above has ended with an empty queue, so the feed is closed.
      // With an intake, just giving up ends it here.
      if (given_up_ || !intake_.pull) return {};
      // Copied before the pull on purpose. If Close comes in during the pull, this round still
      // sees false; the wait below then returns at once and another round pulls what was handed
      // over before the close.
      closed = closed_;
    }
    // Called without the lock, since a Push made from inside the pull needs the same mutex.
    if (intake_.pull()) continue;
    // Closed before the intake was found empty: every unit handed over has been taken.
    if (closed) return {};
    // The condition locks the mutex itself because Next holds no lock at this point.
    intake_.wait([this] {
      std::lock_guard lock(mutex_);
      return closed_ || !units_.empty();
    });
  }
}

int32_t WorkerFeed::Count() const {
  std::lock_guard lock(mutex_);
  return count_;
}

// Tells whether there is nothing left to take, either in the queue or in the intake. Without a
// pending function the queue alone decides. Being closed plays no part: an open feed can be
// drained for the moment.
bool WorkerFeed::Drained() const {
  {
    std::lock_guard lock(mutex_);
    if (!units_.empty()) return false;
  }
  return !intake_.pending || !intake_.pending();
}

bool WorkerFeed::GivenUp() const {
  std::lock_guard lock(mutex_);
  return given_up_;
}

// Codes a segment that is already complete in memory, by way of the streaming version below, and
// returns one byte vector for each unit the graph yields.
std::deque<std::vector<uint8_t>> EncodeWorkerSegment(
    std::deque<qvstream::MediaUnitPtr> units, bool pictures, const qvvideo::VideoInfoPtr& info,
    int32_t skip, const ExtraEncodeData& extra, qvvideo::FrameSize from,
    const qvmpeg::MpegVideoEncoderParamPtr& param, const std::string& codec) {
  auto feed = std::make_shared<WorkerFeed>();
  for (auto& unit : units) feed->Push(std::move(unit));
  units.clear();
  // Must come before the encoding, which runs on this same thread: with the feed still open, Next
  // would wait for units that nobody is left to push.
  feed->Close();
  std::deque<std::vector<uint8_t>> results;
  // The bytes are copied into results, because they belong to a unit that the loop in
  // EncodeWorkerStream lets go after the call.
  EncodeWorkerStream(feed, pictures, info, skip, extra, from, param, codec,
                     [&](const uint8_t* p, size_t n) { results.emplace_back(p, p + n); });
  return results;
}

// Runs the worker's side of a segment on the calling thread: feed, decoder if needed, skipper,
// filters, encoder, parser and end-code remover, the same chain as in BuildLocalGraph. Pulling at
// the end drives everything, so the call lasts until the feed has ended. Exceptions from the
// elements or from result reach the caller.
void EncodeWorkerStream(const std::shared_ptr<WorkerFeed>& feed, bool pictures,
                        const qvvideo::VideoInfoPtr& info, int32_t skip,
                        const ExtraEncodeData& extra, qvvideo::FrameSize from,
                        const qvmpeg::MpegVideoEncoderParamPtr& param, const std::string& codec,
                        const std::function<void(const uint8_t* bytes, size_t size)>& result) {
  qvstream::GraphManagerPtr graph = qvstream::GraphManager::CreateNamedInstance("untitled", "");
  qvvideo::VideoSourcePtr last;
  // Frames that come as pictures go straight into the chain, and info describes them. Otherwise
  // the units are coded MPEG buffers, which the decoder turns into frames first.
  if (pictures) {
    last = new WorkerPictures(feed, info);
    graph->Register(last);
  } else {
    qvstream::ContinuousBufferSourcePtr buffers(
        new WorkerUnits<qvstream::ContinuousBufferSource>(feed));
    graph->Register(buffers);
    qvmpeg::MpegVideoDecoderPtr decoder = qvmpeg::MpegVideoDecoder::CreateInstance(codec);
    decoder->Connect(buffers);
    graph->Register(decoder);
    last = decoder;
  }
  if (skip > 0) {
    // No listener: the worker's controller tells the segment's start.
    last = new FrameSkipper(last, skip, SegmentNotice());
    graph->Register(last);
  }
  // The filters are rebuilt from the extra encode data and not planned anew, so they are the ones
  // the controller chose.
  last = GraphBuilder::AddPlannedFilters(graph, last, GraphBuilder::PlanFromExtraData(extra), from,
                                         param->GetFrameSize().width);
  qvmpeg::MpegVideoEncoderPtr encoder = qvmpeg::MpegVideoEncoder::CreateInstance(codec);
  encoder->SetParam(param);
  encoder->SetThreadCount(1);  // as the controller's own slots: the same bytes
  encoder->Connect(last);
  graph->Register(encoder);
  qvmpeg::MpegVideoParserPtr parser = qvmpeg::MpegVideoParser::CreateInstance();
  parser->Connect(encoder);
  graph->Register(parser);
  SecRemoverPtr remover = SecRemover::CreateInstance();
  remover->Connect(parser);
  graph->Register(remover);
  qvstream::ContinuousBufferSourcePtr end = remover;
  // Picture input has one unit for each frame, so the output can be checked against the feed: 18
  // units with 3 to skip must give 15 frames. For coded buffers the remover stays the end of the
  // chain and no such check is made.
  if (pictures) {
    // Counted once the feed has ended.
    LocalSinkPtr sink =
        LocalSink::CreateInstance(SegmentNotice(), [feed, skip] { return feed->Count() - skip; });
    sink->Connect(remover);
    graph->Register(sink);
    end = sink;
  }
  try {
    graph->Activate();
    while (qvstream::MediaUnitPtr unit = end->GetNextUnit()) {
      auto* b = dynamic_cast<qvstream::ContinuousBufferUnit*>(unit.get());
      if (!b) throw std::runtime_error("the encoder gave a unit without bytes");
      // The pointer leads into the unit, which is released before the next one is drawn, so result
      // must use or copy the bytes before it returns.
      result(b->GetBuffer(), b->GetSize());
    }
    graph->Inactivate();
  } catch (...) {
    // The graph is inactivated on failure as well, before the exception goes on to the caller.
    graph->Inactivate();
    throw;
  }
  graph->Clear();
}

namespace {

// A segment's graph holding the dam, activated, with the segment's parameters and the grid's
// frame mode as the filters take it (the stream counts 0 progressive, 1 bottom field first, 2
// top field first). A dam that holds the whole segment has read it now; a local slot's dam may
// stream, reading it as it is encoded, so its counts are asked for only when they are used.
struct SegmentStart {
  qvstream::GraphManagerPtr graph;
  // The job's own parameters, from which size, rate and frame mode are read.
  qvmpeg::MpegVideoEncoderParamPtr mpeg;
  // The same parameters as seen by one segment; this is what the encoder is given.
  qvmpeg::MpegVideoEncoderParamPtr segment;
  int32_t target_mode = 2;
};

// The order matters: the dam is activated before a count is asked of it. With counted_late the
// duration becomes a function that asks the dam when the encoder needs it; otherwise the count is
// taken now, which requires a dam that has read its whole segment.
SegmentStart BeginSegment(const GridParamPtr& param, const SourceDamPtr& dam, bool counted_late) {
  SegmentStart s;
  s.graph = qvstream::GraphManager::CreateNamedInstance("untitled", "");
  s.graph->Register(dam);
  s.graph->Activate(dam);
  s.mpeg = param ? param->GetMpegParam() : nullptr;
  if (!s.mpeg) throw std::logic_error("[MpegGraphBuilder] the grid has no MPEG-2 parameters.");
  if (counted_late) {
    // A plain pointer is enough here: the parameter object made below holds s.mpeg for as long as
    // it holds the function that uses rate.
    const qvmpeg::MpegVideoEncoderParam* rate = s.mpeg.get();
    SourceDam* counted = dam.get();  // the graph and the job hold the dam as long as this
    s.segment = MakeSegmentVideoParam(
        s.mpeg, [counted, rate] { return SegmentDuration(counted->GetUnitCount(), *rate); });
  } else {
    s.segment = MakeSegmentVideoParam(s.mpeg, SegmentDuration(dam->GetUnitCount(), *s.mpeg));
  }
  const int mode = s.mpeg->GetFrameMode();
  // Changes the stream's numbering into the one PlanFilters compares with: 1 stays 1, 2 becomes 0,
  // and 0 or another value becomes 2, progressive.
  s.target_mode = mode == 1 ? 1 : mode == 2 ? 0 : 2;
  return s;
}

// A segment coded in another process: the graph holding the dam, read whole, the segment's
// parameters and the filters the other side builds, named in the extra encode data.
struct ProxySegment {
  qvstream::GraphManagerPtr graph;
  qvmpeg::MpegVideoEncoderParamPtr segment;
  ExtraEncodeDataPtr extra;
};

// Plans the filters on this side though they run on the other, so a size change that is not
// supported throws before a proxy is even created.
ProxySegment BeginProxySegment(const GraphBuilder& builder, const GridParamPtr& param,
                               const SourceDamPtr& dam, bool counted_late) {
  const SegmentStart s = BeginSegment(param, dam, counted_late);
  ProxySegment p{s.graph, s.segment, ExtraEncodeDataPtr(new ExtraEncodeData)};
  GraphBuilder::DescribeFilters(builder.PlanFilters(s.mpeg->GetFrameSize(), s.target_mode),
                                *p.extra);
  return p;
}

// The job of a graph whose result element yields the segment's pictures once the dam runs.
Job FinishJob(const qvstream::GraphManagerPtr& graph, const EncodeTDPtr& transaction,
              const ProcessorPtr& processor, const qvstream::MediaSourcePtr& result) {
  // The dam is named as the element to activate and result as the one to read from, so whoever
  // runs the job needs to know nothing about the elements between them.
  transaction->SetResultElement(result);
  transaction->SetProcessorName(processor->GetName());
  transaction->SetActivationElement(transaction->GetDam());
  return Job{graph, transaction};
}

}  // namespace

// Builds the whole chain in this process. The dam may still be streaming, so both the segment's
// duration and the sink's expected frame count are functions that ask it later.
Job MpegGraphBuilder::BuildLocalGraph(const ProcessorPtr& processor,
                                      const EncodeTDPtr& transaction) {
  const SourceDamPtr& dam = transaction->GetDam();
  const SegmentStart start = BeginSegment(param_, dam, true);
  const qvstream::GraphManagerPtr& graph = start.graph;
  SourceDam* counted = dam.get();  // the graph and the job hold the dam as long as the sink
  // Shared by both ends of the graph: the source or skipper reports the start with it, the sink
  // the finish.
  const SegmentNotice notice{segment_listener_, processor->GetName(), transaction->GetSequence()};
  qvvideo::VideoSourcePtr last = AddFilters(graph, CreateLocalSource(graph, dam, notice),
                                            start.mpeg->GetFrameSize(), start.target_mode);

  qvmpeg::MpegVideoEncoderPtr encoder = qvmpeg::MpegVideoEncoder::CreateInstance(
      location_ ? location_->GetLocation(DllLocation::kMpegCodec) : std::string());
  encoder->SetParam(start.segment);
  // The slots share the cores between them; one thread each also keeps the bytes of a segment
  // the same whatever the slot count, the machine or the worker that codes it.
  encoder->SetThreadCount(1);
  encoder->Connect(last);
  graph->Register(encoder);
  // The remover and the sink work on pictures with their flags and structure, which the parser
  // makes out of the encoder's output.
  qvmpeg::MpegVideoParserPtr parser = qvmpeg::MpegVideoParser::CreateInstance();
  parser->Connect(encoder);
  graph->Register(parser);
  SecRemoverPtr remover = SecRemover::CreateInstance();
  remover->Connect(parser);
  graph->Register(remover);
  // Carried-over frames are among the dam's units but are dropped by the skipper, so they are
  // taken off the expected count: 20 units with 2 to skip must give 18 frames.
  LocalSinkPtr sink = LocalSink::CreateInstance(
      notice, [counted] { return counted->GetUnitCount() - counted->GetFramesToSkip(); });
  sink->Connect(remover);
  graph->Register(sink);

  return FinishJob(graph, transaction, processor, sink);
}

// Builds a graph of just the dam and a proxy, which stands in for the decoder, filters and encoder
// run by the worker. Both the processor's type and its channel are checked first, since the proxy
// is built on that channel.
Job MpegGraphBuilder::BuildOutprocGraph(const ProcessorPtr& processor,
                                        const EncodeTDPtr& transaction) {
  auto* outproc = dynamic_cast<OutprocProcessor*>(processor.get());
  if (!outproc || !outproc->GetChannel())
    throw std::logic_error("[MpegGraphBuilder::BuildOutprocGraph] " + processor->GetName() +
                           " is not a worker process.");
  const SourceDamPtr& dam = transaction->GetDam();
  // The proxy hands the units over as the dam gives them; their count is known at the end.
  const ProxySegment p = BeginProxySegment(*this, param_, dam, true);
  // The worker program lives in the codec folder, and takes modules from there only.
  std::string folder = location_ ? location_->GetLocation(DllLocation::kWorker) : std::string();
  // Keeps the part before the last slash: /opt/codec/worker gives /opt/codec. A path without a
  // slash gives an empty folder.
  folder = folder.substr(
      0, folder.find_last_of('/') == std::string::npos ? 0 : folder.find_last_of('/'));
  boost::intrusive_ptr<OutprocProxyEncoder> proxy(
      new OutprocProxyEncoder(param_, info_, p.extra, outproc->GetChannel(), outproc->GetRing(),
                              location_, folder, p.segment));
  // The graph has no local source or sink to report the segment's start and end, so the notice
  // goes to the proxy.
  proxy->SetSegmentNotice(
      SegmentNotice{segment_listener_, processor->GetName(), transaction->GetSequence()});
  proxy->Connect(dam);
  p.graph->Register(proxy);
  return FinishJob(p.graph, transaction, processor, proxy);
}

// Like the worker process graph, but over a connection and with the frame count taken at once.
// BeginProxySegment has activated the dam by then, so the duration in p.segment is a fixed number.
Job MpegGraphBuilder::BuildRemoteGraph(const ProcessorPtr& processor,
                                       const EncodeTDPtr& transaction) {
  auto* remote = dynamic_cast<RemoteProcessor*>(processor.get());
  if (!remote || !remote->GetConnection())
    throw std::logic_error("[MpegGraphBuilder::BuildRemoteGraph] " + processor->GetName() +
                           " is not a remote encoder.");
  const SourceDamPtr& dam = transaction->GetDam();
  // The whole segment, kept for a later run.
  const ProxySegment p = BeginProxySegment(*this, param_, dam, false);
  boost::intrusive_ptr<ProxyEncoder> proxy(
      new ProxyEncoder(param_, info_, p.extra, remote->GetConnection(), p.segment));
  proxy->Connect(dam);
  proxy->SetNotice(
      SegmentNotice{segment_listener_, processor->GetName(), transaction->GetSequence()});
  p.graph->Register(proxy);
  return FinishJob(p.graph, transaction, processor, proxy);
}

boost::intrusive_ptr<SecRemover> SecRemover::CreateInstance() {
  return new SecRemoverImpl;
}

// Turns a count known beforehand into a function, so the sink treats it just like a late one and
// compares it at the end of the segment.
boost::intrusive_ptr<LocalSink> LocalSink::CreateInstance(const SegmentNotice& notice,
                                                          int32_t frames) {
  return new LocalSinkImpl(notice, [frames] { return frames; });
}

boost::intrusive_ptr<LocalSink> LocalSink::CreateInstance(const SegmentNotice& notice,
                                                          std::function<int32_t()> frames) {
  return new LocalSinkImpl(notice, std::move(frames));
}

}  // namespace detail
}  // namespace qvgridenc
