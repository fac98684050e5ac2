// Emits one time code per two displayed fields of a coded-order MPEG video stream; each GOP
// header's time_code resets the count, so repeated fields and field pictures are counted as
// they are shown.
#include "qvmpeg/mpeg_timecode_source.h"

#include <stdexcept>

namespace qvmpeg {
namespace detail {

class MpegTimecodeSource : public qvmpeg::MpegTimecodeSource {
 public:
  void Connect(const boost::intrusive_ptr<MpegVideoSource>& source) override { source_ = source; }
  void GetSources(std::vector<qvstream::ElementPtr>& sources) override {
    if (source_) sources.push_back(source_);
  }
  void Activate() override {
    if (!source_) throw std::logic_error("MpegTimecodeSource: no source is connected");
    counter_ = 0;
    balance_ = 0;
    const boost::intrusive_ptr<qvmpeg::MpegVideoInfo> info = source_->GetVideoInfo();
    // Without an info there is no rate: GOP time codes are ignored and the first emitted
    // unit reports the conversion's own error.
    num_ = 0;
    den_ = 1;
    if (info) {
      const qvvideo::Rational r = info->GetFrameRate();
      num_ = r.numerator();
      den_ = r.denominator();
    }
    switch (num_) {
      case 24:
      case 24000:
        kind_ = 1;
        break;
      case 25:
        kind_ = 2;
        break;
      case 30:
      case 30000:
        kind_ = 3;
        break;
      case 50:
        kind_ = 4;
        break;
      case 60:
      case 60000:
        kind_ = 5;
        break;
      default:
        kind_ = 0;
        break;
    }
    drop_ = kind_ == 3;
  }
  void Inactivate() override {}
  void NextUnit(boost::intrusive_ptr<qvstream::MediaUnit>& out) override {
    out.reset();
    while (balance_ < 1) {
      boost::intrusive_ptr<qvmpeg::MpegVideoUnit> u = source_->NextTypedUnit();
      if (!u) return;
      balance_ += u->GetDisplayFieldCount();
      const int off = u->GetGopHeaderOffset();
      if (off >= 0 && kind_ != 0 && static_cast<uint32_t>(off) + 8 <= u->GetSize()) {
        const uint8_t* p = u->GetBuffer() + off;
        drop_ = (p[4] & 0x80) != 0;
        const int hours = (p[4] >> 2) & 0x1F;
        const int minutes = ((p[4] & 0x03) << 4) | (p[5] >> 4);
        const int seconds = ((p[5] & 0x07) << 3) | (p[6] >> 5);
        const int pictures = ((p[6] & 0x1F) << 1) | (p[7] >> 7);
        counter_ = static_cast<int32_t>(
            qvtimecode::GetNumberOfFrames(kind_, hours, minutes, seconds, pictures, drop_, false));
      }
    }
    int h = 0, m = 0, s = 0, f = 0;
    qvtimecode::GetTimeCode(kind_, counter_, drop_, &h, &m, &s, &f);
    ++counter_;
    balance_ -= 2;
    out = qvtimecode::TimeCodeUnit::CreateInstance(
        static_cast<uint16_t>(h), static_cast<uint16_t>(m), static_cast<uint16_t>(s),
        static_cast<uint16_t>(f), drop_);
  }

 private:
  boost::intrusive_ptr<MpegVideoSource> source_;
  int32_t counter_ = 0;
  int32_t num_ = 0, den_ = 1;
  int32_t kind_ = 0;
  int32_t balance_ = 0;
  bool drop_ = false;
};

}  // namespace detail

boost::intrusive_ptr<MpegTimecodeSource> MpegTimecodeSource::CreateInstance() {
  return new detail::MpegTimecodeSource();
}

}  // namespace qvmpeg
