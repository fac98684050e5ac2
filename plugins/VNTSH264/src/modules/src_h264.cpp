// The H.264 source instance: open and analysis, formats, information, settings and their
// per-frame-size memory, and the samples of the framework's delivery thread.
#include "vntsh264/src_h264.h"

#include <algorithm>
#include <cstring>
#include <filesystem>
#include <numeric>
#include <optional>

#include "platform/registry.h"
#include "platform/resources.h"
#include "platform/strings.h"
#include "platform/text.h"
#include "qvdolby/ac3_decoder.h"
#include "qverror/exceptions.h"
#include "qvheaac/heaac_decoder.h"
#include "qvmpeg/descriptors.h"
#include "qvmpeg/mpeg_audio.h"
#include "qvmpeg/mpeg_audio_decoder.h"
#include "qvmpeg/packet_to_payload.h"
#include "qvmpeg/program_stream.h"
#include "qvmpeg/psi_decoder.h"
#include "qvmpeg/ts_packet_splitter.h"
#include "qvmpeg/ts_parser.h"
#include "qvmpeg/ts_to_pes.h"
#include "qvpcm/unit_size_arranger.h"
#include "qvstream/file_reader.h"
#include "tpi/plugin.h"
#include "tpi/preview.h"
#include "tpiimport/host_picture_store.h"
#include "vntsh264/strings.h"

namespace vntsh264 {

namespace {

// Opens an H.264 transport stream or plain byte stream, describes it to the host and hands out
// decoded pictures and sound. OnOpenSource probes the first block, analyses it in short-lived
// graphs, fills formats_ and the settings items, and for a transport stream starts an indexer on
// its own thread. OnStart builds the lasting graph through BuildDeliveryGraph, which skips to the
// in point, and the Fill methods draw samples from its targets until OnStop drops it. Times are 27
// MHz ticks. The delivery joins the indexer's start thread before it reads index_usable_.
constexpr uint32_t kBlock = 0x500000;
// Enough of a transport stream for its program tables: another import's stream is refused from
// it instead of from the whole first block.
constexpr uint32_t kHeadBlock = 0x100000;
// In 27 MHz ticks this is 135000000 / 27000000 = 5 seconds between index entries.
constexpr int64_t kIndexInterval = 135000000;
constexpr int kSoundUnit = 1536;  // sample frames a unit of the sound after a start point
// The same identifier as the guid GetPluginInfo reports, in text form. MemoryKey builds the
// registry path from it, so another value would leave the remembered settings behind.
constexpr const char* kGuidText = "{3114D76E-86D3-4732-91E9-440EA904001E}";

// Passes the packets on and keeps the presentation time of the first one that carries one
// after each activation: where a branch really starts after a seek.
class FirstTimeTap : public qvmpeg::MpegPacketSource {
 public:
  void Connect(const qvmpeg::MpegPacketSourcePtr& source) { source_ = source; }
  // Only a packet holding an IDR slice counts: after a seek the pictures are counted from the
  // IDR picture the index entry names, whatever packets come before it.
  void SetIdrOnly() { idr_only_ = true; }
  // 27 MHz; negative while no timed packet has passed.
  int64_t First() const { return first_; }
  void GetSources(std::vector<qvstream::ElementPtr>& sources) override {
    if (source_) sources.push_back(source_);
  }
  void Activate() override { first_ = -1; }
  void Inactivate() override {}
  void NextUnit(boost::intrusive_ptr<qvstream::MediaUnit>& unit) override {
    unit.reset();
    if (!source_) return;
    qvmpeg::MpegPacketUnitPtr p = source_->NextTypedUnit();
    // The test for first_ comes before the slice search, so packets are scanned only until one has
    // been accepted. After that the time stays fixed until the next activation.
    if (p && first_ < 0 && (p->GetPtsDtsFlags() & 2) && (!idr_only_ || HoldsIdrSlice(*p)))
      first_ = p->GetPTS();
    unit = p;
  }

 private:
  // Looks through the payload behind the packet header for a start code 00 00 01 whose next byte
  // has 5, the IDR slice type, in its low five bits. For example 00 00 01 65 matches, as 0x65 &
  // 0x1F is 5. A header that is negative or fills the whole packet gives false, and i + 3 < n
  // keeps the fourth byte inside the payload.
  static bool HoldsIdrSlice(const qvmpeg::MpegPacketUnit& p) {
    const int32_t header = p.GetHeaderLength();
    if (header < 0 || uint32_t(header) >= p.GetSize()) return false;
    const uint8_t* b = p.GetBuffer() + header;
    const size_t n = p.GetSize() - uint32_t(header);
    for (size_t i = 0; i + 3 < n; ++i)
      if (b[i] == 0 && b[i + 1] == 0 && b[i + 2] == 1 && (b[i + 3] & 0x1F) == 5) return true;
    return false;
  }
  qvmpeg::MpegPacketSourcePtr source_;
  int64_t first_ = -1;
  bool idr_only_ = false;
};
using FirstTimeTapPtr = boost::intrusive_ptr<FirstTimeTap>;

// The elements that carry one PID from the splitter to its payload. The members tap and payload
// stay null when AddTsChain is asked for packets alone.
struct TsChain {
  qvmpeg::MpegTSPacketSplitterBranchPtr branch;
  qvmpeg::MpegTStoPESPtr pes;
  FirstTimeTapPtr tap;
  qvmpeg::MpegPacketToPayloadPtr payload;
};

// Links branch, packet assembly and, if wanted, tap and payload in that order and registers them
// with the caller's graph. The decoders read the payload end; MeasureTsTimes asks for none,
// because it reads time stamps straight from the packets.
TsChain AddTsChain(qvstream::GraphManager& g, const qvmpeg::MpegTSPacketSplitterPtr& splitter,
                   uint16_t pid, bool with_payload) {
  TsChain c;
  c.branch = qvmpeg::MpegTSPacketSplitterBranch::CreateInstance(pid);
  c.branch->Connect(splitter);
  c.pes = qvmpeg::MpegTStoPES::CreateInstance();
  c.pes->Connect(c.branch);
  g.Register(c.branch);
  g.Register(c.pes);
  if (with_payload) {
    c.tap = new FirstTimeTap;
    c.tap->Connect(c.pes);
    c.payload = qvmpeg::MpegPacketToPayload::CreateInstance();
    c.payload->Connect(c.tap);
    g.Register(c.tap);
    g.Register(c.payload);
  }
  return c;
}

// b - a of two presentation times (27 MHz), across one wrap of the 33-bit clock.
int64_t TimeDifference(int64_t a, int64_t b) {
  constexpr int64_t kWrap = (int64_t{1} << 33) * 300;
  int64_t d = b - a;
  // A difference of more than half the clock's range is taken as a wrap. With a one second before
  // the wrap and b one second after it, d is 54000000 - kWrap; adding kWrap gives 54000000, two
  // seconds.
  if (d > kWrap / 2) d -= kWrap;
  if (d < -kWrap / 2) d += kWrap;
  return d;
}

void CopyText(char* out, size_t size, const std::string& text) {
  platform::text::CopyToField(out, size, text);
}

// Frame mode 0 becomes field order 2, mode 1 becomes 1 and any other mode 3. OnSetOutputFormat
// allows planar pictures for orders 1 and 2 alone, so this mapping also decides who may ask for
// them.
int32_t FieldOrderOf(int32_t mode) {
  return mode == 0 ? 2 : mode == 1 ? 1 : 3;
}

}  // namespace

// An exception leaving a thread function would end the process, so a failed start is reported
// through the flag instead. The flag is the instance's index_usable_, which is why the thread has
// to be joined before the instance goes.
void StartIndexerThread::operator()() {
  try {
    indexer_->Start();
  } catch (...) {
    *usable_ = false;
  }
}

CSrcH264::CSrcH264() : CTPIBaseSrcInstance(true) {
  formats_[0].Init(0);
  formats_[1].Init(1);
  pixel_aspect_.SetGroupOverride(5046);
  RegisterStrings();
}

// The threads are joined before the objects they use are taken down. A failing Inactivate is
// swallowed, since an exception must not leave a destructor.
CSrcH264::~CSrcH264() {
  JoinDelivery();
  StopIndexerThread();
  // The indexer may run a thread of its own after its start: it ends before the instance.
  if (indexer_) indexer_->Stop();
  if (graph_) {
    try {
      graph_->Inactivate();
    } catch (...) {
    }
  }
}

// Both joins happen before the base class begins its own teardown. The destructor calls them
// again; StopIndexerThread then finds no thread and does nothing more.
void CSrcH264::BeforeDestroy() {
  JoinDelivery();
  StopIndexerThread();
  CTPIBaseSrcInstance::BeforeDestroy();
}

// Turns an exception into the code the host gets and leaves its text in error_, where
// OnGetErrorInfo looks first. The element's message is added only if the text does not contain it
// yet, and the code returned is the one found before that rewording.
int CSrcH264::Translate(const std::exception& e) {
  const int code = error_.SetFromException(e);
  // The table's general texts name no cause; the element's own words are added to them.
  const auto* failure = dynamic_cast<const qverror::RuntimeException*>(&e);
  if (failure && !failure->GetMessage().empty()) {
    const std::string text = error_.TextUtf8();
    if (text.find(failure->GetMessage()) == std::string::npos)
      error_.Format(1100, {text, failure->GetMessage()});
  }
  return code;
}

// Builds the full path of a decoder library in the plug-in directory and throws when the host
// names no directory. The last byte is forced to zero in case the buffer came back full, and a
// separator is added only where the directory does not end in one.
std::string CSrcH264::CodecPath(const char* name) const {
  CTPIPlugin* plugin = CTPIPlugin::Get();
  char dir[260] = {};
  if (!plugin || !plugin->GetConfigString(TPI_CFGCHAR_PLUGINDIR, dir, sizeof dir) || !dir[0])
    throw std::runtime_error(std::string(name) + " not located");
  dir[sizeof dir - 1] = 0;
  std::string path(dir);
  if (path.back() != '/' && path.back() != '\\') path += '/';
  return path + name;
}

// --- open

int CSrcH264::ProbeStreamType(const qvstream::ContinuousBufferSourcePtr& reader) {
  qvstream::GraphManagerPtr g = qvstream::GraphManager::CreateInstance();
  qvmpeg::MpegStreamAnalyzerPtr analyzer = qvmpeg::MpegStreamAnalyzer::CreateInstance();
  analyzer->Connect(reader);
  g->Register(reader);
  g->Register(analyzer);
  // This value stands when the analyzer throws, so a failed probe and an unsupported type look the
  // same to the caller.
  int type = qvmpeg::MpegStreamAnalyzer::kUnsupported;
  // A file too short or too strange to tell is simply not ours.
  try {
    g->Activate();
    type = analyzer->GetStreamType();
  } catch (const std::exception&) {
  }
  g->Inactivate();
  return type;
}

// True only when the program tables were completed inside the head and list no H.264 stream.
// Everything less certain, such as a failed scan or one that asked for more data, gives false, and
// OnOpenSource goes on with the larger block. The scan writes to pids_, so the caller clears the
// record before its own scan.
bool CSrcH264::HeadHoldsOtherTransportStream(const BufferedFileReaderPtr& head) {
  // A transport stream found in the head is one in the whole block too, and program tables
  // complete before the parser needed more than the head are those the block gives.
  if (ProbeStreamType(head) != qvmpeg::MpegStreamAnalyzer::kTransport) return false;
  pids_ = H264PidRecord{};
  try {
    ScanPsi(head);
  } catch (const std::exception&) {
    return false;
  }
  return !head->AskedPastBlock() && !pids_.video_pid;
}

// Collects the PIDs and the sound kind from the program tables into pids_. A later stream of the
// same sort overwrites an earlier one, so the last listed wins. The record is not cleared here;
// callers do that first, or PIDs of an earlier scan would remain. Missing tables raise an
// exception.
void CSrcH264::ScanPsi(const qvstream::ContinuousBufferSourcePtr& reader) {
  qvstream::GraphManagerPtr g = qvstream::GraphManager::CreateInstance();
  qvmpeg::MpegTSParserPtr parser = qvmpeg::MpegTSParser::CreateInstance();
  parser->Connect(reader);
  qvmpeg::MpegTSPsiDecoderPtr psi = qvmpeg::MpegTSPsiDecoder::CreateInstance();
  psi->Connect(parser);
  g->Register(reader);
  g->Register(parser);
  g->Register(psi);
  g->Activate();
  boost::shared_ptr<qvmpeg::MpegTSPsiDecoder::ProgramTable> table;
  psi->GetProgramTable(table);
  g->Inactivate();
  if (!table) throw std::runtime_error("PSI table is incompleted.");
  for (const auto& program : table->GetPrograms())
    for (const auto& s : program->GetStreams()) {
      const uint16_t pid = s->GetElementaryPid();
      switch (s->GetStreamType()) {
        // Stream type 0x1B is H.264 video. The sound types below are MPEG-1 and MPEG-2 audio,
        // AC-3, and AAC in its two transport forms, 0x0F and 0x11.
        case 0x1B:
          pids_.video_pid = pid;
          break;
        case 0x03:
          pids_.audio_pid = pid, pids_.audio_kind = kMpeg1;
          break;
        case 0x04:
          pids_.audio_pid = pid, pids_.audio_kind = kMpeg2;
          break;
        case 0x81:
          pids_.audio_pid = pid, pids_.audio_kind = kAc3;
          break;
        case 0x0F:
        case 0x11:
          pids_.audio_pid = pid, pids_.audio_kind = kAac;
          break;
        // Type 0x06 is private data and names no codec, so the stream's descriptors decide.
        // Without a fitting descriptor the stream is passed over.
        case 0x06:
          for (const auto& d : s->GetDescriptors()) {
            if (dynamic_cast<const qvmpeg::Mpeg4AudioDescriptor*>(d.get())) {
              pids_.audio_pid = pid, pids_.audio_kind = kAac;
            } else if (auto* r = dynamic_cast<const qvmpeg::RegistrationDescriptor*>(d.get())) {
              if (r->GetFormatIdentifier() == 0x41432D33)  // "AC-3"
                pids_.audio_pid = pid, pids_.audio_kind = kAc3;
            }
          }
          break;
        default:
          break;
      }
    }
}

// Adds the numbered files that follow the opened one: clip.ts is continued by clip+001.ts,
// clip+002.ts and so on. The search ends at the first number that is missing or empty, so a gap
// hides the files behind it.
void CSrcH264::FindContinuationFiles() {
  if (files_.empty()) return;
  const std::string& first = files_.front();
  const size_t dot = first.rfind('.');
  const size_t slash = first.find_last_of("/\\");
  // A dot in front of the last separator belongs to a directory, as in /a.b/clip. Such a name has
  // no extension to put the number before, so no search is made.
  if (dot == std::string::npos || (slash != std::string::npos && dot < slash)) return;
  const std::string stem = first.substr(0, dot), ext = first.substr(dot);
  for (int n = 1; n < 1000; ++n) {
    const std::string name = stem + platform::Format("+%03d", n) + ext;
    std::error_code ec;
    const auto size = std::filesystem::file_size(name, ec);
    if (ec || size == 0) break;
    files_.push_back(name);
  }
}

// Called between Activate and Inactivate of an analysis graph, while the decoder is running. The
// 4:2:0 flag taken here later decides whether OnSetOutputFormat accepts planar pictures.
void CSrcH264::TakeVideoInfo(const qvh264::H264DecoderPtr& decoder) {
  video_info_ = decoder->GetVideoInfo();
  SetProfileAndLevel(decoder->GetProfile(), decoder->GetLevel());
  eight_bit_420_ = decoder->DecodesEightBit420();
}

// Creates the decoder for the sound kind, connects it to the payload and registers it with the
// given graph. It serves both analysis and delivery. An unlisted kind gives null, which the
// analysis treats as a stream without sound.
qvpcm::PcmSourcePtr CSrcH264::CreateAudioDecoder(H264AudioKind kind,
                                                 const qvstream::ContinuousBufferSourcePtr& payload,
                                                 qvstream::GraphManager& g) {
  auto name = [this](const char* text) {
    // The name is written only while the field is empty. OnOpenSource empties it, the analysis
    // fills it, and decoders created later for delivery leave it alone.
    if (!audio_compression_text_[0]) CopyText(audio_compression_text_, 32, text);
  };
  switch (kind) {
    case kAc3: {
      qvdolby::Ac3DecoderPtr d = qvdolby::Ac3Decoder::CreateInstance(CodecPath("qvac3d.dll"));
      name("AC3");
      d->Connect(payload);
      g.Register(d);
      return d;
    }
    case kMpeg1:
    case kMpeg2: {
      qvmpeg::MpegAudioDecoderPtr d =
          qvmpeg::MpegAudioDecoder::CreateInstance(CodecPath("xqempeg3.dll"));
      name("MPEG");
      d->Connect(payload);
      g.Register(d);
      return d;
    }
    case kAac: {
      qvheaac::HEAACDecoderPtr d =
          qvheaac::HEAACDecoder::CreateInstance(CodecPath("McAacADec.dll"));
      name("AAC");
      d->Connect(payload);
      g.Register(d);
      return d;
    }
    default:
      return nullptr;
  }
}

// Works in two passes over the same reader. For MPEG sound a first graph parses a single audio
// frame to learn its layer; then a second graph runs the video decoder, and the sound decoder if a
// PID is left, to obtain the facts the formats are made of.
void CSrcH264::BuildTsAnalysisGraph(const qvstream::ContinuousBufferSourcePtr& reader) {
  // Layers other than I and II are not decoded: the stream is imported without sound.
  if (pids_.audio_pid && (pids_.audio_kind == kMpeg1 || pids_.audio_kind == kMpeg2)) {
    qvstream::GraphManagerPtr g = qvstream::GraphManager::CreateInstance();
    qvmpeg::MpegTSParserPtr parser = qvmpeg::MpegTSParser::CreateInstance();
    parser->Connect(reader);
    qvmpeg::MpegTSPacketSplitterPtr splitter = qvmpeg::MpegTSPacketSplitter::CreateInstance();
    splitter->Connect(parser);
    g->Register(reader);
    g->Register(parser);
    g->Register(splitter);
    TsChain a = AddTsChain(*g, splitter, pids_.audio_pid, true);
    qvmpeg::MpegAudioParserPtr audio = qvmpeg::MpegAudioParser::CreateInstance();
    audio->Connect(a.payload);
    g->Register(audio);
    g->Activate();
    boost::intrusive_ptr<qvmpeg::MpegAudioUnit> unit = audio->NextTypedUnit();
    g->Inactivate();
    // The layer sits in bits 1 and 2 of the second header byte: 3 is Layer I, 2 is Layer II, 1 is
    // Layer III. A byte 0xFD gives 2 and is kept; 0xFB gives 1, so the sound is dropped. No frame
    // at all counts as 0 and is dropped too.
    const int layer = unit && unit->GetSize() >= 2 ? (unit->GetBuffer()[1] >> 1) & 3 : 0;
    if (layer != 3 && layer != 2) pids_.audio_pid = 0;
  }
  qvstream::GraphManagerPtr g = qvstream::GraphManager::CreateInstance();
  qvmpeg::MpegTSParserPtr parser = qvmpeg::MpegTSParser::CreateInstance();
  parser->Connect(reader);
  qvmpeg::MpegTSPacketSplitterPtr splitter = qvmpeg::MpegTSPacketSplitter::CreateInstance();
  splitter->Connect(parser);
  g->Register(reader);
  g->Register(parser);
  g->Register(splitter);
  TsChain v = AddTsChain(*g, splitter, pids_.video_pid, true);
  qvh264::H264DecoderPtr decoder = qvh264::H264Decoder::CreateInstance(CodecPath("mch264dec.dll"));
  decoder->SetFirstPicturesOnly();
  decoder->Connect(v.payload);
  g->Register(decoder);
  qvpcm::PcmSourcePtr audio;
  if (pids_.audio_pid) {
    TsChain a = AddTsChain(*g, splitter, pids_.audio_pid, true);
    audio = CreateAudioDecoder(pids_.audio_kind, a.payload, *g);
  }
  try {
    g->Activate();
    // The video facts are taken before the sound's. If the sound decoder then throws, video_info_
    // is already set and OnOpenSource can carry on with pictures alone.
    TakeVideoInfo(decoder);
    audio_info_.reset();
    if (audio) audio->GetInfo(audio_info_);
  } catch (...) {
    // The graph is shut down before the exception travels on, so the reader is not left active in
    // a graph nobody holds.
    g->Inactivate();
    throw;
  }
  g->Inactivate();
}

// A byte stream has no packets to split, so the decoder reads the file block directly. There is no
// sound here, and audio_info_ stays as OnOpenSource cleared it.
void CSrcH264::BuildEsAnalysisGraph(const qvstream::ContinuousBufferSourcePtr& reader) {
  qvstream::GraphManagerPtr g = qvstream::GraphManager::CreateInstance();
  qvh264::H264DecoderPtr decoder = qvh264::H264Decoder::CreateInstance(CodecPath("mch264dec.dll"));
  decoder->SetFirstPicturesOnly();
  decoder->Connect(reader);
  g->Register(reader);
  g->Register(decoder);
  try {
    g->Activate();
    TakeVideoInfo(decoder);
  } catch (...) {
    g->Inactivate();
    throw;
  }
  g->Inactivate();
}

void CSrcH264::SetProfileAndLevel(int32_t profile, int32_t level) {
  const uint32_t id = profile == 1 ? 1061 : profile == 2 ? 1062 : profile == 3 ? 1063 : 1060;
  CopyText(profile_text_, sizeof profile_text_, LoadText(id));
  // The level comes as ten times its value, so 41 is shown as 4.1.
  std::snprintf(level_text_, sizeof level_text_, "%d.%d", level / 10, level % 10);
}

// Returns 0 when the source is ready, 2 for a type that is not handled, or the code of a
// translated failure. All state of an earlier source is dropped first, so one instance can open
// several files in turn. Width, height and the detected aspect must be known before the remembered
// settings are loaded, because the registry key is made from them.
int CSrcH264::OnOpenSource(const char* path) {
  compression_text_[0] = 0;
  audio_compression_text_[0] = 0;
  SetInPoint(0);
  SetOutPoint(-1);
  index_usable_ = false;
  m_rFrameRateOverride = 0.0;
  try {
    if (!path) throw std::runtime_error("no source path");
    // The old start thread holds a pointer to index_usable_ and uses the old indexer. It is joined
    // before either is reused, or it could still clear the flag of the new source.
    StopIndexerThread();
    if (indexer_) indexer_->Stop();
    indexer_.reset();
    files_.clear();
    Config().Clear();
    source_path_ = path;
    files_.push_back(source_path_);
    transport_ = false;
    audio_info_.reset();
    video_info_.reset();
    BufferedFileReaderPtr reader = new BufferedFileReader(kHeadBlock, source_path_);
    // A held size below kHeadBlock means the file ended inside the head, so the head is already
    // the whole file and no second read is needed.
    if (reader->HeldSize() == kHeadBlock) {
      if (HeadHoldsOtherTransportStream(reader))
        throw std::runtime_error("TS does not contain H.264");
      reader = new BufferedFileReader(kBlock, source_path_);
    }
    const int type = ProbeStreamType(reader);
    if (type == qvmpeg::MpegStreamAnalyzer::kTransport) {
      // The head check may have left PIDs here, so the scan of the larger block starts from an
      // empty record.
      pids_ = H264PidRecord{};
      ScanPsi(reader);
      if (!pids_.video_pid) throw std::runtime_error("TS does not contain H.264");
      try {
        FindContinuationFiles();
        BuildTsAnalysisGraph(reader);
        indexer_ = qvmpegrd::Indexer::CreateInstanceForFile(source_path_);
        indexer_->SetIndexInterval(kIndexInterval);
        // These PID and stream id pairs are the keys under which the index stores its clocks.
        // BuildDeliveryGraph and SkipToTime must ask with the same values, or no clock is found.
        if (pids_.video_pid) indexer_->AddIndex(qvmpeg::CID(pids_.video_pid, 0xE0, 0));
        if (pids_.audio_pid) indexer_->AddIndex(qvmpeg::CID(pids_.audio_pid, 0xC0, 0));
        indexer_started_ = true;
        // Set before the thread exists: the thread may clear the flag at once when the start
        // fails, and setting it afterwards would hide that failure.
        index_usable_ = true;
        indexer_thread_ =
            std::make_unique<boost::thread>(StartIndexerThread(indexer_, &index_usable_));
      } catch (const std::exception& e) {
        // A failure of the sound analysis or of the index alone does not refuse the file. The
        // import goes on without an index, so deliveries do not seek and OnGetFrame answers 2.
        index_usable_ = false;
        // Without the video's facets there is nothing to deliver: the cause is the answer.
        if (!video_info_) return Translate(e);
      }
      duration_ = GetDuration();
      transport_ = true;
    } else if (type == qvmpeg::MpegStreamAnalyzer::kH264) {
      // The length of a byte stream stays unknown, marked by -1, and OnGetFrame refuses such a
      // source.
      duration_ = -1;
      BuildEsAnalysisGraph(reader);
    } else {
      return 2;
    }
    if (!video_info_)
      throw qvh264::H264DecodeException("error decoding start of h264 stream", "src\\CSrcH264", 0);
    qvvideo::VideoInfoAccess access(video_info_);
    const qvvideo::FrameSize size = access.GetFrameSize();
    width_ = size.width;
    height_ = size.height;
    frame_mode_ = access.GetFrameMode();
    const qvvideo::Rational rate = access.GetFrameRate();
    rate_num_ = rate.numerator();
    rate_den_ = rate.denominator();
    const qvvideo::Rational dar = access.GetAspectRatio();
    aspect_[0] = width_;
    aspect_[1] = height_;
    aspect_[2] = dar.numerator();
    aspect_[3] = dar.denominator();
    has_video_ = true;
    FillVideoFormat();
    has_audio_ = static_cast<bool>(audio_info_);
    if (has_audio_) FillAudioFormat(*audio_info_);
    int32_t remember = 0;
    CTPIPlugin* plugin = CTPIPlugin::Get();
    // Remembered values replace the detected ones only if the host's option is on. This comes
    // after FillVideoFormat, which would overwrite them, and before the settings items are added,
    // so those start with the restored values.
    if (plugin && plugin->GetConfigValue(TPI_CFGVAL_4103, &remember) && remember) {
      LoadPixelAspect();
      formats_[0].video.SetPixelAspect(current_par_[0], current_par_[1]);
      LoadFrameRate();
      SetFrameDurationFromOverride();
    }
    AddVideoItems();
    if (has_audio_) AddAudioItems(*audio_info_);
    pixel_aspect_.AddItems(Config(), current_par_, width_, height_);
    return 0;
  } catch (const std::exception& e) {
    return Translate(e);
  } catch (...) {
    return 2;
  }
}

// --- formats

void CSrcH264::SetFrameDurationFromOverride() {
  FrameDuration d;
  // A rate that gives no duration leaves the previous one in place. A rate of 25 becomes
  // 2700000000 / 2500, is snapped to 27000000 / 25, and lasts 1080000 ticks a picture.
  if (FrameDurationOfRate(m_rFrameRateOverride, &d)) {
    formats_[0].video.duration = d;
    formats_[0].video.flags |= TPI_VF_FRAME_DURATION;
  }
}

// Derives the video format from the analysed facts. The result goes into formats_[0], which later
// requests are compared with. A stream without a usable frame rate ends the opening with an
// exception, since neither sample times nor in points could be worked out.
void CSrcH264::FillVideoFormat() {
  TPIVideoFormat& v = formats_[0].video;
  v.SetPixelType(TPI_PIXEL_YUY2);
  v.width = width_;
  v.height = height_;
  v.flags |= TPI_VF_SIZE;
  v.field_order = uint32_t(FieldOrderOf(frame_mode_));
  v.flags |= TPI_VF_FIELD_ORDER;
  const uint32_t text = frame_mode_ == 0 ? 1042 : frame_mode_ == 1 ? 1041 : 1040;
  CopyText(field_mode_text_, sizeof field_mode_text_, LoadText(text));
  // The pixel aspect is the display aspect times height over width. For 1440 x 1080 shown at 16:9
  // this gives 17280 : 12960, and the common divisor 4320 reduces it to 4:3.
  int64_t px = int64_t(aspect_[2]) * aspect_[1], py = int64_t(aspect_[3]) * aspect_[0];
  // Missing or zero aspect values fall back to square pixels, which also keeps the divisor below
  // from being zero.
  if (px <= 0 || py <= 0) px = py = 1;
  const int64_t g = std::gcd(px, py);
  detected_par_[0] = current_par_[0] = int32_t(px / g);
  detected_par_[1] = current_par_[1] = int32_t(py / g);
  v.SetPixelAspect(current_par_[0], current_par_[1]);
  m_rFrameRateOverride = rate_den_ ? double(rate_num_) / rate_den_ : 0.0;
  FrameDuration d;
  if (!FrameDurationOfRate(m_rFrameRateOverride, &d))
    throw qverror::InvalidStreamException("the stream gives no usable frame rate", "src\\CSrcH264",
                                          0);
  v.duration = d;
  v.flags |= TPI_VF_FRAME_DURATION;
  CopyText(compression_text_, sizeof compression_text_, "H.264");
}

void CSrcH264::FillAudioFormat(const qvpcm::PcmInfo& info) {
  TPIAudioFormat& a = formats_[1].audio;
  a.sample_type = 1;
  a.flags |= TPI_AF_SAMPLE_TYPE;
  a.bits_per_sample = uint32_t(info.GetBitsPerSample());
  a.flags |= TPI_AF_BITS;
  a.sample_rate = uint32_t(info.GetSampleRate());
  a.flags |= TPI_AF_SAMPLE_RATE;
  // A mask of 0 means the channel layout is not known, and the channel fields are then left
  // untouched.
  if (const uint32_t mask = SpeakerMaskOf(info)) a.SetChannels(mask, uint32_t(info.GetChannels()));
  // At 48000 Hz, 1920 sample frames last 40 ms, the length of one picture at 25 per second.
  a.sample_count = 1920;
  a.flags |= TPI_AF_SAMPLE_COUNT;
}

// Stream 0 is the video and stream 1 the sound, with index 0 as the one format of each. The record
// is filled even when the stream is absent, so the return value has to be checked before it is
// used.
int CSrcH264::OnGetOutputFormat(int stream, int index, TPIStreamFormat* f) {
  if (!f) return 2;
  if (stream == 0) {
    *f = formats_[0];
    return index == 0 && has_video_ ? 0 : 2;
  }
  if (stream == 1) {
    f->Init(1);
    f->audio = formats_[1].audio;
    f->audio_flag = formats_[1].audio_flag;
    return index == 0 && has_audio_ ? 0 : 2;
  }
  return 2;
}

int CSrcH264::OnSetOutputFormat(TPIStreamFormat* f) {
  if (!f) return 2;
  if (f->kind == 0) {
    const TPIVideoFormat& a = f->video;
    TPIVideoFormat& b = formats_[0].video;
    // A property is compared only when both sides have marked it as set. Whatever the host leaves
    // open is accepted.
    const uint32_t flags = a.flags & b.flags;
    // Planar 4:2:0 is the decoder's own form of 8-bit 4:2:0 streams, for interlaced pictures
    // only: a host scaling them field by field reads each field's chroma lines as decoded.
    const bool planar = (a.flags & 1) && a.pixel_type == TPI_PIXEL_I420;
    if (planar && (!eight_bit_420_ || (b.field_order != 1 && b.field_order != 2))) return 2;
    // A packed request is turned down here only if pixel type and bits per pixel both differ.
    // Planar requests have been judged by the test before and skip this one.
    if (!planar && (flags & 1) && a.pixel_type != b.pixel_type &&
        a.bits_per_pixel != b.bits_per_pixel)
      return 2;
    if ((flags & 0x10) && a.field_order != b.field_order) return 2;
    if ((flags & 2) && (a.width != b.width || a.height != b.height)) return 2;
    if ((flags & 8) && (a.aspect_num != b.aspect_num || a.aspect_den != b.aspect_den)) return 2;
    if (flags & 0x20) {
      FrameDuration x = a.duration, y = b.duration;
      if (!x.Equals(y)) return 2;
    }
    // Stored only after all checks have passed, so a refused request leaves the former choice in
    // force. OnStart compares it with the graph it holds.
    planar420_ = planar;
    return 0;
  }
  if (f->kind == 1) {
    const TPIAudioFormat& a = f->audio;
    const TPIAudioFormat& b = formats_[1].audio;
    const uint32_t flags = a.flags & b.flags;
    if ((flags & 1) && a.sample_type != b.sample_type) return 2;
    if ((flags & 0x20) && (a.speaker_mask != b.speaker_mask || a.channels != b.channels)) return 2;
    if ((flags & 0x40) && a.sample_rate != b.sample_rate) return 2;
    if ((flags & 0x10) && a.bits_per_sample != b.bits_per_sample) return 2;
    if ((flags & 8) && a.sample_count != b.sample_count) return 2;
    return 0;
  }
  return 2;
}

int CSrcH264::OnGetCurrentOutputFormat(int stream, TPIStreamFormat* f) {
  if (!f || (stream != 0 && stream != 1)) return 2;
  *f = formats_[stream];
  // formats_ keeps the packed type at all times; the planar choice is applied to the copy given
  // out. OnStart uses this result to shape the picture store.
  if (stream == 0 && planar420_) f->video.SetPixelType(TPI_PIXEL_I420);
  return 0;
}

int CSrcH264::OnGetErrorInfo(int code, TPIErrorInfo* record) {
  if (code < TPI_ERROR_FIRST || !record) return 2;
  // The text of the last translated failure has priority. The string table below serves codes for
  // which error_ has nothing to give.
  if (error_.GetErrorInfo(code, record) == 0) return 0;
  record->flags |= 2;
  const uint32_t id = code == TPI_ERR_H264_BAD_ARGUMENT ? 901
                      : code == 0x9800002               ? 905
                      : code == 0x9800003               ? 906
                      : code == 0x980000F               ? 918
                                                        : 900;
  char text[512] = {};
  if (!platform::resources::LoadStringA(CTPIPlugin::ModuleHandle(), id, text, sizeof text))
    return 2;
  TPIErrorMessage::CopyText(record, text);
  return 0;
}

// --- information

int CSrcH264::OnGetSourceInfo(TPISourceInfo* info) {
  if (!info) return 2;
  TPISourceInfo mine;
  std::memset(&mine, 0, sizeof mine);
  mine.flags =
      (has_video_ ? TPISourceInfo::kHasVideo : 0) | (has_audio_ ? TPISourceInfo::kHasAudio : 0);
  mine.duration = duration_;
  // The flags touched below are set by byte position. The top two bits of byte 548 follow
  // index_usable_, the same condition OnGetFrame insists on.
  uint8_t* bytes = reinterpret_cast<uint8_t*>(&mine);
  if (index_usable_)
    bytes[548] |= 0xC0;
  else
    bytes[548] &= uint8_t(~0xC0);
  bytes[550] = uint8_t((bytes[550] | 0x07) & ~0x18);
  std::memcpy(info, &mine, sizeof mine);
  return 0;
}

int CSrcH264::OnGetStreamInfo(int stream, TPIStreamInfo* info) {
  if (!info) return 2;
  const char* name = nullptr;
  if (stream == 0 && has_video_) name = "H264";
  if (stream == 1 && has_audio_) name = audio_compression_text_;
  if (!name) return 2;
  info->flags = 0;
  std::memset(info->description, 0, 4);
  info->duration = duration_;
  std::snprintf(info->name, sizeof info->name, "%s", name);
  return 0;
}

int CSrcH264::OnSetStatusCallback(TPIHostStatusFn fn, uintptr_t context) {
  status_fn_ = fn;
  status_ctx_ = context;
  // The pair is stored even when it is incomplete, so passing null replaces the former callback
  // although the answer is an error code.
  return fn && context ? 0 : TPI_ERR_H264_BAD_ARGUMENT;
}

int CSrcH264::OnSetSampleCallback(TPIHostSampleFn fn, uintptr_t context) {
  sample_fn_ = fn;
  sample_ctx_ = context;
  return fn && context ? 0 : TPI_ERR_H264_BAD_ARGUMENT;
}

// --- settings

void CSrcH264::AddVideoItems() {
  TPIConfigList& list = Config();
  // The group option appears only when FindContinuationFiles found at least one more file, as it
  // would change nothing otherwise.
  if (files_.size() >= 2)
    list.AddCheckBox(5046, 1070, 1071, "LoadGroup", &load_group_, load_group_, 5046, 0x1000001);
  std::snprintf(frame_size_text_, sizeof frame_size_text_, "%d x %d", width_, height_);
  list.AddStaticText(5046, 1020, 1021, "Framesize", frame_size_text_, 32, 5046);
  // The item refers to the member itself. OnConfigChanged recognises the frame rate by this
  // address, so the member must not be swapped for a temporary.
  list.AddSpinDouble(5046, 1024, 1025, "m_rFrameRateOverride", &m_rFrameRateOverride,
                     m_rFrameRateOverride, 1.0, 60.0, 2, 5046, 0x1000001);
  list.AddStaticText(5046, 1022, 1023, "m_szFieldMode", field_mode_text_, 64, 5046);
  list.AddStaticText(5046, 1030, 1031, "m_szCompression", compression_text_, 32, 5046);
  list.AddStaticText(5046, 1052, 1053, "m_szProfile", profile_text_, 32, 5046);
  list.AddStaticText(5046, 1050, 1051, "m_szLevel", level_text_, 32, 5046);
}

void CSrcH264::AddAudioItems(const qvpcm::PcmInfo& info) {
  TPIConfigList& list = Config();
  std::snprintf(sample_size_text_, sizeof sample_size_text_, "%d bits", info.GetBitsPerSample());
  std::snprintf(sample_rate_text_, sizeof sample_rate_text_, "%d Hz", info.GetSampleRate());
  std::snprintf(tracks_text_, sizeof tracks_text_, "%d ", info.GetChannels());
  list.AddStaticText(5047, 1032, 1033, "m_szAudioCompression", audio_compression_text_, 32, 5047);
  list.AddStaticText(5047, 1000, 1001, "SampleSize", sample_size_text_, 32, 5047);
  list.AddStaticText(5047, 1004, 1005, "SampleRate", sample_rate_text_, 32, 5047);
  list.AddStaticText(5047, 1002, 1003, "Audio Tracks", tracks_text_, 32, 5047);
}

// Called for a changed item, and also for items being restored. The frame duration is refreshed
// every time, whichever item changed. The aspect option then says whether the pixel aspect
// changed; if not, the frame rate is saved or the length measured anew, depending on which member
// the item points to.
int CSrcH264::OnConfigChanged(TPIConfigItem* item) {
  SetFrameDurationFromOverride();
  const int r = applying_ ? pixel_aspect_.OnReplay(item, width_, height_)
                          : pixel_aspect_.OnChange(item, width_, height_);
  if (r != PixelAspectOption::kChanged) {
    if (item && item->value == &m_rFrameRateOverride) SaveFrameRate();
    // The switch decides whether the continuation files count, so the length is summed again or
    // measured from the first file alone.
    if (item && item->value == &load_group_) duration_ = GetDuration();
    return 0;
  }
  formats_[0].video.SetPixelAspect(current_par_[0], current_par_[1]);
  return SavePixelAspect() ? r : 2;
}

int CSrcH264::OnApplyConfig() {
  // The items are announced again as restored settings, never as the user's press.
  applying_ = true;
  const int r = CTPIBaseSrcInstance::OnApplyConfig();
  applying_ = false;
  return r;
}

// Names the registry key for one combination of picture size and detected aspect, for example one
// ending in \size_1440_1080_detected_par_4_3. The detected pair is used rather than the current
// one, so the key stays the same when the user picks another aspect. A host key is used only if
// the joined path stays below 520 characters.
std::string CSrcH264::MemoryKey() const {
  std::string key = "Transvue 3";
  char host[520] = {};
  CTPIPlugin* plugin = CTPIPlugin::Get();
  if (plugin && plugin->GetConfigString(TPI_CFGCHAR_PLUGINREGKEY, host, sizeof host) && host[0]) {
    host[sizeof host - 1] = 0;
    const std::string joined = std::string(host) + "\\" + kGuidText;
    if (joined.size() < 520) key = joined;
  }
  return key + platform::Format("\\size_%d_%d_", width_, height_) +
         platform::Format("detected_par_%d_%d", detected_par_[0], detected_par_[1]);
}

// Both values must be present and nonzero before either is taken over, so a half-written pair
// leaves the detected aspect unchanged.
bool CSrcH264::LoadPixelAspect() {
  using namespace platform::registry;
  const std::string key = MemoryKey();
  const auto x = GetDword(Root::CurrentUser, key, "PixelAspectX");
  const auto y = GetDword(Root::CurrentUser, key, "PixelAspectY");
  // A stored pair of nothing would make a picture of no width.
  if (!x || !y || *x == 0 || *y == 0) return false;
  current_par_[0] = int32_t(*x);
  current_par_[1] = int32_t(*y);
  return true;
}

bool CSrcH264::LoadFrameRate() {
  const auto v =
      platform::registry::GetDword(platform::registry::Root::CurrentUser, MemoryKey(), "FrameRate");
  // A stored rate of 0 is refused: it would give no frame duration.
  if (!v || *v == 0) return false;
  // Stored in hundredths: 2500 is read back as 25.
  m_rFrameRateOverride = *v * 0.01;
  return true;
}

bool CSrcH264::SavePixelAspect() {
  using namespace platform::registry;
  const std::string key = MemoryKey();
  if (!CreateKey(Root::CurrentUser, key)) return false;
  return SetDword(Root::CurrentUser, key, "PixelAspectX", uint32_t(current_par_[0])) &&
         SetDword(Root::CurrentUser, key, "PixelAspectY", uint32_t(current_par_[1]));
}

bool CSrcH264::SaveFrameRate() {
  using namespace platform::registry;
  const std::string key = MemoryKey();
  if (!CreateKey(Root::CurrentUser, key)) return false;
  // The rate is cut to hundredths, so 23.976 is stored as 2397 and read back as 23.97.
  // FrameDurationOfRate snaps both to 27027000 / 24, so the picture length survives the rounding.
  const int64_t v = int64_t(m_rFrameRateOverride * 100);
  if (v <= 0) return false;
  return SetDword(Root::CurrentUser, key, "FrameRate", uint32_t(v));
}

// --- duration

bool CSrcH264::MeasureTsTimes(const std::string& name, uint16_t pid, int64_t* first,
                              int64_t* last) {
  qvstream::GraphManagerPtr g = qvstream::GraphManager::CreateInstance();
  qvstream::FileReaderPtr reader = qvstream::FileReader::CreateInstance();
  reader->SetFilename(name);
  qvmpeg::MpegTSParserPtr parser = qvmpeg::MpegTSParser::CreateInstance();
  parser->Connect(reader);
  qvmpeg::MpegTSPacketSplitterPtr splitter = qvmpeg::MpegTSPacketSplitter::CreateInstance();
  splitter->Connect(parser);
  g->Register(reader);
  g->Register(parser);
  g->Register(splitter);
  TsChain v = AddTsChain(*g, splitter, pid, false);
  g->Activate();
  const uint64_t size = reader->GetFileSize();
  // Packets come in decoding order, where a picture shown earlier can follow one shown later. The
  // smallest time among the first 20 packets is therefore taken, not that of the first packet.
  int64_t smallest = -1;
  for (int i = 0; i < 20; ++i) {
    boost::intrusive_ptr<qvmpeg::MpegPacketUnit> p = v.pes->NextTypedUnit();
    if (!p) break;
    if ((p->GetPtsDtsFlags() & 2) && (smallest < 0 || p->GetPTS() < smallest))
      smallest = p->GetPTS();
  }
  g->Inactivate();
  if (smallest < 0) return false;
  int64_t largest = -1;
  // The last time is searched for in a tail of 2 MiB, which grows by 2 MiB up to 10 MiB while no
  // time stamp turns up. This avoids reading a long file from end to end.
  for (int64_t k = 2; k <= 10 && largest < 0; k += 2) {
    int64_t at = int64_t(size) - k * 0x100000;
    if (at < 0) at = 0;
    // The position is brought back to a multiple of the 188-byte packet length. In a file of
    // 10000000 bytes the first try is at 7902848, which is moved back by 80 to 7902768.
    at -= at % 188;
    g->Activate();
    reader->Seek(qvstream::kSeekBegin, at);
    while (boost::intrusive_ptr<qvmpeg::MpegPacketUnit> p = v.pes->NextTypedUnit())
      if ((p->GetPtsDtsFlags() & 2) && p->GetPTS() > largest) largest = p->GetPTS();
    g->Inactivate();
    // The whole file has been read at this point, so a longer tail could add nothing.
    if (at == 0) break;
  }
  if (largest < 0) return false;
  *first = smallest;
  *last = largest;
  return true;
}

// Gives -1 when no time stamps are found, which GetDuration passes on as an unknown length. A
// clock wrap between the two times is handled by PtsSpan.
int64_t CSrcH264::MeasureTsDuration(const std::string& name) {
  int64_t first = 0, last = 0;
  if (!MeasureTsTimes(name, pids_.video_pid, &first, &last)) return -1;
  return PtsSpan(first, last);
}

// Tells how long after the first picture the sound ends. FillVideoSample uses it to tell lost
// pictures from a normal end, and 0 switches that check off. A failed measurement also gives 0, so
// it cannot stop a delivery from starting.
int64_t CSrcH264::MeasureSoundEnd() {
  // Only a single file: the times of a group's files do not run on from one to the next.
  if (!transport_ || !has_audio_ || !pids_.audio_pid || files_.size() != 1) return 0;
  int64_t v_first = 0, v_last = 0, a_first = 0, a_last = 0;
  try {
    if (!MeasureTsTimes(files_.front(), pids_.video_pid, &v_first, &v_last) ||
        !MeasureTsTimes(files_.front(), pids_.audio_pid, &a_first, &a_last))
      return 0;
  } catch (const std::exception&) {
    return 0;
  }
  // The clock wraps after about 26.5 hours. Sound ending one second before the first picture comes
  // out as that span less one second, which is above 24 hours and so becomes 0.
  const int64_t end = PtsSpan(v_first, a_last);
  // A span near the wrap is a sound that ends before the first picture, not a day's sound.
  return end < int64_t{24} * 3600 * 27000000 ? end : 0;
}

int64_t CSrcH264::GetDuration() {
  if (files_.empty()) return -1;
  if (!load_group_) return MeasureTsDuration(files_.front());
  int64_t total = 0;
  for (const std::string& name : files_) {
    const int64_t d = MeasureTsDuration(name);
    // One file of unknown length makes the whole group's length unknown.
    if (d < 0) return -1;
    total += d;
  }
  return total;
}

// Waits for the indexer's start to finish; it does not interrupt it. Afterwards index_usable_ is
// no longer written by that thread. It may be called repeatedly, and the indexer itself keeps
// running until Stop is called on it.
void CSrcH264::StopIndexerThread() {
  if (indexer_thread_) {
    if (indexer_thread_->joinable()) indexer_thread_->join();
    indexer_thread_.reset();
  }
  indexer_started_ = false;
}

// --- delivery

void CSrcH264::BuildDeliveryGraph(qvstream::GraphManager& g, int64_t start,
                                  qvtransvue::TransvueVideoTargetPtr* video_out,
                                  qvtransvue::TransvueAudioTargetPtr* audio_out,
                                  qvh264::H264DecoderPtr* decoder_out, int64_t* first_time,
                                  const std::shared_ptr<qvvideo::PictureStore>& planar420) {
  // Planar 4:2:0 pictures are decoded into the store's host samples where it has room.
  const auto planar = [&](const qvh264::H264DecoderPtr& d) {
    // Without a store, as when OnGetFrame asks, the decoder keeps its default output.
    if (!planar420) return;
    d->SetPlanar420Output();
    d->SetPictureStore(planar420);
  };
  if (!transport_) {
    qvstream::FileReaderPtr reader = qvstream::FileReader::CreateInstance();
    reader->SetFilename(source_path_);
    qvh264::H264DecoderPtr decoder =
        qvh264::H264Decoder::CreateInstance(CodecPath("mch264dec.dll"));
    planar(decoder);
    decoder->Connect(reader);
    qvtransvue::TransvueVideoTargetPtr target = qvtransvue::TransvueVideoTarget::CreateInstance();
    target->Connect(decoder);
    g.Register(reader);
    g.Register(decoder);
    g.Register(target);
    *video_out = target;
    if (decoder_out) *decoder_out = decoder;
    // A byte stream has no index to seek by: the pictures before the start are decoded and let
    // go, so an in point is honoured as it is in a transport stream.
    const FrameDuration& d = formats_[0].video.duration;
    const int64_t fd = d.Den() ? d.Num() / d.Den() : 0;
    if (start > 0 && fd > 0) {
      g.Activate(decoder);
      // Half a picture is added before dividing, so the start is rounded to the nearest picture.
      // At 25 pictures a second a start of 27000000 drops 25 pictures.
      for (int64_t behind = (start + fd / 2) / fd; behind > 0; --behind)
        if (!decoder->GetNextUnit()) break;
    }
    return;
  }
  const bool video = StreamEnabled(0);
  const bool audio = StreamEnabled(1) && has_audio_ && pids_.audio_pid;
  qvmpeg::MpegTSParserPtr parser = qvmpeg::MpegTSParser::CreateInstance();
  qvmpeg::MpegTSPacketSplitterPtr splitter = qvmpeg::MpegTSPacketSplitter::CreateInstance();
  qvstream::SeekableCBSourcePtr reader;
  if (load_group_ && files_.size() >= 2) {
    MultiSourceFileReaderPtr multi = new MultiSourceFileReader;
    for (const std::string& name : files_) multi->AddFile(name);
    reader = multi;
  } else {
    qvstream::FileReaderPtr file = qvstream::FileReader::CreateInstance();
    file->SetFilename(source_path_);
    reader = file;
  }
  parser->Connect(reader);
  splitter->Connect(parser);
  g.Register(reader);
  g.Register(parser);
  g.Register(splitter);
  qvh264::H264DecoderPtr decoder;
  FirstTimeTapPtr video_tap, audio_tap;
  if (video) {
    TsChain v = AddTsChain(g, splitter, pids_.video_pid, true);
    video_tap = v.tap;
    // Set before the graph runs, because the tap keeps the first time it accepts and would
    // otherwise settle on a packet in front of the IDR picture.
    video_tap->SetIdrOnly();
    decoder = qvh264::H264Decoder::CreateInstance(CodecPath("mch264dec.dll"));
    planar(decoder);
    decoder->Connect(v.payload);
    g.Register(decoder);
    qvtransvue::TransvueVideoTargetPtr target = qvtransvue::TransvueVideoTarget::CreateInstance();
    target->Connect(decoder);
    g.Register(target);
    *video_out = target;
    if (decoder_out) *decoder_out = decoder;
  }
  // A whole file's sound that starts before its first picture is let go as from an in point:
  // the delivery times both streams from 0, so that sound would lead the pictures.
  const bool whole = start == 0 && first_time && video && audio;
  qvpcm::PcmSourcePtr pcm;
  if (audio) {
    TsChain a = AddTsChain(g, splitter, pids_.audio_pid, true);
    audio_tap = a.tap;
    pcm = CreateAudioDecoder(pids_.audio_kind, a.payload, g);
    if (start > 0 || whole) {
      // The sound before the start is skipped in pieces of the arranger; what the last piece
      // leaves of a decoded frame stays in it for the delivery.
      qvpcm::UnitSizeArrangerPtr arranger = qvpcm::UnitSizeArranger::CreateInstance(kSoundUnit);
      arranger->Connect(pcm);
      g.Register(arranger);
      // From here on the arranger stands for the sound. The target reads from it, and SkipToTime
      // recognises it by its type to change the size of its units.
      pcm = arranger;
    }
    qvtransvue::TransvueAudioTargetPtr target = qvtransvue::TransvueAudioTarget::CreateInstance();
    target->Connect(pcm);
    g.Register(target);
    *audio_out = target;
  }
  if ((start > 0 || whole) && indexer_) {
    // Joining first makes index_usable_ final. Without the wait the flag could still turn false
    // while the index is being used.
    StopIndexerThread();
    if (index_usable_) {
      const qvmpeg::CID video_key(pids_.video_pid, 0xE0, 0);
      qvmpegrd::IndexInfoPtr entry = indexer_->GetIndex(start);
      // An entry may name no IDR picture (the sound alone ran on far enough after it): no
      // picture decodes from there, so an earlier entry is taken; each one's clocks lie before
      // the last one's, down to the first entry, which has one.
      for (int tries = 0; entry && entry->GetClock(video_key) == qvmpegrd::kUnsetClock; ++tries) {
        // Asking for one tick before the entry's smallest clock leads to an earlier entry.
        // INT64_MAX means the entry has no clock to step back from, and the limit of 64 steps
        // bounds the search.
        const int64_t before = entry->GetMinClock();
        entry = tries < 64 && before != INT64_MAX ? indexer_->GetIndex(before - 1)
                                                  : qvmpegrd::IndexInfoPtr();
      }
      if (entry) {
        g.Activate(reader);
        // A whole-file delivery keeps its position at the beginning of the file and uses the entry
        // only to line up the sound. An in point needs the reader moved to the entry's byte
        // position.
        if (start > 0) {
          reader->Seek(qvstream::kSeekBegin, entry->GetPosition());
          // Kept so that ReportDamagedPictures can turn a picture number counted from this entry
          // into a time.
          if (first_time) *first_time = entry->GetClock(qvmpeg::CID(pids_.video_pid, 0xE0, 0));
        }
        // Where the sound starts against the pictures, from the first packets each decoder
        // took after the seek; the index's clocks of the sound are those of packets before it.
        auto sound_lead = [&video_tap, &audio_tap]() -> std::optional<int64_t> {
          // Until both taps have seen a timed packet there is no lead to compute, and SkipToTime
          // then stays with the index's clock for the sound.
          if (!video_tap || !audio_tap || video_tap->First() < 0 || audio_tap->First() < 0)
            return std::nullopt;
          return TimeDifference(video_tap->First(), audio_tap->First());
        };
        // The in point counts pictures from the first one; the index's clocks run from the
        // file's earliest stream, which may start well before it (AAC's priming).
        const qvmpegrd::IndexInfoPtr head = indexer_->GetIndex(0);
        const int64_t origin = head ? head->GetClock(qvmpeg::CID(pids_.video_pid, 0xE0, 0)) : 0;
        SkipToTime(entry, start, origin == qvmpegrd::kUnsetClock ? 0 : origin, decoder, pcm,
                   sound_lead);
      }
    }
  }
}

// Decodes and discards pictures and sound from the index entry up to the start, so that the next
// units drawn belong together. The variable v is the clock of the entry's picture and a that of
// the next sound. If the sound begins too late to be trimmed, the gap goes to pending_silence_.
void CSrcH264::SkipToTime(const qvmpegrd::IndexInfoPtr& entry, int64_t start, int64_t origin,
                          const qvvideo::VideoSourcePtr& video, const qvpcm::PcmSourcePtr& audio,
                          const std::function<std::optional<int64_t>()>& sound_lead) {
  qvstream::GraphManager* g = nullptr;
  if (video) {
    g = video->GetGraphManager();
    if (g) g->Activate(video);
  }
  if (audio) {
    g = audio->GetGraphManager();
    if (g) g->Activate(audio);
  }
  bool video_done = !video, audio_done = !audio;
  int64_t v = entry->GetClock(qvmpeg::CID(pids_.video_pid, 0xE0, 0));
  // A stream without sound has no sound clock in its index.
  int64_t a = audio ? entry->GetClock(qvmpeg::CID(pids_.audio_pid, 0xC0, 0)) : 0;
  // Asked only after both streams have been activated, since the taps know their times once
  // packets have passed through them.
  if (sound_lead)
    if (const std::optional<int64_t> lead = sound_lead()) a = v + *lead;
  int64_t rate = 0;
  if (audio) {
    qvpcm::PcmInfoPtr info;
    audio->GetInfo(info);
    rate = info ? info->GetSampleRate() : 0;
    // Without a sample rate, ticks cannot be turned into samples, so the sound is left unskipped.
    if (rate <= 0) audio_done = true;
    // The AAC decoder hides the first rate / 45 sample frames of what it gives after a start:
    // its first block begins that much after the first packet's time.
    if (rate > 0 && pids_.audio_kind == kAac) a += rate / 45 * int64_t{27000000} / rate;
  }
  const FrameDuration& d = formats_[0].video.duration;
  const int64_t fd = d.Den() ? d.Num() / d.Den() : 0;
  if (fd <= 0) video_done = true;
  const int64_t fps = fd > 0 ? 27000000 / fd : 0;
  // The pictures before the start, counted on the frame grid of the first picture's own time;
  // the sound starts with the first picture delivered, at its own time.
  int64_t behind = video && fd > 0 ? std::max<int64_t>(0, (start - (v - origin) + fd / 2) / fd) : 0;
  const int64_t sound_start = video ? v + behind * fd : start;
  if (behind == 0) video_done = true;
  // Sound that starts after that picture is preceded by silence, so it keeps its place.
  if (audio && rate > 0 && video && a > sound_start)
    pending_silence_ = ((a - sound_start) * rate + 13500000) / 27000000;
  // Pictures and sound are dropped in turn, about a second of each at a time. Both come from the
  // same splitter, so neither branch gets far ahead of the other while the skip is running.
  while (!video_done || !audio_done) {
    while (!video_done) {
      const int64_t c = std::min(behind, fps);
      for (int64_t i = 0; i < c && !video_done; ++i)
        if (!video->GetNextUnit()) video_done = true;
      behind -= c;
      if (behind <= 0) video_done = true;
      if (!audio_done) break;
    }
    if (!audio_done) {
      if (sound_start - a <= 0) {
        audio_done = true;
        continue;
      }
      const int64_t t = std::min<int64_t>(sound_start - a, 27000000);
      const int samples = int(t * rate / 27000000);
      // The rest is shorter than one sample, as 500 ticks at 48000 Hz are, and cannot be trimmed
      // further.
      if (samples <= 0) {
        audio_done = true;
        continue;
      }
      if (auto* own = dynamic_cast<qvpcm::UnitSizeArranger*>(audio.get())) {
        // The arranger cuts exactly this many sample frames and keeps the remainder of the decoded
        // block, so the delivery continues without a gap.
        own->SetUnitSize(samples);
        if (!own->GetNextUnit()) audio_done = true;
      } else {
        qvstream::GraphManagerPtr temp = qvstream::GraphManager::CreateInstance();
        boost::intrusive_ptr<qvpcm::UnitSizeArranger> arranger =
            qvpcm::UnitSizeArranger::CreateInstance(samples);
        arranger->Connect(audio);
        temp->Register(arranger);
        arranger->SafeActivate();
        if (!arranger->GetNextUnit()) audio_done = true;
        arranger->SafeInactivate();
      }
      a += t;
      if (a >= sound_start) audio_done = true;
    }
  }
  // The last piece skipped may have had any length. Without this reset the delivered units would
  // keep that size.
  if (auto* own = dynamic_cast<qvpcm::UnitSizeArranger*>(audio.get())) own->SetUnitSize(kSoundUnit);
}

// Prepares a delivery from the in point. A failure leaves no graph behind, so the next start
// builds a new one instead of reusing one that is half connected.
int CSrcH264::OnStart(uint32_t*) {
  try {
    damage_reported_ = false;
    // A graph built for the other picture form is built again.
    if (graph_ && (picture_store_ != nullptr) == planar420_) {
      // A graph is still held when no OnStop came since the last start. It is restarted rather
      // than rebuilt, provided its picture form matches the current choice.
      graph_->Inactivate();
      graph_->Activate();
      return 0;
    }
    if (graph_) graph_->Inactivate();
    graph_ = qvstream::GraphManager::CreateInstance();
    video_target_.reset();
    audio_target_.reset();
    delivery_decoder_.reset();
    delivery_first_time_ = 0;
    // The measurement reads the file through graphs of its own, so it does not disturb the reading
    // position of the delivery.
    sound_end_ = MeasureSoundEnd();
    picture_store_.reset();
    if (planar420_) {
      TPIStreamFormat f;
      OnGetCurrentOutputFormat(0, &f);
      picture_store_ = std::make_shared<tpiimport::HostPictureStore>(f);
    }
    // SkipToTime sets this value only when there is a gap, so an amount from an earlier start has
    // to be cleared first.
    pending_silence_ = 0;
    BuildDeliveryGraph(*graph_, InPoint() > 0 ? InPoint() : 0, &video_target_, &audio_target_,
                       &delivery_decoder_, &delivery_first_time_, picture_store_);
    // The delivery counts down its own copy. OnGetFrame also passes through SkipToTime and may
    // overwrite pending_silence_ while a delivery is running.
    silence_left_ = pending_silence_;
    graph_->Activate();
    return 0;
  } catch (const std::exception& e) {
    if (graph_) graph_->Inactivate();
    graph_.reset();
    return Translate(e);
  } catch (...) {
    if (graph_) graph_->Inactivate();
    graph_.reset();
    return 2;
  }
}

// Releases everything OnStart built, even when the graph fails to shut down. Since the decoder
// goes too, a delivery stopped before its end gives no notice of damaged pictures.
int CSrcH264::OnStop(int) {
  if (graph_) {
    try {
      graph_->Inactivate();
    } catch (...) {
    }
  }
  graph_.reset();
  video_target_.reset();
  audio_target_.reset();
  delivery_decoder_.reset();
  picture_store_.reset();
  return 0;
}

void CSrcH264::ReportDamagedPictures() {
  if (damage_reported_ || !delivery_decoder_) return;
  // Set before the count is read, so at most one notice is sent per start, even if the end of the
  // stream is asked for again.
  damage_reported_ = true;
  const int64_t damaged = delivery_decoder_->GetDamagedCount();
  CTPIPlugin* plugin = CTPIPlugin::Get();
  if (damaged <= 0 || !plugin) return;
  const FrameDuration& d = formats_[0].video.duration;
  const int64_t fd = d.Den() ? d.Num() / d.Den() : 0;
  // The number of the first damaged picture is turned into a time. With a first time of 27000000
  // and picture 50 at 25 a second, the sum is 81000000, reported as 3.00 s.
  const int64_t first = delivery_first_time_ + delivery_decoder_->GetFirstDamagedPicture() * fd;
  const double at = double(std::max<int64_t>(first, 0)) / 27000000.0;
  const std::string text =
      damaged == 1 ? platform::Format("1 damaged picture was concealed, at %.2f s.", at)
                   : platform::Format("%lld damaged pictures were concealed, the first at %.2f s.",
                                      static_cast<long long>(damaged), at);
  // The host gets a pointer into a local string, which is valid only until this method returns.
  plugin->Notify(TPI_HOST_WARNING, reinterpret_cast<uintptr_t>(text.c_str()));
}

namespace {

// The target's next sample: 0, TPI_STREAM_END when the target has no more, else the code a
// failure translates to (2 when it has none).
template <class Target, class Translator>
int NextFrom(const Target& target, TPISample* sample, Translator translate) {
  try {
    if (!target || !target->NextSample(sample)) return TPI_STREAM_END;
  } catch (const std::exception& e) {
    const int code = translate(e);
    return code ? code : 2;
  }
  return 0;
}

}  // namespace

// Delivery times count from 0 at the in point, so the limit is the distance between the two
// points. With an in point at 2 s and an out point at 5 s, delivery ends at 3 s. An out point of 0
// or less, such as the -1 set on opening, means no limit.
bool CSrcH264::PastOutPoint(int64_t time) const {
  const int64_t out = OutPoint(), in = InPoint() > 0 ? InPoint() : 0;
  return out > 0 && time >= out - in;
}

int CSrcH264::FillSample(TPISample* sample, int64_t time) {
  if (!sample) return 2;
  // Only the address of the local pointer is passed, with replacement turned off, so the caller's
  // own sample is the one filled.
  if (sample->stream_kind == 0 && has_video_) return FillVideoSample(&sample, time, false);
  if (sample->stream_kind == 1 && has_audio_) return FillAudioSample(sample, time);
  return 2;
}

// Like FillSample, except that a picture may come back in a different host sample, with *sample
// changed to it. Sound is filled in place.
int CSrcH264::FillOrReplacePicture(TPISample** sample, int64_t time) {
  if (!sample || !*sample) return 2;
  if ((*sample)->stream_kind == 0 && has_video_) return FillVideoSample(sample, time, true);
  return FillSample(*sample, time);
}

// Fills one picture and its times, and is where a delivery's end is judged. Past the out point it
// ends normally. If the target runs dry, the end is compared with the end of the sound, to tell a
// finished stream from one whose pictures were lost.
int CSrcH264::FillVideoSample(TPISample** given, int64_t time, bool replace) {
  if (PastOutPoint(time)) {
    ReportDamagedPictures();
    return TPI_STREAM_END;
  }
  (*given)->start = time;
  int code = 0;
  try {
    // A picture decoded into a host sample goes on as that sample, where the caller takes it.
    if (!video_target_ ||
        !video_target_->NextSample(given, replace ? picture_store_.get() : nullptr))
      code = TPI_STREAM_END;
  } catch (const std::exception& e) {
    code = Translate(e);
    // A code of 0 would look like success to the caller, so a failure without a code becomes 2.
    if (!code) code = 2;
  }
  // Read again after the call, because the target may have put another sample in its place.
  TPISample* sample = *given;
  if (code) {
    if (code != TPI_STREAM_END) return code;
    ReportDamagedPictures();
    // Pictures that stop well before the sound the file carries on with were lost, not
    // ended: what is left of the picture stream could not be decoded.
    const int64_t in = InPoint() > 0 ? InPoint() : 0;
    // time counts from the in point but sound_end_ from the first picture, so the in point is
    // added before they are compared.
    if (sound_end_ > 0 && sound_end_ - (time + in) > kLostPicturesLimit)
      return Translate(
          qvh264::H264DecodeException("error decoding h264 stream", "src\\CSrcH264", 0));
    return code;
  }
  const FrameDuration& d = formats_[0].video.duration;
  sample->end = d.Den() ? sample->start + d.Num() / d.Den() : sample->start;
  return 0;
}

// Delivers the silence that fills a gap before the sound, then the decoded sound itself. The
// silence keeps the sound in step with the first picture.
int CSrcH264::FillAudioSample(TPISample* sample, int64_t time) {
  if (PastOutPoint(time)) return TPI_STREAM_END;
  sample->start = time;
  const int64_t rate = formats_[1].audio.sample_rate;
  if (silence_left_ > 0 && rate > 0) {
    if (const uint32_t n = TPIFillSilence(sample, silence_left_); n > 0) {
      silence_left_ -= n;
      return 0;
    }
    // When no silence could be written, the rest is given up and real sound follows, instead of
    // trying again on each call.
    silence_left_ = 0;
  }
  if (const int code =
          NextFrom(audio_target_, sample, [this](const std::exception& e) { return Translate(e); }))
    return code;
  const TPISampleBuffer* b = sample->GetBuffer();
  // The end follows from the number of sample frames really delivered. At 48000 Hz, 1536 of them
  // last 864000 ticks, or 32 ms.
  sample->end =
      rate > 0 && b ? sample->start + int64_t(b->sample_count) * 27000000 / rate : sample->start;
  return 0;
}

// Fetches one picture through a temporary graph, independent of a running delivery. It needs a
// known length and a usable index to reach the time. The sample is asked for as YUY2 even if the
// delivery uses planar pictures.
int CSrcH264::OnGetFrame(TPISample** out, int64_t time) {
  if (!out) return 2;
  *out = nullptr;
  if (duration_ <= 0 || !index_usable_) return 2;
  TPIStreamFormat f;
  f.Init(0);
  f.video.SetPixelType(TPI_PIXEL_YUY2);
  f.video.width = width_;
  f.video.height = height_;
  f.video.flags |= TPI_VF_SIZE;
  f.video.field_order = uint32_t(FieldOrderOf(frame_mode_));
  f.video.flags |= TPI_VF_FIELD_ORDER;
  f.video.duration = formats_[0].video.duration;
  f.video.flags |= TPI_VF_FRAME_DURATION;
  f.video.SetPixelAspect(current_par_[0], current_par_[1]);
  CTPIPlugin* plugin = CTPIPlugin::Get();
  TPISample* s = nullptr;
  if (!plugin || !plugin->AllocateSample(&f, &s) || !s) return 2;
  qvstream::GraphManagerPtr g = qvstream::GraphManager::CreateInstance();
  try {
    qvtransvue::TransvueVideoTargetPtr video;
    qvtransvue::TransvueAudioTargetPtr audio;
    BuildDeliveryGraph(*g, time, &video, &audio);
    g->Activate();
    s->start = time;
    const bool ok = video && video->NextSample(s);
    g->Inactivate();
    if (!ok) {
      // No picture was found, so the allocated sample goes back to the host and *out stays null.
      plugin->ReleaseSample(&s);
      return 2;
    }
    *out = s;
    return 0;
  } catch (const std::exception& e) {
    g->Inactivate();
    Translate(e);
    *out = s;
    return 2;
  }
}

// --- preview: the source has no player; the position is only kept.

namespace {
// Paint and timer messages: nothing to draw.
intptr_t PreviewWindowProc(uint32_t, uintptr_t, intptr_t, uintptr_t) {
  return 1;
}
}  // namespace

// Hooks the window procedure, with this instance as its context, if the host supplies a record.
// Opening also sets the kept position back to 0.
int CSrcH264::PreviewOpen(uintptr_t window, void* record) {
  preview_window_ = window;
  if (record) {
    auto* hook = static_cast<TPIPreviewHook*>(record);
    hook->proc = &PreviewWindowProc;
    hook->context = reinterpret_cast<uintptr_t>(this);
  }
  preview_position_ = 0;
  return 0;
}

int CSrcH264::PreviewShowFrame(const int64_t*) {
  return 0;
}

int CSrcH264::PreviewStop(int64_t* position) {
  if (position) *position = preview_position_;
  return 0;
}

// The time is only remembered, for PreviewStop and PreviewGetPosition to return. A null pointer
// leaves the position as it was.
int CSrcH264::PreviewSeek(const int64_t* time) {
  if (time) preview_position_ = *time;
  return 0;
}

int CSrcH264::PreviewGetPosition(int64_t* position) {
  if (position) *position = preview_position_;
  return 0;
}

}  // namespace vntsh264
