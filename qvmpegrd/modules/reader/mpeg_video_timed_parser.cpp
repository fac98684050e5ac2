// The video branch's parser in the program- and transport-stream readers: PES packets in,
// timed pictures out. At a time stamp jump the inner chain (payload, parser, sequence-end
// trimmer, timer) is started again at the next I picture, its times shifted by how far that
// packet lies from the stream's first time stamp.
#include <algorithm>
#include <cstring>

#include "platform/strings.h"
#include "qverror/exceptions.h"
#include "qvmpegrd/timed_parser.h"

namespace qvmpegrd {
namespace detail {

std::string RttiClassName(const std::type_info& type) {
  return "class " + platform::TypeName(type);
}

MpegVideoTimedParser::MpegVideoTimedParser() {
  SetName("MpegVideoTimedParser");
}
MpegVideoTimedParser::~MpegVideoTimedParser() = default;

void MpegVideoTimedParser::SetSequenceHeader(const uint8_t* data, uint32_t size) {
  if (!data || size == 0) {
    header_.reset();
    header_length_ = 0;
    return;
  }
  header_.reset(new uint8_t[size]);
  std::memcpy(header_.get(), data, size);
  header_length_ = size;
  // The parser takes a header only before it starts: a running one would lose what it holds.
  if (parser_ && !parser_->IsActive()) parser_->SetSequenceHeader(header_.get(), header_length_);
}

void MpegVideoTimedParser::GetSources(std::vector<qvstream::ElementPtr>& sources) {
  if (upstream_) sources.push_back(upstream_);
}

void MpegVideoTimedParser::GetInfo(boost::intrusive_ptr<qvmpeg::MpegElmInfo>& info) {
  info.reset();
  if (timer_) timer_->GetInfo(info);
}

void MpegVideoTimedParser::Build() {
  graph_ = qvstream::GraphManager::CreateInstance();
  feeder_ = new Feeder(this);
  graph_->Register(feeder_);
  payload_ = qvmpeg::MpegPacketToPayload::CreateInstance();
  payload_->Connect(feeder_);
  graph_->Register(payload_);
  parser_ = qvmpeg::MpegVideoParser::CreateInstance();
  parser_->Connect(payload_);
  graph_->Register(parser_);
  trimmer_ = new SequenceEndCodeTrimmer();
  trimmer_->Connect(parser_);
  graph_->Register(trimmer_);
  timer_ = qvmpeg::MpegVideoTimer::CreateInstance();
  timer_->Connect(trimmer_);
  graph_->Register(timer_);
}

bool MpegVideoTimedParser::StartInner(bool raise) {
  for (;;) {
    const uint64_t fed_before = fed_;
    if (header_length_) parser_->SetSequenceHeader(header_.get(), header_length_);
    try {
      graph_->Activate();
      return true;
    } catch (const qverror::StreamTooShortException&) {
      graph_->Inactivate();
      // A start that took no packet would fail the same way again: raise it.
      if (pending_.empty() || fed_ == fed_before) {
        ended_ = true;
        if (raise || !pending_.empty()) throw;
        return false;
      }
      int64_t t = last_time_;
      PacketTime(*pending_.front(), t);
      last_time_ = t;
      offset_ = t - base_;
    } catch (const std::exception&) {
      graph_->Inactivate();
      ended_ = true;
      throw;
    }
  }
}

void MpegVideoTimedParser::Activate() {
  ended_ = false;
  last_time_ = base_ = offset_ = wrap_ = 0;
  longest_step_ = -1;
  last_step_ = 0;
  cuts_.clear();
  timed_ = false;
  // An activation follows a new positioning of the upstream: packets still held from the last
  // one belong elsewhere in the file.
  pending_.clear();
  try {
    if (!graph_) Build();
    const bool more = PrimeUntilTimed(upstream_.get(), pending_, base_, timed_);
    last_time_ = base_;
    if (!more) {
      ended_ = true;
      if (header_length_) parser_->SetSequenceHeader(header_.get(), header_length_);
      graph_->Activate();
      return;
    }
  } catch (...) {
    if (graph_) graph_->Inactivate();
    ended_ = true;
    throw;
  }
  StartInner(true);
}

void MpegVideoTimedParser::Inactivate() {
  if (graph_) graph_->Inactivate();
  ended_ = true;
}

bool MpegVideoTimedParser::PacketTime(const qvmpeg::MpegPacketUnit& packet, int64_t& t) const {
  if (!GetPacketTime(packet, t)) return false;
  t += wrap_;
  return true;
}

bool MpegVideoTimedParser::HasIntraPictureStart(const qvmpeg::MpegPacketUnit& packet) {
  const uint8_t* p = packet.GetBuffer();
  const int64_t size = packet.GetSize();
  const int64_t begin = std::max<int64_t>(0, packet.GetHeaderLength());
  // The picture start code and the two bytes holding picture_coding_type.
  for (int64_t i = begin; i + 6 <= size; ++i) {
    if (p[i] == 0 && p[i + 1] == 0 && p[i + 2] == 1 && p[i + 3] == 0 && (p[i + 5] & 0x30) == 0)
      return true;
  }
  return false;
}

boost::intrusive_ptr<qvmpeg::MpegPacketUnit> MpegVideoTimedParser::FeedPacket() {
  boost::intrusive_ptr<qvmpeg::MpegPacketUnit> p = TakePacket(pending_, upstream_.get(), ended_);
  if (!p) return nullptr;
  int64_t t;
  if (PacketTime(*p, t)) {
    if (!timed_) {
      // The first time stamp after an untimed start: the time line begins here.
      base_ = t;
      timed_ = true;
    } else if (IsClockWrap(t, last_time_)) {
      // The pictures run on: nothing to restart, and no picture to drop.
      wrap_ += kClockWrap;
      t += kClockWrap;
    } else if (!IsTimeJump(t, last_time_) && IsShortCut(t, last_time_, longest_step_)) {
      // Pictures left out: the chain runs on (a new start would wait for an I picture), and
      // the pictures shown after the cut move on by what their packets skipped.
      cuts_.push_back({last_time_ - base_, t - last_time_ - last_step_});
    } else if (IsTimeJump(t, last_time_)) {
      // Drop up to the next I picture; the chain sees the end of its input.
      while (!HasIntraPictureStart(*p)) {
        p = upstream_ ? upstream_->NextTypedUnit() : nullptr;
        if (!p) {
          ended_ = true;
          return nullptr;
        }
      }
      pending_.push_back(p);
      // An I picture packet without its own time restarts at the jump's time.
      int64_t own;
      if (!GetPacketTime(*p, own)) jump_time_ = t;
      return nullptr;
    } else {
      last_step_ = t - last_time_;
      longest_step_ = std::max(longest_step_, last_step_);
    }
    last_time_ = t;
  }
  ++fed_;
  return p;
}

void MpegVideoTimedParser::NextUnit(boost::intrusive_ptr<qvstream::MediaUnit>& out) {
  out.reset();
  boost::intrusive_ptr<qvmpeg::MpegVideoUnit> u;
  uint64_t fed_at_restart = ~uint64_t{0};
  for (;;) {
    u = timer_ ? timer_->NextTypedUnit() : nullptr;
    if (u) break;
    if (ended_ || pending_.empty() || fed_ == fed_at_restart) {
      ended_ = true;
      return;
    }
    fed_at_restart = fed_;
    graph_->Inactivate();
    int64_t t = jump_time_;
    PacketTime(*pending_.front(), t);
    last_time_ = t;
    offset_ = t - base_;
    cuts_.clear();
    if (!StartInner(false)) return;
  }
  if (!header_length_) {
    const int seq = u->GetSequenceHeaderOffset();
    if (seq >= 0) {
      const uint8_t* b = u->GetBuffer();
      const uint32_t size = u->GetSize();
      const int ext = u->GetSequenceExtensionOffset();
      uint32_t n = ext >= 0 ? static_cast<uint32_t>(ext) + 10 : static_cast<uint32_t>(seq) + 12;
      if (ext < 0 && n <= size) {
        // A header with its own quantiser matrices is kept with them.
        const bool intra = b[n - 1] & 0x02;
        if (intra) n += 64;
        if (n <= size && (b[n - 1] & 0x01)) n += 64;
      }
      if (n <= size) {
        header_.reset(new uint8_t[n]);
        std::memcpy(header_.get(), b, n);
        header_length_ = n;  // handed to the parser at its next start
      }
    }
  }
  if (!cuts_.empty()) {
    // Units come in decode order: the first one shown past the last time before the cut
    // is the first of those after it (pictures decoded later are shown later still).
    if (u->GetPTS() + offset_ > cuts_.front().before) {
      offset_ += cuts_.front().gap;
      cuts_.pop_front();
    }
  }
  const int64_t pts = u->GetPTS() + offset_;
  const int64_t dts = (u->GetTimeFlags() & qvmpeg::kTimeDTS) ? u->GetDTS() + offset_ : pts;
  out = new TimedVideoUnit(std::move(u), pts, dts);
}

}  // namespace detail
}  // namespace qvmpegrd
