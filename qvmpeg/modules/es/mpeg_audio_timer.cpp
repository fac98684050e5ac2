// Stamps MPEG audio frames with times counted from the samples before them: frame n starts
// where frame n-1 ends, on a time line that begins at 0 at activation.
#include <stdexcept>

#include "qverror/exceptions.h"
#include "qvmpeg/mpeg_audio.h"

namespace qvmpeg {
namespace detail {
namespace {
const char kModule[] = "qvmpeg\\modules\\es\\mpeg_audio_timer.cpp";
}

// Wraps a source unit without copying its audio: buffer, size and info calls go to the held unit,
// and the time calls are answered here.
class TimedMpegAudioUnit : public qvmpeg::MpegAudioUnit {
 public:
  TimedMpegAudioUnit(int64_t time, boost::intrusive_ptr<qvmpeg::MpegAudioUnit> unit)
      : time_(time), unit_(std::move(unit)) {}
  uint8_t* GetBuffer() const override { return unit_->GetBuffer(); }
  uint32_t GetSize() const override { return unit_->GetSize(); }
  // Audio frames are shown in the order they are decoded, so one time serves as both PTS and DTS;
  // PTT stays 0 and is not flagged.
  int GetTimeFlags() const override { return kTimePTS | kTimeDTS; }
  int64_t GetPTS() const override { return time_; }
  int64_t GetDTS() const override { return time_; }
  int64_t GetPTT() const override { return 0; }
  boost::intrusive_ptr<MpegAudioInfo> GetInfo() const override { return unit_->GetInfo(); }
  int GetSamplesPerFrame() const override { return unit_->GetSamplesPerFrame(); }

 private:
  int64_t time_;
  boost::intrusive_ptr<qvmpeg::MpegAudioUnit> unit_;
};

class MpegAudioTimer : public qvmpeg::MpegAudioTimer {
 public:
  void Connect(const boost::intrusive_ptr<MpegAudioSource>& source) override { source_ = source; }
  void GetSources(std::vector<qvstream::ElementPtr>& sources) override {
    if (source_) sources.push_back(source_);
  }
  void Activate() override {
    if (!source_) throw std::logic_error("No source element is connected. Failed to activate");
    // Reactivation starts the time line at 0 again.
    samples_ = 0;
  }
  void Inactivate() override {}
  void GetInfo(boost::intrusive_ptr<MpegElmInfo>& info) override {
    info.reset();
    if (source_) source_->GetInfo(info);
  }
  void NextUnit(boost::intrusive_ptr<qvstream::MediaUnit>& out) override {
    out.reset();
    boost::intrusive_ptr<qvmpeg::MpegAudioUnit> unit = source_->NextTypedUnit();
    // At the end of the source, out stays null and the count is left alone.
    if (!unit) return;
    boost::intrusive_ptr<MpegAudioInfo> info = unit->GetInfo();
    // A unit without a usable rate cannot be placed on the time line.
    if (!info || info->GetSampleRate() <= 0)
      throw qverror::InvalidStreamException(
          "[MpegAudioTimer::NextUnit] audio frame without a valid sample rate.", kModule, __LINE__);
    // Times are in 27 MHz ticks. With 1152-sample frames at 44100 Hz, the second starts at 705306
    // and the third at 1410612; dividing the running total keeps rounding errors from adding up.
    // The whole count is divided by this unit's rate, so times stay continuous only while the rate
    // is constant.
    const int64_t time = samples_ * 27000000 / info->GetSampleRate();
    // Added after the time is taken, so a frame's own samples only move the next one.
    samples_ += unit->GetSamplesPerFrame();
    out = new TimedMpegAudioUnit(time, unit);
  }

 private:
  boost::intrusive_ptr<MpegAudioSource> source_;
  int64_t samples_ = 0;
};

}  // namespace detail

boost::intrusive_ptr<MpegAudioTimer> MpegAudioTimer::CreateInstance() {
  return new detail::MpegAudioTimer();
}

}  // namespace qvmpeg
