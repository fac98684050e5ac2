// The clock getters at the end of the scan graphs, the PTS tracker of the H.264 chain, the
// byte limiter behind the file source, and the GOP time code reader.
#include <algorithm>
#include <stdexcept>

#include "qverror/exceptions.h"
#include "qvmpegrd/clock_getter.h"
#include "qvmpegrd/indexer.h"
#include "qvtimecode/timecode.h"
#include "qvvideo/video.h"

namespace qvmpegrd {

namespace {
const char kModule[] = "qvmpegrd\\modules\\clock_getter.cpp";

template <class P>
void AppendSource(std::vector<qvstream::ElementPtr>& sources, const P& p) {
  if (p) sources.push_back(qvstream::ElementPtr(p.get()));
}

bool PesHasPts(const qvmpeg::MpegPacketUnit& p) {
  // Bit 2 is set both for a PTS alone (2) and for a PTS with a DTS (3).
  return (p.GetPtsDtsFlags() & 2) != 0;
}
}  // namespace

boost::intrusive_ptr<CbSizeLimiter> CbSizeLimiter::CreateInstance() {
  return qvstream::AdoptNew(new detail::CbSizeLimiter());
}

// Turns the time code of a GOP header into a frame number. The pointer must be at the header's
// start code, with at least 8 bytes readable. Rates are compared as exact fractions, so 2997/100
// does not pass for 30000/1001 and throws; VideoElmClockGetter::Activate lets that exception
// through.
int Indexer::GetGOPTimeCode(const uint8_t* gop, int num, int den) {
  const uint8_t b4 = gop[4], b5 = gop[5], b6 = gop[6], b7 = gop[7];
  const bool drop = (b4 & 0x80) != 0;
  // The fields straddle byte borders. Bytes 04 28 62 00 give hour 1, minute 2, second 3, picture
  // 4, without drop frame; the marker bit 0x08 of the second byte is masked out of the seconds and
  // shifted out of the minutes.
  const int hours = (b4 >> 2) & 0x1F;
  const int minutes = ((b4 & 3) << 4) | (b5 >> 4);
  const int seconds = ((b5 & 7) << 3) | (b6 >> 5);
  const int pictures = ((b6 & 0x1F) << 1) | (b7 >> 7);
  const qvvideo::Rational rate(num, den);
  int kind = 0;
  if (rate == qvvideo::Rational(24000, 1001) || rate == qvvideo::Rational(24, 1))
    kind = 1;
  else if (rate == qvvideo::Rational(25, 1))
    kind = 2;
  else if (rate == qvvideo::Rational(30000, 1001) || rate == qvvideo::Rational(30, 1))
    kind = 3;
  else if (rate == qvvideo::Rational(50, 1))
    kind = 4;
  else if (rate == qvvideo::Rational(60000, 1001) || rate == qvvideo::Rational(60, 1))
    kind = 5;
  else
    throw std::logic_error(
        "[Indexer::GetGOPTimeCode] sorry, the only supported frame rates are 23.976, 24, 25, "
        "29.97, 30, 50, and 59.94. Other frames rates are not supported yet.");
  return static_cast<int>(
      qvtimecode::GetNumberOfFrames(kind, hours, minutes, seconds, pictures, drop, false));
}

namespace detail {

// ---------------------------------------------------------------------------------------
void CbSizeLimiter::GetSources(std::vector<qvstream::ElementPtr>& sources) {
  AppendSource(sources, source_);
}

// Ends the stream after limit_ bytes by cutting the last unit short: with a limit of 1000 and
// units of 400 bytes, the reader gets 400, 400 and 200, then nothing. A negative limit passes
// units through uncounted.
void CbSizeLimiter::NextUnit(qvstream::MediaUnitPtr& unit) {
  unit.reset();
  if (!source_) return;
  if (limit_ < 0) {
    source_->GetNextUnit(unit);
    return;
  }
  if (handed_out_ >= limit_) return;
  qvstream::ContinuousBufferUnitPtr u = source_->NextTypedUnit();
  if (!u) return;
  // A unit that ends exactly on the limit is passed whole; the next call then returns an empty
  // unit.
  if (handed_out_ + u->GetSize() > limit_) {
    const auto rest = static_cast<uint32_t>(limit_ - handed_out_);
    handed_out_ = limit_;
    unit = qvstream::AdoptNew(new Unit(u, rest));
    return;
  }
  handed_out_ += u->GetSize();
  unit = u;
}

// ---------------------------------------------------------------------------------------
int64_t ElmClockGetter::GetStartClock() {
  if (state_ != 0) return start_clock_;
  // Set before reading, so a stream without a PTS is searched once only and later calls return the
  // same clock.
  state_ = 1;
  if (!source_) return start_clock_;
  while (qvmpeg::MpegElmUnitPtr u = source_->NextTypedUnit()) {
    if (u->GetTimeFlags() & qvmpeg::kTimePTS) {
      start_clock_ = u->GetPTS();
      break;
    }
  }
  return start_clock_;
}

// Reads on from where GetStartClock stopped, until a PTS lies more than span_ past the start; a
// distance of exactly span_ is not enough. The units are consumed, so the answer is kept in
// enough_ and state 2 marks it as final.
bool ElmClockGetter::HasEnoughDuration() {
  if (state_ == 2) return enough_;
  GetStartClock();
  enough_ = false;
  if (start_clock_ != -1 && source_) {
    while (qvmpeg::MpegElmUnitPtr u = source_->NextTypedUnit()) {
      if ((u->GetTimeFlags() & qvmpeg::kTimePTS) && u->GetPTS() - start_clock_ > span_) {
        enough_ = true;
        break;
      }
    }
  }
  state_ = 2;
  return enough_;
}

// ---------------------------------------------------------------------------------------
int64_t PesClockGetter::GetStartClock() {
  if (state_ != 0) return start_clock_;
  if (source_) {
    while (qvmpeg::MpegPacketUnitPtr p = source_->NextTypedUnit()) {
      if (PesHasPts(*p)) {
        start_clock_ = p->GetPTS();
        state_ = 1;
        return start_clock_;
      }
    }
  }
  // The stream ended: nothing more to look for.
  state_ = 2;
  enough_ = false;
  return start_clock_;
}

bool PesClockGetter::HasEnoughDuration() {
  if (state_ == 2) return enough_;
  if (state_ == 0) {
    GetStartClock();
    if (state_ == 2) return false;
  }
  enough_ = false;
  // State 1 is reached only after a packet came from source_, so it needs no null check here.
  while (qvmpeg::MpegPacketUnitPtr p = source_->NextTypedUnit()) {
    if (PesHasPts(*p) && p->GetPTS() - start_clock_ > span_) {
      enough_ = true;
      break;
    }
  }
  state_ = 2;
  return enough_;
}

// ---------------------------------------------------------------------------------------
void VideoElmClockGetter::GetSources(std::vector<qvstream::ElementPtr>& sources) {
  AppendSource(sources, source_);
}

void VideoElmClockGetter::Activate() {
  start_clock_ = base_clock_ = -1;
  if (!source_) return;
  qvmpeg::MpegVideoInfoPtr info = qvmpeg::InfoAs<qvmpeg::MpegVideoInfo>(*source_);
  if (!info) return;
  const qvvideo::Rational rate = info->GetFrameRate();
  for (int i = 0; i < kMaxUnits; ++i) {
    qvmpeg::MpegElmUnitPtr e = source_->NextTypedUnit();
    if (!e) return;
    auto* v = dynamic_cast<qvmpeg::MpegVideoUnit*>(e.get());
    if (!v || v->GetPictureCodingType() != 1 || v->GetGopHeaderOffset() < 0) continue;
    const uint8_t* data = v->GetBuffer();
    const uint32_t size = v->GetSize();
    const int gop = v->GetGopHeaderOffset();
    const int pic = v->GetPictureHeaderOffset();
    // The time code needs 8 bytes from the GOP header and the temporal reference 6 from the
    // picture header. A unit too short for either is skipped, and the search goes on.
    if (static_cast<uint32_t>(gop) + 8 > size || pic < 0 || static_cast<uint32_t>(pic) + 6 > size)
      continue;
    const int frames = Indexer::GetGOPTimeCode(data + gop, rate.numerator(), rate.denominator());
    base_clock_ = static_cast<int64_t>(qvvideo::FrameCountToTime(frames, rate));
    // The ten bits after the picture start code give the display place within the GOP: bytes 00 8B
    // make 2. Such a picture is shown two frames after the time code, so its start clock lies two
    // frame times past base_clock_.
    const int temporal_reference = ((data[pic + 4] << 8) | data[pic + 5]) >> 6;
    start_clock_ =
        base_clock_ + static_cast<int64_t>(qvvideo::FrameCountToTime(temporal_reference, rate));
    return;
  }
}

// ---------------------------------------------------------------------------------------
void MpegPayloadPTSTracker::GetSources(std::vector<qvstream::ElementPtr>& sources) {
  AppendSource(sources, source_);
}

void MpegPayloadPTSTracker::Activate() {
  // NextUnit uses source_ without a check and relies on this one.
  if (!source_)
    throw qverror::LogicException("MpegPayloadPTSTracker::Activate: no source.  Call Connect()",
                                  kModule, __LINE__);
  records_.clear();
}

// Passes each packet on unchanged and records its PTS and payload size. H264ClockGetter reads
// these records to find the time of a picture whose parsed unit no longer shows which packet it
// came from.
void MpegPayloadPTSTracker::NextUnit(qvstream::MediaUnitPtr& unit) {
  unit.reset();
  qvmpeg::MpegPacketUnitPtr p = source_->NextTypedUnit();
  if (!p) return;
  Record r;
  r.payload_size = static_cast<int32_t>(p->GetSize()) - p->GetHeaderLength();
  r.pts_valid = PesHasPts(*p) ? 1 : 0;
  r.pts = r.pts_valid ? p->GetPTS() : 0;
  r.packet = p;
  records_.push_back(r);
  // One packet is released per call once there are more than kKeptPackets, so only the newest ones
  // stay in memory. Their PTS records remain until the next Activate.
  if (records_.size() > kKeptPackets) records_[records_.size() - 1 - kKeptPackets].packet.reset();
  unit = p;
}

// ---------------------------------------------------------------------------------------
void H264ClockGetter::GetSources(std::vector<qvstream::ElementPtr>& sources) {
  AppendSource(sources, source_);
}

// An access unit of an IDR picture. The multiplexer may put an access unit delimiter or
// parameter sets in front of the slice, so the slice type decides, not the first NAL unit.
bool H264ClockGetter::IsIdrUnit(const qvh264::H264VideoParserUnitPtr& unit) {
  return unit && unit->IsIdr();
}

// Looks for the IDR slice's first bytes in the kept payloads, newest first. False means the caller
// must fall back on the order of the records: the bytes were not found, as when they are split
// between two payloads, or their payload has no PTS.
bool H264ClockGetter::PtsOfPayloadHolding(const qvh264::H264VideoParserUnitPtr& idr,
                                          int64_t& pts) const {
  if (!tracker_ || !idr || idr->GetNalUnitCount() == 0) return false;
  qvh264::NalUnitPtr nal = idr->GetNalUnit(0);
  if (!nal || nal->GetSize() < 4) return false;
  // The NAL header and the first slice-header bytes are unique enough in a few payloads; the
  // search starts one byte early so the start code's last byte anchors it.
  const size_t n = std::min<size_t>(nal->GetSize(), 12);
  std::vector<uint8_t> needle(n + 1);
  needle[0] = 1;
  std::copy(nal->GetBuffer(), nal->GetBuffer() + n, needle.begin() + 1);
  const auto& records = tracker_->GetRecords();
  for (size_t i = records.size(); i-- > 0;) {
    const MpegPayloadPTSTracker::Record& r = records[i];
    // Packets are released oldest first, so every record before this one has lost its packet as
    // well.
    if (!r.packet) break;
    if (r.payload_size <= 0 || uint32_t(r.payload_size) > r.packet->GetSize()) continue;
    const uint8_t* data = r.packet->GetBuffer() + (r.packet->GetSize() - r.payload_size);
    const uint8_t* end = data + r.payload_size;
    if (std::search(data, end, needle.begin(), needle.end()) == end) continue;
    // The payload's PTS is that of the first picture starting in it: ours when found there.
    if (!r.pts_valid) return false;
    pts = r.pts;
    return true;
  }
  return false;
}

int64_t H264ClockGetter::ClockOfIdr(const qvh264::H264VideoParserUnitPtr& idr) {
  // The PTS of the payload that started this access unit. Where the IDR slice's bytes can be
  // found among the payloads read, that payload decides; otherwise the read-ahead rule: the
  // parser's read-ahead NAL unit may already have brought the next payload's record.
  int64_t pts = -1;
  static const std::vector<MpegPayloadPTSTracker::Record> kNone;
  const auto& records = tracker_ ? tracker_->GetRecords() : kNone;
  int newest = -1;
  for (int i = static_cast<int>(records.size()) - 1; i >= 0; --i)
    if (records[i].pts_valid) {
      newest = i;
      break;
    }
  if (PtsOfPayloadHolding(idr, pts)) {
  } else if (newest >= 0) {
    pts = records[newest].pts;
    // A NAL unit is still pending in the parser, so the newest PTS may belong to the next picture.
    // With records 1000, 1000, 4600 the clock becomes 1000, the nearest earlier value that
    // differs.
    if (source_->GetCurrentNalPaddedSize() != 0) {
      for (int i = newest - 1; i >= 0; --i)
        if (records[i].pts_valid && records[i].pts != records[newest].pts) {
          pts = records[i].pts;
          break;
        }
    }
  }
  int32_t min_poc = 0;
  int fields = 0;
  // This must follow the PTS search, because reading on adds records to the tracker. The loop also
  // consumes the units it examines, including the IDR that ends it, so the caller continues behind
  // that one. A frame counts as two fields.
  while (fields < kMaxFields) {
    qvh264::H264VideoParserUnitPtr u = source_->NextTypedUnit();
    if (!u || IsIdrUnit(u)) break;
    min_poc = std::min(min_poc, u->GetPicOrderCnt());
    fields += u->GetPictureStructure() == 0 ? 2 : 1;
  }
  // Ticks of 27 MHz: 1 unit at a time scale of 50 gives 540000. The product is formed in floating
  // point, since 1001 units times 27000000 would not fit in 32 bits.
  const int64_t tick =
      static_cast<int64_t>(source_->GetNumUnitsInTick() * 27000000.0 / source_->GetTimeScale());
  // min_poc starts at 0 and can only fall, so this term is never subtracted: a lowest count of -4
  // with a tick of 540000 puts the clock 2160000 after the PTS.
  return pts - min_poc * tick;
}

int64_t H264ClockGetter::GetStartClock() {
  if (state_ != 0) return start_clock_;
  enough_ = false;
  qvh264::H264VideoParserUnitPtr u;
  // Units before the first IDR picture are dropped. If the source ends first, both clocks become
  // -1 and state 2 stops any further reading.
  while (source_ && (u = source_->NextTypedUnit()) && !IsIdrUnit(u)) {
  }
  if (!u) {
    start_clock_ = base_clock_ = -1;
    state_ = 2;
    return start_clock_;
  }
  start_clock_ = base_clock_ = ClockOfIdr(u);
  state_ = 1;
  return start_clock_;
}

// Gives the first PTS recorded since activation, which belongs to the bytes at the scan position,
// while the IDR may lie far behind it. GetStartClock is called for its reading, which fills the
// tracker; a PTS is returned even if no IDR was found, and -1 if no packet had one.
int64_t H264ClockGetter::GetUnitClock() {
  GetStartClock();
  if (tracker_)
    for (const MpegPayloadPTSTracker::Record& r : tracker_->GetRecords())
      if (r.pts_valid) return r.pts;
  return -1;
}

bool H264ClockGetter::HasEnoughDuration() {
  if (state_ == 2) return enough_;
  if (state_ == 0) {
    GetStartClock();
    if (state_ == 2) return false;
  }
  while (qvh264::H264VideoParserUnitPtr u = source_->NextTypedUnit()) {
    if (!IsIdrUnit(u)) continue;
    // Only IDR pictures are compared with the start. ClockOfIdr reads ahead itself, so an IDR that
    // ended its loop is not tested here.
    if (ClockOfIdr(u) - start_clock_ > span_) {
      enough_ = true;
      break;
    }
  }
  state_ = 2;
  return enough_;
}

}  // namespace detail
}  // namespace qvmpegrd
