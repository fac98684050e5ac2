// Timed parsers: turn the PES packets of one stream into elementary units on one continuous
// 27 MHz time line that starts at the stream's first time stamp. Each runs an ordinary
// parser chain in a private graph and restarts that chain where the packet time stamps jump
// (backwards, or forward by more than 0.7 s), so every run keeps the times its packets claim.
// A wrap of the 33-bit clock is no jump: the run goes on, counted on from the turn.
#pragma once

#include <algorithm>
#include <boost/intrusive_ptr.hpp>
#include <boost/shared_array.hpp>
#include <cstdint>
#include <deque>
#include <string>
#include <typeinfo>

#include "platform/strings.h"
#include "qverror/exceptions.h"
#include "qvmpeg/mpeg_video.h"
#include "qvmpeg/packet_to_payload.h"
#include "qvmpeg/system_units.h"
#include "qvmpegrd/broken_packet_skipper.h"
#include "qvmpegrd/timed_parser_unit.h"
#include "qvstream/graph_manager.h"

namespace qvmpegrd {
namespace detail {

// Largest step between two packet times that is still one run: 0.7 s.
constexpr int64_t kMaxPacketStep = 18900000;

// Packets held back while looking for the first time stamp: beyond either bound the chain
// starts without one, so a stream without times is never queued whole.
constexpr size_t kMaxPrimingPackets = 4096;
constexpr uint64_t kMaxPrimingBytes = 16u << 20;

// DTS when the packet has both, PTS when it has only that; false when it has no time.
inline bool GetPacketTime(const qvmpeg::MpegPacketUnit& packet, int64_t& t) {
  const int flags = packet.GetPtsDtsFlags();
  if ((flags & 3) == 0) return false;
  t = (flags & 1) ? packet.GetDTS() : packet.GetPTS();
  return true;
}

inline bool IsTimeJump(int64_t t, int64_t last) {
  return t < last || t > last + kMaxPacketStep;
}

// Shortest step that can be a cut: the cross-stream adjuster tells a gap in one stream from a
// jump of the whole source from this size on.
constexpr int64_t kMinCutStep = 5400000;  // 200 ms

// A forward step within a run's bounds that is still a cut: over the shortest cut and over
// twice the longest step the stream made before (`longest`, -1 before its second time stamp).
// A stream whose packets lie far apart keeps its run; one whose packets were left out starts
// a new run at the packet after the cut, so its units keep the gap their times show.
inline bool IsShortCut(int64_t t, int64_t last, int64_t longest) {
  const int64_t step = t - last;
  return longest >= 0 && step > kMinCutStep && step > 2 * longest;
}

// One turn of the 33-bit 90 kHz clock on the 27 MHz time line.
constexpr int64_t kClockWrap = (int64_t{1} << 33) * 300;

// A step back by one turn of the clock that lands where the run goes on: the stream itself
// runs on, only its clock started again at 0.
inline bool IsClockWrap(int64_t t, int64_t last) {
  return IsTimeJump(t, last) && !IsTimeJump(t + kClockWrap, last);
}

// "class qvmpeg::MpegAudioSource" for the graph dump's element names.
std::string RttiClassName(const std::type_info& type);

// Connects an element to an upstream given as a plain byte source, casting it to the payload
// source where the element takes only that.
template <class E, class Up>
void ConnectUpstream(E& element, const boost::intrusive_ptr<Up>& up) {
  if constexpr (requires { element.Connect(up); }) {
    element.Connect(up);
  } else {
    element.Connect(boost::intrusive_ptr<qvmpeg::MpegPayloadSource>(
        dynamic_cast<qvmpeg::MpegPayloadSource*>(up.get())));
  }
}

// A parser and its timer (and optionally a payload converter in front) as one element. The
// owning timed parser assigns the upstream directly.
template <class Source, class... Chain>
class MultiClass : public Source {
 public:
  static boost::intrusive_ptr<MultiClass> CreateInstance() { return new MultiClass(); }
  void SetUpstream(const boost::intrusive_ptr<qvstream::ContinuousBufferSource>& up) {
    upstream_ = up;
  }
  void GetSources(std::vector<qvstream::ElementPtr>& sources) override {
    if (upstream_) sources.push_back(upstream_);
  }
  void Activate() override {
    if (!graph_) Build();
    try {
      graph_->Activate();
    } catch (...) {
      graph_->Inactivate();
      throw;
    }
  }
  void Inactivate() override {
    if (graph_) graph_->Inactivate();
  }
  void NextUnit(boost::intrusive_ptr<qvstream::MediaUnit>& unit) override {
    unit.reset();
    if (last_) last_->GetNextUnit(unit);
  }
  void GetInfo(boost::intrusive_ptr<qvmpeg::MpegElmInfo>& info) override {
    info.reset();
    if (last_) last_->GetInfo(info);
  }
  using Source::GetInfo;

 private:
  template <class E, class Prev>
  boost::intrusive_ptr<E> Add(const boost::intrusive_ptr<Prev>& prev) {
    boost::intrusive_ptr<E> e = E::CreateInstance();
    ConnectUpstream(*e, prev);
    graph_->Register(e);
    return e;
  }
  template <class Prev>
  void BuildRest(const boost::intrusive_ptr<Prev>& prev) {
    last_ = boost::intrusive_ptr<qvmpeg::MpegElmSource>(
        dynamic_cast<qvmpeg::MpegElmSource*>(prev.get()));
  }
  template <class Prev, class E, class... Rest>
  void BuildRest(const boost::intrusive_ptr<Prev>& prev) {
    BuildRest<E, Rest...>(Add<E>(prev));
  }
  void Build() {
    graph_ = qvstream::GraphManager::CreateInstance();
    BuildRest<qvstream::ContinuousBufferSource, Chain...>(upstream_);
  }

  boost::intrusive_ptr<qvstream::ContinuousBufferSource> upstream_;
  qvstream::GraphManagerPtr graph_;
  boost::intrusive_ptr<qvmpeg::MpegElmSource> last_;
};

template <class Source, class A, class B>
using MultiClass2 = MultiClass<Source, A, B>;
template <class Source, class A, class B, class C>
using MultiClass3 = MultiClass<Source, A, B, C>;

// The packet supply of a timed parser's private chain.
template <class Owner>
class TimedParserFeeder : public qvmpeg::MpegPacketSource {
 public:
  explicit TimedParserFeeder(Owner* owner) : owner_(owner) {}
  void GetSources(std::vector<qvstream::ElementPtr>&) override {}
  void Activate() override {}
  void Inactivate() override {}
  void NextUnit(boost::intrusive_ptr<qvstream::MediaUnit>& unit) override {
    unit = owner_->FeedPacket();
  }

 private:
  Owner* owner_;  // the owner holds the feeder and outlives it
};

// The next packet for a private chain: one held back first, else the upstream's. Null once
// the upstream ended, which `ended` then records.
inline boost::intrusive_ptr<qvmpeg::MpegPacketUnit> TakePacket(
    std::deque<boost::intrusive_ptr<qvmpeg::MpegPacketUnit>>& queue,
    qvmpeg::MpegPacketSource* upstream, bool& ended) {
  if (!queue.empty()) {
    boost::intrusive_ptr<qvmpeg::MpegPacketUnit> p = queue.front();
    queue.pop_front();
    return p;
  }
  if (ended || !upstream) return nullptr;
  boost::intrusive_ptr<qvmpeg::MpegPacketUnit> p = upstream->NextTypedUnit();
  if (!p) ended = true;
  return p;
}

// Holds packets from the upstream until the first one with a time stamp, within the priming
// bounds, and sets `first` to that time. False when the upstream ended first.
inline bool PrimeUntilTimed(qvmpeg::MpegPacketSource* upstream,
                            std::deque<boost::intrusive_ptr<qvmpeg::MpegPacketUnit>>& queue,
                            int64_t& first, bool& timed) {
  size_t count = 0;
  uint64_t bytes = 0;
  while (count < kMaxPrimingPackets && bytes < kMaxPrimingBytes) {
    boost::intrusive_ptr<qvmpeg::MpegPacketUnit> p = upstream ? upstream->NextTypedUnit() : nullptr;
    if (!p) return false;
    queue.push_back(p);
    ++count;
    bytes += p->GetSize();
    if (GetPacketTime(*p, first)) {
      timed = true;
      break;
    }
  }
  return true;
}

template <class Source, class Parser, class Unit, class Timed>
class MpegTimedParser : public Source {
 public:
  using Feeder = TimedParserFeeder<MpegTimedParser>;

  MpegTimedParser() {
    qvstream::Element::SetName("MpegTimedParser\\< " + RttiClassName(typeid(Source)) + " , ...\\>");
  }
  static boost::intrusive_ptr<MpegTimedParser> CreateInstance() { return new MpegTimedParser(); }

  void Connect(const boost::intrusive_ptr<qvmpeg::MpegPacketSource>& source) { upstream_ = source; }
  void GetSources(std::vector<qvstream::ElementPtr>& sources) override {
    if (upstream_) sources.push_back(upstream_);
  }
  void GetInfo(boost::intrusive_ptr<qvmpeg::MpegElmInfo>& info) override {
    info.reset();
    if (parser_) parser_->GetInfo(info);
  }
  using Source::GetInfo;

  void Activate() override {
    end_of_stream_ = false;
    first_time_ = segment_time_ = time_offset_ = wrap_ = 0;
    longest_step_ = -1;
    timed_ = false;
    // An activation follows a new positioning of the upstream: packets still held from the
    // last one belong elsewhere in the file.
    queue_.clear();
    try {
      if (!graph_) Build();
      const bool more = PrimeUntilTimed(upstream_.get(), queue_, first_time_, timed_);
      segment_time_ = first_time_;
      if (!more) end_of_stream_ = true;
      graph_->Activate();
    } catch (...) {
      if (graph_) graph_->Inactivate();
      end_of_stream_ = true;
      throw;
    }
  }

  void Inactivate() override {
    if (graph_) graph_->Inactivate();
    end_of_stream_ = true;
  }

  void NextUnit(boost::intrusive_ptr<qvstream::MediaUnit>& out) override {
    out.reset();
    uint64_t fed_at_restart = ~uint64_t{0};
    for (;;) {
      boost::intrusive_ptr<Unit> u = parser_ ? parser_->template PullAs<Unit>() : nullptr;
      if (u) {
        const int64_t pts = u->GetPTS() + time_offset_;
        const int64_t dts =
            (u->GetTimeFlags() & qvmpeg::kTimeDTS) ? u->GetDTS() + time_offset_ : pts;
        out = new Timed(std::move(u), pts, dts);
        return;
      }
      if (end_of_stream_) return;
      // A restarted chain that ended without taking a packet will not take one next time.
      if (queue_.empty() || fed_ == fed_at_restart) {
        end_of_stream_ = true;
        return;
      }
      fed_at_restart = fed_;
      Restart();
    }
  }

  // Feeder side: the next packet for the private chain; null ends the chain's input.
  boost::intrusive_ptr<qvmpeg::MpegPacketUnit> FeedPacket() {
    boost::intrusive_ptr<qvmpeg::MpegPacketUnit> p =
        TakePacket(queue_, upstream_.get(), end_of_stream_);
    if (!p) return nullptr;
    int64_t t;
    if (GetPacketTime(*p, t)) {
      t += wrap_;
      if (!timed_) {
        // The first time stamp after an untimed start: the time line begins here.
        first_time_ = segment_time_ = t;
        timed_ = true;
      } else if (IsClockWrap(t, segment_time_)) {
        wrap_ += kClockWrap;
        t += kClockWrap;
      } else if (IsTimeJump(t, segment_time_) || IsShortCut(t, segment_time_, longest_step_)) {
        queue_.push_back(p);
        return nullptr;
      } else {
        longest_step_ = std::max(longest_step_, t - segment_time_);
      }
      segment_time_ = t;
    }
    ++fed_;
    return p;
  }

  int64_t GetTimeOffset() const { return time_offset_; }
  bool IsEndOfStream() const { return end_of_stream_; }

 private:
  void Build() {
    graph_ = qvstream::GraphManager::CreateInstance();
    feeder_ = new Feeder(this);
    graph_->Register(feeder_);
    payload_ = qvmpeg::MpegPacketToPayload::CreateInstance();
    payload_->Connect(feeder_);
    graph_->Register(payload_);
    parser_ = Parser::CreateInstance();
    if constexpr (requires { parser_->SetUpstream(payload_); })
      parser_->SetUpstream(payload_);
    else
      parser_->Connect(payload_);
    graph_->Register(parser_);
  }

  // A time stamp jump stopped the chain: start it again on the packet that jumped. A start
  // that fails is passed over, but only while it takes packets: one that takes none would
  // fail the same way for ever, so its failure is raised.
  void Restart() {
    graph_->Inactivate();
    int64_t t = 0;
    if (GetPacketTime(*queue_.front(), t)) t += wrap_;
    segment_time_ = t;
    time_offset_ = t - first_time_;
    const uint64_t fed_before = fed_;
    try {
      graph_->Activate();
    } catch (const std::exception&) {
      graph_->Inactivate();
      if (fed_ == fed_before) {
        end_of_stream_ = true;
        throw;
      }
    }
  }

  boost::intrusive_ptr<qvmpeg::MpegPacketSource> upstream_;
  qvstream::GraphManagerPtr graph_;
  boost::intrusive_ptr<Feeder> feeder_;
  qvmpeg::MpegPacketToPayloadPtr payload_;
  boost::intrusive_ptr<Parser> parser_;
  std::deque<boost::intrusive_ptr<qvmpeg::MpegPacketUnit>> queue_;
  int64_t first_time_ = 0;
  int64_t segment_time_ = 0;
  int64_t time_offset_ = 0;
  int64_t wrap_ = 0;           // turns of the 33-bit clock since the activation
  int64_t longest_step_ = -1;  // between packet times since the activation, cuts left out
  bool end_of_stream_ = true;
  bool timed_ = false;  // a time stamp has been seen since the activation
  uint64_t fed_ = 0;    // packets handed to the chain, to tell a stuck restart
};

// The video counterpart: restarts at the next intra-coded picture after a jump, and keeps
// the stream's sequence header for starts in the middle of the file.
class MpegVideoTimedParser : public qvmpeg::MpegVideoSource {
 public:
  using Feeder = TimedParserFeeder<MpegVideoTimedParser>;

  MpegVideoTimedParser();
  ~MpegVideoTimedParser() override;
  static boost::intrusive_ptr<MpegVideoTimedParser> CreateInstance() {
    return new MpegVideoTimedParser();
  }

  void Connect(const boost::intrusive_ptr<qvmpeg::MpegPacketSource>& source) { upstream_ = source; }
  void SetSequenceHeader(const uint8_t* data, uint32_t size);
  void GetSources(std::vector<qvstream::ElementPtr>& sources) override;
  void GetInfo(boost::intrusive_ptr<qvmpeg::MpegElmInfo>& info) override;
  using qvmpeg::MpegVideoSource::GetInfo;
  void Activate() override;
  void Inactivate() override;
  void NextUnit(boost::intrusive_ptr<qvstream::MediaUnit>& unit) override;

  boost::intrusive_ptr<qvmpeg::MpegPacketUnit> FeedPacket();
  int64_t GetTimeOffset() const { return offset_; }
  uint32_t GetSequenceHeaderLength() const { return header_length_; }

  // True when the payload holds the start of an I picture.
  static bool HasIntraPictureStart(const qvmpeg::MpegPacketUnit& packet);

 private:
  void Build();
  // Starts the inner chain; false when it cannot start and no packets are left for a retry.
  bool StartInner(bool raise);
  // The packet's time with the clock's turns since the activation added.
  bool PacketTime(const qvmpeg::MpegPacketUnit& packet, int64_t& t) const;

  boost::intrusive_ptr<qvmpeg::MpegPacketSource> upstream_;
  qvstream::GraphManagerPtr graph_;
  boost::intrusive_ptr<Feeder> feeder_;
  qvmpeg::MpegPacketToPayloadPtr payload_;
  qvmpeg::MpegVideoParserPtr parser_;
  boost::intrusive_ptr<SequenceEndCodeTrimmer> trimmer_;
  qvmpeg::MpegVideoTimerPtr timer_;
  boost::shared_array<uint8_t> header_;
  uint32_t header_length_ = 0;
  std::deque<boost::intrusive_ptr<qvmpeg::MpegPacketUnit>> pending_;
  bool ended_ = true;
  int64_t last_time_ = 0;
  int64_t base_ = 0;
  int64_t offset_ = 0;
  int64_t jump_time_ = 0;
  int64_t wrap_ = 0;
  int64_t longest_step_ = -1;
  int64_t last_step_ = 0;
  // Short cuts fed but not yet reached by the units: the last packet time before the cut,
  // from the activation's first time, and the time the cut left out.
  struct Cut {
    int64_t before;
    int64_t gap;
  };
  std::deque<Cut> cuts_;
  bool timed_ = false;
  uint64_t fed_ = 0;
};

}  // namespace detail
}  // namespace qvmpegrd
