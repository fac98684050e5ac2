// The payload buffer of the video clock getter: PES payloads as one byte sequence.
#include "qvmpegrd/payload_buffer.h"

#include <algorithm>

#include "qvmpegrd/index_info.h"

namespace qvmpegrd {
namespace detail {

// Joins the payloads of PES packet units into one run of byte offsets starting at 0, pulling units
// from the source only when an offset needs them. FindBlock does the pulling, and GetPTS, ByteAt
// and Cursor go through it, so a plain lookup can advance the source. Each block holds its packet
// and covers start_offset up to, but not including, end_offset.
PayloadBuffer::~PayloadBuffer() {
  blocks_.clear();
  source_.reset();
}

PayloadBuffer::BlockPtr PayloadBuffer::FindBlock(uint32_t offset) {
  // End offsets never decrease, so a binary search works; it gives the first block that ends after
  // offset and so passes over empty blocks.
  auto it = std::upper_bound(blocks_.begin(), blocks_.end(), offset,
                             [](uint32_t o, const BlockPtr& b) { return o < b->end_offset; });
  if (it != blocks_.end()) return *it;
  uint64_t total = blocks_.empty() ? 0 : blocks_.back()->end_offset;
  // With payloads of 100, 0 and 50 bytes, offset 100 pulls all three units and returns the block
  // from 100 to 150.
  while (total <= offset) {
    if (total >= kMaxBytes) return BlockPtr();
    qvmpeg::MpegPacketUnitPtr p = source_ ? source_->NextTypedUnit() : qvmpeg::MpegPacketUnitPtr();
    if (!p) return BlockPtr();
    const int32_t header = std::clamp<int32_t>(p->GetHeaderLength(), 0, int32_t(p->GetSize()));
    const uint32_t payload = p->GetSize() - static_cast<uint32_t>(header);
    if (total + payload > kMaxBytes) return BlockPtr();
    total += payload;
    auto b = boost::make_shared<Block>();
    b->end_offset = static_cast<uint32_t>(total);
    b->packet = p;
    b->start_offset = static_cast<uint32_t>(total - payload);
    blocks_.push_back(b);
  }
  return blocks_.back();
}

int64_t PayloadBuffer::GetPTS(uint32_t offset) {
  BlockPtr b = FindBlock(offset);
  if (!b || !(b->packet->GetPtsDtsFlags() & 2)) return kUnsetClock;
  return b->packet->GetPTS();
}

PayloadBuffer::Cursor PayloadBuffer::Begin() {
  BlockPtr b = blocks_.empty() ? FindBlock(0) : blocks_.front();
  // An empty first block has no byte to stand on: move to the first byte there is.
  if (b && b->start_offset == b->end_offset) b = FindBlock(b->end_offset);
  if (!b) return Cursor();
  return Cursor(this, b);
}

bool PayloadBuffer::ByteAt(uint32_t offset, uint8_t& value) {
  BlockPtr b = FindBlock(offset);
  if (!b) return false;
  const qvmpeg::MpegPacketUnit& p = *b->packet;
  // The payload is the tail of the unit: with 200 bytes in all, 186 of payload and start_offset
  // 1000, offset 1010 reads byte 14 + 10 = 24.
  value =
      p.GetBuffer()[p.GetSize() - (b->end_offset - b->start_offset) + (offset - b->start_offset)];
  return true;
}

PayloadBuffer::Cursor::Cursor(PayloadBuffer* buffer, const BlockPtr& block)
    : buffer_(buffer), block_(block) {
  if (block_) {
    const qvmpeg::MpegPacketUnit& p = *block_->packet;
    data_ = p.GetBuffer() + (p.GetSize() - (block_->end_offset - block_->start_offset));
  }
}

PayloadBuffer::Cursor& PayloadBuffer::Cursor::operator++() {
  if (!block_) return *this;
  ++index_;
  if (index_ < block_->end_offset - block_->start_offset) return *this;
  // Leaving the block may pull more units; when none come, the cursor becomes a default one.
  BlockPtr next = buffer_->FindBlock(block_->end_offset);
  *this = next ? Cursor(buffer_, next) : Cursor();
  return *this;
}

}  // namespace detail
}  // namespace qvmpegrd
