// The source instance: open, formats, information, and the worker that delivers the title's
// cells one graph at a time through the puller.
#include "vntsvob/vob_instance.h"

#include <algorithm>
#include <cstring>
#include <optional>

#include "platform/resources.h"
#include "platform/strings.h"
#include "qverror/exceptions.h"
#include "tpi/plugin.h"
#include "tpi/preview.h"
#include "vntsrc302/alsa_sound_sink.h"
#include "vntsvob/targets.h"

namespace vntsvob {

namespace {

constexpr int64_t kOneSecond = 27000000;

uint32_t SpeakerMask(int channels) {
  switch (channels) {
    case 1:
      return 0x4;
    case 2:
      return 0x3;
    case 5:
      return 0x607;
    case 6:
      return 0x3F;
    default:
      return 0;
  }
}

}  // namespace

CSrcVOBInstance::CSrcVOBInstance() : CTPIBaseSrcInstance(false) {
  preview_video_.kind = -1;
  player_video_.kind = -1;
  player_audio_.kind = -1;
}

CSrcVOBInstance::~CSrcVOBInstance() {
  StopWorker();
  PreviewClose();
}

void CSrcVOBInstance::BeforeDestroy() {
  StopWorker();
  PreviewClose();
  CTPIBaseSrcInstance::BeforeDestroy();
}

void CSrcVOBInstance::StopWorker() {
  stopped_ = true;
  if (worker_.joinable()) worker_.join();
}

void CSrcVOBInstance::SendStatus(int type, int index) {
  if (TPIHostStatusFn fn = notify_fn_.load()) fn(type, index, notify_ctx_.load());
}

// --- formats

int CSrcVOBInstance::OnGetOutputFormat(int kind, int index, TPIStreamFormat* f) {
  if (index != 0 || !f) return 2;
  std::lock_guard<std::mutex> lock(config_mutex_);
  if (!config_) return 2;
  if (kind == 0) {
    const int64_t fd = config_->GetOutputFrameDuration();
    if (fd == 0) return 2;
    f->Init(0);
    f->video.duration.Clear();
    if (fd == 900900)
      f->video.duration.Set(30000 * 900900LL / 30000, 1);
    else
      f->video.duration.Set(fd, 1);
    f->video.flags |= TPI_VF_FRAME_DURATION;
    int32_t w = 0, h = 0;
    config_->GetFrameSize(&w, &h);
    f->video.width = w;
    f->video.height = h;
    f->video.flags |= TPI_VF_SIZE;
    int32_t area[4];
    config_->GetDisplayRect(area);
    std::memcpy(f->video.area, area, sizeof area);
    f->video.flags |= TPI_VF_AREA;
    f->video.field_order = uint32_t(config_->GetFrameMode());
    f->video.flags |= TPI_VF_FIELD_ORDER;
    f->video.SetPixelType(TPI_PIXEL_YUY2);
    // The pixel shape that fills the display rectangle at the title's picture aspect.
    int32_t num = 0, den = 0;
    config_->GetDisplayAspect(&num, &den);
    if (num > 0 && den > 0 && area[2] > 0 && area[3] > 0)
      f->video.SetPixelAspect(area[3] * num, area[2] * den);
    return 0;
  }
  if (kind == 1) {
    if (!config_->HasAudio()) return 2;
    const int ch = config_->GetAudioChannels();
    if (SpeakerMask(ch) == 0) return 2;
    f->Init(1);
    f->audio.sample_type = 1;
    f->audio.flags |= TPI_AF_SAMPLE_TYPE;
    f->audio.SetChannels(SpeakerMask(ch), uint32_t(ch));
    f->audio.sample_rate = uint32_t(config_->GetAudioSampleRate());
    f->audio.flags |= TPI_AF_SAMPLE_RATE;
    f->audio.bits_per_sample = uint32_t(config_->GetAudioBitsPerSample());
    f->audio.flags &= ~TPI_AF_SAMPLE_COUNT;
    f->audio.flags |= TPI_AF_BITS;
    f->audio.sample_count = 0;
    return 0;
  }
  return 2;
}

int CSrcVOBInstance::OnSetOutputFormat(TPIStreamFormat* f) {
  if (!f) return 2;
  TPIStreamFormat mine{};
  if (OnGetOutputFormat(f->kind, 0, &mine) != 0) return 2;
  if (f->kind == 0)
    return mine.video.width == f->video.width && mine.video.height == f->video.height &&
                   mine.video.pixel_type == f->video.pixel_type &&
                   mine.video.field_order == f->video.field_order
               ? 0
               : 2;
  return mine.audio.channels == f->audio.channels &&
                 mine.audio.sample_rate == f->audio.sample_rate &&
                 mine.audio.bits_per_sample == f->audio.bits_per_sample
             ? 0
             : 2;
}

int CSrcVOBInstance::OnReset() {
  return 0;
}

int CSrcVOBInstance::Reserved14(uintptr_t out) {
  if (out) *reinterpret_cast<uint32_t*>(out) = 0;
  return 0;
}

int CSrcVOBInstance::OnGetErrorInfo(int code, TPIErrorInfo* record) {
  // Translated exceptions first, then the plug-in's own codes.
  if (error_.GetErrorInfo(code, record) == 0) return 0;
  if (!record) return 2;
  record->flags |= 2;
  uint32_t id = 0;
  const uint32_t c = uint32_t(code);
  if (c == 0x0B500000)
    id = 5101;
  else if (c == 0x0B500001)
    id = 8006;
  else if (c == 0x0B500002)
    id = 8014;
  else if (c >= 0x0B500003 && c <= 0x0B500006)
    id = 8012;
  else if (c == 0x0B500007)
    id = 8008;
  char text[512] = {};
  if (id) platform::resources::LoadStringA(CTPIPlugin::ModuleHandle(), id, text, sizeof text);
  if (text[0]) {
    TPIErrorMessage::CopyText(record, text);
    return 0;
  }
  return code < TPI_ERROR_FIRST ? 2 : 0;
}

// --- configuration

int CSrcVOBInstance::OnConfigChanged(TPIConfigItem* item) {
  // The player's cells and formats are those of the settings it opened on.
  PreviewClose();
  int result = TPI_CONFIG_UNCHANGED;
  bool selection = false;
  {
    std::lock_guard<std::mutex> lock(config_mutex_);
    if (!config_) return TPI_CONFIG_UNCHANGED;
    result = config_->OnOptionChanged(item, kRefreshChanged);
    const void* value = item ? item->value : nullptr;
    selection = value && (value == config_->TitleNumberRef() || value == config_->FirstPartRef() ||
                          value == config_->LastPartRef());
  }
  if (selection) BuildChapterMarkers();
  return result;
}

int CSrcVOBInstance::GetConfigList(TPIConfigList** out) {
  if (!out) return 2;
  *out = &Config();
  return 0;
}

int CSrcVOBInstance::OnApplyConfig() {
  PreviewClose();
  {
    std::lock_guard<std::mutex> lock(config_mutex_);
    if (config_) config_->OnOptionChanged(nullptr, kRefreshApply);
  }
  BuildChapterMarkers();
  return 0;
}

int CSrcVOBInstance::OnCancelConfig() {
  PreviewClose();
  std::lock_guard<std::mutex> lock(config_mutex_);
  if (config_) config_->OnOptionChanged(nullptr, kRefreshCancel);
  return 0;
}

// --- open and information

int CSrcVOBInstance::OnOpenSource(const char* path) {
  try {
    StopWorker();
    PreviewClose();
    std::string folder = path ? path : "";
    const size_t slash = folder.find_last_of("/\\");
    folder = slash == std::string::npos ? std::string() : folder.substr(0, slash + 1);
    ifo_path_ = folder + "VIDEO_TS.IFO";
    // A file with no video manager information beside it is no DVD-Video folder's: not this
    // import's kind of file. It answers 2 with no text of its own, so the other imports are
    // asked and the engine says when none reads it.
    try {
      vmg_ = qvvob::VMG::CreateInstance(ifo_path_);
    } catch (const qverror::ModuleNotAvailableException&) {
      return 2;
    }
    if (!vmg_->IsValid()) return 2;
    CTPIPlugin* plugin = CTPIPlugin::Get();
    char dir[TPI_MAX_PATH] = {};
    if (!plugin || !plugin->GetConfigString(TPI_CFGCHAR_PLUGINDIR, dir, sizeof dir)) return 2;
    dir[sizeof dir - 1] = 0;
    std::string codecs(dir);
    if (!codecs.empty() && codecs.back() != '/' && codecs.back() != '\\') codecs += '/';
    auto config = std::make_unique<CConfig>(vmg_);
    config->SetCodecPaths(codecs + "xqempeg3.dll", codecs + "qvac3d.dll");
    Config().Clear();
    char language[TPI_MAX_PATH] = {};
    if (!plugin->GetConfigString(TPI_CFGCHAR_4130, language, sizeof language)) language[0] = 0;
    language[sizeof language - 1] = 0;
    config->SetFileName(ifo_path_);
    // The built-in AC-3 decoder unless the host says otherwise; the installed decoders'
    // test results under the host's settings key.
    int32_t own = 1;
    plugin->GetConfigValue(TPI_CFGBOOL_OWNAC3DECODER, &own);
    char key[TPI_REGKEY_SIZE] = {};
    if (!plugin->GetConfigString(TPI_CFGCHAR_SETTINGSREGKEY, key, sizeof key)) key[0] = 0;
    key[sizeof key - 1] = 0;
    config->SetAc3Options(own != 0, key);
    config->Initialize(&Config(), language);
    {
      std::lock_guard<std::mutex> lock(config_mutex_);
      config_ = std::move(config);
    }
    BuildChapterMarkers();
    return 0;
  } catch (const std::exception& e) {
    // The folder's own problem is said in its words, so the operator learns what is wrong.
    if (dynamic_cast<const qverror::RuntimeException*>(&e)) return Translate(e);
    return 2;
  } catch (...) {
    return 2;
  }
}

void CSrcVOBInstance::BuildChapterMarkers() {
  // One marker per part, at the summed length of the selected parts before it.
  std::vector<std::pair<int64_t, int>> marks;
  {
    std::lock_guard<std::mutex> lock(config_mutex_);
    if (!config_) return;
    int64_t running = 0;
    for (int p = config_->GetFirstPart(); p <= config_->GetLastPart(); ++p) {
      marks.push_back({running, p + 1});
      running += config_->GetPartDuration(p);
    }
  }
  {
    std::lock_guard<std::mutex> lock(marker_mutex_);
    markers_.RemoveAll();
  }
  char format[64] = {};
  platform::resources::LoadStringA(CTPIPlugin::ModuleHandle(), 4114, format, sizeof format);
  for (const auto& [time, part] : marks) {
    // The table's text holds one %d; a text without it names the part alone.
    std::string name = format;
    const size_t at = name.find("%d");
    if (at == std::string::npos)
      name = std::to_string(part);
    else
      name.replace(at, 2, std::to_string(part));
    AddMarker(time, name.c_str());
  }
}

int CSrcVOBInstance::OnGetSourceInfo(TPISourceInfo* info) {
  if (!info) return 2;
  std::lock_guard<std::mutex> lock(config_mutex_);
  info->duration = config_ ? config_->GetSelectionDuration() : 0;
  if (config_) {
    // The first frame's time code counts from the title's start: the parts before the first
    // selected one, then the in point.
    int64_t at = InPoint() > 0 ? InPoint() : 0;
    for (int p = 0; p < config_->GetFirstPart(); ++p) at += config_->GetPartDuration(p);
    FrameDuration d{};
    d.Set(config_->GetFrameDuration(), 1);
    info->start_time_code.SetFromTime(at, d, false);
  }
  std::snprintf(info->file_name, sizeof info->file_name, "%s", ifo_path_.c_str());
  info->valid |= 0x1F;
  info->flags |= TPISourceInfo::kHasVideo;
  // The audio-present bit only for a title that has sound to deliver.
  if (config_ && config_->HasAudio()) info->flags |= TPISourceInfo::kHasAudio;
  return 0;
}

int CSrcVOBInstance::OnGetStreamInfo(int index, TPIStreamInfo* info) {
  if (!info) return 2;
  std::lock_guard<std::mutex> lock(config_mutex_);
  info->duration = config_ ? config_->GetSelectionDuration() : 0;
  char name[64] = {};
  platform::resources::LoadStringA(CTPIPlugin::ModuleHandle(), 4102, name, sizeof name);
  if (index == 0 && config_) {
    std::snprintf(info->name, sizeof info->name, "%s", name);
    return 0;
  }
  if (index == 1 && config_ && config_->HasAudio()) {
    // The decoder for AC-3, the coding for the others.
    const int coding = config_->GetAudioCoding();
    char kind[64] = {};
    if (coding != CConfig::kAc3)
      platform::resources::LoadStringA(CTPIPlugin::ModuleHandle(),
                                       coding == CConfig::kLpcm ? 4133 : 4132, kind, sizeof kind);
    else if (config_->GetAc3DecoderIndex() == CConfig::kOwnAc3Decoder)
      platform::resources::LoadStringA(CTPIPlugin::ModuleHandle(), 4141, kind, sizeof kind);
    else
      std::snprintf(kind, sizeof kind, "%s", config_->GetAc3DecoderName().c_str());
    if (kind[0])
      std::snprintf(info->name, sizeof info->name, "%s (%s)", name, kind);
    else
      std::snprintf(info->name, sizeof info->name, "%s", name);
    return 0;
  }
  return 2;
}

int CSrcVOBInstance::OnSetStatusCallback(TPIHostStatusFn fn, uintptr_t context) {
  notify_ctx_ = context;
  notify_fn_ = fn;
  return 0;
}

int CSrcVOBInstance::OnSetSampleCallback(TPIHostSampleFn fn, uintptr_t context) {
  deliver_ctx_ = context;
  deliver_fn_ = fn;
  return 0;
}

// --- delivery

bool CSrcVOBInstance::DeliverUnit(TPISample* sample) {
  TPIHostSampleFn fn = deliver_fn_.load();
  if (stopped_.load() || !fn) return false;
  if (sample->stream_kind == 0) ++video_delivered_;
  fn(sample, deliver_ctx_.load());
  return true;
}

void CSrcVOBInstance::StreamEnded(int kind) {
  // Only the last cell's ends are the streams' ends.
  if (last_cell_.load()) SendEnd(kind);
}

void CSrcVOBInstance::SendEnd(int kind) {
  if (kind != 0 && kind != 1) return;
  if (!end_sent_[kind].exchange(true)) SendStatus(TPI_STATUS_STREAM_END, kind);
}

int CSrcVOBInstance::OnStart(uint32_t* start_record) {
  StopWorker();
  if (!config_) return 2;
  stopped_ = false;
  last_cell_ = false;
  end_sent_[0] = end_sent_[1] = false;
  video_delivered_ = 0;
  error_.Clear();
  if (start_record) start_record[1] = 2;
  try {
    worker_ = std::thread([this] { WorkerThread(); });
  } catch (...) {
    return 2;
  }
  return 0;
}

int CSrcVOBInstance::Translate(const std::exception& e) {
  const int code = error_.SetFromException(e);
  // The table's file text names the file but not what went wrong with it.
  const auto* failure = dynamic_cast<const qverror::FileIOException*>(&e);
  if (failure && !failure->GetMessage().empty()) {
    const std::string text = error_.TextUtf8();
    if (text.find(failure->GetMessage()) == std::string::npos)
      error_.Format(1100, {text, failure->GetMessage()});
  }
  return code;
}

int CSrcVOBInstance::OnStop(int) {
  stopped_ = true;
  if (!worker_.joinable()) return 2;
  worker_.join();
  return 0;
}

void CSrcVOBInstance::DeliverBlackFrame() {
  TPIStreamFormat format{};
  if (OnGetCurrentOutputFormat(0, &format) != 0) return;
  CTPIPlugin* plugin = CTPIPlugin::Get();
  TPISample* s = nullptr;
  if (!plugin || !plugin->AllocateSample(&format, &s) || !s) return;
  TPISampleBuffer* b = s->GetBuffer();
  if (b && b->data)
    for (int32_t y = 0; y < b->height; ++y) {
      uint8_t* line = b->data + int64_t{y} * b->stride;
      for (int32_t x = 0; x < b->width; ++x) {
        line[2 * x] = 0x10;
        line[2 * x + 1] = 0x80;
      }
    }
  s->start = 0;
  s->end = 0;
  {
    std::lock_guard<std::mutex> lock(config_mutex_);
    if (config_) s->end = config_->GetOutputFrameDuration();
  }
  if (stopped_.load() || !deliver_fn_.load()) {
    plugin->ReleaseSample(&s);
    return;
  }
  deliver_fn_.load()(s, deliver_ctx_.load());
}

namespace {

const qvmpeg::CID kVideo(0, 0xE0, 0);

// The elements of one cell's graph that the worker and the frame request reach.
struct CellGraph {
  qvstream::GraphManagerPtr graph = qvstream::GraphManager::CreateInstance();
  qvvob::VOBFileReaderPtr reader;
  PacketCIDCheckerPtr checker;  // null in frame requests
  PacketPTSGetterPtr video_branch, audio_branch;
  PacketCarryPtr audio_carry;  // null for sound that is not cut into frames
  FirstIPDistancePtr first;
  GopStorePtr gop;  // null in frame requests
  qvvideo::VideoSourcePtr video;
  qvmpeg::MpegVideoDecoderPtr decoder;  // null in forced 24p
  VideoFieldAdjusterPtr adjuster;
  CaptionSourcePtr captions;  // null in frame requests
  qvpcm::IlvPcmSourcePtr audio;
};

// How far a cell's graph takes its pictures: decoded, only parsed (enough to say where they
// start), or not at all (the reader then drops their packets).
enum class Pictures { kDecoded, kParsed, kNone };

// Builds the cell's graph; `audio` (0, 0, 0) for none. With `checked` the packets pass the
// stream checker and the coded pictures a GOP store holding `store`; `captions` adds the
// caption branch.
CellGraph BuildCell(const CConfig& config, const CellEntry& cell, const qvmpeg::CID& audio,
                    bool checked, GopUnitsPtr store, bool captions = false,
                    Pictures pictures = Pictures::kDecoded) {
  CellGraph g;
  qvstream::GraphManager& graph = *g.graph;
  g.reader = config.CreateReader(graph, cell.selection);
  if (!g.reader)
    throw qverror::InvalidStreamException("A cell of the title is missing from its IFO file.",
                                          "src\\vob_instance", 380);
  qvmpeg::MpegPacketSplitterPtr splitter;
  if (checked) {
    g.checker = config.BuildPacketChecker(graph, g.reader);
    splitter = config.BuildSplitter(graph, g.checker);
    if (pictures != Pictures::kNone) g.checker->AddStream(kVideo);
  } else {
    splitter = config.BuildUncheckedSplitter(graph, g.reader);
  }
  if (pictures != Pictures::kNone) {
    g.video_branch = config.BuildStreamBranch(graph, splitter, kVideo);
    VideoTeePtr tee = config.BuildVideoParser(graph, g.video_branch);
    g.first = config.BuildFirstIPDistance(graph, tee);
    if (pictures == Pictures::kDecoded) {
      qvmpeg::MpegVideoSourcePtr coded = g.first;
      if (checked) {
        g.gop = GopStore::CreateInstance();
        g.gop->Connect(g.first);
        g.gop->SetStore(std::move(store));
        graph.Register(g.gop);
        coded = g.gop;
      }
      g.video = config.BuildVideoDecoder(graph, coded, &g.adjuster, &g.decoder);
      if (captions) g.captions = config.BuildCaptionBranch(graph, tee);
    }
  }
  if (audio.GetStreamId() != 0) {
    if (g.checker) g.checker->AddStream(audio);
    g.audio_branch = config.BuildStreamBranch(graph, splitter, audio);
    qvmpeg::MpegPacketSourcePtr packets = g.audio_branch;
    if (checked && (CConfig::IsAc3Audio(audio) || CConfig::IsMpegAudio(audio))) {
      g.audio_carry = PacketCarry::CreateInstance();
      g.audio_carry->Connect(g.audio_branch);
      graph.Register(g.audio_carry);
      packets = g.audio_carry;
    }
    g.audio = config.BuildAudioSource(graph, packets, audio);
  }
  return g;
}

// Where the cell's pictures start: the first video time less the B pictures that open the
// cell (they are shown before the first I picture).
struct PictureStart {
  int64_t first_pts = 0;  // of the first coded picture
  int32_t lead_fields = 0;
  bool closed = false;
  int64_t Display(int64_t frame) const { return first_pts - int64_t{lead_fields} * frame / 2; }
  // The first picture a decoder shows when it starts here with nothing before.
  int64_t FirstShown(int64_t frame) const { return closed ? Display(frame) : first_pts; }
};

PictureStart ReadStart(CellGraph& g, int64_t frame) {
  g.graph->Activate(g.video_branch);
  g.graph->Activate(g.first);
  PictureStart p;
  p.first_pts = g.video_branch->GetPTS();
  p.lead_fields = g.first->GetDistance();
  p.closed = g.first->StartsClosedGop();
  // The navigation time is when the unit's first picture is shown, before the B pictures
  // that open it.
  if (g.video_branch->UsedLeadTime()) p.first_pts += int64_t{p.lead_fields} * frame / 2;
  return p;
}

// When the cell's first VOB unit starts to be shown, from its navigation pack; -1 when it
// cannot be read. It places the cell's first pictures when their packets carry no time.
int64_t CellNavigationTime(const CConfig& config, const CellEntry& cell) {
  qvstream::GraphManagerPtr graph = qvstream::GraphManager::CreateInstance();
  try {
    qvvob::VOBFileReaderPtr reader = config.CreateReader(*graph, cell.selection);
    if (!reader) return -1;
    graph->Activate(reader);
    qvstream::ContinuousBufferUnitPtr unit = reader->NextTypedUnit();
    const int64_t t = unit ? NavigationStartTime(unit->GetBuffer(), unit->GetSize()) : -1;
    graph->Inactivate();
    return t;
  } catch (...) {
    graph->Inactivate();
    return -1;
  }
}

// The cell's own start, read by a graph of its own (for a cell entered by a seek).
PictureStart ProbeCellStart(const CConfig& config, const CellEntry& cell) {
  CellGraph g =
      BuildCell(config, cell, qvmpeg::CID(0, 0, 0), false, nullptr, false, Pictures::kParsed);
  g.video_branch->SetLeadTime(CellNavigationTime(config, cell));
  PictureStart p;
  try {
    p = ReadStart(g, config.GetFrameDuration());
  } catch (...) {
    g.graph->Inactivate();
    throw;
  }
  g.graph->Inactivate();
  return p;
}

// Positions the reader `offset` into the cell: at the last VOB unit that starts at least three
// frames before it, by the units' time stamps (when they are used and can be read), else by
// the units' share of the cell. Either way the frames to drop come from the first picture's
// own time after the seek.
void SeekInto(const qvvob::VOBFileReaderPtr& reader, int64_t offset, bool by_timestamp) {
  if (!by_timestamp || !reader->SeekTimeByTimestamp(offset, nullptr, 3)) reader->SeekTime(offset);
}

// The last GOP of the cell before `cell` in its program chain, for a delivery that begins
// with a cell whose first pictures refer to it; null when there is none or it cannot be read.
GopUnitsPtr LastGopBefore(const CConfig& config, const CellEntry& cell, int64_t* frames) {
  *frames = 0;
  if (cell.selection.cell <= 1) return nullptr;
  qvvob::CellSelection before = cell.selection;
  before.cell -= 1;
  qvstream::GraphManagerPtr graph = qvstream::GraphManager::CreateInstance();
  try {
    qvvob::VOBFileReaderPtr reader = config.CreateReader(*graph, before);
    if (!reader) return nullptr;
    qvmpeg::MpegPacketSplitterPtr splitter = config.BuildUncheckedSplitter(*graph, reader);
    PacketPTSGetterPtr branch = config.BuildStreamBranch(*graph, splitter, kVideo);
    FirstIPDistancePtr first =
        config.BuildFirstIPDistance(*graph, config.BuildVideoParser(*graph, branch));
    GopStorePtr gop = GopStore::CreateInstance();
    gop->Connect(first);
    graph->Register(gop);
    graph->Activate(reader);
    // A second before the cell's end holds its last GOP start.
    if (!reader->SeekTimeByTimestamp(reader->GetDuration(), nullptr, 30))
      reader->SeekTime(reader->GetDuration() * 9 / 10);
    graph->Activate();
    while (gop->GetNextUnit()) {
    }
    *frames = gop->GetDecodableFrameCount();
    GopUnitsPtr store = gop->GetStore();
    graph->Inactivate();
    return store;
  } catch (...) {
    graph->Inactivate();
    *frames = 0;
    return nullptr;
  }
}

int64_t RoundDiv(int64_t a, int64_t b) {
  return a >= 0 ? (a + b / 2) / b : -((-a + b / 2) / b);
}

}  // namespace

void CSrcVOBInstance::WorkerThread() {
  std::vector<CellEntry> cells;
  int64_t frame = 0, total = 0;
  // The delivered frame grid: the title's own, or film's when its pulldown is undone, where
  // every 5 frames of the title are 4.
  int64_t out_frame = 0;
  bool film = false;
  bool has_audio = false;
  // A stream no target takes is neither demultiplexed nor decoded.
  const bool pictures = StreamEnabled(0);
  bool by_timestamp = true;
  int64_t rate = 48000;
  {
    std::lock_guard<std::mutex> lock(config_mutex_);
    cells = config_->GetCellList();
    by_timestamp = config_->UseTimestamp();
    frame = config_->GetFrameDuration();
    out_frame = config_->GetOutputFrameDuration();
    film = config_->UseForce24p();
    total = config_->GetSelectionDuration();
    has_audio = config_->HasAudio() && StreamEnabled(1);
    rate = config_->GetAudioSampleRate();
  }
  const int64_t start = std::clamp<int64_t>(InPoint(), 0, total);
  int64_t end = OutPoint() >= start && OutPoint() < total ? OutPoint() : total;
  // With neither stream taken there is nothing to read.
  if (!pictures && !has_audio) end = start;
  int result = 0;
  int64_t running = 0;
  size_t i = 0;
  while (i < cells.size() && running + cells[i].duration <= start) running += cells[i++].duration;
  // The last GOP of the cell before, for the decoder of the next, and the frames of it the
  // decoder shows again.
  GopUnitsPtr store;
  int64_t carried = 0;
  bool replaying = false;
  // The last sound packet of the cell before, and where the pictures of the next cell should
  // start on its clock.
  qvmpeg::MpegPacketUnitPtr audio_tail;
  qvmpeg::CID audio_tail_id;
  int64_t expected_start = -1;
  int64_t audio_out = 0;  // sample frames of sound delivered
  // Film: where the next picture goes. A cell of film holds a whole number of pictures but
  // its playback time is whole frames of the title, up to half a frame more where it ends
  // inside the 3:2 cadence; the pictures follow each other instead of the cells' times.
  int64_t film_at = 0;
  // The sound of a cut cell from where its data ended to `until` (sample frames), read from
  // the data of the cell after it, which begin with it; silence where they hold none.
  // `clock_end`: the cut cell's end on its clock; `at`: where the next cell's pictures would
  // go on the output.
  auto sound_after = [&](const CellEntry& next, const qvmpeg::CID& audio_id,
                         const qvmpeg::MpegPacketUnitPtr& carried, int64_t clock_end, int64_t at,
                         int64_t until) {
    last_cell_ = true;
    CellGraph t;
    PictureStart next_start;
    try {
      std::lock_guard<std::mutex> lock(config_mutex_);
      const std::vector<qvmpeg::CID> present = config_->ListCellStreams(next.selection);
      if (std::find(present.begin(), present.end(), audio_id) != present.end()) {
        next_start = ProbeCellStart(*config_, next);
        t = BuildCell(*config_, next, audio_id, true, nullptr, false, Pictures::kNone);
      }
    } catch (...) {
      t = CellGraph();
    }
    if (!t.audio) {
      std::lock_guard<std::mutex> lock(config_mutex_);
      t.audio = config_->BuildAudioSource(
          *t.graph, nullptr, qvmpeg::CID(0, 0, 0),
          uint64_t(std::max<int64_t>(0, until - audio_out) * kOneSecond / rate) + 1);
    }
    if (!t.audio) return;
    AudioTargetPtr target = new AudioTarget;
    target->Connect(t.audio);
    t.graph->Register(target);
    try {
      int64_t skip = 0, lead = 0;
      if (t.audio_branch) {
        if (t.audio_carry && carried && (carried->GetPtsDtsFlags() & 2) &&
            std::abs(next_start.Display(frame) - clock_end) <= frame)
          t.audio_carry->SetCarried(carried);
        t.graph->Activate(t.audio_branch);
        const int64_t first = t.audio_carry && t.audio_carry->GetCarried()
                                  ? t.audio_carry->GetCarried()->GetPTS()
                                  : t.audio_branch->GetPTS();
        const int64_t from = RoundDiv((at + first - next_start.Display(frame)) * rate, kOneSecond);
        if (from > audio_out)
          lead = from - audio_out;
        else
          skip = audio_out - from;
      }
      target->SetLastSegment(false);
      target->SetOutputOffset(audio_out * kOneSecond / rate);
      target->SetLength(std::max<int64_t>(0, until - audio_out) * kOneSecond / rate + 1);
      tpiimport::Puller puller(this);
      puller.AddTarget(target, 1);
      t.graph->Activate();
      target->SkipSamples(skip);
      target->SetLeadSilence(lead);
      puller.Start();
      puller.Stop();
      audio_out += target->GetSamples();
    } catch (...) {
      t.graph->Inactivate();
      throw;
    }
    t.graph->Inactivate();
  };
  for (; i < cells.size() && running < end && !stopped_.load(); ++i) {
    const CellEntry& cell = cells[i];
    bool last = running + cell.duration >= end || i + 1 == cells.size();
    CellGraph g;
    try {
      qvmpeg::CID audio_id(0, 0, 0);
      {
        std::lock_guard<std::mutex> lock(config_mutex_);
        if (has_audio) {
          audio_id = config_->GetAudioStreamId(cell.selection.program_chain);
          // A cell without the stream is delivered with silence.
          const std::vector<qvmpeg::CID> present = config_->ListCellStreams(cell.selection);
          if (std::find(present.begin(), present.end(), audio_id) == present.end())
            audio_id = qvmpeg::CID(0, 0, 0);
        }
        // The decoder is given a store only when it holds pictures.
        replaying = store && !store->empty();
        if (!replaying) carried = 0;
        g = BuildCell(*config_, cell, audio_id, true, std::move(store), !film,
                      pictures ? Pictures::kDecoded : Pictures::kNone);
      }
      store.reset();
      // Without a sound it can decode the cell plays silence of the offered format, as long as
      // the cell; a cell cut short by a missing file ends its sound with its data instead.
      if (has_audio && !g.audio && !g.reader->HasMissingFiles()) {
        std::lock_guard<std::mutex> lock(config_mutex_);
        g.audio = config_->BuildAudioSource(*g.graph, nullptr, qvmpeg::CID(0, 0, 0),
                                            uint64_t(cell.duration));
      }
      if (g.reader->HasMissingFiles()) {
        last = true;
        // The title is cut short where its files end; the user is told, not left to find out.
        if (CTPIPlugin* plugin = CTPIPlugin::Get()) {
          const std::string text = platform::Format(
              "Files of the title are missing and were skipped: the title ends early, in its "
              "cell %d.",
              int(i) + 1);
          plugin->Notify(TPI_HOST_WARNING, reinterpret_cast<uintptr_t>(text.c_str()));
        }
      }
      // A range that ends inside the title leaves the sound of its last moments in the data of
      // the cell after it: the streams end once that sound is read.
      std::optional<CellEntry> after;
      if (last && has_audio && g.audio_branch && !g.reader->HasMissingFiles()) {
        std::lock_guard<std::mutex> lock(config_mutex_);
        after = config_->CellAfter(cell);
      }
      last_cell_ = last && !after;
      int64_t length = cell.duration;
      if (running + length > end) length = end - running;
      const int64_t into = running < start ? start - running : 0;
      const int64_t position = film ? film_at : running < start ? 0 : running - start;
      length -= into;
      if (into == 0 && pictures) {
        std::lock_guard<std::mutex> lock(config_mutex_);
        g.video_branch->SetLeadTime(CellNavigationTime(*config_, cell));
      }

      tpiimport::Puller puller(this);
      VideoTargetPtr video;
      if (pictures) {
        video = new VideoTarget;
        video->Connect(g.video);
        video->ConnectCaptions(g.captions, g.adjuster);
        // Film ends each cell with its last picture; a cell's time is rounded to whole frames
        // of the title, so one before the last may hold a picture more than its time says.
        video->SetLength(film && !last ? length + out_frame : length);
        video->SetFrameDuration(out_frame);
        video->SetLastSegment(last);
        video->SetEndWithSource(g.reader->HasMissingFiles() || film);
        g.graph->Register(video);
      }
      AudioTargetPtr audio;
      if (has_audio) {
        audio = new AudioTarget;
        audio->Connect(g.audio);
        audio->SetLength(length);
        audio->SetLastSegment(last);
        g.graph->Register(audio);
      }

      // The picture shown first and the frames to drop (or, negative, to stand in for) to
      // reach the first frame of the range.
      PictureStart cell_start;
      // The sound alone still starts where the cell's pictures would: a graph of their
      // packets alone says where.
      if (into > 0 || !pictures) {
        {
          std::lock_guard<std::mutex> lock(config_mutex_);
          cell_start = ProbeCellStart(*config_, cell);
        }
        if (into > 0) {
          g.graph->Activate(g.reader);
          SeekInto(g.reader, into, by_timestamp);
        }
      }
      const PictureStart here = pictures ? ReadStart(g, frame) : cell_start;
      if (into == 0) cell_start = here;
      const int64_t wanted = cell_start.Display(frame) + into;
      // A delivery that begins at a cell's first pictures, B pictures of an open GOP that
      // refer to the cell before, gives its decoder that cell's last GOP first.
      if (pictures && !replaying && !here.closed && here.lead_fields > 0 &&
          here.first_pts == cell_start.first_pts) {
        std::lock_guard<std::mutex> lock(config_mutex_);
        GopUnitsPtr before = LastGopBefore(*config_, cell, &carried);
        replaying = before && !before->empty();
        if (replaying) g.gop->SetStore(std::move(before));
      }
      // With a replayed GOP the decoder shows its decodable frames, then every picture of
      // the cell; without one it drops the B pictures of an open GOP it starts with.
      int64_t skip = replaying ? carried + RoundDiv(wanted - here.Display(frame), frame)
                               : RoundDiv(wanted - here.FirstShown(frame), frame);
      if (film) {
        skip = skip >= 0 ? (4 * skip + 2) / 5 : -((4 * -skip + 2) / 5);
        carried = (4 * carried + 2) / 5;
      }
      // The sound runs on one sample time line across the cells: a cell's sound starts where
      // its time stamps place it against its first picture, the overlap with the sound
      // already delivered dropped and a gap filled with silence. A cell's data ends before
      // its sound does (the sound is multiplexed behind the pictures), so a cell that has a
      // next one ends with its data and leaves the rest to the next cell, whose data begins
      // with it; the last cell, and a cell without the sound, are filled with silence to
      // their end.
      int64_t audio_skip = 0, audio_lead = 0;
      const int64_t cell_end = RoundDiv((position + length) * rate, kOneSecond);
      int64_t audio_end = cell_end;
      if (audio) {
        bool with_source = g.reader->HasMissingFiles();
        if (g.audio_branch) {
          // The sound packet the cell before ended with goes first when the clock runs on
          // from that cell and it carries a time.
          if (g.audio_carry && audio_tail && audio_tail_id == audio_id &&
              (audio_tail->GetPtsDtsFlags() & 2) && std::abs(wanted - expected_start) <= frame)
            g.audio_carry->SetCarried(audio_tail);
          g.graph->Activate(g.audio_branch);
          const int64_t first = g.audio_carry && g.audio_carry->GetCarried()
                                    ? g.audio_carry->GetCarried()->GetPTS()
                                    : g.audio_branch->GetPTS();
          const int64_t at = RoundDiv((position + first - wanted) * rate, kOneSecond);
          if (at > audio_out)
            audio_lead = at - audio_out;
          else
            audio_skip = audio_out - at;
          if (!last) {
            audio_end = cell_end + rate;
            with_source = true;
          } else if (after) {
            with_source = true;
          }
        }
        audio->SetLastSegment(with_source);
        audio->SetOutputOffset(audio_out * kOneSecond / rate);
        audio->SetLength(std::max<int64_t>(0, audio_end - audio_out) * kOneSecond / rate + 1);
      }
      if (video) {
        video->SetOutputOffset(position);
        puller.AddTarget(video, 0);
        // Frames are decoded into host samples of the format the puller gave the target.
        if (g.decoder) g.decoder->SetPictureStore(video->MakePictureStore());
      }
      if (audio) puller.AddTarget(audio, 1);
      g.graph->Activate();
      if (video && skip > 0) video->SkipFrames(skip, replaying ? std::min(skip, carried) : 0);
      if (video && skip < 0) video->RepeatFirstFrame(-skip);
      if (audio) {
        audio->SkipSamples(audio_skip);
        audio->SetLeadSilence(audio_lead);
      }
      puller.Start();
      puller.Stop();
      if (audio) audio_out += audio->GetSamples();
      if (film) film_at += video ? video->GetDelivered() : length;
      audio_tail = g.audio_carry ? g.audio_carry->GetLast() : nullptr;
      audio_tail_id = audio_id;
      expected_start = wanted + length;
      if (g.gop && !last && !stopped_.load()) {
        // The store must end with the cell's last picture, even one the cell's length left
        // out, for the next cell's decoder.
        while (g.gop->GetNextUnit()) {
        }
        carried = g.gop->GetDecodableFrameCount();
        store = g.gop->GetStore();
      }
      g.graph->Inactivate();
      if (after && !stopped_.load() && audio_out < cell_end)
        sound_after(*after, audio_id, audio_tail, wanted - into + cell.duration,
                    position + cell.duration - into, cell_end);
    } catch (const qverror::StreamTooShortException& e) {
      if (g.graph) g.graph->Inactivate();
      store.reset();
      carried = 0;
      if (cell.duration > kOneSecond) {
        result = Translate(e);
        break;
      }
      if (last) break;
      end -= cell.duration;
      continue;
    } catch (const std::exception& e) {
      if (g.graph) g.graph->Inactivate();
      result = Translate(e);
      break;
    } catch (...) {
      if (g.graph) g.graph->Inactivate();
      result = 2;
      break;
    }
    running += cell.duration;
    if (last) break;
  }
  if (result != 0 && pictures && video_delivered_.load() == 0) DeliverBlackFrame();
  // Each stream gets one end notice per delivery: at the natural end of the last cell, or
  // here after a stop, an error, or a last cell that ended early.
  SendEnd(0);
  SendEnd(1);
  if (result != 0) SendStatus(TPI_STATUS_ERROR, result);
  // The run is over either way: after an error the final status follows it, as the
  // framework's own delivery does, so whoever waits for the end is not left waiting.
  SendStatus(TPI_STATUS_FINISHED, 0);
}

// --- frame requests

int CSrcVOBInstance::OnGetFrame(TPISample** out, int64_t t) {
  if (!out) return 2;
  *out = nullptr;
  CellGraph g;
  try {
    int64_t into = 0, frame = 0, out_frame = 0;
    bool film = false, by_timestamp = true;
    PictureStart cell_start;
    CellEntry cell;
    {
      std::lock_guard<std::mutex> lock(config_mutex_);
      if (!config_ || t < 0 || t >= config_->GetSelectionDuration()) return 2;
      const std::vector<CellEntry> cells = config_->GetCellList();
      int64_t running = 0;
      size_t i = 0;
      while (i < cells.size() && running + cells[i].duration <= t) running += cells[i++].duration;
      if (i == cells.size()) return 2;
      into = t - running;
      frame = config_->GetFrameDuration();
      out_frame = config_->GetOutputFrameDuration();
      film = config_->UseForce24p();
      by_timestamp = config_->UseTimestamp();
      cell = cells[i];
      if (into > 0) cell_start = ProbeCellStart(*config_, cell);
      g = BuildCell(*config_, cell, qvmpeg::CID(0, 0, 0), true, nullptr);
      if (into == 0) g.video_branch->SetLeadTime(CellNavigationTime(*config_, cell));
    }
    if (OnGetCurrentOutputFormat(0, &preview_video_) != 0) return 2;
    VideoTargetPtr video(new VideoTarget);
    video->Connect(g.video);
    video->SetLength(INT64_MAX / 2);
    video->SetFrameDuration(out_frame);
    video->SetFormat(&preview_video_);
    g.graph->Register(video);
    if (into > 0) {
      g.graph->Activate(g.reader);
      SeekInto(g.reader, into, by_timestamp);
    }
    const PictureStart here = ReadStart(g, frame);
    if (into == 0) cell_start = here;
    const int64_t wanted = cell_start.Display(frame) + into;
    // The B pictures that open a cell are decoded after the last GOP of the cell before.
    int64_t carried = 0;
    bool replaying = false;
    if (!here.closed && here.lead_fields > 0 && here.first_pts == cell_start.first_pts) {
      std::lock_guard<std::mutex> lock(config_mutex_);
      GopUnitsPtr before = LastGopBefore(*config_, cell, &carried);
      replaying = before && !before->empty();
      if (replaying) g.gop->SetStore(std::move(before));
    }
    int64_t skip = replaying ? carried + RoundDiv(wanted - here.Display(frame), frame)
                             : RoundDiv(wanted - here.FirstShown(frame), frame);
    if (film && skip > 0) skip = (4 * skip + 2) / 5;
    g.graph->Activate();
    if (skip > 0) video->SkipFrames(skip);
    const bool ok = video->NextSample(out, true);
    g.graph->Inactivate();
    if (!ok) {
      if (*out)
        if (CTPIPlugin* p = CTPIPlugin::Get()) p->ReleaseSample(out);
      *out = nullptr;
      return 2;
    }
    return 0;
  } catch (const std::exception&) {
    if (g.graph) g.graph->Inactivate();
    if (*out)
      if (CTPIPlugin* p = CTPIPlugin::Get()) p->ReleaseSample(out);
    *out = nullptr;
    return 2;
  }
}

// --- preview

struct CPlayer::Cell {
  CellGraph g;
  VideoTargetPtr video;
  AudioTargetPtr audio;
};

CPlayer::CPlayer(CSrcVOBInstance* instance, const TPIStreamFormat* video,
                 const TPIStreamFormat* audio, std::unique_ptr<vntsrc302::SoundSink> sink)
    : HostSamplePlayer(video, audio, std::move(sink)),
      instance_(instance),
      video_format_(const_cast<TPIStreamFormat*>(video)),
      audio_format_(const_cast<TPIStreamFormat*>(audio)) {
  // At the title's end the page is told, and plays again from its in point.
  ReportEnd(true);
}

CPlayer::~CPlayer() {
  Close();
  std::lock_guard<std::mutex> lock(graph_lock_);
  DropCell();
}

void CPlayer::DropCell() {
  if (cell_ && cell_->g.graph) cell_->g.graph->Inactivate();
  cell_.reset();
}

void CPlayer::ActivateGraph() {
  std::vector<CellEntry> cells;
  {
    std::lock_guard<std::mutex> config(instance_->config_mutex_);
    if (instance_->config_) cells = instance_->config_->GetCellList();
  }
  std::lock_guard<std::mutex> lock(graph_lock_);
  cells_ = std::move(cells);
}

void CPlayer::InactivateGraph() {
  std::lock_guard<std::mutex> lock(graph_lock_);
  DropCell();
}

void CPlayer::SeekGraph(int64_t position) {
  std::lock_guard<std::mutex> lock(graph_lock_);
  SeekLocked(position);
}

void CPlayer::SeekLocked(int64_t p) {
  DropCell();
  if (cells_.empty() || !video_format_) return;
  auto cell = std::make_unique<Cell>();
  CellGraph& g = cell->g;
  int64_t frame = 0, out_frame = 0, into = 0, rate = 0;
  bool film = false, by_timestamp = true;
  PictureStart cell_start;
  size_t c = 0;
  {
    std::lock_guard<std::mutex> config(instance_->config_mutex_);
    const CConfig* cfg = instance_->config_.get();
    if (!cfg) return;
    frame = cfg->GetFrameDuration();
    out_frame = cfg->GetOutputFrameDuration();
    film = cfg->UseForce24p();
    by_timestamp = cfg->UseTimestamp();
    rate = cfg->GetAudioSampleRate();
    // The position on the selection: from 0 to the start of its last frame.
    int64_t total = 0;
    for (const CellEntry& e : cells_) total += e.duration;
    p = std::clamp<int64_t>(p, 0, std::max<int64_t>(0, total - out_frame));
    int64_t start = 0;
    while (c + 1 < cells_.size() && start + cells_[c].duration <= p) start += cells_[c++].duration;
    into = p - start;
    const CellEntry& e = cells_[c];
    qvmpeg::CID audio(0, 0, 0);
    if (audio_format_) {
      audio = cfg->GetAudioStreamId(e.selection.program_chain);
      const std::vector<qvmpeg::CID> present = cfg->ListCellStreams(e.selection);
      if (std::find(present.begin(), present.end(), audio) == present.end())
        audio = qvmpeg::CID(0, 0, 0);
    }
    if (into > 0) cell_start = ProbeCellStart(*cfg, e);
    g = BuildCell(*cfg, e, audio, true, nullptr);
    if (audio_format_ && !g.audio)
      g.audio =
          cfg->BuildAudioSource(*g.graph, nullptr, qvmpeg::CID(0, 0, 0), uint64_t(e.duration));
    if (into == 0) g.video_branch->SetLeadTime(CellNavigationTime(*cfg, e));
  }
  const CellEntry& e = cells_[c];
  cell->video = new VideoTarget;
  cell->video->Connect(g.video);
  cell->video->SetLength(e.duration - into);
  cell->video->SetFrameDuration(out_frame);
  cell->video->SetFormat(video_format_);
  cell->video->SetOutputOffset(p);
  g.graph->Register(cell->video);
  if (audio_format_ && g.audio) {
    cell->audio = new AudioTarget;
    cell->audio->Connect(g.audio);
    cell->audio->SetLength(e.duration - into);
    cell->audio->SetFormat(audio_format_);
    cell->audio->SetOutputOffset(p);
    g.graph->Register(cell->audio);
  }
  if (into > 0) {
    g.graph->Activate(g.reader);
    SeekInto(g.reader, into, by_timestamp);
  }
  const PictureStart here = ReadStart(g, frame);
  if (into == 0) cell_start = here;
  const int64_t wanted = cell_start.Display(frame) + into;
  int64_t carried = 0;
  bool replaying = false;
  if (!here.closed && here.lead_fields > 0 && here.first_pts == cell_start.first_pts) {
    std::lock_guard<std::mutex> config(instance_->config_mutex_);
    if (instance_->config_) {
      GopUnitsPtr before = LastGopBefore(*instance_->config_, e, &carried);
      replaying = before && !before->empty();
      if (replaying) g.gop->SetStore(std::move(before));
    }
  }
  int64_t skip = replaying ? carried + RoundDiv(wanted - here.Display(frame), frame)
                           : RoundDiv(wanted - here.FirstShown(frame), frame);
  if (film) skip = skip >= 0 ? (4 * skip + 2) / 5 : -((4 * -skip + 2) / 5);
  // The sound from the time of the first picture: samples before it dropped, a late start
  // led in with silence.
  int64_t audio_skip = 0;
  if (cell->audio && g.audio_branch && rate > 0) {
    g.graph->Activate(g.audio_branch);
    audio_skip = RoundDiv((wanted - g.audio_branch->GetPTS()) * rate, kOneSecond);
  }
  g.graph->Activate();
  if (skip > 0) cell->video->SkipFrames(skip, replaying ? std::min(skip, carried) : 0);
  if (skip < 0) cell->video->RepeatFirstFrame(-skip);
  if (cell->audio) {
    if (audio_skip > 0) cell->audio->SkipSamples(audio_skip);
    if (audio_skip < 0) cell->audio->SetLeadSilence(-audio_skip);
  }
  current_ = c;
  cell_ = std::move(cell);
}

bool CPlayer::ReadSample(vntsrc302::PlayerSample* sample, int kind) {
  std::lock_guard<std::mutex> lock(graph_lock_);
  if (!cell_) return false;
  if (kind == 1) return cell_->audio && ReadFrom(cell_->audio.get(), 1, 0, sample);
  if (kind != 0) return false;
  // The cell's pictures run out: the next cell from its start.
  while (!ReadFrom(cell_->video.get(), 0, 0, sample)) {
    if (current_ + 1 >= cells_.size()) return false;
    int64_t next = 0;
    for (size_t i = 0; i <= current_; ++i) next += cells_[i].duration;
    SeekLocked(next);
    if (!cell_) return false;
  }
  return true;
}

int CSrcVOBInstance::PreviewOpen(uintptr_t window, void* record) {
  auto* hook = static_cast<TPIPreviewHook*>(record);
  if (!config_) return 2;
  if (!player_) {
    if (OnGetCurrentOutputFormat(0, &player_video_) != 0) return 2;
    bool audio = false;
    {
      std::lock_guard<std::mutex> lock(config_mutex_);
      audio = config_->HasAudio();
    }
    // Host sound buffers of one second.
    audio = audio && OnGetCurrentOutputFormat(1, &player_audio_) == 0;
    if (audio) {
      player_audio_.audio.sample_count = player_audio_.audio.sample_rate;
      player_audio_.audio.flags |= TPI_AF_SAMPLE_COUNT;
    }
    preview_host_ = hook ? hook->host : nullptr;
    preview_window_ =
        std::make_unique<vntsrc302::HostPreviewWindow>(window, preview_host_, &player_video_.video);
    player_ = std::make_unique<CPlayer>(this, &player_video_, audio ? &player_audio_ : nullptr,
                                        std::make_unique<vntsrc302::AlsaSoundSink>());
    player_->Open(preview_window_.get());
  }
  if (hook) {
    // The instance is the context: a player closed since leaves the hook answering 1.
    hook->proc = &CSrcVOBInstance::OnPreviewMessage;
    hook->context = reinterpret_cast<uintptr_t>(this);
  }
  player_->Seek(preview_position_);
  return 0;
}

intptr_t CSrcVOBInstance::OnPreviewMessage(uint32_t message, uintptr_t wparam, intptr_t lparam,
                                           uintptr_t instance) {
  auto* self = reinterpret_cast<CSrcVOBInstance*>(instance);
  if (!self || !self->player_) return 1;
  return CPlayer::OnWindowMessage(
      message, wparam, lparam,
      reinterpret_cast<uintptr_t>(static_cast<vntsrc302::HostSamplePlayer*>(self->player_.get())));
}

int CSrcVOBInstance::PreviewSetWindow(uintptr_t window) {
  if (!player_) return 2;
  auto next =
      std::make_unique<vntsrc302::HostPreviewWindow>(window, preview_host_, &player_video_.video);
  player_->SetWindow(next.get());
  preview_window_ = std::move(next);
  return 0;
}

int CSrcVOBInstance::PreviewShowFrame(const int64_t* time) {
  if (!player_ || !time) return 2;
  preview_position_ = *time;
  player_->Play(*time);
  return 0;
}

int CSrcVOBInstance::PreviewStop(int64_t* position) {
  if (!player_) return 2;
  preview_position_ = player_->Stop();
  if (position) *position = preview_position_;
  return 0;
}

int CSrcVOBInstance::PreviewSeek(const int64_t* time) {
  if (!player_ || !time) return 2;
  preview_position_ = *time;
  player_->Seek(*time);
  return 0;
}

int CSrcVOBInstance::PreviewGetPosition(int64_t* position) {
  if (!player_ || !position) return 2;
  preview_position_ = player_->GetPosition();
  *position = preview_position_;
  return 0;
}

int CSrcVOBInstance::PreviewClose() {
  if (player_) {
    player_->Close();
    player_.reset();
  }
  preview_window_.reset();
  return 0;
}

}  // namespace vntsvob
