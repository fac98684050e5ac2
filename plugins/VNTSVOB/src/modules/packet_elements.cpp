// The packet checker that brings lagging watched streams forward one second at a time, and
// the getter of a branch's first presentation time.
#include "vntsvob/packet_elements.h"

#include <algorithm>

namespace vntsvob {

namespace {

constexpr int64_t kOneSecond = 27000000;

bool HasTime(const qvmpeg::MpegPacketUnit& p) {
  return p.GetPtsDtsFlags() == 2 || p.GetPtsDtsFlags() == 3;
}

// The DTS when the packet has both, else the PTS.
int64_t PacketTime(const qvmpeg::MpegPacketUnit& p) {
  return p.GetPtsDtsFlags() == 3 ? p.GetDTS() : p.GetPTS();
}

bool IsSubPicture(const qvmpeg::CID& cid) {
  return cid.GetStreamId() == 0xBD && cid.GetSubStreamId() >= 0x20 && cid.GetSubStreamId() <= 0x3F;
}

}  // namespace

// --- PacketCIDChecker

void PacketCIDChecker::GetSources(std::vector<qvstream::ElementPtr>& sources) {
  if (source_) sources.push_back(source_);
}

void PacketCIDChecker::AddStream(const qvmpeg::CID& cid) {
  auto s = std::make_shared<ST_STREAM>();
  s->cid = cid;
  s->watched = true;
  streams_.push_back(std::move(s));
}

PacketCIDChecker::ST_STREAM* PacketCIDChecker::Find(const qvmpeg::CID& cid) {
  for (auto& s : streams_)
    if (s->cid == cid) return s.get();
  return nullptr;
}

void PacketCIDChecker::QueueUnit(const qvmpeg::MpegPacketUnitPtr& packet) {
  ST_STREAM* s = Find(packet->GetCID());
  if (!s) {
    auto n = std::make_shared<ST_STREAM>();
    n->cid = packet->GetCID();
    s = n.get();
    streams_.push_back(std::move(n));
  }
  s->queue.push_back(packet);
  if (HasTime(*packet)) s->time = PacketTime(*packet);
}

void PacketCIDChecker::Activate() {
  if (!source_) return;
  while (qvmpeg::MpegPacketUnitPtr p = source_->NextTypedUnit()) {
    QueueUnit(p);
    if (HasTime(*p)) break;
  }
}

void PacketCIDChecker::NextUnit(boost::intrusive_ptr<qvstream::MediaUnit>& unit) {
  unit.reset();
  qvmpeg::MpegPacketUnitPtr p;
  for (auto& s : streams_)
    if (!s->queue.empty()) {
      p = s->queue.front();
      s->queue.pop_front();
      break;
    }
  if (!p && source_) p = source_->NextTypedUnit();
  if (!p) return;
  if (!HasTime(*p)) {
    unit = p;
    return;
  }
  const int64_t t = PacketTime(*p);
  if (ST_STREAM* own = Find(p->GetCID())) own->time = t;
  // Queueing the packet may add its stream to the list: walk it by index and hold the stream.
  for (size_t i = 0; i < streams_.size(); ++i) {
    const std::shared_ptr<ST_STREAM> s = streams_[i];
    if (!s->watched || t <= s->time + kOneSecond) continue;
    QueueUnit(p);
    ST_STREAM* own = Find(p->GetCID());
    s->time += kOneSecond;
    if (IsSubPicture(s->cid)) {
      unit = new FakeSubPicUnit(s->cid, s->time);
      return;
    }
    unit = own->queue.front();
    own->queue.pop_front();
    return;
  }
  unit = p;
}

// --- PacketPTSGetter

void PacketPTSGetter::GetSources(std::vector<qvstream::ElementPtr>& sources) {
  if (source_) sources.push_back(source_);
}

void PacketPTSGetter::Activate() {
  ended_ = false;
  pts_ = 0;
  used_lead_ = false;
  held_.reset();
  if (!source_) return;
  while (qvmpeg::MpegPacketUnitPtr p = source_->NextTypedUnit()) {
    if (p->GetPtsDtsFlags() & 2) {
      held_ = p;
      pts_ = p->GetPTS();
      return;
    }
    // Untimed packets that open the branch are kept when the unit's start time places them.
    if (lead_time_ >= 0) {
      held_ = p;
      pts_ = lead_time_;
      used_lead_ = true;
      return;
    }
  }
  ended_ = true;
}

int64_t NavigationStartTime(const uint8_t* data, size_t size) {
  // An MPEG-2 pack header, then the system header and the presentation control packet.
  size = std::min<size_t>(size, 2048);
  if (size < 14 || data[0] != 0 || data[1] != 0 || data[2] != 1 || data[3] != 0xBA ||
      (data[4] & 0xC0) != 0x40)
    return -1;
  size_t at = 14 + (data[13] & 7);
  while (at + 6 <= size && data[at] == 0 && data[at + 1] == 0 && data[at + 2] == 1) {
    const uint8_t id = data[at + 3];
    const size_t length = size_t(data[at + 4]) << 8 | data[at + 5];
    if (id == 0xBF) {
      // Sub-stream 0 is the presentation control information; its start time follows the
      // pack number, category, reserved bytes and operation mask.
      if (length < 1 + 20 || at + 6 + 1 + 20 > size || data[at + 6] != 0) return -1;
      const uint8_t* t = data + at + 6 + 1 + 12;
      return int64_t(uint32_t(t[0]) << 24 | uint32_t(t[1]) << 16 | uint32_t(t[2]) << 8 | t[3]) *
             300;
    }
    if (id != 0xBB) return -1;
    at += 6 + length;
  }
  return -1;
}

void PacketPTSGetter::NextUnit(boost::intrusive_ptr<qvstream::MediaUnit>& unit) {
  unit.reset();
  if (held_) {
    unit = held_;
    held_.reset();
    return;
  }
  if (ended_ || !source_) return;
  unit = source_->NextTypedUnit();
  if (!unit) ended_ = true;
}

// --- PacketCarry

void PacketCarry::GetSources(std::vector<qvstream::ElementPtr>& sources) {
  if (source_) sources.push_back(source_);
}

void PacketCarry::Activate() {
  pending_ = carried_;
  last_.reset();
}

void PacketCarry::NextUnit(boost::intrusive_ptr<qvstream::MediaUnit>& unit) {
  unit.reset();
  if (pending_) {
    unit = pending_;
    pending_.reset();
    return;
  }
  if (!source_) return;
  qvmpeg::MpegPacketUnitPtr p = source_->NextTypedUnit();
  if (p) last_ = p;
  unit = p;
}

}  // namespace vntsvob
