// Sub-picture units of one DVD sub-picture stream, each carrying the colour palette of the
// program chain being imported (converted from the IFO's Y, Cr, Cb entries to red, green,
// blue). Units are gathered from as many payloads as their size field asks for.
#include <algorithm>
#include <cstring>
#include <vector>

#include "platform/strings.h"
#include "qverror/exceptions.h"
#include "qvvob/vob_elements.h"
#include "subpic_unit.h"

namespace qvvob {
namespace detail {
namespace {
const char kModule[] = "qvvob\\modules\\vob_subpic_source";

uint8_t Clamp(double v) {
  v = std::clamp(v, 0.0, 255.0);
  return static_cast<uint8_t>(v + 0.5);
}

using SubPicUnit = GatheredSubPicUnit;

[[noreturn]] void StreamError(const std::string& text, int line) {
  throw qverror::InvalidStreamException(text, kModule, line);
}

}  // namespace

PaletteSubPicInfo::PaletteSubPicInfo(const uint8_t* palette48) {
  std::memcpy(palette_, palette48, sizeof palette_);
}

void PaletteToRgb(const PGCI& pgci, uint8_t* rgb) {
  for (int i = 0; i < 16; ++i) {
    const double y = pgci.GetPaletteY(i), cr = pgci.GetPaletteCr(i) - 128.0,
                 cb = pgci.GetPaletteCb(i) - 128.0;
    rgb[3 * i] = Clamp((256 * y + 357.51 * cr) / 256);
    rgb[3 * i + 1] = Clamp((256 * y - 87.755 * cb - 182.105 * cr) / 256);
    rgb[3 * i + 2] = Clamp((256 * y + 451.86 * cb) / 256);
  }
}

class VOBSubPicSource : public qvvob::VOBSubPicSource {
 public:
  explicit VOBSubPicSource(VMGPtr vmg) : vmg_(std::move(vmg)) {}

  void GetInfo(boost::intrusive_ptr<qvmpeg::MpegElmInfo>& info) override { info = info_; }
  void GetSubPicInfo(boost::intrusive_ptr<qvvob::SubPicInfo>& info) override { info = info_; }
  void SetTitle(const ST_TITLE_INFO& title) override {
    title_ = title;
    if (!vmg_) return;
    VTSPtr vts = vmg_->GetTitleSet(title.title_set);
    PGCITPtr pgcit = vts ? vts->GetPGCIT() : nullptr;
    VTS_PGCI_SRPPtr srp = pgcit ? pgcit->GetItem(title.program_chain - 1) : nullptr;
    PGCIPtr pgci = srp ? srp->GetPGCI() : nullptr;
    if (!pgci) return;
    uint8_t rgb[48];
    PaletteToRgb(*pgci, rgb);
    info_ = new PaletteSubPicInfo(rgb);
  }
  void Connect(const boost::intrusive_ptr<qvmpeg::MpegPayloadSource>& source) override {
    source_ = source;
  }
  void GetSources(std::vector<qvstream::ElementPtr>& sources) override {
    if (source_) sources.push_back(source_);
  }
  void Activate() override {}
  void Inactivate() override {}

  void NextUnit(boost::intrusive_ptr<qvstream::MediaUnit>& out) override {
    out.reset();
    if (!source_) return;
    boost::intrusive_ptr<qvmpeg::MpegPayloadUnit> first = source_->NextTypedUnit();
    if (!first) return;
    // The sub-stream id and both bytes of the unit's size must be there to be read.
    if (first->GetSize() < 3)
      StreamError(platform::Format("A sub-picture payload of %u bytes is too short for the "
                                   "sub-picture unit size.",
                                   first->GetSize()),
                  __LINE__);
    const uint8_t* p = first->GetBuffer();
    const uint32_t size = uint32_t(p[1]) << 8 | p[2];
    // The size field and the control sequence offset alone take 4 bytes.
    if (size < 4)
      StreamError(platform::Format("A sub-picture unit size of %u bytes is invalid.", size),
                  __LINE__);
    std::vector<boost::intrusive_ptr<qvmpeg::MpegPayloadUnit>> gathered{first};
    uint64_t collected = first->GetSize() - 1;
    while (collected < size) {
      boost::intrusive_ptr<qvmpeg::MpegPayloadUnit> next = source_->NextTypedUnit();
      if (!next) break;
      if (next->GetSize() == 0)
        StreamError("A sub-picture payload without its sub-stream identifier was found.", __LINE__);
      collected += next->GetSize() - 1;
      gathered.push_back(std::move(next));
    }
    std::unique_ptr<uint8_t[]> bytes(new uint8_t[size]);
    uint32_t copied = 0;
    for (const auto& payload : gathered) {
      const uint32_t n = std::min<uint32_t>(payload->GetSize() - 1, size - copied);
      std::memcpy(bytes.get() + copied, payload->GetBuffer() + 1, n);
      copied += n;
    }
    // A stream that ends inside the unit: the missing bytes read as 0xFF.
    std::memset(bytes.get() + copied, 0xFF, size - copied);
    int64_t time = 0;
    const boost::intrusive_ptr<qvmpeg::MpegPacketUnit> packet = first->GetPacket();
    if (packet && (packet->GetPtsDtsFlags() == 2 || packet->GetPtsDtsFlags() == 3))
      time = packet->GetPTS();
    out = new SubPicUnit(time, size, std::move(bytes), info_);
  }

 private:
  VMGPtr vmg_;
  boost::intrusive_ptr<qvmpeg::MpegPayloadSource> source_;
  ST_TITLE_INFO title_{};
  boost::intrusive_ptr<qvvob::SubPicInfo> info_;
};

}  // namespace detail

VOBSubPicSourcePtr VOBSubPicSource::CreateInstance(const VMGPtr& vmg) {
  return new detail::VOBSubPicSource(vmg);
}

}  // namespace qvvob
