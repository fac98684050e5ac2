// Walks the payload bytes of a stream's PES packets as one byte sequence, pulling packets only
// as far as the walk goes, and tells which packet (and so which PTS) holds a payload byte.
// Offsets count payload bytes from the first packet read.
#pragma once

#include <boost/intrusive_ptr.hpp>
#include <boost/make_shared.hpp>
#include <boost/shared_ptr.hpp>
#include <cstdint>
#include <vector>

#include "qvmpeg/system_units.h"

namespace qvmpegrd {
namespace detail {

class PayloadBuffer {
 public:
  struct Block {
    uint32_t end_offset = 0;
    qvmpeg::MpegPacketUnitPtr packet;
    uint32_t start_offset = 0;
  };
  using BlockPtr = boost::shared_ptr<Block>;

  class Cursor {
   public:
    Cursor() = default;
    Cursor(PayloadBuffer* buffer, const BlockPtr& block);
    bool operator==(const Cursor& o) const { return block_ == o.block_ && index_ == o.index_; }
    bool operator!=(const Cursor& o) const { return !(*this == o); }
    Cursor& operator++();
    uint8_t operator*() const { return data_[index_]; }
    bool AtEnd() const { return !block_; }
    // Payload offset of the byte under the cursor.
    uint32_t Offset() const { return block_ ? block_->start_offset + index_ : 0; }

   private:
    PayloadBuffer* buffer_ = nullptr;
    BlockPtr block_;
    uint32_t index_ = 0;
    const uint8_t* data_ = nullptr;
  };

  // Payload bytes one measurement keeps at most: far more than any GOP, so a stream that never
  // shows what the walk looks for ends the walk instead of filling memory.
  static constexpr uint64_t kMaxBytes = 64ull << 20;

  explicit PayloadBuffer(const qvmpeg::MpegPacketSourcePtr& source) : source_(source) {}
  ~PayloadBuffer();
  PayloadBuffer(const PayloadBuffer&) = delete;
  PayloadBuffer& operator=(const PayloadBuffer&) = delete;

  // The block whose payload holds the offset, reading packets as needed; empty at the end.
  BlockPtr FindBlock(uint32_t offset);
  // PTS of the packet holding the offset, kUnsetClock when it has none (or none holds it).
  int64_t GetPTS(uint32_t offset);
  Cursor Begin();
  Cursor End() const { return Cursor(); }
  // The byte at the offset, reading as needed; false past the end.
  bool ByteAt(uint32_t offset, uint8_t& value);
  size_t GetBlockCount() const { return blocks_.size(); }

 private:
  qvmpeg::MpegPacketSourcePtr source_;
  std::vector<BlockPtr> blocks_;
};

}  // namespace detail
}  // namespace qvmpegrd
