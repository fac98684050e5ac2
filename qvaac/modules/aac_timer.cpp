// The AAC timer: every frame's time is recomputed from the running sample total, so no
// rounding error builds up; the time line starts at 0 on activation and after the source ends.
#include <stdexcept>

#include "qvaac/aac.h"
#include "qverror/exceptions.h"

namespace qvaac {
namespace detail {
namespace {
// Wraps each unit of the connected source in one that forwards the data and adds a presentation
// time in 27 MHz ticks. The only state is a count of the samples passed so far, and each time is
// computed from that total. Activate merely resets the count, so the source has to be activated
// separately.
const char kModule[] = "qvaac\\modules\\aac_timer.cpp";
}

class AACTimer : public qvaac::AACTimer {
 public:
  class Unit : public qvaac::AACUnit {
   public:
    Unit(boost::intrusive_ptr<qvaac::AACUnit> unit, int64_t time)
        : unit_(std::move(unit)), time_(time) {}
    uint8_t* GetBuffer() const override { return unit_->GetBuffer(); }
    uint32_t GetSize() const override { return unit_->GetSize(); }
    int GetTimeFlags() const override { return qvmpeg::kTimePTS; }
    int64_t GetPTS() const override { return time_; }
    // Only the PTS flag is set above, so this 0 is a filler and not a time.
    int64_t GetDTS() const override { return 0; }
    // One raw data block's duration; its flag bit stays clear.
    int64_t GetPTT() const override { return 27648000000LL / unit_->GetInfo()->GetSampleRate(); }
    int GetBufferFullness() const override { return unit_->GetBufferFullness(); }
    int GetRawDataBlockCount() const override { return unit_->GetRawDataBlockCount(); }
    int GetSampleCount() const override { return unit_->GetSampleCount(); }
    boost::intrusive_ptr<qvaac::AACInfo> GetInfo() const override { return unit_->GetInfo(); }

   private:
    boost::intrusive_ptr<qvaac::AACUnit> unit_;
    int64_t time_;
  };

  void Connect(const boost::intrusive_ptr<AACSource>& source) override { source_ = source; }
  void GetSources(std::vector<qvstream::ElementPtr>& sources) override {
    if (source_) sources.push_back(source_);
  }
  void GetInfo(boost::intrusive_ptr<qvmpeg::MpegElmInfo>& info) override {
    info.reset();
    if (source_) source_->GetInfo(info);
  }
  void Activate() override { samples_ = 0; }
  void Inactivate() override {}
  void NextUnit(boost::intrusive_ptr<qvstream::MediaUnit>& out) override {
    out.reset();
    if (!source_) throw std::logic_error("[AACTimer::NextUnit] source is not connected.");
    boost::intrusive_ptr<qvaac::AACUnit> unit = source_->NextTypedUnit();
    if (!unit) {
      samples_ = 0;
      return;
    }
    const boost::intrusive_ptr<qvaac::AACInfo> info = unit->GetInfo();
    const int rate = info ? info->GetSampleRate() : 0;
    // Keeps the division below from running with 0 when a source supplies units without info or
    // rate.
    if (rate <= 0)
      throw qverror::InvalidStreamException("AAC: unit without a sample rate", kModule, __LINE__);
    // Multiplying first keeps the precision: 1024 samples at 44100 Hz give 626938, the fraction
    // .77 being cut only in this result, not in the total.
    const int64_t time = samples_ * 27000000 / rate;
    // Added after the time is taken, so the first frame starts at 0; a four-block frame moves the
    // next one on by 4096 samples. It must also precede the move of unit below.
    samples_ += int64_t(unit->GetRawDataBlockCount()) * 1024;
    out = new Unit(std::move(unit), time);
  }

 private:
  boost::intrusive_ptr<AACSource> source_;
  int64_t samples_ = 0;
};

}  // namespace detail

boost::intrusive_ptr<AACTimer> AACTimer::CreateInstance() {
  return new detail::AACTimer();
}

}  // namespace qvaac
