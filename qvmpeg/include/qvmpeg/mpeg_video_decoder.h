// MPEG-1/2 video decoding through the codec module: the decoder that emits display fields
// paired into frames, the pulldown decoder that keeps every coded picture whole with its field
// count and order, and the inverse telecine filter that brings the latter back to the coded rate.
#pragma once

#include <boost/intrusive_ptr.hpp>
#include <deque>
#include <memory>
#include <string>

#include "qvstream/media_source.h"
#include "qvvideo/video.h"

namespace qvmpeg {

// Memory for decoded frames from the decoder's user (a host's samples, say), so a frame is
// decoded where its consumer reads it instead of being copied there.
class PictureStore {
 public:
  virtual ~PictureStore() = default;
  // Room for one packed 4:2:2 frame of width x height: its first line, its bytes per line (at
  // least two per pixel) and a token for Release; null when the store has none for that size,
  // and the decoder then uses memory of its own.
  virtual void* Acquire(int32_t width, int32_t height, uint8_t** data, int32_t* stride) = 0;
  virtual void Release(void* token) = 0;
  // Whether the store's frames are planar 4:2:2 instead (kXqempegPlanar422's layout, an even
  // stride of at least the width rounded up to even); then the decoder's own buffers are too.
  virtual bool Planar() const { return false; }
  // Whether 4:2:0 pictures may be decoded straight into the store's memory instead, as planar
  // 4:2:0 (VideoUnit::kPlanar420's layout) and handed on in it; the frames the decoder makes up
  // itself (fields of two pictures, repeated fields, 4:2:2 pictures) are then planar 4:2:2 in
  // memory of its own.
  virtual bool Planar420() const { return false; }
  // Room for one planar 4:2:0 frame of width x height: its planes, their strides, the luma
  // plane's lines and a token for Release; null when the store has none.
  virtual void* Acquire420(int32_t /*width*/, int32_t /*height*/, uint8_t* /*planes*/[3],
                           int32_t /*strides*/[3], int32_t* /*lines*/) {
    return nullptr;
  }
  // One more holder of a token; each holder gives it back with Release.
  virtual void Retain(void* /*token*/) {}
};

// Bytes of a planar 4:2:2 frame: the luma plane, then two chroma planes of half the stride.
inline size_t Planar422Size(int32_t stride, int32_t height) {
  return (size_t(stride) + 2 * size_t(stride / 2)) * size_t(height);
}

// A decoded frame in a store's memory; the token stays the unit's until the unit is gone.
class StoredPicture {
 public:
  virtual const PictureStore* GetStore() const = 0;
  virtual void* GetStoreToken() const = 0;

 protected:
  ~StoredPicture() = default;
};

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
