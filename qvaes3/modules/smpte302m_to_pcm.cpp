// SMPTE 302M to interleaved PCM. Each packet's AES3 pairs are sent least significant bit
// first with four flag bits after every sample; the unit built per packet reverses the bits,
// drops the flags and writes little-endian samples once, so the packet can go right away.
#include <array>
#include <memory>
#include <stdexcept>

#include "platform/strings.h"
#include "qvaes3/smpte302m.h"
#include "qverror/exceptions.h"

namespace qvaes3 {
namespace detail {
namespace {
const char kModule[] = "qvaes3\\modules\\smpte302m_to_pcm.cpp";

// Moves bit b of each index to bit 7 - b, so 0x12 (bits 1 and 4) maps to 0x48 (bits 6 and 3).
constexpr std::array<uint8_t, 256> MakeReverse() {
  std::array<uint8_t, 256> t{};
  for (int i = 0; i < 256; ++i) {
    int r = 0;
    for (int b = 0; b < 8; ++b)
      if (i & (1 << b)) r |= 1 << (7 - b);
    t[i] = static_cast<uint8_t>(r);
  }
  return t;
}
constexpr std::array<uint8_t, 256> kRev = MakeReverse();

// Writing byte by byte gives little-endian output on any host and puts no alignment demand on `o`.
inline void Put16(uint8_t* o, uint32_t v) {
  o[0] = static_cast<uint8_t>(v);
  o[1] = static_cast<uint8_t>(v >> 8);
}
inline void Put32(uint8_t* o, uint32_t v) {
  o[0] = static_cast<uint8_t>(v);
  o[1] = static_cast<uint8_t>(v >> 8);
  o[2] = static_cast<uint8_t>(v >> 16);
  o[3] = static_cast<uint8_t>(v >> 24);
}
}  // namespace

class Smpte302mToPcmInfo : public qvpcm::PcmInfo {
 public:
  Smpte302mToPcmInfo(int channels, int bits) : channels_(channels), bits_(bits) {}
  int32_t GetSampleRate() const override { return 48000; }
  int32_t GetChannels() const override { return channels_; }
  int32_t GetBitsPerSample() const override { return bits_; }
  // Must agree with the container_ that Smpte302mToPcmUnit picks for the same width; 20-bit
  // samples take 4 bytes, not 3.
  int32_t GetContainerSize() const override { return bits_ == 16 ? 2 : 4; }
  int32_t GetChannelMask() const override { return 0; }
  int32_t GetFormatTag() const override { return 1; }

 private:
  int channels_;
  int bits_;
};

class Smpte302mToPcmUnit : public qvpcm::IlvPcmUnit {
 public:
  // Channels and width come from the unit's own info, while `info` is only kept for GetInfo. With
  // the parser as source the two agree, since it turns a packet of another format into silence in
  // the stream's format. Everything is converted here, so nothing refers to `in` afterwards.
  Smpte302mToPcmUnit(const qvaes3::Smpte302mUnit& in, boost::intrusive_ptr<qvpcm::PcmInfo> info)
      : info_(std::move(info)) {
    const boost::intrusive_ptr<qvaes3::Smpte302mInfo> own = in.GetInfo();
    channels_ = own->GetChannels();
    const int bits = own->GetBitsPerSample();
    uint32_t group = 0;
    switch (bits) {
      case 16:
        group = 5;
        container_ = 2;
        break;
      case 20:
        group = 6;
        container_ = 4;
        break;
      case 24:
        group = 7;
        container_ = 4;
        break;
      default:
        // Other widths must stop here, because the final else below would unpack them as 24-bit.
        throw qverror::InvalidStreamParamException(
            "sample bits", platform::Format("%d bits", bits), "16/20/24 bits",
            "SMPTE302M supports only 16/20/24 bits", kModule, __LINE__);
    }
    const uint32_t pairs = static_cast<uint32_t>(channels_) / 2;
    // The division drops a trailing incomplete frame: 4 channels at 20 bits take 2 * 6 = 12 bytes,
    // so 23050 bytes give 1920 samples and leave 10 bytes unread. No pairs means a count of 0
    // instead of a division by zero.
    count_ = pairs ? in.GetSize() / (pairs * group) : 0;
    const size_t bytes = size_t(count_) * channels_ * container_;
    // The memory starts uninitialised; Convert fills all of it because channel counts are even,
    // making pairs * 2 equal to channels_.
    samples_.reset(new uint8_t[bytes ? bytes : 1]);
    const uint8_t* b = in.GetBuffer();
    const size_t n = size_t(count_) * pairs;
    if (bits == 16)
      Convert<16>(b, n, samples_.get());
    else if (bits == 20)
      Convert<20>(b, n, samples_.get());
    else
      Convert<24>(b, n, samples_.get());
  }
  uint8_t* GetBuffer() const override { return samples_.get(); }
  uint32_t GetSize() const override {
    return static_cast<uint32_t>(channels_) * count_ * static_cast<uint32_t>(container_);
  }
  // `channel` counts from 0 and must be below channels_; channel 3 in 4-byte containers starts at
  // byte 12.
  uint8_t* GetChannelData(int32_t channel) const override {
    return samples_.get() + channel * container_;
  }
  // Counted in samples, not bytes.
  int32_t GetChannelStep(int32_t) const override { return channels_; }
  int32_t GetSampleCount() const override { return static_cast<int32_t>(count_); }
  void GetInfo(boost::intrusive_ptr<qvpcm::PcmInfo>& info) const override { info = info_; }

 private:
  // `pairs` sample pairs from `b` into `o`: one loop per sample size, so the compiler keeps
  // the switch out of the loop.
  template <int kBits>
  static void Convert(const uint8_t* b, size_t pairs, uint8_t* o) {
    // Two samples with four flag bits each: (16 + 4) * 2 / 8 = 5 bytes, and likewise 6 and 7.
    constexpr size_t kGroup = kBits == 16 ? 5 : kBits == 20 ? 6 : 7;
    constexpr size_t kStep = kBits == 16 ? 2 : 4;
    for (size_t i = 0; i < pairs; ++i, b += kGroup, o += 2 * kStep) {
      if constexpr (kBits == 16) {
        const uint32_t s1 = uint32_t(kRev[b[1]]) << 8 | kRev[b[0]];
        // The first sample's flags push the second one off the byte boundary. Reversed bytes 0x40,
        // 0x23, 0x01 give 4, then 0x230, then 0x1000, together 0x1234; the low nibble of b[2] and
        // the high nibble of b[4] are flags.
        const uint32_t s2 =
            uint32_t(kRev[b[4]] & 0x0F) << 12 | uint32_t(kRev[b[3]]) << 4 | kRev[b[2]] >> 4;
        Put16(o, s1);
        Put16(o + kStep, s2);
      } else if constexpr (kBits == 20) {
        // Sample and flags fill exactly three bytes here, so both samples unpack alike, with the
        // mask removing the flags.
        const uint32_t s1 =
            uint32_t(kRev[b[2]] & 0x0F) << 16 | uint32_t(kRev[b[1]]) << 8 | kRev[b[0]];
        const uint32_t s2 =
            uint32_t(kRev[b[5]] & 0x0F) << 16 | uint32_t(kRev[b[4]]) << 8 | kRev[b[3]];
        // Left-justifying puts the sign bit at bit 31, so no sign extension is needed: 0x80000
        // becomes 0x80000000.
        Put32(o, s1 << 12);
        Put32(o + kStep, s2 << 12);
      } else {
        const uint32_t s1 = uint32_t(kRev[b[2]]) << 16 | uint32_t(kRev[b[1]]) << 8 | kRev[b[0]];
        // Starts half a byte in, as in the 16-bit case: reversed 0x60, 0x45, 0x23, 0x01 give
        // 0x123456.
        const uint32_t s2 = uint32_t(kRev[b[6]] & 0x0F) << 20 | uint32_t(kRev[b[5]]) << 12 |
                            uint32_t(kRev[b[4]]) << 4 | kRev[b[3]] >> 4;
        Put32(o, s1 << 8);
        Put32(o + kStep, s2 << 8);
      }
    }
  }

  boost::intrusive_ptr<qvpcm::PcmInfo> info_;
  int channels_ = 0;
  uint32_t count_ = 0;
  int container_ = 2;
  std::unique_ptr<uint8_t[]> samples_;
};

class Smpte302mToPcm : public qvaes3::Smpte302mToPcm {
 public:
  void Connect(const boost::intrusive_ptr<Smpte302mSource>& source) override { source_ = source; }
  void GetSources(std::vector<qvstream::ElementPtr>& sources) override {
    if (source_) sources.push_back(source_);
  }
  void GetInfo(boost::intrusive_ptr<qvpcm::PcmInfo>& info) override { info = info_; }
  void Inactivate() override {}
  // The source must be activated first, because the parser only has an info once its own Activate
  // has found a fitting packet.
  void Activate() override {
    if (!source_) throw std::logic_error("[Smpte302mToPcm::Activate] source is not connected.");
    const boost::intrusive_ptr<qvaes3::Smpte302mInfo> info = source_->GetInfo();
    if (!info) throw std::logic_error("[Smpte302mToPcm::Activate] source has no stream info yet.");
    info_ = new Smpte302mToPcmInfo(info->GetChannels(), info->GetBitsPerSample());
  }
  // Needs a successful Activate, as source_ is used unchecked and info_ is handed to each unit. A
  // null `out` marks the end of the source.
  void NextUnit(boost::intrusive_ptr<qvstream::MediaUnit>& out) override {
    out.reset();
    boost::intrusive_ptr<qvaes3::Smpte302mUnit> in = source_->NextTypedUnit();
    if (!in) return;
    out = new Smpte302mToPcmUnit(*in, info_);
  }

 private:
  boost::intrusive_ptr<Smpte302mSource> source_;
  boost::intrusive_ptr<qvpcm::PcmInfo> info_;
};

}  // namespace detail

boost::intrusive_ptr<Smpte302mToPcm> Smpte302mToPcm::CreateInstance() {
  return new detail::Smpte302mToPcm();
}

}  // namespace qvaes3
