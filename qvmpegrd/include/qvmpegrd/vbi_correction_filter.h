// Decoded pictures of server archives that are 720 x 512 or 720 x 608 carry their VBI lines
// two lines off; this filter, placed right after such a file's decoded video, hands every
// picture of those sizes on corrected and passes any other size through untouched.
#pragma once

#include <boost/intrusive_ptr.hpp>

#include "qvvideo/video.h"

namespace qvmpegrd {

class SeaChangeVbiCorrectionFilter : public qvvideo::VideoSource {
 public:
  virtual void Connect(const qvvideo::VideoSourcePtr& source) = 0;
  static boost::intrusive_ptr<SeaChangeVbiCorrectionFilter> CreateInstance();
};
using SeaChangeVbiCorrectionFilterPtr = boost::intrusive_ptr<SeaChangeVbiCorrectionFilter>;

namespace detail {

class SeaChangeVbiCorrectionFilter : public qvmpegrd::SeaChangeVbiCorrectionFilter {
 public:
  void Connect(const qvvideo::VideoSourcePtr& source) override { upstream_ = source; }
  void GetSources(std::vector<qvstream::ElementPtr>& sources) override {
    if (upstream_) sources.push_back(upstream_);
  }
  void GetInfo(boost::intrusive_ptr<qvvideo::VideoInfo>& info) override;
  void Activate() override;
  void Inactivate() override {}
  void NextUnit(boost::intrusive_ptr<qvstream::MediaUnit>& unit) override;
  bool IsCorrecting() const { return correct_; }

 private:
  qvvideo::VideoSourcePtr upstream_;
  bool correct_ = false;
};

}  // namespace detail
}  // namespace qvmpegrd
