// The parameter interfaces of the grid's other encoder kinds: H.264, D10 and FLV. The grid
// only carries their values, in declaration order, between controller and encoders; what
// each value means is the encoder's, so the getters are named by their place.
#pragma once

#include <boost/intrusive_ptr.hpp>
#include <cstdint>

#include "qvstream/object.h"

namespace qvh264 {

// 43 values; the 21st is a pair.
class H264EncoderParam : public virtual qvstream::Object {
 public:
  virtual int32_t GetValue1() const = 0;
  virtual int32_t GetValue2() const = 0;
  virtual int32_t GetValue3() const = 0;
  virtual int32_t GetValue4() const = 0;
  virtual int32_t GetValue5() const = 0;  // a flag: 0 or 1
  virtual int32_t GetValue6() const = 0;
  virtual int32_t GetValue7() const = 0;
  virtual int32_t GetValue8() const = 0;  // a flag: 0 or 1
  virtual int32_t GetValue9() const = 0;
  virtual int32_t GetValue10() const = 0;  // a flag: 0 or 1
  virtual int32_t GetValue11() const = 0;
  virtual int32_t GetValue12() const = 0;
  virtual int32_t GetValue13() const = 0;
  virtual int32_t GetValue14() const = 0;
  virtual int32_t GetValue15() const = 0;
  virtual int32_t GetValue16() const = 0;
  virtual int32_t GetValue17() const = 0;
  virtual int32_t GetValue18() const = 0;
  virtual int32_t GetValue19() const = 0;  // a flag: 0 or 1
  virtual int32_t GetValue20() const = 0;
  virtual void GetValue21(int32_t& first, int32_t& second) const = 0;
  virtual int32_t GetValue22() const = 0;  // a flag: 0 or 1
  virtual int32_t GetValue23() const = 0;
  virtual int32_t GetValue24() const = 0;
  virtual int32_t GetValue25() const = 0;
  virtual int32_t GetValue26() const = 0;  // a flag: 0 or 1
  virtual int32_t GetValue27() const = 0;
  virtual int32_t GetValue28() const = 0;  // a flag: 0 or 1
  virtual int32_t GetValue29() const = 0;  // a flag: 0 or 1
  virtual int32_t GetValue30() const = 0;  // a flag: 0 or 1
  virtual int32_t GetValue31() const = 0;
  virtual int32_t GetValue32() const = 0;
  virtual int32_t GetValue33() const = 0;  // a flag: 0 or 1
  virtual int32_t GetValue34() const = 0;  // a flag: 0 or 1
  virtual int32_t GetValue35() const = 0;  // a flag: 0 or 1
  virtual int32_t GetValue36() const = 0;  // a flag: 0 or 1
  virtual int32_t GetValue37() const = 0;  // a flag: 0 or 1
  virtual int32_t GetValue38() const = 0;
  virtual int32_t GetValue39() const = 0;  // a flag: 0 or 1
  virtual int32_t GetValue40() const = 0;  // a flag: 0 or 1
  virtual int32_t GetValue41() const = 0;
  virtual int32_t GetValue42() const = 0;
  virtual int32_t GetValue43() const = 0;
};
using H264EncoderParamPtr = boost::intrusive_ptr<H264EncoderParam>;

}  // namespace qvh264

namespace qvmpeg {

class D10VideoEncoderParam : public virtual qvstream::Object {
 public:
  virtual int32_t GetValue1() const = 0;
  virtual int32_t GetValue2() const = 0;
  virtual int32_t GetValue3() const = 0;
};
using D10VideoEncoderParamPtr = boost::intrusive_ptr<D10VideoEncoderParam>;

}  // namespace qvmpeg

namespace qvflash {

// The first value is also the split unit of the grid's segments.
class FLVEncoderParam2 : public virtual qvstream::Object {
 public:
  virtual int32_t GetValue1() const = 0;
  virtual int32_t GetValue2() const = 0;
};
using FLVEncoderParam2Ptr = boost::intrusive_ptr<FLVEncoderParam2>;

}  // namespace qvflash
