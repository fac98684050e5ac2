// Stamps AC-3 syncframes at 1536 samples each, from 0 at activation. Times come from the
// running sample total so truncation never accumulates.
#include <stdexcept>

#include "qverror/exceptions.h"
#include "qvmpeg/ac3.h"

namespace qvmpeg {
namespace detail {
namespace {
const char kModule[] = "qvmpeg\\modules\\es\\ac3_timer.cpp";
}

// Adds a PTS to a unit and forwards the rest to it. The wrapped unit is held here, so its buffer
// lives as long as this one; DTS and PTT are not flagged and stay 0.
class TimedAc3Unit : public qvmpeg::Ac3Unit {
 public:
  TimedAc3Unit(boost::intrusive_ptr<qvmpeg::Ac3Unit> unit, int64_t time)
      : unit_(std::move(unit)), time_(time) {}
  uint8_t* GetBuffer() const override { return unit_->GetBuffer(); }
  uint32_t GetSize() const override { return unit_->GetSize(); }
  int GetTimeFlags() const override { return kTimePTS; }
  int64_t GetPTS() const override { return time_; }
  int64_t GetDTS() const override { return 0; }
  int64_t GetPTT() const override { return 0; }
  boost::intrusive_ptr<Ac3Info> GetInfo() const override { return unit_->GetInfo(); }

 private:
  boost::intrusive_ptr<qvmpeg::Ac3Unit> unit_;
  int64_t time_;
};

class Ac3Timer : public qvmpeg::Ac3Timer {
 public:
  void Connect(const boost::intrusive_ptr<Ac3Source>& source) override { source_ = source; }
  void GetSources(std::vector<qvstream::ElementPtr>& sources) override {
    if (source_) sources.push_back(source_);
  }
  // The rate is taken once, from the info the source offers at this moment, so the source must
  // already be able to give it, as Ac3Parser does after its own activation.
  void Activate() override {
    if (!source_) throw std::logic_error("[Ac3Timer::Activate] source is not connected.");
    samples_ = 0;
    boost::intrusive_ptr<Ac3Info> info = InfoAs<Ac3Info>(*source_);
    if (!info)
      throw qverror::InvalidStreamException("[Ac3Timer::Activate] source has no AC-3 info.",
                                            kModule, __LINE__);
    switch (info->GetFscod()) {
      case 0:
        rate_ = 48000;
        break;
      case 1:
        rate_ = 44100;
        break;
      case 2:
        rate_ = 32000;
        break;
      default:
        throw qverror::InvalidStreamParamException(
            "FSCOD", std::to_string(info->GetFscod()), "0, 1, or 2",
            "[Ac3Timer::Activate] unknown sample rate code.", kModule, __LINE__);
    }
  }
  void Inactivate() override {}
  // The source's info passes through unchanged, since the frames are not altered.
  void GetInfo(boost::intrusive_ptr<MpegElmInfo>& info) override {
    info.reset();
    if (source_) source_->GetInfo(info);
  }
  void NextUnit(boost::intrusive_ptr<qvstream::MediaUnit>& out) override {
    out.reset();
    if (!source_) return;
    boost::intrusive_ptr<qvmpeg::Ac3Unit> unit = source_->NextTypedUnit();
    if (!unit) return;
    // Not reachable behind a successful activation, but never divide by an unset rate.
    if (rate_ <= 0)
      throw qverror::InvalidStreamException("[Ac3Timer::NextUnit] sample rate is not known.",
                                            kModule, __LINE__);
    // 27 MHz ticks, multiplied before dividing. One frame is 864000 ticks at 48 kHz but 940408.16
    // at 44.1 kHz: the eighth frame gets 6582857, where adding up truncated steps would give
    // 6582856.
    const int64_t time = samples_ * 27000000 / rate_;
    // Advances only for a delivered frame; the end of the source returned earlier.
    samples_ += 1536;
    out = new TimedAc3Unit(unit, time);
  }

 private:
  boost::intrusive_ptr<Ac3Source> source_;
  // Samples of the frames delivered since activation, and so the start of the next frame.
  int64_t samples_ = 0;
  int32_t rate_ = 0;
};

}  // namespace detail

boost::intrusive_ptr<Ac3Timer> Ac3Timer::CreateInstance() {
  return new detail::Ac3Timer();
}

}  // namespace qvmpeg
