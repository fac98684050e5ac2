// Transport-stream reader graph: one shared front end (transport packetiser and PID splitter)
// and per branch a chain from the PID's packets through PES reassembly to the stream's
// timed parser, chosen by the kind of the branch element the caller connected.
#include "branch_chain.h"
#include "platform/strings.h"
#include "qvaac/aac.h"
#include "qvaes3/smpte302m.h"
#include "qverror/exceptions.h"
#include "qvmpeg/ac3.h"
#include "qvmpeg/mpeg_audio.h"
#include "qvmpeg/packet_to_payload.h"
#include "qvmpeg/pes_audio.h"
#include "qvmpeg/ts_packet_splitter.h"
#include "qvmpeg/ts_parser.h"
#include "qvmpeg/ts_program_follower.h"
#include "qvmpeg/ts_to_pes.h"
#include "qvmpegrd/reader_base.h"
#include "qvmpegrd/timed_parser.h"

namespace qvmpegrd {
namespace detail {
namespace {

const char kModule[] = "qvmpegrd\\modules\\mpeg_ts_reader.cpp";

using TsAc3Parser =
    MpegTimedParser<qvmpeg::Ac3Source,
                    MultiClass2<qvmpeg::Ac3Source, qvmpeg::Ac3Parser, qvmpeg::Ac3Timer>,
                    qvmpeg::Ac3Unit, TimedUnit<qvmpeg::Ac3Unit, qvmpeg::Ac3Info>>;
using TsAstraParser =
    MpegTimedParser<qvmpeg::AstraAn0073Source, qvmpeg::AstraAn0073Parser, qvmpeg::AstraAn0073Unit,
                    TimedUnit<qvmpeg::AstraAn0073Unit, qvmpeg::AstraAn0073Info>>;
using TsAacParser =
    MpegTimedParser<qvaac::AACSource,
                    MultiClass2<qvaac::AACSource, qvaac::AACParser, qvaac::AACTimer>,
                    qvaac::AACUnit, TimedUnit<qvaac::AACUnit, qvaac::AACInfo>>;

// The chosen streams are what the file's first PMT lists on their PIDs. The reader's first
// positioning may lie in a later part (the duration is read at the end, an in point may lie
// there), where the programme is on other PIDs, so the follower reads the head first.
void LearnStreamsAtTheHead(const Indexer::GraphSourcePtr& source,
                           const qvstream::GraphManagerPtr& internal,
                           const qvmpeg::MpegTSProgramFollowerPtr& follower) {
  // A PMT comes within the first fraction of a second of any stream that has one.
  constexpr int kMaxPackets = 32768;
  source->graph->Activate();
  try {
    source->source->Seek(qvstream::kSeekBegin, 0);
    internal->Activate(follower);
    for (int n = 0; n < kMaxPackets; ++n)
      if (follower->HasLearnedStreams() || !follower->NextTypedUnit()) break;
  } catch (...) {
    internal->Inactivate();
    source->graph->Inactivate();
    throw;
  }
  internal->Inactivate();
  source->graph->Inactivate();
}

}  // namespace

void MpegTSReader::BuildGraph(const Indexer::GraphSourcePtr& source, BranchList& branches) {
  qvstream::GraphManagerPtr internal = qvstream::GraphManager::CreateNamedInstance(
      "MpegTSReader Graph", "MpegTSReader internal graph");
  boost::intrusive_ptr<TSAdjuster> ts;
  if (GetUseTSAdjuster()) {
    ts = TSAdjuster::CreateInstance();
    ts_adjuster_ = ts;
    internal->Register(ts);
  }
  qvmpeg::MpegTSParserPtr parser = qvmpeg::MpegTSParser::CreateInstance();
  // A programme that moves to other PIDs part way (a recording across a programme boundary)
  // stays on the branches' PIDs.
  qvmpeg::MpegTSProgramFollowerPtr follower = qvmpeg::MpegTSProgramFollower::CreateInstance();
  qvmpeg::MpegTSPacketSplitterPtr splitter = qvmpeg::MpegTSPacketSplitter::CreateInstance();
  internal->Register(parser);
  internal->Register(follower);
  internal->Register(splitter);
  parser->Connect(source->source);
  follower->Connect(parser);
  splitter->Connect(follower);

  for (size_t index = 0; index < branches.size(); ++index) {
    ST_BRANCH& b = branches[index];
    if (IsRepeatedStream(branches, index)) continue;
    const qvmpeg::CID cid = b.cid;
    qvstream::GraphManagerPtr graph = qvstream::GraphManager::CreateInstance();
    b.graph = graph;
    qvmpeg::MpegTSPacketSplitterBranchPtr packets =
        qvmpeg::MpegTSPacketSplitterBranch::CreateInstance(cid.GetPID());
    graph->Register(packets);
    packets->Connect(splitter);
    auto pes = Chain<qvmpeg::MpegTStoPES>(graph, packets);
    qvmpeg::MpegElmSource* kind = b.branch;
    qvmpeg::MpegElmSourcePtr out;
    if (dynamic_cast<qvmpeg::MpegVideoSource*>(kind)) {
      auto v = Chain(graph, pes, MpegVideoTimedParser::CreateInstance());
      auto patch = Chain<qvmpeg::MpegVideoPLPatcher>(graph, v);
      out = Adjust<MpegVideoStreamTSAdjuster>(graph, cid, ts, patch);
      b.wrap = kWrapVideo;
    } else if (dynamic_cast<qvmpeg::MpegAudioSource*>(kind)) {
      auto a = Chain(graph, pes, MpegAudioTimedParser::CreateInstance());
      out = Adjust<MpegAudioStreamTSAdjuster>(graph, cid, ts, a);
      b.wrap = kWrapMpegAudio;
    } else if (dynamic_cast<qvmpeg::Vela8ChPcmSource*>(kind)) {
      auto payload = Chain<qvmpeg::MpegPacketToPayload>(graph, pes);
      auto p = Chain<qvmpeg::Vela8ChPcmParser>(graph, payload);
      out = Adjust<Vela8ChPcmStreamTSAdjuster>(graph, cid, ts, p);
      b.wrap = kWrapVela8ChPcm;
    } else if (dynamic_cast<qvaes3::Smpte302mSource*>(kind)) {
      auto p = Chain(graph, pes, Smpte302mTimedParser::CreateInstance());
      out = Adjust<Smpte302mAudioStreamTSAdjuster>(graph, cid, ts, p);
      b.wrap = kWrapSmpte302m;
    } else if (dynamic_cast<qvmpeg::Ac3Source*>(kind)) {
      auto a = Chain(graph, pes, TsAc3Parser::CreateInstance());
      out = Adjust<Ac3AudioStreamTSAdjuster>(graph, cid, ts, a);
      b.wrap = kWrapAc3;
    } else if (dynamic_cast<qvmpeg::AstraAn0073Source*>(kind)) {
      auto a = Chain(graph, pes, TsAstraParser::CreateInstance());
      out = Adjust<AstraStreamTSAdjuster>(graph, cid, ts, a);
      b.wrap = kWrapAstra;
    } else if (dynamic_cast<qvaac::AACSource*>(kind)) {
      auto a = Chain(graph, pes, TsAacParser::CreateInstance());
      out = Adjust<AacAudioStreamTSAdjuster>(graph, cid, ts, a);
      b.wrap = kWrapAac;
    } else {
      throw qverror::InvalidStreamTypeException(
          kind ? RttiClassName(typeid(*kind)) : std::string("null"),
          platform::Format("The specified stream type is not supported. CID: %s",
                           cid.ToString().c_str()),
          kModule, __LINE__);
    }
    b.output = out;
  }
  LearnStreamsAtTheHead(source, internal, follower);
  SetInternalGraph(internal);
}

}  // namespace detail
}  // namespace qvmpegrd
