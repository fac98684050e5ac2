// The QuickTime import's video decoders and their followers. Each decoder sits behind the
// demuxer's compressed-video branch and hands out decoded frames, with an optional side stream
// of one time stamp per frame:
// - QtVideoDecoderAsync: a decompression session fed on a thread of its own, frames put back
//   in display order through a reordering window;
// - QtVideoDecoderSync: one sample decoded per pull on the pulling thread, in decode order;
// - DVStreamToVideoSource: DV through the DV codec module, with the DV frames' time code and
//   caption bytes queued for the time-code and caption branches;
// - the internal MPEG path: the pre-parser feeding the media library's MPEG decoder and the
//   after-decoder that drops the pictures the movie does not show.
// QtTimeStampSource makes a decoder's time stamps a stream of their own.
#pragma once

#include <boost/intrusive_ptr.hpp>
#include <cstdint>
#include <string>

#include "qveia608/eia608.h"
#include "qvipcapp/ipc_video_source.h"
#include "qvmpeg/mpeg_video_decoder.h"
#include "qvqt2/qt_demuxer_branch.h"
#include "qvtimecode/timecode.h"
#include "qvtimestamp/time_stamp.h"
#include "qvvideo/video.h"

namespace qvqt2 {

class QtVideoDecoder : public virtual qvvideo::VideoSource {
 public:
  // GetInfo (of the video source): the output format, null until Activate has run.
  virtual void SetSource(const boost::intrusive_ptr<QtVmuSource>& source) = 0;
  // Before Activate.
  virtual void EnableTimeStamps() = 0;
  // The time stamp of the next frame; null at the end of the side stream.
  virtual qvtimestamp::TimeStampUnitPtr NextTimeStampUnit() = 0;
};
using QtVideoDecoderPtr = boost::intrusive_ptr<QtVideoDecoder>;

class QtVideoDecoderAsync : public virtual QtVideoDecoder {
 public:
  // Pixel format 'BGRA', 'yuvs' or '2vuy'.
  static boost::intrusive_ptr<QtVideoDecoderAsync> CreateInstance(int32_t width, int32_t height,
                                                                  uint32_t pixelFormat);
};

class QtVideoDecoderSync : public virtual QtVideoDecoder {
 public:
  static boost::intrusive_ptr<QtVideoDecoderSync> CreateInstance(int32_t width, int32_t height,
                                                                 uint32_t pixelFormat);
};

class QtEIA608Branch;
class QtTimeCodeBranch;

class DVStreamToVideoSource : public virtual QtVideoDecoder {
 public:
  virtual void SetOutputPixelFormat(uint32_t fourcc) = 0;
  // Switch the side queues on for the next activation; the argument is not used.
  virtual void EnableTimeCode(QtTimeCodeBranch* branch) = 0;
  virtual void EnableCaptions(QtEIA608Branch* branch) = 0;
  // Null at the end of the side stream (for time code also once a frame carried none).
  virtual qvtimecode::TimeCodeUnitPtr NextTimeCodeUnit() = 0;
  virtual qveia608::EIA608UnitPtr NextCaptionUnit() = 0;
  // Loads the codec module at once from its full path.
  static boost::intrusive_ptr<DVStreamToVideoSource> CreateInstance(const std::string& dllPath);
};
using DVStreamToVideoSourcePtr = boost::intrusive_ptr<DVStreamToVideoSource>;

class QtTimeCodeBranch : public virtual qvtimecode::TimeCodeSource {
 public:
  virtual void SetSource(const DVStreamToVideoSourcePtr& source) = 0;
  static boost::intrusive_ptr<QtTimeCodeBranch> CreateInstance();
};

class QtEIA608Branch : public qveia608::EIA608Source {
 public:
  virtual void SetSource(const DVStreamToVideoSourcePtr& source) = 0;
  static boost::intrusive_ptr<QtEIA608Branch> CreateInstance();
};

class QtTimeStampSource : public virtual qvtimestamp::TimeStampSource {
 public:
  virtual void SetGridSource(const qvipcapp::IpcVideoSourcePtr& source) = 0;
  virtual void SetDecoder(const QtVideoDecoderPtr& decoder) = 0;
  static boost::intrusive_ptr<QtTimeStampSource> CreateInstance(int32_t track);
};

class QtVideoInternalMpegPreParser : public virtual qvstream::ContinuousBufferSource {
 public:
  virtual void SetSource(const boost::intrusive_ptr<QtVmuSource>& source) = 0;
  // Whether the picture at display position `number` (1-based) is shown; each number is
  // answered once. Raises QTRunTimeException 1019 for a number it does not hold.
  virtual bool TakeDisplayFlag(uint64_t number) = 0;
  static boost::intrusive_ptr<QtVideoInternalMpegPreParser> CreateInstance();
};
using QtVideoInternalMpegPreParserPtr = boost::intrusive_ptr<QtVideoInternalMpegPreParser>;

class QtVideoInternalMpegAfterDecoder : public virtual qvvideo::VideoSource {
 public:
  virtual void SetSource(const qvmpeg::PulldownVideoSourcePtr& decoder) = 0;
  static boost::intrusive_ptr<QtVideoInternalMpegAfterDecoder> CreateInstance(
      const QtVideoInternalMpegPreParserPtr& preParser);
};

}  // namespace qvqt2
