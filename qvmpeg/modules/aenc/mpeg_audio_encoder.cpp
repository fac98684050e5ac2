// MPEG audio encoder element: planar 16-bit PCM from one upstream source in, one unit per coded
// frame out. The codec module pulls the PCM itself, through the supply and the sized reader,
// in blocks of the length it asks for; the element only checks the format, fills the set-up
// record and copies out what each encode call produced, with the time the codec gives it.
// An MPEG audio timer behind it restamps the frames for the multiplexer.
#include "qvmpeg/mpeg_audio_encoder.h"

#include <cstring>
#include <memory>
#include <stdexcept>
#include <vector>

#include "platform/strings.h"
#include "qverror/exceptions.h"
#include "qvmpeg/sized_pcm_source_adaptor.h"
#include "qvmpeg/xqempeg.h"

namespace qvmpeg {
namespace detail {
namespace {
const char kModule[] = "qvmpeg\\modules\\NT\\mpeg_audio_encoder.cpp";
}

class MpegAudioUnit : public qvmpeg::MpegAudioUnit {
 public:
  MpegAudioUnit(const XqempegEncoderInstance& instance, MpegAudioInfoPtr info)
      : instance_(instance),
        bytes_(instance.output_data, instance.output_data + instance.output_size),
        info_(std::move(info)) {}
  uint8_t* GetBuffer() const override { return const_cast<uint8_t*>(bytes_.data()); }
  uint32_t GetSize() const override { return static_cast<uint32_t>(bytes_.size()); }
  int GetTimeFlags() const override { return kTimePTS; }
  int64_t GetPTS() const override { return instance_.pts; }
  int64_t GetDTS() const override { return 0; }
  int64_t GetPTT() const override { return 0; }
  boost::intrusive_ptr<MpegAudioInfo> GetInfo() const override { return info_; }
  int GetSamplesPerFrame() const override { return static_cast<int>(instance_.frames_per_call); }

 private:
  XqempegEncoderInstance instance_;  // the run's words right after the encode call
  std::vector<uint8_t> bytes_;
  MpegAudioInfoPtr info_;
};

class MpegAudioEncoder : public qvmpeg::MpegAudioEncoder {
 public:
  explicit MpegAudioEncoder(const std::string& codec_path) : access_(codec_path) {}
  ~MpegAudioEncoder() override { Release(); }

  void Connect(const qvpcm::PcmSourcePtr& source) override { source_ = source; }
  void SetParam(const MpegAudioInfoPtr& param) override { param_ = param; }
  void GetSources(std::vector<qvstream::ElementPtr>& sources) override {
    if (source_) sources.push_back(source_);
  }
  void GetInfo(boost::intrusive_ptr<MpegElmInfo>& info) override { info = param_; }

  void Activate() override {
    Release();
    if (!source_)
      throw std::logic_error("[MpegAudioEncoder::Activate] source element has not been connected.");
    qvpcm::PcmInfoPtr pcm;
    source_->GetInfo(pcm);
    if (!pcm)
      throw qverror::InvalidStreamException(
          "[MpegAudioEncoder::Activate] PCM source has no format.", kModule, __LINE__);
    if (pcm->GetChannels() > 2 || pcm->GetChannels() < 1)
      throw std::logic_error("[MpegAudioEncoder::Activate] invalid channel number.");
    if (pcm->GetContainerSize() != 2)
      throw std::logic_error("[MpegAudioEncoder::Activate] invalid container size.");
    if (pcm->GetFormatTag() != 1)
      throw std::logic_error("[MpegAudioEncoder::Activate] invalid PCM format.");

    XqempegMaeParam record = BuildRecord(*pcm);
    // The codec takes one PCM channel for single channel mode and two otherwise; a source of
    // the other width would be read short or past the codec's block.
    const int32_t wanted = record.channel_code == kXqempegMaeSingleChannel ? 1 : 2;
    if (pcm->GetChannels() != wanted)
      throw std::logic_error("[MpegAudioEncoder::Activate] invalid channel number.");

    reader_ = std::make_unique<SizedPcmSourceAdaptor>(source_);
    state_.reader = reader_.get();
    record_ = record;
    auto* instance = static_cast<XqempegEncoderInstance*>(access_.MaeInitialize(&record_));
    if (!instance || instance->error_code != 0) {
      const int32_t code = instance ? instance->error_code : -1;
      const uint32_t flags = instance ? static_cast<uint32_t>(instance->status_flags) : 0u;
      if (instance) access_.MaeDeinitialize(instance);
      reader_.reset();
      state_.reader = nullptr;
      throw qverror::InvalidParameterException(
          "MPEG Audio Parameters", "unknown",
          platform::Format("xqempeg3 failed to initialize audio encoder with error_code: %d, "
                           "status_flags: 0x%08x.",
                           code, flags),
          kModule, __LINE__);
    }
    instance_ = instance;
    instance_->user_data = reinterpret_cast<uintptr_t>(&state_);
  }

  void Inactivate() override { Release(); }

  void NextUnit(boost::intrusive_ptr<qvstream::MediaUnit>& out) override {
    out.reset();
    if (!instance_) return;
    for (;;) {
      if (instance_->status_flags < 0) return;
      const uint64_t before = reader_->FramesRead();
      access_.MaeEncode(instance_);
      if (instance_->status_flags < 0) return;
      if (instance_->output_size > 0 && instance_->output_data) break;
      // An answer with no bytes that took no input either will not change on asking again:
      // the stream ends here instead of spinning.
      if (reader_->FramesRead() == before) {
        instance_->status_flags |= static_cast<int32_t>(kXqempegEncoderFinished);
        return;
      }
    }
    out = new MpegAudioUnit(*instance_, param_);
  }

 private:
  XqempegMaeParam BuildRecord(const qvpcm::PcmInfo& pcm) const {
    if (!param_)
      throw std::logic_error("You must call MpegAudioEncoder::SetParam() before activation.");
    const int mode = param_->GetMode();
    if (mode < 0 || mode > 3) throw std::invalid_argument("Unknown mpeg audio ACM");
    const int emphasis = param_->GetEmphasis();
    if (emphasis != 0 && emphasis != 1 && emphasis != 3)
      throw std::invalid_argument("Unknown mpeg audio emphasis");
    XqempegMaeParam r;
    r.bit_rate = param_->GetBitRate();
    r.sample_rate = pcm.GetSampleRate();
    r.channel_code = mode == 3   ? kXqempegMaeSingleChannel
                     : mode == 2 ? kXqempegMaeDualChannel
                                 : kXqempegMaeStereo;
    r.bytes_per_sample = 2;
    r.error_protection = param_->GetProtectionBit() ? 0 : 1;
    r.mode = mode;
    r.copyright = param_->GetCopyright() ? 1 : 0;
    r.original = param_->GetOriginal() ? 1 : 0;
    r.emphasis = static_cast<uint8_t>(emphasis);
    r.supply = &SupplyPcm;
    return r;
  }

  void Release() {
    if (instance_) {
      XqempegEncoderInstance* instance = instance_;
      instance_ = nullptr;
      access_.MaeDeinitialize(instance);
    }
    state_.reader = nullptr;
    reader_.reset();
  }

  XqempegAccess access_;
  qvpcm::PcmSourcePtr source_;
  MpegAudioInfoPtr param_;
  XqempegMaeParam record_;
  XqempegEncoderInstance* instance_ = nullptr;
  std::unique_ptr<SizedPcmSourceAdaptor> reader_;
  PcmSupplyState state_;
};

}  // namespace detail

boost::intrusive_ptr<MpegAudioEncoder> MpegAudioEncoder::CreateInstance(
    const std::string& codec_path) {
  return new detail::MpegAudioEncoder(codec_path);
}

}  // namespace qvmpeg
