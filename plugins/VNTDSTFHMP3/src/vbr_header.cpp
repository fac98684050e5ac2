/*
 * Reserves room at the front of an MP3 stream for a header frame and fills it in once the whole
 * stream is known. CountingSource tallies PCM samples on their way to the encoder, while
 * HeaderFrameStage emits a zeroed frame first and records the size of each sound frame behind it.
 * BuildHeader turns those sizes, plus a sample count from its caller, into the finished frame, and
 * WriteHeaderFrame puts it over the reserved bytes. Both stages reset on Activate, so their
 * results must be read after the run and before the next activation.
 */
#include "vbr_header.h"

#include <algorithm>
#include <cerrno>
#include <cstdio>
#include <cstring>

#include "qvstream/file_writer.h"

namespace vntdstfhmp3 {

namespace {

// Owns n bytes, all zero because the vector value-initialises them.
class BytesUnit : public qvstream::ContinuousBufferUnit {
 public:
  explicit BytesUnit(size_t n) : bytes_(n) {}
  uint8_t* GetBuffer() const override { return const_cast<uint8_t*>(bytes_.data()); }
  uint32_t GetSize() const override { return static_cast<uint32_t>(bytes_.size()); }

 private:
  std::vector<uint8_t> bytes_;
};

// Kilobits per second, indexed by the header's four-bit rate field; entry 0 stands for a
// free-format rate, so searches start at 1.
const int kMpeg1Rates[] = {0, 32, 40, 48, 56, 64, 80, 96, 112, 128, 160, 192, 224, 256, 320};
const int kMpeg2Rates[] = {0, 8, 16, 24, 32, 40, 48, 56, 64, 80, 96, 112, 128, 144, 160};
const int kSampleRates[3][3] = {{44100, 48000, 32000}, {22050, 24000, 16000}, {11025, 12000, 8000}};

struct Header {
  bool mpeg1 = true;
  int sample_rate = 0;
  bool mono = false;
};

// Accepts Layer III headers only. 0xFFFB9064, for example, gives MPEG-1, 44100 Hz, not mono. On
// false, out is left untouched.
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

// The division drops the fraction, which matches a frame without padding: 64 kbit/s at 44100 Hz
// gives 208 bytes.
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

// Bitwise CRC, low bit first, starting from 0.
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

void CountingSource::GetSources(std::vector<qvstream::ElementPtr>& sources) {
  if (upstream_) sources.push_back(upstream_);
}

void CountingSource::Activate() {
  samples_ = 0;
}

void CountingSource::GetInfo(boost::intrusive_ptr<qvpcm::PcmInfo>& info) {
  info = upstream_ ? upstream_->GetPcmInfo() : nullptr;
}

void CountingSource::NextUnit(boost::intrusive_ptr<qvstream::MediaUnit>& unit) {
  unit.reset();
  qvpcm::IlvPcmUnitPtr in = upstream_->NextTypedUnit();
  if (!in) return;
  // A negative count adds nothing instead of wrapping to a huge unsigned value.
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

// The first call pulls a real frame just to learn the format, returns the zeroed frame and keeps
// the real one in first_ for the second call. The placeholder's size never enters sizes_.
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
        // MPEG-1 stereo at 44100 Hz needs 4 + 32 + 156 = 192 bytes: 56 kbit/s gives 182, too few,
        // so 64 kbit/s (index 5, 208 bytes) is taken.
        for (uint32_t i = 1; i < 15; ++i) {
          if (FrameBytes(h, rates[i]) < 4 + SideInfo(h) + kTagBytes) continue;
          // Version, sample rate and channel mode stay those of the sound: 0xFFFB9064 becomes
          // 0xFFFB5064 at index 5.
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

std::vector<uint8_t> HeaderFrameStage::BuildHeader(uint64_t samples, uint32_t start_pad,
                                                   bool constant, const std::string& coder) const {
  std::vector<uint8_t> f;
  Header h;
  if (!header_size_ || sizes_.empty() || !Parse(header_, h)) return f;
  f.assign(header_size_, 0);
  Put32(f.data(), header_);
  uint8_t* t = f.data() + 4 + SideInfo(h);
  const uint32_t frames = static_cast<uint32_t>(sizes_.size());
  // The byte total includes the header frame, but the frame count above does not.
  uint64_t total = header_size_;
  for (uint32_t s : sizes_) total += s;
  std::memcpy(t, constant ? "Info" : "Xing", 4);
  Put32(t + 4, 0xF);  // frames, bytes, seek table, quality
  Put32(t + 8, frames);
  Put32(t + 12, static_cast<uint32_t>(std::min<uint64_t>(total, 0xFFFFFFFFu)));
  // Seek table: where each hundredth of the sound starts, in 256ths of the file.
  uint64_t at = header_size_;
  uint32_t next = 0;
  for (int i = 0; i < 100; ++i) {
    // With 250 frames, entry 50 points at frame 125. As i stays below 100, frame stays below
    // frames and sizes_[next] is in range.
    const uint32_t frame = static_cast<uint32_t>(uint64_t(frames) * uint64_t(i) / 100);
    for (; next < frame; ++next) at += sizes_[next];
    t[16 + i] = static_cast<uint8_t>(std::min<uint64_t>(255, at * 256 / total));
  }
  Put32(t + 116, 0);
  // The encoder's block: name, the coder's delay as start padding and the end padding that cuts
  // the decoded sound to the input's length.
  uint8_t* e = t + 120;
  // At most nine bytes, so the name cannot run into e[9]; a shorter one is followed by zeros.
  const std::string name = coder.substr(0, 9);
  std::memcpy(e, name.data(), name.size());
  e[9] = constant ? 0x01 : 0x04;  // constant or variable bit rate
  const uint32_t spf = h.mpeg1 ? 1152 : 576;
  const uint64_t decoded = uint64_t(frames) * spf;
  const uint32_t start = std::min<uint32_t>(start_pad, 0xFFF);
  // Readers keep frames x samples per frame - start padding - end padding.
  const uint32_t end_pad =
      decoded > samples + start
          ? static_cast<uint32_t>(std::min<uint64_t>(decoded - samples - start, 0xFFF))
          : 0;
  // Two 12-bit values share three bytes: 576 and 252 are stored as 24 00 FC.
  e[21] = static_cast<uint8_t>(start >> 4);
  e[22] = static_cast<uint8_t>((start & 0xF) << 4 | end_pad >> 8);
  e[23] = static_cast<uint8_t>(end_pad);
  Put32(e + 28, static_cast<uint32_t>(std::min<uint64_t>(total, 0xFFFFFFFFu)));
  const size_t crc_at = size_t(e + 34 - f.data());
  // Covers everything from the frame's first byte up to the checksum, so it must come after all
  // other fields are written.
  const uint16_t crc = Crc16(f.data(), crc_at);
  f[crc_at] = uint8_t(crc >> 8);
  f[crc_at + 1] = uint8_t(crc);
  return f;
}

void WriteHeaderFrame(const std::string& path, const std::vector<uint8_t>& frame) {
  // "r+b" needs an existing file and keeps its contents; "wb" would cut off the sound.
  std::FILE* file = std::fopen(path.c_str(), "r+b");
  if (!file) qvstream::ThrowFileWriteError(path, "CreateFile", errno);
  const bool ok = std::fwrite(frame.data(), 1, frame.size(), file) == frame.size();
  // Saved before fclose, which may change errno.
  const int error = errno;
  // fclose runs first in the condition, so the file is closed even after a short write, and a
  // failure to flush buffered bytes is caught too.
  if (std::fclose(file) != 0 || !ok)
    qvstream::ThrowFileWriteError(path, "WriteFile", ok ? errno : error);
}

}  // namespace vntdstfhmp3
