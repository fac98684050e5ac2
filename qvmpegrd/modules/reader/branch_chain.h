// Building blocks of the readers' per-branch graphs, shared by the program- and
// transport-stream readers.
#pragma once

#include <boost/intrusive_ptr.hpp>

#include "qvaes3/smpte302m.h"
#include "qvmpeg/mpeg_audio.h"
#include "qvmpeg/system_units.h"
#include "qvmpegrd/timed_parser.h"
#include "qvmpegrd/ts_adjuster.h"
#include "qvstream/graph_manager.h"

namespace qvmpegrd {
namespace detail {

// MPEG audio is parsed and timed alike in both multiplexes.
using MpegAudioTimedParser = MpegTimedParser<
    qvmpeg::MpegAudioSource,
    MultiClass2<qvmpeg::MpegAudioSource, qvmpeg::MpegAudioParser, qvmpeg::MpegAudioTimer>,
    qvmpeg::MpegAudioUnit, TimedUnit<qvmpeg::MpegAudioUnit, qvmpeg::MpegAudioInfo>>;

// Times SMPTE 302M blocks by their sample counts from the start of the run, as the MPEG audio
// timer does its frames, so both kinds of sound lie on the time line the other streams' timed
// parsers use (the run's distance from the stream's first time stamp) and not on the raw clock.
class Smpte302mTimer : public qvaes3::Smpte302mSource {
 public:
  static boost::intrusive_ptr<Smpte302mTimer> CreateInstance() { return new Smpte302mTimer(); }
  void Connect(const boost::intrusive_ptr<qvaes3::Smpte302mSource>& source) { source_ = source; }
  void GetSources(std::vector<qvstream::ElementPtr>& sources) override {
    if (source_) sources.push_back(source_);
  }
  void Activate() override { samples_ = 0; }
  void Inactivate() override {}
  void GetInfo(boost::intrusive_ptr<qvmpeg::MpegElmInfo>& info) override {
    info.reset();
    if (source_) source_->GetInfo(info);
  }
  using qvaes3::Smpte302mSource::GetInfo;
  void NextUnit(boost::intrusive_ptr<qvstream::MediaUnit>& out) override {
    out.reset();
    boost::intrusive_ptr<qvaes3::Smpte302mUnit> u = source_ ? source_->NextTypedUnit() : nullptr;
    if (!u) return;
    boost::intrusive_ptr<qvaes3::Smpte302mInfo> info = u->GetInfo();
    const int64_t rate = info ? info->GetSampleRate() : 0;
    const int64_t time = rate > 0 ? samples_ * 27000000 / rate : 0;
    samples_ += u->GetSampleCount();
    out = new TimedUnit<qvaes3::Smpte302mUnit, qvaes3::Smpte302mInfo>(std::move(u), time, time);
  }

 private:
  boost::intrusive_ptr<qvaes3::Smpte302mSource> source_;
  int64_t samples_ = 0;
};

using Smpte302mTimedParser =
    MpegTimedParser<qvaes3::Smpte302mSource,
                    MultiClass2<qvaes3::Smpte302mSource, qvaes3::Smpte302mParser, Smpte302mTimer>,
                    qvaes3::Smpte302mUnit, TimedUnit<qvaes3::Smpte302mUnit, qvaes3::Smpte302mInfo>>;

// Creates an element, registers it in the branch graph and connects it to the previous one.
template <class E, class Prev>
boost::intrusive_ptr<E> Chain(const qvstream::GraphManagerPtr& graph,
                              const boost::intrusive_ptr<Prev>& prev,
                              boost::intrusive_ptr<E> element = E::CreateInstance()) {
  graph->Register(element);
  ConnectUpstream(*element, prev);
  return element;
}

// Puts the stream's timestamp adjuster behind the branch's last element when the reader
// reconciles timestamps; otherwise the last element stays the branch's output.
template <class Adjuster>
qvmpeg::MpegElmSourcePtr Adjust(const qvstream::GraphManagerPtr& graph, const qvmpeg::CID& cid,
                                const boost::intrusive_ptr<TSAdjuster>& ts,
                                const qvmpeg::MpegElmSourcePtr& last) {
  if (!ts) return last;
  boost::intrusive_ptr<Adjuster> a(new Adjuster(cid));
  graph->Register(a);
  a->Connect(last);
  a->ConnectTSAdjuster(ts);
  return a;
}

}  // namespace detail
}  // namespace qvmpegrd
