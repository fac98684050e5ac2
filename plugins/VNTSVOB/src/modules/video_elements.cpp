// The field adjuster and the caption source of a cell's graph.
#include "vntsvob/video_elements.h"

namespace vntsvob {

void VideoFieldAdjuster::GetSources(std::vector<qvstream::ElementPtr>& sources) {
  if (source_) sources.push_back(source_);
}

void VideoFieldAdjuster::Activate() {
  ended_ = false;
  own_info_.reset();
  held_.reset();
  qvvideo::VideoInfoPtr info;
  if (source_) source_->GetInfo(info);
  if (mode_ == 2 || !info) return;
  boost::intrusive_ptr<qvvideo::HasFrameMode> fm;
  info->QueryFrameMode(fm);
  if (!fm || fm->GetFrameMode() == mode_) return;
  held_ = source_->NextTypedUnit();
  if (!held_) ended_ = true;
  own_info_ = qvstream::AdoptNew(new Info(mode_, info));
}

void VideoFieldAdjuster::Inactivate() {
  ended_ = true;
  held_.reset();
  own_info_.reset();
}

void VideoFieldAdjuster::GetInfo(qvvideo::VideoInfoPtr& info) {
  if (own_info_) {
    info = own_info_;
    return;
  }
  info.reset();
  if (source_) source_->GetInfo(info);
}

void VideoFieldAdjuster::NextUnit(boost::intrusive_ptr<qvstream::MediaUnit>& unit) {
  unit.reset();
  if (ended_ || !source_) return;
  if (!held_) {
    unit = source_->NextTypedUnit();
    return;
  }
  qvvideo::VideoUnitPtr next = source_->NextTypedUnit();
  if (next) {
    unit = new Woven(held_, next, own_info_, mode_);
    held_ = next;
    return;
  }
  // Weaving the last frame with itself would show one of its fields twice.
  ended_ = true;
  unit = held_;
  held_.reset();
}

void CaptionSource::GetSources(std::vector<qvstream::ElementPtr>& sources) {
  if (pairs_) sources.push_back(pairs_);
}

void CaptionSource::NextUnit(boost::intrusive_ptr<qvstream::MediaUnit>& unit) {
  unit.reset();
  if (!pairs_ || !branch_) return;
  unit = pairs_->NextTypedUnit();
  if (!unit) branch_->Disconnect();
}

}  // namespace vntsvob
