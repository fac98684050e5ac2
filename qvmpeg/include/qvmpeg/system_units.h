// Vocabulary of the MPEG system layer: the units that carry one pack, one PES packet, one PES
// payload or one transport packet, and the abstract sources system-layer elements hand them
// through. Packet and payload units point into the bytes of the unit they came from and keep
// it alive; only packs and transport packets own a copy.
#pragma once

#include <boost/intrusive_ptr.hpp>
#include <cstdint>
#include <cstring>
#include <vector>

#include "qvmpeg/cid.h"
#include "qvstream/media_source.h"
#include "qvstream/media_unit.h"

namespace qvmpeg {

// PES header fields, read from flat bytes and never past size. They follow the MPEG-2 header
// when p[6] starts with '10' and the MPEG-1 packet header otherwise; the stream_ids without
// header extension have a 6-byte header and no timestamps.
namespace pes {
bool HasNoHeaderExtension(uint8_t stream_id);
// Bytes from the first byte of the packet to its first payload byte, at most size.
int32_t HeaderLength(const uint8_t* p, uint32_t size);
// 2 PTS, 3 PTS and DTS, 0 neither (MPEG-2: the two stored bits).
int32_t PtsDtsFlags(const uint8_t* p, uint32_t size);
// 27 MHz ticks (90 kHz value x 300); 0 when absent or cut off.
int64_t Pts(const uint8_t* p, uint32_t size);
int64_t Dts(const uint8_t* p, uint32_t size);
// The 33-bit value of a 5-byte time field, x 300.
int64_t TimeField(const uint8_t* b);
}  // namespace pes

// ---------------------------------------------------------------------------------------
// Units

class MpegSystemUnit : public qvstream::ContinuousBufferUnit {};

class MpegPackUnit : public MpegSystemUnit {
 public:
  virtual int64_t GetSCR() const = 0;
  virtual int32_t GetSystemHeaderOffset() const = 0;
  virtual int32_t GetPacketCount() const = 0;
  virtual int32_t GetPacketOffset(int32_t index) const = 0;
  virtual bool IsMpeg2() const = 0;

  // SCR in 27 MHz ticks of the pack header at pack (its 0x000001BA start code first); -1 when
  // fewer than the header's bytes are there.
  static int64_t ComposeScr(const uint8_t* pack, uint32_t size);
};
using MpegPackUnitPtr = boost::intrusive_ptr<MpegPackUnit>;

class MpegPacketUnit : public MpegSystemUnit {
 public:
  virtual CID GetCID() const = 0;
  virtual int32_t GetHeaderLength() const = 0;
  virtual int32_t GetPtsDtsFlags() const = 0;
  virtual int64_t GetPTS() const = 0;
  virtual int64_t GetDTS() const = 0;
};
using MpegPacketUnitPtr = boost::intrusive_ptr<MpegPacketUnit>;

class MpegPayloadUnit : public qvstream::ContinuousBufferUnit {
 public:
  // The packet the payload was cut from; the payload keeps it alive.
  virtual boost::intrusive_ptr<MpegPacketUnit> GetPacket() const = 0;
};
using MpegPayloadUnitPtr = boost::intrusive_ptr<MpegPayloadUnit>;

class MpegTSUnit : public qvstream::ContinuousBufferUnit {};

// One 188-byte transport packet, sync byte first.
class MpegTSPacketUnit : public MpegTSUnit {
 public:
  virtual bool GetPayloadUnitStartIndicator() const = 0;
  virtual uint8_t GetContinuityCounter() const = 0;
  virtual uint16_t GetPID() const = 0;
  // 4 when the packet has an adaptation field (its length byte is there), else 0.
  virtual int32_t GetAdaptationFieldOffset() const = 0;
  // First payload byte (4..187), 0 without payload.
  virtual int32_t GetPayloadOffset() const = 0;
};
using MpegTSPacketUnitPtr = boost::intrusive_ptr<MpegTSPacketUnit>;

constexpr uint32_t kTSPacketSize = 188;

// ---------------------------------------------------------------------------------------
// Sources

struct BufferBound {
  uint8_t stream_id = 0;
  int32_t size_bound = 0;  // P-STD buffer size bound in bytes
};

// Marks a source of multiplexed data; elementary parsers refuse one.
class MpegMuxSource : public virtual qvstream::ContinuousBufferSource {};

class MpegPackSource : public MpegMuxSource {
 public:
  virtual bool IsMpeg2() = 0;
  virtual const std::vector<BufferBound>& GetBufferBounds() = 0;
  boost::intrusive_ptr<MpegPackUnit> NextTypedUnit() { return PullAs<MpegPackUnit>(); }
};
using MpegPackSourcePtr = boost::intrusive_ptr<MpegPackSource>;

class MpegPacketSource : public MpegMuxSource {
 public:
  boost::intrusive_ptr<MpegPacketUnit> NextTypedUnit() { return PullAs<MpegPacketUnit>(); }
};
using MpegPacketSourcePtr = boost::intrusive_ptr<MpegPacketSource>;

class MpegTSPacketSource : public MpegMuxSource {
 public:
  // Transport packets come by the million: the parser's own unit class is recognised without
  // a full dynamic cast.
  boost::intrusive_ptr<MpegTSPacketUnit> NextTypedUnit();
  // The same conversion for a unit pulled otherwise (GetNextUnits): another type reads as null.
  static boost::intrusive_ptr<MpegTSPacketUnit> AsPacket(
      boost::intrusive_ptr<qvstream::MediaUnit>&& unit);
};
using MpegTSPacketSourcePtr = boost::intrusive_ptr<MpegTSPacketSource>;

// The transport packets of one PID.
class MpegElmTSPacketSource : public MpegTSPacketSource {
 public:
  virtual uint16_t GetPID() = 0;
};
using MpegElmTSPacketSourcePtr = boost::intrusive_ptr<MpegElmTSPacketSource>;

class MpegPayloadSource : public virtual qvstream::ContinuousBufferSource {
 public:
  boost::intrusive_ptr<MpegPayloadUnit> NextTypedUnit() { return PullAs<MpegPayloadUnit>(); }
};
using MpegPayloadSourcePtr = boost::intrusive_ptr<MpegPayloadSource>;

// ---------------------------------------------------------------------------------------
// Implementations

namespace detail {

class MpegPackUnit : public qvmpeg::MpegPackUnit {
 public:
  // Copies size bytes from bytes; the first four must be 0x000001BA, else
  // qverror::InvalidStreamParamException.
  MpegPackUnit(const uint8_t* bytes, uint32_t size, bool mpeg2, int32_t system_header_offset,
               std::vector<int32_t> packet_offsets);
  ~MpegPackUnit() override;
  MpegPackUnit(const MpegPackUnit&) = delete;
  MpegPackUnit& operator=(const MpegPackUnit&) = delete;

  uint8_t* GetBuffer() const override { return bytes_; }
  uint32_t GetSize() const override { return size_; }
  int64_t GetSCR() const override { return scr_; }
  int32_t GetSystemHeaderOffset() const override { return system_header_offset_; }
  int32_t GetPacketCount() const override { return static_cast<int32_t>(offsets_.size()); }
  int32_t GetPacketOffset(int32_t index) const override { return offsets_[index]; }
  bool IsMpeg2() const override { return mpeg2_; }

 private:
  uint8_t* bytes_ = nullptr;
  uint32_t size_ = 0;
  bool mpeg2_ = true;
  int32_t system_header_offset_ = 0;
  std::vector<int32_t> offsets_;
  int64_t scr_ = 0;
};

// A PES packet inside a pack: no copy, the pack stays alive with it.
class MpegPacketUnit : public qvmpeg::MpegPacketUnit {
 public:
  MpegPacketUnit(const boost::intrusive_ptr<qvmpeg::MpegPackUnit>& pack, int32_t index);

  uint8_t* GetBuffer() const override { return data_; }
  uint32_t GetSize() const override { return size_; }
  CID GetCID() const override { return cid_; }
  int32_t GetHeaderLength() const override;
  int32_t GetPtsDtsFlags() const override { return pes::PtsDtsFlags(data_, size_); }
  int64_t GetPTS() const override { return pes::Pts(data_, size_); }
  int64_t GetDTS() const override { return pes::Dts(data_, size_); }
  const boost::intrusive_ptr<qvmpeg::MpegPackUnit>& GetPack() const { return pack_; }
  int32_t GetIndex() const { return index_; }

 private:
  boost::intrusive_ptr<qvmpeg::MpegPackUnit> pack_;
  int32_t index_;
  CID cid_;
  uint8_t* data_;
  uint32_t size_;
  mutable int32_t header_length_ = -1;
};

// A PES packet reassembled from transport packets, in its own growable array. Only the
// MPEG-2 header syntax is understood; its PID is not part of its CID.
class PESinTSPacket final : public qvmpeg::MpegPacketUnit {
 public:
  static constexpr size_t kReserve = 196608;
  PESinTSPacket() : PESinTSPacket(kReserve) {}
  // The array comes from the few kept by packets gone before, when one is there.
  explicit PESinTSPacket(size_t reserve);
  ~PESinTSPacket() override;
  PESinTSPacket(const PESinTSPacket&) = delete;
  PESinTSPacket& operator=(const PESinTSPacket&) = delete;

  // A transport packet's payload at a time: the array is not cleared ahead of the bytes, and
  // a whole packet's payload (184 bytes) is a copy of known length.
  void AppendBytes(const uint8_t* first, const uint8_t* last) {
    const size_t n = static_cast<size_t>(last - first);
    if (n > capacity_ - size_) Grow(size_ + n);
    if (n == 184)
      std::memcpy(bytes_ + size_, first, 184);
    else if (n)
      std::memcpy(bytes_ + size_, first, n);
    size_ += n;
  }
  uint8_t* GetBuffer() const override { return bytes_; }
  uint32_t GetSize() const override { return static_cast<uint32_t>(size_); }
  CID GetCID() const override;
  int32_t GetHeaderLength() const override;
  int32_t GetPtsDtsFlags() const override;
  int64_t GetPTS() const override;
  int64_t GetDTS() const override;

 private:
  void Grow(size_t need);  // throws std::bad_alloc
  uint8_t* bytes_ = nullptr;
  size_t size_ = 0;
  size_t capacity_ = 0;
};

// The bytes after a packet's PES header; no copy.
class MpegPayloadUnit : public qvmpeg::MpegPayloadUnit {
 public:
  explicit MpegPayloadUnit(const boost::intrusive_ptr<qvmpeg::MpegPacketUnit>& packet);

  uint8_t* GetBuffer() const override { return data_; }
  uint32_t GetSize() const override { return size_; }
  boost::intrusive_ptr<qvmpeg::MpegPacketUnit> GetPacket() const override { return packet_; }

 private:
  boost::intrusive_ptr<qvmpeg::MpegPacketUnit> packet_;
  uint8_t* data_;
  uint32_t size_;
};

}  // namespace detail
}  // namespace qvmpeg
