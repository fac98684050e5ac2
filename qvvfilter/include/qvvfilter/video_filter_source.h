// Base of the width scalers: a video source over one upstream video source, with the info it
// builds at activation.
#pragma once

#include <boost/intrusive_ptr.hpp>
#include <vector>

#include "qvvideo/video.h"

namespace qvvfilter {

class VideoFilterSource : public qvvideo::VideoSource {
 public:
  // Replaces any previous upstream source; checked at activation.
  virtual void Connect(const qvvideo::VideoSourcePtr& source) { upstream_ = source; }
  void GetSources(std::vector<qvstream::ElementPtr>& sources) override {
    if (upstream_) sources.push_back(upstream_);
  }
  // Null before the first activation.
  void GetInfo(qvvideo::VideoInfoPtr& info) override { info = info_; }
  void Inactivate() override {}

 protected:
  qvvideo::VideoSourcePtr upstream_;
  qvvideo::VideoInfoPtr info_;
};
using VideoFilterSourcePtr = boost::intrusive_ptr<VideoFilterSource>;

}  // namespace qvvfilter
