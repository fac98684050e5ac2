// The MP3 encoder element: the public face over the private graph feeder -> core -> parser.
// It hands out the parser's frames until the frames cover every input sample; frames the kit
// flushes beyond that are dropped, so the output is as long as the input to the frame.
#include <algorithm>
#include <cstdio>

#include "mp3_audio_encoder_impl.h"
#include "qverror/exceptions.h"

namespace qvmp3 {

MP3AudioEncoderPtr MP3AudioEncoder::CreateInstance() {
  return MP3AudioEncoderPtr(new detail::MP3AudioEncoder);
}

namespace detail {

namespace {
const char kModule[] = "qvmp3\\modules\\MP3AudioEncoder";

std::string Decimal(uint32_t v) {
  char text[16];
  std::snprintf(text, sizeof text, "%d", static_cast<int>(v));
  return text;
}
}  // namespace

void MP3AudioEncoder::PcmFeeder::GetInfo(boost::intrusive_ptr<qvpcm::PcmInfo>& info) {
  info.reset();
  if (source_) source_->GetInfo(info);
}

void MP3AudioEncoder::PcmFeeder::Activate() {
  finished_ = false;
  input_samples_ = 0;
}

void MP3AudioEncoder::PcmFeeder::NextUnit(boost::intrusive_ptr<qvstream::MediaUnit>& unit) {
  unit.reset();
  qvpcm::IlvPcmUnitPtr in = source_ ? source_->NextTypedUnit() : qvpcm::IlvPcmUnitPtr();
  if (!in) {
    finished_ = true;
    return;
  }
  input_samples_ += static_cast<uint64_t>(std::max(in->GetSampleCount(), 0));
  unit = in;
}

MP3AudioEncoder::MP3AudioEncoder()
    : graph_(qvstream::GraphManager::CreateInstance()),
      feeder_(new PcmFeeder),
      core_(new IntMP3AudioEncoder),
      parser_(qvmpeg::MpegAudioParser::CreateInstance()) {
  core_->Connect(feeder_);
  parser_->Connect(core_);
  graph_->Register(feeder_);
  graph_->Register(core_);
  graph_->Register(parser_);
}

// The private elements go with their manager.
MP3AudioEncoder::~MP3AudioEncoder() = default;

void MP3AudioEncoder::Connect(const qvpcm::IlvPcmSourcePtr& source) {
  source_ = source;
  feeder_->Connect(source);
}

void MP3AudioEncoder::SetParam(const MP3EncoderParamPtr& param) {
  if (!param) throw std::invalid_argument("[MP3AudioEncoder::SetParam] no parameters");
  const std::vector<uint32_t> allowed =
      GetAllowedBitrates(param->GetSampleRate(), param->GetChannels(), param->GetQuality());
  uint32_t lowest = 0xFFFFFFFF, highest = 0;
  for (uint32_t r : allowed) lowest = std::min(lowest, r), highest = std::max(highest, r);
  const uint32_t rate = param->GetBitRate();
  if (rate < lowest)
    throw qverror::InvalidParameterException("MP3 bitrate", Decimal(rate), Decimal(lowest),
                                             "bitrate is below minimum allowed bitrate", kModule,
                                             140);
  if (rate > highest)
    throw qverror::InvalidParameterException("MP3 bitrate", Decimal(rate), Decimal(highest),
                                             "bitrate is above maximum allowed bitrate", kModule,
                                             142);
  param_ = param;
  core_->SetParam(param);
}

std::vector<uint32_t> MP3AudioEncoder::GetAllowedBitrates(int32_t sample_rate, int32_t channels,
                                                          int32_t quality) {
  return core_->GetAllowedBitrates(sample_rate, channels, quality);
}

void MP3AudioEncoder::GetSources(std::vector<qvstream::ElementPtr>& sources) {
  if (source_) sources.push_back(source_);
}

void MP3AudioEncoder::Activate() {
  output_samples_ = 0;
  try {
    graph_->Activate();
  } catch (...) {
    // What was activated before the failure is taken down again, so a later try starts clean.
    graph_->Inactivate();
    throw;
  }
}

void MP3AudioEncoder::Inactivate() {
  graph_->Inactivate();
}

void MP3AudioEncoder::NextUnit(boost::intrusive_ptr<qvstream::MediaUnit>& unit) {
  unit.reset();
  qvmpeg::MpegAudioUnitPtr frame = parser_->NextTypedUnit();
  // A delay kept in front of the sound moves its end as far.
  const uint64_t wanted =
      feeder_->InputSamples() + (keep_delay_ ? uint64_t(core_->GetDelay()) : uint64_t{0});
  if (feeder_->IsFinished() && output_samples_ >= wanted) return;
  if (!frame) return;
  output_samples_ += static_cast<uint64_t>(frame->GetSampleCount());
  unit = frame;
}

void MP3AudioEncoder::GetInfo(boost::intrusive_ptr<qvmpeg::MpegElmInfo>& info) {
  parser_->GetInfo(info);
}

}  // namespace detail
}  // namespace qvmp3
