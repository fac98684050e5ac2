// Program analyser: lists the supported elementary streams of the first second of a program
// stream (by SCR) and replays the packs it read.
#include <deque>

#include "qverror/exceptions.h"
#include "qvmpeg/program_stream.h"
#include "qvmpeg/stream_deque.h"

namespace qvmpeg {
namespace detail {

namespace {

// Sub ids are those CID::FromPesPacket sets. For 0xBF the lower bound of 0x10 turns away the 0 and
// 1 that navigation packets get; ids from 0xC0 to 0xEF pass whatever their sub id.
bool Supported(const CID& cid) {
  const uint16_t id = cid.GetStreamId(), sub = cid.GetSubStreamId();
  if (id == 0xBD)
    return (sub >= 0x80 && sub <= 0x87) || (sub >= 0x20 && sub <= 0x3F) ||
           (sub >= 0xA0 && sub <= 0xA7);
  if (id >= 0xC0 && id <= 0xEF) return true;
  if (id == 0xBF) return sub >= 0x10 && sub <= 0x3F;
  return false;
}

// The units the analysis read ahead first, then the source's own.
template <class U, class Source>
void ReplayThenPull(std::deque<boost::intrusive_ptr<U>>& replay,
                    const boost::intrusive_ptr<Source>& source,
                    boost::intrusive_ptr<qvstream::MediaUnit>& unit) {
  unit.reset();
  if (!replay.empty()) {
    // A null read ahead is handed out in its turn like a unit, so the end the analysis met is not
    // lost.
    unit = replay.front();
    replay.pop_front();
    return;
  }
  if (source) unit = source->NextTypedUnit();
}

}  // namespace

// Activate reads ahead, collecting CIDs in order of first appearance, and keeps every pack it
// pulls, a null at the end included, in replay_; NextUnit hands these out before pulling further.
class MpegProgramAnalyzer : public qvmpeg::MpegProgramAnalyzer {
 public:
  void Connect(const boost::intrusive_ptr<MpegPackSource>& source) override { source_ = source; }
  void SetDuration(int64_t duration) override {
    duration_ = duration;
    replay_.clear();
  }
  const std::vector<CID>& GetStreams() override { return streams_; }
  void GetSources(std::vector<qvstream::ElementPtr>& sources) override {
    if (source_) sources.push_back(source_);
  }
  bool IsMpeg2() override { return source_ ? source_->IsMpeg2() : true; }
  const std::vector<BufferBound>& GetBufferBounds() override {
    // Static because a reference is returned and must outlive the call.
    static const std::vector<BufferBound> kNone;
    return source_ ? source_->GetBufferBounds() : kNone;
  }
  void Activate() override {
    streams_.clear();
    replay_.clear();
    if (!source_) return;
    bool have_start = false;
    int64_t start = 0, previous = 0;
    int64_t bytes = 0;
    for (;;) {
      boost::intrusive_ptr<qvmpeg::MpegPackUnit> pack = source_->NextTypedUnit();
      replay_.push_back(pack);
      if (!pack) break;
      const int64_t scr = pack->GetSCR();
      // The window starts anew when the clock steps back or jumps ahead by more than a second:
      // after 100000000 an SCR of 50000000 becomes the new start. Streams found before stay
      // listed.
      if (!have_start || scr < previous || scr > previous + 27000000) start = scr;
      have_start = true;
      // This pack is past the window and not searched, but already queued for replay. With start 0
      // and the default duration, 27000000 is still searched and 27000001 ends the loop.
      if (start + duration_ < scr) break;
      previous = scr;
      const uint8_t* base = pack->GetBuffer();
      const uint32_t size = pack->GetSize();
      for (int32_t i = 0; i < pack->GetPacketCount(); ++i) {
        const int32_t offset = pack->GetPacketOffset(i);
        // Also keeps the unsigned subtraction below from wrapping; the size passed on runs to the
        // end of the pack, not of the packet.
        if (offset < 0 || static_cast<uint32_t>(offset) >= size) continue;
        const CID cid = CID::FromPesPacket(base + offset, size - static_cast<uint32_t>(offset));
        if (!Supported(cid)) continue;
        bool known = false;
        for (const CID& c : streams_) known = known || c == cid;
        if (!known) streams_.push_back(cid);
      }
      // A clock that never advances would keep the window open for the whole file.
      bytes += size;
      if (bytes > kMaxAnalysisBytes) break;
    }
  }
  void Inactivate() override {}
  void NextUnit(boost::intrusive_ptr<qvstream::MediaUnit>& unit) override {
    ReplayThenPull(replay_, source_, unit);
  }

 private:
  std::vector<CID> streams_;
  boost::intrusive_ptr<MpegPackSource> source_;
  // One second of the 27 MHz clock the SCR counts in.
  int64_t duration_ = 27000000;
  std::deque<boost::intrusive_ptr<qvmpeg::MpegPackUnit>> replay_;
};

// Activate gathers the input twice over, as units in replay_ for the consumer and as bytes in
// bytes_ for Classify to search; bytes_ is cleared as soon as the type is known.
class MpegStreamAnalyzer : public qvmpeg::MpegStreamAnalyzer {
 public:
  int32_t GetStreamType() override { return type_; }
  void Connect(const boost::intrusive_ptr<qvstream::ContinuousBufferSource>& source) override {
    source_ = source;
  }
  void GetSources(std::vector<qvstream::ElementPtr>& sources) override {
    if (source_) sources.push_back(source_);
  }
  void Activate() override {
    replay_.clear();
    bytes_.Clear();
    if (!source_)
      throw std::logic_error(
          "[MpegStreamAnalyzer::Activate] source element has not been connected.");
    int64_t total = 0;
    for (;;) {
      boost::intrusive_ptr<qvstream::ContinuousBufferUnit> u = source_->NextTypedUnit();
      replay_.push_back(u);
      if (!u) break;
      bytes_.AddUnit(u);
      total += u->GetSize();
      if (total > kLimit) break;
      // Packets found in the first unit are found in any longer run of the bytes too, and
      // the transport stream is the first layout looked for: the rest need not be read (at
      // every activation, and a reader that seeks on at once uses none of it).
      if (replay_.size() == 1 && total >= 16 && Classify() == kTransport) {
        type_ = kTransport;
        bytes_.Clear();
        return;
      }
    }
    if (bytes_.GetSize() < 16) {
      bytes_.Clear();
      throw qverror::StreamTooShortException(
          "total stream length is less than 16bytes. It's invalid stream.",
          "qvmpeg\\modules\\mpeg_stream_analyzer", __LINE__);
    }
    type_ = Classify();
    bytes_.Clear();
  }
  void Inactivate() override {}
  void NextUnit(boost::intrusive_ptr<qvstream::MediaUnit>& unit) override {
    ReplayThenPull(replay_, source_, unit);
  }

 private:
  static constexpr int64_t kLimit = 0x200000;
  static constexpr int32_t kSyncSearch = 1 << 20;

  // The order decides: transport packets may carry pack codes in their payload, and a program
  // stream carries sequence headers in its own, so the container is looked for before the video
  // inside it.
  int32_t Classify() const {
    const StreamDeque::Iterator b = bytes_.Begin(), e = bytes_.End();
    const int32_t n = e - b;
    // Past the end this gives -1, which equals no byte value.
    auto at = [&](int32_t i) -> int { return i < n ? *(b + i) : -1; };
    if (at(0) == 'F' && at(1) == 'L' && at(2) == 'V') return kUnsupported;
    if (at(0) == 0x0B && at(1) == 0x77 && n > 4 && (at(4) >> 6) != 3) return kAc3;
    // Junk before the first packet may hold sync bytes of its own: every candidate in the
    // bytes read is tried, as far as the readers search for the packet layout.
    for (StreamDeque::Iterator sync = bytes_.FindByte(b, e, 0x47); sync != e && e - sync >= 612;
         sync = bytes_.FindByte(sync + 1, e, 0x47)) {
      const int32_t s = sync - b;
      if (s > kSyncSearch) break;
      // Four sync bytes at one spacing are needed: a sync at 4 with step 192 asks for 196, 388 and
      // 580. The 612 in the loop is three of the longest step.
      for (int32_t step : {188, 192, 204}) {
        if (at(s + step) == 0x47 && at(s + 2 * step) == 0x47 && at(s + 3 * step) == 0x47)
          return kTransport;
      }
    }
    const StreamDeque::Iterator pack = bytes_.FindStartCode(b, e, 0x000001BA);
    if (pack != e && e - pack >= 5) {
      // Read as signed, 0x44 is 68 and means MPEG-2, 0x21 is 33 and means MPEG-1, while 0x80 and
      // above turn negative and fall through to the video tests.
      const int8_t next = static_cast<int8_t>(*(pack + 4));
      if (next > 63) return kMpeg2Program;
      if (next >= 0 && next < 64) return kMpeg1System;
    }
    const StreamDeque::Iterator seq = bytes_.FindStartCode(b, e, 0x000001B3);
    if (seq != e) {
      // Only MPEG-2 video has a sequence extension.
      if (bytes_.FindStartCode(seq, e, 0x000001B5) != e) return kMpeg2Video;
      return kMpeg1Video;
    }
    if (at(0) == 0 && at(1) == 0 && at(2) == 0 && at(3) == 1) return kH264;
    // The layer bits must not be zero: 0xFF 0xFD passes, while the 0xFF 0xF9 that can open an AAC
    // ADTS frame does not.
    if (at(0) == 0xFF && (at(1) & 0xF0) == 0xF0 && (at(1) & 0x08) && (at(1) & 0x06) != 0)
      return kMpegAudio;
    return kUnsupported;
  }

  boost::intrusive_ptr<qvstream::ContinuousBufferSource> source_;
  std::deque<boost::intrusive_ptr<qvstream::ContinuousBufferUnit>> replay_;
  StreamDeque bytes_;
  int32_t type_ = kUnsupported;
};

}  // namespace detail

boost::intrusive_ptr<MpegProgramAnalyzer> MpegProgramAnalyzer::CreateInstance() {
  return new detail::MpegProgramAnalyzer();
}

boost::intrusive_ptr<MpegStreamAnalyzer> MpegStreamAnalyzer::CreateInstance() {
  return new detail::MpegStreamAnalyzer();
}

}  // namespace qvmpeg
