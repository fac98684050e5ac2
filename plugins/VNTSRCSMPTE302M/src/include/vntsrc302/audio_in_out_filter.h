// Cuts the continuous PCM of one counter to the in and out points with sample precision, and
// joins the PCM of all selected streams into one multichannel stream without copying.
#pragma once

#include <vector>

#include "qvpcm/pcm.h"
#include "vntsrc302/audio_in_out_counter.h"

namespace vntsrc302 {

// Part of another unit's samples, in place.
class PartialPcmUnit : public qvpcm::IlvPcmUnit {
 public:
  PartialPcmUnit(const qvpcm::IlvPcmUnitPtr& source, int32_t offset, int32_t count);
  uint8_t* GetChannelData(int32_t c) const override;
  int32_t GetChannelStep(int32_t c) const override { return source_->GetChannelStep(c); }
  int32_t GetSampleCount() const override { return count_; }
  void GetInfo(qvpcm::PcmInfoPtr& info) const override { source_->GetInfo(info); }
  uint8_t* GetBuffer() const override { return GetChannelData(0); }
  uint32_t GetSize() const override;

 private:
  qvpcm::IlvPcmUnitPtr source_;
  int32_t offset_;
  int32_t count_;
  int32_t container_ = 0;
  int32_t channels_ = 0;
};

class AudioInOutFilter : public qvpcm::IlvPcmSource {
 public:
  void Connect(const AudioInOutCounterPtr& counter) { counter_ = counter; }
  void GetSources(std::vector<qvstream::ElementPtr>& sources) override;
  void Activate() override;
  void Inactivate() override {}
  void NextUnit(boost::intrusive_ptr<qvstream::MediaUnit>& unit) override;
  void GetInfo(qvpcm::PcmInfoPtr& info) override;

 private:
  void Start();

  bool started_ = false;
  bool end_ = false;
  int64_t delivered_ = 0;
  int64_t limit_ = -1;
  AudioInOutCounterPtr counter_;
  qvpcm::IlvPcmUnitPtr pending_;
};
using AudioInOutFilterPtr = boost::intrusive_ptr<AudioInOutFilter>;

class AudioStreamCombiner : public qvpcm::PcmSource {
 public:
  class Info : public qvpcm::PcmInfo {
   public:
    Info(qvpcm::PcmInfoPtr base, int32_t channels) : base_(std::move(base)), channels_(channels) {}
    int32_t GetSampleRate() const override { return base_ ? base_->GetSampleRate() : 0; }
    int32_t GetChannels() const override { return channels_; }
    int32_t GetBitsPerSample() const override { return base_ ? base_->GetBitsPerSample() : 0; }
    int32_t GetContainerSize() const override { return base_ ? base_->GetContainerSize() : 0; }
    int32_t GetChannelMask() const override { return 0; }
    int32_t GetFormatTag() const override { return base_ ? base_->GetFormatTag() : 0; }

   private:
    qvpcm::PcmInfoPtr base_;
    int32_t channels_;
  };

  class Unit : public qvpcm::PcmUnit {
   public:
    uint8_t* GetChannelData(int32_t c) const override;
    int32_t GetChannelStep(int32_t c) const override;
    int32_t GetSampleCount() const override { return count_; }
    void GetInfo(qvpcm::PcmInfoPtr& info) const override { info = info_; }

   private:
    friend class AudioStreamCombiner;
    std::vector<qvpcm::PcmUnitPtr> units_;
    std::vector<std::pair<uint8_t*, int32_t>> channels_;
    int32_t count_ = 0;
    qvpcm::PcmInfoPtr info_;
  };

  void AddSource(const qvpcm::PcmSourcePtr& source) {
    sources_.push_back({true, source});
    held_.emplace_back();
  }
  void GetSources(std::vector<qvstream::ElementPtr>& sources) override;
  void Activate() override;
  void Inactivate() override {}
  void NextUnit(boost::intrusive_ptr<qvstream::MediaUnit>& unit) override;
  void GetInfo(qvpcm::PcmInfoPtr& info) override { info = info_; }

 private:
  // What a source's last unit has left after the combined unit that took part of it: the
  // next combined unit starts there, so no sample of a longer unit is dropped.
  struct Held {
    qvpcm::PcmUnitPtr unit;
    int32_t offset = 0;
  };

  std::vector<std::pair<bool, qvpcm::PcmSourcePtr>> sources_;
  std::vector<Held> held_;
  qvpcm::PcmInfoPtr info_;
};
using AudioStreamCombinerPtr = boost::intrusive_ptr<AudioStreamCombiner>;

}  // namespace vntsrc302
