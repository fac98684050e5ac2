// MPEG-1/2 video decoding through the codec module: the decoder that emits display fields
// paired into frames, the pulldown decoder that keeps every coded picture whole with its field
// count and order, and the inverse telecine filter that brings the latter back to the coded rate.
#pragma once

#include <boost/intrusive_ptr.hpp>
#include <deque>
#include <memory>
#include <string>

#include "qvstream/media_source.h"
#include "qvvideo/picture_store.h"
#include "qvvideo/video.h"

namespace qvmpeg {

// Where decoders decode into their user's memory (qvvideo's).
using PictureStore = qvvideo::PictureStore;
using StoredPicture = qvvideo::StoredPicture;

// Bytes of a planar 4:2:2 frame: the luma plane, then two chroma planes of half the stride.
inline size_t Planar422Size(int32_t stride, int32_t height) {
  return (size_t(stride) + 2 * size_t(stride / 2)) * size_t(height);
}

// Frames (packed 4:2:2, two bytes per pixel) in display order, fields repeated as coded.
class MpegVideoDecoder : public qvvideo::VideoSource {
 public:
  virtual void Connect(const qvstream::ContinuousBufferSourcePtr& source) = 0;
  // Where the frames of later activations are decoded; null (the default) for the decoder's
  // own buffers. Set while the decoder is inactive.
  virtual void SetPictureStore(std::shared_ptr<PictureStore> store) = 0;
  // Binds the codec module at once; throws qverror::ModuleNotAvailableException.
  static boost::intrusive_ptr<MpegVideoDecoder> CreateInstance(const std::string& codec_path);
};
using MpegVideoDecoderPtr = boost::intrusive_ptr<MpegVideoDecoder>;

// A whole coded picture and how long it is displayed.
class PulldownVideoUnit : public qvvideo::VideoUnit {
 public:
  virtual bool IsTopFieldFirst() const = 0;
  virtual int32_t GetDisplayFieldCount() const = 0;
};
using PulldownVideoUnitPtr = boost::intrusive_ptr<PulldownVideoUnit>;

class PulldownVideoSource : public qvvideo::VideoSource {
 public:
  // Null at the end, when inactive, and for a unit of another class.
  PulldownVideoUnitPtr NextTypedUnit() { return PullAs<PulldownVideoUnit>(); }
};
using PulldownVideoSourcePtr = boost::intrusive_ptr<PulldownVideoSource>;

class PulldownMpegVideoDecoder : public PulldownVideoSource {
 public:
  virtual void Connect(const qvstream::ContinuousBufferSourcePtr& source) = 0;
  // Pictures of the current run whose damage the decoder hid.
  virtual uint64_t GetConcealedCount() const { return 0; }
  static boost::intrusive_ptr<PulldownMpegVideoDecoder> CreateInstance(
      const std::string& codec_path);
};
using PulldownMpegVideoDecoderPtr = boost::intrusive_ptr<PulldownMpegVideoDecoder>;

// Progressive pictures at the coded frame rate, worked out from the display cadence.
class InverseTelecineFilter : public qvvideo::VideoSource {
 public:
  virtual void Connect(const PulldownVideoSourcePtr& source) = 0;
  // 1/1 (the initial value): guess it at activation.
  virtual void SetCodedFrameRate(qvvideo::Rational rate) = 0;
  // Coded frame rate from the field counts of the look-ahead pictures (null ones skipped).
  static qvvideo::Rational GuessCodedFrameRate(const std::deque<PulldownVideoUnitPtr>& units,
                                               qvvideo::Rational display_rate);
  static boost::intrusive_ptr<InverseTelecineFilter> CreateInstance();
};
using InverseTelecineFilterPtr = boost::intrusive_ptr<InverseTelecineFilter>;

}  // namespace qvmpeg
