// The caption source of a cell's graph.
#include "vntsvob/video_elements.h"

namespace vntsvob {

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
