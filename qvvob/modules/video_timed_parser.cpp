// MPEG video of a VOB, timed from its packets. An inner graph (feeder, payload extractor,
// video parser, video timer) times pictures from the start of each run of packets; this
// element adds the run's first packet time. When the packet times jump the feeder ends the
// run, and the inner graph restarts at the jump with the new time base.
#include "qvmpeg/packet_to_payload.h"
#include "qvvob/vob_elements.h"

namespace qvvob {
namespace detail {
namespace {

class TimedVideoUnit : public qvmpeg::MpegVideoUnit {
 public:
  TimedVideoUnit(int64_t pts, int64_t dts, qvmpeg::MpegVideoUnitPtr unit)
      : pts_(pts), dts_(dts), unit_(std::move(unit)) {}
  int GetTimeFlags() const override {
    return pts_ == dts_ ? qvmpeg::kTimePTS : qvmpeg::kTimePTS | qvmpeg::kTimeDTS;
  }
  int64_t GetPTS() const override { return pts_; }
  int64_t GetDTS() const override { return dts_; }
  int64_t GetPTT() const override { return unit_->GetPTT(); }
  uint8_t* GetBuffer() const override { return unit_->GetBuffer(); }
  uint32_t GetSize() const override { return unit_->GetSize(); }
  bool IsFrameStart() const override { return unit_->IsFrameStart(); }
  bool IsFrameEnd() const override { return unit_->IsFrameEnd(); }
  bool HasSequenceEndCode() const override { return unit_->HasSequenceEndCode(); }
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
  int64_t pts_, dts_;
  qvmpeg::MpegVideoUnitPtr unit_;
};

}  // namespace

class VideoTimedParser::Feeder : public qvmpeg::MpegPacketSource {
 public:
  explicit Feeder(VideoTimedParser* owner) : owner_(owner) {}
  void GetSources(std::vector<qvstream::ElementPtr>&) override {}
  void Activate() override {}
  void Inactivate() override {}
  void NextUnit(boost::intrusive_ptr<qvstream::MediaUnit>& unit) override {
    owner_->NextFeederUnit(unit);
  }

 private:
  VideoTimedParser* owner_;  // owns the graph this feeder is part of
};

VideoTimedParser::VideoTimedParser() = default;

VideoTimedParser::~VideoTimedParser() {
  if (graph_) {
    graph_->Inactivate();
    graph_->Clear();
  }
}

void VideoTimedParser::Connect(const boost::intrusive_ptr<qvmpeg::MpegPacketSource>& source) {
  upstream_ = source;
}

void VideoTimedParser::GetSources(std::vector<qvstream::ElementPtr>& sources) {
  if (upstream_) sources.push_back(upstream_);
}

bool VideoTimedParser::PacketTime(const qvmpeg::MpegPacketUnit& p, int64_t& t) const {
  const int flags = p.GetPtsDtsFlags();
  if (flags == 3) {
    t = p.GetDTS();
    return true;
  }
  if (flags == 2) {
    t = p.GetPTS();
    return true;
  }
  return false;
}

void VideoTimedParser::Activate() {
  ended_ = false;
  base_ = last_ = offset_ = 0;
  if (!graph_) {
    graph_ = qvstream::GraphManager::CreateInstance();
    feeder_ = new Feeder(this);
    graph_->Register(feeder_);
    auto payload = qvmpeg::MpegPacketToPayload::CreateInstance();
    payload->Connect(feeder_);
    graph_->Register(payload);
    auto parser = qvmpeg::MpegVideoParser::CreateInstance();
    parser->Connect(payload);
    graph_->Register(parser);
    timer_ = qvmpeg::MpegVideoTimer::CreateInstance();
    timer_->Connect(parser);
    graph_->Register(timer_);
  }
  for (;;) {
    boost::intrusive_ptr<qvmpeg::MpegPacketUnit> p =
        upstream_ ? upstream_->NextTypedUnit() : nullptr;
    if (!p) {
      ended_ = true;
      break;
    }
    queue_.push_back(p);
    int64_t t;
    if (PacketTime(*p, t)) {
      base_ = last_ = t;
      break;
    }
  }
  // Without a stamped packet there is nothing to time: the stream ends at once, and the inner
  // parser is not started over an empty input it could not describe.
  if (!ended_) {
    graph_->Activate();
    inner_active_ = true;
    have_origin_ = false;
  }
}

void VideoTimedParser::Inactivate() {
  if (graph_) graph_->Inactivate();
  inner_active_ = false;
  ended_ = true;
}

void VideoTimedParser::GetInfo(boost::intrusive_ptr<qvmpeg::MpegElmInfo>& info) {
  info.reset();
  if (timer_) timer_->GetInfo(info);
}

void VideoTimedParser::NextFeederUnit(boost::intrusive_ptr<qvstream::MediaUnit>& unit) {
  unit.reset();
  if (ended_) return;
  boost::intrusive_ptr<qvmpeg::MpegPacketUnit> p;
  if (!queue_.empty()) {
    p = queue_.front();
    queue_.pop_front();
  } else if (upstream_) {
    p = upstream_->NextTypedUnit();
  }
  if (!p) {
    ended_ = true;
    return;
  }
  int64_t t;
  if (PacketTime(*p, t)) {
    if (t < last_ || t > last_ + kMaxStep) {
      // The run ends here; the packet opens the next one.
      queue_.push_back(p);
      return;
    }
    last_ = t;
  }
  unit = p;
}

void VideoTimedParser::NextUnit(boost::intrusive_ptr<qvstream::MediaUnit>& out) {
  out.reset();
  for (;;) {
    qvmpeg::MpegVideoUnitPtr u = inner_active_ ? timer_->NextTypedUnit() : nullptr;
    if (!u) {
      if (ended_ || queue_.empty()) {
        ended_ = true;
        return;
      }
      graph_->Inactivate();
      inner_active_ = false;
      int64_t t = 0;
      PacketTime(*queue_.front(), t);
      last_ = t;
      offset_ = t - base_;
      graph_->Activate();
      inner_active_ = true;
      have_origin_ = false;
      continue;
    }
    const bool has_dts = (u->GetTimeFlags() & qvmpeg::kTimeDTS) != 0;
    if (!have_origin_) {
      origin_ = has_dts ? u->GetDTS() : u->GetPTS();
      have_origin_ = true;
    }
    const int64_t pts = u->GetPTS() - origin_ + base_ + offset_;
    const int64_t dts = has_dts ? u->GetDTS() - origin_ + base_ + offset_ : pts;
    out = new TimedVideoUnit(pts, dts, std::move(u));
    return;
  }
}

}  // namespace detail
}  // namespace qvvob
