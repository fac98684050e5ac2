// An index point: at a byte position of the file every indexed stream shows a clock. Entries
// are 27 MHz ticks relative to the point's base clock; kUnsetClock marks a stream that is
// indexed but showed no clock there. Points never change once made, so any thread may read them.
#pragma once

#include <boost/shared_ptr.hpp>
#include <cstdint>
#include <limits>
#include <map>

#include "qvmpeg/cid.h"

namespace qvmpegrd {

constexpr int64_t kUnsetClock = std::numeric_limits<int64_t>::min();

class IndexInfo {
 public:
  virtual int64_t GetPosition() const = 0;
  // Throws qverror::InvalidParameterException for a stream without entry.
  virtual int64_t GetClock(const qvmpeg::CID& cid) const = 0;
  virtual int64_t GetBaseClock() const = 0;
  // True when the whole point lies at or before the clock (clock >= GetMaxClock).
  virtual bool IsBefore(int64_t clock) const = 0;
  // Mean of the set entries, 0 when none is set.
  virtual int64_t GetAverageClock() const = 0;
  // Largest entry, never below 0.
  virtual int64_t GetMaxClock() const = 0;
  // Smallest set entry, INT64_MAX when none is set.
  virtual int64_t GetMinClock() const = 0;
  virtual ~IndexInfo() = default;
};
using IndexInfoPtr = boost::shared_ptr<IndexInfo>;

namespace detail {

class IndexInfo : public qvmpegrd::IndexInfo {
 public:
  using ClockMap = std::map<qvmpeg::CID, int64_t>;
  IndexInfo(ClockMap clocks, int64_t base_clock, int64_t position)
      : clocks_(std::move(clocks)), base_clock_(base_clock), position_(position) {}
  int64_t GetPosition() const override { return position_; }
  int64_t GetClock(const qvmpeg::CID& cid) const override;
  int64_t GetBaseClock() const override { return base_clock_; }
  bool IsBefore(int64_t clock) const override { return clock >= GetMaxClock(); }
  int64_t GetAverageClock() const override;
  int64_t GetMaxClock() const override;
  int64_t GetMinClock() const override;
  const ClockMap& GetClocks() const { return clocks_; }

 private:
  const ClockMap clocks_;
  const int64_t base_clock_;
  const int64_t position_;
};

}  // namespace detail
}  // namespace qvmpegrd
