// Probe elements of the stream scan: each reads ahead at activation until it knows one fact
// about its stream (first SCR, first PCR, first PTS/DTS, true frame rate, cadence and first
// time code), keeps what it read, and afterwards hands out exactly the units it received.
#pragma once

#include <deque>

#include "qvmpeg/mpeg_video.h"
#include "qvmpeg/system_units.h"
#include "qvtimecode/timecode.h"

namespace vntsrc302 {

// The clock getters' common face (their sources are the stream kind's own interfaces).
class ReferenceClockGetter : public virtual qvstream::Object {
 public:
  // The first clock read, -1 when none.
  virtual int64_t GetFirstClock() const = 0;
};
using ReferenceClockGetterPtr = boost::intrusive_ptr<ReferenceClockGetter>;

class ScrGetter : public qvmpeg::MpegPackSource, public ReferenceClockGetter {
 public:
  void Connect(const qvmpeg::MpegPackSourcePtr& s) { upstream_ = s; }
  int64_t GetFirstClock() const override { return first_; }
  bool IsMpeg2() override { return upstream_ && upstream_->IsMpeg2(); }
  const std::vector<qvmpeg::BufferBound>& GetBufferBounds() override;
  void GetSources(std::vector<qvstream::ElementPtr>& s) override;
  void Activate() override;
  void Inactivate() override {}
  void NextUnit(boost::intrusive_ptr<qvstream::MediaUnit>& unit) override;

 private:
  qvmpeg::MpegPackSourcePtr upstream_;
  qvmpeg::MpegPackUnitPtr pending_;
  int64_t first_ = -1;
  bool ended_ = false;
};

class PcrGetter : public qvmpeg::MpegElmTSPacketSource, public ReferenceClockGetter {
 public:
  void Connect(const qvmpeg::MpegElmTSPacketSourcePtr& s) { upstream_ = s; }
  int64_t GetFirstClock() const override { return first_; }
  uint16_t GetPID() override { return upstream_ ? upstream_->GetPID() : 0; }
  void GetSources(std::vector<qvstream::ElementPtr>& s) override;
  void Activate() override;
  void Inactivate() override {}
  void NextUnit(boost::intrusive_ptr<qvstream::MediaUnit>& unit) override;

 private:
  qvmpeg::MpegElmTSPacketSourcePtr upstream_;
  std::deque<qvmpeg::MpegTSPacketUnitPtr> queue_;
  int64_t first_ = -1;
};
using PcrGetterPtr = boost::intrusive_ptr<PcrGetter>;

class PtsGetter : public qvmpeg::MpegPacketSource {
 public:
  void Connect(const qvmpeg::MpegPacketSourcePtr& s) { upstream_ = s; }
  int64_t GetFirstPTS() const { return pts_; }
  int64_t GetFirstDTS() const { return dts_; }
  void GetSources(std::vector<qvstream::ElementPtr>& s) override;
  void Activate() override;
  void Inactivate() override {}
  void NextUnit(boost::intrusive_ptr<qvstream::MediaUnit>& unit) override;

 private:
  qvmpeg::MpegPacketSourcePtr upstream_;
  std::deque<qvmpeg::MpegPacketUnitPtr> queue_;
  int64_t pts_ = 0;
  int64_t dts_ = 0;
};
using PtsGetterPtr = boost::intrusive_ptr<PtsGetter>;

class PulldownChecker : public qvmpeg::MpegDisplayOrderVideoSource {
 public:
  void Connect(const qvmpeg::MpegDisplayOrderVideoSourcePtr& s) { upstream_ = s; }
  bool IsPulldown() const { return pulldown_; }
  qvtimecode::TimeCodeUnitPtr GetFirstTimeCode() const { return first_tc_; }
  qvvideo::Rational GetFrameRate() const { return rate_; }
  void GetInfo(qvmpeg::MpegVideoInfoPtr& info) override;
  void GetSources(std::vector<qvstream::ElementPtr>& s) override;
  void Activate() override;
  void Inactivate() override {}
  void NextUnit(boost::intrusive_ptr<qvstream::MediaUnit>& unit) override;

  // The time code of the four bytes after a GOP start code.
  static qvtimecode::TimeCodeUnitPtr GopTimeCode(const uint8_t* after_start_code);
  // Coded rate and cadence from the field counts of the first four pictures.
  static bool CheckCadence(int f2, int f3, int f4, int f6, qvvideo::Rational display,
                           qvvideo::Rational* rate);

 private:
  qvmpeg::MpegDisplayOrderVideoSourcePtr upstream_;
  std::deque<qvmpeg::MpegVideoUnitPtr> queue_;
  bool pulldown_ = false;
  qvtimecode::TimeCodeUnitPtr first_tc_;
  qvvideo::Rational rate_{0, 1};
};
using PulldownCheckerPtr = boost::intrusive_ptr<PulldownChecker>;

}  // namespace vntsrc302
