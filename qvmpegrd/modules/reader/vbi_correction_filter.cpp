// The server-archive VBI correction filter: decides once per activation, from the upstream's
// frame size, whether the pictures need the line correction.
#include "qvmpegrd/vbi_correction_filter.h"

#include "qvmpegrd/vbi_correction_unit.h"

namespace qvmpegrd {
namespace detail {

void SeaChangeVbiCorrectionFilter::GetInfo(boost::intrusive_ptr<qvvideo::VideoInfo>& info) {
  info.reset();
  if (upstream_) upstream_->GetInfo(info);
}

void SeaChangeVbiCorrectionFilter::Activate() {
  correct_ = false;
  if (!upstream_) return;
  boost::intrusive_ptr<qvvideo::VideoInfo> info;
  upstream_->GetInfo(info);
  if (!info) return;
  boost::intrusive_ptr<qvvideo::HasFrameSize> size;
  info->QueryFrameSize(size);
  if (!size) return;
  const qvvideo::FrameSize s = size->GetFrameSize();
  correct_ = s.width == 720 && (s.height == 512 || s.height == 608);
}

void SeaChangeVbiCorrectionFilter::NextUnit(boost::intrusive_ptr<qvstream::MediaUnit>& unit) {
  unit.reset();
  if (!upstream_) return;
  qvvideo::VideoUnitPtr picture = upstream_->NextTypedUnit();
  if (!picture) return;
  if (correct_)
    unit = new SeaChangeVbiCorrectionVideoUnit(picture);
  else
    unit = picture;
}

}  // namespace detail

boost::intrusive_ptr<SeaChangeVbiCorrectionFilter> SeaChangeVbiCorrectionFilter::CreateInstance() {
  return new detail::SeaChangeVbiCorrectionFilter();
}

}  // namespace qvmpegrd
