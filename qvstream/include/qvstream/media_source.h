// Pull interfaces: a media source hands out units on demand; a null unit is end of stream.
#pragma once

#include <cstddef>
#include <cstdint>
#include <exception>
#include <typeinfo>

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
  // Produces units[filled], units[filled + 1], ... up to n, as NextUnit calls in a row would,
  // stopping after a null unit; filled counts the units done, also when a pull throws. A
  // source that can cut many units at once overrides it; the default calls NextUnit.
  virtual void NextUnits(boost::intrusive_ptr<MediaUnit>* units, size_t n, size_t& filled);

  // The only way a consumer pulls: serialised with the element's activation; an element that
  // is not active hands out null.
  boost::intrusive_ptr<MediaUnit>& GetNextUnit(boost::intrusive_ptr<MediaUnit>& unit);
  boost::intrusive_ptr<MediaUnit> GetNextUnit() {
    boost::intrusive_ptr<MediaUnit> u;
    GetNextUnit(u);
    return u;
  }
  // Up to n pulls in a row under one hold of the element mutex, exactly as n GetNextUnit calls
  // would make them, stopping after a null unit. Returns how many units were filled. When a
  // pull throws, the units before it are kept, the exception goes to error and the count
  // stops there: the caller hands those units on and rethrows where the failing pull stood.
  size_t GetNextUnits(boost::intrusive_ptr<MediaUnit>* units, size_t n, std::exception_ptr& error);

  // Typed pull helper for the derived interfaces: a unit of another type reads as null.
  // Byte streams are pulled in small units (one transport packet each), so the cast is kept
  // cheap: for one dynamic type the way from MediaUnit to U is always the same, and the last
  // one found is reused; the reference moves over instead of being counted up and down.
  template <class U>
  boost::intrusive_ptr<U> PullAs() {
    boost::intrusive_ptr<MediaUnit> u;
    GetNextUnit(u);
    MediaUnit* m = u.get();
    if (!m) return boost::intrusive_ptr<U>();
    thread_local const std::type_info* cached_type = nullptr;
    thread_local std::ptrdiff_t cached_delta = 0;
    const std::type_info* type = &typeid(*m);
    U* p;
    if (type == cached_type) {
      p = reinterpret_cast<U*>(reinterpret_cast<char*>(m) + cached_delta);
    } else {
      p = dynamic_cast<U*>(m);
      if (!p) return boost::intrusive_ptr<U>();
      cached_type = type;
      cached_delta = reinterpret_cast<char*>(p) - reinterpret_cast<char*>(m);
    }
    u.detach();
    return boost::intrusive_ptr<U>(p, false);
  }
};
using MediaSourcePtr = boost::intrusive_ptr<MediaSource>;

// A source of byte-stream units.
class ContinuousBufferSource : public virtual MediaSource {
 public:
  boost::intrusive_ptr<ContinuousBufferUnit> NextTypedUnit() {
    return PullAs<ContinuousBufferUnit>();
  }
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
