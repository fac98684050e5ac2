// The plain indexers of program streams, video elementary streams and transport streams, the
// sequence-header checker they share, and the factories that pick one by stream kind.
#include <stdexcept>

#include "platform/strings.h"
#include "qvaes3/smpte302m.h"
#include "qvh264/nal.h"
#include "qvmediastream/ancillary.h"
#include "qvmpeg/ac3.h"
#include "qvmpeg/mpeg_audio.h"
#include "qvmpeg/mux_rate.h"
#include "qvmpeg/packet_splitter.h"
#include "qvmpeg/packet_to_payload.h"
#include "qvmpeg/pes_audio.h"
#include "qvmpeg/program_stream.h"
#include "qvmpeg/psi_decoder.h"
#include "qvmpeg/ts_packet_splitter.h"
#include "qvmpeg/ts_parser.h"
#include "qvmpeg/ts_program_follower.h"
#include "qvmpeg/ts_to_pes.h"
#include "qvmpegrd/archive_filter.h"
#include "qvmpegrd/broken_packet_skipper.h"
#include "qvmpegrd/indexer_base.h"
#include "qvmpegrd/saf.h"
#include "qvstream/file_reader.h"
#include "qvvob/vob.h"
#include "read_ahead.h"

namespace qvmpegrd {

namespace {
// Passed along with __LINE__ when the program stream, video elementary stream and factory code
// throws; the transport stream methods pass kModuleTS instead.
const char kModule[] = "qvmpegrd\\modules\\indexer_ps.cpp";
const char kModuleTS[] = "qvmpegrd\\modules\\indexer_ts.cpp";

using qvstream::ElementPtr;
using qvstream::GraphManagerPtr;

// Registers e with the graph and hands the same typed pointer back, so creating, registering and
// naming an element fit in one expression.
template <class T>
boost::intrusive_ptr<T> Reg(const GraphManagerPtr& g, const boost::intrusive_ptr<T>& e) {
  g->Register(ElementPtr(e.get()));
  return e;
}

// Inactivates a graph when the scope is left by an exception.
struct InactivateOnThrow {
  // Takes the graphs in the order they are to be inactivated. A null entry is allowed and skipped.
  explicit InactivateOnThrow(std::initializer_list<GraphManagerPtr> graphs) : graphs_(graphs) {}
  // Runs on every exit from the scope, early returns included, and acts unless Disarm was called.
  // The normal path therefore calls Disarm first and then inactivates the graphs itself; otherwise
  // they would be inactivated twice.
  ~InactivateOnThrow() {
    if (armed_)
      for (auto& g : graphs_)
        if (g) g->Inactivate();
  }
  void Disarm() { armed_ = false; }
  std::vector<GraphManagerPtr> graphs_;
  bool armed_ = true;
};

std::string CidText(const qvmpeg::CID& cid) {
  return cid.ToString();
}
}  // namespace

namespace detail {

// ---------------------------------------------------------------------------------------
void SequenceHeaderChecker::GetSources(std::vector<qvstream::ElementPtr>& sources) {
  if (source_) sources.push_back(ElementPtr(source_.get()));
}

// Does its search during graph activation: it pulls at most kReadAhead units, keeps each one in
// queue_, and stops at the first that carries a sequence header. IsSequenceHeaderFound and
// GetSequenceHeader therefore have an answer only after the graph has been activated. State from
// an earlier activation is cleared first.
void SequenceHeaderChecker::Activate() {
  found_ = false;
  header_.reset();
  length_ = 0;
  queue_.clear();
  if (!source_) return;
  for (int i = 0; i < kReadAhead; ++i) {
    qvstream::MediaUnitPtr u;
    source_->GetNextUnit(u);
    // Queued before the null test, so the end of the stream is kept in the queue as well, after
    // the units that came before it.
    queue_.push_back(u);
    if (!u) break;
    auto* v = dynamic_cast<qvmpeg::MpegVideoUnit*>(u.get());
    // A unit of another type or without a header is passed over, but it is already queued, so the
    // reader does not lose it.
    if (!v || v->GetSequenceHeaderOffset() < 0) continue;
    const uint8_t* data = v->GetBuffer();
    const uint32_t size = v->GetSize();
    const uint32_t h = static_cast<uint32_t>(v->GetSequenceHeaderOffset());
    // The lengths count from the start of the unit, not from the header, because the copy below
    // begins at byte 0. A header without matrices takes 12 bytes, start code included. With h = 0
    // that gives 12; bit 1 of byte 11 announces a 64-byte intra matrix, giving 76.
    uint32_t length = h + 12;
    if (h + 11 < size && (data[h + 11] & 2)) length = h + 76;
    // Bit 0 of the last byte so far announces the non-intra matrix, whether or not an intra matrix
    // came before it. With h = 0 the result is 12 with no matrix, 76 with either one and 140 with
    // both. The bounds test keeps the flag read inside a truncated unit.
    if (length - 1 < size && (data[length - 1] & 1)) length += 64;
    // A sequence extension follows the header, so its end replaces the length worked out above: 4
    // bytes of start code and 6 of content. An extension at offset 140 gives 150 bytes, which
    // takes in the header and both matrices.
    if (v->GetSequenceExtensionOffset() >= 0)
      length = static_cast<uint32_t>(v->GetSequenceExtensionOffset()) + 10;
    length = std::min(length, size);  // never copy past the unit
    header_.reset(new uint8_t[length]);
    std::copy(data, data + length, header_.get());
    length_ = length;
    found_ = true;
    break;
  }
}

// The queue goes along with the source because Activate has already taken units from the source
// that the reader of this element has yet to receive.
void SequenceHeaderChecker::NextUnit(qvstream::MediaUnitPtr& unit) {
  NextReadAheadOrSourceUnit(queue_, source_, unit);
}

// Cleared first, so a checker without a source gives back null instead of whatever the caller
// passed in.
void SequenceHeaderChecker::GetInfo(qvmpeg::MpegElmInfoPtr& info) {
  info.reset();
  if (source_) source_->GetInfo(info);
}

// ---------------------------------------------------------------------------------------
PsKind ClassifyPsStream(const qvmpeg::CID& cid, int raw_audio_count) {
  const int id = cid.GetStreamId(), sub = cid.GetSubStreamId();
  if (id >= 0xE0 && id <= 0xEF) return PsKind::kVideo;
  if (id >= 0xC0 && id <= 0xDF) return PsKind::kAudio;
  // The mask drops the low four bits, so sub-stream ids 0x10 to 0x1F match here, and 0x20 to 0x3F
  // match the VBI test below.
  if (id == 0xBF && (sub & 0xFFF0) == 0x10) return PsKind::kAncillaryAudio;
  if (id == 0xBF && ((sub & 0xFFF0) == 0x20 || (sub & 0xFFF0) == 0x30)) return PsKind::kVbi;
  if (id == 0xBD) {
    if (sub >= 0x80 && sub <= 0x87) return PsKind::kAc3;
    if (sub >= 0xA0 && sub <= 0xA7) return PsKind::kLpcm;
    if (sub >= 0x20 && sub <= 0x3F) return PsKind::kSubPicture;
    // Tested last, so the fixed ranges above win over the count. With a count of 2, sub-stream ids
    // 0, 1 and 2 are raw and 3 falls through to kOther. Id 0 is raw even when the count is 0.
    if (sub <= raw_audio_count) return PsKind::kRaw;
  }
  return PsKind::kOther;
}

// Stop is called here, while the members of this class still exist; they and the base class are
// torn down only afterwards.
IndexerPS::~IndexerPS() {
  Stop();
}

// Uses the same default options as BuildGraph, so both passes agree on pack skipping and raw
// audio, and asks for no rate.
void IndexerPS::AnalyzeStream(Streams& streams) {
  AnalyzePS(streams, PsOptions(), nullptr);
}
void IndexerPS::BuildGraph(Streams& streams) {
  BuildPS(streams, PsOptions());
}

// Reads the start of the source through a temporary graph and leaves its findings in streams
// (analysis_source, stream_type, sequence header) and in raw_audio_count_. BuildPS relies on
// these, so it has to run afterwards. rate may be null, and is written only when
// options.rate_window is positive.
void IndexerPS::AnalyzePS(Streams& streams, const PsOptions& options, int64_t* rate) {
  GraphManagerPtr g = qvstream::GraphManager::CreateInstance();
  auto source = GetGraphSource();
  auto parser = Reg(g, qvmpeg::MpegProgramParser::CreateInstance());
  boost::intrusive_ptr<detail::BrokenPacketSkipper> skipper;
  if (options.skip_broken_packs) skipper = Reg(g, qvstream::AdoptNew(new BrokenPacketSkipper()));
  auto to_packet = Reg(g, qvmpeg::MpegPackToPacket::CreateInstance());
  auto splitter = Reg(g, qvmpeg::MpegPacketSplitter::CreateInstance());
  parser->Connect(source->source);
  if (skipper) {
    skipper->Connect(parser);
    to_packet->Connect(skipper);
  } else {
    to_packet->Connect(parser);
  }
  // packets stands for the current end of the chain. The rate analyzer, when wanted, is put behind
  // to_packet and becomes the new end, so the code below connects to packets without caring which
  // one it is.
  qvmpeg::MpegPacketSourcePtr packets = to_packet;
  qvmpeg::MpegPSRateAnalyzerPtr rate_analyzer;
  if (options.rate_window > 0) {
    rate_analyzer = Reg(g, qvmpeg::MpegPSRateAnalyzer::CreateInstance(options.rate_window));
    rate_analyzer->Connect(to_packet);
    packets = rate_analyzer;
  }

  // When the count is to be measured it starts at 0 and is raised only if the analyser below finds
  // raw audio; otherwise the fixed count from the options holds for this pass and for BuildPS.
  raw_audio_count_ = options.raw_analysis ? 0 : options.fixed_raw_count;
  InactivateOnThrow guard({g, source->graph});
  // The source graph goes first because activating elements of g already reads from it, as
  // SequenceHeaderChecker::Activate does. The seek also has to come before those reads, so that
  // they start at seek_to. A negative seek_to leaves the position alone.
  source->graph->Activate();
  if (options.seek_to >= 0) source->source->Seek(qvstream::kSeekBegin, options.seek_to);

  // Looks for a private stream (0xBD) whose sub-stream id lies outside the AC-3, LPCM and
  // sub-picture ranges. Only its existence matters: it decides whether the raw audio analyser is
  // worth running.
  const ST_INDEX_STREAM* raw = nullptr;
  for (const auto& s : streams) {
    const int sub = s.cid.GetSubStreamId();
    if (s.cid.GetStreamId() == 0xBD && !(sub >= 0x80 && sub <= 0x87) &&
        !(sub >= 0xA0 && sub <= 0xA7) && !(sub >= 0x20 && sub <= 0x3F)) {
      raw = &s;
      break;
    }
  }
  if (options.raw_analysis && raw) {
    auto analyser = Reg(g, SeaChangePSRawdataAnalyser::CreateInstance());
    analyser->Connect(packets);
    // The analyser is activated ahead of the rest of the graph because its stream count shapes
    // what follows: whether a filter is put in, and which sub-stream ids ClassifyPsStream takes as
    // raw.
    g->Activate(ElementPtr(analyser.get()));
    uint16_t n = 0;
    if (analyser->GetAudioStreamCount(n) && n != 0) {
      raw_audio_count_ = n;
      auto filter = Reg(g, SeaChangeFilter::CreateInstance(n));
      filter->Connect(analyser);
      splitter->Connect(filter);
    } else {
      // The analyser found no raw audio, so no filter is needed, but the splitter still reads
      // through the analyser and not directly from packets.
      splitter->Connect(analyser);
    }
  } else if (!options.raw_analysis && raw_audio_count_ != 0) {
    auto filter = Reg(g, SeaChangeFilter::CreateInstance(static_cast<uint16_t>(raw_audio_count_)));
    filter->Connect(packets);
    splitter->Connect(filter);
  } else {
    splitter->Connect(packets);
  }

  // Keeps the checkers by their own type, since the header can be asked for only after the whole
  // graph has been activated further down.
  std::vector<std::pair<qvmpeg::CID, boost::intrusive_ptr<SequenceHeaderChecker>>> videos;
  for (auto& s : streams) {
    auto branch = Reg(g, qvmpeg::MpegPacketSplitterBranch::CreateInstance(s.cid));
    branch->Connect(splitter);
    // Called only by the kinds whose parser wants the bare payload. The AC-3 and raw audio parsers
    // connect to the branch itself and get whole packets, so no payload element is made for them.
    auto payload = [&] {
      auto p = Reg(g, qvmpeg::MpegPacketToPayload::CreateInstance());
      p->Connect(branch);
      return p;
    };
    switch (ClassifyPsStream(s.cid, raw_audio_count_)) {
      case PsKind::kVideo: {
        auto parser_v = Reg(g, qvmpeg::MpegVideoParser::CreateInstance());
        parser_v->Connect(payload());
        auto checker = Reg(g, qvstream::AdoptNew(new SequenceHeaderChecker()));
        checker->Connect(parser_v);
        s.analysis_source = checker;
        videos.emplace_back(s.cid, checker);
        break;
      }
      case PsKind::kAudio: {
        auto a = Reg(g, qvmpeg::MpegAudioParser::CreateInstance());
        a->Connect(payload());
        s.analysis_source = a;
        break;
      }
      case PsKind::kAncillaryAudio: {
        auto a = Reg(g, qvmediastream::AncillaryAudioParser::CreateInstance());
        a->Connect(payload());
        s.analysis_source = a;
        break;
      }
      case PsKind::kVbi: {
        auto a = Reg(g, qvmediastream::AncillaryVBIParser::CreateInstance());
        a->Connect(payload());
        s.analysis_source = a;
        break;
      }
      case PsKind::kAc3: {
        auto a = Reg(g, qvmpeg::Ac3Parser::CreateInstance());
        a->Connect(branch);
        s.analysis_source = a;
        break;
      }
      case PsKind::kLpcm: {
        auto a = Reg(g, qvmpeg::VobPcmParser::CreateInstance());
        a->Connect(payload());
        s.analysis_source = a;
        break;
      }
      case PsKind::kSubPicture: {
        auto a = Reg(g, qvvob::SubPicParser::CreateInstance());
        a->Connect(payload());
        s.analysis_source = a;
        break;
      }
      case PsKind::kRaw: {
        auto a = Reg(g, qvaes3::Smpte302mParser::CreateInstance());
        a->Connect(qvmpeg::MpegPacketSourcePtr(branch));
        s.analysis_source = a;
        break;
      }
      // Left without an analysis source and without an error here; BuildPS throws for such a
      // stream.
      case PsKind::kOther:
        break;
    }
  }
  // This runs the Activate of each checker, which does the header search, so the results can be
  // read from here on.
  g->Activate();
  for (auto& [cid, checker] : videos) {
    if (!checker->IsSequenceHeaderFound())
      throw qverror::InvalidStreamException(
          "[IndexerPS::AnalyzeStream] No sequence header is found in some GOP(s). It's required "
          "for every GOP.",
          kModule, __LINE__);
    // Finds the stream again by both ids, as streams that share a stream id differ only in the
    // sub-stream id. The header buffer goes into the stream entry, where it outlives this graph.
    for (auto& s : streams) {
      if (s.cid.GetStreamId() == cid.GetStreamId() &&
          s.cid.GetSubStreamId() == cid.GetSubStreamId()) {
        s.sequence_header_length = checker->GetSequenceHeader(s.sequence_header);
        break;
      }
    }
  }
  for (auto& s : streams) {
    if (!s.analysis_source) continue;
    qvmpeg::MpegElmInfoPtr info = s.analysis_source->GetElmInfo();
    // A source that gives no info leaves stream_type as it was.
    if (info) s.stream_type = info->GetStreamType();
  }
  if (rate && rate_analyzer) *rate = rate_analyzer->GetRate();
  // From here on the two graphs are inactivated explicitly, the reading graph before the source it
  // reads from.
  guard.Disarm();
  g->Inactivate();
  source->graph->Inactivate();
}

// Connects the indexing graph but activates nothing. The shared part, from the source to the
// splitter, goes into the indexer's own graph manager; each stream gets a graph of its own for its
// branch and clock getter. AnalyzePS must have run, since raw_audio_count_ and analysis_source
// come from there.
void IndexerPS::BuildPS(Streams& streams, const PsOptions& options) {
  GraphManagerPtr g = GetGraphManager();
  auto source = GetGraphSource();
  // Placed directly behind the source, so that the whole graph reads through it.
  auto limiter = Reg(g, CbSizeLimiter::CreateInstance());
  SetSizeLimiter(limiter);
  auto parser = Reg(g, qvmpeg::MpegProgramParser::CreateInstance());
  boost::intrusive_ptr<detail::BrokenPacketSkipper> skipper;
  if (options.skip_broken_packs) skipper = Reg(g, qvstream::AdoptNew(new BrokenPacketSkipper()));
  auto to_packet = Reg(g, qvmpeg::MpegPackToPacket::CreateInstance());
  auto splitter = Reg(g, qvmpeg::MpegPacketSplitter::CreateInstance());
  limiter->Connect(source->source);
  parser->Connect(limiter);
  if (skipper) {
    skipper->Connect(parser);
    to_packet->Connect(skipper);
  } else {
    to_packet->Connect(parser);
  }
  // The count is known from AnalyzePS, so the filter is put in without the analyser that measured
  // it.
  if (raw_audio_count_ != 0) {
    auto filter = Reg(g, SeaChangeFilter::CreateInstance(static_cast<uint16_t>(raw_audio_count_)));
    filter->Connect(to_packet);
    splitter->Connect(filter);
  } else {
    splitter->Connect(to_packet);
  }
  for (auto& s : streams) {
    GraphManagerPtr sg = qvstream::GraphManager::CreateInstance();
    s.stream_graph = sg;
    auto branch = Reg(sg, qvmpeg::MpegPacketSplitterBranch::CreateInstance(s.cid));
    branch->Connect(splitter);
    const int64_t span = GetIndexInterval();
    switch (ClassifyPsStream(s.cid, raw_audio_count_)) {
      case PsKind::kVideo: {
        qvmpeg::MpegVideoInfoPtr info;
        // The analysis source of a video stream is the SequenceHeaderChecker. If there is none,
        // the cast yields null and the clock getter is built with a null info.
        if (auto* v = dynamic_cast<qvmpeg::MpegVideoSource*>(s.analysis_source.get()))
          info = v->GetVideoInfo();
        auto getter = Reg(sg, qvstream::AdoptNew(new VideoClockGetter(info, span)));
        getter->Connect(branch);
        s.clock_getter = getter;
        break;
      }
      case PsKind::kAudio:
      case PsKind::kAc3:
      case PsKind::kLpcm:
      case PsKind::kSubPicture:
      // These kinds need no elementary parser for indexing: one getter type reads the packets
      // straight from the branch.
      case PsKind::kRaw: {
        auto getter = Reg(sg, qvstream::AdoptNew(new PesClockGetter(span)));
        getter->Connect(branch);
        s.clock_getter = getter;
        break;
      }
      case PsKind::kAncillaryAudio:
      // Unlike the kinds above, these two go through payload extraction and a parser, because
      // ElmClockGetter reads from an elementary source and not from packets.
      case PsKind::kVbi: {
        auto payload = Reg(sg, qvmpeg::MpegPacketToPayload::CreateInstance());
        payload->Connect(branch);
        qvmpeg::MpegElmSourcePtr parser_a;
        if (ClassifyPsStream(s.cid, raw_audio_count_) == PsKind::kVbi) {
          auto p = Reg(sg, qvmediastream::AncillaryVBIParser::CreateInstance());
          p->Connect(payload);
          parser_a = p;
        } else {
          auto p = Reg(sg, qvmediastream::AncillaryAudioParser::CreateInstance());
          p->Connect(payload);
          parser_a = p;
        }
        auto getter = Reg(sg, qvstream::AdoptNew(new ElmClockGetter(span)));
        getter->Connect(parser_a);
        s.clock_getter = getter;
        break;
      }
      case PsKind::kOther:
        // The message is a format string supplied by the options; it has to take the CID as text
        // first and the stream type as a number second.
        throw qverror::InvalidStreamTypeException(
            platform::Format("%d", s.stream_type),
            platform::Format(options.type_message, CidText(s.cid).c_str(), s.stream_type), kModule,
            __LINE__);
    }
  }
}

// ---------------------------------------------------------------------------------------
IndexerVS::~IndexerVS() {
  Stop();
}

void IndexerVS::AnalyzeStream(Streams& streams) {
  AnalyzeVS(streams, "[IndexerVS::AnalyzeStream] AddIndex is not called?", nullptr);
}
void IndexerVS::BuildGraph(Streams& streams) {
  BuildVS(streams, "[IndexerVS::BuildGraph] AddIndex is not called?");
}

// Expects exactly one entry in streams, since an elementary stream has nothing to split. No
// missing-header error is raised here, unlike in AnalyzePS; BuildVS simply passes no header on if
// none was captured.
void IndexerVS::AnalyzeVS(Streams& streams, const char* message, int64_t* rate) {
  if (streams.size() != 1) throw std::logic_error(message);
  GraphManagerPtr g = qvstream::GraphManager::CreateInstance();
  auto source = GetGraphSource();
  auto parser = qvmpeg::MpegVideoParser::CreateInstance();
  auto checker = qvstream::AdoptNew(new SequenceHeaderChecker());
  parser->Connect(source->source);
  checker->Connect(parser);
  Reg(g, parser);
  Reg(g, checker);
  ST_INDEX_STREAM& s = streams.front();
  s.analysis_source = checker;
  InactivateOnThrow guard({g, source->graph});
  source->graph->Activate();
  g->Activate();
  s.sequence_header_length = checker->GetSequenceHeader(s.sequence_header);
  // Set to 2 without asking the parser.
  s.stream_type = 2;
  if (rate) {
    // Bytes over display time of the first pictures, counting at least 150 fields.
    qvmpeg::MpegVideoInfoPtr info = checker->GetVideoInfo();
    // A picture is counted whole, so the sum may run past 150 fields; a short stream ends the loop
    // earlier and is measured on what it has.
    int64_t bytes = 0, fields = 0;
    while (fields < 150) {
      qvmpeg::MpegVideoUnitPtr u = checker->NextTypedUnit();
      if (!u) break;
      bytes += u->GetSize();
      fields += u->GetDisplayFieldCount();
    }
    // Two fields make a frame, so the time shown is fields / 2 / frame rate and the bit rate is
    // bytes * 8 divided by that, hence the factor 16. For 750000 bytes in 150 fields at 25/1:
    // 750000 * 16 * 25 / 150 = 2000000 bits per second, or 6000000 bits in 3 seconds. A zero field
    // count or frame rate is rejected before the division.
    const qvvideo::Rational fr = info ? info->GetFrameRate() : qvvideo::Rational(0);
    if (fields == 0 || fr.numerator() <= 0)
      throw qverror::InvalidStreamException(
          "[BitrateIndexerVS::AnalyzeStream] no picture to measure the bit rate from", kModule,
          __LINE__);
    *rate = bytes * 16 * fr.numerator() / (fields * fr.denominator());
  }
  guard.Disarm();
  g->Inactivate();
  source->graph->Inactivate();
}

// Only the limiter goes into the indexer's graph manager; the parser and the clock getter belong
// to the graph of the single stream.
void IndexerVS::BuildVS(Streams& streams, const char* message) {
  if (streams.size() != 1) throw std::logic_error(message);
  GraphManagerPtr g = GetGraphManager();
  auto source = GetGraphSource();
  auto limiter = Reg(g, CbSizeLimiter::CreateInstance());
  SetSizeLimiter(limiter);
  limiter->Connect(source->source);
  ST_INDEX_STREAM& s = streams.front();
  GraphManagerPtr sg = qvstream::GraphManager::CreateInstance();
  s.stream_graph = sg;
  auto parser = Reg(sg, qvmpeg::MpegVideoParser::CreateInstance());
  auto getter = Reg(sg, qvstream::AdoptNew(new VideoElmClockGetter()));
  parser->Connect(limiter);
  getter->Connect(parser);
  s.clock_getter = getter;
  // Gives the new parser the header that AnalyzeVS captured, and does so only if there is both a
  // buffer and a length.
  if (s.sequence_header && s.sequence_header_length)
    parser->SetSequenceHeader(s.sequence_header.get(), s.sequence_header_length);
}

// ---------------------------------------------------------------------------------------
IndexerTS::~IndexerTS() {
  Stop();
}

void IndexerTS::AnalyzeStream(Streams& streams) {
  AnalyzeTS(streams, TsOptions(), nullptr);
}
void IndexerTS::BuildGraph(Streams& streams) {
  BuildTS(streams, TsOptions());
}

// Works in two steps on one graph. The parser and table decoder are activated first, because the
// stream types in the tables decide which branches are needed; the video branches are then added
// and the graph is activated again. rate is written only when options.measure_rate is set.
void IndexerTS::AnalyzeTS(Streams& streams, const TsOptions& options, int64_t* rate) {
  GraphManagerPtr g = qvstream::GraphManager::CreateInstance();
  auto source = GetGraphSource();
  auto parser = qvmpeg::MpegTSParser::CreateInstance();
  auto psi = qvmpeg::MpegTSPsiDecoder::CreateInstance();
  parser->Connect(source->source);
  Reg(g, parser);
  psi->Connect(parser);
  Reg(g, psi);
  InactivateOnThrow guard({g, source->graph});
  source->graph->Activate();
  if (options.seek_to >= 0) source->source->Seek(qvstream::kSeekBegin, options.seek_to);
  if (options.measure_rate) {
    // The rate on a pass of its own, then the tables are read again from the same place:
    // the rest of the analysis reads only the first packets, and keeping the measured span's
    // packets for it would hold megabytes that are touched once.
    const uint64_t at = source->source->Seek(qvstream::kSeekCurrent, 0);
    GraphManagerPtr m = qvstream::GraphManager::CreateInstance();
    auto measure_parser = Reg(m, qvmpeg::MpegTSParser::CreateInstance());
    measure_parser->Connect(source->source);
    auto analyzer = Reg(m, qvmpeg::MpegTSRateAnalyzer::CreateInstance());
    analyzer->SetKeepPackets(false);
    analyzer->Connect(measure_parser);
    // Covers only the measuring graph; g and the source graph stay under the outer guard. Being
    // declared later, this one is destroyed first when an exception passes through.
    InactivateOnThrow measuring({m});
    m->Activate();
    if (rate) *rate = analyzer->GetRate();
    measuring.Disarm();
    m->Inactivate();
    // Has to happen before g is activated, so that the tables are looked for from the starting
    // point and not from the end of the measured span.
    source->source->Seek(qvstream::kSeekBegin, static_cast<int64_t>(at));
  }
  g->Activate();
  boost::shared_ptr<qvmpeg::MpegTSPsiDecoder::ProgramTable> table;
  psi->GetProgramTable(table);
  const char* const no_psi =
      options.archive ? "[SeaChangeIndexerTS::AnalyzeStream] failed to find PSI information"
                      : "[IndexerTS::AnalyzeStream] failed to find PSI information";
  if (!table || table->GetPrograms().empty())
    throw qverror::InvalidStreamException(no_psi, kModuleTS, __LINE__);
  for (const auto& program : table->GetPrograms()) {
    for (const auto& stream : program->GetStreams()) {
      for (auto& s : streams) {
        // Copies the type from the tables to the first entry with this PID. If several programs
        // list the same PID, the last one read decides.
        if (s.cid.GetPID() == stream->GetElementaryPid()) {
          s.stream_type = static_cast<int32_t>(stream->GetStreamType());
          break;
        }
      }
    }
  }
  for (auto& s : streams) {
    // 255 is taken to mean that no type was assigned, which is what remains when none of the
    // programs lists the PID.
    if (s.stream_type == 255)
      throw qverror::InvalidStreamException(
          platform::Format(
              options.archive
                  ? "[SeaChangeIndexerTS::AnalyzeStream] failed to get stream type for cid: %s"
                  : "[IndexerTS::AnalyzeStream] failed to get stream type for cid: %s",
              CidText(s.cid).c_str()),
          kModuleTS, __LINE__);
  }
  auto splitter = Reg(g, qvmpeg::MpegTSPacketSplitter::CreateInstance());
  // Connected to the table decoder and not to the parser, so the packets reach the splitter
  // through the decoder.
  splitter->Connect(psi);
  std::vector<std::pair<qvmpeg::CID, boost::intrusive_ptr<SequenceHeaderChecker>>> videos;
  for (auto& s : streams) {
    // Only types 1 and 2 (MPEG-1 and MPEG-2 video) are analysed further. Other types, 0x1B
    // included, get no analysis source here.
    if (s.stream_type != 1 && s.stream_type != 2) continue;
    auto branch = Reg(g, qvmpeg::MpegTSPacketSplitterBranch::CreateInstance(s.cid.GetPID()));
    branch->Connect(splitter);
    auto pes = Reg(g, qvmpeg::MpegTStoPES::CreateInstance());
    pes->Connect(branch);
    auto payload = Reg(g, qvmpeg::MpegPacketToPayload::CreateInstance());
    payload->Connect(pes);
    auto video = Reg(g, qvmpeg::MpegVideoParser::CreateInstance());
    video->Connect(payload);
    auto checker = Reg(g, qvstream::AdoptNew(new SequenceHeaderChecker()));
    checker->Connect(video);
    s.analysis_source = checker;
    videos.emplace_back(s.cid, checker);
  }
  // The second activation takes in the elements added since the first and runs the header search
  // of each checker.
  g->Activate();
  for (auto& [cid, checker] : videos) {
    if (!checker->IsSequenceHeaderFound())
      throw SequenceHeaderNotFoundException(
          options.archive ? "[SeachangeIndexerTS::AnalyzeStream] No sequence header is found in "
                            "some GOP(s). It's required for every GOP."
                          : "[IndexerTS::AnalyzeStream] No sequence header is found in some "
                            "GOP(s). It's required for every GOP.",
          kModuleTS, __LINE__);
    for (auto& s : streams) {
      // The PID alone identifies a stream here, where the program stream code compares stream and
      // sub-stream ids.
      if (s.cid.GetPID() == cid.GetPID()) {
        s.sequence_header_length = checker->GetSequenceHeader(s.sequence_header);
        break;
      }
    }
  }
  guard.Disarm();
  g->Inactivate();
  source->graph->Inactivate();
}

// Connects source, limiter, parser, follower and splitter once in the indexer's graph manager,
// then a branch and a clock getter for each stream in a graph of its own. stream_type must already
// hold the value found by AnalyzeTS, as it alone picks the getter.
void IndexerTS::BuildTS(Streams& streams, const TsOptions& options) {
  GraphManagerPtr g = GetGraphManager();
  auto source = GetGraphSource();
  auto limiter = Reg(g, CbSizeLimiter::CreateInstance());
  SetSizeLimiter(limiter);
  auto parser = Reg(g, qvmpeg::MpegTSParser::CreateInstance());
  // The index then covers a programme that moves to other PIDs part way, as the reader does.
  auto follower = Reg(g, qvmpeg::MpegTSProgramFollower::CreateInstance());
  auto splitter = Reg(g, qvmpeg::MpegTSPacketSplitter::CreateInstance());
  limiter->Connect(source->source);
  parser->Connect(limiter);
  follower->Connect(parser);
  splitter->Connect(follower);
  const int64_t span = GetIndexInterval();
  for (auto& s : streams) {
    GraphManagerPtr sg = qvstream::GraphManager::CreateInstance();
    s.stream_graph = sg;
    auto branch = Reg(sg, qvmpeg::MpegTSPacketSplitterBranch::CreateInstance(s.cid.GetPID()));
    auto pes = Reg(sg, qvmpeg::MpegTStoPES::CreateInstance());
    branch->Connect(splitter);
    pes->Connect(branch);
    const int t = s.stream_type;
    // The archive option narrows the accepted types: 0x0F, 0x83 and 0x804 are taken only without
    // it. The same goes for 0x1B in its own branch below, so with the option set all four end in
    // the exception.
    const bool pes_type = options.archive ? (t == 3 || t == 4 || t == 6 || t == 0x81)
                                          : (t == 3 || t == 4 || t == 6 || t == 0x0F || t == 0x81 ||
                                             t == 0x83 || t == 0x804);
    if (t == 1 || t == 2) {
      qvmpeg::MpegVideoInfoPtr info;
      if (auto* v = dynamic_cast<qvmpeg::MpegVideoSource*>(s.analysis_source.get()))
        info = v->GetVideoInfo();
      auto getter = Reg(sg, qvstream::AdoptNew(new VideoClockGetter(info, span)));
      getter->Connect(pes);
      s.clock_getter = getter;
    } else if (t == 0x1B && !options.archive) {
      // The tracker sits ahead of the payload element because time stamps are carried in the PES
      // headers, which the payload no longer has. The getter is then connected twice: to the H.264
      // parser for the pictures and to the tracker for the time stamps.
      auto tracker = Reg(sg, qvstream::AdoptNew(new MpegPayloadPTSTracker()));
      tracker->Connect(pes);
      auto payload = Reg(sg, qvmpeg::MpegPacketToPayload::CreateInstance());
      payload->Connect(tracker);
      auto bytes = Reg(sg, qvh264::ByteStreamParser::CreateInstance());
      bytes->Connect(payload);
      auto h264 = Reg(sg, qvh264::H264VideoParser::CreateInstance());
      h264->Connect(bytes);
      auto getter = Reg(sg, qvstream::AdoptNew(new H264ClockGetter(span)));
      getter->Connect(h264);
      getter->ConnectPtsTracker(tracker);
      s.clock_getter = getter;
    } else if (pes_type) {
      auto getter = Reg(sg, qvstream::AdoptNew(new PesClockGetter(span)));
      getter->Connect(pes);
      s.clock_getter = getter;
    } else {
      throw qverror::InvalidStreamTypeException(
          platform::Format("%d", t),
          platform::Format(options.archive
                               ? "[SeaChangeIndexerTS::AnalyzeStream] the specified stream id "
                                 "does not have valid type. CID: %s, elmType: %d"
                               : "[IndexerTS::AnalyzeStream] the specified stream id does not "
                                 "have valid type. CID: %s, elmType: %d",
                           CidText(s.cid).c_str(), t),
          kModuleTS, __LINE__);
    }
  }
}

// ---------------------------------------------------------------------------------------
int GetStreamKind(const qvstream::SeekableCBSourcePtr& source) {
  if (!source)
    throw qverror::InvalidParameterException(
        "source", "null", "[Indexer::CreateInstance] no source is given.", kModule, __LINE__);
  GraphManagerPtr g = qvstream::GraphManager::CreateInstance();
  auto analyzer = qvmpeg::MpegStreamAnalyzer::CreateInstance();
  // The source itself is registered in this temporary graph, so the one guard covers both it and
  // the analyzer.
  g->Register(ElementPtr(source.get()));
  g->Register(ElementPtr(analyzer.get()));
  analyzer->Connect(source);
  InactivateOnThrow guard({g});
  g->Activate();
  const int kind = analyzer->GetStreamType();
  guard.Disarm();
  g->Inactivate();
  return kind;
}

}  // namespace detail

// ---------------------------------------------------------------------------------------
IndexerPtr Indexer::CreateInstance(const qvstream::SeekableCBSourcePtr& source) {
  switch (detail::GetStreamKind(source)) {
    case 0:
    case 1:
      return IndexerPtr(new detail::IndexerPS(source));
    case 2:
      return IndexerPtr(new detail::IndexerTS(source));
    case 3:
    case 4:
      return IndexerPtr(new detail::IndexerVS(source));
    default:
      throw std::logic_error("[Indexer::CreateInstance] Not supported yet.");
  }
}

// Uses the same kind numbers as the overload above but creates the indexers that work by bit rate;
// use_stream_clocks is passed on unchanged.
IndexerPtr Indexer::CreateInstance(const qvstream::SeekableCBSourcePtr& source,
                                   int32_t use_stream_clocks) {
  switch (detail::GetStreamKind(source)) {
    case 0:
    case 1:
      return IndexerPtr(new detail::BitrateIndexerPS(source, use_stream_clocks));
    case 2:
      return IndexerPtr(new detail::BitrateIndexerTS(source, use_stream_clocks));
    case 3:
    case 4:
      return IndexerPtr(new detail::BitrateIndexerVS(source, use_stream_clocks));
    default:
      throw std::logic_error("[Indexer::CreateInstance] Not supported yet.");
  }
}

// Probes with an analyser of its own and not through GetStreamKind, so the null check is repeated
// here.
IndexerPtr Indexer::CreateSeachangeInstance(const qvstream::SeekableCBSourcePtr& source) {
  if (!source)
    throw qverror::InvalidParameterException(
        "source", "null", "[Indexer::CreateSeachangeInstance] no source is given.", kModule,
        __LINE__);
  int kind = 16;
  {
    // The inner scope drops these references to the probing graph and its analyser before an
    // indexer is created on the same source.
    GraphManagerPtr g = qvstream::GraphManager::CreateInstance();
    auto analyser = qvstream::AdoptNew(new detail::SeaChangeAnalyser(g, source));
    kind = analyser->GetStreamType();
  }
  switch (kind) {
    case 0:
    case 1:
      return IndexerPtr(new detail::SeaChangeIndexerPS(source));
    case 2:
      return IndexerPtr(new detail::SeaChangeIndexerTS(source));
    case 3:
    case 4:
      return IndexerPtr(new detail::SeaChangeIndexerVS(source));
    default:
      throw std::logic_error("[Indexer::CreateSeachangeInstance] Not supported yet.");
  }
}

namespace {
// Only names the file on a new reader; the factory that receives it does the first reading when it
// probes the stream kind.
qvstream::SeekableCBSourcePtr OpenFile(const std::string& path) {
  qvstream::FileReaderPtr reader = qvstream::FileReader::CreateInstance();
  reader->SetFilename(path);
  return reader;
}
}  // namespace

IndexerPtr Indexer::CreateInstanceForFile(const std::string& path) {
  return CreateInstance(OpenFile(path));
}
IndexerPtr Indexer::CreateBitrateInstanceForFile(const std::string& path, int32_t use) {
  return CreateInstance(OpenFile(path), use);
}
// The rate is shared only if both indexers are transport stream bit rate indexers. For any other
// pairing, or a null sharing pointer, the casts yield null and the new indexer is returned as
// created.
IndexerPtr Indexer::CreateBitrateInstanceForFile(const std::string& path, int32_t use,
                                                 const IndexerPtr& sharing) {
  IndexerPtr indexer = CreateBitrateInstanceForFile(path, use);
  auto* self = dynamic_cast<detail::BitrateIndexerTS*>(indexer.get());
  if (const auto* other = dynamic_cast<const detail::BitrateIndexerTS*>(sharing.get());
      self && other)
    self->ShareRate(*other);
  return indexer;
}
IndexerPtr Indexer::CreateSeachangeInstanceForFile(const std::string& path) {
  return CreateSeachangeInstance(OpenFile(path));
}

}  // namespace qvmpegrd
