// Turns one selected audio stream into decoded interleaved PCM that is continuous in time: the
// stream's decoder runs in a private graph fed from the counter, a unit whose time stamp lies
// more than 0.1 s after the audio let through is held back and the gap is filled with silence,
// and activation works out how many samples lie before the in point and up to the out point.
// One subclass per stream type supplies the decoder chain, the rate and the unit size.
#pragma once

#include <atomic>
#include <mutex>

#include "qvmpeg/elementary.h"
#include "qvpcm/pcm.h"
#include "qvstream/graph_manager.h"
#include "tpiimport/target.h"
#include "vntsrc302/import_settings.h"
#include "vntsrc302/video_in_out_counter.h"

namespace vntsrc302 {

class AudioInOutCounter : public qvpcm::IlvPcmSource, public tpiimport::AudioLeadIn {
 public:
  explicit AudioInOutCounter(const ImportSettings* settings) : settings_(settings) {}
  ~AudioInOutCounter() override;

  void SetInPoint(int64_t t) { in_ = t; }
  void SetOutPoint(int64_t t) { out_ = t; }
  void Connect(const qvmpeg::MpegElmSourcePtr& source) { source_ = source; }
  // Samples before the sound's start: the in point, or the first picture's own time when the
  // sound follows the pictures (FollowPictures).
  int64_t GetSkipSamples() const;
  // From an in point on, the sound starts with the first picture delivered: that picture
  // shows at the in point, so it may begin before it, and the host cuts both streams alike.
  void FollowPictures(const boost::intrusive_ptr<const VideoInOutCounter>& pictures) {
    pictures_ = pictures;
  }
  // Samples from the start to the out point; -1 without out point (negative: no limit).
  int64_t GetOutSampleCount();
  int64_t GetLeadIn() const override;
  int64_t GetFirstTimeStamp() const { return first_; }
  // Sound packets that did not fit their stream and came in as silence, since construction,
  // and the time of the first (-1 none).
  uint64_t GetConcealedCount() const { return concealed_.load(); }
  int64_t GetFirstConcealedTime() const { return first_concealed_.load(); }

  virtual void GetElmInfo(qvmpeg::MpegElmInfoPtr& info);
  // The feeder's pull, from inside the decoder.
  virtual qvmpeg::MpegElmUnitPtr NextElmUnit();

  void GetSources(std::vector<qvstream::ElementPtr>& sources) override;
  void Activate() override;
  void Inactivate() override;
  void NextUnit(boost::intrusive_ptr<qvstream::MediaUnit>& unit) override;
  void GetInfo(qvpcm::PcmInfoPtr& info) override;

 protected:
  // Where the delivered sound begins: the in point, or the first picture's time.
  int64_t SoundStart() const;
  // Builds sub-graph, feeder and decoder chain (the chain's last element into decoder_).
  virtual void BuildDecoder() = 0;
  virtual uint32_t GetSampleRate() = 0;
  virtual uint32_t GetSampleCount(const qvmpeg::MpegElmUnit& unit) = 0;
  // Samples at `rate` the decoder drops from what it gives after each start.
  virtual uint32_t HiddenSamples(uint32_t /*rate*/) const { return 0; }

  // Fresh sub-graph with the type's feeder registered; the chain goes on from the result.
  template <class Feeder>
  boost::intrusive_ptr<Feeder> StartSubGraph();
  void Finish(const qvstream::ElementPtr& last, const qvpcm::IlvPcmSourcePtr& output);

  const ImportSettings* settings_;
  boost::intrusive_ptr<const VideoInOutCounter> pictures_;
  qvstream::GraphManagerPtr subgraph_;
  qvpcm::IlvPcmSourcePtr decoder_;

 private:
  int64_t in_ = 0;
  int64_t out_ = 0;
  int64_t first_ = 0;
  int64_t clock_ = 0;
  bool end_flag_ = true;
  int64_t skip_ = 0;
  uint32_t rate_ = 0;
  std::mutex held_mutex_;  // decoder thread against the silence path
  qvmpeg::MpegElmUnitPtr held_;
  qvmpeg::MpegElmSourcePtr source_;
  bool sub_active_ = false;
  bool hidden_filled_ = false;
  qvpcm::PcmInfoPtr pcm_info_;
  std::atomic<uint64_t> concealed_{0};
  std::atomic<int64_t> first_concealed_{-1};
};
using AudioInOutCounterPtr = boost::intrusive_ptr<AudioInOutCounter>;

// The first element of every counter's sub-graph: offers the decoder the typed elementary
// interface it expects and pulls from the counter.
template <class S>
class TFeeder : public S {
 public:
  void Connect(AudioInOutCounter* counter) { counter_ = counter; }
  void GetSources(std::vector<qvstream::ElementPtr>&) override {}
  void Activate() override {}
  void Inactivate() override {}
  void NextUnit(boost::intrusive_ptr<qvstream::MediaUnit>& unit) override {
    unit = counter_ ? counter_->NextElmUnit() : nullptr;
  }
  void GetInfo(qvmpeg::MpegElmInfoPtr& info) override {
    info.reset();
    if (counter_) counter_->GetElmInfo(info);
  }

 private:
  // Not counted: the counter owns the sub-graph that owns the feeder.
  AudioInOutCounter* counter_ = nullptr;
};

template <class Feeder>
boost::intrusive_ptr<Feeder> AudioInOutCounter::StartSubGraph() {
  if (subgraph_) {
    subgraph_->Inactivate();
    subgraph_->Clear();
  }
  decoder_.reset();
  subgraph_ = qvstream::GraphManager::CreateInstance();
  boost::intrusive_ptr<Feeder> feeder(new Feeder);
  feeder->Connect(this);
  subgraph_->Register(feeder);
  return feeder;
}

// A zero-filled interleaved block of silence.
class SilentPcmUnit : public qvpcm::IlvPcmUnit {
 public:
  SilentPcmUnit(const qvpcm::PcmInfoPtr& info, int64_t count);
  uint8_t* GetChannelData(int32_t c) const override;
  int32_t GetChannelStep(int32_t) const override { return channels_; }
  int32_t GetSampleCount() const override { return count_; }
  void GetInfo(qvpcm::PcmInfoPtr& info) const override { info = info_; }
  uint8_t* GetBuffer() const override { return buffer_.data(); }
  uint32_t GetSize() const override { return static_cast<uint32_t>(buffer_.size()); }

 private:
  qvpcm::PcmInfoPtr info_;
  mutable std::vector<uint8_t> buffer_;
  int32_t channels_ = 0;
  int32_t container_ = 0;
  int32_t count_ = 0;
};

#define VNTSRC302_COUNTER(Name)                                                    \
  class Name : public AudioInOutCounter {                                          \
   public:                                                                         \
    explicit Name(const ImportSettings* settings) : AudioInOutCounter(settings) {} \
                                                                                   \
   protected:                                                                      \
    void BuildDecoder() override;                                                  \
    uint32_t GetSampleRate() override;                                             \
    uint32_t GetSampleCount(const qvmpeg::MpegElmUnit& unit) override;             \
  }

VNTSRC302_COUNTER(Smpte302mAudioInOutCounter);
VNTSRC302_COUNTER(MSAncillaryAudioInOutCounter);
VNTSRC302_COUNTER(MpegAudioInOutCounter);
VNTSRC302_COUNTER(Ac3AudioInOutCounter);
VNTSRC302_COUNTER(PcmAudioInOutCounter);
VNTSRC302_COUNTER(VelaAudioInOutCounter);

#undef VNTSRC302_COUNTER

class AacAudioInOutCounter : public AudioInOutCounter {
 public:
  explicit AacAudioInOutCounter(const ImportSettings* settings) : AudioInOutCounter(settings) {}

 protected:
  void BuildDecoder() override;
  uint32_t GetSampleRate() override;
  uint32_t GetSampleCount(const qvmpeg::MpegElmUnit& unit) override;
  uint32_t HiddenSamples(uint32_t rate) const override;
};

}  // namespace vntsrc302
