// The encode job: one element graph for the output format, one puller thread per sink, and
// the first failure of any of them reported to the engine once, as a result code.
#include <boost/shared_ptr.hpp>
#include <thread>
#include <vector>

#include "dst_dvd.h"
#include "dvd_param_objects.h"
#include "qvdolby/ac3_encoder.h"
#include "qvdolby/pro_ac3_encoder.h"
#include "qvencselector/mpeg_video_encoder_selector.h"
#include "qverror/exceptions.h"
#include "qvmpeg/ac3.h"
#include "qvmpeg/cid.h"
#include "qvmpeg/mpeg_audio.h"
#include "qvmpeg/mpeg_audio_encoder.h"
#include "qvmpeg/mpeg_ps_muxer.h"
#include "qvmpeg/mpeg_video.h"
#include "qvmpeg/vob_pcm_encoder.h"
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

}  // namespace

qvstream::ElementPtr CDstDVD::BuildVideoBranch(qvstream::GraphManagerPtr& graph) {
  // Without an accepted picture format there is nothing to encode from.
  if (!video_accepted_)
    throw qverror::StreamComponentNotFoundException(
        "Video", "[CDstDVD::BuildVideoBranch] the DVD output needs a video input.", kModule,
        __LINE__);
  auto source = qvtransvue::TransvueVideoSource::CreateInstance(this, video_format_);
  auto manager = qvencselector::EncoderManager::CreateInstance();
  manager->UseDynamicNbOfEncodersByAvailableMem(0x18000000);
  auto selector = qvencselector::MpegVideoEncoderSelector::CreateInstance(
      GetCodecPath("xqempeg3.dll"), GetCodecPath("outproc.exe"),
      new vntdstdvd::DVDVideoParam(params_), manager);
  auto timer = qvmpeg::MpegVideoTimer::CreateInstance();
  graph->Register(source);
  graph->Register(selector);
  graph->Register(timer);
  selector->Connect(source);
  timer->Connect(selector);
  return timer;
}

qvstream::ElementPtr CDstDVD::BuildMpegAudioBranch(qvstream::GraphManagerPtr& graph) {
  auto source = qvtransvue::TransvueAudioSource::CreateInstance(this, audio_format_, audio_flag_);
  auto encoder = qvmpeg::MpegAudioEncoder::CreateInstance(GetCodecPath("xqempeg3.dll"));
  auto timer = qvmpeg::MpegAudioTimer::CreateInstance();
  graph->Register(source);
  graph->Register(encoder);
  graph->Register(timer);
  encoder->Connect(source);
  encoder->SetParam(new vntdstdvd::DVDAudioParam(params_));
  timer->Connect(encoder);
  return timer;
}

qvstream::ElementPtr CDstDVD::BuildVobPcmBranch(qvstream::GraphManagerPtr& graph) {
  auto source = qvtransvue::TransvueAudioSource::CreateInstance(this, audio_format_, audio_flag_);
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
  auto source = qvtransvue::TransvueAudioSource::CreateInstance(this, audio_format_, audio_flag_);
  graph->Register(source);
  return source;
}

qvstream::ElementPtr CDstDVD::BuildAc3Branch(qvstream::GraphManagerPtr& graph) {
  qvstream::ContinuousBufferSourcePtr last;
  if (global_.IsProAc3EncoderAvailable()) {
    auto source = qvtransvue::TransvueAudioSource::CreateInstance(this, audio_format_, audio_flag_);
    auto arranger = qvpcm::UnitSizeArranger::CreateInstance(1536);
    auto interleaver = qvpcm::PcmToIlvPcm::CreateInstance();
    auto encoder = qvac3professional::AC3Encoder::CreateInstance(GetCodecPath("quoac3enc.dll"),
                                                                 GetCodecPath("tarnenc.dll"));
    boost::intrusive_ptr<qvpcm::EndianConverter> converter = new qvpcm::EndianConverter();
    graph->Register(source);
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
    auto source = qvtransvue::TransvueAudioSource::CreateInstance(this, audio_format_, audio_flag_);
    auto encoder = qvdolby::Ac3Encoder::CreateInstance(GetCodecPath("qvac3e.dll"));
    graph->Register(source);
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

void CDstDVD::EncodeJobProc() {
  try {
    qvstream::GraphManagerPtr graph = qvstream::GraphManager::CreateInstance();
    std::vector<qvstream::ElementPtr> sinks;
    const int audio = mux_config_->GetAudioType();
    switch (mux_config_->GetFormat()) {
      case 0: {
#if defined(VNTDSTDVD_HAVE_VOB_BUILDER)
        auto video = boost::dynamic_pointer_cast<qvmpeg::MpegVideoSource>(BuildVideoBranch(graph));
        auto builder = qvmpeg::VobBuilder::CreateInstance(GetCodecPath("orvex.dll"));
        // A relative project folder is taken under the engine's output folder.
        builder->SetBaseDir(files_.Folder());
        builder->SetProjectDir(GetMainOutputName());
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
        const std::string out = GetMainOutputName();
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
        const std::string video_name = GetOutputName(0);
        auto video =
            boost::dynamic_pointer_cast<qvstream::ContinuousBufferSource>(BuildVideoBranch(graph));
        auto writer = qvstream::FileWriter::CreateInstance();
        writer->Connect(video);
        writer->SetFilename(video_name);
        graph->Register(writer);
        sinks.push_back(writer);
        if (audio == 1) {
          const std::string name = GetOutputName(1);
          auto pcm = boost::dynamic_pointer_cast<qvpcm::IlvPcmSource>(BuildPcmSourceBranch(graph));
          auto wave = qvpcm::WaveFileWriter::CreateInstance();
          wave->Connect(pcm);
          wave->SetFilename(name);
          graph->Register(wave);
          sinks.push_back(wave);
        } else if (audio == 0 || audio == 2) {
          const std::string name = GetOutputName(1);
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
  } catch (const vntdstdvd::PluginException& e) {
    ReportError(e.GetCode());
  } catch (const std::exception& e) {
    ReportError(static_cast<uint32_t>(error_message_.SetFromException(e)));
  } catch (...) {
    ReportError(static_cast<uint32_t>(error_message_.SetFromCurrentException()));
  }
}
