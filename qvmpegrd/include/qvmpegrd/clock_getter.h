// Clock getters sit at the end of every indexed stream's scan graph. After the graph is seeked
// and activated a getter pulls the stream from there and answers its start clock, its base
// clock and whether at least one span (the index interval) of timed data follows the start.
// CbSizeLimiter bounds the bytes one scan may read. All clocks are 27 MHz ticks, -1 none.
#pragma once

#include <boost/intrusive_ptr.hpp>
#include <cstdint>
#include <memory>
#include <vector>

#include "qvh264/video_parser.h"
#include "qvmpeg/elementary.h"
#include "qvmpeg/mpeg_video.h"
#include "qvmpeg/system_units.h"
#include "qvmpegrd/payload_buffer.h"
#include "qvstream/element.h"
#include "qvstream/media_source.h"

namespace qvmpegrd {

class ClockGetter : public virtual qvstream::Element {
 public:
  virtual int64_t GetStartClock() = 0;
  virtual int64_t GetBaseClock() = 0;
  virtual bool HasEnoughDuration() = 0;
  // The clock of the stream's first timed unit from the position on, which follows the bytes
  // even where the start clock is that of a key picture far ahead; -1 none.
  virtual int64_t GetUnitClock() { return GetStartClock(); }
};
using ClockGetterPtr = boost::intrusive_ptr<ClockGetter>;

class CbSizeLimiter : public qvstream::ContinuousBufferSource {
 public:
  virtual void Connect(const boost::intrusive_ptr<qvstream::ContinuousBufferSource>& source) = 0;
  // -1: no limit.
  virtual void SetSizeLimit(int64_t limit) = 0;
  static boost::intrusive_ptr<CbSizeLimiter> CreateInstance();
};
using CbSizeLimiterPtr = boost::intrusive_ptr<CbSizeLimiter>;

namespace detail {

class CbSizeLimiter : public qvmpegrd::CbSizeLimiter {
 public:
  // The last unit of a limited scan: the wrapped unit's bytes, fewer of them.
  class Unit : public qvstream::ContinuousBufferUnit {
   public:
    Unit(const qvstream::ContinuousBufferUnitPtr& unit, uint32_t size) : unit_(unit), size_(size) {}
    uint8_t* GetBuffer() const override { return unit_->GetBuffer(); }
    uint32_t GetSize() const override { return size_; }

   private:
    qvstream::ContinuousBufferUnitPtr unit_;
    uint32_t size_;
  };
  void Connect(const boost::intrusive_ptr<qvstream::ContinuousBufferSource>& source) override {
    source_ = source;
  }
  void SetSizeLimit(int64_t limit) override { limit_ = limit; }
  void GetSources(std::vector<qvstream::ElementPtr>& sources) override;
  void Activate() override { handed_out_ = 0; }
  void Inactivate() override {}
  void NextUnit(qvstream::MediaUnitPtr& unit) override;

 private:
  boost::intrusive_ptr<qvstream::ContinuousBufferSource> source_;
  int64_t limit_ = -1;
  int64_t handed_out_ = 0;
};

// Common state of the getters that compute lazily after Activate.
class LazyClockGetter : public qvmpegrd::ClockGetter {
 public:
  explicit LazyClockGetter(int64_t span) : span_(span) {}
  void Inactivate() override {}
  int64_t GetSpan() const { return span_; }

 protected:
  int state_ = 0;  // 0 nothing computed, 1 start clock computed, 2 duration scan finished
  int64_t start_clock_ = -1;
  int64_t base_clock_ = -1;
  bool enough_ = false;
  int64_t span_;
};

// The first PTS of one upstream is both its start and its base clock.
template <class SourcePtr>
class FirstPtsClockGetter : public LazyClockGetter {
 public:
  explicit FirstPtsClockGetter(int64_t span) : LazyClockGetter(span) {}
  void Connect(const SourcePtr& source) { source_ = source; }
  void GetSources(std::vector<qvstream::ElementPtr>& sources) override {
    if (source_) sources.push_back(qvstream::ElementPtr(source_.get()));
  }
  void Activate() override {
    state_ = 0;
    start_clock_ = -1;
    enough_ = false;
  }
  int64_t GetBaseClock() override { return GetStartClock(); }

 protected:
  SourcePtr source_;
};

// PTS of the first unit of an elementary parser that carries one.
class ElmClockGetter : public FirstPtsClockGetter<qvmpeg::MpegElmSourcePtr> {
 public:
  using FirstPtsClockGetter::FirstPtsClockGetter;
  int64_t GetStartClock() override;
  bool HasEnoughDuration() override;
};

// PTS of the first PES packet that carries one.
class PesClockGetter : public FirstPtsClockGetter<qvmpeg::MpegPacketSourcePtr> {
 public:
  using FirstPtsClockGetter::FirstPtsClockGetter;
  int64_t GetStartClock() override;
  bool HasEnoughDuration() override;
};

// GOP time code and temporal reference of the first I picture with a GOP header, for video
// elementary streams, which carry no time stamps.
class VideoElmClockGetter : public qvmpegrd::ClockGetter {
 public:
  static constexpr int kMaxUnits = 64;
  void Connect(const qvmpeg::MpegVideoSourcePtr& source) { source_ = source; }
  void GetSources(std::vector<qvstream::ElementPtr>& sources) override;
  void Activate() override;
  void Inactivate() override {}
  int64_t GetStartClock() override { return start_clock_; }
  int64_t GetBaseClock() override { return base_clock_; }
  bool HasEnoughDuration() override { return true; }

 private:
  qvmpeg::MpegVideoSourcePtr source_;
  int64_t start_clock_ = -1;
  int64_t base_clock_ = -1;
};

// Passes PES packets on unchanged and keeps, per packet, its payload size and PTS, so the
// H.264 getter can tell which payload started an access unit.
class MpegPayloadPTSTracker : public qvmpeg::MpegPacketSource {
 public:
  struct Record {
    int32_t payload_size = 0;
    uint8_t pts_valid = 0;
    int64_t pts = 0;
    qvmpeg::MpegPacketUnitPtr packet;  // kept for the newest kKeptPackets records only
  };
  // Packets whose bytes stay at hand, so a getter can tell which payload holds a NAL unit.
  static constexpr size_t kKeptPackets = 64;
  void Connect(const qvmpeg::MpegPacketSourcePtr& source) { source_ = source; }
  void GetSources(std::vector<qvstream::ElementPtr>& sources) override;
  void Activate() override;
  void Inactivate() override {}
  void NextUnit(qvstream::MediaUnitPtr& unit) override;
  const std::vector<Record>& GetRecords() const { return records_; }

 private:
  qvmpeg::MpegPacketSourcePtr source_;
  std::vector<Record> records_;
};

// PTS of the payload that started the first IDR access unit, corrected by the smallest
// picture order count that follows it.
class H264ClockGetter : public LazyClockGetter {
 public:
  static constexpr int kMaxFields = 16;
  explicit H264ClockGetter(int64_t span) : LazyClockGetter(span) {}
  void Connect(const qvh264::H264VideoParserPtr& source) { source_ = source; }
  void ConnectPtsTracker(const boost::intrusive_ptr<MpegPayloadPTSTracker>& tracker) {
    tracker_ = tracker;
  }
  void GetSources(std::vector<qvstream::ElementPtr>& sources) override;
  void Activate() override { state_ = 0; }
  int64_t GetStartClock() override;
  int64_t GetBaseClock() override { return GetStartClock(); }
  bool HasEnoughDuration() override;
  // The first PES time stamp read.
  int64_t GetUnitClock() override;

 private:
  static bool IsIdrUnit(const qvh264::H264VideoParserUnitPtr& unit);
  // Clock of the IDR unit just pulled; consumes the units after it up to the next IDR (that
  // one included) or 16 fields.
  int64_t ClockOfIdr(const qvh264::H264VideoParserUnitPtr& idr);
  // PTS of the payload holding the IDR's first slice bytes; false when no kept payload does.
  bool PtsOfPayloadHolding(const qvh264::H264VideoParserUnitPtr& idr, int64_t& pts) const;
  qvh264::H264VideoParserPtr source_;
  boost::intrusive_ptr<MpegPayloadPTSTracker> tracker_;
};

// MPEG video inside PES packets: the PTS of the first I picture, and as base the display time
// of the first picture of that GOP. Reads picture headers itself from the payload bytes.
class VideoClockGetter : public LazyClockGetter {
 public:
  VideoClockGetter(const qvmpeg::MpegVideoInfoPtr& info, int64_t span)
      : LazyClockGetter(span), info_(info) {}
  void Connect(const qvmpeg::MpegPacketSourcePtr& source) { source_ = source; }
  void GetSources(std::vector<qvstream::ElementPtr>& sources) override;
  void Activate() override { state_ = 0; }
  int64_t GetStartClock() override;
  int64_t GetBaseClock() override {
    GetStartClock();
    return base_clock_;
  }
  bool HasEnoughDuration() override;

  // Finding an I picture and the B pictures that follow it in coded order.
  struct Lead {
    int fields_counted = 0;
    int i_fields = 0;
    int i_temporal_reference = -1;
    uint32_t i_offset = 0;
    bool done = false;
  };

 private:
  // Runs the lead tracker from offset; false when the data ends first.
  bool FindLead(uint32_t from, Lead& lead);
  // True when no other picture starts before the offset in the offset's packet, so that the
  // packet's PTS is the picture's own.
  bool OwnsPts(uint32_t offset);
  // PTS of the lead's I picture, kUnsetClock when neither it nor its GOP shows one.
  int64_t PtsOfI(const Lead& lead);
  static constexpr int kMaxLookAhead = 32;
  void ComputeStart();
  qvmpeg::MpegVideoInfoPtr info_;
  qvmpeg::MpegPacketSourcePtr source_;
  std::unique_ptr<PayloadBuffer> buffer_;
};

}  // namespace detail
}  // namespace qvmpegrd
