// Scene detector: hands every frame of a video source on unchanged, each wrapped as an
// annotated unit, and marks the first frame of each new scene with "new_scene" = "yes". A frame
// starts a scene when its coarse luma signature (one byte per 16 x 16 block) differs enough
// from the frame before it; the detector therefore runs one frame behind its source.
#pragma once

#include <boost/intrusive_ptr.hpp>
#include <string>

#include "qvstream/annotation.h"
#include "qvvideo/video.h"

namespace qvvfilter {

using AnnotatedVideoUnit = qvstream::AnnotationUnit<qvvideo::VideoUnit, std::string, std::string>;
using AnnotatedVideoUnitPtr = boost::intrusive_ptr<AnnotatedVideoUnit>;
using AnnotatedVideoSource =
    qvstream::AnnotationSource<qvvideo::VideoUnit, qvvideo::VideoInfo, std::string, std::string>;

class SceneDetector : public AnnotatedVideoSource {
 public:
  virtual void Connect(const qvvideo::VideoSourcePtr& source) = 0;
  static boost::intrusive_ptr<SceneDetector> CreateInstance();
};
using SceneDetectorPtr = boost::intrusive_ptr<SceneDetector>;

}  // namespace qvvfilter
