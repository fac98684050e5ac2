// Vela 8-channel PCM: each PES payload is one unit of 32-byte sample frames; the decoder
// only points at each channel's words in place, exchanging the fifth/sixth and
// seventh/eighth words into output order.
#include <stdexcept>

#include "qvmpeg/pes_audio.h"

namespace qvmpeg {
namespace detail {
namespace {
constexpr int32_t kFrameBytes = 32;
// Byte offset of each output channel's 4-byte word inside a 32-byte frame. Output channel 4 reads
// from byte 20 and channel 5 from byte 16, and 28 and 24 are crossed in the same way for channels
// 6 and 7.
constexpr int32_t kChannelOffset[8] = {0, 4, 8, 12, 20, 16, 28, 24};
}  // namespace

class Vela8ChPcmParser : public qvmpeg::Vela8ChPcmParser {
 public:
  class Info : public qvmpeg::Vela8ChPcmInfo {
   public:
    int GetStreamType() const override { return kStreamVela8ChPcm; }
    int GetBitRate() const override { return 32 * GetSampleRate(); }
    int GetBufferSize() const override { return 6144; }
    int GetSampleRate() const override { return 48000; }
  };

  // Wraps one payload without copying it. The payload reference keeps the buffer alive for as long
  // as the unit exists, and times are read once, from the packet the payload reports.
  class Unit : public qvmpeg::Vela8ChPcmUnit {
   public:
    Unit(boost::intrusive_ptr<qvmpeg::MpegPayloadUnit> payload, boost::intrusive_ptr<Info> info)
        : payload_(std::move(payload)), info_(std::move(info)) {
      const boost::intrusive_ptr<qvmpeg::MpegPacketUnit> packet = payload_->GetPacket();
      const int f = packet ? packet->GetPtsDtsFlags() : 0;
      // Bit 1 of the two-bit field announces a PTS, and only the value 3 adds a DTS. A value of 1
      // therefore sets neither flag, and a payload without a packet counts as 0.
      if (f & 2) {
        flags_ |= kTimePTS;
        pts_ = packet->GetPTS();
      }
      if (f == 3) {
        flags_ |= kTimeDTS;
        dts_ = packet->GetDTS();
      }
    }
    uint8_t* GetBuffer() const override { return payload_->GetBuffer(); }
    uint32_t GetSize() const override { return payload_->GetSize(); }
    int GetTimeFlags() const override { return flags_; }
    int64_t GetPTS() const override { return pts_; }
    int64_t GetDTS() const override { return dts_; }
    // End time of the unit: its PTS plus its duration in 27 MHz ticks. With 2560 bytes there are
    // 80 frames, and 80 * 27000000 / 48000 adds 45000. The cast to 64 bits comes before the
    // multiplication because a 32-bit unsigned product would wrap from 160 frames on. Without a
    // PTS the base is 0.
    int64_t GetPTT() const override {
      return GetPTS() + static_cast<int64_t>(GetSampleCount()) * 27000000 / info_->GetSampleRate();
    }
    boost::intrusive_ptr<Vela8ChPcmInfo> GetInfo() const override { return info_; }
    uint32_t GetSampleCount() const override { return GetSize() / kFrameBytes; }

   private:
    boost::intrusive_ptr<qvmpeg::MpegPayloadUnit> payload_;
    boost::intrusive_ptr<Info> info_;
    int flags_ = 0;
    int64_t pts_ = 0, dts_ = 0;
  };

  void Connect(const boost::intrusive_ptr<MpegPayloadSource>& source) override { source_ = source; }
  void GetSources(std::vector<qvstream::ElementPtr>& sources) override {
    if (source_) sources.push_back(source_);
  }
  void GetInfo(boost::intrusive_ptr<MpegElmInfo>& info) override { info = info_; }
  // Must run before NextUnit, which hands this Info object to each unit; the unit later divides by
  // its sample rate.
  void Activate() override {
    if (!source_) throw std::logic_error("[Vela8ChPcmParser::Activate] source is not connected.");
    info_ = new Info();
  }
  void Inactivate() override {}
  // An empty result means that the source delivered no payload.
  void NextUnit(boost::intrusive_ptr<qvstream::MediaUnit>& out) override {
    out.reset();
    boost::intrusive_ptr<qvmpeg::MpegPayloadUnit> payload = source_->NextTypedUnit();
    if (payload) out = new Unit(payload, info_);
  }

 private:
  boost::intrusive_ptr<MpegPayloadSource> source_;
  boost::intrusive_ptr<Info> info_;
};

class Vela8ChPcmDecoder : public qvmpeg::Vela8ChPcmDecoder {
 public:
  class Info : public qvpcm::PcmInfo {
   public:
    explicit Info(int32_t rate) : rate_(rate) {}
    int32_t GetSampleRate() const override { return rate_; }
    int32_t GetChannels() const override { return 8; }
    int32_t GetBitsPerSample() const override { return 24; }
    int32_t GetContainerSize() const override { return 4; }
    int32_t GetChannelMask() const override { return 0; }
    int32_t GetFormatTag() const override { return 1; }

   private:
    int32_t rate_;
  };

  // View of a parsed unit as PCM. It owns no samples: channel pointers lead into the parsed unit's
  // buffer, so the reference held here must outlive their use.
  class Unit : public qvpcm::PcmUnit {
   public:
    Unit(boost::intrusive_ptr<qvmpeg::Vela8ChPcmUnit> unit, boost::intrusive_ptr<Info> info)
        : unit_(std::move(unit)), info_(std::move(info)) {}
    // Gives the address of the channel's word in the first frame, or null outside 0 to 7. Later
    // samples are reached with GetChannelStep.
    uint8_t* GetChannelData(int32_t channel) const override {
      if (channel < 0 || channel > 7) return nullptr;
      return unit_->GetBuffer() + kChannelOffset[channel];
    }
    // Counted in 4-byte containers, not bytes: 8 * 4 is one 32-byte frame. Channel 4 is thus read
    // at bytes 20, 52, 84 and so on.
    int32_t GetChannelStep(int32_t) const override { return 8; }
    int32_t GetSampleCount() const override {
      // The division rounds down, so bytes after the last whole frame are not counted.
      return static_cast<int32_t>(unit_->GetSize() / kFrameBytes);
    }
    void GetInfo(boost::intrusive_ptr<qvpcm::PcmInfo>& info) const override { info = info_; }

   private:
    boost::intrusive_ptr<qvmpeg::Vela8ChPcmUnit> unit_;
    boost::intrusive_ptr<Info> info_;
  };

  void Connect(const boost::intrusive_ptr<Vela8ChPcmSource>& source) override { source_ = source; }
  void GetSources(std::vector<qvstream::ElementPtr>& sources) override {
    if (source_) sources.push_back(source_);
  }
  void GetInfo(boost::intrusive_ptr<qvpcm::PcmInfo>& info) override { info = format_; }
  void Activate() override {
    if (!source_) throw std::logic_error("[Vela8ChPcmDecoder::Activate] source is not connected.");
    const boost::intrusive_ptr<Vela8ChPcmInfo> info = InfoAs<Vela8ChPcmInfo>(*source_);
    // The format is fixed here for all units handed out later. The rate comes from the source's
    // info, with 48000 standing in when the source has none.
    format_ = new Info(info ? info->GetSampleRate() : 48000);
  }
  void Inactivate() override {}
  void NextUnit(boost::intrusive_ptr<qvstream::MediaUnit>& out) override {
    out.reset();
    boost::intrusive_ptr<qvmpeg::Vela8ChPcmUnit> unit = source_->NextTypedUnit();
    if (unit) out = new Unit(unit, format_);
  }

 private:
  boost::intrusive_ptr<Vela8ChPcmSource> source_;
  boost::intrusive_ptr<Info> format_;
};

}  // namespace detail

boost::intrusive_ptr<Vela8ChPcmParser> Vela8ChPcmParser::CreateInstance() {
  return new detail::Vela8ChPcmParser();
}
boost::intrusive_ptr<Vela8ChPcmDecoder> Vela8ChPcmDecoder::CreateInstance() {
  return new detail::Vela8ChPcmDecoder();
}

}  // namespace qvmpeg
