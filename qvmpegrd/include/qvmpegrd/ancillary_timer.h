// Puts the VBI lines of a program stream's private stream 2 on the reader's time line: the
// first unit's PTS becomes 0 and every later unit keeps its distance from it.
#pragma once

#include <boost/intrusive_ptr.hpp>
#include <cstdint>

#include "qverror/exceptions.h"
#include "qvmediastream/ancillary.h"

namespace qvmediastream {

// Pulls units from an upstream VBI source and passes them on with times counted from the first
// one. The general template has no body, so a pair of types without a specialization cannot be
// instantiated. Connect must come before Activate, which reads one unit ahead to learn the start
// time and keeps it. NextUnit hands out that kept unit first and then reads on from upstream,
// wrapping the units that carry a PTS.
template <class Source, class Unit>
class AncillaryTimer;

template <>
class AncillaryTimer<VBISource, VBIUnit> : public VBISource {
 public:
  // A VBI unit moved to another time; everything but the times is the wrapped unit's.
  class TimedVBIUnit : public VBIUnit {
   public:
    TimedVBIUnit(boost::intrusive_ptr<VBIUnit> unit, int64_t time)
        : unit_(std::move(unit)), time_(time) {}
    // The bytes are not copied; they belong to the wrapped unit, which this object keeps alive.
    uint8_t* GetBuffer() const override { return unit_->GetBuffer(); }
    uint32_t GetSize() const override { return unit_->GetSize(); }
    // Announces a PTS alone, so the zeros returned for DTS and PTT are not to be read as times.
    int GetTimeFlags() const override { return qvmpeg::kTimePTS; }
    int64_t GetPTS() const override { return time_; }
    int64_t GetDTS() const override { return 0; }
    int64_t GetPTT() const override { return 0; }
    int GetTypeCode() const override { return unit_->GetTypeCode(); }
    int GetLineFormat() const override { return unit_->GetLineFormat(); }
    int GetFieldFlag() const override { return unit_->GetFieldFlag(); }
    int GetModeFlag() const override { return unit_->GetModeFlag(); }
    int GetLineNumber() const override { return unit_->GetLineNumber(); }
    const boost::intrusive_ptr<VBIUnit>& GetWrappedUnit() const { return unit_; }

   private:
    boost::intrusive_ptr<VBIUnit> unit_;
    int64_t time_;
  };

  static boost::intrusive_ptr<AncillaryTimer> CreateInstance() { return new AncillaryTimer(); }

  void GetInfo(boost::intrusive_ptr<qvmpeg::MpegElmInfo>& info) override {
    // Cleared first so that the caller gets null when no source is connected.
    info.reset();
    if (upstream_) upstream_->GetInfo(info);
  }
  virtual void Connect(const boost::intrusive_ptr<VBISource>& source) { upstream_ = source; }
  void GetSources(std::vector<qvstream::ElementPtr>& sources) override {
    if (upstream_) sources.push_back(upstream_);
  }
  void Activate() override {
    // A missing source and an empty stream both leave this null and end in the same exception.
    first_unit_ = upstream_ ? upstream_->NextTypedUnit() : nullptr;
    if (!first_unit_)
      throw qverror::StreamTooShortException(
          "[AncillaryTimer::Activate] incoming stream is too short to get the first timestamp.",
          kModule, __LINE__);
    if (!(first_unit_->GetTimeFlags() & qvmpeg::kTimePTS))
      throw qverror::InvalidStreamTypeException(
          "Audio",
          "[AncillaryTimer::Activate] the first unit does not have PTS. Media Stream ancillary "
          "audio should have PTS for every unit.",
          kModule, __LINE__);
    start_time_ = first_unit_->GetPTS();
  }
  void Inactivate() override {}
  void NextUnit(boost::intrusive_ptr<qvstream::MediaUnit>& out) override {
    out.reset();
    boost::intrusive_ptr<VBIUnit> u;
    if (first_unit_) {
      // The swap empties the member, so the unit read ahead is delivered once.
      u.swap(first_unit_);
    } else if (upstream_) {
      u = upstream_->NextTypedUnit();
    }
    // The output was reset above, so the caller sees null as the end of the stream.
    if (!u) return;
    if (u->GetTimeFlags() & qvmpeg::kTimePTS) {
      // Worked out before the move below empties u. With a start of 90000, a PTS of 93600 becomes
      // 3600.
      const int64_t t = u->GetPTS() - start_time_;
      out = new TimedVBIUnit(std::move(u), t);
    } else {
      // Without a PTS there is nothing to shift, so the unit goes on unwrapped.
      out = std::move(u);
    }
  }

 private:
  static constexpr const char* kModule = "qvmediastream\\modules\\ancillary_timer.cpp";
  boost::intrusive_ptr<VBISource> upstream_;
  boost::intrusive_ptr<VBIUnit> first_unit_;
  int64_t start_time_ = 0;
};

}  // namespace qvmediastream
