// Transport bytes through the import's scan probes (duration limiter, PCR and PTS getters,
// pulldown checker) and through its SMPTE 302M counter and in/out filter.
#include <cstdint>
#include <exception>

#include "fuzzsupport/fuzz_source.h"
#include "qvaes3/smpte302m.h"
#include "qvmpeg/mpeg_video.h"
#include "qvmpeg/packet_to_payload.h"
#include "qvmpeg/ts_packet_splitter.h"
#include "qvmpeg/ts_parser.h"
#include "qvmpeg/ts_to_pes.h"
#include "qvstream/graph_manager.h"
#include "vntsrc302/audio_in_out_filter.h"
#include "vntsrc302/duration_limiters.h"
#include "vntsrc302/scan_probes.h"

namespace {

volatile uint64_t g_sink;

// Fixed answers for the audio counter. The list is a member because its getter returns a
// reference, which must stay valid after the call.
struct Settings : vntsrc302::ImportSettings {
  std::vector<qvdolby::DShowFilterPtr> list;
  int32_t GetTimingMode() const override { return 0; }
  int32_t GetTimingOffset() const override { return 0; }
  int32_t GetAudioSampleRate() const override { return 48000; }
  int32_t GetAc3DecoderIndex() const override { return vntsrc302::kNoAc3Decoder; }
  const std::vector<qvdolby::DShowFilterPtr>& GetAc3DecoderList() const override { return list; }
  std::string GetMpegCodecPath() const override { return ""; }
  std::string GetAc3CodecPath() const override { return ""; }
  std::string GetAacCodecPath() const override { return ""; }
};

// Builds one graph in which a splitter feeds a video chain ending in the pulldown checker and an
// audio chain ending in the in/out filter, then pulls both ends. Every element after the source is
// connected to its input and then registered, so the graph can activate them together.
void Run(const uint8_t* data, size_t size) {
  auto graph = qvstream::GraphManager::CreateInstance();
  // Already active: the graph only holds what comes after it.
  auto source = fuzzsupport::MakeSource(data, size, 188 * 7);
  auto parser = qvmpeg::MpegTSParser::CreateInstance();
  parser->Connect(source);
  graph->Register(parser);
  // The limiter stands before the splitter, so both branches read from the same limited stream.
  boost::intrusive_ptr<vntsrc302::TSDurationLimiter> limiter(
      new vntsrc302::TSDurationLimiter(vntsrc302::kScanDuration, 100000));
  limiter->Connect(parser);
  graph->Register(limiter);
  auto splitter = qvmpeg::MpegTSPacketSplitter::CreateInstance();
  splitter->Connect(limiter);
  graph->Register(splitter);

  auto video_branch = qvmpeg::MpegTSPacketSplitterBranch::CreateInstance(0x100);
  video_branch->Connect(splitter);
  graph->Register(video_branch);
  // The getters are links in the chain: each is also the source of the element after it, so the
  // packets they inspect travel on to the video parser.
  vntsrc302::PcrGetterPtr pcr(new vntsrc302::PcrGetter);
  pcr->Connect(video_branch);
  graph->Register(pcr);
  auto video_pes = qvmpeg::MpegTStoPES::CreateInstance();
  video_pes->Connect(pcr);
  graph->Register(video_pes);
  vntsrc302::PtsGetterPtr video_pts(new vntsrc302::PtsGetter);
  video_pts->Connect(video_pes);
  graph->Register(video_pts);
  auto payload = qvmpeg::MpegPacketToPayload::CreateInstance();
  payload->Connect(video_pts);
  graph->Register(payload);
  auto video = qvmpeg::MpegVideoParser::CreateInstance();
  video->Connect(payload);
  graph->Register(video);
  auto display = qvmpeg::MpegEncodeToDisplayOrder::CreateInstance();
  display->Connect(video);
  graph->Register(display);
  vntsrc302::PulldownCheckerPtr checker(new vntsrc302::PulldownChecker);
  checker->Connect(display);
  graph->Register(checker);

  auto audio_branch = qvmpeg::MpegTSPacketSplitterBranch::CreateInstance(0x101);
  audio_branch->Connect(splitter);
  graph->Register(audio_branch);
  auto audio_pes = qvmpeg::MpegTStoPES::CreateInstance();
  audio_pes->Connect(audio_branch);
  graph->Register(audio_pes);
  auto s302m = qvaes3::Smpte302mParser::CreateInstance();
  // The parser accepts packets as well as payloads, so the source is converted to the packet type
  // explicitly to pick that input.
  s302m->Connect(boost::intrusive_ptr<qvmpeg::MpegPacketSource>(audio_pes));
  graph->Register(s302m);
  // The counter is given the address of this object, which must therefore outlive its use; the
  // graph is inactivated and cleared before the function returns.
  Settings settings;
  boost::intrusive_ptr<vntsrc302::Smpte302mAudioInOutCounter> counter(
      new vntsrc302::Smpte302mAudioInOutCounter(&settings));
  // The in point lies at 2700000, a tenth of the out point, so there are positions before, inside
  // and after the range.
  counter->SetInPoint(27000000 / 10);
  counter->SetOutPoint(27000000);
  counter->Connect(s302m);
  graph->Register(counter);
  boost::intrusive_ptr<vntsrc302::AudioInOutFilter> filter(new vntsrc302::AudioInOutFilter);
  filter->Connect(counter);
  graph->Register(filter);

  uint64_t sink = 0;
  try {
    // The probes' results are read only once activation has succeeded; if it throws, the reads and
    // the pulls below are skipped.
    graph->Activate();
    sink += uint64_t(pcr->GetFirstClock()) + uint64_t(video_pts->GetFirstDTS()) +
            uint64_t(checker->IsPulldown()) + uint64_t(checker->GetFrameRate().numerator());
    // Pulling one unit from each end per turn keeps the branches of the shared splitter moving
    // together. One branch may end early while the other goes on; the loop stops when both give
    // null in the same turn, or after 400 turns.
    for (int i = 0; i < 400; ++i) {
      auto v = checker->NextTypedUnit();
      auto a = filter->NextTypedUnit();
      if (!v && !a) break;
      if (v) sink += v->GetSize();
      if (a) sink += uint64_t(a->GetSampleCount()) + a->GetSize();
    }
  } catch (const std::exception&) {
  }
  // This follows the catch, so the graph is taken down even when activation or a pull threw.
  graph->Inactivate();
  graph->Clear();
  // The sum is kept in a local and stored once in the volatile, which is enough to keep the reads
  // above from being optimised away.
  g_sink = g_sink + sink;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  Run(data, size);
  return 0;
}
