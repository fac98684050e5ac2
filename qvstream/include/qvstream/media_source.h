// Pull interfaces: a media source hands out units on demand; a null unit is end of stream.
#pragma once

#include <cstdint>

#include "qvstream/element.h"
#include "qvstream/media_unit.h"

namespace qvstream {

class MediaSource : public virtual Element {
 public:
  // False by default; true for sources that keep serving pulls after their end (file reader,
  // PCM interleaver) and for elements that forward their input's answer.
  virtual bool QueryCapability() { return false; }
  // Produces the next unit; null means end of stream.
  virtual void NextUnit(boost::intrusive_ptr<MediaUnit>& unit) = 0;

  // The only way a consumer pulls: serialised with the element's activation; an element that
  // is not active hands out null.
  boost::intrusive_ptr<MediaUnit>& GetNextUnit(boost::intrusive_ptr<MediaUnit>& unit);
  boost::intrusive_ptr<MediaUnit> GetNextUnit() {
    boost::intrusive_ptr<MediaUnit> u;
    GetNextUnit(u);
    return u;
  }

  // Typed pull helper for the derived interfaces: a unit of another type reads as null.
  template <class U>
  boost::intrusive_ptr<U> PullAs() {
    boost::intrusive_ptr<MediaUnit> u;
    GetNextUnit(u);
    return boost::intrusive_ptr<U>(dynamic_cast<U*>(u.get()));
  }
};
using MediaSourcePtr = boost::intrusive_ptr<MediaSource>;

// A source of byte-stream units.
class ContinuousBufferSource : public virtual MediaSource {
 public:
  boost::intrusive_ptr<ContinuousBufferUnit> NextTypedUnit() { return PullAs<ContinuousBufferUnit>(); }
};
using ContinuousBufferSourcePtr = boost::intrusive_ptr<ContinuousBufferSource>;

// Seek origins. Not the C library order: 0 is not "from the start".
enum SeekOrigin : int32_t { kSeekCurrent = 0, kSeekEnd = 1, kSeekBegin = 2 };

class SeekableCBSource : public ContinuousBufferSource {
 public:
  // Returns the new position; the next unit starts there.
  virtual uint64_t Seek(int32_t origin, int64_t offset) = 0;
  virtual uint64_t GetSize() = 0;
};
using SeekableCBSourcePtr = boost::intrusive_ptr<SeekableCBSource>;

}  // namespace qvstream
