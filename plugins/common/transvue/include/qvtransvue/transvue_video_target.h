// The end of a source plug-in's video path: each call pulls one decoded picture and writes it
// into the host's sample buffer, after checking that the picture fits the buffer's format.
#pragma once

#include <boost/intrusive_ptr.hpp>

#include "qvstream/element.h"
#include "qvtimecode/timecode.h"
#include "qvvideo/picture_store.h"
#include "qvvideo/video.h"
#include "tpi/formats.h"

namespace qvtransvue {

class TransvueVideoTarget : public virtual qvstream::Element {
 public:
  static boost::intrusive_ptr<TransvueVideoTarget> CreateInstance();
  virtual void Connect(const qvvideo::VideoSourcePtr& source) = 0;
  virtual void ConnectTimeCode(const boost::intrusive_ptr<qvtimecode::TimeCodeSource>& source) = 0;
  virtual void ConnectCaption(const qvstream::MediaSourcePtr& source) = 0;
  // True when a picture was written, false at the end of the video.
  virtual bool NextSample(TPISample* sample) = 0;
  // The same, except that a picture the source decoded into one of `store`'s host samples (its
  // tokens are the samples) goes on as that sample: *sample is given back and replaced by it,
  // with the start and end times *sample had.
  virtual bool NextSample(TPISample** sample, const qvvideo::PictureStore* store) = 0;
};
using TransvueVideoTargetPtr = boost::intrusive_ptr<TransvueVideoTarget>;

}  // namespace qvtransvue
