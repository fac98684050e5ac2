// Gives each picture of a coded-order MPEG video stream its DTS, PTS and PTT from the stream
// alone: frame rate, picture types, displayed field counts and, for the first two pictures,
// the VBV delays. The presentation of the first I picture is time 0.
#include <deque>
#include <stdexcept>

#include "qverror/exceptions.h"
#include "qvmpeg/bit_reader.h"
#include "qvmpeg/mpeg_video.h"

namespace qvmpeg {
namespace detail {
namespace {
const char kModule[] = "qvmpeg\\modules\\es\\mpeg_video_timer.cpp";
}

// Shares the wrapped unit's bytes and replaces only its time flags and times. These are public
// because the timer fills in DTS and PTS at different moments.
class TimedMpegVideoUnit : public qvmpeg::MpegVideoUnit {
 public:
  explicit TimedMpegVideoUnit(boost::intrusive_ptr<qvmpeg::MpegVideoUnit> unit)
      : unit_(std::move(unit)) {}
  uint8_t* GetBuffer() const override { return unit_->GetBuffer(); }
  uint32_t GetSize() const override { return unit_->GetSize(); }
  int GetTimeFlags() const override { return flags; }
  int64_t GetPTS() const override { return pts; }
  int64_t GetDTS() const override { return dts; }
  int64_t GetPTT() const override { return ptt; }
  bool IsFrameStart() const override { return unit_->IsFrameStart(); }
  bool IsFrameEnd() const override { return unit_->IsFrameEnd(); }
  bool HasSequenceEndCode() const override { return unit_->HasSequenceEndCode(); }
  int GetSequenceHeaderOffset() const override { return unit_->GetSequenceHeaderOffset(); }
  int GetSequenceExtensionOffset() const override { return unit_->GetSequenceExtensionOffset(); }
  int GetGopHeaderOffset() const override { return unit_->GetGopHeaderOffset(); }
  int GetPictureHeaderOffset() const override { return unit_->GetPictureHeaderOffset(); }
  int GetPictureCodingExtensionOffset() const override {
    return unit_->GetPictureCodingExtensionOffset();
  }
  int GetPictureCodingType() const override { return unit_->GetPictureCodingType(); }
  int GetDisplayFieldCount() const override { return unit_->GetDisplayFieldCount(); }
  int GetPictureStructure() const override { return unit_->GetPictureStructure(); }

  int flags = 0;
  int64_t pts = 0, dts = 0, ptt = 0;

 private:
  boost::intrusive_ptr<qvmpeg::MpegVideoUnit> unit_;
};

class MpegVideoTimer : public qvmpeg::MpegVideoTimer {
 public:
  void Connect(const boost::intrusive_ptr<MpegVideoSource>& source) override { source_ = source; }
  void GetSources(std::vector<qvstream::ElementPtr>& sources) override {
    if (source_) sources.push_back(source_);
  }
  void GetInfo(boost::intrusive_ptr<MpegElmInfo>& info) override {
    info.reset();
    if (source_) source_->GetInfo(info);
  }
  void Inactivate() override { queue_.clear(); }

  void Activate() override {
    if (!source_)
      throw std::logic_error("[MpegVideoTimer::Activate] call Connect() before activation!");
    // Two fields before zero, so the first picture is decoded one frame period ahead, at -period_.
    count_ = -2;
    queue_.clear();
    lookahead_.clear();
    end_of_source_ = false;
    info_ = source_->GetVideoInfo();
    if (!info_)
      throw qverror::InvalidStreamException("[MpegVideoTimer::Activate] video source has no info.",
                                            kModule, __LINE__);
    const qvvideo::Rational rate = info_->GetFrameRate();
    // A zero or negative rate has no frame period: refuse it instead of dividing by it.
    if (rate.numerator() <= 0 || rate.denominator() <= 0)
      throw qverror::InvalidStreamException("[MpegVideoTimer::Activate] invalid frame rate.",
                                            kModule, __LINE__);
    num_ = rate.numerator();
    den_ = rate.denominator();
    period_ = static_cast<int64_t>(qvvideo::FrameCountToTime(1, rate));
    // Has to come last, since it uses info_, num_ and den_ and fills the lookahead_ cleared above.
    interval_ = EstimateInitialDecodeInterval();
  }

  void NextUnit(boost::intrusive_ptr<qvstream::MediaUnit>& out) override {
    out.reset();
    for (;;) {
      if (!queue_.empty() && queue_.front().ready) break;
      if (end_of_source_) break;
      if (PullAndStamp()) continue;
      if (queue_.empty()) return;
      // A sequence end code on the last unit has already caused this flush in PullAndStamp().
      if (!queue_.back().unit->HasSequenceEndCode()) FlushPendingReference();
      break;
    }
    if (queue_.empty()) return;
    out = queue_.front().unit;
    queue_.pop_front();
  }

 private:
  struct Entry {
    bool ready = false;
    boost::intrusive_ptr<TimedMpegVideoUnit> unit;
  };

  int64_t TimeAt(int64_t n) const { return period_ * n / 2; }
  // Multiplying first keeps precision: three fields at 30000/1001 give 3 * 1001 * 27000000 / 60000
  // = 1351350 ticks of 27 MHz.
  int64_t Duration(int64_t fields) const { return fields * den_ * 27000000 / (2 * num_); }
  static bool IsReference(const qvmpeg::MpegVideoUnit& u) {
    const int t = u.GetPictureCodingType();
    return t == 1 || t == 2;
  }
  // A frame picture both starts and ends its frame, so only the closing field of a pair qualifies.
  static bool IsSecondField(const qvmpeg::MpegVideoUnit& u) {
    return !u.IsFrameStart() && u.IsFrameEnd();
  }

  static double VbvDelaySeconds(const qvmpeg::MpegVideoUnit& u) {
    const int off = u.GetPictureHeaderOffset();
    if (off < 0 || static_cast<uint32_t>(off) + 8 > u.GetSize()) return -1.0;
    const uint8_t* p = u.GetBuffer() + off + 4;
    FlatBitReader r(p, u.GetBuffer() + u.GetSize());
    // Ten bits of temporal reference and three of coding type precede the 16-bit delay in 90 kHz
    // units. These 29 bits explain the four bytes required after the start code. 0xFFFF means no
    // delay is given.
    r.Skip(13);
    const uint32_t v = r.Read16(16);
    return v == 0xFFFF ? -1.0 : v / 90000.0;
  }

  // Returns the fields between decoding the first and the second picture, or 2, one frame, when a
  // unit or delay is missing. What was pulled stays in lookahead_, a null included, so
  // PullAndStamp() still meets it in order.
  int32_t EstimateInitialDecodeInterval() {
    boost::intrusive_ptr<qvmpeg::MpegVideoUnit> a = source_->NextTypedUnit();
    lookahead_.push_back(a);
    if (!a) return 2;
    boost::intrusive_ptr<qvmpeg::MpegVideoUnit> b = source_->NextTypedUnit();
    lookahead_.push_back(b);
    if (!b) return 2;
    const double da = VbvDelaySeconds(*a), db = VbvDelaySeconds(*b);
    if (da < 0.0 || db < 0.0) return 2;
    const double d = da - db;
    const double p = 0.5 / (static_cast<double>(num_) / den_);
    const int bit_rate = info_->GetBitRate();
    if (bit_rate <= 0)
      throw qverror::InvalidStreamException("[MpegVideoTimer::Activate] invalid bit rate.", kModule,
                                            __LINE__);
    const double t = (a->GetSize() * 8.0) / bit_rate;
    // The interval is the first picture's arrival time less the drop in VBV delay. At 25 frames/s
    // p is 0.02 s; 50000 bytes at 4000000 bit/s take 0.1 s, and delays of 0.30 s and 0.24 s give
    // (0.1 - 0.06) / 0.02 = 2 fields.
    return static_cast<int32_t>((t - d) / p + 0.5);
  }

  bool PullAndStamp() {
    boost::intrusive_ptr<qvmpeg::MpegVideoUnit> u;
    if (!lookahead_.empty()) {
      u = lookahead_.front();
      lookahead_.pop_front();
    } else {
      u = source_->NextTypedUnit();
    }
    if (!u) {
      end_of_source_ = true;
      return false;
    }
    Entry e;
    e.unit = new TimedMpegVideoUnit(u);
    // The DTS has to be taken before the pending reference advances count_, and the unit is queued
    // only afterwards so that it cannot be found as its own predecessor.
    StampDecodeTime(e);
    PresentPendingReference(*e.unit);
    queue_.push_back(e);
    if (u->HasSequenceEndCode()) FlushPendingReference();
    return true;
  }

  void StampDecodeTime(Entry& e) {
    TimedMpegVideoUnit& u = *e.unit;
    const int f = u.GetDisplayFieldCount();
    // For a reference, PTS and PTT are placeholders until Present() overwrites them.
    u.pts = 0;
    u.ptt = Duration(f);
    u.dts = TimeAt(count_);
    u.flags = kTimePTS | kTimeDTS | kTimePTT;
    e.ready = false;
    // A B picture is shown when it is decoded, so its PTS equals its DTS and the clock moves on
    // immediately.
    if (u.GetPictureCodingType() == 3) {
      u.pts = u.dts;
      u.ptt = u.pts + Duration(f);
      e.ready = true;
      count_ += f;
    }
  }

  void Present(Entry& r) {
    TimedMpegVideoUnit& u = *r.unit;
    u.pts = TimeAt(count_);
    u.ptt = u.pts + Duration(u.GetDisplayFieldCount());
    u.flags |= kTimePTS | kTimePTT;
    r.ready = true;
    count_ += u.GetDisplayFieldCount();
  }

  void PresentPendingReference(const TimedMpegVideoUnit& u) {
    if (!IsReference(u)) return;
    for (Entry& r : queue_) {
      if (r.ready || !IsReference(*r.unit)) continue;
      // Single fields are matched by parity of position: a second field must not release the first
      // field of its own frame, so the clock just advances below.
      if (r.unit->GetDisplayFieldCount() == 1 && IsSecondField(*r.unit) != IsSecondField(u)) break;
      Present(r);
      return;
    }
    // With nothing to show, the clock still advances to leave room between decoding and
    // presentation: by the estimated interval before zero, later by the unit's own fields.
    count_ += count_ < 0 ? interval_ : u.GetDisplayFieldCount();
  }

  // Gives the newest reference its times when no later one will do so. For a second field, the
  // entry before it is presented first if still waiting, so the pair keeps its display order.
  void FlushPendingReference() {
    for (size_t i = queue_.size(); i-- > 0;) {
      Entry& r = queue_[i];
      if (!IsReference(*r.unit)) continue;
      if (r.ready) return;
      if (IsSecondField(*r.unit) && i > 0) {
        if (!queue_[i - 1].ready) Present(queue_[i - 1]);
        Present(queue_[i]);
      } else {
        Present(r);
      }
      return;
    }
  }

  boost::intrusive_ptr<MpegVideoSource> source_;
  boost::intrusive_ptr<qvmpeg::MpegVideoInfo> info_;
  std::deque<Entry> queue_;
  // Units pulled during Activate() but not yet queued; a null entry stands for the end of the
  // source.
  std::deque<boost::intrusive_ptr<qvmpeg::MpegVideoUnit>> lookahead_;
  int64_t period_ = 0;
  int64_t num_ = 1, den_ = 1;
  int32_t count_ = -2;
  int32_t interval_ = 2;
  bool end_of_source_ = false;
};

}  // namespace detail

boost::intrusive_ptr<MpegVideoTimer> MpegVideoTimer::CreateInstance() {
  return new detail::MpegVideoTimer();
}

}  // namespace qvmpeg
