// The info of a filter's output that changes only the frame size: every other facet is the
// upstream info's.
#pragma once

#include <boost/intrusive_ptr.hpp>
#include <cstdint>
#include <utility>

#include "qvvideo/video.h"

namespace qvvfilter {
namespace detail {

class FrameSizeInfo : public qvvideo::HasFrameSize {
 public:
  FrameSizeInfo(qvvideo::VideoInfoPtr wrapped, int32_t width, int32_t height)
      : wrapped_(std::move(wrapped)), width_(width), height_(height) {}
  qvvideo::FrameSize GetFrameSize() const override { return {width_, height_}; }
  void QueryFrameSize(boost::intrusive_ptr<qvvideo::HasFrameSize>& facet) override {
    facet.reset(this);
  }
  void QueryFrameMode(boost::intrusive_ptr<qvvideo::HasFrameMode>& facet) override {
    facet.reset();
    if (wrapped_) wrapped_->QueryFrameMode(facet);
  }
  void QueryFrameRate(boost::intrusive_ptr<qvvideo::HasFrameRate>& facet) override {
    facet.reset();
    if (wrapped_) wrapped_->QueryFrameRate(facet);
  }
  void QueryAspectRatio(boost::intrusive_ptr<qvvideo::HasAspectRatio>& facet) override {
    facet.reset();
    if (wrapped_) wrapped_->QueryAspectRatio(facet);
  }

 private:
  qvvideo::VideoInfoPtr wrapped_;
  int32_t width_, height_;
};

}  // namespace detail
}  // namespace qvvfilter
