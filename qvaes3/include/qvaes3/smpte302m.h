// SMPTE 302M audio: AES3 sample pairs in PES packets. The parser hands out one unit per
// packet, pointing into the packet's bytes; the converter unpacks the pairs into interleaved
// little-endian PCM (16-bit in 2-byte, 20/24-bit left-justified in 4-byte containers).
#pragma once

#include <boost/intrusive_ptr.hpp>
#include <cstdint>
#include <vector>

#include "qvmpeg/elementary.h"
#include "qvmpeg/system_units.h"
#include "qvpcm/pcm.h"

namespace qvaes3 {

class Smpte302mInfo : public qvmpeg::MpegElmInfo {
 public:
  virtual int GetChannels() const = 0;       // 2, 4, 6 or 8
  virtual int GetBitsPerSample() const = 0;  // 16, 20 or 24
  virtual int GetSampleRate() const { return 48000; }
  // Frame rate the packets follow: 0 29.97/30, 1 25, 2 23.976.
  virtual int GetVideoFrameMode() const = 0;
};
using Smpte302mInfoPtr = boost::intrusive_ptr<Smpte302mInfo>;

class Smpte302mUnit : public qvmpeg::MpegElmUnit {
 public:
  virtual boost::intrusive_ptr<Smpte302mInfo> GetInfo() const = 0;
  // Samples per channel, from the unit's size and its own info.
  virtual uint32_t GetSampleCount() const;
  // Silence standing in for a packet that did not fit the stream.
  virtual bool IsConcealed() const { return false; }
};
using Smpte302mUnitPtr = boost::intrusive_ptr<Smpte302mUnit>;

class Smpte302mSource : public virtual qvmpeg::MpegElmSource {
 public:
  using qvmpeg::MpegElmSource::GetInfo;
  boost::intrusive_ptr<Smpte302mInfo> GetInfo() { return qvmpeg::InfoAs<Smpte302mInfo>(*this); }
  boost::intrusive_ptr<Smpte302mUnit> NextTypedUnit() { return PullAs<Smpte302mUnit>(); }
};
using Smpte302mSourcePtr = boost::intrusive_ptr<Smpte302mSource>;

class Smpte302mParser : public Smpte302mSource {
 public:
  virtual void Connect(const boost::intrusive_ptr<qvmpeg::MpegPacketSource>& source) = 0;
  virtual void Connect(const boost::intrusive_ptr<qvmpeg::MpegPayloadSource>& source) = 0;
  static boost::intrusive_ptr<Smpte302mParser> CreateInstance();
};
using Smpte302mParserPtr = boost::intrusive_ptr<Smpte302mParser>;

class Smpte302mToPcm : public qvpcm::IlvPcmSource {
 public:
  virtual void Connect(const boost::intrusive_ptr<Smpte302mSource>& source) = 0;
  static boost::intrusive_ptr<Smpte302mToPcm> CreateInstance();
};
using Smpte302mToPcmPtr = boost::intrusive_ptr<Smpte302mToPcm>;

namespace detail {

class Smpte302mInfo : public qvaes3::Smpte302mInfo {
 public:
  // From the 4-byte AES3 data header; refuses a reserved sample width and a packet size that
  // matches no video frame rate. With a known `stream_mode` (0..2), a packet holding fewer
  // samples than that rate's packets takes the stream's mode: the last packet of a stream is
  // often short.
  explicit Smpte302mInfo(const uint8_t* header, int stream_mode = -1);
  int GetStreamType() const override { return qvmpeg::kStreamPrivateData; }
  int GetBitRate() const override { return (bits_ + 4) * channels_ * 48000; }
  int GetBufferSize() const override { return 0xFE00; }
  int GetChannels() const override { return channels_; }
  int GetBitsPerSample() const override { return bits_; }
  int GetVideoFrameMode() const override { return mode_; }

 private:
  int channels_ = 0;
  int bits_ = 0;
  int mode_ = 0;
};

class Smpte302mUnit : public qvaes3::Smpte302mUnit {
 public:
  // `stream_mode`: the video frame mode of the stream's first packet, -1 for that packet.
  explicit Smpte302mUnit(const boost::intrusive_ptr<qvmpeg::MpegPacketUnit>& packet,
                         int stream_mode = -1);
  explicit Smpte302mUnit(const boost::intrusive_ptr<qvmpeg::MpegPayloadUnit>& payload,
                         int stream_mode = -1);
  // Silence in the stream's format `info` in place of a packet whose data header does not fit
  // the stream: as many samples as the packet carries, counted in its own channels and width
  // where those are readable, else in the stream's.
  Smpte302mUnit(const boost::intrusive_ptr<qvmpeg::MpegPacketUnit>& packet,
                const boost::intrusive_ptr<qvmpeg::MpegPayloadUnit>& payload,
                const boost::intrusive_ptr<qvaes3::Smpte302mInfo>& info);
  uint8_t* GetBuffer() const override { return data_; }
  uint32_t GetSize() const override { return size_; }
  int GetTimeFlags() const override { return qvmpeg::kTimePTS; }
  int64_t GetPTS() const override { return packet_->GetPTS(); }
  int64_t GetDTS() const override { return 0; }
  int64_t GetPTT() const override { return 0; }
  boost::intrusive_ptr<qvaes3::Smpte302mInfo> GetInfo() const override { return info_; }
  bool IsConcealed() const override { return !silence_.empty(); }

 private:
  // The first byte of the AES3 data header; refuses a packet without PTS or too short for its
  // headers.
  const uint8_t* Header(uint32_t* payload_size) const;
  void Build(int stream_mode);

  boost::intrusive_ptr<qvaes3::Smpte302mInfo> info_;
  boost::intrusive_ptr<qvmpeg::MpegPacketUnit> packet_;
  boost::intrusive_ptr<qvmpeg::MpegPayloadUnit> payload_;
  uint8_t* data_ = nullptr;
  uint32_t size_ = 0;
  std::vector<uint8_t> silence_;
};

}  // namespace detail
}  // namespace qvaes3
