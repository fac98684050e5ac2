// Hand-made units for the element tests: PES packets with chosen payloads and time stamps,
// and a video info with chosen rate and frame mode.
#pragma once

#include <cstdint>
#include <vector>

#include "qvmpeg/mpeg_video.h"
#include "qvmpeg/system_units.h"
#include "tv3test/stream_doubles.h"

namespace qvmpegrd_test {

// The flags and time stamps exist only as answers of the getters. The header bytes say "no time
// stamps" whatever flags are passed, so code under test must ask the unit and not parse its
// buffer.
class FakePacket : public qvmpeg::MpegPacketUnit {
 public:
  // A 9-byte MPEG-2 PES header (PES_header_data_length 0) in front of the payload.
  FakePacket(qvmpeg::CID cid, std::vector<uint8_t> payload, int flags = 0, int64_t pts = 0)
      : cid_(cid), flags_(flags), pts_(pts) {
    bytes_.resize(9 + payload.size());
    // Bytes 4 and 5, the PES packet length, stay 0 for any payload size; the size comes from
    // GetSize. 0x80 carries the '10' marker bits of an MPEG-2 header.
    const uint8_t header[9] = {0, 0, 1, static_cast<uint8_t>(cid.GetStreamId()), 0, 0, 0x80, 0, 0};
    std::copy(header, header + 9, bytes_.begin());
    std::copy(payload.begin(), payload.end(), bytes_.begin() + 9);
  }
  uint8_t* GetBuffer() const override { return const_cast<uint8_t*>(bytes_.data()); }
  uint32_t GetSize() const override { return static_cast<uint32_t>(bytes_.size()); }
  qvmpeg::CID GetCID() const override { return cid_; }
  int32_t GetHeaderLength() const override { return 9; }
  int32_t GetPtsDtsFlags() const override { return flags_; }
  int64_t GetPTS() const override { return pts_; }
  // The DTS repeats the PTS, so a case cannot give a packet two different times.
  int64_t GetDTS() const override { return pts_; }

 private:
  qvmpeg::CID cid_;
  int flags_;
  int64_t pts_;
  std::vector<uint8_t> bytes_;
};
using FakePacketPtr = boost::intrusive_ptr<qvmpeg::MpegPacketUnit>;
using PacketList = tv3test::ListSource<qvmpeg::MpegPacketSource, qvmpeg::MpegPacketUnit>;

// A braced list of raw new expressions turns into intrusive pointers here, so the caller deletes
// nothing.
inline boost::intrusive_ptr<PacketList> Packets(std::deque<FakePacketPtr> units) {
  return tv3test::Activated<PacketList>(std::move(units));
}

// Only the frame rate and the frame mode vary between cases; the other answers are constants.
class FakeVideoInfo : public qvmpeg::MpegVideoInfo {
 public:
  FakeVideoInfo(qvvideo::Rational rate, int frame_mode) : rate_(rate), mode_(frame_mode) {}
  int GetStreamType() const override { return 2; }
  int GetBitRate() const override { return 0; }
  int GetBufferSize() const override { return 0; }
  qvvideo::FrameSize GetFrameSize() const override { return {720, 576}; }
  qvvideo::Rational GetFrameRate() const override { return rate_; }
  int GetAspectRatioCode() const override { return 2; }
  int GetVbvBufferSize() const override { return 0; }
  bool IsVariableBitRate() const override { return false; }
  int GetProfileAndLevel() const override { return 0; }
  int GetFrameMode() const override { return mode_; }
  int GetChromaFormat() const override { return 0; }

 private:
  qvvideo::Rational rate_;
  int mode_;
};

// Picture header bytes, with a picture coding extension when structure is not 0.
inline std::vector<uint8_t> Picture(int tr, int type, int structure = 0, bool tff = false,
                                    bool rff = false) {
  // The 10-bit temporal reference is split over two bytes: its upper eight bits, then its lower
  // two above the 3-bit type. For tr 5 and type 2 (P) the bytes are 0x01 and 0x50.
  std::vector<uint8_t> b = {0,
                            0,
                            1,
                            0,
                            static_cast<uint8_t>(tr >> 2),
                            static_cast<uint8_t>(((tr & 3) << 6) | (type << 3)),
                            0xFF,
                            0xF8};
  // Without a structure, tff and rff have no effect. Structure 1 is a top field, 2 a bottom field
  // and 3 a whole frame; it fills the low two bits of the seventh extension byte.
  if (structure) {
    const uint8_t e3 = static_cast<uint8_t>((tff ? 0x80 : 0) | (rff ? 0x02 : 0));
    const std::vector<uint8_t> ext = {
        0, 0, 1, 0xB5, 0x8F, 0xFF, static_cast<uint8_t>(0xF0 | structure), e3, 0x80};
    b.insert(b.end(), ext.begin(), ext.end());
  }
  // A slice start code follows, so the headers are never the last thing in the payload.
  const std::vector<uint8_t> slice = {0, 0, 1, 1, 0x12, 0x34};
  b.insert(b.end(), slice.begin(), slice.end());
  return b;
}

}  // namespace qvmpegrd_test
