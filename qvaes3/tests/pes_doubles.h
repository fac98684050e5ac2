// Test doubles: PES packets and payloads in memory, list sources over them, a byte source,
// and the transport-stream chain that yields the PES packets of one PID of a real file.
#pragma once

#include <algorithm>
#include <deque>
#include <vector>

#include "qvmpeg/system_units.h"
#include "qvmpeg/ts_packet_splitter.h"
#include "qvmpeg/ts_parser.h"
#include "qvmpeg/ts_to_pes.h"
#include "tv3test/stream_doubles.h"

namespace aes3test {

// Flags, PTS and header length are given separately and not read from the bytes, so the caller has
// to keep them consistent.
class Packet : public qvmpeg::MpegPacketUnit {
 public:
  Packet(std::vector<uint8_t> bytes, int flags, int64_t pts, int header)
      : bytes_(std::move(bytes)), flags_(flags), pts_(pts), header_(header) {}
  uint8_t* GetBuffer() const override { return const_cast<uint8_t*>(bytes_.data()); }
  uint32_t GetSize() const override { return static_cast<uint32_t>(bytes_.size()); }
  qvmpeg::CID GetCID() const override { return qvmpeg::CID(0, 0xBD); }
  int32_t GetHeaderLength() const override { return header_; }
  // The 302M unit tests bit 2 of this value and refuses a packet without it.
  int32_t GetPtsDtsFlags() const override { return flags_; }
  int64_t GetPTS() const override { return pts_; }
  int64_t GetDTS() const override { return 0; }

 private:
  std::vector<uint8_t> bytes_;
  int flags_;
  int64_t pts_;
  int header_;
};

// A view into the packet that shares its ownership, so the bytes live as long as the payload does.
class Payload : public qvmpeg::MpegPayloadUnit {
 public:
  explicit Payload(boost::intrusive_ptr<Packet> p) : packet_(std::move(p)) {}
  uint8_t* GetBuffer() const override { return packet_->GetBuffer() + packet_->GetHeaderLength(); }
  // The header length must not exceed the packet size, or the unsigned result wraps around.
  uint32_t GetSize() const override { return packet_->GetSize() - packet_->GetHeaderLength(); }
  boost::intrusive_ptr<qvmpeg::MpegPacketUnit> GetPacket() const override { return packet_; }

 private:
  boost::intrusive_ptr<Packet> packet_;
};

// An MPEG-2 PES packet: 9 header bytes, `stuffing` header data bytes, then `body`.
inline boost::intrusive_ptr<Packet> MakePacket(const std::vector<uint8_t>& body, bool with_pts,
                                               int64_t pts = 0, uint8_t stuffing = 5) {
  // The last byte is the header data length, which the 302M unit reads to find `body`: with the
  // default 5 it starts at 9 + 5 = 14.
  std::vector<uint8_t> b = {0, 0, 1, 0xBD, 0, 0, 0x80, uint8_t(with_pts ? 0x80 : 0), stuffing};
  // Only filler, even when the PTS flag is set; the time stamp reaches readers through GetPTS
  // alone.
  b.insert(b.end(), stuffing, 0xFF);
  b.insert(b.end(), body.begin(), body.end());
  return new Packet(b, with_pts ? 2 : 0, pts, 9 + stuffing);
}

template <class Base, class U>
using ListSource = tv3test::ListSource<Base, U>;
using PacketList = ListSource<qvmpeg::MpegPacketSource, Packet>;
using PayloadList = ListSource<qvmpeg::MpegPayloadSource, Payload>;
using tv3test::Activated;

using tv3test::BytesSource;
using tv3test::BytesUnit;

// Reader, transport parser, PID splitter and PES reassembly over a whole file's bytes.
struct TsChain {
  // Builds the chain from the bytes towards the PES end, activating each stage after the one that
  // feeds it.
  TsChain(std::vector<uint8_t> ts, uint16_t pid) {
    reader = new BytesSource(std::move(ts), 4096);
    reader->SafeActivate();
    parser = qvmpeg::MpegTSParser::CreateInstance();
    parser->Connect(reader);
    parser->SafeActivate();
    splitter = qvmpeg::MpegTSPacketSplitter::CreateInstance();
    splitter->Connect(parser);
    branch = qvmpeg::MpegTSPacketSplitterBranch::CreateInstance(pid);
    // The branch is attached before the splitter is activated, and activated only after it.
    branch->Connect(splitter);
    splitter->SafeActivate();
    branch->SafeActivate();
    pes = qvmpeg::MpegTStoPES::CreateInstance();
    pes->Connect(branch);
    pes->SafeActivate();
  }
  // Shuts down from the PES end back, so a stage is stopped before the one it pulls from.
  ~TsChain() {
    pes->SafeInactivate();
    branch->SafeInactivate();
    splitter->SafeInactivate();
  }
  // Members are destroyed in reverse order of declaration, which releases `pes` first and `reader`
  // last.
  boost::intrusive_ptr<BytesSource> reader;
  qvmpeg::MpegTSParserPtr parser;
  qvmpeg::MpegTSPacketSplitterPtr splitter;
  qvmpeg::MpegTSPacketSplitterBranchPtr branch;
  qvmpeg::MpegTStoPESPtr pes;
};

}  // namespace aes3test
