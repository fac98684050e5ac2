// The stream scan: probe graph by stream kind, stream records, durations through the three
// indexers on threads of their own, timing-mode proposal.
#include "vntsrc302/program_stream.h"

#include <algorithm>
#include <boost/make_shared.hpp>
#include <boost/thread/thread.hpp>
#include <stdexcept>

#include "platform/strings.h"
#include "qvaac/aac.h"
#include "qvaes3/smpte302m.h"
#include "qveia708/cc_data.h"
#include "qverror/exceptions.h"
#include "qvmediastream/ancillary.h"
#include "qvmpeg/ac3.h"
#include "qvmpeg/descriptors.h"
#include "qvmpeg/mpeg_audio.h"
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
#include "qvmpegrd/indexer_base.h"
#include "qvmpegrd/reader.h"
#include "qvmpegrd/reader_branch.h"
#include "qvmpegrd/saf.h"
#include "qvstream/file_reader.h"
#include "qvstream/graph_manager.h"
#include "qvutil/exception_store.h"
#include "qvutil/tee.h"
#include "qvvob/vob.h"
#include "vntsrc302/duration_limiters.h"

namespace vntsrc302 {

namespace {

// Opens a media file, lists its programmes and streams and works out how long it lasts. The
// constructor detects the stream kind, lets one of three builders lay out a probe graph and fill
// programs, then runs Evaluate on it while threads run MeasureDuration on graphs of their own.
// Evaluate fills in formats and may set timingMode to 2; ChooseDurations then settles duration and
// mode. The stream lists must be complete before the threads start, since they are read without a
// lock. Most other methods look up stored results, though BitrateDuration may still measure.
constexpr const char* kSource = "src\\program_stream";
// Ticks of a 27 MHz clock: 270000000 / 27000000 = 10 s. The PTS, DTS and clock values compared in
// Evaluate must all use this unit.
constexpr int64_t kClockWindow = 270000000;  // 10 s

// Each mask has as many bits set as there are channels: 0x33 has four, 0x63F has eight. A count
// without an entry, such as 3 or 7, gives 0.
uint32_t CommonMask(int channels) {
  switch (channels) {
    case 1:
      return 0x4;
    case 2:
      return 0x3;
    case 4:
      return 0x33;
    case 5:
      return 0x37;
    case 6:
      return 0x3F;
    case 8:
      return 0x63F;
    default:
      return 0;
  }
}

// Differs from the common table at 3 and 4 channels: 4 gives 0x107 here but 0x33 there, and 3
// would otherwise get 0.
uint32_t AacMask(int channels) {
  switch (channels) {
    case 3:
      return 0x7;
    case 4:
      return 0x107;
    default:
      return CommonMask(channels);
  }
}

qvpcm::PcmInfoPtr Pcm(int rate, int bits, int container, int channels, uint32_t mask) {
  return new qvpcm::BasicPcmInfo(rate, bits, container, channels, int32_t(mask), 1);
}

// Bytes per stored sample: 16 bits fit in 2, while 20 and 24 bits both take 4.
int ContainerFor(int bits) {
  return bits <= 16 ? 2 : 4;
}

// Takes and returns the derived type, so an element can be created, registered and kept in one
// expression without losing its own Connect and getters.
template <class T>
boost::intrusive_ptr<T> Reg(qvstream::GraphManager& g, boost::intrusive_ptr<T> e) {
  g.Register(e);
  return e;
}

// The video probe behind a stream's payload: parser, display order and the pull-down check.
void AddVideoProbe(qvstream::GraphManager& gm, ProgramStream::ST_PROGRAM& program,
                   const qvmpeg::CID& cid, const PtsGetterPtr& pts,
                   const qvmpeg::MpegPacketToPayloadPtr& payload) {
  auto vp = Reg(gm, qvmpeg::MpegVideoParser::CreateInstance());
  vp->Connect(payload);
  auto reorder = Reg(gm, qvmpeg::MpegEncodeToDisplayOrder::CreateInstance());
  reorder->Connect(vp);
  // The checker ends the chain and becomes the record's probe: Evaluate reads the video info,
  // first time code and pull-down flag from it, and AddCaptionProbes connects behind it.
  PulldownCheckerPtr checker(new PulldownChecker);
  checker->Connect(reorder);
  gm.Register(checker);
  auto v = boost::make_shared<ProgramStream::ST_VIDEO_STREAM>();
  v->cid = cid;
  v->ptsGetter = pts;
  v->probe = checker;
  program.videoStreams.push_back(v);
}

}  // namespace

// Carries the pieces that the constructor shares with the Build methods. It is a local of the
// constructor; ProgramStream itself keeps only the graph manager, in probe_graph_.
struct ProgramStream::Graph {
  qvstream::GraphManagerPtr graph;
  qvstream::FileReaderPtr reader;
  qvmpeg::MpegStreamAnalyzerPtr analyser;
};

// At least one character must precede the extension: ".saf" alone is 4 long and fails, "a.SAF"
// passes.
bool ProgramStream::IsServerArchiveName(const std::string& name) {
  return name.size() > 4 && platform::EqualsNoCase(name.substr(name.size() - 4), ".saf");
}

// The type selects which info class is expected. If the object is of another class, the
// dynamic_cast yields null and so does the method, so callers must be ready for a stream that has
// info but no PCM format.
qvpcm::PcmInfoPtr ProgramStream::DerivePcmInfo(int32_t type, const qvmpeg::MpegElmInfoPtr& info,
                                               int32_t stream_kind) {
  if (!info) return nullptr;
  switch (type) {
    case kAudioMpeg1:
    case kAudioMpeg2: {
      auto* i = dynamic_cast<qvmpeg::MpegAudioInfo*>(info.get());
      if (!i) return nullptr;
      const int mode = i->GetMode();
      // Mode 3 is a single channel; 0 to 2 count as two channels with mask 0x3. Any other value
      // still gives two channels, but with mask 0.
      const int ch = mode == 3 ? 1 : 2;
      const uint32_t mask = mode >= 0 && mode <= 2 ? 0x3 : mode == 3 ? 0x4 : 0;
      return Pcm(i->GetSampleRate(), 16, 2, ch, mask);
    }
    case kAudioAc3: {
      auto* i = dynamic_cast<qvmpeg::Ac3Info*>(info.get());
      if (!i) return nullptr;
      static const int kChannels[8] = {2, 1, 2, 3, 3, 4, 4, 5};
      static const uint32_t kMasks[8] = {0x104, 0x4, 0x3, 0x7, 0x103, 0x107, 0x33, 0x37};
      // Example: acmod 7 with lfeon set gives 5 + 1 = 6 channels and 0x37 | 0x8 = 0x3F, the mask
      // CommonMask has for 6. An acmod outside 0 to 7 falls back to two channels and mask 0
      // instead of reading past the tables.
      const int acmod = i->GetAcmod();
      int ch = acmod >= 0 && acmod < 8 ? kChannels[acmod] : 2;
      uint32_t mask = acmod >= 0 && acmod < 8 ? kMasks[acmod] : 0;
      if (i->GetLfeon()) {
        ch += 1;
        mask |= 0x8;
      }
      const int fs = i->GetFscod();
      // An fscod other than 0, 1 or 2 gives a rate of 0 in a format that is still returned.
      const int rate = fs == 0 ? 48000 : fs == 1 ? 44100 : fs == 2 ? 32000 : 0;
      return Pcm(rate, 16, 2, ch, mask);
    }
    case kAudioAac: {
      auto* i = dynamic_cast<qvaac::AACInfo*>(info.get());
      if (!i) return nullptr;
      return Pcm(i->GetSampleRate(), 16, 2, i->GetChannels(), AacMask(i->GetChannels()));
    }
    case kAudioVela8Ch: {
      auto* i = dynamic_cast<qvmpeg::Vela8ChPcmInfo*>(info.get());
      if (!i) return nullptr;
      return Pcm(i->GetSampleRate(), 24, 4, 8, 0x63F);
    }
    case kAudioDvdLpcm: {
      auto* i = dynamic_cast<qvmpeg::VobPcmInfo*>(info.get());
      if (!i) return nullptr;
      return Pcm(i->GetSampleRate(), i->GetBitsPerSample(), ContainerFor(i->GetBitsPerSample()),
                 i->GetChannels(), CommonMask(i->GetChannels()));
    }
    case kAudioAncillary:
      // In a transport stream (kind 2) this type comes with Smpte302mInfo, so it falls through to
      // the 302M case. MeasureDuration makes the same split when it picks a branch.
      if (stream_kind != 2) {
        auto* i = dynamic_cast<qvmediastream::AncillaryAudioElmInfo*>(info.get());
        if (!i) return nullptr;
        return Pcm(i->GetSampleRate(), i->GetBitsPerSample(), ContainerFor(i->GetBitsPerSample()),
                   i->GetChannels(), CommonMask(i->GetChannels()));
      }
      [[fallthrough]];
    case kAudioArchive302m:
    case kAudioTs302m: {
      auto* i = dynamic_cast<qvaes3::Smpte302mInfo*>(info.get());
      if (!i) return nullptr;
      return Pcm(i->GetSampleRate(), i->GetBitsPerSample(), ContainerFor(i->GetBitsPerSample()),
                 i->GetChannels(), CommonMask(i->GetChannels()));
    }
    default:
      return nullptr;
  }
}

// The mode is input and output: 0 may become 1, 1 may become 2, and 2 is left alone. The checks
// run in this order so that one can feed the next: with d0 = 0, d1 = 0 and mode 0, the first makes
// it 1 and the last makes it 2.
void ProgramStream::ChooseDurations(int64_t d0, int64_t d1, int64_t d2, int64_t* duration,
                                    int64_t* av_bitrate, int64_t* bitrate, int32_t* mode) {
  *duration = d0;
  *av_bitrate = d1;
  *bitrate = d2;
  if (d0 == 0 && *mode == 0) *mode = 1;
  // A first measurement below half the second is replaced by it: d0 = 100 and d1 = 300 give 100 <
  // 150, so the duration becomes 300 and mode 0 becomes 1. With d0 = 150 nothing would change.
  if (d0 > 0 && d0 < d1 / 2) {
    *duration = d1;
    if (*mode == 0) *mode = 1;
  }
  if (d1 == 0 && *mode == 1) *mode = 2;
}

// Throws for an unknown stream kind, a failed probe run, or a failed measurement that the chosen
// mode relies on. The listed callback runs once the streams are known but before formats and
// durations are, so it must not expect info, pcmInfo or duration to be filled in.
ProgramStream::ProgramStream(const GlobalConfig* global, const std::string& file_name,
                             const std::function<void(const ProgramStream&)>& listed)
    : globalConfig(global), fileName(file_name) {
  timingMode = global ? global->GetHostValue4148() : 0;
  Graph g;
  g.graph = qvstream::GraphManager::CreateInstance();
  // Evaluate and AddCaptionProbes reach the graph through this member, and so does the destructor
  // after g is gone.
  probe_graph_ = g.graph;
  g.reader = qvstream::FileReader::CreateInstance();
  g.reader->SetFilename(fileName);
  g.graph->Register(g.reader);
  // Until the threads start, a failure leaves nothing running behind it.
  try {
    // The MPEG data of a server archive starts at an offset. The reader alone is activated and
    // moved there first, so that the analyser connected below judges the stream kind from MPEG
    // data and not from what precedes it.
    if (IsServerArchive()) {
      g.graph->Activate(g.reader);
      auto archive = qvmpegrd::detail::SeaChangeAnalyser::CreateInstanceForFile(fileName);
      uint64_t size = 0;
      const uint64_t start = archive->GetMpegDataRange(size);
      g.reader->Seek(qvstream::kSeekBegin, int64_t(start));
    }
    g.analyser = qvmpeg::MpegStreamAnalyzer::CreateInstance();
    g.analyser->Connect(g.reader);
    g.graph->Register(g.analyser);
    g.graph->Activate();
    streamKind = g.analyser->GetStreamType();
    // Kinds 0 and 1 are program streams, 2 is a transport stream, 3 and 4 are bare video.
    switch (streamKind) {
      case 0:
      case 1:
        BuildProgramStreamGraph(g);
        break;
      case 2:
        BuildTransportStreamGraph(g);
        break;
      case 3:
      case 4:
        BuildVideoStreamGraph(g);
        break;
      default:
        throw qverror::InvalidStreamException("Unknown stream type.", kSource, 283);
    }
    if (listed) listed(*this);
  } catch (...) {
    // The destructor does not run when the constructor throws, so the graph has to be stopped and
    // emptied here. An exception from listed takes this path too.
    probe_graph_->Inactivate();
    probe_graph_->Clear();
    throw;
  }

  // The durations, one measurement per indexer, while the probe graph reads the beginning.
  // The one from positions alone waits until a timing mode that takes it is chosen.
  std::vector<qvmpegrd::IndexerPtr> indexers;
  // An archive has one indexer for all purposes: the three members share it, and its single
  // measurement later serves as all three durations.
  if (IsServerArchive()) {
    indexer = avBitrateIndexer = bitrateIndexer =
        qvmpegrd::Indexer::CreateSeachangeInstanceForFile(fileName);
    indexers = {indexer};
  } else {
    indexer = qvmpegrd::Indexer::CreateInstanceForFile(fileName);
    avBitrateIndexer = qvmpegrd::Indexer::CreateBitrateInstanceForFile(fileName, 1);
    // Built from avBitrateIndexer, which must therefore exist first. The order in the vector fixes
    // the indices used below: 0 for the plain indexer, 1 for the audio/video bitrate, 2 for
    // positions alone.
    bitrateIndexer = qvmpegrd::Indexer::CreateBitrateInstanceForFile(fileName, 0, avBitrateIndexer);
    indexers = {indexer, avBitrateIndexer, bitrateIndexer};
  }
  // Sized once: the threads hold on to their elements.
  std::vector<int64_t> durations(indexers.size(), 0);
  std::vector<qvutil::ExceptionStore> failures(indexers.size());
  std::vector<std::unique_ptr<boost::thread>> threads(indexers.size());
  // The index is copied into the thread because it is a parameter of this call, while the vectors
  // are captured by reference and so must live until the join.
  auto measure = [this, &indexers, &durations, &failures, &threads](size_t i) {
    // The last measurement may be requested both before and after Evaluate; the second request
    // does nothing if the first already started it.
    if (threads[i]) return;
    threads[i] = std::make_unique<boost::thread>([this, i, &indexers, &durations, &failures] {
      // An exception leaving a thread function would end the process, so it is stored per index
      // and judged after the join.
      failures[i].Capture([&] { durations[i] = MeasureDuration(indexers[i]); },
                          "[ProgramStream::ScanThread] unknown exception");
    });
  };
  bool av = false;
  for (auto& p : programs) av = av || (!p->videoStreams.empty() && !p->audioStreams.empty());
  // Without both kinds of stream a failure of it may fail the open (see below).
  const size_t positions_only = indexers.size() - 1;
  for (size_t i = 0; i < positions_only; ++i) measure(i);
  if (positions_only == 0 || timingMode == 2 || !av) measure(positions_only);
  qvutil::ExceptionStore scan_failure;
  // A failure is held back because the running threads still use the local vectors and must be
  // joined first. Meanwhile Evaluate must not change the stream lists, cids, types or streamKind,
  // which MeasureDuration reads.
  scan_failure.Capture([&] { Evaluate(); }, "[ProgramStream::ProgramStream] unknown exception");
  // Evaluate may just have switched to mode 2, which makes the last measurement necessary after
  // all.
  if (!scan_failure.IsSet() && timingMode == 2) measure(positions_only);
  for (auto& t : threads)
    if (t) t->join();
  probe_graph_->Inactivate();
  scan_failure.RethrowIfSet();
  // A failed measurement fails the open instead of reading as a duration of 0 that the
  // chosen timing mode then relies on; one the chosen mode does not use stays 0.
  failures[0].RethrowIfSet();
  // ChooseDurations is not consulted for an archive, so timingMode stays as it was set up to here.
  if (indexers.size() == 1) {
    duration = avBitrateDuration = durations[0];
    bitrate_duration_ = durations[0];
    return;
  }
  int64_t unused = 0;
  // The positions duration may not have been measured yet, so 0 goes in for it and its output is
  // dropped; bitrate_duration_ is set separately below.
  ChooseDurations(durations[0], durations[1], 0, &duration, &avBitrateDuration, &unused,
                  &timingMode);
  // The result rests on positions alone in mode 2. When no programme has both video and audio, it
  // also does so wherever it would otherwise rest on the audio/video bitrate.
  const bool from_positions =
      timingMode == 2 || ((timingMode == 1 || duration == durations[1]) && !av);
  // No thread exists here when ChooseDurations itself moved the mode from 1 to 2, that is, when
  // the second duration came out as 0. The measurement then runs on the calling thread.
  if (from_positions && !threads[2])
    failures[2].Capture([&] { durations[2] = MeasureDuration(indexers[2]); },
                        "[ProgramStream::ProgramStream] unknown exception");
  // Otherwise it stays unset, which tells BitrateDuration to measure on the first request.
  if (from_positions || threads[2]) bitrate_duration_ = durations[2];
  // Which failure counts depends on av: index 1 when a programme has both kinds of stream, index 2
  // when none has.
  if (timingMode == 1 || duration == durations[1]) failures[av ? 1 : 2].RethrowIfSet();
  if (timingMode == 2) failures[2].RethrowIfSet();
}

// Returns the stored value or measures it on the first call, so this const method can take as long
// as reading through the file again.
int64_t ProgramStream::BitrateDuration() const {
  // Held during the measurement as well, so a second caller waits for the result instead of
  // starting its own.
  std::lock_guard<std::mutex> hold(bitrate_mutex_);
  if (!bitrate_duration_) {
    // As at the open, a measurement the chosen mode did not rely on reads as 0 when it fails.
    int64_t d = 0;
    try {
      d = MeasureDuration(bitrateIndexer);
    } catch (...) {
    }
    // A failed attempt is stored as 0 too, so later calls do not try again.
    bitrate_duration_ = d;
  }
  return *bitrate_duration_;
}

// Only the probe graph needs taking down here, as each MeasureDuration call takes down its own.
ProgramStream::~ProgramStream() {
  if (probe_graph_) {
    probe_graph_->Inactivate();
    probe_graph_->Clear();
  }
}

// Hangs two caption chains behind one video probe; the tee feeds the same display-order pictures
// to both. The elements join a graph that has already been activated, so Evaluate must activate it
// again before it reads from them.
void ProgramStream::AddCaptionProbes(ST_VIDEO_STREAM& v) {
  using Tee = qvutil::Tee<qvmpeg::MpegDisplayOrderVideoSource, qvmpeg::MpegVideoInfo>;
  using Branch = qvutil::TeeBranch<qvmpeg::MpegDisplayOrderVideoSource, qvmpeg::MpegVideoInfo>;
  qvstream::GraphManager& gm = *probe_graph_;
  auto tee = Tee::CreateInstance();
  tee->Connect(v.probe);
  gm.Register(tee);
  auto vob_branch = Reg(gm, Branch::CreateInstance());
  vob_branch->Connect(tee);
  // The VOB caption source is fed in coded order, so this branch undoes the reordering done ahead
  // of the probe. The other branch stays in display order.
  auto coded = Reg(gm, qvmpeg::MpegDisplayToEncodeOrder::CreateInstance());
  coded->Connect(vob_branch);
  auto vob = Reg(gm, qveia608::VobCCToEIA608Source::CreateInstance());
  vob->Connect(coded);
  v.vobCaptionProbe = vob;
  auto cc_branch = Reg(gm, Branch::CreateInstance());
  cc_branch->Connect(tee);
  auto cc = Reg(gm, qveia708::MpegVideoCCDataSource::CreateInstance());
  cc->Connect(cc_branch);
  auto eia = Reg(gm, qveia708::CCDataToEIA608Source::CreateInstance());
  eia->Connect(cc);
  v.ccDataCaptionProbe = eia;
}

// Runs the probe graph over the start of the file and stores the findings in the records that the
// Build methods created. Each programme is handled as video, then audio with the test for a
// combined format, then sub-pictures. Captions need a second activation at the end.
void ProgramStream::Evaluate() {
  try {
    probe_graph_->Activate();
  } catch (const qverror::StreamTooShortException& e) {
    // The video parser reports video without a sequence header as a short stream: named as
    // what it is, the missing sequence header.
    if (e.GetMessage().find("no sequence header") == std::string::npos) throw;
    throw qvmpegrd::SequenceHeaderNotFoundException(
        "[ProgramStream::ProgramStream] no sequence header found in the video at the start of "
        "the file",
        "src\\program_stream", __LINE__);
  }
  bool captions = false;
  for (auto& p : programs) {
    // -1 stands for no clock, as with bare video, which has no getter. The distance checks below
    // are then skipped.
    int64_t c = -1;
    if (p->clock) c = p->clock->GetFirstClock();
    const bool known = c != -1;
    for (auto& v : p->videoStreams) {
      // Programmes of a transport stream can share a record; one already filled in is not read
      // again and gets no second set of caption probes.
      if (v->info) continue;
      v->info = v->probe ? v->probe->GetVideoInfo() : nullptr;
      if (v->probe) {
        v->firstTimeCode = v->probe->GetFirstTimeCode();
        v->pulldown = v->probe->IsPulldown();
      }
      // Only video at 30000/1001 with a non-zero frame mode gets caption probes, which spares
      // other files the second pass.
      if (v->info && v->probe && v->info->GetFrameMode() != 0 &&
          v->info->GetFrameRate() == qvvideo::Rational(30000, 1001)) {
        AddCaptionProbes(*v);
        captions = true;
      }
      if (known && v->ptsGetter) {
        // A first DTS more than 10 s from the programme clock is taken as unrelated to it, and
        // timing goes to mode 2. With a clock of 0, a DTS of 300000000 (11.1 s) triggers this and
        // one of 90000000 (3.3 s) does not.
        const int64_t dts = v->ptsGetter->GetFirstDTS();
        if (dts < c - kClockWindow || dts > c + kClockWindow) {
          timingMode = 2;
          break;
        }
      }
    }
    bool alike = true;
    int channels = 0;
    qvpcm::PcmInfoPtr first_pcm;
    int first_type = -1;
    bool have_first = false;
    for (auto& a : p->audioStreams) {
      if (!a->info) {
        a->info = a->probe ? a->probe->GetElmInfo() : nullptr;
        // This may be null although info is set; the checks below then rule out a combined format.
        a->pcmInfo = DerivePcmInfo(a->type, a->info, streamKind);
        if (known && a->ptsGetter) {
          const int64_t pts = a->ptsGetter->GetFirstPTS();
          if (pts < c - kClockWindow || pts > c + kClockWindow) {
            timingMode = 2;
            break;
          }
        }
      }
      if (!a->info) continue;
      // The type reported by the parser is compared, not a->type, which the Build methods assigned
      // from the container.
      const int type = a->info->GetStreamType();
      // The first stream with info sets the standard that later ones must match in type, sample
      // rate, bits and container size. Channel counts may differ and are added up.
      if (!have_first) {
        have_first = true;
        first_type = type;
        first_pcm = a->pcmInfo;
      } else if (type != first_type || !a->pcmInfo || !first_pcm ||
                 a->pcmInfo->GetSampleRate() != first_pcm->GetSampleRate() ||
                 a->pcmInfo->GetBitsPerSample() != first_pcm->GetBitsPerSample() ||
                 a->pcmInfo->GetContainerSize() != first_pcm->GetContainerSize()) {
        alike = false;
      }
      if (a->pcmInfo) channels += a->pcmInfo->GetChannels();
    }
    // The limit is 16 channels in total: eight stereo streams give 16 and pass, nine give 18 and
    // get no combined format. The combined mask is 0.
    if (p->audioStreams.size() > 1 && alike && first_pcm && channels <= 16)
      p->combinedAudioInfo = Pcm(first_pcm->GetSampleRate(), first_pcm->GetBitsPerSample(),
                                 first_pcm->GetContainerSize(), channels, 0);
    for (auto& s : p->subPicStreams)
      if (!s->info && s->probe) s->info = s->probe->GetElmInfo();
  }
  if (!captions) return;
  // This second activation takes in the caption chains, which were attached after the first.
  probe_graph_->Activate();
  for (auto& p : programs)
    for (auto& v : p->videoStreams) {
      // One unit is enough to prove captions. Dropping the probe also leaves the result of a
      // shared record untouched when a later programme lists it again.
      if (v->vobCaptionProbe) {
        v->hasVobCaptions = v->vobCaptionProbe->NextTypedUnit() != nullptr;
        v->vobCaptionProbe.reset();
      }
      if (v->ccDataCaptionProbe) {
        v->hasCcDataCaptions = v->ccDataCaptionProbe->NextTypedUnit() != nullptr;
        v->ccDataCaptionProbe.reset();
      }
    }
}

// Builds a complete graph around one indexer, so calls for different indexers can run on several
// threads without using the probe graph. When activation or the duration query throws, the graph
// is taken down before the exception goes on.
int64_t ProgramStream::MeasureDuration(const qvmpegrd::IndexerPtr& ix) const {
  auto graph = qvstream::GraphManager::CreateInstance();
  auto reader = qvmpegrd::MpegReader::CreateInstance(ix);
  graph->Register(reader);
  std::vector<qvmpeg::CID> added;
  // A record shared between programmes turns up more than once in the walk, but the reader gets
  // one branch per CID.
  auto fresh = [&added](const qvmpeg::CID& cid) {
    if (std::find(added.begin(), added.end(), cid) != added.end()) return false;
    added.push_back(cid);
    return true;
  };
  // A generic lambda, because the branch class differs with the stream type.
  auto add = [&](auto branch) {
    branch->Connect(reader);
    graph->Register(branch);
  };
  for (auto& p : programs) {
    for (auto& v : p->videoStreams)
      if (fresh(v->cid)) add(qvmpegrd::MpegReaderVideoBranch::CreateInstance(v->cid));
    for (auto& a : p->audioStreams) {
      if (!fresh(a->cid)) continue;
      switch (a->type) {
        case kAudioMpeg1:
        case kAudioMpeg2:
          add(qvmpegrd::MpegReaderAudioBranch::CreateInstance(a->cid));
          break;
        case kAudioAncillary:
          if (streamKind == 2)
            add(qvmpegrd::MpegReaderSmpte302mBranch::CreateInstance(a->cid));
          else
            add(qvmpegrd::MpegReaderAncillaryAudioBranch::CreateInstance(a->cid));
          break;
        case kAudioAc3:
          add(qvmpegrd::MpegReaderAc3Branch::CreateInstance(a->cid));
          break;
        case kAudioVela8Ch:
          add(qvmpegrd::MpegReaderVela8ChPcmBranch::CreateInstance(a->cid));
          break;
        case kAudioAac:
          add(qvmpegrd::MpegReaderAacBranch::CreateInstance(a->cid));
          break;
        case kAudioDvdLpcm:
          add(qvmpegrd::MpegReaderPcmAudioBranch::CreateInstance(a->cid));
          break;
        case kAudioTs302m:
        case kAudioArchive302m:
          add(qvmpegrd::MpegReaderSmpte302mBranch::CreateInstance(a->cid));
          break;
        default:
          break;
      }
    }
    for (auto& s : p->subPicStreams)
      if (fresh(s->cid)) add(qvmpegrd::MpegReaderSubPicBranch::CreateInstance(s->cid));
  }
  int64_t d = 0;
  try {
    graph->Activate();
    d = reader->GetDuration();
  } catch (...) {
    graph->Inactivate();
    graph->Clear();
    throw;
  }
  graph->Inactivate();
  graph->Clear();
  // A negative result is reported as 0, the value ChooseDurations treats as no duration.
  return d < 0 ? 0 : d;
}

// --- probe graphs

void ProgramStream::BuildProgramStreamGraph(Graph& g) {
  // The elements up to the splitter form one line, and each stream then gets its own probe chain
  // behind the splitter. All streams go into a single programme.
  qvstream::GraphManager& gm = *g.graph;
  auto parser = qvmpeg::MpegProgramParser::CreateInstance();
  parser->Connect(g.analyser);
  gm.Register(parser);
  auto analyser = qvmpeg::MpegProgramAnalyzer::CreateInstance();
  analyser->Connect(parser);
  gm.Register(analyser);
  boost::intrusive_ptr<ScrGetter> scr(new ScrGetter);
  scr->Connect(analyser);
  gm.Register(scr);
  auto pack_to_packet = qvmpeg::MpegPackToPacket::CreateInstance();
  pack_to_packet->Connect(scr);
  gm.Register(pack_to_packet);
  // Bounds the scan by duration and by bytes, so that a probe looking for something absent does
  // not read the whole file.
  boost::intrusive_ptr<PSDurationLimiter> limiter(
      new PSDurationLimiter(kScanDuration, kScanByteLimit));
  limiter->Connect(pack_to_packet);
  gm.Register(limiter);
  auto raw = qvmpegrd::SeaChangePSRawdataAnalyser::CreateInstance();
  raw->Connect(limiter);
  gm.Register(raw);
  // Activates the chain only up to raw: the archive's audio stream count and the analyser's stream
  // list decide how the rest is built.
  gm.Activate(raw);
  uint16_t n = 0;
  // A failed query counts as no archive audio, which leaves the filter out.
  if (!raw->GetAudioStreamCount(n)) n = 0;
  auto splitter = qvmpeg::MpegPacketSplitter::CreateInstance();
  if (n) {
    auto filter = qvmpegrd::SeaChangeFilter::CreateInstance(n);
    filter->Connect(raw);
    gm.Register(filter);
    splitter->Connect(filter);
  } else {
    splitter->Connect(raw);
  }
  gm.Register(splitter);
  std::vector<qvmpeg::CID> cids = analyser->GetStreams();
  if (n) {
    // Behind the filter the audio is addressed as sub-streams 1 to n of 0xBD, so the analyser's
    // own 0xBD entries are replaced. With n = 4 the list gains sub-streams 1, 2, 3 and 4.
    cids.erase(std::remove_if(cids.begin(), cids.end(),
                              [](const qvmpeg::CID& c) { return c.GetStreamId() == 0xBD; }),
               cids.end());
    for (uint16_t i = 1; i <= n; ++i) cids.push_back(qvmpeg::CID(0, 0xBD, i));
  }
  auto program = boost::make_shared<ST_PROGRAM>();
  program->clock = scr;
  programs.push_back(program);
  for (const qvmpeg::CID& cid : cids) {
    auto branch = Reg(gm, qvmpeg::MpegPacketSplitterBranch::CreateInstance(cid));
    branch->Connect(splitter);
    // The getter sits ahead of the payload step because the time stamps belong to the packets and
    // are gone once only payload is passed on.
    PtsGetterPtr pts(new PtsGetter);
    pts->Connect(branch);
    gm.Register(pts);
    auto payload = Reg(gm, qvmpeg::MpegPacketToPayload::CreateInstance());
    payload->Connect(pts);
    // The stream id, and for 0xBD and 0xBF the sub-stream id too, selects the probe. An id that
    // matches no case gets no stream record.
    const int s = cid.GetStreamId(), u = cid.GetSubStreamId();
    auto audio = [&](int type, const qvmpeg::MpegElmSourcePtr& probe, const PtsGetterPtr& getter) {
      auto a = boost::make_shared<ST_AUDIO_STREAM>();
      a->cid = cid;
      a->type = type;
      a->ptsGetter = getter;
      a->probe = probe;
      program->audioStreams.push_back(a);
    };
    if (s >= 0xE0 && s <= 0xEF) {
      AddVideoProbe(gm, *program, cid, pts, payload);
    } else if (s >= 0xC0 && s <= 0xDF) {
      auto ap = Reg(gm, qvmpeg::MpegAudioParser::CreateInstance());
      ap->Connect(payload);
      // MPEG-1 and MPEG-2 audio both get this type, since the stream id does not tell them apart.
      audio(kAudioMpeg1, ap, pts);
    } else if (s == 0xBF && (u & 0xF0) == 0x10) {
      // The mask test accepts sub-streams 0x10 to 0x1F.
      auto ap = Reg(gm, qvmediastream::AncillaryAudioParser::CreateInstance());
      ap->Connect(payload);
      audio(kAudioAncillary, ap, pts);
    } else if (s == 0xBD && u >= 0x80 && u <= 0x87) {
      // VOB payload passes through a conversion step before the AC-3 parser; in a transport stream
      // the parser is connected to the payload directly.
      auto vob = Reg(gm, qvvob::VOBPayloadToAc3::CreateInstance());
      vob->Connect(payload);
      auto ap = Reg(gm, qvmpeg::Ac3Parser::CreateInstance());
      ap->Connect(vob);
      audio(kAudioAc3, ap, pts);
    } else if (s == 0xBD && u >= 0xA0 && u <= 0xA7) {
      auto ap = Reg(gm, qvmpeg::VobPcmParser::CreateInstance());
      ap->Connect(payload);
      audio(kAudioDvdLpcm, ap, pts);
    } else if (s == 0xBD && u >= 0x20 && u <= 0x3F) {
      auto sp = Reg(gm, qvvob::SubPicParser::CreateInstance());
      sp->Connect(payload);
      // The record holds no time-stamp getter, so sub-pictures take no part in the clock check of
      // Evaluate.
      auto rec = boost::make_shared<ST_SUB_PIC_STREAM>();
      rec->cid = cid;
      rec->probe = sp;
      program->subPicStreams.push_back(rec);
    } else if (s == 0xBD && u <= n) {
      // The 302M parser takes packets rather than payload, so it gets a second branch for the same
      // CID. The first branch still serves pts.
      auto second = Reg(gm, qvmpeg::MpegPacketSplitterBranch::CreateInstance(cid));
      second->Connect(splitter);
      auto ap = Reg(gm, qvaes3::Smpte302mParser::CreateInstance());
      ap->Connect(boost::intrusive_ptr<qvmpeg::MpegPacketSource>(second));
      audio(kAudioArchive302m, ap, pts);
    }
  }
}

// Reads the programme table first, then places the PCR getters, then builds the streams. The
// getters come before the streams because one PID may carry both the clock and a stream.
void ProgramStream::BuildTransportStreamGraph(Graph& g) {
  qvstream::GraphManager& gm = *g.graph;
  auto parser = Reg(gm, qvmpeg::MpegTSParser::CreateInstance());
  parser->Connect(g.analyser);
  boost::intrusive_ptr<TSDurationLimiter> limiter(
      new TSDurationLimiter(kScanDuration, kScanByteLimit));
  limiter->Connect(parser);
  gm.Register(limiter);
  auto psi = Reg(gm, qvmpeg::MpegTSPsiDecoder::CreateInstance());
  psi->Connect(limiter);
  // The probes read on past a programme boundary in a short file: the streams stay on their
  // PIDs there as in the conversion.
  auto follower = Reg(gm, qvmpeg::MpegTSProgramFollower::CreateInstance());
  follower->Connect(psi);
  auto splitter = Reg(gm, qvmpeg::MpegTSPacketSplitter::CreateInstance());
  splitter->Connect(follower);
  // Only the part up to the PSI decoder is activated here, to collect the table that decides the
  // remaining graph.
  gm.Activate(psi);
  boost::shared_ptr<qvmpeg::MpegTSPsiDecoder::ProgramTable> table;
  psi->GetProgramTable(table);
  if (!table) throw std::runtime_error("Failed to get program table.");
  if (table->GetPrograms().empty()) throw std::runtime_error("Failed to find any programs.");

  // Holds one packet source per PID, shared by all that read it: the getter for a PCR PID, the
  // bare splitter branch for another.
  std::vector<std::pair<uint16_t, qvmpeg::MpegElmTSPacketSourcePtr>> sources;
  auto find = [&sources](uint16_t pid) -> qvmpeg::MpegElmTSPacketSourcePtr {
    for (auto& s : sources)
      if (s.first == pid) return s.second;
    return nullptr;
  };
  auto branch_for = [&](uint16_t pid) {
    auto b = Reg(gm, qvmpeg::MpegTSPacketSplitterBranch::CreateInstance(pid));
    b->Connect(splitter);
    return b;
  };
  for (auto& prog : table->GetPrograms()) {
    const uint16_t pcr = prog->GetPcrPid();
    // Programmes with the same PCR PID share one getter.
    if (find(pcr)) continue;
    PcrGetterPtr getter(new PcrGetter);
    getter->Connect(branch_for(pcr));
    gm.Register(getter);
    sources.push_back({pcr, getter});
  }
  for (auto& prog : table->GetPrograms()) {
    auto program = boost::make_shared<ST_PROGRAM>();
    program->number = prog->GetProgramNumber();
    // The loop above gave each PCR PID a getter, so the cast succeeds. This holds because plain
    // stream branches are added only afterwards, and only for PIDs without an entry.
    program->clock = dynamic_cast<PcrGetter*>(find(prog->GetPcrPid()).get());
    // Listed before its streams are built, so FindVideoStream and FindAudioStream search this
    // programme as well as the earlier ones.
    programs.push_back(program);
    for (auto& es : prog->GetStreams()) {
      const uint16_t pid = es->GetElementaryPid();
      // If PID 0x100 carries both the PCR and the video, this returns the getter, and the video is
      // read through it instead of through a second branch.
      qvmpeg::MpegElmTSPacketSourcePtr source = find(pid);
      if (!source) {
        source = branch_for(pid);
        sources.push_back({pid, source});
      }
      auto pes = qvmpeg::MpegTStoPES::CreateInstance();
      pes->Connect(source);
      // Registration waits for the first use: a type without a probe, or a record taken over from
      // another programme, leaves pes out of the graph.
      bool pes_registered = false;
      auto pes_reg = [&] {
        if (!pes_registered) gm.Register(pes);
        pes_registered = true;
      };
      auto audio = [&](const qvmpeg::CID& cid, int type, auto make_parser, bool via_payload) {
        // A stream already on record is reused together with its probe, so several programmes can
        // point to the same record.
        if (auto found = FindAudioStream(cid)) {
          program->audioStreams.push_back(found);
          return;
        }
        for (auto& a : program->audioStreams)
          if (a->cid == cid) return;
        pes_reg();
        PtsGetterPtr pts(new PtsGetter);
        pts->Connect(pes);
        gm.Register(pts);
        auto a = boost::make_shared<ST_AUDIO_STREAM>();
        a->cid = cid;
        a->type = type;
        a->ptsGetter = pts;
        qvmpeg::MpegPacketToPayloadPtr payload;
        // Without this step payload stays null, so a make_parser used with via_payload false must
        // read from the getter.
        if (via_payload) {
          payload = Reg(gm, qvmpeg::MpegPacketToPayload::CreateInstance());
          payload->Connect(pts);
        }
        a->probe = make_parser(payload, pts);
        program->audioStreams.push_back(a);
      };
      // The parser makers share one signature so that audio can call any of them; each uses the
      // argument it needs and ignores the other.
      auto mpeg_audio = [&](const qvmpeg::MpegPacketToPayloadPtr& src, const PtsGetterPtr&) {
        auto p = Reg(gm, qvmpeg::MpegAudioParser::CreateInstance());
        p->Connect(src);
        return qvmpeg::MpegElmSourcePtr(p);
      };
      auto ac3 = [&](const qvmpeg::MpegPacketToPayloadPtr& src, const PtsGetterPtr&) {
        auto p = Reg(gm, qvmpeg::Ac3Parser::CreateInstance());
        p->Connect(src);
        return qvmpeg::MpegElmSourcePtr(p);
      };
      auto vela = [&](const qvmpeg::MpegPacketToPayloadPtr& src, const PtsGetterPtr&) {
        auto p = Reg(gm, qvmpeg::Vela8ChPcmParser::CreateInstance());
        p->Connect(boost::intrusive_ptr<qvmpeg::MpegPayloadSource>(src));
        return qvmpeg::MpegElmSourcePtr(p);
      };
      auto aac = [&](const qvmpeg::MpegPacketToPayloadPtr& src, const PtsGetterPtr&) {
        auto p = Reg(gm, qvaac::AACParser::CreateInstance());
        p->Connect(src);
        return qvmpeg::MpegElmSourcePtr(p);
      };
      auto s302m = [&](const qvmpeg::MpegPacketToPayloadPtr&, const PtsGetterPtr& src) {
        auto p = Reg(gm, qvaes3::Smpte302mParser::CreateInstance());
        p->Connect(boost::intrusive_ptr<qvmpeg::MpegPacketSource>(src));
        return qvmpeg::MpegElmSourcePtr(p);
      };
      switch (es->GetStreamType()) {
        case 1:
        case 2: {
          // The ids after the PID are fixed per stream type, not read from the PES header. For
          // audio on 0xBD the sub-stream id keeps the kinds apart: 0x80, 0x01, 0x02 and 0x00.
          const qvmpeg::CID cid(pid, 0xE0, 0);
          if (auto found = FindVideoStream(cid)) {
            program->videoStreams.push_back(found);
            break;
          }
          pes_reg();
          PtsGetterPtr pts(new PtsGetter);
          pts->Connect(pes);
          gm.Register(pts);
          auto payload = Reg(gm, qvmpeg::MpegPacketToPayload::CreateInstance());
          payload->Connect(pts);
          AddVideoProbe(gm, *program, cid, pts, payload);
          break;
        }
        case 3:
        case 4:
          // The stream type 3 or 4 is stored directly as the audio type, so the MPEG audio
          // constants have to agree with these numbers.
          audio(qvmpeg::CID(pid, 0xC0, 0), int(es->GetStreamType()), mpeg_audio, true);
          break;
        case 0x81:
          audio(qvmpeg::CID(pid, 0xBD, 0x80), kAudioAc3, ac3, true);
          break;
        case 0x83:
          audio(qvmpeg::CID(pid, 0xBD, 0x01), kAudioVela8Ch, vela, true);
          break;
        case 0x0F:
          audio(qvmpeg::CID(pid, 0xBD, 0x02), kAudioAac, aac, true);
          break;
        case 0x06:
          // Stream type 0x06 does not name a codec, so a registration descriptor has to. Without
          // one of the two identifiers the stream is not listed.
          for (auto& d : es->GetDescriptors()) {
            auto* reg = dynamic_cast<const qvmpeg::RegistrationDescriptor*>(d.get());
            if (!reg) continue;
            if (reg->GetFormatIdentifier() == 0x41432D33)
              audio(qvmpeg::CID(pid, 0xBD, 0x80), kAudioAc3, ac3, true);
            else if (reg->GetFormatIdentifier() == 0x42535344)
              audio(qvmpeg::CID(pid, 0xBD, 0x00), kAudioTs302m, s302m, false);
          }
          break;
        default:
          break;
      }
    }
  }
}

// Bare video needs no splitter and yields one programme with one stream. With neither clock nor
// ptsGetter, the clock check in Evaluate does not apply to it.
void ProgramStream::BuildVideoStreamGraph(Graph& g) {
  qvstream::GraphManager& gm = *g.graph;
  auto vp = Reg(gm, qvmpeg::MpegVideoParser::CreateInstance());
  vp->Connect(g.analyser);
  // Limits by duration alone, without a byte limit, and sits behind the parser instead of ahead of
  // it.
  boost::intrusive_ptr<VSDurationLimiter> limiter(new VSDurationLimiter(kScanDuration));
  limiter->Connect(vp);
  gm.Register(limiter);
  auto reorder = Reg(gm, qvmpeg::MpegEncodeToDisplayOrder::CreateInstance());
  reorder->Connect(limiter);
  PulldownCheckerPtr checker(new PulldownChecker);
  checker->Connect(reorder);
  gm.Register(checker);
  auto program = boost::make_shared<ST_PROGRAM>();
  auto v = boost::make_shared<ST_VIDEO_STREAM>();
  // The CID is made up in the form used for transport stream video, with PID 0, so that lookups by
  // CID work here too.
  v->cid = qvmpeg::CID(0, 0xE0, 0);
  v->probe = checker;
  program->videoStreams.push_back(v);
  programs.push_back(program);
}

// --- queries

boost::shared_ptr<ProgramStream::ST_VIDEO_STREAM> ProgramStream::FindVideoStream(
    const qvmpeg::CID& cid) const {
  // Searches across programmes, unlike Video, which stays within one.
  for (auto& p : programs)
    for (auto& v : p->videoStreams)
      if (v->cid == cid) return v;
  return nullptr;
}

boost::shared_ptr<ProgramStream::ST_AUDIO_STREAM> ProgramStream::FindAudioStream(
    const qvmpeg::CID& cid) const {
  for (auto& p : programs)
    for (auto& a : p->audioStreams)
      if (a->cid == cid) return a;
  return nullptr;
}

std::vector<uint16_t> ProgramStream::GetProgramNumbers() const {
  std::vector<uint16_t> v;
  for (auto& p : programs) v.push_back(p->number);
  return v;
}

// The first match wins. Null means an unknown number, which the queries below turn into 0, -1,
// false or an empty value.
ProgramStream::ProgramPtr ProgramStream::FindProgram(uint16_t number) const {
  for (auto& p : programs)
    if (p->number == number) return p;
  return nullptr;
}

int ProgramStream::GetVideoStreamCount(uint16_t n) const {
  auto p = FindProgram(n);
  return p ? int(p->videoStreams.size()) : 0;
}
int ProgramStream::GetAudioStreamCount(uint16_t n) const {
  auto p = FindProgram(n);
  return p ? int(p->audioStreams.size()) : 0;
}
int ProgramStream::GetSubPicStreamCount(uint16_t n) const {
  auto p = FindProgram(n);
  return p ? int(p->subPicStreams.size()) : 0;
}

// An unknown programme or an index out of range gives a default CID, with no other sign of the
// error.
qvmpeg::CID ProgramStream::GetVideoStreamCID(uint16_t n, int i) const {
  auto p = FindProgram(n);
  return p && i >= 0 && size_t(i) < p->videoStreams.size() ? p->videoStreams[i]->cid
                                                           : qvmpeg::CID();
}
qvmpeg::CID ProgramStream::GetAudioStreamCID(uint16_t n, int i) const {
  auto p = FindProgram(n);
  return p && i >= 0 && size_t(i) < p->audioStreams.size() ? p->audioStreams[i]->cid
                                                           : qvmpeg::CID();
}
qvmpeg::CID ProgramStream::GetSubPicStreamCID(uint16_t n, int i) const {
  auto p = FindProgram(n);
  return p && i >= 0 && size_t(i) < p->subPicStreams.size() ? p->subPicStreams[i]->cid
                                                            : qvmpeg::CID();
}

// The pointer refers to a record owned through programs, so it must not be kept beyond the life of
// this object.
const ProgramStream::ST_VIDEO_STREAM* ProgramStream::Video(uint16_t n,
                                                           const qvmpeg::CID& cid) const {
  auto p = FindProgram(n);
  if (p)
    for (auto& v : p->videoStreams)
      if (v->cid == cid) return v.get();
  return nullptr;
}

const ProgramStream::ST_AUDIO_STREAM* ProgramStream::Audio(uint16_t n,
                                                           const qvmpeg::CID& cid) const {
  auto p = FindProgram(n);
  if (p)
    for (auto& a : p->audioStreams)
      if (a->cid == cid) return a.get();
  return nullptr;
}

// Null can mean an unknown stream as well as one whose probe delivered no info.
qvmpeg::MpegVideoInfoPtr ProgramStream::GetVideoInfo(uint16_t p, const qvmpeg::CID& c) const {
  auto* v = Video(p, c);
  return v ? v->info : nullptr;
}
qvtimecode::TimeCodeUnitPtr ProgramStream::GetVideoTimeCode(uint16_t p,
                                                            const qvmpeg::CID& c) const {
  auto* v = Video(p, c);
  return v ? v->firstTimeCode : nullptr;
}
bool ProgramStream::IsPulldown(uint16_t p, const qvmpeg::CID& c) const {
  auto* v = Video(p, c);
  return v && v->pulldown;
}
bool ProgramStream::HasVobCaptions(uint16_t p, const qvmpeg::CID& c) const {
  auto* v = Video(p, c);
  return v && v->hasVobCaptions;
}
bool ProgramStream::HasCcDataCaptions(uint16_t p, const qvmpeg::CID& c) const {
  auto* v = Video(p, c);
  return v && v->hasCcDataCaptions;
}
// Asks the probe and not the stored info, so the record has to keep its probe after the scan.
// Without stream or probe the answer is 0/1.
qvvideo::Rational ProgramStream::GetVideoFrameRate(uint16_t p, const qvmpeg::CID& c) const {
  auto* v = Video(p, c);
  return v && v->probe ? v->probe->GetFrameRate() : qvvideo::Rational(0, 1);
}
int32_t ProgramStream::GetAudioType(uint16_t p, const qvmpeg::CID& c) const {
  auto* a = Audio(p, c);
  return a ? a->type : -1;
}
int32_t ProgramStream::GetAudioTypeByIndex(uint16_t n, int i) const {
  auto p = FindProgram(n);
  return p && i >= 0 && size_t(i) < p->audioStreams.size() ? p->audioStreams[i]->type : -1;
}
// Compares the PID alone, so if several audio streams share one PID, the first in the list
// decides.
int32_t ProgramStream::GetAudioTypeByPid(uint16_t n, uint16_t pid) const {
  auto p = FindProgram(n);
  if (p)
    for (auto& a : p->audioStreams)
      if (a->cid.GetPID() == pid) return a->type;
  return -1;
}
bool ProgramStream::HasAudioType(uint16_t n, int32_t type) const {
  auto p = FindProgram(n);
  if (p)
    for (auto& a : p->audioStreams)
      if (a->type == type) return true;
  return false;
}
qvmpeg::MpegElmInfoPtr ProgramStream::GetAudioInfo(uint16_t p, const qvmpeg::CID& c) const {
  auto* a = Audio(p, c);
  return a ? a->info : nullptr;
}
// May be null while GetAudioInfo returns a value, when DerivePcmInfo could not describe the
// format.
qvpcm::PcmInfoPtr ProgramStream::GetAudioPcmInfo(uint16_t p, const qvmpeg::CID& c) const {
  auto* a = Audio(p, c);
  return a ? a->pcmInfo : nullptr;
}
bool ProgramStream::HasCombinedAudio(uint16_t n) const {
  auto p = FindProgram(n);
  return p && p->combinedAudioInfo;
}
// Null is a normal answer: Evaluate sets this only for matching formats with at most 16 channels
// in total.
qvpcm::PcmInfoPtr ProgramStream::GetCombinedAudioInfo(uint16_t n) const {
  auto p = FindProgram(n);
  return p ? p->combinedAudioInfo : nullptr;
}

}  // namespace vntsrc302
