// SMPTE time codes as units of the media library: numbers of hours, minutes, seconds and
// frames with the drop-frame flag, their frame numbers for each rate kind (29.97 counted with
// drop-frame numbering) and the packed BCD form.
#pragma once

#include <boost/intrusive_ptr.hpp>
#include <cstdint>

#include "qvstream/media_source.h"
#include "qvstream/media_unit.h"

namespace qvtimecode {

// Rate kinds: 1 = 24, 2 = 25, 3 = 30 (29.97 with drop-frame), 4 = 50 fields, 5 = 60 fields
// (59.94 counted like 60). Another kind throws std::logic_error "Invalid Param".
class TimeCode {
 public:
  static int64_t GetNumberOfFramesDrop(int kind, int hours, int minutes, int seconds, int frames,
                                       bool drop, bool second_field);
  static void GetTimeCode(int kind, int64_t number, bool drop, int* hours, int* minutes,
                          int* seconds, int* frames);
};

class TimeCodeUnit : public virtual qvstream::MediaUnit {
 public:
  virtual uint16_t GetHours() const = 0;
  virtual uint16_t GetMinutes() const = 0;
  virtual uint16_t GetSeconds() const = 0;
  virtual uint16_t GetFrames() const = 0;
  virtual bool IsDropFrame() const = 0;
  virtual bool IsSecondField() const = 0;
  // Bits 0-3 frame units, 4-5 frame tens, 6 drop flag, 8-11 second units, 12-14 second tens,
  // 16-19 minute units, 20-22 minute tens, 24-27 hour units, 28-29 hour tens.
  virtual uint32_t GetBcd() const = 0;

  static boost::intrusive_ptr<TimeCodeUnit> CreateInstance(uint16_t hours, uint16_t minutes,
                                                           uint16_t seconds, uint16_t frames,
                                                           bool drop);
};
using TimeCodeUnitPtr = boost::intrusive_ptr<TimeCodeUnit>;

// Sources that hand out time-code units.
class TimeCodeSource : public virtual qvstream::MediaSource {
 public:
  TimeCodeUnitPtr NextTypedUnit() { return PullAs<TimeCodeUnit>(); }
};

int64_t GetNumberOfFrames(int kind, int hours, int minutes, int seconds, int frames, bool drop,
                          bool second_field);
int64_t GetUnitNumberOfFrames(const TimeCodeUnit& unit, int kind, bool second_field);
void GetTimeCode(int kind, int64_t number, bool drop, int* hours, int* minutes, int* seconds,
                 int* frames);
// The BCD form of any four numbers.
uint32_t PackBcd(int hours, int minutes, int seconds, int frames, bool drop);

namespace detail {

class TimeCodeUnit : public qvtimecode::TimeCodeUnit {
 public:
  TimeCodeUnit(uint16_t h, uint16_t m, uint16_t s, uint16_t f, bool drop, bool second)
      : h_(h), m_(m), s_(s), f_(f), drop_(drop), second_(second) {}
  uint16_t GetHours() const override { return h_; }
  uint16_t GetMinutes() const override { return m_; }
  uint16_t GetSeconds() const override { return s_; }
  uint16_t GetFrames() const override { return f_; }
  bool IsDropFrame() const override { return drop_; }
  bool IsSecondField() const override { return second_; }
  uint32_t GetBcd() const override { return PackBcd(h_, m_, s_, f_, drop_); }

 private:
  uint16_t h_, m_, s_, f_;
  bool drop_, second_;
};

}  // namespace detail
}  // namespace qvtimecode
