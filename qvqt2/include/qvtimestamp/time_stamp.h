// Time stamps of decoded frames: a start and an end in units of a time scale, made by the
// QuickTime import's decoders and read by its time-stamp elements.
#pragma once

#include <boost/intrusive_ptr.hpp>
#include <cstdint>

#include "qvstream/media_source.h"
#include "qvstream/media_unit.h"

namespace qvtimestamp {

class TimeStampUnit : public virtual qvstream::MediaUnit {
 public:
  virtual bool IsValid() const = 0;
  virtual int64_t GetStartTime() const = 0;
  virtual int64_t GetEndTime() const = 0;
  virtual int64_t GetTimeScale() const = 0;
  static boost::intrusive_ptr<TimeStampUnit> CreateInstance(int64_t start, int64_t end,
                                                            int64_t scale);
};
using TimeStampUnitPtr = boost::intrusive_ptr<TimeStampUnit>;

class TimeStampSource : public virtual qvstream::MediaSource {
 public:
  TimeStampUnitPtr NextTypedUnit() { return PullAs<TimeStampUnit>(); }
};
using TimeStampSourcePtr = boost::intrusive_ptr<TimeStampSource>;

namespace detail {

class TimeStampUnit : public qvtimestamp::TimeStampUnit {
 public:
  TimeStampUnit(int64_t start, int64_t end, int64_t scale)
      : start_(start), end_(end), scale_(scale) {}
  bool IsValid() const override { return valid_; }
  int64_t GetStartTime() const override { return start_; }
  int64_t GetEndTime() const override { return end_; }
  int64_t GetTimeScale() const override { return scale_; }

 private:
  int64_t start_, end_, scale_;
  bool valid_ = true;
};

}  // namespace detail

inline boost::intrusive_ptr<TimeStampUnit> TimeStampUnit::CreateInstance(int64_t start, int64_t end,
                                                                         int64_t scale) {
  return new detail::TimeStampUnit(start, end, scale);
}

}  // namespace qvtimestamp
