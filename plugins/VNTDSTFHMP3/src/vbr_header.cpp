#include "vbr_header.h"

#include <algorithm>
#include <cerrno>
#include <cstdio>
#include <cstring>

#include "qvstream/file_writer.h"

namespace vntdstfhmp3 {

namespace {

class SilenceUnit : public qvpcm::IlvPcmUnit {
 public:
  SilenceUnit(qvpcm::PcmInfoPtr info, int32_t samples)
      : info_(std::move(info)),
        samples_(samples),
        bytes_(size_t(samples) * size_t(info_->GetChannels()) * size_t(info_->GetContainerSize())) {
  }
  uint8_t* GetChannelData(int32_t c) const override {
    return GetBuffer() + size_t(c) * size_t(info_->GetContainerSize());
  }
  int32_t GetChannelStep(int32_t) const override { return info_->GetChannels(); }
  int32_t GetSampleCount() const override { return samples_; }
  void GetInfo(boost::intrusive_ptr<qvpcm::PcmInfo>& info) const override { info = info_; }
  uint8_t* GetBuffer() const override { return const_cast<uint8_t*>(bytes_.data()); }
  uint32_t GetSize() const override { return static_cast<uint32_t>(bytes_.size()); }

 private:
  qvpcm::PcmInfoPtr info_;
  int32_t samples_;
  std::vector<uint8_t> bytes_;
};

class BytesUnit : public qvstream::ContinuousBufferUnit {
 public:
  explicit BytesUnit(size_t n) : bytes_(n) {}
  uint8_t* GetBuffer() const override { return const_cast<uint8_t*>(bytes_.data()); }
  uint32_t GetSize() const override { return static_cast<uint32_t>(bytes_.size()); }

 private:
  std::vector<uint8_t> bytes_;
};

const int kMpeg1Rates[] = {0, 32, 40, 48, 56, 64, 80, 96, 112, 128, 160, 192, 224, 256, 320};
const int kMpeg2Rates[] = {0, 8, 16, 24, 32, 40, 48, 56, 64, 80, 96, 112, 128, 144, 160};
const int kSampleRates[3][3] = {{44100, 48000, 32000}, {22050, 24000, 16000}, {11025, 12000, 8000}};

struct Header {
  bool mpeg1 = true;
  int sample_rate = 0;
  bool mono = false;
};

bool Parse(uint32_t h, Header& out) {
  if ((h >> 21) != 0x7FF) return false;
  const uint32_t version = (h >> 19) & 3;  // 3 MPEG-1, 2 MPEG-2, 0 MPEG-2.5
  const uint32_t rate = (h >> 10) & 3;
  if (version == 1 || rate == 3 || ((h >> 17) & 3) != 1) return false;
  out.mpeg1 = version == 3;
  out.sample_rate = kSampleRates[version == 3 ? 0 : version == 2 ? 1 : 2][rate];
  out.mono = ((h >> 6) & 3) == 3;
  return true;
}

uint32_t FrameBytes(const Header& h, int kbits) {
  return static_cast<uint32_t>((h.mpeg1 ? 144 : 72) * kbits * 1000 / h.sample_rate);
}

uint32_t SideInfo(const Header& h) {
  return h.mpeg1 ? (h.mono ? 17 : 32) : (h.mono ? 9 : 17);
}

// What the header needs after the side information: the four counts and the seek table (120
// bytes), then the encoder's block (36 bytes).
constexpr uint32_t kTagBytes = 156;

void Put32(uint8_t* p, uint32_t v) {
  p[0] = uint8_t(v >> 24), p[1] = uint8_t(v >> 16), p[2] = uint8_t(v >> 8), p[3] = uint8_t(v);
}

uint16_t Crc16(const uint8_t* p, size_t n) {
  uint16_t crc = 0;
  for (size_t i = 0; i < n; ++i) {
    crc ^= p[i];
    for (int b = 0; b < 8; ++b)
      crc = (crc & 1) ? uint16_t((crc >> 1) ^ 0xA001) : uint16_t(crc >> 1);
  }
  return crc;
}

}  // namespace

void LeadInSource::GetSources(std::vector<qvstream::ElementPtr>& sources) {
  if (upstream_) sources.push_back(upstream_);
}

void LeadInSource::Activate() {
  led_ = false;
  samples_ = 0;
}

void LeadInSource::GetInfo(boost::intrusive_ptr<qvpcm::PcmInfo>& info) {
  info = upstream_ ? upstream_->GetPcmInfo() : nullptr;
}

void LeadInSource::NextUnit(boost::intrusive_ptr<qvstream::MediaUnit>& unit) {
  unit.reset();
  if (!led_) {
    led_ = true;
    qvpcm::PcmInfoPtr info = upstream_->GetPcmInfo();
    if (info && info->GetChannels() > 0 && info->GetContainerSize() > 0) {
      unit = new SilenceUnit(info, kReaderSkip);
      return;
    }
  }
  qvpcm::IlvPcmUnitPtr in = upstream_->NextTypedUnit();
  if (!in) return;
  samples_ += uint64_t(std::max(in->GetSampleCount(), 0));
  unit = in;
}

void HeaderFrameStage::GetSources(std::vector<qvstream::ElementPtr>& sources) {
  if (upstream_) sources.push_back(upstream_);
}

void HeaderFrameStage::Activate() {
  first_.reset();
  reserved_ = false;
  header_ = header_size_ = 0;
  sizes_.clear();
}

void HeaderFrameStage::NextUnit(boost::intrusive_ptr<qvstream::MediaUnit>& unit) {
  unit.reset();
  if (!reserved_) {
    reserved_ = true;
    first_ = upstream_->NextTypedUnit();
    Header h;
    if (first_ && first_->GetSize() >= 4) {
      const uint8_t* p = first_->GetBuffer();
      const uint32_t word =
          uint32_t(p[0]) << 24 | uint32_t(p[1]) << 16 | uint32_t(p[2]) << 8 | p[3];
      if (Parse(word, h)) {
        // The smallest rate whose frame holds the header; no padding, no check word.
        const int* rates = h.mpeg1 ? kMpeg1Rates : kMpeg2Rates;
        for (uint32_t i = 1; i < 15; ++i) {
          if (FrameBytes(h, rates[i]) < 4 + SideInfo(h) + kTagBytes) continue;
          header_ = (word & ~(0xFu << 12) & ~(1u << 9)) | (i << 12) | (1u << 16);
          header_size_ = FrameBytes(h, rates[i]);
          break;
        }
      }
    }
    if (header_size_) {
      unit = new BytesUnit(header_size_);
      return;
    }
  }
  boost::intrusive_ptr<qvstream::ContinuousBufferUnit> next =
      first_ ? std::move(first_) : upstream_->NextTypedUnit();
  first_.reset();
  if (!next) return;
  sizes_.push_back(next->GetSize());
  unit = next;
}

std::vector<uint8_t> HeaderFrameStage::BuildHeader(uint64_t samples,
                                                   const std::string& coder) const {
  std::vector<uint8_t> f;
  Header h;
  if (!header_size_ || sizes_.empty() || !Parse(header_, h)) return f;
  f.assign(header_size_, 0);
  Put32(f.data(), header_);
  uint8_t* t = f.data() + 4 + SideInfo(h);
  const uint32_t frames = static_cast<uint32_t>(sizes_.size());
  uint64_t total = header_size_;
  for (uint32_t s : sizes_) total += s;
  std::memcpy(t, "Xing", 4);
  Put32(t + 4, 0xF);  // frames, bytes, seek table, quality
  Put32(t + 8, frames);
  Put32(t + 12, static_cast<uint32_t>(std::min<uint64_t>(total, 0xFFFFFFFFu)));
  // Seek table: where each hundredth of the sound starts, in 256ths of the file.
  uint64_t at = header_size_;
  uint32_t next = 0;
  for (int i = 0; i < 100; ++i) {
    const uint32_t frame = static_cast<uint32_t>(uint64_t(frames) * uint64_t(i) / 100);
    for (; next < frame; ++next) at += sizes_[next];
    t[16 + i] = static_cast<uint8_t>(std::min<uint64_t>(255, at * 256 / total));
  }
  Put32(t + 116, 0);
  // The encoder's block: name, start padding 0 (the lead-in is the readers' own skip) and the
  // end padding that cuts the decoded sound to the input's length.
  uint8_t* e = t + 120;
  const std::string name = coder.substr(0, 9);
  std::memcpy(e, name.data(), name.size());
  e[9] = 0x04;  // variable bit rate
  const uint32_t spf = h.mpeg1 ? 1152 : 576;
  const uint64_t decoded = uint64_t(frames) * spf;
  // Readers cut at frames x samples per frame - end padding, counted like their lead.
  const uint32_t end_pad =
      decoded > samples ? static_cast<uint32_t>(std::min<uint64_t>(decoded - samples, 0xFFF)) : 0;
  e[21] = 0;
  e[22] = static_cast<uint8_t>(end_pad >> 8);
  e[23] = static_cast<uint8_t>(end_pad);
  Put32(e + 28, static_cast<uint32_t>(std::min<uint64_t>(total, 0xFFFFFFFFu)));
  const size_t crc_at = size_t(e + 34 - f.data());
  const uint16_t crc = Crc16(f.data(), crc_at);
  f[crc_at] = uint8_t(crc >> 8);
  f[crc_at + 1] = uint8_t(crc);
  return f;
}

void WriteHeaderFrame(const std::string& path, const std::vector<uint8_t>& frame) {
  std::FILE* file = std::fopen(path.c_str(), "r+b");
  if (!file) qvstream::ThrowFileWriteError(path, "CreateFile", errno);
  const bool ok = std::fwrite(frame.data(), 1, frame.size(), file) == frame.size();
  const int error = errno;
  if (std::fclose(file) != 0 || !ok)
    qvstream::ThrowFileWriteError(path, "WriteFile", ok ? errno : error);
}

}  // namespace vntdstfhmp3
