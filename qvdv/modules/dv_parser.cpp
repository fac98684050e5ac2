// The DV parser: raw DV bytes in any cutting become one unit per DIF frame. The first frame is
// probed into a buffer of the largest frame size; the codec module's information call and the
// packs of the frame's VAUX and AAUX areas describe the stream; the bytes read past the first
// frame are handed out before anything more is pulled. Every pack is read only inside the frame.
#include "qvdv/dv_parser.h"

#include <algorithm>
#include <cstring>
#include <new>
#include <stdexcept>
#include <vector>

#include "qverror/exceptions.h"

namespace qvdv {
namespace detail {
namespace {

constexpr const char* kModule = "qvdv\\modules\\dll_access";
constexpr const char* kParserModule = "qvdv\\modules\\dv_parser";

// ParseVideo fills the public fields; users of the parser see them through the read-only
// interface.
class DvVmuInfo : public qvdv::DvVmuInfo {
 public:
  int32_t dvClass = 0, fieldStructure = 0, ratePackFlag = 0, width = 0, height = 0;
  int32_t rateDenominator = 1, rateNumerator = 0;
  bool system525 = false, smpte = false, wide = false, hasRatePack = false;
  int32_t GetDvClass() const override { return dvClass; }
  int32_t GetFieldStructure() const override { return fieldStructure; }
  int32_t GetRatePackFlag() const override { return ratePackFlag; }
  int32_t GetWidth() const override { return width; }
  int32_t GetHeight() const override { return height; }
  int32_t GetRateDenominator() const override { return rateDenominator; }
  int32_t GetRateNumerator() const override { return rateNumerator; }
  bool IsSystem525() const override { return system525; }
  bool IsSmpteFormat() const override { return smpte; }
  bool IsWide() const override { return wide; }
  bool HasRatePack() const override { return hasRatePack; }
};

class DvAmuInfo : public qvdv::DvAmuInfo {
 public:
  int32_t dvClass = 0, sampleRate = 0, channels = 0, bits = 0, mask = 0;
  bool system525 = false;
  int32_t GetDvClass() const override { return dvClass; }
  bool IsSystem525() const override { return system525; }
  int32_t GetSampleRate() const override { return sampleRate; }
  int32_t GetChannels() const override { return channels; }
  int32_t GetBitsPerSample() const override { return bits; }
  int32_t GetChannelMask() const override { return mask; }
};

// A null audio description is how a stream without audio is represented, and HasAudio is derived
// from it.
class DvUnitInfo : public qvdv::DvUnitInfo {
 public:
  DvUnitInfo(qvdv::DvVmuInfoPtr v, qvdv::DvAmuInfoPtr a, int32_t size)
      : vmu_(std::move(v)), amu_(std::move(a)), size_(size) {}
  qvdv::DvVmuInfoPtr GetVmuInfo() const override { return vmu_; }
  qvdv::DvAmuInfoPtr GetAmuInfo() const override { return amu_; }
  bool HasAudio() const override { return bool(amu_); }
  int32_t GetFrameSize() const override { return size_; }

 private:
  qvdv::DvVmuInfoPtr vmu_;
  qvdv::DvAmuInfoPtr amu_;
  int32_t size_;
};

// Takes class, system, shape and field order from the module's status word, then lets packs in the
// frame refine them. Returns null for an unknown format code or when neither system bit is set.
boost::intrusive_ptr<DvVmuInfo> ParseVideo(uint32_t status, const uint8_t* f, uint32_t size,
                                           int32_t width, int32_t height) {
  if (status == kXqedvhNotRecognised) return nullptr;
  boost::intrusive_ptr<DvVmuInfo> v(new DvVmuInfo());
  const uint32_t code = status & kXqedvhFormatMask;
  if (code == 17) {
    v->dvClass = 0;
    // Code 17 covers both kinds of stream, so the header bytes decide: all four must have their
    // low three bits set.
    v->smpte = (f[4] & 7) == 7 && (f[5] & 7) == 7 && (f[6] & 7) == 7 && (f[7] & 7) == 7;
  } else if (code == 18 || code == 32 || code == 50 || code == 51) {
    v->dvClass = code == 18 ? 0 : code == 32 ? 1 : 2;
    v->smpte = true;
  } else if (code >= 52 && code <= 54) {
    // Codes 52 to 54 do not tell the two classes apart, so the system bit does.
    if (status & kXqedvhSystem525)
      v->dvClass = 3;
    else if (status & kXqedvhSystem625)
      v->dvClass = 4;
    else
      return nullptr;
    v->smpte = true;
  } else {
    return nullptr;
  }
  if (code == 17 || code == 18 || code == 32) {
    // A source-control pack saying "no aspect information" overrides the module's wide bit.
    for (uint32_t b = 0; b < 3; ++b)
      for (uint32_t k = 0; k < 15; ++k) {
        // VAUX starts after three 80-byte blocks (header and two subcode). Each of its three
        // blocks has a 3-byte ID and 15 packs of 5 bytes, so block 1, pack 2 is at 240 + 80 + 3 +
        // 10 = 333.
        const uint32_t at = 240 + 80 * b + 3 + 5 * k;
        if (at + 5 > size || f[at] != 0x61) continue;
        // Clears the bit in the local status copy, so this must run before the wide flag is taken
        // from it below.
        if ((f[at + 2] & 7) == 7 && (f[at + 3] & 3) == 0) status &= ~kXqedvhWide;
        // Ends the outer loop too: the first source-control pack found decides, whatever it says.
        b = 3;
        break;
      }
  }
  if (status & kXqedvhSystem525)
    v->system525 = true;
  else if (!(status & kXqedvhSystem625))
    return nullptr;
  v->wide = (status & kXqedvhWide) != 0;
  // Classes 3 and 4 are progressive. For the others 2 means top field first and 1 bottom field
  // first, unless the pack below says progressive.
  v->fieldStructure = v->dvClass >= 3 ? 0 : (status & kXqedvhTopFieldFirst) ? 2 : 1;
  if (v->dvClass == 3)
    v->rateNumerator = 60000, v->rateDenominator = 1001;
  else if (v->dvClass == 4)
    v->rateNumerator = 50, v->rateDenominator = 1;
  else if (v->system525)
    v->rateNumerator = 30000, v->rateDenominator = 1001;
  else
    v->rateNumerator = 25, v->rateDenominator = 1;
  if (v->dvClass <= 2) {
    // 468 is pack 13 of the third VAUX block: 240 + 160 + 3 + 65. Class 1 reads the same place one
    // 12000-byte sequence later.
    const uint32_t at = v->dvClass == 1 ? 12468 : 468;
    if (at + 5 <= size && f[at] == 0x64) {
      const uint8_t d1 = f[at + 1], d2 = f[at + 2], d3 = f[at + 3];
      if (d1 & 0x80) v->fieldStructure = 0;
      // Low bits of all ones mean no rate was given, and the standard rate set above stays.
      if ((d3 & 0x0F) != 0x0F && (d1 & 0x80)) {
        v->hasRatePack = true;
        v->ratePackFlag = (d1 >> 6) & 1;
        // The rate is two decimal digits, one per nibble. 0x24 gives 24000, which over 1001 is
        // 23.976 frames per second, or exactly 24 when bit 0x20 selects 1000.
        v->rateNumerator = 1000 * (10 * (d2 >> 4) + (d2 & 0x0F));
        v->rateDenominator = (d1 & 0x20) ? 1000 : 1001;
      }
    }
  }
  v->width = width;
  v->height = height;
  return v;
}

boost::intrusive_ptr<DvAmuInfo> ParseAudio(const DvVmuInfo& v, const uint8_t* f, uint32_t size) {
  const uint32_t sequences = v.system525 ? 10 : 12;
  // The first sequence with a usable audio source pack describes the whole stream; sequences with
  // another pack or an unknown rate code are passed over.
  for (uint32_t s = 0; s < sequences; ++s) {
    // Audio starts after six blocks (480 bytes), and audio blocks lie 16 blocks (1280 bytes)
    // apart. Even sequences hold the pack in the fourth audio block, odd ones in the first:
    // sequence 0 reads at 4323, sequence 1 at 12483.
    const uint32_t at = 12000 * s + 480 + 1280 * (s % 2 == 0 ? 3 : 0) + 3;
    if (at + 5 > size || f[at] != 0x50) continue;
    const uint8_t d2 = f[at + 2], d4 = f[at + 4];
    const uint32_t smp = (d4 >> 3) & 7, chn = (d2 >> 5) & 3, qu = d4 & 7;
    if (smp > 2) continue;
    boost::intrusive_ptr<DvAmuInfo> a(new DvAmuInfo());
    a->dvClass = v.dvClass;
    a->system525 = v.system525;
    a->sampleRate = smp == 0 ? 48000 : smp == 1 ? 44100 : 32000;
    // Only 32 kHz audio can be 12-bit here; the quantisation code is ignored at other rates.
    a->bits = smp == 2 && qu == 1 ? 12 : 16;
    if (v.dvClass >= 2) {
      a->channels = chn ? 8 : 4;
      a->mask = 0;
    } else {
      a->channels = chn ? 4 : 2;
      // Mask 3 is front left and right. Layouts of more channels get 0, as their speaker positions
      // are not known from this pack.
      a->mask = chn ? 0 : 3;
    }
    return a;
  }
  return nullptr;
}

// Loads the module for the life of this object. Probe keeps it just long enough to describe the
// first frame, and the resulting info holds plain values that outlast it.
class DllAccess {
 public:
  explicit DllAccess(const std::string& path) {
    std::string error;
    module_ = XqedvhModule::Load(path, &error);
    if (!module_)
      throw qverror::ModuleNotAvailableException("xqedvh.dll", "could not load dv DLL", kModule,
                                                 __LINE__);
  }
  virtual ~DllAccess() = default;
  const XqedvhModule& Module() const { return *module_; }

 private:
  std::unique_ptr<XqedvhModule> module_;
};

}  // namespace

// A frameSize_ of 0 means the stream has not been probed yet. After that, frames come first from
// the bytes left over by the probe and then from upstream.
class DvParser : public qvdv::DvParser {
 public:
  explicit DvParser(std::string path) : path_(std::move(path)) {}

  void SetSource(const qvstream::ContinuousBufferSourcePtr& source) override { source_ = source; }
  qvdv::DvUnitInfoPtr GetInfo() override { return info_; }
  void GetSources(std::vector<qvstream::ElementPtr>& sources) override {
    if (source_) sources.push_back(source_);
  }
  // Reads the first frame at once so that GetInfo has an answer after activation. The frame is
  // kept in pending_ and handed out by the next NextUnit call, so it is not lost. The source has
  // to be set and delivering by now; an empty stream fails.
  void Activate() override {
    Reset();
    qvstream::MediaUnitPtr first;
    NextUnit(first);
    if (!first) throw std::runtime_error("Activate failed.");
    pending_ = first;
  }
  void Inactivate() override { Reset(); }

  void NextUnit(qvstream::MediaUnitPtr& unit) override {
    unit = nullptr;
    if (pending_) {
      // The move leaves pending_ empty, so the next call goes on to read.
      unit = std::move(pending_);
      return;
    }
    if (!source_) return;
    if (frameSize_ == 0) {
      unit = Probe();
      return;
    }
    boost::shared_array<uint8_t> buffer = Allocate(frameSize_, "payload");
    uint32_t filled = 0;
    if (firstPayloadSize_ > firstPayloadPos_) {
      // With 120000-byte frames a full probe leaves 456000 bytes: three whole frames, then 96000
      // bytes that Fill completes with 24000 from upstream.
      const uint32_t n = std::min(frameSize_, firstPayloadSize_ - firstPayloadPos_);
      std::memcpy(buffer.get(), firstPayload_.get() + firstPayloadPos_, n);
      firstPayloadPos_ += n;
      filled = n;
      if (firstPayloadPos_ == firstPayloadSize_) {
        firstPayload_.reset();
        firstPayloadSize_ = firstPayloadPos_ = 0;
      }
    }
    // Fill continues from the bytes already copied and does not touch upstream when the leftovers
    // made a whole frame.
    if (!Fill(buffer.get(), frameSize_, filled)) return;  // a partial frame is dropped
    unit = new DvUnit(buffer, frameSize_, info_);
  }

 private:
  // Source and library path survive, so the parser can be activated again and will probe afresh.
  void Reset() {
    currentPos_ = frameSize_ = firstPayloadSize_ = firstPayloadPos_ = 0;
    firstPayload_.reset();
    info_.reset();
    current_.reset();
    pending_.reset();
  }

  static boost::shared_array<uint8_t> Allocate(uint32_t size, const char* what) {
    try {
      return boost::shared_array<uint8_t>(new uint8_t[size]);
    } catch (const std::bad_alloc&) {
      throw std::runtime_error(std::string("DV Parser ") + what +
                               " memory allocation error in NextUnit()");
    }
  }

  // Copies upstream bytes until `size` are there; false when the upstream ends first.
  bool Fill(uint8_t* out, uint32_t size, uint32_t& filled) {
    // current_ and currentPos_ outlive the call, so an upstream unit that spans two frames is
    // continued where the last call stopped.
    while (filled < size) {
      if (!current_) {
        current_ = source_->NextTypedUnit();
        currentPos_ = 0;
        if (!current_) return false;
      }
      const uint32_t have =
          current_->GetSize() > currentPos_ ? current_->GetSize() - currentPos_ : 0;
      const uint32_t n = std::min(have, size - filled);
      if (n) std::memcpy(out + filled, current_->GetBuffer() + currentPos_, n);
      filled += n;
      currentPos_ += n;
      // Also drops an empty unit, so the loop moves on to the next one instead of ending the
      // stream.
      if (currentPos_ >= current_->GetSize()) current_.reset();
    }
    return true;
  }

  qvstream::MediaUnitPtr Probe() {
    frameSize_ = kXqedvhMaxFrameSize;
    boost::shared_array<uint8_t> buffer = Allocate(frameSize_, "payload");
    uint32_t read = 0;
    // Running out of input is no error here: a short stream still works if it holds one whole
    // frame, which ParseFirstFrame checks against the bytes read.
    Fill(buffer.get(), frameSize_, read);
    if (read == 0) {
      frameSize_ = 0;
      return nullptr;
    }
    if (!info_) {
      DllAccess dll(path_);
      info_ = ParseFirstFrame(dll.Module(), buffer.get(), read);
    }
    if (!info_) {
      // Back to 0 so that the temporary probe size is not taken for a real frame size.
      frameSize_ = 0;
      throw qverror::InvalidStreamException(
          "[DvParser::NextUnit] the first frame is not a complete DV frame", kParserModule,
          __LINE__);
    }
    const uint32_t size = uint32_t(info_->GetFrameSize());
    if (size != frameSize_) {
      const uint32_t excess = read - size;  // the information call saw the whole frame
      if (excess) {
        // These bytes have already left the upstream, so they must be kept or the frames after the
        // first would be lost.
        firstPayload_ = Allocate(excess, "first payload");
        std::memcpy(firstPayload_.get(), buffer.get() + size, excess);
        firstPayloadSize_ = excess;
        firstPayloadPos_ = 0;
      }
      frameSize_ = size;
    }
    // The buffer keeps its full probe size, but the unit reports just the first frame's bytes.
    return new DvUnit(buffer, frameSize_, info_);
  }

  qvstream::ContinuousBufferSourcePtr source_;
  qvstream::MediaUnitPtr pending_;
  boost::shared_array<uint8_t> firstPayload_;
  uint32_t firstPayloadSize_ = 0, firstPayloadPos_ = 0;
  boost::intrusive_ptr<qvstream::ContinuousBufferUnit> current_;
  uint32_t currentPos_ = 0;
  uint32_t frameSize_ = 0;
  qvdv::DvUnitInfoPtr info_;
  std::string path_;
};

}  // namespace detail

DvUnitInfoPtr ParseFirstFrame(const XqedvhModule& module, const uint8_t* frame, uint32_t bytes) {
  int32_t width = 0, height = 0, frameSize = 0;
  const uint32_t status = module.Information(frame, bytes, width, height, frameSize);
  // The module answers only for a frame whose bytes are all there.
  if (status == kXqedvhNotRecognised || frameSize <= 0 || uint32_t(frameSize) > bytes)
    return nullptr;
  // The frame size, not the byte count, bounds the pack search, because the buffer may already
  // hold the start of the next frame.
  auto v = detail::ParseVideo(status, frame, uint32_t(frameSize), width, height);
  if (!v) return nullptr;
  auto a = detail::ParseAudio(*v, frame, uint32_t(frameSize));
  return new detail::DvUnitInfo(v, a, frameSize);
}

int32_t FrameSequences(int32_t dvClass, bool system525) {
  const int32_t base = system525 ? 10 : 12;
  // Class 1 at 525/60 gives 20 sequences, and class 2 at 625/50 gives 48.
  return base * (dvClass == 1 || dvClass == 3 ? 2 : dvClass == 2 ? 4 : 1);
}

bool ReadSubcodeTimeCode(const uint8_t* f, size_t size, int32_t sequences, int32_t out[4]) {
  for (int32_t s = 0; s < sequences; ++s) {
    // Blocks 3 and 5 lie in the first subcode block, 9 and 11 in the second. For sequence 0 they
    // start at bytes 107, 123, 187 and 203, with the pack 3 bytes further on.
    for (int32_t j : {3, 5, 9, 11}) {
      // Sync block j of the sequence's two subcode blocks: its pack header, then D1 to D4.
      const size_t at = size_t(12000) * size_t(s) + size_t(80 * (1 + j / 6) + 3 + 8 * (j % 6));
      if (at + 8 > size) return false;
      const uint8_t* p = f + at + 3;
      if (p[0] != 0x13) continue;
      // Leaves the inner loop, so the remaining blocks of this sequence are not tried.
      if (p[1] == 0xFF || p[2] == 0xFF || p[3] == 0xFF || p[4] == 0xFF) break;
      // Each byte holds two decimal digits, and the masks drop the flag bits above the tens. A
      // frames byte of 0x69 gives 9 + 10 * 2 = 29.
      out[0] = (p[4] & 0x0F) + 10 * ((p[4] >> 4) & 3);
      out[1] = (p[3] & 0x0F) + 10 * ((p[3] >> 4) & 7);
      out[2] = (p[2] & 0x0F) + 10 * ((p[2] >> 4) & 7);
      out[3] = (p[1] & 0x0F) + 10 * ((p[1] >> 4) & 3);
      return true;
    }
  }
  return false;
}

boost::intrusive_ptr<DvParser> DvParser::CreateInstance(const std::string& libraryPath) {
  return new detail::DvParser(libraryPath);
}

}  // namespace qvdv
