// Hand-made private-stream-1 packets and their payloads for the VOB elements' tests.
#pragma once

#include <boost/intrusive_ptr.hpp>
#include <cstdint>
#include <utility>
#include <vector>

#include "qvmpeg/packet_to_payload.h"
#include "qvmpeg/program_stream.h"

namespace vobtest {

// Fakes a demultiplexed packet over bytes held in memory, so that payload elements can be tested
// without a real stream. Payload shows the same bytes from offset 6 on and keeps its packet alive,
// and MakePayload builds the pair from a body alone. Buffers come back writable and uncopied, so
// elements may edit them in place.
class Packet : public qvmpeg::MpegPacketUnit {
 public:
  Packet(std::vector<uint8_t> bytes, int flags, int64_t pts)
      : bytes_(std::move(bytes)), flags_(flags), pts_(pts) {}
  uint8_t* GetBuffer() const override { return const_cast<uint8_t*>(bytes_.data()); }
  uint32_t GetSize() const override { return static_cast<uint32_t>(bytes_.size()); }
  qvmpeg::CID GetCID() const override { return qvmpeg::CID(0, 0xBD); }
  int32_t GetHeaderLength() const override { return 6; }
  int32_t GetPtsDtsFlags() const override { return flags_; }
  int64_t GetPTS() const override { return pts_; }
  int64_t GetDTS() const override { return 0; }

 private:
  std::vector<uint8_t> bytes_;
  int flags_;
  int64_t pts_;
};

class Payload : public qvmpeg::MpegPayloadUnit {
 public:
  explicit Payload(boost::intrusive_ptr<Packet> p) : packet_(std::move(p)) {}
  uint8_t* GetBuffer() const override { return packet_->GetBuffer() + 6; }
  // The subtraction is unsigned and would wrap for a packet under 6 bytes, so the packet has to
  // hold its header; MakePayload puts it in front even of an empty body.
  uint32_t GetSize() const override { return packet_->GetSize() - 6; }
  boost::intrusive_ptr<qvmpeg::MpegPacketUnit> GetPacket() const override { return packet_; }

 private:
  boost::intrusive_ptr<Packet> packet_;
};

inline boost::intrusive_ptr<Payload> MakePayload(std::vector<uint8_t> body, int flags = 0,
                                                 int64_t pts = 0) {
  std::vector<uint8_t> b = {0, 0, 1, 0xBD, 0, 0};
  b.insert(b.end(), body.begin(), body.end());
  return new Payload(new Packet(b, flags, pts));
}

}  // namespace vobtest
