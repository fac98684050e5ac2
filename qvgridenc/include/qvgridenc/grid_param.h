// What every stage of a grid encoder reads: the encoder parameters seen through the kind of
// encoder they are for, the format of the source video (made once from the upstream source),
// and the checked locations of the codec modules and the worker program.
#pragma once

#include <boost/intrusive_ptr.hpp>
#include <boost/shared_ptr.hpp>
#include <cstdint>
#include <string>

#include "qvgridenc/encoder_params.h"
#include "qvmpeg/mpeg_video_encoder.h"
#include "qvstream/media_source.h"
#include "qvvideo/video.h"

namespace qvgridenc {

class GridParam : public virtual qvstream::Object {
 public:
  enum Type : int32_t { kMpeg = 0, kH264 = 1, kD10 = 2, kFlv = 3 };
  virtual int32_t GetType() const = 0;
  // The held parameters seen as each kind; at most one answers, the others are empty.
  virtual qvmpeg::MpegVideoEncoderParamPtr GetMpegParam() const = 0;
  virtual qvh264::H264EncoderParamPtr GetH264Param() const = 0;
  virtual qvmpeg::D10VideoEncoderParamPtr GetD10Param() const = 0;
  virtual qvflash::FLVEncoderParam2Ptr GetFlvParam() const = 0;
  // The type follows the parameters' kind (MPEG-2 when it is none of the others).
  static boost::intrusive_ptr<GridParam> CreateInstance(
      const boost::intrusive_ptr<qvstream::Object>& param);
};
using GridParamPtr = boost::intrusive_ptr<GridParam>;

// Seven location texts by index: 0 the MPEG codec module, 1 the DV codec, 2 the Yx decoder,
// 4 the worker program, 5 the external MPEG library; 3 and 6 are unused. Empty: not given.
class DllLocation {
 public:
  enum Index : int32_t { kMpegCodec = 0, kDvCodec = 1, kYxCodec = 2, kWorker = 4, kMpegLib = 5 };
  virtual ~DllLocation() = default;
  virtual std::string GetLocation(int32_t index) const = 0;
  // Up to seven texts; each given codec location must name its module's file exactly, case
  // included, or std::logic_error is thrown.
  static boost::shared_ptr<DllLocation> CreateInstance(const std::string* locations, int32_t count);
};
using DllLocationPtr = boost::shared_ptr<DllLocation>;

namespace detail {

// The source format as the grid sees it; itself a video info answering size, rate, aspect
// and (for the kinds that know it) frame mode: 0 top field first, 1 bottom first, 2
// progressive.
class SourceVideoInfo : public virtual qvvideo::HasFrameSize,
                        public virtual qvvideo::HasFrameRate,
                        public virtual qvvideo::HasAspectRatio {
 public:
  enum Kind : int32_t { kUncompressed = 0, kDv = 1, kYx = 2, kMpeg = 3 };
  virtual Kind GetKind() const = 0;
  // The normalised frame size and display aspect chosen for the source.
  virtual qvvideo::FrameAndAspect GetAspectRecord() const = 0;
  // Throws std::logic_error for a source of none of the supported kinds, or whose info lacks
  // the frame size or rate.
  static boost::intrusive_ptr<SourceVideoInfo> CreateInstance(
      const qvstream::MediaSourcePtr& source);
};
using SourceVideoInfoPtr = boost::intrusive_ptr<SourceVideoInfo>;

// The frame mode of an info, 2 (progressive) when it has none.
int32_t FrameModeOf(const qvvideo::VideoInfoPtr& info);

}  // namespace detail
}  // namespace qvgridenc
