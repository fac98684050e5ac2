// Program-stream parser and pack-to-packet. The parser follows only as much syntax as it
// needs to find packs, system headers and PES packets; a pack is delivered when the next pack
// start code or an end code closes it, and the last pack of a stream without an end code is
// delivered at the end of the source.
#include <deque>
#include <stdexcept>

#include "qverror/exceptions.h"
#include "qvmpeg/program_stream.h"
#include "qvmpeg/stream_deque.h"

namespace qvmpeg {
namespace detail {

namespace {

// First 00 00 01 xx with all four bytes before last.
StreamDeque::Iterator FindAnyStartCode(const StreamDeque::Iterator& first,
                                       const StreamDeque::Iterator& last) {
  StreamDeque::Iterator it = first;
  while (last - it >= 4) {
    const int32_t run = std::min(it.ContiguousBytes(), last - it);
    if (run >= 4) {
      const uint8_t* p = it[0];
      int32_t i = 0;
      while (i + 4 <= run) {
        // A third byte above 1 can be no part of 00 00 01, so no start code begins at this or the
        // next two positions.
        if (p[i + 2] > 1) {
          i += 3;
        } else if (p[i + 2] == 1 && p[i] == 0 && p[i + 1] == 0) {
          return it + i;
        } else {
          ++i;
        }
      }
      it = it + i;
      if (last - it < 4) break;
    }
    // Codes that straddle two segments are found here: the run loop stops with under four bytes
    // left, and these are tested one at a time through the iterator.
    if (*it == 0 && *(it + 1) == 0 && *(it + 2) == 1) return it;
    it = it + 1;
  }
  return last;
}

}  // namespace

// NextUnit alternates between PackStep, which parses what is buffered, and adding one more source
// unit when PackStep returns null. A code whose syntax is not yet complete stays in pending_ and
// is parsed again from code_pos_ with more data. scan_, code_pos_ and pack_start_ are offsets into
// buffer_, so bytes may be dropped only through Consume.
class MpegProgramParser : public qvmpeg::MpegProgramParser {
 public:
  void Connect(const boost::intrusive_ptr<qvstream::ContinuousBufferSource>& source) override {
    source_ = source;
  }
  void GetSources(std::vector<qvstream::ElementPtr>& sources) override {
    if (source_) sources.push_back(source_);
  }
  bool QueryCapability() override { return source_ ? source_->QueryCapability() : false; }
  bool IsMpeg2() override { return stream_mpeg2_; }
  const std::vector<BufferBound>& GetBufferBounds() override { return bounds_; }

  void Activate() override {
    if (!source_)
      throw std::logic_error("[MpegProgramParser::Activate] call Connect() before Activate()");
    buffer_.Clear();
    first_pack_.reset();
    ResetPack();
    scan_ = 0;
    pending_ = 0;
    mpeg2_ = true;
    bounds_.clear();
    boost::intrusive_ptr<qvstream::MediaUnit> pack;
    // Reads the first pack now so that IsMpeg2 and GetBufferBounds can answer straight after
    // activation; the first NextUnit of the consumer hands it out. first_pack_ must be empty here,
    // or that old pack would come back.
    NextUnit(pack);
    if (!pack)
      throw qverror::StreamTooShortException(
          "[MpegProgramParser::Activate] failed to activate(No valid data is available from "
          "source)",
          "qvmpeg\\modules\\mpeg_program_parser", __LINE__);
    stream_mpeg2_ = dynamic_cast<qvmpeg::MpegPackUnit*>(pack.get())->IsMpeg2();
    first_pack_ = pack;
  }
  void Inactivate() override { buffer_.Clear(); }

  void NextUnit(boost::intrusive_ptr<qvstream::MediaUnit>& unit) override {
    unit.reset();
    if (first_pack_) {
      unit.swap(first_pack_);
      return;
    }
    for (;;) {
      if (boost::intrusive_ptr<qvstream::MediaUnit> pack = PackStep()) {
        unit = pack;
        return;
      }
      boost::intrusive_ptr<qvstream::ContinuousBufferUnit> in = source_->NextTypedUnit();
      if (!in) {
        // No pack start code or end code follows the last pack: deliver its whole packets.
        if (pack_start_ >= 0 && !offsets_.empty()) unit = ClosePack(last_packet_end_, false);
        ResetPack();
        pending_ = 0;
        return;
      }
      buffer_.AddUnit(in);
    }
  }

 private:
  void ResetPack() {
    pack_start_ = -1;
    system_header_ = 0;
    offsets_.clear();
    last_packet_end_ = 0;
  }

  int32_t Size() const { return buffer_.GetSize(); }
  uint8_t At(int32_t offset) const { return *(buffer_.Begin() + offset); }

  // Drops every byte before offset and shifts the offsets kept relative to the buffer start.
  void Consume(int32_t offset) {
    if (offset <= 0) return;
    buffer_.EraseUntil(buffer_.Begin() + offset);
    scan_ -= offset;
    code_pos_ -= offset;
    // -1 stands for no open pack and must not be shifted.
    if (pack_start_ >= 0) pack_start_ -= offset;
    last_packet_end_ -= offset;
  }

  // Copies the bytes from pack_start_ up to end into a unit and drops them from the buffer.
  // keep_pending is for a pack closed by the next pack's code, which Consume moves to offset 0 and
  // which still has to be parsed.
  boost::intrusive_ptr<qvstream::MediaUnit> ClosePack(int32_t end, bool keep_pending) {
    StreamDeque::Iterator first = buffer_.Begin() + pack_start_;
    const int32_t size = end - pack_start_;
    pack_bytes_.resize(static_cast<size_t>(size));
    buffer_.CopyBytes(first, first + size, pack_bytes_.data());
    boost::intrusive_ptr<qvstream::MediaUnit> pack =
        new detail::MpegPackUnit(pack_bytes_.data(), static_cast<uint32_t>(size), mpeg2_,
                                 system_header_, std::move(offsets_));
    ResetPack();
    Consume(end);
    if (!keep_pending) pending_ = 0;
    return pack;
  }

  // Keeps memory bounded while nothing closes the data buffered so far.
  boost::intrusive_ptr<qvstream::MediaUnit> Trim() {
    if (pack_start_ < 0) {
      if (!pending_) Consume(scan_);
      return nullptr;
    }
    if (Size() - pack_start_ <= kMaxPackBytes) return nullptr;
    if (!offsets_.empty()) {
      // The pack has outgrown kMaxPackBytes: its whole packets go out, and what follows is skipped
      // up to the next pack start code.
      boost::intrusive_ptr<qvstream::MediaUnit> pack = ClosePack(last_packet_end_, false);
      scan_ = 0;
      return pack;
    }
    // Without one whole packet the pack is given up; the search resumes behind the pending code,
    // which would otherwise be found again.
    const int32_t resume = pending_ ? code_pos_ + 4 : scan_;
    ResetPack();
    pending_ = 0;
    scan_ = resume;
    Consume(scan_);
    return nullptr;
  }

  boost::intrusive_ptr<qvstream::MediaUnit> PackStep() {
    for (;;) {
      if (!pending_) {
        StreamDeque::Iterator from = buffer_.Begin() + scan_;
        StreamDeque::Iterator hit = FindAnyStartCode(from, buffer_.End());
        if (hit == buffer_.End()) {
          // The last three bytes may begin a code that ends in the next unit, so with 100 bytes
          // the search resumes at 97. max keeps it from going back into a packet already parsed.
          scan_ = std::max(scan_, Size() - 3);
          return Trim();
        }
        code_pos_ = hit - buffer_.Begin();
        // The added 0x100 keeps code 00 apart from 0, which means no code pending.
        pending_ = 0x100 + *(hit + 3);
      }
      int32_t pos = code_pos_ + 4;
      const int32_t avail = Size() - pos;
      bool complete = true;
      // Only a pack with a whole packet is delivered; an empty one is dropped by the branches
      // below. The end code goes into the pack it closes, while a pack code opens the next.
      if ((pending_ == 0x1BA || pending_ == 0x1B9) && !offsets_.empty()) {
        const bool end_code = pending_ == 0x1B9;
        boost::intrusive_ptr<qvstream::MediaUnit> pack =
            ClosePack(end_code ? code_pos_ + 4 : code_pos_, !end_code);
        scan_ = end_code ? 0 : 4;
        return pack;
      } else if (pending_ == 0x1BA) {
        pack_start_ = code_pos_;
        system_header_ = 0;
        if (avail < 1) {
          complete = false;
        } else if ((At(pos) & 0xC0) == 0x40) {
          // The low three bits of the tenth byte count stuffing bytes: 3 makes a header of 13
          // bytes behind the code. The first test keeps At within the buffer.
          if (avail < 10 || avail < 10 + (At(pos + 9) & 7)) {
            complete = false;
          } else {
            mpeg2_ = true;
            pos += 10 + (At(pos + 9) & 7);
          }
        } else if (avail < 8) {
          complete = false;
        } else {
          mpeg2_ = false;
          pos += 8;
        }
        // Bytes before a pack start are junk or an empty pack: let them go now.
        if (complete) {
          const int32_t shift = pack_start_;
          Consume(shift);
          // Consume cannot shift this local: a pack at 20 with pos at 34 ends up at 0 and 14.
          pos -= shift;
        }
      } else if (pending_ == 0x1B9) {
        ResetPack();
      } else if (pending_ == 0x1BB && pack_start_ >= 0) {
        if (avail < 2) {
          complete = false;
        } else {
          const int32_t length = (At(pos) << 8) | At(pos + 1);
          if (avail < 2 + length) {
            complete = false;
          } else {
            // Only the first system header with entries fills the list. Six fixed bytes precede
            // entries of three, so a length of 12 gives two.
            if (bounds_.empty() && length >= 6) {
              const int32_t entries = (length - 6) / 3;
              for (int32_t i = 0; i < entries; ++i) {
                const int32_t e = pos + 8 + 3 * i;
                BufferBound b;
                b.stream_id = At(e);
                const int32_t bound = ((At(e + 1) & 0x1F) << 8) | At(e + 2);
                // A 13-bit count in units of 1024 or 128 bytes: 0xE0 0xE8 gives 232 * 1024 =
                // 237568.
                b.size_bound = bound * ((At(e + 1) & 0x20) ? 1024 : 128);
                bounds_.push_back(b);
              }
            }
            system_header_ = code_pos_ - pack_start_;
            pos += 2 + length;
          }
        }
      } else if (pack_start_ < 0) {
        // Outside a pack: not ours, search on behind it.
      } else {
        if (avail < 2) {
          complete = false;
        } else {
          const int32_t length = (At(pos) << 8) | At(pos + 1);
          if (avail < 2 + length) {
            complete = false;
          } else {
            // Relative to the pack, so it stays valid when Consume shifts the buffer, and recorded
            // only once the whole packet is buffered.
            offsets_.push_back(code_pos_ - pack_start_);
            pos += 2 + length;
            last_packet_end_ = pos;
          }
        }
      }
      if (!complete) {
        scan_ = code_pos_ + 4;
        return Trim();
      }
      // Continues behind the packet, so bytes in its payload that look like a pack code do not
      // close the pack.
      scan_ = pos;
      pending_ = 0;
    }
  }

  boost::intrusive_ptr<qvstream::ContinuousBufferSource> source_;
  StreamDeque buffer_;
  int32_t scan_ = 0;
  int32_t code_pos_ = 0;  // first byte of the pending code
  int32_t pack_start_ = -1;
  int32_t pending_ = 0;
  // Follows each pack header, while stream_mpeg2_ keeps the answer of the first pack.
  bool mpeg2_ = true;
  int32_t system_header_ = 0;
  std::vector<int32_t> offsets_;
  int32_t last_packet_end_ = 0;
  boost::intrusive_ptr<qvstream::MediaUnit> first_pack_;
  std::vector<BufferBound> bounds_;
  bool stream_mpeg2_ = true;
  std::vector<uint8_t> pack_bytes_;
};

// Splits each pack into one unit per packet and hands them out in pack order.
class MpegPackToPacket : public qvmpeg::MpegPackToPacket {
 public:
  void Connect(const boost::intrusive_ptr<MpegPackSource>& source) override { source_ = source; }
  void GetSources(std::vector<qvstream::ElementPtr>& sources) override {
    if (source_) sources.push_back(source_);
  }
  bool QueryCapability() override { return source_ ? source_->QueryCapability() : false; }
  void Activate() override {
    if (!source_) throw std::logic_error("[MpegPackToPacket::Activate] Connect() is not called?");
    queue_.clear();
  }
  void Inactivate() override { queue_.clear(); }
  void NextUnit(boost::intrusive_ptr<qvstream::MediaUnit>& unit) override {
    unit.reset();
    // Packs without packets are passed over. The null at the end goes through the queue too,
    // leaving it empty, so a later call asks the source again.
    while (queue_.empty()) {
      boost::intrusive_ptr<qvmpeg::MpegPackUnit> pack = source_->NextTypedUnit();
      if (!pack) {
        queue_.push_back(nullptr);
        break;
      }
      for (int32_t i = 0; i < pack->GetPacketCount(); ++i)
        queue_.push_back(new detail::MpegPacketUnit(pack, i));
    }
    unit = queue_.front();
    queue_.pop_front();
  }

 private:
  boost::intrusive_ptr<MpegPackSource> source_;
  std::deque<boost::intrusive_ptr<qvstream::MediaUnit>> queue_;
};

}  // namespace detail

boost::intrusive_ptr<MpegProgramParser> MpegProgramParser::CreateInstance() {
  return new detail::MpegProgramParser();
}

boost::intrusive_ptr<MpegPackToPacket> MpegPackToPacket::CreateInstance() {
  return new detail::MpegPackToPacket();
}

}  // namespace qvmpeg
