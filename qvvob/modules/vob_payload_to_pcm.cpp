// DVD LPCM payloads to interleaved little-endian PCM. 16-bit samples are byte-swapped; 20- and
// 24-bit samples come in pairs of frames (high parts, then the low bits of both frames) and
// leave left-justified in 32-bit containers. One payload gives one unit, with the format of
// its own header and the frames completed by its bytes.
#include <algorithm>
#include <cstring>
#include <vector>

#include "platform/strings.h"
#include "qverror/exceptions.h"
#include "qvvob/vob_elements.h"

namespace qvvob {
namespace detail {
namespace {
const char kModule[] = "qvvob\\modules\\vob_payload_to_pcm";
constexpr uint32_t kHeader = 7;

int ChannelMask(int channels) {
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

class VOBPcmUnit : public qvpcm::IlvPcmUnit {
 public:
  VOBPcmUnit(qvpcm::PcmInfoPtr info, std::vector<uint8_t> data)
      : info_(std::move(info)), data_(std::move(data)) {}
  uint8_t* GetChannelData(int32_t channel) const override {
    // A unit without samples has no buffer to point into.
    if (data_.empty()) return nullptr;
    return const_cast<uint8_t*>(data_.data()) + channel * info_->GetContainerSize();
  }
  int32_t GetChannelStep(int32_t) const override { return info_->GetChannels(); }
  int32_t GetSampleCount() const override {
    return int32_t(data_.size() / size_t(info_->GetChannels() * info_->GetContainerSize()));
  }
  void GetInfo(qvpcm::PcmInfoPtr& info) const override { info = info_; }
  uint8_t* GetBuffer() const override { return const_cast<uint8_t*>(data_.data()); }
  uint32_t GetSize() const override { return uint32_t(data_.size()); }

 private:
  qvpcm::PcmInfoPtr info_;
  std::vector<uint8_t> data_;
};

namespace {

// 20- and 24-bit samples come by pairs of frames, and a payload may end inside a pair: the
// bytes of an unfinished pair (or, for 16 bits, frame) wait for the next payload of the same
// format, so a pair split over two packets is put together again instead of shifting every
// later sample.
struct Carry {
  int format = -1;
  std::vector<uint8_t> bytes;
};

struct Format {
  int quantization, rate;
  uint32_t channels;
  qvpcm::PcmInfoPtr Info() const {
    static const int kBits[4] = {16, 20, 24, 16};
    static const int kContainer[4] = {2, 4, 4, 2};
    return new qvpcm::BasicPcmInfo(rate, kBits[quantization], kContainer[quantization],
                                   int32_t(channels), ChannelMask(int(channels)), 1);
  }
  // Input bytes and output frames of one group (a frame for 16 bits, a pair of frames else).
  uint32_t GroupBytes() const {
    return quantization == 0 ? 2 * channels : quantization == 1 ? 5 * channels : 6 * channels;
  }
  uint32_t GroupFrames() const { return quantization == 0 ? 1 : 2; }
};

Format ReadFormat(uint8_t b) {
  return {b >> 6, (b >> 4) & 3 ? 96000 : 48000, (b & 7) + 1u};
}

// Converts whole groups from in; writes frames frames (at most the groups' frames).
void ConvertGroups(const Format& f, const uint8_t* in, size_t groups, size_t frames,
                   std::vector<uint8_t>& out) {
  const uint32_t c = f.channels;
  switch (f.quantization) {
    case 0:
      out.resize(frames * c * 2);
      for (size_t i = 0; i < out.size(); i += 2) {
        out[i] = in[i + 1];
        out[i + 1] = in[i];
      }
      break;
    case 1:
    case 2:
      out.assign(frames * c * 4, 0);
      for (size_t pair = 0; pair < groups; ++pair) {
        const uint8_t* src = in + pair * f.GroupBytes();
        const uint8_t* low = src + 4 * c;
        for (uint32_t fr = 0; fr < 2 && 2 * pair + fr < frames; ++fr)
          for (uint32_t j = 0; j < c; ++j) {
            const uint32_t k = fr * c + j;
            uint8_t* o = &out[((2 * pair + fr) * c + j) * 4];
            o[0] = 0;
            if (f.quantization == 1)
              o[1] = k % 2 == 0 ? low[k / 2] & 0xF0 : uint8_t(low[k / 2] << 4);
            else
              o[1] = low[k];
            o[2] = src[2 * k + 1];
            o[3] = src[2 * k];
          }
      }
      break;
    default:
      break;  // quantization 3 carries no samples
  }
}

boost::intrusive_ptr<VOBPcmUnit> Convert(const qvmpeg::MpegPayloadUnit& payload, Carry& carry) {
  const uint32_t size = payload.GetSize();
  if (size < kHeader)
    throw qverror::InvalidStreamException(
        platform::Format("An LPCM payload of %u bytes is shorter than its 7-byte header.", size),
        kModule, __LINE__);
  const uint8_t* p = payload.GetBuffer();
  const Format f = ReadFormat(p[5]);
  if (carry.format != p[5]) carry.bytes.clear();
  carry.format = p[5];
  std::vector<uint8_t> out;
  if (f.quantization != 3) {
    std::vector<uint8_t>& data = carry.bytes;
    data.insert(data.end(), p + kHeader, p + size);
    const size_t groups = data.size() / f.GroupBytes();
    ConvertGroups(f, data.data(), groups, groups * f.GroupFrames(), out);
    data.erase(data.begin(), data.begin() + std::ptrdiff_t(groups * f.GroupBytes()));
  }
  return new VOBPcmUnit(f.Info(), std::move(out));
}

// At the end of the stream: the frames of an unfinished pair whose high parts are there,
// their missing low bits zero. Null when nothing is left.
boost::intrusive_ptr<VOBPcmUnit> Flush(Carry& carry) {
  if (carry.format < 0 || carry.bytes.empty()) return nullptr;
  const Format f = ReadFormat(uint8_t(carry.format));
  std::vector<uint8_t> data = std::move(carry.bytes);
  carry.bytes.clear();
  const size_t frames = f.quantization == 0 ? 0 : data.size() / (2 * f.channels);
  if (!frames) return nullptr;
  data.resize(f.GroupBytes(), 0);
  std::vector<uint8_t> out;
  ConvertGroups(f, data.data(), 1, std::min<size_t>(frames, 2), out);
  return new VOBPcmUnit(f.Info(), std::move(out));
}

}  // namespace

class VOBPayloadToPcm : public qvvob::VOBPayloadToPcm {
 public:
  void Connect(const boost::intrusive_ptr<qvmpeg::MpegPayloadSource>& source) override {
    source_ = source;
  }
  void GetSources(std::vector<qvstream::ElementPtr>& sources) override {
    if (source_) sources.push_back(source_);
  }
  void GetInfo(qvpcm::PcmInfoPtr& info) override { info = info_; }
  // The first payload tells the stream's format. A stream without any payload has none: the
  // element is active, describes nothing and ends at once.
  void Activate() override {
    held_.reset();
    carry_ = Carry();
    if (!source_) return;
    boost::intrusive_ptr<qvmpeg::MpegPayloadUnit> first = source_->NextTypedUnit();
    if (!first) return;
    held_ = Convert(*first, carry_);
    held_->GetInfo(info_);
  }
  void Inactivate() override {}
  void NextUnit(boost::intrusive_ptr<qvstream::MediaUnit>& out) override {
    out.reset();
    if (held_) {
      out = std::move(held_);
      held_.reset();
      return;
    }
    if (!source_) return;
    boost::intrusive_ptr<qvmpeg::MpegPayloadUnit> next = source_->NextTypedUnit();
    if (next)
      out = Convert(*next, carry_);
    else
      out = Flush(carry_);
  }

 private:
  boost::intrusive_ptr<qvmpeg::MpegPayloadSource> source_;
  boost::intrusive_ptr<VOBPcmUnit> held_;
  qvpcm::PcmInfoPtr info_;
  Carry carry_;
};

}  // namespace detail

VOBPayloadToPcmPtr VOBPayloadToPcm::CreateInstance() {
  return new detail::VOBPayloadToPcm();
}

}  // namespace qvvob
