// H.264 decoding element: Annex B bytes in, packed 4:2:2 ("YUYV") pictures out in the order
// the decoder library gives them, with the size, frame rate, field structure and display
// aspect of the stream. Decoding runs in the outside H.264 decoder library.
#pragma once

#include <boost/intrusive_ptr.hpp>
#include <memory>
#include <string>

#include "qverror/exceptions.h"
#include "qvstream/media_source.h"
#include "qvutil/thread_throwable.h"
#include "qvvideo/picture_store.h"
#include "qvvideo/video.h"

namespace qvh264 {

class H264Decoder : public virtual qvvideo::VideoSource {
 public:
  virtual void Connect(const boost::intrusive_ptr<qvstream::ContinuousBufferSource>& source) = 0;
  virtual int32_t GetBitRate() = 0;
  virtual int32_t GetBufferSize() = 0;
  // 0 Baseline, 1 Main, 2 Extended, 3 High (from the first sequence parameter set).
  virtual int32_t GetProfile() = 0;
  virtual int32_t GetLevel() = 0;
  // Pictures the library had to conceal since the activation, and the number (from 0, in
  // output order) of the first of them; -1 when there was none.
  virtual int64_t GetDamagedCount() = 0;
  virtual int64_t GetFirstDamagedPicture() = 0;
  // Only the first pictures will be pulled (an analysis of the stream's start): the library
  // decodes them on the pulling thread alone. Before the activation.
  virtual void SetFirstPicturesOnly() = 0;
  // Pictures come out planar 4:2:0 as decoded (VideoUnit::kPlanar420's layout) instead of
  // packed, for a consumer that scales them field by field. Before the activation.
  virtual void SetPlanar420Output() = 0;
  // With planar 4:2:0 output, where the pictures are decoded: the store's planar 4:2:0 memory
  // where it has room (the units are then qvvideo::StoredPicture), else the decoder's own.
  // Before the activation.
  virtual void SetPictureStore(std::shared_ptr<qvvideo::PictureStore> store) = 0;
  // The stream's pictures are decoded as 8-bit 4:2:0 (from its first sequence parameter set),
  // the form SetPlanar420Output hands on as it is. After the activation.
  virtual bool DecodesEightBit420() = 0;
  // Loads the library; throws qverror::ModuleNotAvailableException when it cannot.
  static boost::intrusive_ptr<H264Decoder> CreateInstance(const std::string& library_path);
};
using H264DecoderPtr = boost::intrusive_ptr<H264Decoder>;

class H264DecodeException : public qverror::RuntimeException {
 public:
  using qverror::RuntimeException::RuntimeException;
  QVUTIL_THREAD_THROWABLE(H264DecodeException, qverror::RuntimeException)
};

namespace detail {

// The display aspect ratio of a picture of this size with this sample aspect ratio.
qvvideo::Rational DisplayAspectFromSar(int32_t width, int32_t height, int32_t sar_num,
                                       int32_t sar_den);
// Sample aspect ratio of aspect_ratio_idc (Table E-1), the extended pair for 255, else 1:1.
qvvideo::Rational SampleAspectFromIdc(int idc, uint16_t sar_width, uint16_t sar_height);

}  // namespace detail
}  // namespace qvh264
