/*
 * Rewrites the time codes in the GOP headers of an MPEG video stream so that they count from zero
 * at each activation. The stamper passes pictures through in stream order and adds up their
 * display fields. A picture that carries a GOP header is replaced by a wrapper holding a patched
 * copy of its bytes, stamped with half the fields counted before it. The wrapper forwards the
 * remaining properties to the picture it was made from.
 */
#include "qvgridenc/tc_stamper.h"

#include <stdexcept>
#include <vector>

namespace qvgridenc {
namespace detail {

int32_t NominalTimeCodeRate(const qvvideo::Rational& rate) {
  if (rate.numerator() <= 0 || rate.denominator() <= 0)
    throw std::invalid_argument("[TCStamper] the stream has no valid frame rate.");
  // Rounding up gives 30 for 30000/1001, 60 for 60000/1001 and 24 for 24000/1001.
  return (rate.numerator() + rate.denominator() - 1) / rate.denominator();
}

// Needs 4 writable bytes at the time code, not at the start code. Frames are counted at the
// nominal rate with no numbers dropped, and the drop frame flag, the top bit, is written as 0.
// Frame 1835 at 30000/1001 is 61 s and 5 pictures, so 00:01:01:05, and the bytes become 00 18 22
// in hex, with the top bit of the fourth set.
void WriteGopTimeCode(uint8_t* bytes, int32_t frame, const qvvideo::Rational& rate) {
  const int32_t nominal = NominalTimeCodeRate(rate);
  if (frame < 0) frame = 0;
  const int32_t s = frame / nominal;
  const int32_t hours = (s / 3600) & 0x1f;  // the field has 5 bits
  const int32_t minutes = (s % 3600) / 60;
  const int32_t seconds = s % 60;
  const int32_t pictures = frame - s * nominal;
  bytes[0] = static_cast<uint8_t>(hours << 2 | minutes >> 4);
  // 0x08 is the marker bit that MPEG puts between minutes and seconds.
  bytes[1] = static_cast<uint8_t>((minutes & 0x0f) << 4 | 0x08 | seconds >> 3);
  bytes[2] = static_cast<uint8_t>((seconds & 0x07) << 5 | pictures >> 1);
  // Only the last picture bit belongs to the time code here; the lower 7 bits, with the closed GOP
  // and broken link flags, keep their values.
  bytes[3] = static_cast<uint8_t>((pictures & 0x01) << 7 | (bytes[3] & 0x7f));
}

namespace {

// Patches a copy, so the buffer of the incoming unit stays untouched for others that hold it. The
// copy has the same length, which keeps the forwarded header offsets valid.
class MpegVideoUnitTCImpl : public MpegVideoUnitTC {
 public:
  MpegVideoUnitTCImpl(qvmpeg::MpegVideoUnitPtr unit, int32_t frame, const qvvideo::Rational& rate)
      : unit_(std::move(unit)), bytes_(unit_->GetBuffer(), unit_->GetBuffer() + unit_->GetSize()) {
    // With the header at offset 12 the unit must have at least 20 bytes, and bytes 16 to 19 are
    // rewritten. A negative offset leaves the copy unchanged.
    const int gop = unit_->GetGopHeaderOffset();
    // The time code is the 4 bytes after the start code; a header cut short stays as it is.
    if (gop >= 0 && static_cast<size_t>(gop) + 8 <= bytes_.size())
      WriteGopTimeCode(bytes_.data() + gop + 4, frame, rate);
  }
  uint8_t* GetBuffer() const override { return const_cast<uint8_t*>(bytes_.data()); }
  uint32_t GetSize() const override { return static_cast<uint32_t>(bytes_.size()); }
  int GetTimeFlags() const override { return unit_->GetTimeFlags(); }
  int64_t GetPTS() const override { return unit_->GetPTS(); }
  int64_t GetDTS() const override { return unit_->GetDTS(); }
  int64_t GetPTT() const override { return unit_->GetPTT(); }
  bool IsFrameStart() const override { return unit_->IsFrameStart(); }
  bool IsFrameEnd() const override { return unit_->IsFrameEnd(); }
  bool HasSequenceEndCode() const override { return unit_->HasSequenceEndCode(); }
  int GetSequenceHeaderOffset() const override { return unit_->GetSequenceHeaderOffset(); }
  int GetSequenceExtensionOffset() const override { return unit_->GetSequenceExtensionOffset(); }
  int GetGopHeaderOffset() const override { return unit_->GetGopHeaderOffset(); }
  int GetPictureHeaderOffset() const override { return unit_->GetPictureHeaderOffset(); }
  int GetPictureCodingExtensionOffset() const override {
    return unit_->GetPictureCodingExtensionOffset();
  }
  int GetPictureCodingType() const override { return unit_->GetPictureCodingType(); }
  int GetDisplayFieldCount() const override { return unit_->GetDisplayFieldCount(); }
  int GetPictureStructure() const override { return unit_->GetPictureStructure(); }

 private:
  // Must stay declared before bytes_, whose initializer reads through unit_ after the argument has
  // been moved from.
  qvmpeg::MpegVideoUnitPtr unit_;
  std::vector<uint8_t> bytes_;
};

class TCStamperImpl : public TCStamper {
 public:
  void Connect(const qvmpeg::MpegVideoSourcePtr& source) override { upstream_ = source; }
  void GetSources(std::vector<qvstream::ElementPtr>& sources) override {
    if (upstream_) sources.push_back(upstream_);
  }
  void Activate() override { fields_ = 0; }
  void Inactivate() override {}
  void GetInfo(qvmpeg::MpegElmInfoPtr& info) override {
    if (!upstream_) throw std::logic_error("[TCStamper::GetInfo] source is not connected.");
    upstream_->GetInfo(info);
  }
  void NextUnit(qvstream::MediaUnitPtr& unit) override {
    if (!upstream_) throw std::logic_error("[TCStamper::NextUnit] source is not connected.");
    qvmpeg::MpegVideoUnitPtr picture = upstream_->NextTypedUnit();
    if (!picture) {
      unit.reset();
      return;
    }
    if (picture->GetGopHeaderOffset() != -1) {
      qvmpeg::MpegVideoInfoPtr info = upstream_->GetVideoInfo();
      if (!info) throw std::logic_error("[TCStamper::NextUnit] the stream has no video info.");
      // Film with 2, 3, 2 and 3 display fields in four pictures gives 10 fields, so a GOP after
      // them starts at frame 5. An odd count rounds down.
      picture = MpegVideoUnitTC::CreateInstance(picture, fields_ / 2, info->GetFrameRate());
    }
    // Added after stamping, so a GOP header gets the time of its own picture and the first one
    // gets frame 0.
    fields_ += picture->GetDisplayFieldCount();
    unit = picture;
  }

 private:
  qvmpeg::MpegVideoSourcePtr upstream_;
  int32_t fields_ = 0;
};

}  // namespace

boost::intrusive_ptr<MpegVideoUnitTC> MpegVideoUnitTC::CreateInstance(
    const qvmpeg::MpegVideoUnitPtr& unit, int32_t frame, const qvvideo::Rational& rate) {
  return new MpegVideoUnitTCImpl(unit, frame, rate);
}

boost::intrusive_ptr<TCStamper> TCStamper::CreateInstance() {
  return new TCStamperImpl;
}

}  // namespace detail
}  // namespace qvgridenc
