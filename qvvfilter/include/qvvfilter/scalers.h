// Width scalers between the fixed high-definition widths. Each resamples every line of 8-bit
// YUYV 4:2:2 frames from its source width to its target width with fixed linear weights and
// keeps the height, frame rate, frame mode and aspect ratio. Activation fails unless the
// upstream frames have the scaler's source width.
#pragma once

#include <boost/intrusive_ptr.hpp>

#include "qvvfilter/video_filter_source.h"

namespace qvvfilter {

class Scale1280to960 : public VideoFilterSource {
 public:
  static boost::intrusive_ptr<Scale1280to960> CreateInstance();
};
using Scale1280to960Ptr = boost::intrusive_ptr<Scale1280to960>;

class Scale960to1280 : public VideoFilterSource {
 public:
  static boost::intrusive_ptr<Scale960to1280> CreateInstance();
};
using Scale960to1280Ptr = boost::intrusive_ptr<Scale960to1280>;

class Scale1920to1440 : public VideoFilterSource {
 public:
  static boost::intrusive_ptr<Scale1920to1440> CreateInstance();
};
using Scale1920to1440Ptr = boost::intrusive_ptr<Scale1920to1440>;

class Scale1440to1920 : public VideoFilterSource {
 public:
  static boost::intrusive_ptr<Scale1440to1920> CreateInstance();
};
using Scale1440to1920Ptr = boost::intrusive_ptr<Scale1440to1920>;

class Scale1920to1280 : public VideoFilterSource {
 public:
  static boost::intrusive_ptr<Scale1920to1280> CreateInstance();
};
using Scale1920to1280Ptr = boost::intrusive_ptr<Scale1920to1280>;

class Scale1280to1920 : public VideoFilterSource {
 public:
  static boost::intrusive_ptr<Scale1280to1920> CreateInstance();
};
using Scale1280to1920Ptr = boost::intrusive_ptr<Scale1280to1920>;

class Scale1440to1280 : public VideoFilterSource {
 public:
  static boost::intrusive_ptr<Scale1440to1280> CreateInstance();
};
using Scale1440to1280Ptr = boost::intrusive_ptr<Scale1440to1280>;

class Scale1280to1440 : public VideoFilterSource {
 public:
  static boost::intrusive_ptr<Scale1280to1440> CreateInstance();
};
using Scale1280to1440Ptr = boost::intrusive_ptr<Scale1280to1440>;

}  // namespace qvvfilter
