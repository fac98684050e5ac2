// Yx-compressed intermediate frames: each unit holds one compressed frame, and its video info
// says what the frame decodes to. A source of such units is not a source of pictures: the grid
// passes the frames on as they are, or decodes them where a segment is encoded.
#pragma once

#include <boost/intrusive_ptr.hpp>

#include "qvstream/media_source.h"
#include "qvstream/media_unit.h"
#include "qvvideo/video.h"

namespace qvcodec {

class YxVideoUnit : public qvstream::ContinuousBufferUnit {
 public:
  virtual void GetInfo(qvvideo::VideoInfoPtr& info) const = 0;
};
using YxVideoUnitPtr = boost::intrusive_ptr<YxVideoUnit>;

class YxVideoSource : public virtual qvstream::ContinuousBufferSource {
 public:
  virtual void GetInfo(qvvideo::VideoInfoPtr& info) = 0;
  qvvideo::VideoInfoPtr GetVideoInfo() {
    qvvideo::VideoInfoPtr info;
    GetInfo(info);
    return info;
  }
  YxVideoUnitPtr NextTypedUnit() { return PullAs<YxVideoUnit>(); }
};
using YxVideoSourcePtr = boost::intrusive_ptr<YxVideoSource>;

}  // namespace qvcodec
