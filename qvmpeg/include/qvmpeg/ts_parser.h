// Head of every transport-stream graph: finds the packet layout (188, 192 or 204 bytes) once,
// then hands out one 188-byte packet unit per transport packet with its header fields.
#pragma once

#include <boost/intrusive_ptr.hpp>
#include <cstring>
#include <typeinfo>

#include "qvmpeg/system_units.h"

namespace qvmpeg {

class MpegTSParser : public MpegTSPacketSource {
 public:
  virtual void Connect(const boost::intrusive_ptr<qvstream::ContinuousBufferSource>& source) = 0;
  static boost::intrusive_ptr<MpegTSParser> CreateInstance();
};
using MpegTSParserPtr = boost::intrusive_ptr<MpegTSParser>;

namespace detail {

// Packet units come from one process-wide free list, refilled 1,025 blocks at a time.
class TSPacketUnitPool {
 public:
  static TSPacketUnitPool& Instance();
  void* Allocate();
  void Release(void* block);
  size_t GetBlockCount() const;  // blocks taken from the heap so far
  struct Impl;
  static Impl& GetImplForCache() { return GetImpl(); }

 private:
  TSPacketUnitPool() = default;
  static Impl& GetImpl();
};

class ParsedMpegTSPacketUnit final : public qvmpeg::MpegTSPacketUnit {
 public:
  ParsedMpegTSPacketUnit(uint16_t pid, const uint8_t* packet, bool pusi, uint8_t cc,
                         int32_t adaptation_field_offset, int32_t payload_offset) noexcept
      : pid_(pid),
        pusi_(pusi),
        cc_(cc),
        adaptation_field_offset_(adaptation_field_offset),
        payload_offset_(payload_offset) {
    std::memcpy(packet_, packet, kTSPacketSize);
  }
  static void* operator new(size_t size);
  static void operator delete(void* block);

  uint8_t* GetBuffer() const override { return const_cast<uint8_t*>(packet_); }
  uint32_t GetSize() const override { return kTSPacketSize; }
  bool GetPayloadUnitStartIndicator() const override { return pusi_; }
  uint8_t GetContinuityCounter() const override { return cc_; }
  uint16_t GetPID() const override { return pid_; }
  int32_t GetAdaptationFieldOffset() const override { return adaptation_field_offset_; }
  int32_t GetPayloadOffset() const override { return payload_offset_; }

 private:
  uint16_t pid_;
  uint8_t packet_[kTSPacketSize];
  bool pusi_;
  uint8_t cc_;
  int32_t adaptation_field_offset_;
  int32_t payload_offset_;
};

// A packet's fields as the stages after the parser read them, millions of times a file: for
// the parser's own units (all but null packets and foreign sources) without a virtual call.
inline const ParsedMpegTSPacketUnit* AsParsed(const MpegTSPacketUnit& p) {
  return typeid(p) == typeid(ParsedMpegTSPacketUnit)
             ? static_cast<const ParsedMpegTSPacketUnit*>(&p)
             : nullptr;
}
inline uint16_t PidOf(const MpegTSPacketUnit& p) {
  if (const ParsedMpegTSPacketUnit* parsed = AsParsed(p)) return parsed->GetPID();
  return p.GetPID();
}
inline bool StartsUnit(const MpegTSPacketUnit& p) {
  if (const ParsedMpegTSPacketUnit* parsed = AsParsed(p))
    return parsed->GetPayloadUnitStartIndicator();
  return p.GetPayloadUnitStartIndicator();
}

// PID 0x1FFF: the bytes are kept, the offsets are always 0.
class ParsedNullPacket : public qvmpeg::MpegTSPacketUnit {
 public:
  ParsedNullPacket(const uint8_t* packet, bool pusi, uint8_t cc);
  uint8_t* GetBuffer() const override { return const_cast<uint8_t*>(packet_); }
  uint32_t GetSize() const override { return kTSPacketSize; }
  bool GetPayloadUnitStartIndicator() const override { return pusi_; }
  uint8_t GetContinuityCounter() const override { return cc_; }
  uint16_t GetPID() const override { return 0x1FFF; }
  int32_t GetAdaptationFieldOffset() const override { return 0; }
  int32_t GetPayloadOffset() const override { return 0; }

 private:
  uint8_t packet_[kTSPacketSize];
  bool pusi_;
  uint8_t cc_;
};

}  // namespace detail
}  // namespace qvmpeg
