// Building blocks of the readers' per-branch graphs, shared by the program- and
// transport-stream readers.
#pragma once

#include <boost/intrusive_ptr.hpp>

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
