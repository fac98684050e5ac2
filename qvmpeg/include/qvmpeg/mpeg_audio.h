// MPEG audio (Layers I-III of ISO/IEC 11172-3 and 13818-3, with the 8-12 kHz extension):
// the parser that cuts a byte stream into frames and the timer that stamps them by samples.
#pragma once

#include <boost/intrusive_ptr.hpp>

#include "qvmpeg/elementary.h"

namespace qvmpeg {

class MpegAudioParser : public MpegAudioSource {
 public:
  virtual void Connect(const boost::intrusive_ptr<qvstream::ContinuousBufferSource>& source) = 0;
  static boost::intrusive_ptr<MpegAudioParser> CreateInstance();
};
using MpegAudioParserPtr = boost::intrusive_ptr<MpegAudioParser>;

class MpegAudioTimer : public MpegAudioSource {
 public:
  virtual void Connect(const boost::intrusive_ptr<MpegAudioSource>& source) = 0;
  static boost::intrusive_ptr<MpegAudioTimer> CreateInstance();
};
using MpegAudioTimerPtr = boost::intrusive_ptr<MpegAudioTimer>;

// Frame geometry of one 4-byte header, shared by the parser and its tests.
struct MpegAudioHeader {
  int version = 0;       // 3 MPEG-1, 2 MPEG-2 LSF, 0 the 8-12 kHz extension
  int layer_index = 0;   // 0 Layer I, 1 Layer II, 2 Layer III
  int bit_rate = 0;      // bit/s
  int sample_rate = 0;   // Hz
  int frame_length = 0;  // bytes
  int samples_per_frame = 0;
};
// True and the geometry when the four bytes hold a header the parser accepts.
bool ParseMpegAudioHeader(const uint8_t* p, MpegAudioHeader& header);

}  // namespace qvmpeg
