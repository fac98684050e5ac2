// The source instance: format answers, open, source and stream information, delivery runs and
// frame requests.
#include "vntsrc302/src302_instance.h"

#include <algorithm>
#include <cstdio>
#include <cstring>
#include <string>

#include "platform/resources.h"
#include "platform/strings.h"
#include "qverror/exceptions.h"
#include "qvtimecode/timecode.h"
#include "tpi/plugin.h"
#include "vntsrc302/alsa_sound_sink.h"
#include "vntsrc302/library_errors.h"

namespace vntsrc302 {

namespace {

uint32_t FieldOrderCode(int32_t frame_mode) {
  return frame_mode == 0 ? 3 : frame_mode == 1 ? 2 : 1;
}

}  // namespace

CSrc302Instance::CSrc302Instance() : CTPIBaseSrcInstance(false), global_(CTPIPlugin::Get()) {
  RegisterLibraryErrors();
  video_format_.kind = -1;
  audio_format_.kind = -1;
  preview_video_.kind = -1;
  preview_audio_.kind = -1;
}

CSrc302Instance::~CSrc302Instance() {
  // A delivery the engine did not stop must not outlive the graph it pulls.
  StopDelivery();
  PreviewClose();
  preview_ = PreviewGraph{};
  record_ = DeliveryRecord{};
}

void CSrc302Instance::BeforeDestroy() {
  StopDelivery();
  PreviewClose();
  CTPIBaseSrcInstance::BeforeDestroy();
}

std::string CSrc302Instance::CodecPath(const char* module) const {
  CTPIPlugin* plugin = CTPIPlugin::Get();
  char dir[TPI_MAX_PATH] = {};
  if (!plugin || !plugin->GetConfigString(TPI_CFGCHAR_PLUGINDIR, dir, sizeof dir)) return "";
  dir[sizeof dir - 1] = 0;
  std::string path(dir);
  if (path.empty()) return "";
  if (path.back() != '\\' && path.back() != '/') path += '/';
  return path + module;
}

int CSrc302Instance::Translate(const std::exception& e) {
  const int code = error_.SetFromException(e);
  // The table's text for a stream the library gave up on names no cause; the reader's or the
  // time-stamp adjuster's own words say which stream failed and why.
  constexpr int kStreamFailed = 0x4000B;
  constexpr uint32_t kTextWithCause = 4103;
  const auto* stream = dynamic_cast<const qverror::RuntimeException*>(&e);
  // A 302M packet size that follows no picture rate: the parameter table's words name a field,
  // not what is wrong with the sound.
  constexpr int kStreamParam = 0x40006;
  constexpr uint32_t kPacketNotAPicture = 4104;
  int size = 0, bits = 0, channels = 0;
  if (code == kStreamParam && stream && stream->GetText1() == "audio_packet_size" &&
      std::sscanf(stream->GetMessage().c_str(),
                  "failed to get video frame mode for smpte302m. audio_packet_size = %d, sample "
                  "bits = %d, channels = %d",
                  &size, &bits, &channels) == 3 &&
      size >= 0 && channels > 0 && (bits + 4) * channels / 8 > 0) {
    error_.Format(kPacketNotAPicture, {std::to_string(size / ((bits + 4) * channels / 8)),
                                       std::to_string(channels), std::to_string(bits)});
    return code;
  }
  if (code == kStreamFailed && stream && !stream->GetMessage().empty()) {
    const std::string text = error_.TextUtf8();
    if (text.find(stream->GetMessage()) == std::string::npos)
      error_.Format(kTextWithCause, {text, stream->GetMessage()});
  }
  return code;
}

// --- formats

int CSrc302Instance::OnGetOutputFormat(int kind, int index, TPIStreamFormat* f) {
  if (index != 0 || !f || !config_) return 2;
  if (kind == 0) {
    if (!config_->HasVideo()) return 2;
    const FrameDuration fd = config_->GetFrameDuration();
    if (fd.Den() == 0 || fd.Num() / fd.Den() == 0) return 2;
    f->Init(0);
    f->video.flags |= TPI_VF_FRAME_DURATION;
    f->video.duration = fd;
    // The record is packed: its fields are filled through aligned copies.
    int32_t w = 0, h = 0, area[4] = {};
    config_->GetFrameSize(&w, &h);
    f->video.width = w;
    f->video.height = h;
    f->video.flags |= TPI_VF_SIZE;
    config_->GetActiveRect(area);
    std::memcpy(f->video.area, area, sizeof area);
    f->video.flags |= TPI_VF_AREA;
    f->video.SetPixelType(TPI_PIXEL_YUY2);
    int32_t aspect[2];
    config_->GetPixelAspect(aspect);
    f->video.SetPixelAspect(aspect[0], aspect[1]);
    const int32_t m = config_->GetFrameMode();
    if (m >= 0 && m <= 2) {
      f->video.field_order = FieldOrderCode(m);
      f->video.flags |= TPI_VF_FIELD_ORDER;
    }
    return 0;
  }
  if (kind == 1) {
    if (!config_->HasAudio()) return 2;
    f->Init(1);
    f->audio.sample_type = uint32_t(config_->GetAudioSampleType());
    f->audio.flags |= TPI_AF_SAMPLE_TYPE;
    const int32_t ch = config_->GetAudioChannels();
    f->audio.SetChannels(DefaultSpeakerMask(uint32_t(ch)), uint32_t(ch));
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

bool CSrc302Instance::VideoFormatMatches(const TPIStreamFormat& f) const {
  int32_t w, h;
  config_->GetFrameSize(&w, &h);
  FrameDuration mine = config_->GetFrameDuration();
  FrameDuration theirs = f.video.duration;
  const uint32_t order = FieldOrderCode(config_->GetFrameMode());
  // Planar 4:2:2 or 4:2:0 (asked by a host that scales the pictures) comes straight from the
  // decoder for interlaced pictures decoded field by field; the paths that rework decoded lines
  // (inverse telecine, the server archives' VBI correction) stay packed.
  const ProgramStreamPtr scan = config_->GetScan();
  const bool planar =
      (f.video.pixel_type == TPI_PIXEL_I422 || f.video.pixel_type == TPI_PIXEL_I420) &&
      (order == 1 || order == 2) && !config_->IsForce24p() && !(scan && scan->IsServerArchive());
  return (f.video.pixel_type == TPI_PIXEL_YUY2 || planar) && mine.Equals(theirs) &&
         f.video.width == w && f.video.height == h && f.video.field_order == order;
}

bool CSrc302Instance::AudioFormatMatches(const TPIStreamFormat& f) const {
  return f.audio.sample_type == 1 && int32_t(f.audio.channels) == config_->GetAudioChannels() &&
         int32_t(f.audio.sample_rate) == config_->GetAudioSampleRate() &&
         int32_t(f.audio.bits_per_sample) == config_->GetAudioBitsPerSample();
}

int CSrc302Instance::OnSetOutputFormat(TPIStreamFormat* f) {
  if (!f || !config_) return 2;
  if (f->kind == 0 && config_->HasVideo() && VideoFormatMatches(*f)) {
    video_format_ = *f;
    return 0;
  }
  if (f->kind == 1 && config_->HasAudio() && AudioFormatMatches(*f)) {
    audio_format_ = *f;
    return 0;
  }
  return 2;
}

// The format the host set, where it set one: samples are made in it (the graph's picture
// store too), so a frame copied into a sample of the offered format would be misread.
int CSrc302Instance::OnGetCurrentOutputFormat(int kind, TPIStreamFormat* f) {
  const TPIStreamFormat& set = kind == 0 ? video_format_ : audio_format_;
  if (f && (kind == 0 || kind == 1) && set.kind == kind) {
    *f = set;
    return 0;
  }
  return OnGetOutputFormat(kind, 0, f);
}

int CSrc302Instance::OnReset() {
  video_format_.kind = -1;
  audio_format_.kind = -1;
  return 0;
}

int CSrc302Instance::Reserved14(uintptr_t out) {
  if (out) *reinterpret_cast<uint32_t*>(out) = 0;
  return 0;
}

int CSrc302Instance::OnGetErrorInfo(int code, TPIErrorInfo* record) {
  if (code < TPI_ERROR_FIRST) return 2;
  error_.GetErrorInfo(code, record);
  return 0;
}

// --- configuration

int CSrc302Instance::OnConfigChanged(TPIConfigItem* item) {
  if (!config_) return TPI_CONFIG_UNCHANGED;
  config_->NotifyPanes(item, 8);
  return config_->GetResult();
}

int CSrc302Instance::GetConfigList(TPIConfigList** out) {
  if (!out) return 2;
  *out = &Config();
  return 0;
}

int CSrc302Instance::OnApplyConfig() {
  if (config_) {
    config_->NotifyPanes(nullptr, 2);
    config_->NotifyPanes(nullptr, 8);
  }
  return 0;
}

int CSrc302Instance::OnCancelConfig() {
  if (config_) config_->NotifyPanes(nullptr, 4);
  return 0;
}

// --- open and information

int CSrc302Instance::OnOpenSource(const char* path) {
  try {
    SendProgress(0);
    source_path_ = path ? path : "";
    StopDelivery();
    ReleasePreviewGraph();
    record_ = DeliveryRecord{};
    Config().Clear();
    config_ = std::make_unique<CConfig>(this);
    config_->Initialize(&Config(), path);
    SendProgress(255);
    return 0;
  } catch (const std::exception& e) {
    // A file that is not 302M material answers 2, so the engine tries its other importer.
    if (config_ && config_->WasRefused()) return 2;
    // Anything else fails the open with its text, so the operator learns what is wrong.
    if (dynamic_cast<const qverror::RuntimeException*>(&e)) return Translate(e);
    return Translate(qverror::InvalidStreamException(e.what(), "src\\302Instance", 0));
  }
}

int CSrc302Instance::OnGetSourceInfo(TPISourceInfo* info) {
  if (!info) return 2;
  if (config_ && config_->HasVideo()) {
    ProgramStreamPtr scan = config_->GetScan();
    qvtimecode::TimeCodeUnitPtr unit =
        scan ? scan->GetVideoTimeCode(uint16_t(config_->GetProgramNumber()), config_->GetVideoCID())
             : nullptr;
    if (unit) {
      FrameDuration fd = config_->GetFrameDuration();
      auto is = [&fd](int64_t n, int64_t d) {
        FrameDuration o;
        o.Clear();
        o.Set(n, d);
        return fd.Equals(o);
      };
      int kind = -1;
      if (is(2702700, 3))
        kind = 3;
      else if (is(27000000, 25))
        kind = 2;
      else if (is(27000000, 24) || is(27027000, 24))
        kind = 1;
      if (kind >= 0) {
        int64_t n = qvtimecode::GetUnitNumberOfFrames(*unit, kind, false);
        const int64_t num = fd.Num(), den = fd.Den();
        const int64_t in = InPoint() < 0 ? 0 : InPoint();
        if (num != 0) n += (in * den + num / 2) / num;
        int h = 0, m = 0, s = 0, f = 0;
        qvtimecode::GetTimeCode(kind, n, unit->IsDropFrame(), &h, &m, &s, &f);
        TPITimeCode tc{};
        tc.hours = uint16_t(h);
        tc.minutes = uint16_t(m);
        tc.seconds = uint16_t(s);
        tc.frames = uint16_t(f);
        tc.flags = unit->IsDropFrame() ? TPITimeCode::kDropFrame : 0;
        info->start_time_code = tc;
      }
    }
  }
  std::snprintf(info->file_name, sizeof info->file_name, "%s", source_path_.c_str());
  info->valid |= 0x1F;
  info->flags |= 0xC0u << 16;
  info->duration = config_ ? config_->GetDuration() : 0;
  return 0;
}

int CSrc302Instance::OnGetStreamInfo(int index, TPIStreamInfo* info) {
  if (!info) return 2;
  info->duration = config_ ? config_->GetDuration() : 0;
  char name[64] = {};
  platform::resources::LoadStringA(CTPIPlugin::ModuleHandle(), 4102, name, sizeof name);
  std::snprintf(info->name, sizeof info->name, "%s", name);
  if (index == 0 && config_ && config_->HasVideo()) return 0;
  if (index == 1 && config_ && config_->HasAudio()) return 0;
  return 2;
}

int CSrc302Instance::OnSetStatusCallback(TPIHostStatusFn fn, uintptr_t context) {
  notify_ctx_ = context;
  notify_fn_ = fn;
  return 0;
}

int CSrc302Instance::OnSetSampleCallback(TPIHostSampleFn fn, uintptr_t context) {
  deliver_ctx_ = context;
  deliver_fn_ = fn;
  return 0;
}

// --- delivery

bool CSrc302Instance::DeliverUnit(TPISample* sample) {
  TPIHostSampleFn fn = deliver_fn_.load();
  if (stopped_.load() || !fn) return false;
  fn(sample, deliver_ctx_.load());
  return true;
}

void CSrc302Instance::StreamEnded(int kind) {
  if (TPIHostStatusFn fn = notify_fn_.load()) fn(TPI_STATUS_STREAM_END, kind, notify_ctx_.load());
}

void CSrc302Instance::StopDelivery() {
  stopped_ = true;
  if (delivery_.joinable()) delivery_.join();
}

int CSrc302Instance::OnStart(uint32_t* start_record) {
  // A run that is still going is stopped before the graph is replaced under it.
  StopDelivery();
  stopped_ = false;
  if (start_record) start_record[1] = 2;
  return BuildDeliveryGraph();
}

int CSrc302Instance::BuildDeliveryGraph() {
  if (!config_) return 2;
  try {
    const int64_t in = InPoint() < 0 ? 0 : InPoint();
    int64_t out = OutPoint();
    if (config_->GetDuration() == 0 && out == 0) out = -1;
    record_.graph = qvstream::GraphManager::CreateInstance();
    record_.puller = std::make_shared<tpiimport::Puller>(this);
    // A stream the engine turned off gets no branch, so the reader neither demultiplexes nor
    // decodes it; with both off there is nothing to read and the run just finishes.
    const bool sound = config_->HasAudio() && StreamEnabled(1);
    const bool pictures = config_->HasVideo() && StreamEnabled(0);
    // The out point is a picture's own time, as the in point is (the in/out page counts
    // frames from the first picture); the reader and the sound count on the file's clocks,
    // which start with its earliest stream and may lead the pictures by seconds.
    const int64_t file_out =
        out >= 0 && pictures
            ? out + std::max<int64_t>(0, config_->VideoOrigin(config_->GetVideoCID()))
            : out;
    qvmpegrd::MpegReaderPtr reader;
    if (sound || pictures) reader = config_->BuildReader(*record_.graph, in, file_out);
    if (sound) {
      tpiimport::AudioTargetPtr target = config_->BuildAudioGraph(
          *record_.graph, reader, &audio_format_, in, file_out, &record_.audio_counters, false);
      if (target)
        record_.puller->AddTarget(target, 1);
      else if (TPIHostStatusFn fn = notify_fn_.load())
        fn(TPI_STATUS_STREAM_END, 1, notify_ctx_.load());
    }
    if (pictures) {
      VideoTargetPtr target =
          config_->BuildVideoGraph(*record_.graph, reader, &video_format_, in, out);
      record_.puller->AddTarget(target, 0);
      for (const AudioInOutCounterPtr& c : record_.audio_counters)
        c->FollowPictures(target->GetCounter());
    }
    delivery_ = std::thread([this] { DeliveryThread(); });
    return 0;
  } catch (const std::exception& e) {
    if (record_.graph) record_.graph->Inactivate();
    return Translate(e);
  } catch (...) {
    if (record_.graph) record_.graph->Inactivate();
    return 2;
  }
}

void CSrc302Instance::DeliveryThread() {
  TPIHostStatusFn fn = notify_fn_.load();
  const uintptr_t ctx = notify_ctx_.load();
  int error = 0;
  try {
    record_.graph->Activate();
    record_.puller->Start();
    record_.puller->Stop();
  } catch (const std::exception& e) {
    error = Translate(e);
  } catch (...) {
    error = 2;
  }
  ReportConcealedSound();
  if (error && fn) fn(TPI_STATUS_ERROR, error, ctx);
  record_.graph->Inactivate();
  // The run is over either way; after an error the final status follows it, as the framework's
  // own delivery does, so whoever waits for the end is not left waiting.
  if (fn) fn(TPI_STATUS_FINISHED, 0, ctx);
}

void CSrc302Instance::ReportConcealedSound() {
  uint64_t concealed = 0;
  int64_t first = -1;
  for (const auto& c : record_.audio_counters) {
    concealed += c->GetConcealedCount();
    const int64_t t = c->GetFirstConcealedTime();
    if (t >= 0 && (first < 0 || t < first)) first = t;
  }
  CTPIPlugin* plugin = CTPIPlugin::Get();
  if (concealed == 0 || !plugin) return;
  const double at = double(std::max<int64_t>(first, 0)) / 27000000.0;
  const std::string text =
      concealed == 1
          ? platform::Format("1 damaged sound packet was replaced by silence, at %.2f s.", at)
          : platform::Format(
                "%llu damaged sound packets were replaced by silence, the first at %.2f s.",
                static_cast<unsigned long long>(concealed), at);
  plugin->Notify(TPI_HOST_WARNING, reinterpret_cast<uintptr_t>(text.c_str()));
}

int CSrc302Instance::OnStop(int) {
  stopped_ = true;
  if (!delivery_.joinable()) return 2;
  delivery_.join();
  return 0;
}

// --- frame requests

bool CSrc302Instance::ReleasePreviewGraph() {
  // The player plays this graph: it closes first.
  PreviewClose();
  if (preview_.graph) {
    preview_.graph->Inactivate();
    preview_.graph->Clear();
  }
  preview_ = PreviewGraph{};
  return true;
}

int CSrc302Instance::BuildPreviewGraph() {
  if (preview_.graph) return 0;
  if (!config_) return 2;
  try {
    preview_.graph = qvstream::GraphManager::CreateInstance();
    preview_.reader = config_->BuildReader(*preview_.graph, 0, -1);
    if (config_->HasAudio() && OnGetOutputFormat(1, 0, &preview_audio_) == 0) {
      preview_audio_.audio.sample_count = preview_audio_.audio.sample_rate;
      preview_audio_.audio.flags |= TPI_AF_SAMPLE_COUNT;
      // Only the first stream plays here, so the format takes that stream's channels.
      std::vector<qvmpeg::CID> cids;
      config_->GetAudioCIDs(cids);
      ProgramStreamPtr scan = config_->GetScan();
      if (!cids.empty() && scan)
        if (qvpcm::PcmInfoPtr pcm =
                scan->GetAudioPcmInfo(uint16_t(config_->GetProgramNumber()), cids.front())) {
          const uint32_t ch = uint32_t(pcm->GetChannels());
          preview_audio_.audio.SetChannels(DefaultSpeakerMask(ch), ch);
        }
      preview_.audio_target = config_->BuildAudioGraph(
          *preview_.graph, preview_.reader, &preview_audio_, 0, -1, &preview_.audio_counters, true);
    }
    if (config_->HasVideo() && OnGetOutputFormat(0, 0, &preview_video_) == 0) {
      VideoInOutCounterPtr counter;
      qvvideo::VideoSourcePtr filter =
          config_->BuildPreviewVideo(*preview_.graph, preview_.reader, 0, -1, &counter);
      preview_.video_counter = counter;
      preview_.video_target = new VideoTarget(config_.get(), counter);
      preview_.video_target->SetFormat(&preview_video_);
      preview_.video_target->Connect(filter);
      preview_.graph->Register(preview_.video_target);
    }
    return 0;
  } catch (const std::exception& e) {
    const int code = Translate(e);
    ReleasePreviewGraph();
    return code;
  } catch (...) {
    ReleasePreviewGraph();
    return 2;
  }
}

int CSrc302Instance::OnGetFrame(TPISample** out, int64_t t) {
  if (!out) return 2;
  *out = nullptr;
  int result = 2;
  if (BuildPreviewGraph() == 0 && preview_.video_target) {
    try {
      preview_.graph->Inactivate();
      preview_.reader->SetInPoint(t);
      preview_.reader->SetOutPoint(-1);
      preview_.video_counter->SetInPoint(t);
      preview_.video_counter->SetOutPoint(-1);
      for (auto& c : preview_.audio_counters) {
        c->SetInPoint(t);
        c->SetOutPoint(-1);
      }
      preview_.graph->Activate();
      result = preview_.video_target->NextSample(out, true) ? 0 : 2;
      preview_.graph->Inactivate();
    } catch (const std::exception& e) {
      result = Translate(e);
      preview_.graph->Inactivate();
    } catch (...) {
      result = 2;
      preview_.graph->Inactivate();
    }
  }
  if (result == 0) return 0;
  CTPIPlugin* plugin = CTPIPlugin::Get();
  if (*out && plugin) plugin->ReleaseSample(out);
  *out = nullptr;
  if (preview_video_.kind != 0 && OnGetOutputFormat(0, 0, &preview_video_) != 0) return 2;
  if (!plugin || !plugin->AllocateSample(&preview_video_, out) || !*out) return 2;
  // The pair 0, 128 per pixel: the picture a failed request answers.
  if (TPISampleBuffer* b = (*out)->GetBuffer(); b && b->data)
    for (int32_t y = 0; y < b->height; ++y) {
      uint8_t* row = b->data + int64_t(y) * b->stride;
      for (int32_t x = 0; x < b->width; ++x) {
        row[2 * x] = 0x00;
        row[2 * x + 1] = 0x80;
      }
    }
  (*out)->start = t;
  return 0;
}

int CSrc302Instance::PreviewOpen(uintptr_t window, void* record) {
  auto* hook = static_cast<TPIPreviewHook*>(record);
  if (!player_) {
    if (const int r = BuildPreviewGraph()) return r;
    const bool video = preview_.video_target && preview_video_.kind == 0;
    const bool audio = preview_.audio_target && preview_audio_.kind == 1;
    if (!video && !audio) return 2;
    preview_host_ = hook ? hook->host : nullptr;
    preview_window_ = std::make_unique<HostPreviewWindow>(window, preview_host_,
                                                          video ? &preview_video_.video : nullptr);
    player_ = std::make_unique<CPlayer>(preview_, video ? &preview_video_ : nullptr,
                                        audio ? &preview_audio_ : nullptr,
                                        std::make_unique<AlsaSoundSink>());
    player_->Open(preview_window_.get());
  }
  if (hook) {
    // The instance is the context: a player closed when the graph goes (a new file, changed
    // settings) leaves the host's hook answering 1 instead of reaching a freed player.
    hook->proc = &CSrc302Instance::OnPreviewMessage;
    hook->context = reinterpret_cast<uintptr_t>(this);
  }
  player_->Seek(0);
  return 0;
}

intptr_t CSrc302Instance::OnPreviewMessage(uint32_t message, uintptr_t wparam, intptr_t lparam,
                                           uintptr_t instance) {
  auto* self = reinterpret_cast<CSrc302Instance*>(instance);
  if (!self || !self->player_) return 1;
  return CPlayer::OnWindowMessage(
      message, wparam, lparam,
      reinterpret_cast<uintptr_t>(static_cast<HostSamplePlayer*>(self->player_.get())));
}

int CSrc302Instance::PreviewSetWindow(uintptr_t window) {
  if (!player_) return 2;
  auto next = std::make_unique<HostPreviewWindow>(
      window, preview_host_, preview_video_.kind == 0 ? &preview_video_.video : nullptr);
  player_->SetWindow(next.get());
  // The player no longer reaches the old adaptor once SetWindow has returned.
  preview_window_ = std::move(next);
  return 0;
}

int CSrc302Instance::PreviewShowFrame(const int64_t* time) {
  if (!player_ || !time) return 2;
  player_->Play(*time);
  return 0;
}

int CSrc302Instance::PreviewStop(int64_t* position) {
  if (!player_) return 2;
  const int64_t p = player_->Stop();
  if (position) *position = p;
  return 0;
}

int CSrc302Instance::PreviewSeek(const int64_t* time) {
  if (!player_ || !time) return 2;
  player_->Seek(*time);
  return 0;
}

int CSrc302Instance::PreviewGetPosition(int64_t* position) {
  if (!player_ || !position) return 2;
  *position = player_->GetPosition();
  return 0;
}

int CSrc302Instance::PreviewClose() {
  if (player_) {
    player_->Close();
    player_.reset();
  }
  preview_window_.reset();
  return 0;
}

}  // namespace vntsrc302
