// The encoder element's inside: a private graph of a PCM feeder that counts what passes, the
// coding core over the Layer III kit, and an MPEG audio parser that cuts the coded bytes into
// frames.
#pragma once

#include <atomic>
#include <cstdint>
#include <memory>
#include <vector>

#include "qvmp3/mp3_audio_encoder.h"
#include "qvmp3/mp3_kit.h"
#include "qvmpeg/mpeg_audio.h"
#include "qvstream/graph_manager.h"

namespace qvmp3::detail {

// A heap copy of a run of bytes that can be resized.
class MP3ContinuousBufferUnit : public qvstream::ContinuousBufferUnit {
 public:
  MP3ContinuousBufferUnit(const uint8_t* data, uint32_t length);
  uint8_t* GetBuffer() const override { return block_.get(); }
  uint32_t GetSize() const override { return length_; }
  // Grows to n bytes keeping the content (false when memory runs out); shrinks in place.
  bool Resize(uint32_t n);

 private:
  std::unique_ptr<uint8_t[]> block_;
  uint32_t capacity_ = 0;
  uint32_t length_ = 0;
};

// The coding core: feeds the kit from an input buffer and hands out the kit's bytes.
class IntMP3AudioEncoder : public qvstream::ContinuousBufferSource {
 public:
  IntMP3AudioEncoder() = default;
  ~IntMP3AudioEncoder() override;

  void Connect(const qvpcm::IlvPcmSourcePtr& source) { source_ = source; }
  void SetParam(const MP3EncoderParamPtr& param) { param_ = param; }
  void KeepDelay(bool keep) { keep_delay_ = keep; }
  int32_t GetDelay() const { return delay_; }
  std::vector<uint32_t> GetAllowedBitrates(int32_t sample_rate, int32_t channels, int32_t quality);

  void GetSources(std::vector<qvstream::ElementPtr>& sources) override;
  void Activate() override;
  void Inactivate() override;
  void NextUnit(boost::intrusive_ptr<qvstream::MediaUnit>& unit) override;

 private:
  void Append(const qvstream::ContinuousBufferUnit* unit);
  void Advance(uint32_t n) {
    read_ += n;
    unread_ -= n;
  }

  qvpcm::IlvPcmSourcePtr source_;
  bool end_ = false;
  MP3EncoderParamPtr param_;
  kit::Handle encoder_ = nullptr;
  bool keep_delay_ = false;
  int32_t delay_ = 0;
  std::unique_ptr<uint8_t[]> input_;
  uint8_t* read_ = nullptr;
  uint32_t unread_ = 0;
};

class MP3AudioEncoder : public qvmp3::MP3AudioEncoder {
 public:
  // Passes the element's upstream to the core and counts the samples it lets through.
  class PcmFeeder : public qvpcm::IlvPcmSource {
   public:
    void Connect(const qvpcm::IlvPcmSourcePtr& source) { source_ = source; }
    void GetSources(std::vector<qvstream::ElementPtr>&) override {}
    void GetInfo(boost::intrusive_ptr<qvpcm::PcmInfo>& info) override;
    void Activate() override;
    void Inactivate() override { finished_ = true; }
    void NextUnit(boost::intrusive_ptr<qvstream::MediaUnit>& unit) override;
    bool IsFinished() const { return finished_; }
    uint64_t InputSamples() const { return input_samples_; }

   private:
    qvpcm::IlvPcmSourcePtr source_;
    std::atomic<bool> finished_{true};
    std::atomic<uint64_t> input_samples_{0};
  };

  MP3AudioEncoder();
  ~MP3AudioEncoder() override;

  void Connect(const qvpcm::IlvPcmSourcePtr& source) override;
  void SetParam(const MP3EncoderParamPtr& param) override;
  std::vector<uint32_t> GetAllowedBitrates(int32_t sample_rate, int32_t channels,
                                           int32_t quality) override;
  void KeepCoderDelay(bool keep) override {
    keep_delay_ = keep;
    core_->KeepDelay(keep);
  }
  int32_t GetCoderDelay() const override { return core_->GetDelay(); }

  void GetSources(std::vector<qvstream::ElementPtr>& sources) override;
  void Activate() override;
  void Inactivate() override;
  void NextUnit(boost::intrusive_ptr<qvstream::MediaUnit>& unit) override;
  void GetInfo(boost::intrusive_ptr<qvmpeg::MpegElmInfo>& info) override;
  bool QueryCapability() override { return false; }

 private:
  qvstream::GraphManagerPtr graph_;
  qvpcm::IlvPcmSourcePtr source_;
  boost::intrusive_ptr<PcmFeeder> feeder_;
  boost::intrusive_ptr<IntMP3AudioEncoder> core_;
  qvmpeg::MpegAudioParserPtr parser_;
  MP3EncoderParamPtr param_;
  bool keep_delay_ = false;
  uint64_t output_samples_ = 0;
};

}  // namespace qvmp3::detail
