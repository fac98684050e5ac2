// DVD LPCM: the parser strips the 7-byte header of every private-stream-1 payload and
// carries the PTS forward over packets without one; the decoder gathers whole sample
// groups and turns the big-endian, split-nibble layout into little-endian interleaved PCM.
#include <cstring>
#include <stdexcept>
#include <vector>

#include "qverror/exceptions.h"
#include "qvmpeg/pes_audio.h"

namespace qvmpeg {
namespace detail {
namespace {
// Bytes in front of the samples in each payload. Pull refuses anything shorter, which keeps the
// subtraction in ParsedVobPcmUnit::GetSize from wrapping below zero.
constexpr uint32_t kHeader = 7;
}

class ParsedVobPcmInfo : public qvmpeg::VobPcmInfo {
 public:
  ParsedVobPcmInfo(int32_t rate, int32_t channels, int32_t bits, int32_t bit_rate)
      : rate_(rate), channels_(channels), bits_(bits), bit_rate_(bit_rate) {}
  int GetStreamType() const override { return kStreamDvdLpcm; }
  int GetBitRate() const override { return bit_rate_; }
  int GetBufferSize() const override { return 4096; }
  int GetSampleRate() const override { return rate_; }
  int GetChannels() const override { return channels_; }
  int GetBitsPerSample() const override { return bits_; }

 private:
  int32_t rate_, channels_, bits_, bit_rate_;
};

// One payload with its header decoded. The samples stay in the payload's own buffer, and each unit
// carries its own format object, read from its own header.
class ParsedVobPcmUnit : public qvmpeg::VobPcmUnit {
 public:
  // The payload must hold at least the header, since byte 5 is read without a check; Pull ensures
  // this.
  explicit ParsedVobPcmUnit(boost::intrusive_ptr<qvmpeg::MpegPayloadUnit> payload)
      : payload_(std::move(payload)) {
    const boost::intrusive_ptr<qvmpeg::MpegPacketUnit> packet = payload_->GetPacket();
    const int flags = packet ? packet->GetPtsDtsFlags() : 0;
    if (flags & 2) {
      flags_ |= kTimePTS;
      pts_ = packet->GetPTS();
    }
    if (flags == 3) {
      flags_ |= kTimeDTS;
      dts_ = packet->GetDTS();
    }
    // Byte 5 packs the format: the top two bits select the sample size, the mask 0x30 the rate and
    // the low three bits the channel count less one. For 0x81 this gives 24 bits, 48000 Hz and 2
    // channels, so a bit rate of 48000 * 2 * 24 = 2304000.
    const uint8_t b5 = payload_->GetBuffer()[5];
    const int32_t rate = (b5 & 0x30) ? 96000 : 48000;
    const int32_t channels = (b5 & 0x07) + 1;
    int32_t bits = 16;
    int32_t bit_rate = 1536000;
    switch (b5 >> 6) {
      case 0:
        bits = 16;
        bit_rate = rate * channels * 16;
        break;
      case 1:
        bits = 20;
        bit_rate = rate * channels * 20;
        break;
      case 2:
        bits = 24;
        bit_rate = rate * channels * 24;
        break;
      // The fourth code names no size handled here, so the 16-bit and 1536000 defaults set above
      // stay in force.
      default:
        break;
    }
    info_ = new ParsedVobPcmInfo(rate, channels, bits, bit_rate);
  }
  uint8_t* GetBuffer() const override { return payload_->GetBuffer() + kHeader; }
  uint32_t GetSize() const override { return payload_->GetSize() - kHeader; }
  int GetTimeFlags() const override { return flags_; }
  int64_t GetPTS() const override { return pts_; }
  int64_t GetDTS() const override { return dts_; }
  int64_t GetPTT() const override { return 0; }
  boost::intrusive_ptr<VobPcmInfo> GetInfo() const override { return info_; }
  // Also raises the PTS flag, so a time filled in by the parser looks to later elements like one
  // read from the packet.
  void SetPTS(int64_t pts) {
    pts_ = pts;
    flags_ |= kTimePTS;
  }
  // Samples per channel, from the packed size: 1920 bytes of 16-bit stereo are 1920 * 8 / 2 / 16 =
  // 480. Divisions round down.
  uint32_t GetSampleCount() const {
    return GetSize() * 8u / static_cast<uint32_t>(info_->GetChannels()) /
           static_cast<uint32_t>(info_->GetBitsPerSample());
  }

 private:
  boost::intrusive_ptr<qvmpeg::MpegPayloadUnit> payload_;
  boost::intrusive_ptr<ParsedVobPcmInfo> info_;
  int flags_ = 0;
  int64_t pts_ = 0, dts_ = 0;
};

class VobPcmParser : public qvmpeg::VobPcmParser {
 public:
  void Connect(const boost::intrusive_ptr<MpegPayloadSource>& source) override { source_ = source; }
  void GetSources(std::vector<qvstream::ElementPtr>& sources) override {
    if (source_) sources.push_back(source_);
  }
  void GetInfo(boost::intrusive_ptr<MpegElmInfo>& info) override { info = info_; }
  void Inactivate() override {}
  // Reads ahead to the first unit with a PTS, because later times are counted on from it. Units
  // before it are dropped. The unit found is kept in pending_ so that NextUnit can still deliver
  // it, and time_ already points past its end.
  void Activate() override {
    if (!source_) throw std::logic_error("[VobPcmParser::Activate] source is not connected.");
    while (boost::intrusive_ptr<ParsedVobPcmUnit> unit = Pull()) {
      if (!(unit->GetTimeFlags() & kTimePTS)) continue;
      // Set before Duration is called, which prefers this rate.
      info_ = unit->GetInfo();
      time_ = unit->GetPTS() + Duration(*unit);
      pending_ = unit;
      return;
    }
  }
  // Delivers the unit held back by Activate first, then pulls. A PTS in the packet restarts the
  // clock, and a unit without one receives the running time. If a unit at 900000 holds 480 samples
  // at 48000 Hz, it lasts 270000 ticks and the next unit without a PTS gets 1170000.
  void NextUnit(boost::intrusive_ptr<qvstream::MediaUnit>& out) override {
    out.reset();
    if (pending_) {
      out = pending_;
      pending_.reset();
      return;
    }
    if (!source_) return;
    boost::intrusive_ptr<ParsedVobPcmUnit> unit = Pull();
    if (!unit) return;
    if (unit->GetTimeFlags() & kTimePTS)
      time_ = unit->GetPTS();
    else
      unit->SetPTS(time_);
    // Runs after the unit has its own time, so time_ is the expected start of the following unit.
    time_ += Duration(*unit);
    out = unit;
  }

 private:
  // The next payload that holds a whole LPCM header; shorter payloads carry no samples and
  // no readable format, so they are passed over rather than read past their end.
  boost::intrusive_ptr<ParsedVobPcmUnit> Pull() {
    for (;;) {
      boost::intrusive_ptr<qvmpeg::MpegPayloadUnit> payload = source_->NextTypedUnit();
      if (!payload) return nullptr;
      // A payload of exactly 7 bytes passes and becomes a unit with no samples and zero duration.
      if (payload->GetSize() < kHeader) continue;
      return new ParsedVobPcmUnit(payload);
    }
  }
  // Length in 27 MHz ticks, at the rate noted during activation; the unit's own rate is used only
  // when none was noted. The product is formed in 64 bits.
  int64_t Duration(const ParsedVobPcmUnit& unit) const {
    const int32_t rate = info_ ? info_->GetSampleRate() : unit.GetInfo()->GetSampleRate();
    return static_cast<int64_t>(unit.GetSampleCount()) * 27000000 / rate;
  }

  boost::intrusive_ptr<ParsedVobPcmUnit> pending_;
  boost::intrusive_ptr<MpegPayloadSource> source_;
  boost::intrusive_ptr<VobPcmInfo> info_;
  // Expected PTS of the next unit, in 27 MHz ticks.
  int64_t time_ = 0;
};

// Has two phases. While open, bytes_ collects packed big-endian input through Append; Finish then
// replaces it with little-endian interleaved samples. Sizes and counts depend on the phase, and
// channel pointers exist only after Finish.
class DecodedPcmUnit : public qvpcm::IlvPcmUnit {
 public:
  explicit DecodedPcmUnit(boost::intrusive_ptr<qvpcm::PcmInfo> format)
      : format_(std::move(format)) {}
  uint8_t* GetBuffer() const override { return const_cast<uint8_t*>(bytes_.data()); }
  uint32_t GetSize() const override { return static_cast<uint32_t>(bytes_.size()); }
  uint8_t* GetChannelData(int32_t channel) const override {
    if (!finished_) return nullptr;
    return GetBuffer() + channel * format_->GetContainerSize();
  }
  // Counted in containers, as one interleaved frame holds one container for each channel.
  int32_t GetChannelStep(int32_t) const override { return finished_ ? format_->GetChannels() : 0; }
  int32_t GetSampleCount() const override {
    const uint32_t n = GetSize();
    if (finished_)
      return static_cast<int32_t>(n / format_->GetChannels() / format_->GetContainerSize());
    // Before Finish the samples are still packed, so the count goes by bits: 10 bytes of 20-bit
    // stereo are 80 / 2 / 20 = 2 samples.
    return static_cast<int32_t>(n * 8u / format_->GetChannels() / format_->GetBitsPerSample());
  }
  void GetInfo(boost::intrusive_ptr<qvpcm::PcmInfo>& info) const override { info = format_; }

  // 1: finished, input refused; 2: whole groups held; 0: a group is still open.
  int Append(const boost::intrusive_ptr<qvmpeg::VobPcmUnit>& input) {
    if (finished_) return 1;
    if (!input) return 2;
    const uint8_t* p = input->GetBuffer();
    // The input is copied, so the caller may release its unit afterwards.
    bytes_.insert(bytes_.end(), p, p + input->GetSize());
    const boost::intrusive_ptr<VobPcmInfo> info = input->GetInfo();
    // A group is two samples of every channel, the smallest run in which 20-bit samples fill whole
    // bytes. Stereo needs 8 bytes at 16 bits, 10 at 20 and 12 at 24. The test looks at all bytes
    // held, so a group may span several inputs.
    const size_t group = 2u * info->GetChannels() * info->GetBitsPerSample() / 8u;
    return bytes_.size() % group == 0 ? 2 : 0;
  }

  // Converts the collected bytes once; further calls do nothing. An incomplete frame or group at
  // the end is dropped by the rounding divisions.
  void Finish() {
    if (finished_) return;
    finished_ = true;
    const size_t n = static_cast<size_t>(format_->GetChannels());
    // The raw bytes move into a local, because input and output layouts differ in size and bytes_
    // is refilled at the end.
    const std::vector<uint8_t> raw = std::move(bytes_);
    std::vector<uint8_t> out;
    switch (format_->GetBitsPerSample()) {
      case 16: {
        const size_t frames = raw.size() / (2 * n);
        out.resize(frames * n * 2);
        for (size_t i = 0; i < out.size(); i += 2) {
          out[i] = raw[i + 1];
          out[i + 1] = raw[i];
        }
        break;
      }
      case 20:
      case 24: {
        const bool b20 = format_->GetBitsPerSample() == 20;
        // For n channels a group starts with 4n bytes holding the upper 16 bits of both samples.
        // The low parts follow: n bytes of nibbles at 20 bits, or 2n whole bytes at 24.
        const size_t group = (b20 ? 5 : 6) * n;
        const size_t groups = raw.size() / group;
        out.resize(groups * 2 * n * 4);
        uint8_t* o = out.data();
        for (size_t g = 0; g < groups; ++g) {
          const uint8_t* in = raw.data() + g * group;
          for (size_t s = 0; s < 2; ++s) {
            for (size_t c = 0; c < n; ++c) {
              // Upper two bytes, high byte first. In stereo, the second sample of the second
              // channel (s = 1, c = 1) starts at byte 4 + 2 = 6.
              const uint8_t* hi = in + s * 2 * n + 2 * c;
              uint8_t low;
              if (b20) {
                // Nibbles run through all channels of the first sample, then of the second, high
                // nibble first. For stereo with s = 1 and c = 1, k is 3, so the low nibble of byte
                // 8 + 1 = 9 is taken. Shifting it up by 4 aligns it with the 24-bit case.
                const size_t k = s * n + c;
                const uint8_t b = in[4 * n + k / 2];
                low = static_cast<uint8_t>((k % 2 == 0 ? (b >> 4) : (b & 0x0F)) << 4);
              } else {
                low = in[(4 + s) * n + c];
              }
              *o++ = 0;
              *o++ = low;
              *o++ = hi[1];
              *o++ = hi[0];
            }
          }
        }
        break;
      }
      default:
        break;
    }
    bytes_ = std::move(out);
  }

 private:
  boost::intrusive_ptr<qvpcm::PcmInfo> format_;
  std::vector<uint8_t> bytes_;
  bool finished_ = false;
};

class VobPcmDecoder : public qvmpeg::VobPcmDecoder {
 public:
  void Connect(const boost::intrusive_ptr<VobPcmSource>& source) override { source_ = source; }
  void GetSources(std::vector<qvstream::ElementPtr>& sources) override {
    if (source_) sources.push_back(source_);
  }
  void GetInfo(boost::intrusive_ptr<qvpcm::PcmInfo>& info) override { info = format_; }
  void Inactivate() override {}
  // Pulls one unit to learn the format, which then holds for all output. Its samples are not lost:
  // they wait in filling_ for the first NextUnit.
  void Activate() override {
    if (!source_)
      throw std::logic_error("[VobPcmDecoder::Activate] source element has not been connected.");
    end_ = false;
    filling_.reset();
    boost::intrusive_ptr<qvmpeg::VobPcmUnit> first = source_->NextTypedUnit();
    if (!first) {
      // An empty stream: no format, and the first pull reports the end.
      end_ = true;
      return;
    }
    const boost::intrusive_ptr<VobPcmInfo> info = first->GetInfo();
    const int32_t channels = info->GetChannels();
    const int32_t bits = info->GetBitsPerSample();
    // 16-bit samples go into 2-byte containers; 20 and 24 bits go into 4 bytes, left-aligned. The
    // 20-bit value 0x12345 is stored as 00 50 34 12.
    format_ = new qvpcm::BasicPcmInfo(info->GetSampleRate(), bits, bits == 16 ? 2 : 4, channels,
                                      ChannelMask(channels), 1);
    filling_ = new DecodedPcmUnit(format_);
    filling_->Append(first);
  }
  // Gathers inputs until the held bytes form whole groups, then converts and delivers them. The
  // first call extends the unit begun in Activate. At the end of input the held samples are still
  // delivered, and end_ keeps later calls from pulling the source again.
  void NextUnit(boost::intrusive_ptr<qvstream::MediaUnit>& out) override {
    out.reset();
    if (end_) return;
    boost::intrusive_ptr<qvmpeg::VobPcmUnit> input = source_->NextTypedUnit();
    if (!input) {
      end_ = true;
      if (filling_) {
        filling_->Finish();
        out = filling_;
        filling_.reset();
      }
      return;
    }
    boost::intrusive_ptr<DecodedPcmUnit> unit = filling_ ? filling_ : new DecodedPcmUnit(format_);
    filling_.reset();
    int result = unit->Append(input);
    while (result == 0) {
      input = source_->NextTypedUnit();
      if (!input) {
        end_ = true;
        // The input ended inside a group: the whole groups are still converted below, and the
        // remainder falls away in Finish.
        break;
      }
      result = unit->Append(input);
    }
    if (result == 1) {
      filling_ = new DecodedPcmUnit(format_);
      filling_->Append(input);
      out = unit;
      return;
    }
    unit->Finish();
    out = unit;
  }

 private:
  // Speaker mask with one bit set per channel, for example 0x607 with five bits for five channels.
  // Counts without an entry, such as 3, 4 and 7, give 0, which assigns no speakers.
  static int32_t ChannelMask(int32_t channels) {
    switch (channels) {
      case 1:
        return 0x4;
      case 2:
        return 0x3;
      case 5:
        return 0x607;
      case 6:
        return 0x3F;
      case 8:
        return 0x63F;
      default:
        return 0;
    }
  }

  boost::intrusive_ptr<VobPcmSource> source_;
  boost::intrusive_ptr<qvpcm::BasicPcmInfo> format_;
  boost::intrusive_ptr<DecodedPcmUnit> filling_;
  bool end_ = false;
};

}  // namespace detail

boost::intrusive_ptr<VobPcmParser> VobPcmParser::CreateInstance() {
  return new detail::VobPcmParser();
}
boost::intrusive_ptr<VobPcmDecoder> VobPcmDecoder::CreateInstance() {
  return new detail::VobPcmDecoder();
}

}  // namespace qvmpeg
