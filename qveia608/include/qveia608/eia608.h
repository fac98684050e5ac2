// EIA-608 caption streams: one unit per video frame with one byte pair for each field, the
// padding pair 0x80 0x80 where a field has none. VobCCToEIA608Source reads the caption user
// data DVD-Video carries in the GOP-header pictures of coded-order video.
#pragma once

#include <boost/intrusive_ptr.hpp>
#include <cstdint>

#include "qvmpeg/mpeg_video.h"
#include "qvstream/media_source.h"
#include "qvstream/media_unit.h"

namespace qveia608 {

class EIA608Unit : public qvstream::MediaUnit {
 public:
  virtual uint8_t GetField1Byte1() const = 0;
  virtual uint8_t GetField1Byte2() const = 0;
  virtual uint8_t GetField2Byte1() const = 0;
  virtual uint8_t GetField2Byte2() const = 0;
  virtual boost::intrusive_ptr<qvstream::Object> GetInfo() const = 0;
};
using EIA608UnitPtr = boost::intrusive_ptr<EIA608Unit>;

class EIA608Source : public qvstream::MediaSource {
 public:
  virtual boost::intrusive_ptr<qvstream::Object> GetInfo() = 0;
  boost::intrusive_ptr<EIA608Unit> NextTypedUnit() { return PullAs<EIA608Unit>(); }
};
using EIA608SourcePtr = boost::intrusive_ptr<EIA608Source>;

class VobCCToEIA608Source : public EIA608Source {
 public:
  virtual void Connect(const boost::intrusive_ptr<qvmpeg::MpegVideoSource>& source) = 0;
  static boost::intrusive_ptr<VobCCToEIA608Source> CreateInstance();
};
using VobCCToEIA608SourcePtr = boost::intrusive_ptr<VobCCToEIA608Source>;

namespace detail {

// Starts as padding in both fields; the producers fill what they find.
class BasicEIA608Unit : public qveia608::EIA608Unit {
 public:
  uint8_t GetField1Byte1() const override { return bytes_[0]; }
  uint8_t GetField1Byte2() const override { return bytes_[1]; }
  uint8_t GetField2Byte1() const override { return bytes_[2]; }
  uint8_t GetField2Byte2() const override { return bytes_[3]; }
  boost::intrusive_ptr<qvstream::Object> GetInfo() const override { return nullptr; }
  void SetField1(uint8_t b1, uint8_t b2) {
    bytes_[0] = b1;
    bytes_[1] = b2;
  }
  void SetField2(uint8_t b1, uint8_t b2) {
    bytes_[2] = b1;
    bytes_[3] = b2;
  }

 private:
  uint8_t bytes_[4] = {0x80, 0x80, 0x80, 0x80};
};

}  // namespace detail
}  // namespace qveia608
