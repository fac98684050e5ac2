// ATSC A/53 caption data: the picture scan that finds the first GA94 cc_data of a picture,
// and the reader that takes the next two NTSC triplets (field 1, field 2) for each EIA-608
// unit, skipping DTVCC triplets. Both bound every read by the bytes the picture holds.
#include "qveia708/cc_data.h"

#include <cstring>
#include <stdexcept>

namespace qveia708 {
namespace detail {
namespace {
// The user data start code 00 00 01 B2, the letters GA94 and the cc_data type byte 3. A match puts
// the flags byte at offset 9, em_data at offset 10 and the first triplet at offset 11.
const uint8_t kGa94[9] = {0x00, 0x00, 0x01, 0xB2, 0x47, 0x41, 0x39, 0x34, 0x03};
// Bounds the steps of one EIA-608 pull, where an empty block counts as a step too.
constexpr int kMaxTriplets = 40;
}  // namespace

// Needs at least two readable bytes, since the flags byte and em_data are copied whatever the
// count. The count is the smaller of the announced one (five bits, at most 31) and the whole
// triplets held: with 9 bytes available, (9 - 2) / 3 = 2, so a flags byte of 0xDF announcing 31
// still gives 2.
MpegVideoCCDataUnit::MpegVideoCCDataUnit(const uint8_t* block, uint32_t available) {
  const uint32_t announced = block[0] & 0x1F;
  const uint32_t held = available >= 2 ? (available - 2) / 3 : 0;
  count_ = static_cast<int>(announced < held ? announced : held);
  bytes_.assign(block, block + 2 + 3 * count_);
}

class MpegVideoCCDataSource : public qveia708::MpegVideoCCDataSource {
 public:
  void Connect(const boost::intrusive_ptr<qvmpeg::MpegDisplayOrderVideoSource>& source) override {
    source_ = source;
  }
  void GetSources(std::vector<qvstream::ElementPtr>& sources) override {
    if (source_) sources.push_back(source_);
  }
  void Activate() override {}
  void Inactivate() override {}
  // Leaves out null when the source ends, when the picture limit is used up, or when the first
  // GA94 block fails its check. Pictures without captions are consumed on the way and get no unit
  // of their own.
  void NextUnit(boost::intrusive_ptr<qvstream::MediaUnit>& out) override {
    out.reset();
    if (!source_)
      throw std::logic_error("[MpegVideoCCDataSource::NextUnit] source is not connected.");
    for (int n = 0; n < kMaxPictures; ++n) {
      boost::intrusive_ptr<qvmpeg::MpegVideoUnit> picture = source_->NextTypedUnit();
      if (!picture) return;
      const uint8_t* p = picture->GetBuffer();
      const uint32_t size = picture->GetSize();
      // The size test comes first because size - 11 is unsigned and would wrap for a short
      // picture. With r + 11 < size, the nine compared bytes, the flags byte and em_data all lie
      // inside the picture.
      for (uint32_t r = 0; size > 11 && r < size - 11; ++r) {
        if (p[r] != 0 || std::memcmp(p + r, kGa94, sizeof kGa94) != 0) continue;
        if (!(p[r + 9] & 0x80) || p[r + 10] != 0xFF) return;  // the captions end here
        out = new MpegVideoCCDataUnit(p + r + 9, size - (r + 9));
        return;
      }
    }
  }

 private:
  boost::intrusive_ptr<qvmpeg::MpegDisplayOrderVideoSource> source_;
};

// Keeps its place in the current block between pulls, so a block with four NTSC triplets serves
// two units.
class CCDataToEIA608Source : public qveia708::CCDataToEIA608Source {
 public:
  void Connect(const boost::intrusive_ptr<CCDataSource>& source) override { source_ = source; }
  void GetSources(std::vector<qvstream::ElementPtr>& sources) override {
    if (source_) sources.push_back(source_);
  }
  boost::intrusive_ptr<qvstream::Object> GetInfo() override { return nullptr; }
  void Activate() override {
    if (!source_)
      throw std::logic_error("[CCDataToEIA608Source::Activate] source is not connected.");
    // The first block is pulled here, so the source must be ready to deliver before this element
    // is activated.
    current_ = source_->NextTypedUnit();
    index_ = 0;
  }
  void Inactivate() override { current_.reset(); }
  void NextUnit(boost::intrusive_ptr<qvstream::MediaUnit>& out) override {
    out.reset();
    boost::intrusive_ptr<BasicEIA608Unit> unit(new BasicEIA608Unit());
    int found = 0;
    for (int steps = 0;; ++steps) {
      // Once the source has returned null, this stays null until the next activation, so later
      // pulls end here as well. A unit with only one triplet found is dropped.
      if (!current_) return;
      // A block whose picture held no whole triplet has nothing to read.
      if (index_ < static_cast<uint32_t>(current_->GetCCCount())) {
        const int i = static_cast<int>(index_);
        const int type = current_->GetCCType(i);
        if (type == 0 || type == 1) {
          if (current_->IsCCValid(i)) {
            if (type == 0)
              unit->SetField1(current_->GetCCData1(i), current_->GetCCData2(i));
            else
              unit->SetField2(current_->GetCCData1(i), current_->GetCCData2(i));
          }
          // An invalid NTSC triplet counts too. Its field keeps the unit's default bytes, and the
          // next triplet is not taken in its place, which keeps the pairs in step with the
          // pictures.
          ++found;
        }
      }
      // Moves on before the pair is handed out, so the next pull starts behind the triplet just
      // used. If this fetch returns null, a complete pair is still delivered below.
      if (++index_ >= static_cast<uint32_t>(current_->GetCCCount())) {
        current_ = source_->NextTypedUnit();
        index_ = 0;
      }
      // Steps count from 0, so the pull gives up without a unit at its 42nd step.
      if (steps > kMaxTriplets) return;
      if (found >= 2) break;
    }
    out = unit;
  }

 private:
  boost::intrusive_ptr<CCDataSource> source_;
  boost::intrusive_ptr<CCDataUnit> current_;
  uint32_t index_ = 0;
};

}  // namespace detail

boost::intrusive_ptr<MpegVideoCCDataSource> MpegVideoCCDataSource::CreateInstance() {
  return new detail::MpegVideoCCDataSource();
}
boost::intrusive_ptr<CCDataToEIA608Source> CCDataToEIA608Source::CreateInstance() {
  return new detail::CCDataToEIA608Source();
}

}  // namespace qveia708
