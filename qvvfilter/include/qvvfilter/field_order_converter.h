// Field-order converter: turns top-field-first frames into bottom-field-first frames and the
// reverse by moving the picture one line down or up. The line that comes free is taken from a
// spare line of the source buffer when there is one (no copy), else filled with black.
#pragma once

#include <boost/intrusive_ptr.hpp>

#include "qvvideo/video.h"

namespace qvvfilter {

class FieldOrderConverter : public qvvideo::VideoSource {
 public:
  virtual void Connect(const qvvideo::VideoSourcePtr& source) = 0;
  static boost::intrusive_ptr<FieldOrderConverter> CreateInstance();
};
using FieldOrderConverterPtr = boost::intrusive_ptr<FieldOrderConverter>;

}  // namespace qvvfilter
