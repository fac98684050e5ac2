// Groups H.264 NAL units into coded pictures (frames or single fields) in decoding order, with
// their slice headers, the active parameter sets and the picture order count.
#pragma once

#include <boost/intrusive_ptr.hpp>
#include <cstdint>

#include "qvh264/nal.h"
#include "qvh264/parameter_sets.h"
#include "qvstream/media_source.h"

namespace qvh264 {

class H264VideoParserUnit : public virtual qvstream::MediaUnit {
 public:
  virtual int32_t GetPicOrderCnt() const = 0;
  virtual uint32_t GetFrameNum() const = 0;
  // 0 frame, 1 bottom field, 2 top field.
  virtual int GetPictureStructure() const = 0;
  virtual bool IsIdr() const = 0;
  virtual uint32_t GetIdrPicId() const = 0;
  virtual int GetSliceCount() const = 0;
  virtual SliceNalUnitPtr GetSlice(int index) const = 0;
  virtual int GetNalUnitCount() const = 0;
  virtual NalUnitPtr GetNalUnit(int index) const = 0;
};
using H264VideoParserUnitPtr = boost::intrusive_ptr<H264VideoParserUnit>;

// The unit as a picture, or null when it is empty or of another kind.
H264VideoParserUnitPtr CastToH264VideoParserUnit(
    const boost::intrusive_ptr<qvstream::MediaUnit>& unit);

class H264VideoParser : public virtual qvstream::MediaSource {
 public:
  virtual void Connect(const NalSourcePtr& source) = 0;
  // From the active sequence parameter set; qverror::LogicException before there is one.
  virtual uint32_t GetTimeScale() = 0;
  virtual uint32_t GetNumUnitsInTick() = 0;
  // Padded size of the first NAL unit of the next picture (of the last one after the end).
  virtual int GetCurrentNalPaddedSize() = 0;

  H264VideoParserUnitPtr NextTypedUnit() { return PullAs<H264VideoParserUnit>(); }
  static boost::intrusive_ptr<H264VideoParser> CreateInstance();
};
using H264VideoParserPtr = boost::intrusive_ptr<H264VideoParser>;

}  // namespace qvh264
