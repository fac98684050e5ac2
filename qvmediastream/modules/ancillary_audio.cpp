// MediaStream ancillary audio: the payload header helpers, the parser (one unit per payload,
// pointing into it), the timer that rebases times on the first unit, and the decoder to
// stereo PCM. Fixed block sizes are checked against the bytes each payload really holds.
#include <memory>
#include <stdexcept>

#include "platform/strings.h"
#include "qverror/exceptions.h"
#include "qvmediastream/ancillary.h"

namespace qvmediastream {
namespace {
const char kModule[] = "qvmediastream\\modules\\ancillary_audio.cpp";
// Bytes in the time stamp field, which holds a 33-bit time with marker bits between its parts.
constexpr uint32_t kTimeStamp = 5;
// Stereo sample pairs in one audio block: 1152 pairs take 4608 bytes at 16 bits (4 bytes a pair)
// and 5760 at 20 bits (5 bytes a pair).
constexpr uint32_t kPairs = 1152;

// Joins 3, 8, 7, 8 and 7 bits into the 33-bit time, passing over the lowest bit of bytes 0, 2 and
// 4 without checking it. The caller must have made sure of 5 readable bytes.
int64_t DecodeTime(const uint8_t* t) {
  const int64_t v = int64_t((t[0] >> 1) & 7) << 30 | int64_t(t[1]) << 22 |
                    int64_t(t[2] >> 1) << 15 | int64_t(t[3]) << 7 | (t[4] >> 1);
  // From 90 kHz ticks to 27 MHz ones. The bytes 21 00 05 BF 21 give 65536 + 24448 + 16 = 90000,
  // one second, and so 27000000.
  return v * 300;
}
}  // namespace

const uint8_t* SkipPs2Header(const uint8_t* payload, uint32_t size) {
  // Must come first, as the switch below reads payload[0].
  if (size == 0)
    throw qverror::InvalidStreamException("empty mediastream payload", kModule, __LINE__);
  uint32_t i = 0;
  switch (payload[0] >> 4) {
    case 1:
      i = 3;
      break;
    case 2:
    case 3:
      i = 1;
      break;
    default:
      throw qverror::InvalidStreamException("invalid PS2_ID. Not supported", kModule, __LINE__);
  }
  while (i < size && payload[i] == 0xFF) ++i;
  // Catches both a payload shorter than its header and one that is stuffing to its end. Two bytes
  // with PS2_ID 1 start at i = 3, so the loop reads nothing and 3 >= 2 throws. The pointer
  // returned therefore has at least one readable byte behind it.
  if (i >= size)
    throw qverror::InvalidStreamException("mediastream payload ends before its time stamp", kModule,
                                          __LINE__);
  return payload + i;
}

const uint8_t* GetPayloadData(const uint8_t* payload, uint32_t size) {
  const uint8_t* t = SkipPs2Header(payload, size);
  if ((t[0] >> 4) == 0)
    throw qverror::InvalidStreamException(
        "No PTS is found. Current implementation requires PTS value for every payload.", kModule,
        __LINE__);
  // A payload ending right after the field passes, so the pointer returned may be one past the
  // end; a caller has to compare the size before reading data through it.
  if (uint32_t(t - payload) + kTimeStamp > size)
    throw qverror::InvalidStreamException("mediastream payload ends inside its time stamp", kModule,
                                          __LINE__);
  return t + kTimeStamp;
}

namespace detail {

// Activate has to read a payload to learn the format, so it keeps that unit in pending_ and
// NextUnit hands it out first. Connect comes before Activate, and GetInfo yields an empty pointer
// until Activate has run. The info and the audio type are taken from that first payload alone.
class AncillaryAudioParser : public qvmediastream::AncillaryAudioParser {
 public:
  class ParseInfo : public AncillaryAudioElmInfo {
   public:
    // The high four bits choose the sample rate and the low four the depth: 0x31 is 48000 Hz with
    // 16 bits, 0x32 the same rate with 20. Index 0 is accepted and gives 0.
    explicit ParseInfo(uint8_t byte1) {
      static const int kRates[5] = {0, 32000, 44100, 48000, 96000};
      static const int kBits[5] = {0, 16, 20, 24, 32};
      // Both nibbles can reach 15 while the tables have five entries, so these checks must precede
      // the lookups.
      if ((byte1 >> 4) > 4)
        throw qverror::InvalidStreamParamException(
            "audio sample rate", "?", "32000, 44100, 48000, 96000",
            "bad sample rate in the mediastream audio", kModule, __LINE__);
      if ((byte1 & 15) > 4)
        throw qverror::InvalidStreamParamException("audio bit depth", "?", "16, 20, 24, 32",
                                                   "bad bits per sample in the mediastream audio",
                                                   kModule, __LINE__);
      rate_ = kRates[byte1 >> 4];
      bits_ = kBits[byte1 & 15];
    }
    int GetStreamType() const override { return qvmpeg::kStreamPrivateData; }
    int GetBitRate() const override { return bits_ * rate_; }
    int GetBufferSize() const override { return 4096; }
    int GetSampleRate() const override { return rate_; }
    int GetBitsPerSample() const override { return bits_; }
    int GetChannels() const override { return 2; }

   private:
    int rate_ = 0;
    int bits_ = 0;
  };

  class ParseUnit : public AncillaryAudioUnit {
   public:
    // Holds a reference to the payload, since the unit's buffer lies inside it. The argument has
    // been moved from by the time the body runs, so the body reads payload_.
    explicit ParseUnit(boost::intrusive_ptr<qvmpeg::MpegPayloadUnit> payload)
        : payload_(std::move(payload)) {
      const uint8_t* p = payload_->GetBuffer();
      const uint32_t size = payload_->GetSize();
      // Only the place and length of the field are checked here. A field whose high four bits are
      // 0 is refused later, when GetSize or GetBuffer goes through GetPayloadData.
      const uint8_t* t = SkipPs2Header(p, size);
      if (uint32_t(t - p) + kTimeStamp > size)
        throw qverror::InvalidStreamException("mediastream payload ends inside its time stamp",
                                              kModule, __LINE__);
      pts_ = DecodeTime(t);
    }
    int GetTimeFlags() const override { return qvmpeg::kTimePTS; }
    int64_t GetPTS() const override { return pts_; }
    int64_t GetDTS() const override { return 0; }
    int64_t GetPTT() const override { return 0; }
    // Worked out from the payload at each call, and it can throw, so a damaged block shows up when
    // the unit is used and not when it is pulled.
    uint32_t GetSize() const override {
      const uint8_t* p = payload_->GetBuffer();
      const uint32_t size = payload_->GetSize();
      uint32_t block = 0;
      // A one-byte payload has no format byte; 0 sends it to the default case and its exception.
      switch (size > 1 ? (p[1] & 15) : 0) {
        case 1:
          block = 4608;
          break;
        case 2:
          block = 5760;
          break;
        default:
          throw qverror::InvalidStreamParamException(
              "audio bit depth", "?", "16, 20",
              "bad sample rate in the mediastream audio (ie not 16 or 20 bits per sample)", kModule,
              __LINE__);
      }
      // The block size is fixed; the payload must really hold it.
      const uint32_t offset = uint32_t(GetPayloadData(p, size) - p);
      // With a 3-byte header, no stuffing and the 5-byte time stamp, data starts at offset 8, so a
      // 16-bit payload needs at least 8 + 4608 = 4616 bytes.
      if (offset + block > size)
        throw qverror::InvalidStreamException(
            platform::Format("mediastream audio payload of %u bytes is shorter than its "
                             "%u-byte audio block",
                             size, block),
            kModule, __LINE__);
      // Bytes after the block are left out of the size, so padding at the end of a payload never
      // reaches the decoder.
      return block;
    }
    uint8_t* GetBuffer() const override {
      // Called for its checks alone: no pointer is given out unless the whole block lies behind
      // it.
      GetSize();
      return const_cast<uint8_t*>(GetPayloadData(payload_->GetBuffer(), payload_->GetSize()));
    }

   private:
    boost::intrusive_ptr<qvmpeg::MpegPayloadUnit> payload_;
    int64_t pts_ = 0;
  };

  void Connect(const boost::intrusive_ptr<qvmpeg::MpegPayloadSource>& source) override {
    source_ = source;
  }
  int GetAudioType() override { return audio_type_; }
  void GetSources(std::vector<qvstream::ElementPtr>& sources) override {
    if (source_) sources.push_back(source_);
  }
  void GetInfo(boost::intrusive_ptr<qvmpeg::MpegElmInfo>& info) override { info = info_; }
  void Inactivate() override {}
  void Activate() override {
    if (!source_)
      throw std::logic_error("[AncillaryAudioParser::Activate] source is not connected.");
    boost::intrusive_ptr<qvmpeg::MpegPayloadUnit> payload = source_->NextTypedUnit();
    if (!payload)
      throw qverror::StreamTooShortException(
          "[AncillaryAudioParser::Activate] incomming stream is too short.", kModule, __LINE__);
    pending_ = new ParseUnit(payload);
    // ParseUnit has checked that the 3-byte audio header is there.
    const uint8_t* p = payload->GetBuffer();
    info_ = new ParseInfo(p[1]);
    audio_type_ = p[0] & 15;
    if (audio_type_ != 1 && audio_type_ != 2)
      throw qverror::InvalidStreamTypeException("audio", "anc audio stream has invalid audio type",
                                                kModule, __LINE__);
  }
  void NextUnit(boost::intrusive_ptr<qvstream::MediaUnit>& out) override {
    out.reset();
    // The payload Activate consumed goes out first; without this the stream would lose its first
    // block.
    if (pending_) {
      out = pending_;
      pending_.reset();
      return;
    }
    if (!source_) return;
    boost::intrusive_ptr<qvmpeg::MpegPayloadUnit> payload = source_->NextTypedUnit();
    if (!payload) return;
    out = new ParseUnit(std::move(payload));
  }

 private:
  boost::intrusive_ptr<qvmpeg::MpegPayloadSource> source_;
  boost::intrusive_ptr<ParseUnit> pending_;
  boost::intrusive_ptr<ParseInfo> info_;
  int audio_type_ = 0;
};

class AncillaryAudioTimer : public qvmediastream::AncillaryAudioTimer {
 public:
  // Replaces only the time; buffer and size come from the wrapped unit, which it keeps alive along
  // with the payload beneath.
  class TimedUnit : public AncillaryAudioUnit {
   public:
    TimedUnit(boost::intrusive_ptr<AncillaryAudioUnit> unit, int64_t time)
        : unit_(std::move(unit)), time_(time) {}
    uint8_t* GetBuffer() const override { return unit_->GetBuffer(); }
    uint32_t GetSize() const override { return unit_->GetSize(); }
    int GetTimeFlags() const override { return qvmpeg::kTimePTS; }
    int64_t GetPTS() const override { return time_; }
    int64_t GetDTS() const override { return 0; }
    int64_t GetPTT() const override { return 0; }

   private:
    boost::intrusive_ptr<AncillaryAudioUnit> unit_;
    int64_t time_;
  };

  void Connect(const boost::intrusive_ptr<AncillaryAudioSource>& source) override {
    source_ = source;
  }
  void GetSources(std::vector<qvstream::ElementPtr>& sources) override {
    if (source_) sources.push_back(source_);
  }
  void GetInfo(boost::intrusive_ptr<qvmpeg::MpegElmInfo>& info) override {
    info.reset();
    if (source_) source_->GetInfo(info);
  }
  void Inactivate() override {}
  void Activate() override {
    if (!source_)
      throw std::logic_error("[AncillaryAudioTimer::Activate] source is not connected.");
    pending_ = source_->NextTypedUnit();
    if (!pending_)
      throw qverror::StreamTooShortException(
          "[AncillaryAudioTimer::Activate] incoming stream is too short to get the first "
          "timestamp.",
          kModule, __LINE__);
    // The first unit's PTS becomes the zero point of all later ones, so the timer cannot start
    // without it.
    if (!(pending_->GetTimeFlags() & qvmpeg::kTimePTS))
      throw qverror::InvalidStreamTypeException(
          "Audio",
          "[AncillaryAudioTimer::Activate] the first unit does not have PTS. Media Stream "
          "ancillary audio should have PTS for every unit.",
          kModule, __LINE__);
    first_ = pending_->GetPTS();
  }
  void NextUnit(boost::intrusive_ptr<qvstream::MediaUnit>& out) override {
    out.reset();
    boost::intrusive_ptr<AncillaryAudioUnit> unit;
    // The first unit takes the same path as the rest and so comes out at time 0. The swap also
    // empties pending_, so it is delivered once.
    if (pending_)
      unit.swap(pending_);
    else
      unit = source_->NextTypedUnit();
    if (!unit) return;
    if (unit->GetTimeFlags() & qvmpeg::kTimePTS) {
      // Taken before the unit is moved from. With a first PTS of 27000000, a unit at 27648000 gets
      // 648000, which is 24 ms or 1152 samples at 48 kHz.
      const int64_t time = unit->GetPTS() - first_;
      out = new TimedUnit(std::move(unit), time);
    } else {
      out = unit;
    }
  }

 private:
  boost::intrusive_ptr<AncillaryAudioSource> source_;
  boost::intrusive_ptr<AncillaryAudioUnit> pending_;
  int64_t first_ = 0;
};

namespace {
// Shared by the decoder's Activate and the PCM unit's constructor.
[[noreturn]] void ThrowDepth(int bits) {
  throw qverror::InvalidStreamParamException(
      "audio bits per sample", platform::Format("%d", bits), "16, 20",
      "AncillaryAudioDecoder::Activate(): mediastream audio must be either 16 or 20 bits per "
      "sample",
      kModule, __LINE__);
}
}  // namespace

class AncillaryAudioPcmInfo : public qvpcm::PcmInfo {
 public:
  AncillaryAudioPcmInfo(int rate, int channels, int bits, int container)
      : rate_(rate), channels_(channels), bits_(bits), container_(container) {}
  int32_t GetSampleRate() const override { return rate_; }
  int32_t GetChannels() const override { return channels_; }
  int32_t GetBitsPerSample() const override { return bits_; }
  int32_t GetContainerSize() const override { return container_; }
  int32_t GetChannelMask() const override { return 3; }
  int32_t GetFormatTag() const override { return 1; }

 private:
  int rate_, channels_, bits_, container_;
};

// Converts the whole block in its constructor into a buffer of its own, so reading the samples
// later cannot fail on a bad payload.
class AncillaryAudioPcmUnit : public qvpcm::IlvPcmUnit {
 public:
  AncillaryAudioPcmUnit(boost::intrusive_ptr<AncillaryAudioUnit> unit,
                        boost::intrusive_ptr<qvpcm::PcmInfo> info)
      : info_(std::move(info)), unit_(std::move(unit)) {
    const int bits = info_->GetBitsPerSample();
    if (bits != 16 && bits != 20) ThrowDepth(bits);
    const uint32_t size = unit_->GetSize();
    // The depth comes from the stream's info and the size from the unit's own header, so the count
    // also catches a unit that changes depth: 5760 / 4 = 1440 and 4608 / 5 = 921, neither of them
    // 1152.
    const uint32_t n = bits == 16 ? size / 4 : size / 5;
    if (n != kPairs)
      throw qverror::InvalidStreamTypeException(
          "audio", "AncillaryAudioPcmUnit: audio units must be 1152 samples long", kModule,
          __LINE__);
    count_ = n;
    const uint32_t container = static_cast<uint32_t>(info_->GetContainerSize());
    samples_.reset(new uint8_t[n * 2 * container]);
    const uint8_t* in = unit_->GetBuffer();
    uint8_t* o = samples_.get();
    if (bits == 16) {
      // The stream has the high byte first and the output the low byte first, so each sample's two
      // bytes are swapped.
      for (uint32_t i = 0; i < n * 2; ++i, in += 2, o += 2) {
        o[0] = in[1];
        o[1] = in[0];
      }
    } else {
      // Five bytes hold two 20-bit samples that share the middle byte. Each goes to the top of 32
      // bits with its low 12 bits zero: 12 34 56 78 9A gives left 0x12345000 and right 0x6789A000.
      for (uint32_t i = 0; i < n; ++i, in += 5, o += 8) {
        const uint32_t left =
            uint32_t(in[0]) << 24 | uint32_t(in[1]) << 16 | uint32_t(in[2] & 0xF0) << 8;
        const uint32_t right =
            uint32_t(in[2] & 0x0F) << 28 | uint32_t(in[3]) << 20 | uint32_t(in[4]) << 12;
        // Stores the low byte first whatever the host's byte order: 0x12345000 becomes 00 50 34
        // 12.
        for (int b = 0; b < 4; ++b) {
          o[b] = uint8_t(left >> (8 * b));
          o[4 + b] = uint8_t(right >> (8 * b));
        }
      }
    }
  }
  uint8_t* GetBuffer() const override { return samples_.get(); }
  uint32_t GetSize() const override {
    return static_cast<uint32_t>(info_->GetContainerSize()) * count_ * 2;
  }
  // Samples are interleaved, so channel 1 starts one container after channel 0. The channel is not
  // checked and must be 0 or 1.
  uint8_t* GetChannelData(int32_t channel) const override {
    return samples_.get() + channel * info_->GetContainerSize();
  }
  // Counted in containers, not bytes: 2 at either depth.
  int32_t GetChannelStep(int32_t) const override { return info_->GetChannels(); }
  int32_t GetSampleCount() const override { return static_cast<int32_t>(count_); }
  void GetInfo(boost::intrusive_ptr<qvpcm::PcmInfo>& info) const override { info = info_; }

 private:
  boost::intrusive_ptr<qvpcm::PcmInfo> info_;
  boost::intrusive_ptr<AncillaryAudioUnit> unit_;
  std::shared_ptr<uint8_t[]> samples_;
  uint32_t count_ = 0;
};

class AncillaryAudioDecoder : public qvmediastream::AncillaryAudioDecoder {
 public:
  void Connect(const boost::intrusive_ptr<AncillaryAudioSource>& source) override {
    source_ = source;
  }
  void GetSources(std::vector<qvstream::ElementPtr>& sources) override {
    if (source_) sources.push_back(source_);
  }
  void GetInfo(boost::intrusive_ptr<qvpcm::PcmInfo>& info) override { info = info_; }
  void Inactivate() override {}
  // Needs a source that is already active, as the parser has no info before that and the timer
  // only passes it on. An unconnected source leaves `elm` empty and ends in the same logic_error.
  void Activate() override {
    boost::intrusive_ptr<qvmpeg::MpegElmInfo> elm;
    if (source_) source_->GetInfo(elm);
    auto* info = dynamic_cast<AncillaryAudioElmInfo*>(elm.get());
    if (!info)
      throw std::logic_error(
          "AncillaryAudioDecoder::Activate() could not dynamic_cast the elm info");
    const int bits = info->GetBitsPerSample();
    // The parser's info also allows 0, 24 and 32 bits; the decoder refuses them here, before any
    // unit is pulled.
    if (bits != 16 && bits != 20) ThrowDepth(bits);
    info_ = new AncillaryAudioPcmInfo(info->GetSampleRate(), 2, bits, bits == 16 ? 2 : 4);
  }
  void NextUnit(boost::intrusive_ptr<qvstream::MediaUnit>& out) override {
    out.reset();
    boost::intrusive_ptr<AncillaryAudioUnit> unit = source_->NextTypedUnit();
    if (!unit) return;
    // The unit's constructor reads info_ at once, so Activate must have succeeded before the first
    // NextUnit.
    out = new AncillaryAudioPcmUnit(std::move(unit), info_);
  }

 private:
  boost::intrusive_ptr<AncillaryAudioSource> source_;
  boost::intrusive_ptr<qvpcm::PcmInfo> info_;
};

}  // namespace detail

// The concrete class has the same name as its interface, so the detail qualifier is what picks it.
// The intrusive_ptr returned takes the first reference.
boost::intrusive_ptr<AncillaryAudioParser> AncillaryAudioParser::CreateInstance() {
  return new detail::AncillaryAudioParser();
}
boost::intrusive_ptr<AncillaryAudioTimer> AncillaryAudioTimer::CreateInstance() {
  return new detail::AncillaryAudioTimer();
}
boost::intrusive_ptr<AncillaryAudioDecoder> AncillaryAudioDecoder::CreateInstance() {
  return new detail::AncillaryAudioDecoder();
}

}  // namespace qvmediastream
