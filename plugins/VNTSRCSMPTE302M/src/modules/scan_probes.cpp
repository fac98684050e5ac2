// Scan probes: read ahead once, remember one fact, hand out every unit they received.
#include "vntsrc302/scan_probes.h"

#include <memory>

#include "qvmpeg/ts_adaptation_field.h"

namespace vntsrc302 {

namespace {
// An object that outlives the call, so GetBufferBounds can return a reference even with no
// upstream.
const std::vector<qvmpeg::BufferBound> kNoBounds;

// Drains what Activate read ahead, in order, before asking upstream again, so downstream sees the
// stream as if nothing had been read. A queued null is handed out like a unit: it is the end
// marker the probe met.
template <class Q, class Src>
void PassOn(Q& queue, Src& upstream, boost::intrusive_ptr<qvstream::MediaUnit>& out) {
  out.reset();
  if (!queue.empty()) {
    out = queue.front();
    queue.pop_front();
  } else if (upstream) {
    upstream->GetNextUnit(out);
  }
}
}  // namespace

// --- ScrGetter

const std::vector<qvmpeg::BufferBound>& ScrGetter::GetBufferBounds() {
  return upstream_ ? upstream_->GetBufferBounds() : kNoBounds;
}

void ScrGetter::GetSources(std::vector<qvstream::ElementPtr>& s) {
  if (upstream_) s.push_back(upstream_);
}

// Reads exactly one unit. Its SCR becomes the remembered value, which stays -1 when there is no
// upstream or the stream is empty.
void ScrGetter::Activate() {
  first_ = -1;
  ended_ = false;
  pending_ = upstream_ ? upstream_->NextTypedUnit() : nullptr;
  if (pending_)
    first_ = pending_->GetSCR();
  else
    ended_ = true;
}

void ScrGetter::NextUnit(boost::intrusive_ptr<qvstream::MediaUnit>& out) {
  out.reset();
  // The null that ended the stream was already taken in Activate, so upstream is not asked again.
  if (ended_) return;
  if (pending_) {
    out = pending_;
    pending_.reset();
    return;
  }
  if (upstream_) upstream_->GetNextUnit(out);
}

// --- PcrGetter

void PcrGetter::GetSources(std::vector<qvstream::ElementPtr>& s) {
  if (upstream_) s.push_back(upstream_);
}

void PcrGetter::Activate() {
  first_ = -1;
  if (!upstream_) return;
  std::unique_ptr<qvmpeg::MpegTSAdaptationFieldParser> parser(
      qvmpeg::MpegTSAdaptationFieldParser::CreateInstance());
  for (;;) {
    qvmpeg::MpegTSPacketUnitPtr u = upstream_->NextTypedUnit();
    // Queued before the null test, so the end of the stream is replayed too.
    queue_.push_back(u);
    if (!u) break;
    const int32_t af = u->GetAdaptationFieldOffset();
    // The parser gets a pointer into the unit, so the offset must lie inside a unit of at least
    // one whole packet. Packets that fail this are still queued and passed on.
    if (af > 0 && u->GetSize() >= qvmpeg::kTSPacketSize && af < int32_t(u->GetSize())) {
      parser->Parse(u->GetBuffer() + af);
      first_ = parser->GetPCR();
      break;
    }
  }
}

void PcrGetter::NextUnit(boost::intrusive_ptr<qvstream::MediaUnit>& out) {
  PassOn(queue_, upstream_, out);
}

// --- PtsGetter

void PtsGetter::GetSources(std::vector<qvstream::ElementPtr>& s) {
  if (upstream_) s.push_back(upstream_);
}

void PtsGetter::Activate() {
  pts_ = dts_ = 0;
  if (!upstream_) return;
  for (;;) {
    qvmpeg::MpegPacketUnitPtr u = upstream_->NextTypedUnit();
    queue_.push_back(u);
    if (!u) break;
    const int32_t flags = u->GetPtsDtsFlags();
    // Bit 2 marks a PTS and bit 1 a DTS beside it: flags 3 reads both, flags 2 uses the PTS for
    // both. Units without a PTS are passed over, and both times stay 0 if none has one.
    if (flags & 2) {
      pts_ = u->GetPTS();
      dts_ = (flags & 1) ? u->GetDTS() : pts_;
      break;
    }
  }
}

void PtsGetter::NextUnit(boost::intrusive_ptr<qvstream::MediaUnit>& out) {
  PassOn(queue_, upstream_, out);
}

// --- PulldownChecker

void PulldownChecker::GetInfo(qvmpeg::MpegVideoInfoPtr& info) {
  info.reset();
  if (upstream_) upstream_->GetInfo(info);
}

void PulldownChecker::GetSources(std::vector<qvstream::ElementPtr>& s) {
  if (upstream_) s.push_back(upstream_);
}

// Expects the four bytes after the GOP start code. Fields straddle bytes, and the marker bit 0x08
// of b[1] is skipped: 04 28 62 00 gives 01:02:03:04, no drop.
qvtimecode::TimeCodeUnitPtr PulldownChecker::GopTimeCode(const uint8_t* b) {
  const bool drop = (b[0] & 0x80) != 0;
  const uint16_t hours = (b[0] >> 2) & 0x1F;
  const uint16_t minutes = uint16_t(((b[0] & 0x03) << 4) | (b[1] >> 4));
  const uint16_t seconds = uint16_t(((b[1] & 0x07) << 3) | (b[2] >> 5));
  const uint16_t pictures = uint16_t(((b[2] & 0x1F) << 1) | (b[3] >> 7));
  return qvtimecode::TimeCodeUnit::CreateInstance(hours, minutes, seconds, pictures, drop);
}

// Takes how many of the first four pictures show 2, 3, 4 or 6 fields. Each accepted pattern adds
// up to four pictures, so a shorter stream or another field count matches none. On false, *rate is
// left untouched.
bool PulldownChecker::CheckCadence(int f2, int f3, int f4, int f6, qvvideo::Rational r,
                                   qvvideo::Rational* rate) {
  const qvvideo::Rational ntsc(30000, 1001), film(24000, 1001);
  // 2+3+2+3 is 10 fields, or 5 frames, for 4 pictures: 30000/1001 * 4/5 = 24000/1001.
  if (f2 == 2 && f3 == 2 && r == ntsc) {
    *rate = film;
    return true;
  }
  // 2+2+2+4 is also 10 fields for four pictures, so the same ratio holds.
  if (!(f2 == 2 && f3 == 2) && f2 == 3 && f4 == 1) {
    if (r != ntsc) return false;
    *rate = film;
    return true;
  }
  // Four fields per picture show each one for two frames, halving 50 to 25.
  if (f4 == 4 && r == qvvideo::Rational(50, 1)) {
    *rate = qvvideo::Rational(25, 1);
    return true;
  }
  // 4+6+4+6 is 20 fields, or 10 frames, for 4 pictures: 60000/1001 * 4/10 = 24000/1001.
  if (f4 == 2 && f6 == 2 && r == qvvideo::Rational(60000, 1001)) {
    *rate = film;
    return true;
  }
  return false;
}

void PulldownChecker::Activate() {
  pulldown_ = false;
  first_tc_.reset();
  if (!upstream_) return;
  int read = 0, f2 = 0, f3 = 0, f4 = 0, f6 = 0;
  qvmpeg::MpegVideoUnitPtr gop;
  // The cadence needs four pictures and the time code needs a GOP header, so reading goes on until
  // both are met or the stream ends; everything read waits in the queue.
  while (read < 4 || !gop) {
    qvmpeg::MpegVideoUnitPtr u = upstream_->NextTypedUnit();
    queue_.push_back(u);
    if (!u) break;
    if (read < 4) {
      switch (u->GetDisplayFieldCount()) {
        case 2:
          ++f2;
          break;
        case 3:
          ++f3;
          break;
        case 4:
          ++f4;
          break;
        case 6:
          ++f6;
          break;
        default:
          break;
      }
    }
    ++read;
    if (!gop && u->GetGopHeaderOffset() != -1) gop = u;
  }
  qvmpeg::MpegVideoInfoPtr info = upstream_->GetVideoInfo();
  // Without stream information the rate is 0/1, which matches no cadence.
  rate_ = info ? info->GetFrameRate() : qvvideo::Rational(0, 1);
  qvvideo::Rational coded;
  if (CheckCadence(f2, f3, f4, f6, rate_, &coded)) {
    rate_ = coded;
    pulldown_ = true;
  }
  if (gop) {
    const int64_t at = gop->GetGopHeaderOffset();
    // Four bytes of start code and four of time code must fit in the unit; otherwise first_tc_
    // stays null.
    if (at >= 0 && at + 8 <= int64_t(gop->GetSize()))
      first_tc_ = GopTimeCode(gop->GetBuffer() + at + 4);
  }
}

void PulldownChecker::NextUnit(boost::intrusive_ptr<qvstream::MediaUnit>& out) {
  PassOn(queue_, upstream_, out);
}

}  // namespace vntsrc302
