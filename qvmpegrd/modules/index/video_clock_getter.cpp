// Clock getter for MPEG video in PES packets: finds picture headers in the payload bytes and
// takes the PTS of the packet that carries the first I picture.
#include <cstring>

#include "qvmpeg/start_code.h"
#include "qvmpegrd/clock_getter.h"
#include "qvmpegrd/index_info.h"
#include "qvvideo/video.h"

namespace qvmpegrd {
namespace detail {

namespace {

// Reads the buffered payload bytes in order, block by block.
class Scanner {
 public:
  Scanner(PayloadBuffer& buffer, uint32_t from) : buffer_(buffer) {
    block_ = buffer_.FindBlock(from);
    if (block_) Enter(from - block_->start_offset);
  }
  bool Next(uint8_t& byte) {
    while (index_ >= length_) {
      if (!block_) return false;
      block_ = buffer_.FindBlock(block_->end_offset);
      if (!block_) return false;
      Enter(0);
    }
    byte = data_[index_++];
    return true;
  }
  // Offset of the next byte Next would give.
  uint32_t Position() const { return block_ ? block_->start_offset + index_ : 0; }

  // Finds 00 00 01 xx; code := 0x100 + xx, start := offset of its first byte.
  bool FindStartCode(uint32_t& code, uint32_t& start) {
    uint32_t window = 0xFFFFFFFF;
    uint8_t b;
    while (true) {
      // Fresh window: jump to the next 00 00 01 of this block, or to its last two bytes, where
      // a code may run into the next block.
      if (window == 0xFFFFFFFF && index_ + 2 < length_) {
        const size_t at = qvmpeg::FindStartCodePrefix(data_ + index_, length_ - index_);
        index_ = at < length_ - index_ ? index_ + static_cast<uint32_t>(at) : length_ - 2;
      }
      if (!Next(b)) return false;
      if ((window & 0xFFFFFF) == 1) {
        code = 0x100 | b;
        start = Position() - 4;
        return true;
      }
      // A byte above 1 cannot be part of the 00 00 01 of a later code.
      window = b > 1 ? 0xFFFFFFFF : (window << 8) | b;
    }
  }

 private:
  void Enter(uint32_t index) {
    const qvmpeg::MpegPacketUnit& p = *block_->packet;
    length_ = block_->end_offset - block_->start_offset;
    data_ = p.GetBuffer() + (p.GetSize() - length_);
    index_ = index;
  }
  PayloadBuffer& buffer_;
  PayloadBuffer::BlockPtr block_;
  const uint8_t* data_ = nullptr;
  uint32_t length_ = 0;
  uint32_t index_ = 0;
};

struct Picture {
  uint32_t offset = 0;
  int coding_type = 0;
  int temporal_reference = 0;
  int fields = 2;
};

// Reads the picture header after a picture start code and the coding extension after it.
bool ReadPicture(Scanner& s, bool progressive, Picture& pic) {
  uint8_t b0, b1;
  if (!s.Next(b0) || !s.Next(b1)) return false;
  pic.temporal_reference = (b0 << 2) | (b1 >> 6);
  pic.coding_type = (b1 >> 3) & 7;
  pic.fields = 2;
  uint32_t code, start;
  if (!s.FindStartCode(code, start)) return false;
  if (code == 0x1B5) {
    uint8_t e[4];
    for (auto& x : e)
      if (!s.Next(x)) return false;
    if ((e[0] >> 4) == 8) {
      const int structure = e[2] & 3;
      const bool tff = (e[3] >> 7) & 1;
      const bool rff = (e[3] >> 1) & 1;
      if (structure == 3)
        pic.fields = rff ? (progressive ? (tff ? 6 : 4) : 3) : 2;
      else
        pic.fields = 1;
    }
  }
  return true;
}

void Feed(VideoClockGetter::Lead& lead, const Picture& pic) {
  if (lead.fields_counted == 1) {
    if (pic.temporal_reference == lead.i_temporal_reference) {
      ++lead.i_fields;
      ++lead.fields_counted;
      return;
    }
    lead.fields_counted = 0;
  } else if (lead.fields_counted > 1) {
    if (pic.coding_type == 3)
      lead.fields_counted += pic.fields;
    else
      lead.done = true;
    return;
  }
  if (pic.coding_type == 1) {
    lead.i_offset = pic.offset;
    lead.fields_counted = lead.i_fields = pic.fields;
    lead.i_temporal_reference = pic.temporal_reference;
  }
}

}  // namespace

void VideoClockGetter::GetSources(std::vector<qvstream::ElementPtr>& sources) {
  if (source_) sources.push_back(qvstream::ElementPtr(source_.get()));
}

bool VideoClockGetter::FindLead(uint32_t from, Lead& lead) {
  lead = Lead();
  const bool progressive = info_ && info_->GetFrameMode() == 0;
  Scanner s(*buffer_, from);
  uint32_t code, start;
  while (!lead.done) {
    do {
      if (!s.FindStartCode(code, start)) return false;
    } while (code != 0x100);
    Picture pic;
    pic.offset = start;
    if (!ReadPicture(s, progressive, pic)) return false;
    Feed(lead, pic);
  }
  return true;
}

bool VideoClockGetter::OwnsPts(uint32_t offset) {
  PayloadBuffer::BlockPtr block = buffer_->FindBlock(offset);
  if (!block) return false;
  Scanner s(*buffer_, block->start_offset);
  uint32_t code, start;
  while (s.FindStartCode(code, start) && start < offset)
    if (code == 0x100) return false;
  return true;
}

int64_t VideoClockGetter::PtsOfI(const Lead& lead) {
  if (OwnsPts(lead.i_offset)) return buffer_->GetPTS(lead.i_offset);
  // The packet's PTS is an earlier picture's. Take the I picture's time from the next picture
  // of its GOP that has a PTS of its own: temporal references of one GOP count frames.
  const qvvideo::Rational rate = info_ ? info_->GetFrameRate() : qvvideo::Rational(25);
  const int64_t frame = static_cast<int64_t>(qvvideo::FrameCountToTime(1, rate));
  Scanner s(*buffer_, lead.i_offset + 4);
  uint32_t code, start;
  for (int pictures = 0; pictures < kMaxLookAhead && s.FindStartCode(code, start);) {
    if (code == 0x1B3 || code == 0x1B8) break;  // the next GOP: references start again
    if (code != 0x100) continue;
    ++pictures;
    uint8_t b0, b1;
    if (!s.Next(b0) || !s.Next(b1)) break;
    const int tr = (b0 << 2) | (b1 >> 6);
    const int type = (b1 >> 3) & 7;
    if (type == 1 && tr != lead.i_temporal_reference) break;
    if (!OwnsPts(start)) continue;
    const int64_t pts = buffer_->GetPTS(start);
    if (pts == kUnsetClock) continue;
    return pts - (tr - lead.i_temporal_reference) * frame;
  }
  return kUnsetClock;
}

void VideoClockGetter::ComputeStart() {
  enough_ = false;
  buffer_ = std::make_unique<PayloadBuffer>(source_);
  Lead lead;
  if (!FindLead(0, lead)) {
    start_clock_ = base_clock_ = -1;
    state_ = 2;
    return;
  }
  const int64_t pts = PtsOfI(lead);
  if (pts == kUnsetClock) {
    start_clock_ = base_clock_ = -2;
    state_ = 2;
    return;
  }
  start_clock_ = pts;
  const int leading = (lead.fields_counted - lead.i_fields) / 2;
  base_clock_ = start_clock_ - static_cast<int64_t>(qvvideo::FrameCountToTime(
                                   leading, info_ ? info_->GetFrameRate() : qvvideo::Rational(25)));
  state_ = 1;
}

int64_t VideoClockGetter::GetStartClock() {
  if (state_ == 0) ComputeStart();
  return start_clock_;
}

bool VideoClockGetter::HasEnoughDuration() {
  if (state_ == 2) return enough_;
  if (state_ == 0) {
    ComputeStart();
    if (state_ == 2) return false;
  }
  enough_ = false;
  state_ = 2;
  Lead lead;
  if (!FindLead(0, lead)) return false;
  uint32_t search = lead.i_offset + 1;
  while (FindLead(search, lead)) {
    const int64_t pts = PtsOfI(lead);
    if (pts != kUnsetClock && pts - start_clock_ >= span_) {
      enough_ = true;
      break;
    }
    search = lead.i_offset + 1;
  }
  return enough_;
}

}  // namespace detail
}  // namespace qvmpegrd
