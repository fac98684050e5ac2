// The SMPTE 302M parser: one unit per PES packet, read from a packet or a payload source.
// Every unit points into its packet's bytes, keeps the packet alive and carries its own info
// built from the packet's AES3 data header; the parser's info is the first unit's.
#include <stdexcept>

#include "platform/strings.h"
#include "qvaes3/smpte302m.h"
#include "qverror/exceptions.h"

namespace qvaes3 {
namespace {
const char kModule[] = "qvaes3\\modules\\smpte302m_parser.cpp";
constexpr uint32_t kDataHeader = 4;
}  // namespace

uint32_t Smpte302mUnit::GetSampleCount() const {
  const boost::intrusive_ptr<qvaes3::Smpte302mInfo> info = GetInfo();
  const int bits = info->GetBitsPerSample();
  uint32_t pair = 0;
  switch (bits) {
    case 16:
      pair = 5;
      break;
    case 20:
      pair = 6;
      break;
    case 24:
      pair = 7;
      break;
    default:
      throw qverror::InvalidStreamParamException(
          "sample bits", platform::Format("%d bits", bits), "16/20/24 bits",
          "SMPTE302M supports only 16/20/24 bits", kModule, __LINE__);
  }
  const uint32_t pairs = static_cast<uint32_t>(info->GetChannels()) / 2;
  if (pairs == 0) return 0;
  return GetSize() / (pair * pairs);
}

namespace detail {

Smpte302mInfo::Smpte302mInfo(const uint8_t* header, int stream_mode) {
  channels_ = 2 * (header[2] >> 6) + 2;
  const int code = (header[3] >> 4) & 3;
  if (code == 3) {
    // The reserved width: nothing downstream could unpack it.
    throw qverror::InvalidStreamParamException("sample bits", "3", "16/20/24 bits",
                                               "SMPTE302M supports only 16/20/24 bits", kModule,
                                               __LINE__);
  }
  bits_ = code == 0 ? 16 : code == 1 ? 20 : 24;
  const uint32_t packet_size = uint32_t(header[0]) << 8 | header[1];
  const uint32_t n = packet_size / (static_cast<uint32_t>((bits_ + 4) * channels_) / 8);
  if (n >= 1600 && n <= 1602)
    mode_ = 0;
  else if (n == 1920)
    mode_ = 1;
  else if (n == 2002)
    mode_ = 2;
  else if (stream_mode >= 0 && stream_mode <= 2 && n > 0 &&
           n < (stream_mode == 0   ? 1600u
                : stream_mode == 1 ? 1920u
                                   : 2002u))
    mode_ = stream_mode;  // a short packet, as the last one of a stream often is
  else
    throw qverror::InvalidStreamParamException(
        "audio_packet_size", platform::Format("%d", static_cast<int>(packet_size)), "",
        platform::Format("failed to get video frame mode for smpte302m. audio_packet_size = %d, "
                         "sample bits = %d, channels = %d",
                         static_cast<int>(packet_size), bits_, channels_),
        kModule, __LINE__);
}

Smpte302mUnit::Smpte302mUnit(const boost::intrusive_ptr<qvmpeg::MpegPacketUnit>& packet,
                             int stream_mode)
    : packet_(packet) {
  Build(stream_mode);
}

Smpte302mUnit::Smpte302mUnit(const boost::intrusive_ptr<qvmpeg::MpegPayloadUnit>& payload,
                             int stream_mode)
    : packet_(payload->GetPacket()), payload_(payload) {
  if (!packet_)
    throw qverror::InvalidStreamException("SMPTE302m payload has no PES packet.", kModule,
                                          __LINE__);
  Build(stream_mode);
}

void Smpte302mUnit::Build(int stream_mode) {
  if (!(packet_->GetPtsDtsFlags() & 2))
    throw qverror::InvalidStreamException(
        "SMPTE302m packet does not have PTS value. It violates the specification. (5.10).", kModule,
        __LINE__);
  uint8_t* p = packet_->GetBuffer();
  const uint32_t size = packet_->GetSize();
  // The header length byte and the AES3 header must both lie inside the packet.
  if (size < 9 || 9u + p[8] + kDataHeader > size)
    throw qverror::InvalidStreamException(
        platform::Format("SMPTE302m packet of %u bytes is too short for its headers.", size),
        kModule, __LINE__);
  const uint32_t header = 9u + p[8];
  info_ = new Smpte302mInfo(p + header, stream_mode);
  data_ = p + header + kDataHeader;
  size_ = size - header - kDataHeader;
}

class Smpte302mParser : public qvaes3::Smpte302mParser {
 public:
  void Connect(const boost::intrusive_ptr<qvmpeg::MpegPacketSource>& source) override {
    packets_ = source;
  }
  void Connect(const boost::intrusive_ptr<qvmpeg::MpegPayloadSource>& source) override {
    payloads_ = source;
  }
  void GetSources(std::vector<qvstream::ElementPtr>& sources) override {
    if (payloads_)
      sources.push_back(payloads_);
    else if (packets_)
      sources.push_back(packets_);
  }
  void GetInfo(boost::intrusive_ptr<qvmpeg::MpegElmInfo>& info) override { info = info_; }
  void Inactivate() override {}
  void Activate() override {
    if (!payloads_ && !packets_)
      throw std::logic_error("[Smpte302mParser::Activate] source is not connected.");
    pending_.reset();
    info_.reset();
    boost::intrusive_ptr<Smpte302mUnit> unit = Pull();
    if (!unit)
      throw qverror::StreamTooShortException("[Smpte302mParser::Activate] source is too short.",
                                             kModule, __LINE__);
    pending_ = unit;
    info_ = unit->GetInfo();
  }
  void NextUnit(boost::intrusive_ptr<qvstream::MediaUnit>& out) override {
    out.reset();
    if (pending_) {
      out = pending_;
      pending_.reset();
      return;
    }
    out = Pull();
  }

 private:
  // Units after the first take the first's mode when they are short.
  boost::intrusive_ptr<Smpte302mUnit> Pull() {
    const int mode = info_ ? info_->GetVideoFrameMode() : -1;
    if (payloads_) {
      boost::intrusive_ptr<qvmpeg::MpegPayloadUnit> payload = payloads_->NextTypedUnit();
      if (!payload) return nullptr;
      return new Smpte302mUnit(payload, mode);
    }
    if (!packets_) return nullptr;
    boost::intrusive_ptr<qvmpeg::MpegPacketUnit> packet = packets_->NextTypedUnit();
    if (!packet) return nullptr;
    return new Smpte302mUnit(packet, mode);
  }

  boost::intrusive_ptr<Smpte302mUnit> pending_;
  boost::intrusive_ptr<qvmpeg::MpegPacketSource> packets_;
  boost::intrusive_ptr<qvmpeg::MpegPayloadSource> payloads_;
  boost::intrusive_ptr<qvaes3::Smpte302mInfo> info_;
};

}  // namespace detail

boost::intrusive_ptr<Smpte302mParser> Smpte302mParser::CreateInstance() {
  return new detail::Smpte302mParser();
}

}  // namespace qvaes3
