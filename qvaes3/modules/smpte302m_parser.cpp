// The SMPTE 302M parser: one unit per PES packet, read from a packet or a payload source.
// Every unit points into its packet's bytes, keeps the packet alive and carries its own info
// built from the packet's AES3 data header; the parser's info is the first unit's.
#include <deque>
#include <exception>
#include <stdexcept>
#include <string>

#include "platform/debug_output.h"
#include "platform/strings.h"
#include "qvaes3/smpte302m.h"
#include "qverror/exceptions.h"

namespace qvaes3 {
namespace {
const char kModule[] = "qvaes3\\modules\\smpte302m_parser.cpp";
constexpr uint32_t kDataHeader = 4;

// The audio_packet_size values that give 1600-1602, 1920 or 2002 samples per channel.
std::string ExpectedPacketSizes(int channels, int bits) {
  const unsigned f = static_cast<unsigned>((bits + 4) * channels / 8);
  return platform::Format(
      "%u to %u, %u to %u or %u to %u bytes (1600 to 1602, 1920 or 2002 samples of %d channels "
      "at %d bits)",
      1600 * f, 1603 * f - 1, 1920 * f, 1921 * f - 1, 2002 * f, 2003 * f - 1, channels, bits);
}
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
        "audio_packet_size", platform::Format("%d", static_cast<int>(packet_size)),
        ExpectedPacketSizes(channels_, bits_),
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

const uint8_t* Smpte302mUnit::Header(uint32_t* payload_size) const {
  if (!(packet_->GetPtsDtsFlags() & 2))
    throw qverror::InvalidStreamException(
        "SMPTE302m packet does not have PTS value. It violates the specification. (5.10).", kModule,
        __LINE__);
  const uint8_t* p = packet_->GetBuffer();
  const uint32_t size = packet_->GetSize();
  // The header length byte and the AES3 header must both lie inside the packet.
  if (size < 9 || 9u + p[8] + kDataHeader > size)
    throw qverror::InvalidStreamException(
        platform::Format("SMPTE302m packet of %u bytes is too short for its headers.", size),
        kModule, __LINE__);
  const uint32_t header = 9u + p[8];
  *payload_size = size - header - kDataHeader;
  return p + header;
}

void Smpte302mUnit::Build(int stream_mode) {
  uint32_t size = 0;
  const uint8_t* header = Header(&size);
  info_ = new Smpte302mInfo(header, stream_mode);
  data_ = const_cast<uint8_t*>(header) + kDataHeader;
  size_ = size;
}

Smpte302mUnit::Smpte302mUnit(const boost::intrusive_ptr<qvmpeg::MpegPacketUnit>& packet,
                             const boost::intrusive_ptr<qvmpeg::MpegPayloadUnit>& payload,
                             const boost::intrusive_ptr<qvaes3::Smpte302mInfo>& info)
    : info_(info), packet_(packet), payload_(payload) {
  if (!packet_)
    throw qverror::InvalidStreamException("SMPTE302m payload has no PES packet.", kModule,
                                          __LINE__);
  uint32_t size = 0;
  const uint8_t* header = Header(&size);
  int channels = 2 * (header[2] >> 6) + 2;
  const int code = (header[3] >> 4) & 3;
  int bits = code == 0 ? 16 : code == 1 ? 20 : code == 2 ? 24 : 0;
  if (bits == 0) {
    channels = info->GetChannels();
    bits = info->GetBitsPerSample();
  }
  const uint32_t own_frame = static_cast<uint32_t>(channels / 2 * (bits + 4) * 2 / 8);
  const uint32_t samples = own_frame ? size / own_frame : 0;
  const uint32_t frame =
      static_cast<uint32_t>(info->GetChannels() / 2 * (info->GetBitsPerSample() + 4) * 2 / 8);
  // All-zero AES3 pairs decode to zero samples.
  silence_.assign(size_t(samples) * frame + 1, 0);
  data_ = silence_.data();
  size_ = samples * frame;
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
    pending_.clear();
    info_.reset();
    // A damaged first packet (a reader may start anywhere in the stream) need not refuse the
    // stream: the first packet that fits sets the format, the ones before it become silence.
    // Only a stream whose first packets all fail is refused, with the first one's error.
    std::vector<Raw> bad;
    std::exception_ptr first_error;
    while (true) {
      Raw raw = PullRaw();
      if (!raw.packet) {
        if (first_error) std::rethrow_exception(first_error);
        throw qverror::StreamTooShortException("[Smpte302mParser::Activate] source is too short.",
                                               kModule, __LINE__);
      }
      boost::intrusive_ptr<Smpte302mUnit> unit;
      try {
        unit = Make(raw, -1);
      } catch (const qverror::InvalidStreamParamException&) {
        if (!first_error) first_error = std::current_exception();
        if (bad.size() + 1 >= kFirstPacketsTried) throw;
        bad.push_back(raw);
        continue;
      }
      info_ = unit->GetInfo();
      first_pts_ = bad.empty() ? unit->GetPTS() : bad.front().packet->GetPTS();
      for (const Raw& b : bad) pending_.push_back(Silence(b, "its data header is damaged"));
      pending_.push_back(unit);
      return;
    }
  }
  void NextUnit(boost::intrusive_ptr<qvstream::MediaUnit>& out) override {
    out.reset();
    if (!pending_.empty()) {
      out = pending_.front();
      pending_.pop_front();
      return;
    }
    out = Pull();
  }

 private:
  static constexpr size_t kFirstPacketsTried = 16;

  // One pulled packet, and the payload it came as, if any.
  struct Raw {
    boost::intrusive_ptr<qvmpeg::MpegPacketUnit> packet;
    boost::intrusive_ptr<qvmpeg::MpegPayloadUnit> payload;
  };

  Raw PullRaw() {
    Raw raw;
    if (payloads_) {
      raw.payload = payloads_->NextTypedUnit();
      if (!raw.payload) return raw;
      raw.packet = raw.payload->GetPacket();
      if (!raw.packet)
        throw qverror::InvalidStreamException("SMPTE302m payload has no PES packet.", kModule,
                                              __LINE__);
    } else if (packets_) {
      raw.packet = packets_->NextTypedUnit();
    }
    return raw;
  }

  static boost::intrusive_ptr<Smpte302mUnit> Make(const Raw& raw, int mode) {
    return raw.payload ? new Smpte302mUnit(raw.payload, mode) : new Smpte302mUnit(raw.packet, mode);
  }

  boost::intrusive_ptr<Smpte302mUnit> Silence(const Raw& raw, const std::string& why) {
    boost::intrusive_ptr<Smpte302mUnit> silence = new Smpte302mUnit(raw.packet, raw.payload, info_);
    platform::DebugOutput(platform::Format(
        "Warning: SMPTE 302M packet at time stamp %.3f s (%.3f s after the first) replaced by %u "
        "samples of silence: %s\n",
        double(silence->GetPTS()) / 27000000.0, double(silence->GetPTS() - first_pts_) / 27000000.0,
        silence->GetSampleCount(), why.c_str()));
    return silence;
  }

  // Units after the first take the first's mode when they are short. Once the stream's
  // format is known, a packet whose data header does not fit it (damaged, or a stretch with
  // another channel count or width) becomes silence of its length in that format.
  boost::intrusive_ptr<Smpte302mUnit> Pull() {
    Raw raw = PullRaw();
    if (!raw.packet) return nullptr;
    const int mode = info_ ? info_->GetVideoFrameMode() : -1;
    if (!info_) return Make(raw, mode);
    std::string why;
    try {
      boost::intrusive_ptr<Smpte302mUnit> unit = Make(raw, mode);
      const boost::intrusive_ptr<qvaes3::Smpte302mInfo> own = unit->GetInfo();
      if (own->GetChannels() == info_->GetChannels() &&
          own->GetBitsPerSample() == info_->GetBitsPerSample())
        return unit;
      why = platform::Format("%d channels of %d bits instead of %d of %d", own->GetChannels(),
                             own->GetBitsPerSample(), info_->GetChannels(),
                             info_->GetBitsPerSample());
    } catch (const qverror::InvalidStreamParamException& e) {
      why = e.what();
    }
    return Silence(raw, why);
  }

  std::deque<boost::intrusive_ptr<Smpte302mUnit>> pending_;
  boost::intrusive_ptr<qvmpeg::MpegPacketSource> packets_;
  boost::intrusive_ptr<qvmpeg::MpegPayloadSource> payloads_;
  boost::intrusive_ptr<qvaes3::Smpte302mInfo> info_;
  int64_t first_pts_ = 0;
};

}  // namespace detail

boost::intrusive_ptr<Smpte302mParser> Smpte302mParser::CreateInstance() {
  return new detail::Smpte302mParser();
}

}  // namespace qvaes3
