// SMPTE time codes of an MPEG video stream: one per two displayed fields, set by each GOP
// header's time_code and counted on between them.
#pragma once

#include <boost/intrusive_ptr.hpp>

#include "qvmpeg/mpeg_video.h"
#include "qvtimecode/timecode.h"

namespace qvmpeg {

class MpegTimecodeSource : public qvtimecode::TimeCodeSource {
 public:
  virtual void Connect(const boost::intrusive_ptr<MpegVideoSource>& source) = 0;
  static boost::intrusive_ptr<MpegTimecodeSource> CreateInstance();
};
using MpegTimecodeSourcePtr = boost::intrusive_ptr<MpegTimecodeSource>;

}  // namespace qvmpeg
