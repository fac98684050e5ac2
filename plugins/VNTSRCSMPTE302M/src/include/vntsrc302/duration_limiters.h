// Pass-through filters that end the stream scan's probe streams once enough has been read:
// on PES packets, on transport packets and on video pictures. The packet limiters end only
// when both the stream time and the bytes passed their limits.
#pragma once

#include <deque>

#include "qvmpeg/mpeg_video.h"
#include "qvmpeg/system_units.h"

namespace vntsrc302 {

inline constexpr int64_t kScanDuration = 54000000;  // 2 s
inline constexpr int64_t kScanByteLimit = 6000000;

template <class Source, class Unit>
class PacketDurationLimiter : public Source {
 public:
  PacketDurationLimiter(int64_t duration, int64_t byte_limit)
      : duration_(duration), byte_limit_(byte_limit) {}
  void Connect(const boost::intrusive_ptr<Source>& upstream) { upstream_ = upstream; }
  void GetSources(std::vector<qvstream::ElementPtr>& sources) override {
    if (upstream_) sources.push_back(upstream_);
  }
  void Activate() override;
  void Inactivate() override { queue_.clear(); }
  void NextUnit(boost::intrusive_ptr<qvstream::MediaUnit>& unit) override;
  int64_t GetFirstTime() const { return first_; }

 protected:
  // The unit's time stamp when it is a timed unit; otherwise false.
  virtual bool TimeOf(const Unit& unit, int64_t* t) const = 0;

  boost::intrusive_ptr<Source> upstream_;
  std::deque<boost::intrusive_ptr<Unit>> queue_;
  int64_t first_ = -1;
  int64_t duration_;
  int64_t byte_limit_;
  int64_t bytes_ = 0;
};

class PSDurationLimiter
    : public PacketDurationLimiter<qvmpeg::MpegPacketSource, qvmpeg::MpegPacketUnit> {
 public:
  using PacketDurationLimiter::PacketDurationLimiter;

 protected:
  bool TimeOf(const qvmpeg::MpegPacketUnit& unit, int64_t* t) const override;
};

class TSDurationLimiter
    : public PacketDurationLimiter<qvmpeg::MpegTSPacketSource, qvmpeg::MpegTSPacketUnit> {
 public:
  using PacketDurationLimiter::PacketDurationLimiter;
  // The PES time stamp that starts in this packet, in 27 MHz ticks; -1 when there is none.
  static int64_t PesTime(const qvmpeg::MpegTSPacketUnit& unit);

 protected:
  bool TimeOf(const qvmpeg::MpegTSPacketUnit& unit, int64_t* t) const override;
};

class VSDurationLimiter : public qvmpeg::MpegVideoSource {
 public:
  explicit VSDurationLimiter(int64_t duration) : duration_(duration) {}
  void Connect(const qvmpeg::MpegVideoSourcePtr& upstream) { upstream_ = upstream; }
  void GetSources(std::vector<qvstream::ElementPtr>& sources) override {
    if (upstream_) sources.push_back(upstream_);
  }
  void Activate() override;
  void Inactivate() override {}
  void NextUnit(boost::intrusive_ptr<qvstream::MediaUnit>& unit) override;
  void GetInfo(qvmpeg::MpegElmInfoPtr& info) override;

 private:
  qvmpeg::MpegVideoSourcePtr upstream_;
  int64_t ticks_per_field_ = 0;
  int64_t duration_;
  int32_t fields_ = 0;
};

}  // namespace vntsrc302
