// Caption pairs from DVD user data: every GOP-header picture may carry a block "CC" 01 F8
// with a count of 3-byte entries; each output unit takes the next two entries, across block
// boundaries when a block's count is odd. Entries the picture does not hold are never read.
#include <cstring>
#include <stdexcept>

#include "qveia608/eia608.h"

namespace qveia608 {
namespace detail {
namespace {
const uint8_t kMarker[8] = {0x00, 0x00, 0x01, 0xB2, 0x43, 0x43, 0x01, 0xF8};
}

class VobCCToEIA608Source : public qveia608::VobCCToEIA608Source {
 public:
  void Connect(const boost::intrusive_ptr<qvmpeg::MpegVideoSource>& source) override {
    source_ = source;
  }
  void GetSources(std::vector<qvstream::ElementPtr>& sources) override {
    if (source_) sources.push_back(source_);
  }
  boost::intrusive_ptr<qvstream::Object> GetInfo() override { return nullptr; }
  void Activate() override { Reset(); }
  void Inactivate() override { Reset(); }
  void NextUnit(boost::intrusive_ptr<qvstream::MediaUnit>& out) override {
    out.reset();
    if (!source_)
      throw std::logic_error("[VobCCToEIA608Source::NextUnit] source is not connected.");
    boost::intrusive_ptr<BasicEIA608Unit> unit(new BasicEIA608Unit());
    for (int i = 0; i < 2; ++i) {
      while (remaining_ == 0)
        if (!Fetch()) return;
      const uint8_t* e = block_->GetBuffer() + offset_;
      if (e[0] & 1) {
        if (i == 0)
          unit->SetField1(e[1], e[2]);
        else
          unit->SetField2(e[1], e[2]);
      }
      offset_ += 3;
      --remaining_;
    }
    out = unit;
  }

 private:
  void Reset() {
    block_.reset();
    offset_ = 0;
    remaining_ = 0;
  }

  // The next picture with a GOP header and a caption block; two GOPs in a row without one
  // end the captions.
  bool Fetch() {
    block_.reset();
    remaining_ = 0;
    for (int attempts = 0; attempts < 2;) {
      boost::intrusive_ptr<qvmpeg::MpegVideoUnit> picture = source_->NextTypedUnit();
      if (!picture) return false;
      if (picture->GetGopHeaderOffset() < 0) continue;
      const uint8_t* p = picture->GetBuffer();
      const uint32_t size = picture->GetSize();
      for (uint32_t j = 0; size > 9 && j < size - 9; ++j) {
        if (p[j] != 0 || std::memcmp(p + j, kMarker, sizeof kMarker) != 0) continue;
        // Only the entries that lie inside the picture count.
        const uint32_t announced = p[j + 8] & 0x3F;
        const uint32_t held = (size - (j + 9)) / 3;
        block_ = picture;
        offset_ = j + 9;
        remaining_ = announced < held ? announced : held;
        return true;
      }
      ++attempts;
    }
    return false;
  }

  boost::intrusive_ptr<qvmpeg::MpegVideoSource> source_;
  boost::intrusive_ptr<qvmpeg::MpegVideoUnit> block_;
  uint32_t offset_ = 0;
  uint32_t remaining_ = 0;
};

}  // namespace detail

boost::intrusive_ptr<VobCCToEIA608Source> VobCCToEIA608Source::CreateInstance() {
  return new detail::VobCCToEIA608Source();
}

}  // namespace qveia608
