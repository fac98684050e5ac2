// The coding core of the MP3 encoder element. Unless told to keep it, it skips the kit's start
// delay at the front of the input, so the coded frames line up with the PCM, then feeds the kit in
// portions of at least 8192 bytes and takes at most 8192 coded bytes per pull. Once the input has
// ended, the remaining bytes (finally none) make the kit flush its last frames.
#include <algorithm>
#include <cstring>
#include <new>

#include "mp3_audio_encoder_impl.h"
#include "qverror/exceptions.h"

namespace qvmp3::detail {

namespace {

const char kModule[] = "qvmp3\\modules\\IntMP3AudioEncoder";
constexpr uint32_t kPortion = 8192;   // input bytes buffered before a kit call
constexpr uint32_t kOutput = 8192;    // coded bytes taken per call
constexpr uint32_t kStarved = 65536;  // below this a call that took nothing gets more input
constexpr int kMaxPasses = 33;

}  // namespace

MP3ContinuousBufferUnit::MP3ContinuousBufferUnit(const uint8_t* data, uint32_t length) {
  if (length == 0) return;
  block_.reset(new uint8_t[length]);
  if (data) std::memcpy(block_.get(), data, length);
  capacity_ = length_ = length;
}

bool MP3ContinuousBufferUnit::Resize(uint32_t n) {
  if (n > capacity_) {
    std::unique_ptr<uint8_t[]> bigger(new (std::nothrow) uint8_t[n]);
    if (!bigger) return false;
    if (length_) std::memcpy(bigger.get(), block_.get(), length_);
    block_ = std::move(bigger);
    capacity_ = n;
  }
  length_ = n;
  return true;
}

IntMP3AudioEncoder::~IntMP3AudioEncoder() {
  kit::Close(encoder_);
}

void IntMP3AudioEncoder::GetSources(std::vector<qvstream::ElementPtr>& sources) {
  if (source_) sources.push_back(source_);
}

std::vector<uint32_t> IntMP3AudioEncoder::GetAllowedBitrates(int32_t sample_rate, int32_t channels,
                                                             int32_t quality) {
  std::vector<uint32_t> rates;
  std::lock_guard<std::mutex> lock(kit::Lock());
  kit::Handle h = kit::Open(sample_rate, channels, quality);
  if (!h) return rates;
  // Two rates below the coder's own stereo list, offered at these rates only.
  if (channels == 2 && sample_rate == 44100) rates = {48000, 64000};
  if (channels == 2 && sample_rate == 22050) rates = {32000};
  kit::Configuration list[kit::kMaxConfigurations];
  const int n = kit::ListConfigurations(h, list);
  for (int i = 0; i < n; ++i)
    if (list[i].sample_rate == sample_rate && list[i].channels == channels)
      rates.push_back(static_cast<uint32_t>(list[i].bit_rate));
  kit::Close(h);
  return rates;
}

void IntMP3AudioEncoder::Append(const qvstream::ContinuousBufferUnit* unit) {
  const uint32_t added = unit->GetSize();
  if (added == 0) return;
  std::unique_ptr<uint8_t[]> block(new uint8_t[size_t{unread_} + added]);
  if (unread_) std::memmove(block.get(), read_, unread_);
  if (unit->GetBuffer())
    std::memcpy(block.get() + unread_, unit->GetBuffer(), added);
  else
    std::memset(block.get() + unread_, 0, added);
  input_ = std::move(block);
  read_ = input_.get();
  unread_ += added;
}

}  // namespace qvmp3::detail

namespace qvmp3 {

kit::Handle OpenConfiguredEncoder(const MP3EncoderParam& param, int32_t rate, int32_t channels,
                                  int32_t* delay) {
  std::lock_guard<std::mutex> lock(kit::Lock());
  kit::Handle h = kit::Open(rate, channels, param.GetQuality());
  if (!h) return nullptr;
  kit::OutputFormat out;
  out.sample_rate = param.GetSampleRate();
  out.channels = param.GetChannels();
  out.bit_rate = static_cast<int32_t>(param.GetBitRate());
  if (out.sample_rate || out.channels || out.bit_rate) kit::SetOutputFormat(h, out);
  kit::Options* o = kit::GetOptions(h);
  if (out.channels == 2) {
    o->dual_mono = param.IsDualMono() ? 1 : 0;
    o->joint_stereo = o->dual_mono ? 0 : 1;
  } else {
    o->joint_stereo = 0;
  }
  o->padding_mode = param.GetPaddingMode();
  o->vbr_quality = param.GetVbrQuality();
  o->private_bit = static_cast<uint8_t>(param.HasPrivateBit());
  o->copyright_bit = static_cast<uint8_t>(param.HasCopyrightBit());
  o->original_bit = static_cast<uint8_t>(param.HasOriginalBit());
  kit::ApplyOptions(h, o);
  *delay = o->delay;
  return h;
}

}  // namespace qvmp3

namespace qvmp3::detail {

void IntMP3AudioEncoder::Activate() {
  end_ = false;
  if (!param_)
    throw qverror::LogicException("qvmp3::MP3AudioEncoder::Activate: SetParam not called?", kModule,
                                  380);
  if (!source_)
    throw qverror::LogicException("qvmp3::MP3AudioEncoder::Activate: Connect not called?", kModule,
                                  384);
  if (encoder_)
    throw qverror::LogicException("qvmp3::MP3AudioEncoder::Activate: m_hMP3Encoder was not NULL",
                                  kModule, 388);
  qvpcm::PcmInfoPtr info = source_->GetPcmInfo();
  const int32_t rate = info ? info->GetSampleRate() : 0;
  const int32_t channels = info ? info->GetChannels() : 0;
  if (channels < 1)
    throw qverror::InvalidParameterException(
        "Number Of Audio Channels", "0", "1 <= Number Of Channels <= 8",
        "qvmp3::MP3AudioEncoder::Activate: source has no channels", kModule, 396);
  // The kit codes 16-bit samples; anything else would be read as noise.
  const int32_t container = info->GetContainerSize();
  if (container != 2)
    throw qverror::InvalidParameterException(
        "Bytes Per Audio Sample", std::to_string(container), "2",
        "qvmp3::MP3AudioEncoder::Activate: source is not 16-bit PCM", kModule, 400);
  int32_t delay = 0;
  encoder_ = OpenConfiguredEncoder(*param_, rate, channels, &delay);
  if (!encoder_)
    throw qverror::RuntimeException(
        "qvmp3::MP3AudioEncoder::Activate: could not create MP3 encoder", kModule, 406);
  delay_ = std::max(delay, 0);
  // The first samples, as many as the kit delays, are never coded: the frames then start
  // with the input's first sample that is kept. A file that states the delay keeps them.
  uint64_t skip = keep_delay_ ? 0 : uint64_t(container) * uint64_t(channels) * uint64_t(delay_);
  do {
    qvpcm::IlvPcmUnitPtr unit = source_->NextTypedUnit();
    if (!unit) {
      end_ = true;
      skip = unread_;
      break;
    }
    Append(unit.get());
  } while (unread_ < skip);
  if (skip) Advance(static_cast<uint32_t>(skip));
}

void IntMP3AudioEncoder::NextUnit(boost::intrusive_ptr<qvstream::MediaUnit>& unit) {
  unit.reset();
  boost::intrusive_ptr<MP3ContinuousBufferUnit> out(new MP3ContinuousBufferUnit(nullptr, 0));
  uint32_t consumed = 1;  // not yet set
  for (int passes = 0;; ++passes) {
    if (passes >= kMaxPasses)
      throw qverror::RuntimeException(
          "qvmp3::MP3AudioEncoder::NextUnit: Unknown internal error. Check encoding parameter "
          "values.",
          kModule, 271);
    if (!end_) {
      bool more = consumed == 0 && unread_ < kStarved;
      while (unread_ < kPortion || more) {
        qvpcm::IlvPcmUnitPtr in = source_->NextTypedUnit();
        if (!in) {
          end_ = true;
          break;
        }
        Append(in.get());
        more = false;
      }
    }
    if (!out->Resize(kOutput)) throw std::bad_alloc();
    consumed = 0;
    const int n = kit::Encode(encoder_, read_, unread_, &consumed, out->GetBuffer(), kOutput,
                              nullptr, nullptr);
    if (n < 0)
      throw qverror::RuntimeException(
          "qvmp3::MP3AudioEncoder::NextUnit: Unknown internal error. Check encoding parameter "
          "values.",
          kModule, 271);
    Advance(std::min(consumed, unread_));
    if (n > 0) {
      out->Resize(static_cast<uint32_t>(n));
      unit = out;
      return;
    }
    if (!end_ || unread_ > 0 || consumed > 0) continue;
    return;
  }
}

void IntMP3AudioEncoder::Inactivate() {
  kit::Close(encoder_);
  encoder_ = nullptr;
  param_.reset();
}

}  // namespace qvmp3::detail
