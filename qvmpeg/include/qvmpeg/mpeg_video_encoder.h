// The in-process MPEG-1/2 video encoder element: it drives the codec module's video encoder
// from one upstream video source and a parameter object, and hands out the coded elementary
// stream in whatever chunks the codec produces (no times, no picture boundaries). An MPEG
// video parser always follows it in a graph.
#pragma once

#include <boost/intrusive_ptr.hpp>
#include <cstdint>
#include <string>

#include "qvmpeg/mpeg_video.h"
#include "qvstream/media_source.h"
#include "qvvideo/video.h"

namespace qvmpeg {

// What an MPEG-2 video encoder is set up from. Of the inherited info the encoder reads the
// bit rate, frame size and rate, aspect code, VBV size, profile and level (13: MPEG-1), frame
// mode (0 progressive, 1 bottom field first, 2 top field first) and chroma format.
class MpegVideoEncoderParam : public virtual MpegVideoInfo {
 public:
  virtual int32_t GetEncodeBitRate() const = 0;
  virtual int32_t GetMinBitRate() const = 0;
  virtual bool RepeatsSequenceHeader() const = 0;
  virtual int32_t GetMaxGopFrames() const = 0;
  virtual int32_t GetMaxIPDistance() const = 0;  // -1: the default of 3
  virtual int32_t GetQualityCode() const = 0;
  virtual int32_t GetModeFlags() const = 0;
  virtual qvvideo::Rational GetEncodeFrameRate() const = 0;  // 1/1: no pulldown
  virtual int32_t GetIntraDcBits() const = 0;
  virtual int32_t GetRateControlMode() const = 0;  // 0 constant, 1 variable, 2 the codec's own
  virtual int32_t GetVbrMode() const = 0;          // above 1: several passes over the source
  virtual int32_t GetVbrQuality() const = 0;       // 0 to 100
  virtual int32_t GetReservoirBufferSize() const = 0;
  virtual int32_t GetExpenseBufferSize() const = 0;
  virtual int32_t GetPictureStructure() const = 0;   // 0 fields, 1 frames, 2 either
  virtual int32_t GetVbvStartOccupancy() const = 0;  // -1: not set
  virtual int32_t GetVbvEndOccupancy() const = 0;    // -1: not set
  virtual int32_t GetTimeCode() const = 0;
  virtual int64_t GetStartTime() const = 0;  // 27 MHz ticks
};
using MpegVideoEncoderParamPtr = boost::intrusive_ptr<MpegVideoEncoderParam>;

// Implemented beside MpegVideoEncoderParam by parameters that want user data in the stream:
// the sizes of the blocks after the sequence header, the GOP header and the picture header.
class MpegVideoEncoderUserDataParam : public virtual qvstream::Object {
 public:
  virtual int32_t GetFirstUserDataSize() const = 0;
  virtual int32_t GetSecondUserDataSize() const = 0;
  virtual int32_t GetThirdUserDataSize() const = 0;
};

class MpegVideoEncoder : public qvstream::ContinuousBufferSource {
 public:
  // Stored as it is; a later call replaces it.
  virtual void Connect(const qvvideo::VideoSourcePtr& source) = 0;
  virtual void SetParam(const MpegVideoEncoderParamPtr& param) = 0;
  // Threads of the codec's encoder, read at activation; 0 as many as the process may run on.
  // The coded bytes depend on the count, so the default is a fixed four, the same bytes on any
  // machine: encoders that code pieces of one stream side by side give each the same count,
  // and one each when they already share the cores.
  virtual void SetThreadCount(int32_t threads) = 0;
  // Binds the codec module at once: qverror::ModuleNotAvailableException when it is missing
  // or incomplete. Also reads the parameter-dump switch.
  static boost::intrusive_ptr<MpegVideoEncoder> CreateInstance(const std::string& codec_path);
};
using MpegVideoEncoderPtr = boost::intrusive_ptr<MpegVideoEncoder>;

}  // namespace qvmpeg
