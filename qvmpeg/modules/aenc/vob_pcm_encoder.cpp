// VOB-PCM encoder element: 48 kHz PCM from one upstream source in, DVD LPCM blocks out. The
// codec module packs the samples and times the blocks; the element checks the format, keeps
// the stream info the multiplexer and the VOB builder describe the stream by, and copies out
// each block.
#include "qvmpeg/vob_pcm_encoder.h"

#include <memory>
#include <stdexcept>
#include <string>
#include <vector>

#include "platform/strings.h"
#include "qverror/exceptions.h"
#include "qvmpeg/sized_pcm_source_adaptor.h"
#include "qvmpeg/xqempeg.h"

namespace qvmpeg {
namespace detail {
namespace {
// Runs the codec module as a pull-driven encoder. Activate validates the source format, opens a
// codec instance and then attaches the reader; until that has succeeded NextUnit yields nothing.
// Each NextUnit call drives the encode entry, which draws PCM through SupplyPcm and the state
// record, and wraps the resulting bytes in a unit of their own. Release is the one teardown path,
// shared by the destructor, Inactivate, a repeated Activate and a failed reader set-up.
const char kModule[] = "qvmpeg\\modules\\NT\\vob_pcm_encoder.cpp";
}

// Values are fixed at construction, so one object can be shared by the element and the units it
// hands out.
class VobPcmInfo : public qvmpeg::VobPcmInfo {
 public:
  VobPcmInfo(int32_t sample_rate, int32_t channels, int32_t bits)
      : sample_rate_(sample_rate), channels_(channels), bits_(bits) {}
  int GetStreamType() const override { return kStreamDvdLpcm; }
  // Payload rate in bits per second: 48000 * 2 channels * 16 bits = 1536000.
  int GetBitRate() const override { return sample_rate_ * channels_ * bits_; }
  int GetBufferSize() const override { return 4096; }
  int GetSampleRate() const override { return sample_rate_; }
  int GetChannels() const override { return channels_; }
  int GetBitsPerSample() const override { return bits_; }

 private:
  int32_t sample_rate_, channels_, bits_;
};

// Holds its own copy of the block, so it stays valid after the codec instance it came from has
// been released.
class VobPcmUnit : public qvmpeg::VobPcmUnit {
 public:
  VobPcmUnit(const uint8_t* data, uint32_t size, int64_t pts,
             boost::intrusive_ptr<qvmpeg::VobPcmInfo> info)
      : bytes_(data, data + size), pts_(pts), info_(std::move(info)) {}
  uint8_t* GetBuffer() const override { return const_cast<uint8_t*>(bytes_.data()); }
  uint32_t GetSize() const override { return static_cast<uint32_t>(bytes_.size()); }
  // Only the PTS is marked as present; the zeros from the other two getters are not times.
  int GetTimeFlags() const override { return kTimePTS; }
  int64_t GetPTS() const override { return pts_; }
  int64_t GetDTS() const override { return 0; }
  int64_t GetPTT() const override { return 0; }
  boost::intrusive_ptr<qvmpeg::VobPcmInfo> GetInfo() const override { return info_; }

 private:
  std::vector<uint8_t> bytes_;
  int64_t pts_;
  boost::intrusive_ptr<qvmpeg::VobPcmInfo> info_;
};

class VobPcmEncoder : public qvmpeg::VobPcmEncoder {
 public:
  explicit VobPcmEncoder(const std::string& codec_path) : access_(codec_path) {}
  ~VobPcmEncoder() override { Release(); }

  // Takes effect at the next Activate, because a running reader keeps the source it was built
  // with.
  void Connect(const qvpcm::PcmSourcePtr& source) override { source_ = source; }
  void GetSources(std::vector<qvstream::ElementPtr>& sources) override {
    if (source_) sources.push_back(source_);
  }
  void GetInfo(boost::intrusive_ptr<MpegElmInfo>& info) override { info = info_; }

  void Activate() override {
    Release();
    if (!source_)
      throw std::logic_error("[VobPcmEncoder::Activate] source element has not been connected.");
    qvpcm::PcmInfoPtr pcm;
    source_->GetInfo(pcm);
    if (!pcm)
      throw qverror::InvalidStreamException("[VobPcmEncoder::Activate] PCM source has no format.",
                                            kModule, __LINE__);
    const int32_t rate = pcm->GetSampleRate();
    const int32_t container = pcm->GetContainerSize();
    const int32_t bits = pcm->GetBitsPerSample();
    if (rate != 48000)
      throw qverror::InvalidStreamParamException(
          "sample rate", std::to_string(rate), "48000",
          platform::Format(
              "[VobPcmEncoder::Activate] VOB-PCM must use 48khz PCM. Current PCM source: %d Hz.",
              rate),
          kModule, __LINE__);
    // The codec reads 16-bit samples from 2-byte containers and 20- and 24-bit samples from
    // the top of 4-byte ones; any other pairing would be packed from the wrong bytes.
    const bool mismatched = (container == 2 && bits > 16) || (container == 4 && bits == 16);
    // Two bytes with 16 bits, or four with 20 or 24, pass both this check and the next. Four with
    // 16 or two with 24 stop here, while four with 18 gets through and is refused by the bit
    // check.
    if ((container != 2 && container != 4) || mismatched)
      throw qverror::InvalidStreamParamException(
          "container size", std::to_string(container), "2 or 4",
          platform::Format("[VobPcmEncoder::Activate] Not supported container size: %d bytes.",
                           container),
          kModule, __LINE__);
    if (bits != 16 && bits != 24 && bits != 20)
      throw qverror::InvalidStreamParamException(
          "sample bits", std::to_string(bits), "16/20/24",
          platform::Format("[VobPcmEncoder::Activate] Not supported sample bits: %d bits.", bits),
          kModule, __LINE__);

    // Kept local until the codec accepts the parameters, so a refused set-up leaves info_ as it
    // was.
    boost::intrusive_ptr<qvmpeg::VobPcmInfo> info = new VobPcmInfo(rate, pcm->GetChannels(), bits);
    record_ = XqempegPaeParam{};
    record_.sample_rate = rate;
    record_.channels = pcm->GetChannels();
    record_.bits_per_sample = bits;
    record_.supply = &SupplyPcm;
    auto* instance = static_cast<XqempegEncoderInstance*>(access_.PaeInitialize(&record_));
    // A refused instance still has to be given back, and its flags are read first because it can't
    // be touched afterwards.
    if (!instance || instance->status_flags < 0) {
      const uint32_t flags = instance ? static_cast<uint32_t>(instance->status_flags) : 0u;
      if (instance) access_.PaeDeinitialize(instance);
      throw qverror::InvalidParameterException(
          "VOB-PCM Parameter", "N/A",
          platform::Format(
              "[VobPcmEncoder::Activate] Failed to initialize. inst::status_flag: 0x%08x", flags),
          kModule, __LINE__);
    }
    // Stored before the reader is built, so that Release in the catch block finds the instance and
    // closes it.
    instance_ = instance;
    // The codec hands this address back to SupplyPcm, so state_ must live as long as the instance;
    // the destructor closes the instance before members go.
    instance_->user_data = reinterpret_cast<uintptr_t>(&state_);
    info_ = info;
    try {
      reader_ = std::make_unique<SizedPcmSourceAdaptor>(source_);
    } catch (...) {
      Release();
      throw;
    }
    state_.reader = reader_.get();
  }

  void Inactivate() override { Release(); }

  // An empty out means the element is inactive or the stream has ended. One call may encode
  // several times, since the codec can take input before it has a block to give.
  void NextUnit(boost::intrusive_ptr<qvstream::MediaUnit>& out) override {
    out.reset();
    if (!instance_ || !reader_) return;
    for (;;) {
      // Tested before encoding as well, so calls after the end don't reach the codec again.
      if (instance_->status_flags < 0) return;
      // If the total goes from 0 to 1000 with no output, the loop encodes again; if it stays at
      // 1000, the stream is closed.
      const uint64_t before = reader_->FramesRead();
      access_.PaeEncode(instance_);
      if (instance_->status_flags < 0) return;
      if (instance_->output_size > 0 && instance_->output_data) break;
      // No bytes and no input taken: asking again would answer the same, so the stream ends.
      if (reader_->FramesRead() == before) {
        instance_->status_flags |= static_cast<int32_t>(kXqempegEncoderFinished);
        return;
      }
    }
    out = new VobPcmUnit(instance_->output_data, instance_->output_size, instance_->pts, info_);
  }

 private:
  // Closes the instance while the reader still exists, then clears the raw pointer before the
  // reader it points to is destroyed. Repeated calls do nothing more. info_ is kept, so GetInfo
  // still answers after Inactivate.
  void Release() {
    if (instance_) {
      XqempegEncoderInstance* instance = instance_;
      instance_ = nullptr;
      access_.PaeDeinitialize(instance);
    }
    state_.reader = nullptr;
    reader_.reset();
  }

  XqempegAccess access_;
  qvpcm::PcmSourcePtr source_;
  boost::intrusive_ptr<qvmpeg::VobPcmInfo> info_;
  // A member, not a local in Activate, so the address given to the codec stays valid while the
  // instance is open.
  XqempegPaeParam record_;
  XqempegEncoderInstance* instance_ = nullptr;
  std::unique_ptr<SizedPcmSourceAdaptor> reader_;
  PcmSupplyState state_;
};

}  // namespace detail

// Only constructs the element; Connect and then Activate must follow before units can be drawn.
boost::intrusive_ptr<VobPcmEncoder> VobPcmEncoder::CreateInstance(const std::string& codec_path) {
  return new detail::VobPcmEncoder(codec_path);
}

}  // namespace qvmpeg
