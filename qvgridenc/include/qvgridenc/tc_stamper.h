// Time-code stamper: the last element of the grid controller chain. Segments are encoded with
// time codes restarting at 0, so after they are joined every group-of-pictures header gets the
// time code of its picture's position in the whole output.
#pragma once

#include <boost/intrusive_ptr.hpp>
#include <cstdint>

#include "qvmpeg/elementary.h"
#include "qvmpeg/mpeg_video.h"
#include "qvvideo/video.h"

namespace qvgridenc {
namespace detail {

// Counting frames per second for a rate: 30 for 30000/1001, 60 for 60000/1001, 24 for
// 24000/1001 (so the picture count stays below the nominal rate), the rate itself otherwise.
int32_t NominalTimeCodeRate(const qvvideo::Rational& rate);

// Rewrites the 4 time-code bytes that follow a group-of-pictures start code for `frame`
// (non-drop-frame); closed_gop, broken_link and the reserved bits are kept.
void WriteGopTimeCode(uint8_t* bytes, int32_t frame, const qvvideo::Rational& rate);

// A copy of a picture whose group-of-pictures header carries the time code of `frame`.
class MpegVideoUnitTC : public qvmpeg::MpegVideoUnit {
 public:
  static boost::intrusive_ptr<MpegVideoUnitTC> CreateInstance(const qvmpeg::MpegVideoUnitPtr& unit,
                                                              int32_t frame,
                                                              const qvvideo::Rational& rate);
};

class TCStamper : public qvmpeg::MpegVideoSource {
 public:
  virtual void Connect(const qvmpeg::MpegVideoSourcePtr& source) = 0;
  static boost::intrusive_ptr<TCStamper> CreateInstance();
};
using TCStamperPtr = boost::intrusive_ptr<TCStamper>;

}  // namespace detail
}  // namespace qvgridenc
