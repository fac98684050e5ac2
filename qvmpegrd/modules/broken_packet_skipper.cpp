// Broken-packet skipper: packets whose PTS lies more than 10 s from their pack's SCR, or whose
// DTS lies more than 1 s from their PTS, are left out of the pack's packet list; the pack's
// bytes stay as they are.
#include "qvmpegrd/broken_packet_skipper.h"

namespace qvmpegrd {
namespace detail {

BrokenPacketSkipper::Unit::Unit(const boost::intrusive_ptr<qvmpeg::MpegPackUnit>& pack)
    : pack_(pack) {
  const int64_t scr = pack->GetSCR();
  const uint8_t* base = pack->GetBuffer();
  const uint32_t size = pack->GetSize();
  const int32_t count = pack->GetPacketCount();
  kept_.reserve(static_cast<size_t>(count > 0 ? count : 0));
  for (int32_t i = 0; i < count; ++i) {
    const int32_t offset = pack->GetPacketOffset(i);
    if (offset < 0 || static_cast<uint32_t>(offset) >= size) continue;
    const uint8_t* q = base + offset;
    uint32_t left = size - static_cast<uint32_t>(offset);
    if (left >= 6) {
      const uint32_t length = ((uint32_t(q[4]) << 8) | q[5]) + 6u;
      if (length < left) left = length;
    }
    const int32_t flags = qvmpeg::pes::PtsDtsFlags(q, left);
    if (flags & 2) {
      const int64_t pts = qvmpeg::pes::Pts(q, left);
      if (pts - scr < -kMaxPtsFromScr || pts - scr > kMaxPtsFromScr) continue;
      if (flags & 1) {
        const int64_t dts = qvmpeg::pes::Dts(q, left);
        if (dts - pts < -kMaxDtsFromPts || dts - pts > kMaxDtsFromPts) continue;
      }
    }
    kept_.push_back(offset);
  }
}

void BrokenPacketSkipper::GetSources(std::vector<qvstream::ElementPtr>& sources) {
  if (source_) sources.push_back(source_);
}

void BrokenPacketSkipper::NextUnit(boost::intrusive_ptr<qvstream::MediaUnit>& unit) {
  unit.reset();
  if (!source_) return;  // never connected: nothing to hand out
  if (boost::intrusive_ptr<qvmpeg::MpegPackUnit> pack = source_->NextTypedUnit())
    unit = new Unit(pack);
}

const std::vector<qvmpeg::BufferBound>& BrokenPacketSkipper::GetBufferBounds() {
  static const std::vector<qvmpeg::BufferBound> kNone;
  return source_ ? source_->GetBufferBounds() : kNone;
}

}  // namespace detail
}  // namespace qvmpegrd
