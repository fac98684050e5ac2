// Identifier of one elementary stream inside a multiplex: transport PID (0 in program
// streams), PES stream_id, and the sub-stream of private_stream_1/2. Ordered by a packed key
// that callers (branch tables of the splitters and readers) depend on.
#pragma once

#include <cstdint>
#include <string>

namespace qvmpeg {

class CID {
 public:
  CID() = default;
  CID(uint16_t pid, uint16_t stream_id, uint16_t sub_stream_id = 0)
      : pid_(pid), stream_id_(stream_id), sub_stream_id_(sub_stream_id) {}

  uint16_t GetPID() const { return pid_; }
  uint16_t GetStreamId() const { return stream_id_; }
  uint16_t GetSubStreamId() const { return sub_stream_id_; }

  // (PID * 257 + stream_id) * 255 + sub_stream_id, in 32 bits. Not injective: for example
  // (0, s, 255) and (0, s + 1, 0) share a key and count as one entry of an ordered container.
  uint32_t GetKey() const {
    return (static_cast<uint32_t>(pid_) * 257u + stream_id_) * 255u + sub_stream_id_;
  }

  bool operator==(const CID& o) const {
    return pid_ == o.pid_ && stream_id_ == o.stream_id_ && sub_stream_id_ == o.sub_stream_id_;
  }
  bool operator!=(const CID& o) const { return !(*this == o); }
  bool operator<(const CID& o) const { return GetKey() < o.GetKey(); }

  // "0x0100:0xe0:0x00", "0xbd:0x80".
  std::string ToString() const;

  // Identifier of a program-stream PES packet from its bytes (p[0..2] = 00 00 01, p[3] the
  // stream_id). Bytes beyond size are never read; a field that is not there reads as
  // sub-stream 0.
  static CID FromPesPacket(const uint8_t* p, uint32_t size);

 private:
  uint16_t pid_ = 0;
  uint16_t stream_id_ = 0;
  uint16_t sub_stream_id_ = 0;
};

}  // namespace qvmpeg
