// Width scalers between the fixed high-definition widths. Each resamples every line of 8-bit
// YUYV 4:2:2 frames from its source width to its target width with fixed linear weights and
// keeps the height, frame rate, frame mode and aspect ratio. Activation fails unless the
// upstream frames have the scaler's source width.
#pragma once

#include <boost/intrusive_ptr.hpp>

#include "qvvfilter/video_filter_source.h"

namespace qvvfilter {

#define QVVFILTER_DECLARE_SCALER(Name)                  \
  class Name : public VideoFilterSource {               \
   public:                                              \
    static boost::intrusive_ptr<Name> CreateInstance(); \
  };                                                    \
  using Name##Ptr = boost::intrusive_ptr<Name>;

QVVFILTER_DECLARE_SCALER(Scale1280to960)
QVVFILTER_DECLARE_SCALER(Scale960to1280)
QVVFILTER_DECLARE_SCALER(Scale1920to1440)
QVVFILTER_DECLARE_SCALER(Scale1440to1920)
QVVFILTER_DECLARE_SCALER(Scale1920to1280)
QVVFILTER_DECLARE_SCALER(Scale1280to1920)
QVVFILTER_DECLARE_SCALER(Scale1440to1280)
QVVFILTER_DECLARE_SCALER(Scale1280to1440)

#undef QVVFILTER_DECLARE_SCALER

}  // namespace qvvfilter
