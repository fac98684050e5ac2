// Gathers whole sub-picture units from the payloads of one sub-picture stream. Only the
// SPU's size field is read; the pixel data and control sequences pass through untouched.
#include <cstring>
#include <memory>
#include <vector>

#include "platform/strings.h"
#include "qverror/exceptions.h"
#include "qvvob/vob.h"
#include "subpic_unit.h"

namespace qvvob {
namespace detail {
namespace {
// Each call to NextUnit pulls payloads from the connected source until the size announced in the
// first one is covered, then joins them into one buffer and hands it out with a time and the
// shared stream info. Nothing is kept between calls, so a unit begins with whatever payload the
// source delivers next. Connect has to come before NextUnit, which otherwise yields null.
const char kModule[] = "qvvob\\modules\\subpic_parser.cpp";

// Must hold as many bytes as palette_, since the SubPicInfo constructor copies sizeof palette_
// bytes from here.
const uint8_t kPalette[48] = {
    0,   0,   0,   0,   0,   255, 0,   255, 0,   0,   255, 255, 255, 0,   0,   255,
    0,   255, 255, 255, 0,   255, 255, 255, 128, 128, 128, 128, 128, 255, 128, 255,
    128, 128, 255, 255, 255, 128, 128, 255, 128, 255, 255, 255, 128, 192, 192, 192,
};
}  // namespace

class SubPicParser : public qvvob::SubPicParser {
 public:
  class SubPicInfo : public qvvob::SubPicInfo {
   public:
    SubPicInfo() { std::memcpy(palette_, kPalette, sizeof palette_); }
    int GetStreamType() const override { return qvmpeg::kStreamDvdSubPicture; }
    int GetBitRate() const override { return 0; }
    int GetBufferSize() const override { return 0; }
    const uint8_t* GetPalette() const override { return palette_; }

   private:
    uint8_t palette_[48];
  };

  using SubPicUnit = GatheredSubPicUnit;

  SubPicParser() : info_(new SubPicInfo()) {}

  // Keeps a reference to the source; a null source leaves the parser without input.
  void Connect(const boost::intrusive_ptr<qvmpeg::MpegPayloadSource>& source) override {
    source_ = source;
  }
  void GetSources(std::vector<qvstream::ElementPtr>& sources) override {
    if (source_) sources.push_back(source_);
  }
  void GetInfo(boost::intrusive_ptr<qvmpeg::MpegElmInfo>& info) override { info = info_; }
  void GetSubPicInfo(boost::intrusive_ptr<qvvob::SubPicInfo>& info) override { info = info_; }
  void Activate() override {}
  void Inactivate() override {}
  void NextUnit(boost::intrusive_ptr<qvstream::MediaUnit>& out) override {
    // A null out tells the caller that no unit is left, so it is cleared before the early returns.
    out.reset();
    if (!source_) return;
    boost::intrusive_ptr<qvmpeg::MpegPayloadUnit> first = source_->NextTypedUnit();
    if (!first) return;
    // The sub-stream id and the two bytes of the SPU size must be there to be read.
    if (first->GetSize() < 3)
      throw qverror::InvalidStreamException(
          platform::Format("sub-picture payload of %u bytes is too short for the SPU size.",
                           first->GetSize()),
          kModule, __LINE__);
    const uint8_t* p = first->GetBuffer();
    // Big-endian: bytes 0x0B 0xB8 give 3000. The size counts its own two bytes, which are copied
    // into the unit too.
    const uint32_t spu_size = uint32_t(p[1]) << 8 | p[2];
    std::vector<boost::intrusive_ptr<qvmpeg::MpegPayloadUnit>> gathered{first};
    // Counts SPU bytes only, so the sub-stream id that leads each payload is left out.
    uint64_t count = first->GetSize() - 1;
    while (count < spu_size) {
      boost::intrusive_ptr<qvmpeg::MpegPayloadUnit> next = source_->NextTypedUnit();
      if (!next) break;
      // The test keeps an empty payload from wrapping the unsigned subtraction.
      if (next->GetSize() > 0) count += next->GetSize() - 1;
      gathered.push_back(std::move(next));
    }
    std::unique_ptr<uint8_t[]> bytes(new uint8_t[spu_size ? spu_size : 1]);
    uint32_t copied = 0;
    for (const auto& payload : gathered) {
      if (payload->GetSize() <= 1) continue;
      // Capped at the room left in bytes. With a size of 3000 and two payloads of 2020 bytes, the
      // first gives 2019 and the second 981.
      const uint32_t n = std::min<uint32_t>(payload->GetSize() - 1, spu_size - copied);
      std::memcpy(bytes.get() + copied, payload->GetBuffer() + 1, n);
      copied += n;
      if (copied == spu_size) break;
    }
    // A stream that ends inside the SPU: the missing bytes read as 0xFF.
    if (copied < spu_size) std::memset(bytes.get() + copied, 0xFF, spu_size - copied);
    int64_t pts = 0;
    const boost::intrusive_ptr<qvmpeg::MpegPacketUnit> packet = first->GetPacket();
    // Bit 2 is set for a PTS alone (2) and for PTS with DTS (3). The first payload's packet times
    // the whole unit.
    if (packet && (packet->GetPtsDtsFlags() & 2)) pts = packet->GetPTS();
    out = new SubPicUnit(pts, spu_size, std::move(bytes), info_);
  }

 private:
  boost::intrusive_ptr<qvmpeg::MpegPayloadSource> source_;
  boost::intrusive_ptr<SubPicInfo> info_;
};

}  // namespace detail

boost::intrusive_ptr<SubPicParser> SubPicParser::CreateInstance() {
  return new detail::SubPicParser();
}

}  // namespace qvvob
