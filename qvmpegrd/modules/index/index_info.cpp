// Index points and the builders that make them from the clock getters of a scan.
#include "qvmpegrd/index_info.h"

#include <algorithm>

#include "platform/strings.h"
#include "qverror/exceptions.h"
#include "qvmpegrd/indexer_base.h"

namespace qvmpegrd {
namespace detail {

namespace {
const char kModule[] = "qvmpegrd\\modules\\index_info.cpp";

// A stream clock's distance from the file's first clock. Past a wrap of the 33-bit clock the
// raw value starts again near 0: it is counted on from the turn, not back to before the start.
int64_t SinceBase(int64_t clock, int64_t base) {
  constexpr int64_t kClockWrap = (int64_t{1} << 33) * 300;
  const int64_t d = clock - base;
  return d < -kClockWrap / 2 ? d + kClockWrap : d;
}
}  // namespace

int64_t IndexInfo::GetClock(const qvmpeg::CID& cid) const {
  auto it = clocks_.find(cid);
  if (it == clocks_.end() || !(it->first == cid)) {
    const std::string text = cid.ToString();
    throw qverror::InvalidParameterException(
        "CID", text,
        platform::Format("[IndexInfoBase::GetClock] The requested CID: %s is not found",
                         text.c_str()),
        kModule, __LINE__);
  }
  return it->second;
}

int64_t IndexInfo::GetAverageClock() const {
  int64_t sum = 0, n = 0;
  for (const auto& [cid, clock] : clocks_) {
    if (clock == kUnsetClock) continue;
    sum += clock;
    ++n;
  }
  return n == 0 ? 0 : sum / n;
}

int64_t IndexInfo::GetMaxClock() const {
  int64_t m = 0;
  for (const auto& [cid, clock] : clocks_) m = std::max(m, clock);
  return m;
}

int64_t IndexInfo::GetMinClock() const {
  int64_t m = INT64_MAX;
  for (const auto& [cid, clock] : clocks_)
    if (clock != kUnsetClock) m = std::min(m, clock);
  return m;
}

namespace {

bool IsActive(const ClockGetterPtr& getter) {
  return getter && getter->GetActivationState() == 1;
}

// Every active getter that shows a clock must have run a whole span past it.
bool HaveEnoughDuration(IndexerBase::Streams& streams) {
  for (auto& s : streams) {
    if (!IsActive(s.clock_getter) || s.clock_getter->GetStartClock() == -1) continue;
    if (!s.clock_getter->HasEnoughDuration()) return false;
  }
  return true;
}

}  // namespace

IndexInfoPtr FirstPSIndex::GetClock(IndexerBase::Streams& streams) {
  int64_t base = INT64_MAX;
  for (auto& s : streams) {
    const int64_t b = s.clock_getter ? s.clock_getter->GetBaseClock() : -1;
    // The getters read to the end of the file without finding the stream's first clock.
    if (b == -1)
      throw qverror::StreamTooShortException(
          platform::Format("[FirstPSIndex::GetClock] The stream does not have clock CID: %s",
                           s.cid.ToString().c_str()),
          kModule, __LINE__);
    base = std::min(base, b);
  }
  IndexInfo::ClockMap clocks;
  for (auto& s : streams) clocks[s.cid] = SinceBase(s.clock_getter->GetStartClock(), base);
  return IndexInfoPtr(new IndexInfo(std::move(clocks), base, 0));
}

IndexInfoPtr MakeIndexInfo(int64_t position, int64_t base, IndexerBase::Streams& streams) {
  bool has_clock = false, missing = false;
  IndexInfo::ClockMap clocks;
  for (auto& s : streams) {
    if (!IsActive(s.clock_getter)) {
      clocks[s.cid] = kUnsetClock;
      missing = true;
      continue;
    }
    const int64_t start = s.clock_getter->GetStartClock();
    if (start == -2) return IndexInfoPtr();
    if (start == -1) {
      clocks[s.cid] = kUnsetClock;
      missing = true;
    } else {
      clocks[s.cid] = SinceBase(start, base);
      has_clock = true;
    }
  }
  if (!has_clock) return IndexInfoPtr();
  if (missing && !HaveEnoughDuration(streams)) return IndexInfoPtr();
  return IndexInfoPtr(new IndexInfo(std::move(clocks), base, position));
}

IndexInfoPtr MakeUnitClockInfo(int64_t position, int64_t base, IndexerBase::Streams& streams) {
  bool has_clock = false;
  IndexInfo::ClockMap clocks;
  for (auto& s : streams) {
    const int64_t clock = IsActive(s.clock_getter) ? s.clock_getter->GetUnitClock() : -1;
    clocks[s.cid] = clock < 0 ? kUnsetClock : SinceBase(clock, base);
    has_clock = has_clock || clock >= 0;
  }
  return has_clock ? IndexInfoPtr(new IndexInfo(std::move(clocks), base, position))
                   : IndexInfoPtr();
}

IndexInfoPtr MakeZeroIndexInfo(IndexerBase::Streams& streams) {
  IndexInfo::ClockMap clocks;
  for (auto& s : streams) clocks[s.cid] = 0;
  return IndexInfoPtr(new IndexInfo(std::move(clocks), 0, 0));
}

IndexInfoPtr MakeBitrateIndexInfo(int64_t position, int64_t bitrate, IndexerBase::Streams& streams,
                                  bool use_clocks) {
  // The rate is checked at Start; a zero here would be a programming error, not a stream's.
  const int64_t t = bitrate > 0 ? position * 216000000 / bitrate : 0;
  IndexInfo::ClockMap clocks;
  if (!use_clocks) {
    for (auto& s : streams) clocks[s.cid] = t;
    return IndexInfoPtr(new IndexInfo(std::move(clocks), 0, position));
  }
  int64_t m = INT64_MAX;
  bool any = false;
  for (auto& s : streams) {
    if (!IsActive(s.clock_getter)) continue;
    const int64_t start = s.clock_getter->GetStartClock();
    if (start == -1) continue;
    m = std::min(m, start);
    any = true;
  }
  if (!any) return IndexInfoPtr();
  bool missing = false;
  for (auto& s : streams) {
    const int64_t start = IsActive(s.clock_getter) ? s.clock_getter->GetStartClock() : -1;
    if (start != -1) {
      clocks[s.cid] = start + t - m;
    } else {
      clocks[s.cid] = kUnsetClock;
      missing = true;
    }
  }
  if (missing && !HaveEnoughDuration(streams)) return IndexInfoPtr();
  return IndexInfoPtr(new IndexInfo(std::move(clocks), m, position));
}

}  // namespace detail
}  // namespace qvmpegrd
