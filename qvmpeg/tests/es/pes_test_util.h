// Test doubles for PES packets and payloads, and a tiny program-stream splitter that finds
// the PES packets of one stream id in a file ffmpeg wrote.
#pragma once

#include <deque>
#include <vector>

#include "qvmpeg/system_units.h"
#include "tv3test/stream_doubles.h"

namespace estest {

// Feeds payload parsers without a real demultiplexer: the PES fields are handed in ready-made and
// returned as given. The packet owns its bytes, so a pointer from GetBuffer holds only while the
// packet lives.
class TestPacket : public qvmpeg::MpegPacketUnit {
 public:
  TestPacket(std::vector<uint8_t> bytes, int flags, int64_t pts, int64_t dts, int header)
      : bytes_(std::move(bytes)), flags_(flags), pts_(pts), dts_(dts), header_(header) {}
  uint8_t* GetBuffer() const override { return const_cast<uint8_t*>(bytes_.data()); }
  uint32_t GetSize() const override { return static_cast<uint32_t>(bytes_.size()); }
  qvmpeg::CID GetCID() const override { return qvmpeg::CID(0, bytes_.size() > 3 ? bytes_[3] : 0); }
  int32_t GetHeaderLength() const override { return header_; }
  int32_t GetPtsDtsFlags() const override { return flags_; }
  int64_t GetPTS() const override { return pts_; }
  int64_t GetDTS() const override { return dts_; }

 private:
  std::vector<uint8_t> bytes_;
  int flags_;
  int64_t pts_, dts_;
  int header_;
};

// A view of its packet's bytes after the header; the reference it holds keeps those bytes alive.
class TestPayload : public qvmpeg::MpegPayloadUnit {
 public:
  explicit TestPayload(boost::intrusive_ptr<TestPacket> p) : packet_(std::move(p)) {}
  uint8_t* GetBuffer() const override { return packet_->GetBuffer() + packet_->GetHeaderLength(); }
  uint32_t GetSize() const override { return packet_->GetSize() - packet_->GetHeaderLength(); }
  boost::intrusive_ptr<qvmpeg::MpegPacketUnit> GetPacket() const override { return packet_; }

 private:
  boost::intrusive_ptr<TestPacket> packet_;
};

// A payload with a bare 6-byte packet header in front: flags 2 carries `pts`, 0 none.
inline boost::intrusive_ptr<TestPayload> MakePayload(const std::vector<uint8_t>& payload, int flags,
                                                     int64_t pts = 0, int64_t dts = 0) {
  // The two length bytes stay 0, since the doubles take the size from the vector.
  std::vector<uint8_t> bytes = {0, 0, 1, 0xBD, 0, 0};
  bytes.insert(bytes.end(), payload.begin(), payload.end());
  return new TestPayload(new TestPacket(bytes, flags, pts, dts, 6));
}

using PayloadListSource = tv3test::ListSource<qvmpeg::MpegPayloadSource, TestPayload>;

inline boost::intrusive_ptr<PayloadListSource> MakePayloadSource(
    std::deque<boost::intrusive_ptr<TestPayload>> units) {
  return tv3test::Activated<PayloadListSource>(std::move(units));
}

// Joins the 3+8+7+8+7 value bits of a 33-bit stamp, shifting out the marker bits, and scales 90
// kHz to 27 MHz. Bytes 21 00 05 BF 21 (hex) give 65536 + 24448 + 16 = 90000, so 27000000, one
// second.
inline int64_t ReadPesTime(const uint8_t* p) {
  return ((int64_t(p[0] >> 1) & 7) << 30 | int64_t(p[1]) << 22 | int64_t(p[2] >> 1) << 15 |
          int64_t(p[3]) << 7 | (p[4] >> 1)) *
         300;
}

// The MPEG-2 PES packets of `stream_id` (and, for 0xBD, of the first byte `sub_id`).
inline std::deque<boost::intrusive_ptr<TestPayload>> SplitProgramStream(
    const std::vector<uint8_t>& ps, uint8_t stream_id, int sub_id = -1) {
  std::deque<boost::intrusive_ptr<TestPayload>> out;
  size_t i = 0;
  while (i + 6 <= ps.size()) {
    if (ps[i] != 0 || ps[i + 1] != 0 || ps[i + 2] != 1) {
      ++i;
      continue;
    }
    const uint8_t id = ps[i + 3];
    // A pack header has no length field: it is 14 bytes plus the stuffing count in the low three
    // bits of its last byte.
    if (id == 0xBA) {
      if (i + 14 > ps.size()) break;
      i += 14 + (ps[i + 13] & 7);
      continue;
    }
    if (id == 0xB9) break;
    const size_t len = size_t(ps[i + 4]) << 8 | ps[i + 5];
    if (i + 6 + len > ps.size()) break;
    // Padding (0xBE) and private stream 2 or system header ids carry no flags or header length to
    // read, so they are stepped over.
    if (id == stream_id && id != 0xBE && id != 0xBB) {
      std::vector<uint8_t> bytes(ps.begin() + i, ps.begin() + i + 6 + len);
      // Nine fixed bytes plus the optional ones: a lone PTS makes bytes[8] at least 5, so the
      // payload starts at 14 or later.
      const int header = 9 + bytes[8];
      const int flags = bytes[7] >> 6;
      const int64_t pts = (flags & 2) ? ReadPesTime(&bytes[9]) : 0;
      const int64_t dts = flags == 3 ? ReadPesTime(&bytes[14]) : 0;
      if (sub_id < 0 || (int(bytes.size()) > header && bytes[header] == sub_id))
        out.push_back(new TestPayload(new TestPacket(bytes, flags, pts, dts, header)));
    }
    // Stepping over the whole packet keeps start codes inside its payload from being taken for
    // packets.
    i += 6 + len;
  }
  return out;
}

}  // namespace estest
