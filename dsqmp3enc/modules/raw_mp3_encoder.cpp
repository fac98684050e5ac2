// The filter's build of the MP3 encoder: it hands out the kit's bytes as they come, from the
// very first frame to the last flushed one; framing and trimming are left to the caller.
#include <algorithm>
#include <cstring>
#include <iterator>
#include <string>

#include "dsqmp3enc/fhmp3.h"
#include "qverror/exceptions.h"
#include "qvmp3/mp3_kit.h"

namespace dsqmp3enc {

namespace {

const char kModule[] = "..\\qvmp3\\modules\\MP3AudioEncoder";
constexpr size_t kPortion = 8192;   // input bytes buffered before a kit call
constexpr uint32_t kOutput = 8192;  // coded bytes taken per call
constexpr int kMaxPasses = 33;

qvmp3::kit::Handle Kit(void* p) {
  return static_cast<qvmp3::kit::Handle>(p);
}

class BytesUnit : public qvstream::ContinuousBufferUnit {
 public:
  BytesUnit(const uint8_t* data, uint32_t n) : bytes_(data, data + n) {}
  uint8_t* GetBuffer() const override { return const_cast<uint8_t*>(bytes_.data()); }
  uint32_t GetSize() const override { return static_cast<uint32_t>(bytes_.size()); }

 private:
  std::vector<uint8_t> bytes_;
};

[[noreturn]] void PassLimit() {
  throw qverror::RuntimeException(
      "qvmp3::MP3AudioEncoder::NextUnit: Unknown internal error. Check encoding parameter "
      "values.",
      kModule, 280);
}

}  // namespace

RawMP3Encoder::~RawMP3Encoder() {
  qvmp3::kit::Close(Kit(encoder_));
}

void RawMP3Encoder::GetSources(std::vector<qvstream::ElementPtr>& sources) {
  if (source_) sources.push_back(source_);
}

std::vector<uint32_t> RawMP3Encoder::GetAllowedBitrates(int32_t sample_rate, int32_t channels,
                                                        int32_t quality) {
  std::vector<uint32_t> rates;
  qvmp3::kit::Handle h = qvmp3::kit::Open(sample_rate, channels, quality);
  if (!h) return rates;
  qvmp3::kit::Configuration list[qvmp3::kit::kMaxConfigurations];
  const int n = qvmp3::kit::ListConfigurations(h, list);
  for (int i = 0; i < n; ++i)
    if (list[i].sample_rate == sample_rate && list[i].channels == channels)
      rates.push_back(static_cast<uint32_t>(list[i].bit_rate));
  qvmp3::kit::Close(h);
  return rates;
}

void RawMP3Encoder::Activate() {
  end_ = false;
  input_.clear();
  read_ = 0;
  if (!param_)
    throw qverror::LogicException("qvmp3::MP3AudioEncoder::Activate: SetParam not called?", kModule,
                                  371);
  if (!source_)
    throw qverror::LogicException("qvmp3::MP3AudioEncoder::Activate: Connect not called?", kModule,
                                  375);
  if (encoder_)
    throw qverror::LogicException("qvmp3::MP3AudioEncoder::Activate: m_hMP3Encoder was not NULL",
                                  kModule, 379);
  qvpcm::PcmInfoPtr info = source_->GetPcmInfo();
  const int32_t rate = info ? info->GetSampleRate() : 0;
  const int32_t channels = info ? info->GetChannels() : 0;
  if (channels < 1)
    throw qverror::InvalidParameterException(
        "Number Of Audio Channels", "0", "1 <= Number Of Channels <= 8",
        "qvmp3::MP3AudioEncoder::Activate: source has no channels", kModule, 387);
  // Every rate of the standard's table for the input's MPEG version is coded, also those the
  // kit does not list; a rate outside the table would be coded at another rate than the
  // output format announces, so it is refused here, where the stream starts.
  const uint32_t bit_rate = param_->GetBitRate();
  if (param_->GetVbrQuality() == 0) {
    static const uint32_t kMpeg1[] = {32,  40,  48,  56,  64,  80,  96,
                                      112, 128, 160, 192, 224, 256, 320};
    static const uint32_t kMpeg2[] = {8, 16, 24, 32, 40, 48, 56, 64, 80, 96, 112, 128, 144, 160};
    const bool mpeg1 = rate >= 32000;
    const uint32_t* first = mpeg1 ? std::begin(kMpeg1) : std::begin(kMpeg2);
    const uint32_t* last = mpeg1 ? std::end(kMpeg1) : std::end(kMpeg2);
    if (bit_rate % 1000 != 0 || std::find(first, last, bit_rate / 1000) == last) {
      std::string list;
      for (const uint32_t* r = first; r != last; ++r)
        list += (list.empty() ? "" : ", ") + std::to_string(*r * 1000);
      throw qverror::InvalidParameterException(
          "Bit Rate", std::to_string(bit_rate), "one of " + list,
          "qvmp3::MP3AudioEncoder::Activate: bit rate not offered for this input", kModule, 391);
    }
  }
  int32_t delay = 0;
  encoder_ = qvmp3::OpenConfiguredEncoder(*param_, rate, channels, &delay);
  if (!encoder_)
    throw qverror::RuntimeException(
        "qvmp3::MP3AudioEncoder::Activate: could not create MP3 encoder", kModule, 397);
  // As the element does: the first samples, as many as the kit delays, are never coded, so
  // the sound starts on time with the pictures it goes with.
  size_t skip = size_t{2} * size_t(channels) * size_t(std::max(delay, 0));
  while (input_.size() < skip) {
    qvpcm::IlvPcmUnitPtr unit = source_->NextTypedUnit();
    if (!unit) {
      end_ = true;
      skip = input_.size();
      break;
    }
    Append(unit.get());
  }
  read_ = skip;
}

void RawMP3Encoder::Append(const qvstream::ContinuousBufferUnit* unit) {
  if (read_ > 0) {
    input_.erase(input_.begin(), input_.begin() + static_cast<std::ptrdiff_t>(read_));
    read_ = 0;
  }
  const uint8_t* p = unit->GetBuffer();
  if (p)
    input_.insert(input_.end(), p, p + unit->GetSize());
  else
    input_.resize(input_.size() + unit->GetSize(), 0);
}

void RawMP3Encoder::NextUnit(boost::intrusive_ptr<qvstream::MediaUnit>& unit) {
  unit.reset();
  if (!encoder_) return;
  uint8_t out[kOutput];
  for (int passes = 0;; ++passes) {
    if (passes >= kMaxPasses) PassLimit();
    while (!end_ && input_.size() - read_ < kPortion) {
      qvpcm::IlvPcmUnitPtr in = source_->NextTypedUnit();
      if (!in) {
        end_ = true;
        break;
      }
      Append(in.get());
    }
    const uint32_t unread = static_cast<uint32_t>(input_.size() - read_);
    uint32_t consumed = 0;
    const int n = qvmp3::kit::Encode(Kit(encoder_), input_.data() + read_, unread, &consumed, out,
                                     kOutput, nullptr, nullptr);
    if (n < 0) PassLimit();
    read_ += std::min(consumed, unread);
    if (n > 0) {
      unit = new BytesUnit(out, static_cast<uint32_t>(std::min<uint32_t>(n, kOutput)));
      return;
    }
    if (end_ && unread == 0) return;  // flushed out
  }
}

void RawMP3Encoder::Inactivate() {
  qvmp3::kit::Close(Kit(encoder_));
  encoder_ = nullptr;
  param_.reset();
}

}  // namespace dsqmp3enc
