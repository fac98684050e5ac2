// Program-stream reader graph: one demultiplexing front end (program parser, broken-pack
// skipper, pack-to-packet, packet splitter; the archive labeller for server archives with
// uncompressed audio) and per branch a small graph that parses and times one stream.
#include "branch_chain.h"
#include "qvaes3/smpte302m.h"
#include "qverror/exceptions.h"
#include "qvmediastream/ancillary.h"
#include "qvmpeg/ac3.h"
#include "qvmpeg/mpeg_audio.h"
#include "qvmpeg/packet_splitter.h"
#include "qvmpeg/packet_to_payload.h"
#include "qvmpeg/pes_audio.h"
#include "qvmpeg/program_stream.h"
#include "qvmpegrd/ancillary_timer.h"
#include "qvmpegrd/archive_filter.h"
#include "qvmpegrd/broken_packet_skipper.h"
#include "qvmpegrd/reader_base.h"
#include "qvmpegrd/reader_branch.h"
#include "qvmpegrd/timed_parser.h"
#include "qvvob/vob.h"

namespace qvmpegrd {
namespace detail {
namespace {

// Wires the elements that turn one program stream into separately timed streams. Data runs from
// the source through a shared front end to the splitter, where each distinct stream gets a graph
// of its own for packet selection, parsing and, for some kinds, timestamp adjustment. The last
// element of that graph goes into the branch record together with a wrap function, and the reader
// base later pulls units through this pair. The code only connects elements, except for archive
// audio: there it runs the front end once to count the audio streams before the wiring can be
// finished.
const char kModule[] = "qvmpegrd\\modules\\mpeg_ps_reader.cpp";

using PsAc3Parser = MpegTimedParser<
    qvmpeg::Ac3Source,
    MultiClass3<qvmpeg::Ac3Source, qvvob::VOBPayloadToAc3, qvmpeg::Ac3Parser, qvmpeg::Ac3Timer>,
    qvmpeg::Ac3Unit, TimedUnit<qvmpeg::Ac3Unit, qvmpeg::Ac3Info>>;
using PsLpcmParser = MpegTimedParser<qvmpeg::VobPcmSource, qvmpeg::VobPcmParser, qvmpeg::VobPcmUnit,
                                     TimedUnit<qvmpeg::VobPcmUnit, qvmpeg::VobPcmInfo>>;

}  // namespace

// Fills in graph, output and wrap of the branch records, so the branches must be registered before
// the call. The base calls it from Activate only while there is no internal graph.
void MpegPSReader::BuildGraph(const Indexer::GraphSourcePtr& source, BranchList& branches) {
  qvstream::GraphManagerPtr internal = qvstream::GraphManager::CreateNamedInstance(
      "MpegPSReader internal Graph", "MpegPSReader Graph");
  const bool adjust = GetUseTSAdjuster();
  boost::intrusive_ptr<TSAdjuster> ts;
  // One adjuster serves all the streams that are reconciled. When it stays null, Adjust returns
  // the element it was given, so the branch code below needs no second case.
  if (adjust) {
    ts = TSAdjuster::CreateInstance();
    internal->Register(ts);
  }
  qvmpeg::MpegProgramParserPtr parser = qvmpeg::MpegProgramParser::CreateInstance();
  boost::intrusive_ptr<BrokenPacketSkipper> skipper(new BrokenPacketSkipper());
  qvmpeg::MpegPackToPacketPtr to_packet = qvmpeg::MpegPackToPacket::CreateInstance();
  qvmpeg::MpegPacketSplitterPtr splitter = qvmpeg::MpegPacketSplitter::CreateInstance();
  internal->Register(parser);
  // The skipper takes part only when timestamps are reconciled; otherwise it is neither registered
  // nor connected, and the parser feeds the pack-to-packet element directly.
  if (adjust) internal->Register(skipper);
  internal->Register(to_packet);
  internal->Register(splitter);

  // A single connected SMPTE 302M branch is enough to route the whole front end through the
  // archive elements, for the other streams too.
  bool archive = false;
  for (const ST_BRANCH& b : branches)
    if (dynamic_cast<qvmpegrd::MpegReaderSmpte302mBranch*>(b.branch)) archive = true;

  parser->Connect(source->source);
  if (adjust) {
    skipper->Connect(parser);
    to_packet->Connect(skipper);
  } else {
    to_packet->Connect(parser);
  }
  if (!archive) {
    splitter->Connect(to_packet);
  } else {
    SeaChangePSRawdataAnalyserPtr analyser = SeaChangePSRawdataAnalyser::CreateInstance();
    internal->Register(analyser);
    analyser->Connect(to_packet);
    uint16_t count = 0;
    bool known = false;
    // The analyser reads the file's head up to the program stream map; the front end is put
    // back afterwards so the reader's own positioning starts it afresh.
    source->graph->Activate();
    try {
      source->source->Seek(qvstream::kSeekBegin, 0);
      // The splitter is registered by now but has no source yet, so activation is requested for
      // the analyser, the last connected element of the chain.
      internal->Activate(analyser);
      known = analyser->GetAudioStreamCount(count);
    } catch (...) {
      internal->Inactivate();
      source->graph->Inactivate();
      throw;
    }
    // Both graphs are closed on the normal path as well as in the handler, the reader's graph
    // before the source that feeds it.
    internal->Inactivate();
    source->graph->Inactivate();
    if (!known || count == 0)
      throw qverror::InvalidParameterException(
          "ET_SEACHANGE_AES3", "enum mpeg elementary type",
          "seachange raw data analyser shows that no uncompressed audio streams", kModule,
          __LINE__);
    // The filter needs the stream count when it is created, which is why the head of the file has
    // to be read while the graph is still being built.
    SeaChangeFilterPtr filter = SeaChangeFilter::CreateInstance(count);
    internal->Register(filter);
    filter->Connect(analyser);
    splitter->Connect(filter);
  }

  for (size_t index = 0; index < branches.size(); ++index) {
    ST_BRANCH& b = branches[index];
    // A repeated stream keeps a record without graph, output or wrap. The base copes with that:
    // Seek passes over records without a graph, and FindBranch returns the first record with the
    // CID.
    if (IsRepeatedStream(branches, index)) continue;
    const qvmpeg::CID cid = b.cid;
    const uint16_t id = cid.GetStreamId();
    const uint16_t sub = cid.GetSubStreamId();
    // Each stream has its own graph so that the base can activate it alone and let it end alone
    // when there is no data for it after a seek.
    qvstream::GraphManagerPtr graph = qvstream::GraphManager::CreateInstance();
    b.graph = graph;
    qvmpeg::MpegPacketSplitterBranchPtr packets =
        qvmpeg::MpegPacketSplitterBranch::CreateInstance(cid);
    graph->Register(packets);
    packets->Connect(splitter);
    qvmpeg::MpegElmSourcePtr out;
    // The stream id selects the chain, and for ids 0xBF and 0xBD the substream id decides further.
    // Each case also sets the wrap function that fits its unit type; PullUnit delivers nothing for
    // a record without one.
    if (id >= 0xE0 && id <= 0xEF) {
      auto v = Chain(graph, packets, MpegVideoTimedParser::CreateInstance());
      out = Adjust<MpegVideoStreamTSAdjuster>(graph, cid, ts, v);
      b.wrap = kWrapVideo;
    } else if (id >= 0xC0 && id <= 0xDF) {
      auto a = Chain(graph, packets, MpegAudioTimedParser::CreateInstance());
      out = Adjust<MpegAudioStreamTSAdjuster>(graph, cid, ts, a);
      b.wrap = kWrapMpegAudio;
    } else if (id == 0xBF && (sub & 0xFFF0) == 0x10) {
      // The mask ignores the low four bits only: substream 0x1A gives 0x10 and matches, while
      // 0x110 stays 0x110 and does not.
      auto payload = Chain<qvmpeg::MpegPacketToPayload>(graph, packets);
      auto p = Chain<qvmediastream::AncillaryAudioParser>(graph, payload);
      auto t = Chain<qvmediastream::AncillaryAudioTimer>(graph, p);
      out = Adjust<MSAncillaryAudioStreamTSAdjuster>(graph, cid, ts, t);
      b.wrap = kWrapAncillaryAudio;
    } else if (id == 0xBF && ((sub & 0xFFF0) == 0x20 || (sub & 0xFFF0) == 0x30)) {
      auto payload = Chain<qvmpeg::MpegPacketToPayload>(graph, packets);
      auto p = Chain<qvmediastream::AncillaryVBIParser>(graph, payload);
      // VBI gets a timer but no adjuster, so its times stay as the timer made them even when other
      // streams are reconciled.
      out = Chain<qvmediastream::AncillaryTimer<qvmediastream::VBISource, qvmediastream::VBIUnit>>(
          graph, p);
      b.wrap = kWrapVBI;
    } else if (id == 0xBD && sub >= 0x80 && sub <= 0x87) {
      auto a = Chain(graph, packets, PsAc3Parser::CreateInstance());
      out = Adjust<Ac3AudioStreamTSAdjuster>(graph, cid, ts, a);
      b.wrap = kWrapAc3;
    } else if (id == 0xBD && sub >= 0xA0 && sub <= 0xA7) {
      auto l = Chain(graph, packets, PsLpcmParser::CreateInstance());
      out = Adjust<VobPcmAudioStreamTSAdjuster>(graph, cid, ts, l);
      b.wrap = kWrapVobPcm;
    } else if (id == 0xBD && sub >= 0x20 && sub <= 0x3F) {
      // The same substream numbers 0x20 to 0x3F mean VBI under id 0xBF and subpictures under 0xBD,
      // so the stream id must be part of the test. Subpictures also bypass the adjuster.
      auto payload = Chain<qvmpeg::MpegPacketToPayload>(graph, packets);
      out = Chain<qvvob::SubPicParser>(graph, payload);
      b.wrap = kWrapSubPic;
    } else if (id == 0xBD && dynamic_cast<qvmpegrd::MpegReaderSmpte302mBranch*>(b.branch)) {
      // Timed by its sample count from the stream's first time stamp, like the other streams,
      // so the cross-stream adjuster compares like with like.
      auto p = Chain(graph, packets, Smpte302mTimedParser::CreateInstance());
      // This case is tested after the fixed 0xBD ranges, so a 302M branch whose substream lies in
      // one of them, such as 0x80, is built as that other kind.
      out = Adjust<Smpte302mAudioStreamTSAdjuster>(graph, cid, ts, p);
      b.wrap = kWrapSmpte302m;
    } else {
      throw qverror::InvalidStreamTypeException(
          "unknown", "The specified stream type is not supported", kModule, __LINE__);
    }
    b.output = out;
  }
  // Handed over last: if an unsupported stream throws above, the reader still has no internal
  // graph, and the next Activate builds everything again.
  ts_adjuster_ = ts;
  SetInternalGraph(internal);
}

}  // namespace detail
}  // namespace qvmpegrd
