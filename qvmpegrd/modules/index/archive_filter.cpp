// Packet filters of archive program streams: raw audio stream count from the program stream
// map, and round-robin sub-stream labels for the private stream 1 packets.
#include "qvmpegrd/archive_filter.h"

#include "platform/strings.h"
#include "qverror/exceptions.h"
#include "read_ahead.h"

namespace qvmpegrd {

namespace {
const char kModule[] = "qvmpegrd\\modules\\seachange_filter.cpp";
}

// More than kMaxStreams is refused here, so the labels handed out by NextUnit cannot exceed that
// number. A count of 0 is accepted and makes NextUnit pass every packet on without a label.
boost::intrusive_ptr<SeaChangeFilter> SeaChangeFilter::CreateInstance(uint16_t stream_count) {
  if (stream_count > kMaxStreams)
    throw qverror::InvalidParameterException(
        "stream count", platform::Format("%u", unsigned(stream_count)),
        "[SeaChangeFilter::CreateInstance] at most 4 uncompressed audio streams are supported",
        kModule, __LINE__);
  return qvstream::AdoptNew(new detail::SeaChangeFilter(stream_count));
}

boost::intrusive_ptr<SeaChangePSRawdataAnalyser> SeaChangePSRawdataAnalyser::CreateInstance() {
  return qvstream::AdoptNew(new detail::SeaChangePSRawdataAnalyser());
}

namespace detail {

int32_t SeaChangeFilter::Unit::GetHeaderLength() const {
  if (!relabel_) return unit_->GetHeaderLength();
  // MPEG-2 PES header rule whatever the packet's syntax; never past the packet.
  if (unit_->GetSize() < 9) return static_cast<int32_t>(unit_->GetSize());
  // Byte 8 counts the header bytes after the fixed nine. With 5 there the payload starts at 14;
  // with 200 there in a 150-byte packet the minimum gives 150, which leaves an empty payload.
  const int32_t length = 9 + unit_->GetBuffer()[8];
  return std::min<int32_t>(length, static_cast<int32_t>(unit_->GetSize()));
}

void SeaChangeFilter::GetSources(std::vector<qvstream::ElementPtr>& sources) {
  if (source_) sources.push_back(qvstream::ElementPtr(source_.get()));
}

void SeaChangeFilter::NextUnit(qvstream::MediaUnitPtr& unit) {
  unit.reset();
  if (!source_) return;
  qvmpeg::MpegPacketUnitPtr p = source_->NextTypedUnit();
  if (!p) return;
  if (p->GetCID().GetStreamId() == 0xBD && count_ != 0) {
    // The label comes from arrival order alone, not from the packet's bytes: with count_ at 2,
    // successive private packets get 1, 2, 1, 2. Packets of other streams in between do not move
    // the turn on.
    const auto sub = static_cast<uint16_t>(counter_ % count_ + 1);
    ++counter_;
    unit = qvstream::AdoptNew(new Unit(p, sub, true));
  } else {
    unit = qvstream::AdoptNew(new Unit(p, 0, false));
  }
}

// Counts the map entries of type 0x90 to 0x9F and stops at four. A length that runs past the map
// or the packet ends the walk, and the count reached so far stands.
uint16_t SeaChangePSRawdataAnalyser::CountRawStreams(const uint8_t* p, uint32_t size) {
  uint16_t count = 0;
  if (size < 12) return 0;
  const uint32_t info_length = uint32_t(p[8]) << 8 | p[9];
  uint32_t pos = 10 + info_length;
  if (pos + 2 > size) return 0;
  uint32_t remaining = uint32_t(p[pos]) << 8 | p[pos + 1];
  pos += 2;
  while (count < 4 && remaining > 3) {
    if (pos + 4 > size) break;
    const uint8_t type = p[pos];
    // An entry is four fixed bytes plus its own info. A map of 12 bytes with type 0x90 (no info)
    // and type 0x91 (4 info bytes) leaves 8, then 0, and counts 2.
    const uint32_t entry = (uint32_t(p[pos + 2]) << 8 | p[pos + 3]) + 4;
    if (entry > remaining || pos + entry > size) break;
    if ((type >> 4) == 9) ++count;
    pos += entry;
    remaining -= entry;
  }
  return count;
}

void SeaChangePSRawdataAnalyser::GetSources(std::vector<qvstream::ElementPtr>& sources) {
  if (source_) sources.push_back(qvstream::ElementPtr(source_.get()));
}

void SeaChangePSRawdataAnalyser::Activate() {
  boost::lock_guard<boost::mutex> lock(mutex_);
  queue_.clear();
  if (!source_) return;
  // Bounded: a stream without a map is not queued whole.
  while (queue_.size() < kMaxReadAhead) {
    qvmpeg::MpegPacketUnitPtr p = source_->NextTypedUnit();
    // Queued before the checks, so the map itself and the null that marks the end of the source
    // are kept for NextUnit too.
    queue_.push_back(p);
    if (!p) break;
    const qvmpeg::CID cid = p->GetCID();
    if (cid.GetPID() == 0 && cid.GetStreamId() == 0xBC && cid.GetSubStreamId() == 0) {
      count_ = CountRawStreams(p->GetBuffer(), p->GetSize());
      break;
    }
  }
}

void SeaChangePSRawdataAnalyser::Inactivate() {
  boost::lock_guard<boost::mutex> lock(mutex_);
  queue_.clear();
}

void SeaChangePSRawdataAnalyser::NextUnit(qvstream::MediaUnitPtr& unit) {
  // Activate and Inactivate clear the queue under this same mutex, so it cannot be emptied in the
  // middle of a read.
  boost::lock_guard<boost::mutex> lock(mutex_);
  NextReadAheadOrSourceUnit(queue_, source_, unit);
}

}  // namespace detail
}  // namespace qvmpegrd
