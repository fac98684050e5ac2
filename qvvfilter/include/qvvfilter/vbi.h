// VBI lines of standard-definition frames: AddVBI puts 32 black lines on top (720 x 480 ->
// 720 x 512, 720 x 576 -> 720 x 608), CropVBI takes them away again without copying. Frames of
// any other size pass both unchanged.
#pragma once

#include <boost/intrusive_ptr.hpp>

#include "qvvideo/video.h"

namespace qvvfilter {

class AddVBI : public qvvideo::VideoSource {
 public:
  virtual void Connect(const qvvideo::VideoSourcePtr& source) = 0;
  static boost::intrusive_ptr<AddVBI> CreateInstance();
};
using AddVBIPtr = boost::intrusive_ptr<AddVBI>;

class CropVBI : public qvvideo::VideoSource {
 public:
  virtual void Connect(const qvvideo::VideoSourcePtr& source) = 0;
  static boost::intrusive_ptr<CropVBI> CreateInstance();
};
using CropVBIPtr = boost::intrusive_ptr<CropVBI>;

}  // namespace qvvfilter
