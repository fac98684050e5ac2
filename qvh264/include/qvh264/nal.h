// H.264 NAL units as cut from an Annex B byte stream: the start code is gone and the
// emulation-prevention bytes are removed, so a unit's bytes are the header byte and the RBSP.
#pragma once

#include <boost/intrusive_ptr.hpp>
#include <cstdint>

#include "qvstream/media_source.h"
#include "qvstream/media_unit.h"

namespace qvh264 {

class NalUnit : public qvstream::ContinuousBufferUnit {
 public:
  virtual int GetNalRefIdc() const = 0;
  virtual int GetNalUnitType() const = 0;
  // Bytes cut from the stream plus 8: what a decoder needs with its padding.
  virtual int GetPaddedSize() const = 0;
};
using NalUnitPtr = boost::intrusive_ptr<NalUnit>;

class NalSource : public virtual qvstream::ContinuousBufferSource {
 public:
  // Null at the end and for a unit of another kind.
  NalUnitPtr NextTypedUnit() { return PullAs<NalUnit>(); }
};
using NalSourcePtr = boost::intrusive_ptr<NalSource>;

class ByteStreamParser : public virtual NalSource {
 public:
  virtual void Connect(const boost::intrusive_ptr<qvstream::ContinuousBufferSource>& source) = 0;
  static boost::intrusive_ptr<ByteStreamParser> CreateInstance();
};
using ByteStreamParserPtr = boost::intrusive_ptr<ByteStreamParser>;

namespace detail {

// A NAL unit that owns its bytes.
class ByteStreamNalUnit : public NalUnit {
 public:
  explicit ByteStreamNalUnit(uint32_t size)
      : buffer_(new uint8_t[size ? size : 1]), size_(size), padded_size_(size + 8) {}
  ~ByteStreamNalUnit() override { delete[] buffer_; }
  ByteStreamNalUnit(const ByteStreamNalUnit&) = delete;
  ByteStreamNalUnit& operator=(const ByteStreamNalUnit&) = delete;

  uint8_t* GetBuffer() const override { return buffer_; }
  uint32_t GetSize() const override { return size_; }
  int GetNalRefIdc() const override { return size_ ? (buffer_[0] >> 5) & 3 : 0; }
  int GetNalUnitType() const override { return size_ ? buffer_[0] & 0x1F : 0; }
  int GetPaddedSize() const override { return static_cast<int>(padded_size_); }
  uint8_t* GetWritableBuffer() { return buffer_; }
  // Drops every emulation_prevention_three_byte in place.
  void RemoveEmulationPrevention();

 private:
  uint8_t* buffer_;
  uint32_t size_;
  uint32_t padded_size_;
};

}  // namespace detail
}  // namespace qvh264
