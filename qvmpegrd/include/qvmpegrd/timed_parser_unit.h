// Timed units: what a reader hands out in place of a parsed unit. Each wraps the parsed unit
// (one reference, no copy), carries the unit's times moved onto the index's time line, and
// forwards everything else, so the consumer still sees the stream's own unit kind. Also the
// presentation end of a unit, from which the readers take a file's duration.
#pragma once

#include <boost/intrusive_ptr.hpp>
#include <cstdint>
#include <stdexcept>

#include "qvaac/aac.h"
#include "qvaes3/smpte302m.h"
#include "qvmediastream/ancillary.h"
#include "qvmpeg/elementary.h"
#include "qvmpeg/mpeg_video.h"
#include "qvmpegrd/timed_parser_picture.h"
#include "qvvob/vob.h"

namespace qvmpegrd {
namespace detail {

// The times and byte forwarding shared by the whole family. Kinds that keep only a PTS
// (VBI, ASTRA) say so with PtsOnly: their flags are always 1 and their DTS 0.
template <class Unit, bool PtsOnly = false>
class TimedUnitBase : public Unit {
 public:
  TimedUnitBase(boost::intrusive_ptr<Unit> unit, int64_t pts, int64_t dts)
      : unit_(std::move(unit)), pts_(pts), dts_(PtsOnly ? 0 : dts) {}
  uint8_t* GetBuffer() const override { return unit_->GetBuffer(); }
  uint32_t GetSize() const override { return unit_->GetSize(); }
  int GetTimeFlags() const override {
    return (PtsOnly || pts_ == dts_) ? qvmpeg::kTimePTS : qvmpeg::kTimePTS | qvmpeg::kTimeDTS;
  }
  int64_t GetPTS() const override { return pts_; }
  int64_t GetDTS() const override { return dts_; }
  int64_t GetPTT() const override { return 0; }
  const boost::intrusive_ptr<Unit>& GetWrappedUnit() const { return unit_; }

 protected:
  boost::intrusive_ptr<Unit> unit_;
  int64_t pts_;
  int64_t dts_;
};

// The kind's own operations, forwarded; one specialisation per unit kind.
template <class Unit>
class TimedForward;

template <>
class TimedForward<qvmpeg::MpegAudioUnit> : public TimedUnitBase<qvmpeg::MpegAudioUnit> {
 public:
  using TimedUnitBase::TimedUnitBase;
  boost::intrusive_ptr<qvmpeg::MpegAudioInfo> GetInfo() const override { return unit_->GetInfo(); }
  int GetSamplesPerFrame() const override { return unit_->GetSamplesPerFrame(); }
};

template <>
class TimedForward<qvmpeg::Ac3Unit> : public TimedUnitBase<qvmpeg::Ac3Unit> {
 public:
  using TimedUnitBase::TimedUnitBase;
  boost::intrusive_ptr<qvmpeg::Ac3Info> GetInfo() const override { return unit_->GetInfo(); }
};

template <>
class TimedForward<qvmpeg::VobPcmUnit> : public TimedUnitBase<qvmpeg::VobPcmUnit> {
 public:
  using TimedUnitBase::TimedUnitBase;
  boost::intrusive_ptr<qvmpeg::VobPcmInfo> GetInfo() const override { return unit_->GetInfo(); }
};

template <>
class TimedForward<qvmpeg::Vela8ChPcmUnit> : public TimedUnitBase<qvmpeg::Vela8ChPcmUnit> {
 public:
  using TimedUnitBase::TimedUnitBase;
  boost::intrusive_ptr<qvmpeg::Vela8ChPcmInfo> GetInfo() const override { return unit_->GetInfo(); }
  uint32_t GetSampleCount() const override { return unit_->GetSampleCount(); }
};

template <>
class TimedForward<qvaes3::Smpte302mUnit> : public TimedUnitBase<qvaes3::Smpte302mUnit> {
 public:
  using TimedUnitBase::TimedUnitBase;
  boost::intrusive_ptr<qvaes3::Smpte302mInfo> GetInfo() const override { return unit_->GetInfo(); }
  uint32_t GetSampleCount() const override { return unit_->GetSampleCount(); }
  bool IsConcealed() const override { return unit_->IsConcealed(); }
};

template <>
class TimedForward<qvaac::AACUnit> : public TimedUnitBase<qvaac::AACUnit> {
 public:
  using TimedUnitBase::TimedUnitBase;
  int GetBufferFullness() const override { return unit_->GetBufferFullness(); }
  int GetRawDataBlockCount() const override { return unit_->GetRawDataBlockCount(); }
  int GetSampleCount() const override { return unit_->GetSampleCount(); }
  boost::intrusive_ptr<qvaac::AACInfo> GetInfo() const override { return unit_->GetInfo(); }
};

template <>
class TimedForward<qvvob::SubPicUnit> : public TimedUnitBase<qvvob::SubPicUnit> {
 public:
  using TimedUnitBase::TimedUnitBase;
  boost::intrusive_ptr<qvvob::SubPicInfo> GetInfo() const override { return unit_->GetInfo(); }
};

template <>
class TimedForward<qvmpeg::AstraAn0073Unit> : public TimedUnitBase<qvmpeg::AstraAn0073Unit> {
 public:
  using TimedUnitBase::TimedUnitBase;
  boost::intrusive_ptr<qvmpeg::AstraAn0073Info> GetInfo() const override {
    return unit_->GetInfo();
  }
};

template <class Unit, class Info>
class TimedUnit : public TimedForward<Unit> {
 public:
  TimedUnit(boost::intrusive_ptr<Unit> unit, int64_t pts, int64_t dts)
      : TimedForward<Unit>(std::move(unit), pts, dts) {}
};

// Ancillary audio units have no operations of their own.
template <class Unit>
class NoInfoTimedUnit : public TimedUnitBase<Unit> {
 public:
  using TimedUnitBase<Unit>::TimedUnitBase;
};

class TimedVideoUnit : public PictureFieldsForward<TimedUnitBase<qvmpeg::MpegVideoUnit>> {
 public:
  using PictureFieldsForward::PictureFieldsForward;
  // The picture's own presentation end stays readable for the elements below.
  int64_t GetPTT() const override { return unit_->GetPTT(); }
};

class TimedVBIUnit : public TimedUnitBase<qvmediastream::VBIUnit, true> {
 public:
  using TimedUnitBase::TimedUnitBase;
  int GetTypeCode() const override { return unit_->GetTypeCode(); }
  int GetLineFormat() const override { return unit_->GetLineFormat(); }
  int GetFieldFlag() const override { return unit_->GetFieldFlag(); }
  int GetModeFlag() const override { return unit_->GetModeFlag(); }
  int GetLineNumber() const override { return unit_->GetLineNumber(); }
};

class TimedAstraUnit : public TimedUnitBase<qvmpeg::AstraAn0073Unit, true> {
 public:
  using TimedUnitBase::TimedUnitBase;
  boost::intrusive_ptr<qvmpeg::AstraAn0073Info> GetInfo() const override {
    return unit_->GetInfo();
  }
};

// Timed-unit factory as the readers keep it per branch: (pts, dts, unit) -> wrapped unit.
using WrapFunction = boost::intrusive_ptr<qvmpeg::MpegElmUnit> (*)(
    int64_t pts, int64_t dts, const boost::intrusive_ptr<qvmpeg::MpegElmUnit>& unit);

// A unit of another kind than the branch's means the graph was wired wrongly: that is raised,
// not taken for the end of the stream.
template <class Timed, class Unit>
boost::intrusive_ptr<qvmpeg::MpegElmUnit> Wrap(int64_t pts, int64_t dts,
                                               const boost::intrusive_ptr<qvmpeg::MpegElmUnit>& u) {
  boost::intrusive_ptr<Unit> typed(dynamic_cast<Unit*>(u.get()));
  if (!typed) throw std::logic_error("[MpegReader::PullUnit] unit of another kind than its branch");
  return boost::intrusive_ptr<qvmpeg::MpegElmUnit>(new Timed(std::move(typed), pts, dts));
}

constexpr WrapFunction kWrapVideo = &Wrap<TimedVideoUnit, qvmpeg::MpegVideoUnit>;
constexpr WrapFunction kWrapMpegAudio =
    &Wrap<TimedUnit<qvmpeg::MpegAudioUnit, qvmpeg::MpegAudioInfo>, qvmpeg::MpegAudioUnit>;
constexpr WrapFunction kWrapAc3 =
    &Wrap<TimedUnit<qvmpeg::Ac3Unit, qvmpeg::Ac3Info>, qvmpeg::Ac3Unit>;
constexpr WrapFunction kWrapVobPcm =
    &Wrap<TimedUnit<qvmpeg::VobPcmUnit, qvmpeg::VobPcmInfo>, qvmpeg::VobPcmUnit>;
constexpr WrapFunction kWrapVela8ChPcm =
    &Wrap<TimedUnit<qvmpeg::Vela8ChPcmUnit, qvmpeg::Vela8ChPcmInfo>, qvmpeg::Vela8ChPcmUnit>;
constexpr WrapFunction kWrapSmpte302m =
    &Wrap<TimedUnit<qvaes3::Smpte302mUnit, qvaes3::Smpte302mInfo>, qvaes3::Smpte302mUnit>;
constexpr WrapFunction kWrapAac = &Wrap<TimedUnit<qvaac::AACUnit, qvaac::AACInfo>, qvaac::AACUnit>;
constexpr WrapFunction kWrapSubPic =
    &Wrap<TimedUnit<qvvob::SubPicUnit, qvvob::SubPicInfo>, qvvob::SubPicUnit>;
constexpr WrapFunction kWrapAncillaryAudio =
    &Wrap<NoInfoTimedUnit<qvmediastream::AncillaryAudioUnit>, qvmediastream::AncillaryAudioUnit>;
constexpr WrapFunction kWrapVBI = &Wrap<TimedVBIUnit, qvmediastream::VBIUnit>;
constexpr WrapFunction kWrapAstra = &Wrap<TimedAstraUnit, qvmpeg::AstraAn0073Unit>;

// When the unit's presentation ends, in 27 MHz ticks on its own time line.
int64_t FindPTT(const boost::intrusive_ptr<qvmpeg::MpegElmUnit>& unit,
                const boost::intrusive_ptr<qvmpeg::MpegElmInfo>& info);

}  // namespace detail
}  // namespace qvmpegrd
