// Units: reference-counted pieces of media handed out by sources.
#pragma once

#include <cstdint>

#include "qvstream/object.h"

namespace qvstream {

class MediaUnit : public virtual Object {};
using MediaUnitPtr = boost::intrusive_ptr<MediaUnit>;

// A unit holding a run of bytes.
class ContinuousBufferUnit : public virtual MediaUnit {
 public:
  virtual uint8_t* GetBuffer() const = 0;  // first valid byte
  virtual uint32_t GetSize() const = 0;    // valid bytes
};
using ContinuousBufferUnitPtr = boost::intrusive_ptr<ContinuousBufferUnit>;

namespace detail {

// A byte unit in its own page-aligned block, so unbuffered reads can fill it directly.
class StreamUnit : public ContinuousBufferUnit {
 public:
  explicit StreamUnit(uint32_t size);  // throws std::bad_alloc
  ~StreamUnit() override;
  StreamUnit(const StreamUnit&) = delete;
  StreamUnit& operator=(const StreamUnit&) = delete;

  uint8_t* GetBuffer() const override { return block_ + offset_; }
  uint32_t GetSize() const override { return length_ - offset_; }
  uint8_t* GetBlock() const { return block_; }
  uint32_t GetTotalLength() const { return length_; }
  uint32_t GetDataOffset() const { return offset_; }
  void SetDataOffset(uint32_t offset) { offset_ = offset; }
  // Shrinks in place; growing moves the valid bytes to the start of a new block.
  void SetValidSize(uint32_t n);

 private:
  uint8_t* block_ = nullptr;
  uint32_t length_ = 0;
  uint32_t offset_ = 0;
  uint32_t capacity_ = 0;  // bytes the block really holds (whole pages)
};

}  // namespace detail
}  // namespace qvstream
