// Duration limiters of the stream scan.
#include "vntsrc302/duration_limiters.h"

#include <algorithm>
#include <boost/rational.hpp>

namespace vntsrc302 {

// Restarts the count and reads ahead to the first usable time, keeping what it passes in queue_ so
// that NextUnit can hand it out in the same order. The null that marks the end of the stream is
// queued too.
template <class Source, class Unit>
void PacketDurationLimiter<Source, Unit>::Activate() {
  queue_.clear();
  first_ = -1;
  bytes_ = 0;
  if (!upstream_) return;
  // Read ahead to the first timed unit; a stream without one is not queued beyond the byte
  // limit (the rest is read on demand).
  int64_t queued = 0;
  for (;;) {
    boost::intrusive_ptr<Unit> u = upstream_->NextTypedUnit();
    queue_.push_back(u);
    if (!u) break;
    int64_t t = -1;
    // A time equal to first_ does not end the search. At this point first_ is -1, which is what
    // the transport stream TimeOf reports for a unit start without a PTS.
    if (TimeOf(*u, &t) && t != first_) {
      first_ = t;
      break;
    }
    queued += u->GetSize();
    if (queued > std::max(byte_limit_, kScanByteLimit)) break;
  }
}

// Serves the queued units before reading upstream again. A null out means the end.
template <class Source, class Unit>
void PacketDurationLimiter<Source, Unit>::NextUnit(boost::intrusive_ptr<qvstream::MediaUnit>& out) {
  out.reset();
  boost::intrusive_ptr<Unit> u;
  if (!queue_.empty()) {
    u = queue_.front();
    queue_.pop_front();
  } else if (upstream_) {
    u = upstream_->NextTypedUnit();
  }
  if (!u) return;
  int64_t t = -1;
  // Stops only when the unit is past the duration and more than byte_limit_ bytes have already
  // gone out, so a time jump early in the stream does not cut it short. Untimed units pass.
  if (TimeOf(*u, &t) && t > first_ + duration_ && bytes_ > byte_limit_) return;
  bytes_ += u->GetSize();
  out = u;
}

bool PSDurationLimiter::TimeOf(const qvmpeg::MpegPacketUnit& unit, int64_t* t) const {
  // Bit 2 of the flags says that a PTS is present.
  if (!(unit.GetPtsDtsFlags() & 2)) return false;
  *t = unit.GetPTS();
  return true;
}

// Returns the PTS of a PES header starting in the packet, in 27 MHz ticks, or -1 when there is
// none.
int64_t TSDurationLimiter::PesTime(const qvmpeg::MpegTSPacketUnit& unit) {
  const int32_t offset = unit.GetPayloadOffset();
  const int64_t size = unit.GetSize();
  // The last byte read below is p[13], so at least 14 payload bytes are needed.
  if (offset <= 0 || size - offset <= 13) return -1;
  const uint8_t* p = unit.GetBuffer() + offset;
  // A section (PAT, PMT) starting in the packet is not a PES header.
  if (p[0] != 0 || p[1] != 0 || p[2] != 1) return -1;
  // These stream ids have no optional PES header, so the bytes after the length are not flags or a
  // PTS.
  switch (p[3]) {
    case 0xBC:
    case 0xBE:
    case 0xBF:
    case 0xF0:
    case 0xF1:
    case 0xF2:
    case 0xF8:
    case 0xFF:
      return -1;
    default:
      break;
  }
  if (!(p[7] & 0x80)) return -1;
  const int marker = p[9] >> 4;
  if (marker != 2 && marker != 3) return -1;
  // Joins the 33 bits from pieces of 3, 15 and 15 bits, skipping the marker bits. Bytes 21 00 05
  // BF 21 give 65536 + 24448 + 16 = 90000, one second, returned as 27000000.
  const int64_t pts = (int64_t((p[9] >> 1) & 7) << 30) | (int64_t(p[10]) << 22) |
                      (int64_t(p[11] >> 1) << 15) | (int64_t(p[12]) << 7) | (p[13] >> 1);
  return pts * 300;
}

// A unit start without a PTS reports first_, which can neither end the read-ahead nor exceed the
// duration.
bool TSDurationLimiter::TimeOf(const qvmpeg::MpegTSPacketUnit& unit, int64_t* t) const {
  if (!unit.GetPayloadUnitStartIndicator()) return false;
  const int64_t pes = PesTime(unit);
  *t = pes < 0 ? first_ : pes;
  return true;
}

template class PacketDurationLimiter<qvmpeg::MpegPacketSource, qvmpeg::MpegPacketUnit>;
template class PacketDurationLimiter<qvmpeg::MpegTSPacketSource, qvmpeg::MpegTSPacketUnit>;

void VSDurationLimiter::GetInfo(qvmpeg::MpegElmInfoPtr& info) {
  info.reset();
  if (upstream_) static_cast<qvmpeg::MpegElmSource&>(*upstream_).GetInfo(info);
}

// Works out the ticks of one field: 13500000 is half a second's worth of 27 MHz ticks, so
// 30000/1001 frames give 450450. Without video info the value stays 0 and fields add no time.
void VSDurationLimiter::Activate() {
  fields_ = 0;
  ticks_per_field_ = 0;
  qvmpeg::MpegVideoInfoPtr info = upstream_ ? upstream_->GetVideoInfo() : nullptr;
  if (!info) return;
  const qvvideo::Rational rate = info->GetFrameRate();
  // A zero rate throws boost::bad_rational out of the activation.
  const boost::rational<int64_t> tpf =
      boost::rational<int64_t>(13500000) /
      boost::rational<int64_t>(rate.numerator(), rate.denominator());
  ticks_per_field_ = tpf.numerator() / tpf.denominator();
}

void VSDurationLimiter::NextUnit(boost::intrusive_ptr<qvstream::MediaUnit>& out) {
  out.reset();
  qvmpeg::MpegVideoUnitPtr u = upstream_ ? upstream_->NextTypedUnit() : nullptr;
  if (!u) return;
  // The unit is counted before the test, so one that would cross the limit is withheld. At 450450
  // ticks per field and a duration of 27000000, 59 fields fit and the 60th does not.
  fields_ += u->GetDisplayFieldCount();
  if (ticks_per_field_ * fields_ <= duration_) out = u;
}

}  // namespace vntsrc302
