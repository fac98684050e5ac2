// The encode job: one element graph for the output format, one puller thread per sink, and
// the first failure of any of them reported to the engine once, as a result code.
#include <fcntl.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <boost/shared_ptr.hpp>
#include <cerrno>
#include <cstring>
#include <filesystem>
#include <thread>
#include <utility>
#include <vector>

#include "dst_dvd.h"
#include "dvd_param_objects.h"
#include "platform/cpu.h"
#include "platform/output_lock.h"
#include "platform/registry.h"
#include "platform/shared_memory.h"
#include "platform/strings.h"
#include "qvdolby/ac3_encoder.h"
#include "qvdolby/pro_ac3_encoder.h"
#include "qvencselector/mpeg_video_encoder_selector.h"
#include "qverror/exceptions.h"
#include "qvgridenc/exceptions.h"
#include "qvgridenc/logger.h"
#include "qvmpeg/ac3.h"
#include "qvmpeg/cid.h"
#include "qvmpeg/mpeg_audio.h"
#include "qvmpeg/mpeg_audio_encoder.h"
#include "qvmpeg/mpeg_ps_muxer.h"
#include "qvmpeg/mpeg_video.h"
#include "qvmpeg/vob_pcm_encoder.h"
#include "qvmpeg/xqempeg_abi.h"
#include "qvpcm/coder_delay.h"
#include "qvpcm/pcm_conversions.h"
#include "qvpcm/pcm_to_ilv_pcm.h"
#include "qvpcm/unit_size_arranger.h"
#include "qvpcm/wave_file_writer.h"
#include "qvstream/file_writer.h"
#include "qvutil/exception_store.h"
#if defined(VNTDSTDVD_HAVE_VOB_BUILDER)
#include "qvmpeg/vob_builder.h"
#endif

namespace {

const char kModule[] = "plugins\\VNTDSTDVD\\src\\encode_job.cpp";

// Pulls one sink to its end on a thread of its own; the failure that ended it is kept.
class Puller {
 public:
  explicit Puller(qvstream::ElementPtr sink) : sink_(std::move(sink)) {}
  ~Puller() { Join(); }
  void Start() {
    thread_ = std::thread([this] { Proc(); });
  }
  void Join() {
    if (thread_.joinable()) thread_.join();
  }
  void Rethrow() const { error_.RethrowIfSet(); }

 private:
  void Proc() {
    auto* source = dynamic_cast<qvstream::MediaSource*>(sink_.get());
    if (!source) return;
    error_.Capture(
        [&] {
          while (source->GetNextUnit()) {
          }
        },
        "[Puller::Proc] Fatal Error");
  }

  qvstream::ElementPtr sink_;
  std::thread thread_;
  qvutil::ExceptionStore error_;
};

class EarlierMpegAudioUnit : public qvmpeg::MpegAudioUnit {
 public:
  EarlierMpegAudioUnit(qvmpeg::MpegAudioUnitPtr unit, int64_t by)
      : unit_(std::move(unit)), by_(by) {}
  uint8_t* GetBuffer() const override { return unit_->GetBuffer(); }
  uint32_t GetSize() const override { return unit_->GetSize(); }
  int GetTimeFlags() const override { return unit_->GetTimeFlags(); }
  int64_t GetPTS() const override { return unit_->GetPTS() - by_; }
  int64_t GetDTS() const override { return unit_->GetDTS() - by_; }
  int64_t GetPTT() const override { return unit_->GetPTT(); }
  boost::intrusive_ptr<qvmpeg::MpegAudioInfo> GetInfo() const override { return unit_->GetInfo(); }
  int GetSamplesPerFrame() const override { return unit_->GetSamplesPerFrame(); }

 private:
  qvmpeg::MpegAudioUnitPtr unit_;
  int64_t by_;
};

// An element that hands its MPEG source's units on one by one, each through Pass.
template <class Source>
class UnitStage : public Source {
 public:
  void Connect(const boost::intrusive_ptr<Source>& source) { source_ = source; }
  void GetSources(std::vector<qvstream::ElementPtr>& sources) override {
    if (source_) sources.push_back(source_);
  }
  void Activate() override {}
  void Inactivate() override {}
  void GetInfo(boost::intrusive_ptr<qvmpeg::MpegElmInfo>& info) override {
    info.reset();
    if (source_) source_->GetInfo(info);
  }
  void NextUnit(boost::intrusive_ptr<qvstream::MediaUnit>& out) override {
    out.reset();
    auto unit = source_ ? source_->NextTypedUnit() : nullptr;
    if (unit) out = Pass(unit);
  }

 protected:
  using UnitPtr = decltype(std::declval<Source&>().NextTypedUnit());
  virtual boost::intrusive_ptr<qvstream::MediaUnit> Pass(const UnitPtr& unit) = 0;

 private:
  boost::intrusive_ptr<Source> source_;
};

// Moves the timed frames of the coder earlier by its delay: the sound decodes on its pictures
// and none of it is dropped.
class CoderDelayRemover : public UnitStage<qvmpeg::MpegAudioSource> {
 public:
  explicit CoderDelayRemover(int64_t samples) : samples_(samples) {}

 private:
  boost::intrusive_ptr<qvstream::MediaUnit> Pass(const UnitPtr& unit) override {
    const boost::intrusive_ptr<qvmpeg::MpegAudioInfo> info = unit->GetInfo();
    const int64_t rate = info ? info->GetSampleRate() : 0;
    if (rate <= 0) return unit;
    return new EarlierMpegAudioUnit(unit, samples_ * 27000000 / rate);
  }
  int64_t samples_;
};

// Counts the coded pictures' bytes and displayed fields on their way to the output, so the job
// can tell when the pictures took more than the set rate.
class VideoRateMeter : public UnitStage<qvmpeg::MpegVideoSource> {
 public:
  explicit VideoRateMeter(std::shared_ptr<CDstDVD::VideoCount> count) : count_(std::move(count)) {}

 private:
  boost::intrusive_ptr<qvstream::MediaUnit> Pass(const UnitPtr& unit) override {
    count_->bytes += unit->GetSize();
    count_->fields += unit->GetDisplayFieldCount();
    return unit;
  }
  std::shared_ptr<CDstDVD::VideoCount> count_;
};

}  // namespace

// The run's outputs are written under hidden temporary names beside their final ones and put in
// place only when the whole run succeeded, so an earlier good result survives a run that fails
// or is stopped, and nothing half-made looks finished. A lock file beside the main output keeps
// a second run off the same names while this one writes.
class OutputPlacement {
 public:
  ~OutputPlacement() {
    Discard();
    Unlock();
  }

  // False when another run holds the lock.
  bool Lock(const std::string& main) {
    namespace fs = std::filesystem;
    const fs::path final(main);
    std::error_code ec;
    fs::create_directories(final.parent_path(), ec);
    const platform::OutputLock::Result r = lock_.Take(main);
    if (r == platform::OutputLock::kNoFile)
      throw qverror::FileIOException(
          main,
          platform::Format("[CDstDVD::EncodeJobProc] the output %s cannot be written: %s",
                           main.c_str(), std::strerror(errno)),
          kModule, __LINE__);
    return r == platform::OutputLock::kTaken;
  }

  // The temporary name to write instead of final.
  std::string Add(const std::string& final) {
    namespace fs = std::filesystem;
    const fs::path f(final);
    const std::string partial =
        (f.parent_path() / ("." + f.filename().string() + ".partial")).string();
    // A set folder left by a run that was killed goes; a file is truncated when it is opened.
    std::error_code ec;
    if (fs::is_directory(fs::symlink_status(partial, ec))) fs::remove_all(partial, ec);
    outputs_.push_back({partial, final});
    return partial;
  }

  // Every output to its final name; an earlier result there is replaced only now.
  void Commit() {
    namespace fs = std::filesystem;
    for (const auto& [partial, final] : outputs_) {
      std::error_code ec;
      if (fs::is_directory(partial, ec)) {
        const fs::path f(final);
        const fs::path old = f.parent_path() / ("." + f.filename().string() + ".old");
        fs::remove_all(old, ec);
        const bool had = fs::exists(f, ec);
        if (had && ::rename(final.c_str(), old.c_str()) != 0) Fail(final);
        if (::rename(partial.c_str(), final.c_str()) != 0) {
          const int e = errno;
          if (had) ::rename(old.c_str(), final.c_str());
          errno = e;
          Fail(final);
        }
        fs::remove_all(old, ec);
      } else if (::rename(partial.c_str(), final.c_str()) != 0) {
        Fail(final);
      }
    }
    outputs_.clear();
  }

  // What this run began goes away.
  void Discard() {
    for (const auto& output : outputs_) {
      std::error_code ec;
      std::filesystem::remove_all(output.first, ec);
    }
    outputs_.clear();
  }

 private:
  [[noreturn]] static void Fail(const std::string& final) {
    throw qverror::FileIOException(
        final,
        platform::Format("[CDstDVD::EncodeJobProc] the finished output cannot be put in place "
                         "as %s: %s",
                         final.c_str(), std::strerror(errno)),
        kModule, __LINE__);
  }
  void Unlock() { lock_.Release(); }

  std::vector<std::pair<std::string, std::string>> outputs_;
  platform::OutputLock lock_;
};

constexpr int kMostGridEncoders = 4;
// The free memory above which the grid's manager adds worker processes (384 MiB).
constexpr uint32_t kWorkerMemoryThreshold = 0x18000000;

// How many grid encoders of each kind a run starts. By default the grid codes its segments on
// worker processes, as many as the free memory allows (grown and shrunk by the grid's own
// manager). Their pictures and sections live in /dev/shm: where that has less room than the
// manager's threshold (a container's small one, say), the segments are coded side by side on
// slots in this process instead, one fewer than the cores (the decode and scale that feed them
// take one), at most four. On one core there is one encoder. The machine tree's values (our own)
// choose otherwise: "dynamic_encoders" 0 for the slots, 1 for the workers whatever the room, or
// "local_encoders" and "worker_encoders" for fixed counts of slots, workers or both.
static void ChooseGridEncoders(qvencselector::EncoderManager& manager) {
  namespace reg = platform::registry;
  const char* const key = "SOFTWARE\\Veltrane\\Transvue 3\\Grid";
  const auto local = reg::GetDword(reg::Root::LocalMachine, key, "local_encoders");
  const auto workers = reg::GetDword(reg::Root::LocalMachine, key, "worker_encoders");
  const auto dynamic = reg::GetDword(reg::Root::LocalMachine, key, "dynamic_encoders");
  auto count = [](uint32_t v) { return static_cast<int32_t>(std::min<uint32_t>(v, 64)); };
  const int cores = platform::AllowedCores();
  if (workers) {
    manager.UseStaticNbOfEncoders(count(*workers));
    if (local) manager.AddLocalEncoders(count(*local));
  } else if (local) {
    manager.UseStaticNbOfLocalEncoders(count(*local));
  } else if (cores <= 1) {
    manager.UseStaticNbOfEncoders(1);
  } else if (const uint64_t room = platform::SharedMemoryRoom().value_or(0);
             dynamic ? *dynamic != 0 : room > kWorkerMemoryThreshold) {
    manager.UseDynamicNbOfEncodersByAvailableMem(kWorkerMemoryThreshold);
  } else {
    if (!dynamic)
      qvgridenc::detail::Logger::GetInstance()->Write(
          1, platform::Format("[CDstDVD::EncodeJobProc] /dev/shm has %llu MB free, less than the "
                              "worker processes need: the segments are coded in this process",
                              static_cast<unsigned long long>(room >> 20)));
    manager.UseStaticNbOfLocalEncoders(std::clamp(cores - 1, 2, kMostGridEncoders));
  }
}

qvstream::ElementPtr CDstDVD::BuildVideoBranch(qvstream::GraphManagerPtr& graph) {
  // Without an accepted picture format there is nothing to encode from.
  if (!video_accepted_)
    throw qverror::StreamComponentNotFoundException(
        "Video", "[CDstDVD::BuildVideoBranch] the DVD output needs a video input.", kModule,
        __LINE__);
  auto source = qvtransvue::TransvueVideoSource::CreateInstance(this, video_format_);
  bridge_ends_.push_back([source] { return source->EndResult(); });
  auto manager = qvencselector::EncoderManager::CreateInstance();
  ChooseGridEncoders(*manager);
  // Worker processes read the pictures where the engine makes them, in shared memory, instead
  // of a copy of each.
  qvtransvue::UseSharedPictures(
      manager->IsDynamic() ||
      (!manager->UsesLocalEncoders() &&
       manager->GetStaticNbOfEncoders() + manager->GetAddedLocalEncoders() > 1));
  auto selector = qvencselector::MpegVideoEncoderSelector::CreateInstance(
      GetCodecPath("xqempeg3.dll"), GetCodecPath("outproc.exe"),
      new vntdstdvd::DVDVideoParam(params_), manager);
  auto timer = qvmpeg::MpegVideoTimer::CreateInstance();
  video_count_ = std::make_shared<VideoCount>();
  boost::intrusive_ptr<VideoRateMeter> meter = new VideoRateMeter(video_count_);
  graph->Register(source);
  graph->Register(selector);
  graph->Register(timer);
  graph->Register(meter);
  selector->Connect(source);
  timer->Connect(selector);
  meter->Connect(timer);
  return meter;
}

// A constant-rate stream holds at most the set rate over its pictures' time plus one decoder
// buffer. Pictures too busy for the rate (noise, heavy grain) come out larger even at the
// coarsest quantiser; the output is kept, but the log says it may not play on a DVD player.
void CDstDVD::WarnOfVideoOverRate() {
  if (!video_count_) return;
  const uint64_t bytes = video_count_->bytes, fields = video_count_->fields;
  const DVDFraction rate = video_config_->GetFrameRate();
  if (fields == 0 || rate.num <= 0 || rate.den <= 0) return;
  const double seconds = fields * double(rate.den) / (2.0 * rate.num);
  const double set = video_config_->GetBitRate();
  const double held = bytes * 8.0 - video_config_->GetVbvBufferSize() * 8.0;
  if (set <= 0 || held <= set * seconds * 1.1) return;
  const std::string text = platform::Format(
      "The pictures were too busy to hold the set video bit rate of %lld kbit/s: the video came "
      "out at %lld kbit/s, and the stream may not play on DVD players.",
      static_cast<long long>(set / 1000), static_cast<long long>(bytes * 8.0 / seconds / 1000));
  if (CTPIPlugin* plugin = CTPIPlugin::Get())
    plugin->Notify(TPI_HOST_WARNING, reinterpret_cast<uintptr_t>(text.c_str()));
}

qvtransvue::TransvueAudioSourcePtr CDstDVD::AudioSource() {
  auto source = qvtransvue::TransvueAudioSource::CreateInstance(this, audio_format_, audio_flag_);
  bridge_ends_.push_back([source] { return source->EndResult(); });
  return source;
}

qvpcm::IlvPcmSourcePtr CDstDVD::CoderInput(qvstream::GraphManagerPtr& graph,
                                           qvpcm::SoundCoder coder, bool cut) {
  auto source = AudioSource();
  graph->Register(source);
  const int32_t delay = qvpcm::CoderDelay(coder);
  if (!cut || delay == 0) return source;
  qvpcm::LeadingSampleCutterPtr cutter = new qvpcm::LeadingSampleCutter(delay);
  graph->Register(cutter);
  cutter->Connect(source);
  return cutter;
}

qvstream::ElementPtr CDstDVD::BuildMpegAudioBranch(qvstream::GraphManagerPtr& graph) {
  // The program stream's frames carry time stamps, moved earlier by the coder's delay; the VOB
  // set's authoring times the frames by their samples and an elementary stream has no time, so
  // there the delay's samples are not coded.
  const bool stamped = mux_config_->GetFormat() == 1;
  auto source = CoderInput(graph, qvpcm::SoundCoder::kMpegLayer2, !stamped);
  auto encoder = qvmpeg::MpegAudioEncoder::CreateInstance(GetCodecPath("xqempeg3.dll"));
  auto timer = qvmpeg::MpegAudioTimer::CreateInstance();
  graph->Register(encoder);
  graph->Register(timer);
  encoder->Connect(source);
  encoder->SetParam(new vntdstdvd::DVDAudioParam(params_));
  timer->Connect(encoder);
  if (!stamped) return timer;
  boost::intrusive_ptr<CoderDelayRemover> earlier =
      new CoderDelayRemover(qvpcm::CoderDelay(qvpcm::SoundCoder::kMpegLayer2));
  graph->Register(earlier);
  earlier->Connect(timer);
  return earlier;
}

qvstream::ElementPtr CDstDVD::BuildVobPcmBranch(qvstream::GraphManagerPtr& graph) {
  auto source = AudioSource();
  qvpcm::SamplePrecisionChangerPtr changer =
      new qvpcm::SamplePrecisionChanger(pcm_config_->GetBitsPerSample());
  auto encoder = qvmpeg::VobPcmEncoder::CreateInstance(GetCodecPath("xqempeg3.dll"));
  graph->Register(source);
  graph->Register(changer);
  graph->Register(encoder);
  changer->Connect(source);
  encoder->Connect(changer);
  return encoder;
}

qvstream::ElementPtr CDstDVD::BuildPcmSourceBranch(qvstream::GraphManagerPtr& graph) {
  auto source = AudioSource();
  graph->Register(source);
  return source;
}

qvstream::ElementPtr CDstDVD::BuildAc3Branch(qvstream::GraphManagerPtr& graph) {
  qvstream::ContinuousBufferSourcePtr last;
  // AC-3 goes into the VOB set and the elementary stream only: the delay is never coded.
  if (global_.IsProAc3EncoderAvailable()) {
    auto source = CoderInput(graph, qvpcm::SoundCoder::kAc3);
    auto arranger = qvpcm::UnitSizeArranger::CreateInstance(1536);
    auto interleaver = qvpcm::PcmToIlvPcm::CreateInstance();
    auto encoder = qvac3professional::AC3Encoder::CreateInstance(GetCodecPath("quoac3enc.dll"),
                                                                 GetCodecPath("tarnenc.dll"));
    boost::intrusive_ptr<qvpcm::EndianConverter> converter = new qvpcm::EndianConverter();
    graph->Register(arranger);
    graph->Register(interleaver);
    graph->Register(encoder);
    graph->Register(converter);
    encoder->SetParam(new ProAc3ParamAdaptor(new vntdstdvd::DVDAc3Param(params_)));
    arranger->Connect(source);
    interleaver->Connect(arranger);
    encoder->Connect(interleaver);
    converter->Connect(encoder);
    last = converter;
  } else if (global_.IsAc3EncoderAvailable()) {
    auto source = CoderInput(graph, qvpcm::SoundCoder::kAc3);
    auto encoder = qvdolby::Ac3Encoder::CreateInstance(GetCodecPath("qvac3e.dll"));
    graph->Register(encoder);
    encoder->SetParam(new vntdstdvd::DVDAc3Param(params_));
    encoder->Connect(source);
    last = encoder;
  }
  // Without an encoder the parser has no source, and activation says so.
  auto parser = qvmpeg::Ac3Parser::CreateInstance();
  graph->Register(parser);
  if (last) parser->Connect(last);
  return parser;
}

// The pictures and the sound together, with the headers and navigation packs the multiplex
// adds, must fit DVD-Video's 10.08 Mbit/s: settings that cannot are refused before anything is
// encoded.
void CDstDVD::CheckRateBudget(int audio) {
  const int64_t video = video_config_->GetBitRate();
  int64_t sound = 0;
  std::string what;
  switch (audio) {
    case 0:
      sound = audio_config_->GetBitRate();
      what = platform::Format("MPEG audio at %d kbit/s", audio_config_->GetBitRate() / 1000);
      break;
    case 1:
      sound = int64_t{pcm_config_->GetSampleRate()} * pcm_config_->GetChannels() *
              pcm_config_->GetBitsPerSample();
      what = platform::Format("%d-channel %d-bit PCM at %d Hz (%lld kbit/s)",
                              pcm_config_->GetChannels(), pcm_config_->GetBitsPerSample(),
                              pcm_config_->GetSampleRate(), static_cast<long long>(sound / 1000));
      break;
    case 2: {
      static const int kRates[] = {32,  40,  48,  56,  64,  80,  96,  112, 128, 160,
                                   192, 224, 256, 320, 384, 448, 512, 576, 640};
      const int code = ac3_config_->GetDataRateCode();
      sound = code >= 0 && code < 19 ? int64_t{kRates[code]} * 1000 : 0;
      what = platform::Format("AC-3 at %lld kbit/s", static_cast<long long>(sound / 1000));
      if (mux_config_->GetFormat() == 0 && sound > 448000)
        Fail(vntdstdvd::kErrSettings,
             platform::Format("%s is above the 448 kbit/s a DVD-Video set carries; choose "
                              "448 kbit/s or less, or the elementary-stream output.",
                              what.c_str()));
      break;
    }
    default:
      what = "no sound";
      break;
  }
  if (video + sound > vntdstdvd::kMaxStreamRate)
    Fail(vntdstdvd::kErrSettings,
         platform::Format("video at %lld kbit/s with %s adds up to %lld kbit/s; with the "
                          "multiplex's headers that is more than DVD-Video's 10.08 Mbit/s. Video "
                          "and sound together may take at most %lld kbit/s: lower the video "
                          "bitrate to %lld kbit/s or less.",
                          static_cast<long long>(video / 1000), what.c_str(),
                          static_cast<long long>((video + sound) / 1000),
                          static_cast<long long>(vntdstdvd::kMaxStreamRate / 1000),
                          static_cast<long long>((vntdstdvd::kMaxStreamRate - sound) / 1000)));
}

void CDstDVD::LockOutputs(OutputPlacement& outputs, const std::string& main) {
  if (!outputs.Lock(main)) Fail(vntdstdvd::kErrInUse, main);
}

void CDstDVD::CheckOutputFolders() {
  namespace fs = std::filesystem;
  std::vector<std::string> names{GetOutputName(0)};
  if (mux_config_->GetFormat() == 2 && audio_output_ >= 0) names.push_back(GetOutputName(1));
  for (const std::string& name : names) {
    // Every output, a VOB set's folder too, is first written beside its final name.
    const fs::path folder = fs::path(name).parent_path();
    std::error_code ec;
    fs::create_directories(folder, ec);
    const std::string probe =
        (folder / platform::Format(".transvue-%d.probe", static_cast<int>(::getpid()))).string();
    const int fd = ::open(probe.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0600);
    if (fd < 0) qvstream::ThrowFileWriteError(folder.string(), "CreateFile()", errno);
    ::close(fd);
    ::unlink(probe.c_str());
  }
}

uint32_t CDstDVD::ErrorCodeOf(const std::exception& e) {
  uint32_t code = static_cast<uint32_t>(error_message_.SetFromException(e));
  // The catch-all texts would lose what went wrong: the failure's own words are kept.
  const auto* rt = dynamic_cast<const qverror::RuntimeException*>(&e);
  if (code == 2 || code == 0x4000B || code == 0x4000C) {
    std::string text = rt ? rt->GetMessage() : std::string(e.what());
    if (!text.empty() && text[0] == '[')
      if (const size_t end = text.find("] "); end != std::string::npos) text.erase(0, end + 2);
    if (const std::string limit = qvgridenc::StorageLimitText(e); !limit.empty()) text = limit;
    std::lock_guard<std::mutex> lock(error_mutex_);
    error_params_[0] = text;
    code = vntdstdvd::kErrJob;
  }
  return code;
}

void CDstDVD::EncodeJobProc() {
  bridge_ends_.clear();
  video_count_.reset();
  // Pictures go back to the engine's own memory once this job's workers are done with them.
  struct SharedPicturesEnd {
    ~SharedPicturesEnd() { qvtransvue::UseSharedPictures(false); }
  } shared_pictures_end;
  OutputPlacement outputs;
  try {
    qvstream::GraphManagerPtr graph = qvstream::GraphManager::CreateInstance();
    std::vector<qvstream::ElementPtr> sinks;
    // A source without sound gives a target without sound, where the format allows one.
    const int audio = StreamEnabled(1) ? mux_config_->GetAudioType() : -1;
    CheckRateBudget(mux_config_->GetFormat() == 1 && audio == 2 ? -1 : audio);
    if (video_config_->GetModeFlags() & qvmpeg::kMveModeGopRateControl)
      Fail(vntdstdvd::kErrSettings,
           "rate control per GOP (constant GOP rate) is not offered by this MPEG-2 encoder; "
           "clear the setting to convert.");
    if (audio < 0 && mux_config_->GetFormat() == 0) Fail(vntdstdvd::kErrNoSound, "");
    switch (mux_config_->GetFormat()) {
      case 0: {
#if defined(VNTDSTDVD_HAVE_VOB_BUILDER)
        auto video = boost::dynamic_pointer_cast<qvmpeg::MpegVideoSource>(BuildVideoBranch(graph));
        auto builder = qvmpeg::VobBuilder::CreateInstance(GetCodecPath("orvex.dll"));
        // A relative project folder is taken under the engine's output folder.
        builder->SetBaseDir(files_.OutputFolder());
        LockOutputs(outputs, GetMainOutputName());
        builder->SetProjectDir(outputs.Add(GetMainOutputName()));
        builder->SetDuration(0);
        graph->Register(builder);
        builder->SetVideoSource(video);
        if (audio == 0)
          builder->SetMpegAudioSource(
              boost::dynamic_pointer_cast<qvmpeg::MpegAudioSource>(BuildMpegAudioBranch(graph)));
        if (audio == 1)
          builder->SetVobPcmSource(
              boost::dynamic_pointer_cast<qvmpeg::VobPcmSource>(BuildVobPcmBranch(graph)));
        if (audio == 2)
          builder->SetAc3Source(
              boost::dynamic_pointer_cast<qvmpeg::Ac3Source>(BuildAc3Branch(graph)));
        sinks.push_back(builder);
        break;
#else
        // The VOB set needs the authoring library's builder element, not part of this build.
        throw qverror::ModuleNotAvailableException(
            "orvex.dll", "[CDstDVD::EncodeJobProc] the DVD VOB set output is not available.",
            kModule, __LINE__);
#endif
      }
      case 1: {
        // A program stream carries MPEG audio or LPCM; AC-3 would be left out without a word.
        if (audio == 2)
          throw qverror::InvalidParameterException(
              "Audio type", "AC-3",
              "[CDstDVD::EncodeJobProc] an MPEG-2 program stream cannot carry AC-3 audio; choose "
              "MPEG audio or PCM, or the VOB set or elementary-stream output.",
              kModule, __LINE__);
        LockOutputs(outputs, GetMainOutputName());
        const std::string out = outputs.Add(GetMainOutputName());
        auto video = boost::dynamic_pointer_cast<qvmpeg::MpegElmSource>(BuildVideoBranch(graph));
        auto muxer = qvmpeg::MpegPSMuxer::CreateInstance(new vntdstdvd::DVDMuxParam(params_),
                                                         GetCodecPath("xqempeg3.dll"));
        graph->Register(muxer);
        muxer->AddStream({0, 0xE0, 0}, video);
        if (audio == 0)
          muxer->AddStream({0, 0xC0, 0}, boost::dynamic_pointer_cast<qvmpeg::MpegElmSource>(
                                             BuildMpegAudioBranch(graph)));
        if (audio == 1)
          muxer->AddStream({0, 0xBD, 0xA0}, boost::dynamic_pointer_cast<qvmpeg::MpegElmSource>(
                                                BuildVobPcmBranch(graph)));
        auto writer = qvstream::FileWriter::CreateInstance();
        graph->Register(writer);
        writer->SetFilename(out);
        writer->Connect(muxer);
        sinks.push_back(writer);
        break;
      }
      case 2: {
        LockOutputs(outputs, GetOutputName(0));
        const std::string video_name = outputs.Add(GetOutputName(0));
        auto video =
            boost::dynamic_pointer_cast<qvstream::ContinuousBufferSource>(BuildVideoBranch(graph));
        auto writer = qvstream::FileWriter::CreateInstance();
        writer->Connect(video);
        writer->SetFilename(video_name);
        graph->Register(writer);
        sinks.push_back(writer);
        if (audio == 1) {
          const std::string name = outputs.Add(GetOutputName(1));
          auto pcm = boost::dynamic_pointer_cast<qvpcm::IlvPcmSource>(BuildPcmSourceBranch(graph));
          auto wave = qvpcm::WaveFileWriter::CreateInstance();
          wave->Connect(pcm);
          wave->SetFilename(name);
          graph->Register(wave);
          sinks.push_back(wave);
        } else if (audio == 0 || audio == 2) {
          const std::string name = outputs.Add(GetOutputName(1));
          auto branch = audio == 2 ? BuildAc3Branch(graph) : BuildMpegAudioBranch(graph);
          auto out = qvstream::FileWriter::CreateInstance();
          out->Connect(boost::dynamic_pointer_cast<qvstream::ContinuousBufferSource>(branch));
          out->SetFilename(name);
          graph->Register(out);
          sinks.push_back(out);
        }
        break;
      }
      default:
        break;
    }
    graph->Activate();
    std::vector<boost::shared_ptr<Puller>> pullers;
    for (const qvstream::ElementPtr& sink : sinks) {
      pullers.push_back(boost::shared_ptr<Puller>(new Puller(sink)));
      pullers.back()->Start();
    }
    for (auto& p : pullers) p->Join();
    graph->Inactivate();
    for (auto& p : pullers) p->Rethrow();
    // A stream the engine ended with an error is cut short: the output is not whole.
    for (const auto& end : bridge_ends_)
      if (const int r = end(); !qvtransvue::IsQuietEnd(r))
        throw qverror::RuntimeException(
            platform::Format("[CDstDVD::EncodeJobProc] the engine ended a stream with error "
                             "0x%05X; the output is incomplete.",
                             static_cast<unsigned>(r)),
            kModule, __LINE__);
    // A stopped run keeps nothing; a whole one replaces what was there.
    if (!cancel_ && !Failed()) {
      outputs.Commit();
      WarnOfVideoOverRate();
    }
  } catch (const vntdstdvd::PluginException& e) {
    ReportError(e.GetCode());
  } catch (const std::exception& e) {
    ReportError(ErrorCodeOf(e));
  } catch (...) {
    ReportError(static_cast<uint32_t>(error_message_.SetFromCurrentException()));
  }
}
