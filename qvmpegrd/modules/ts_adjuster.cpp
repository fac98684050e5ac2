// Cross-stream timestamp reconciler. Each stream has two clocks: where its next unit should
// start if the stream is continuous, and where that unit lands on the output timeline. A
// unit within 200 ms of the expected time is stamped and both clocks advance by its
// duration, so jitter never reaches the output. A jump makes the reconciler read every other
// stream ahead to its own jump, then decide: a gap in one stream (its output clock skips too)
// or a discontinuity of the whole source (all output clocks shift by one common amount).
#include "qvmpegrd/ts_adjuster.h"

#include <algorithm>
#include <cstdio>

#include "qverror/exceptions.h"

namespace qvmpegrd {
namespace detail {
namespace {
const char kModule[] = "qvmpegrd\\modules\\ts_adjuster";
using UnitPtr = boost::intrusive_ptr<qvmpeg::MpegElmUnit>;
}  // namespace

struct TSAdjuster::Record {
  qvmpeg::CID cid;
  StreamTSAdjuster* adjuster = nullptr;  // not counted: the adjuster holds us
  std::deque<UnitPtr> pending;           // pulled, not stamped; null = source ended
  std::deque<UnitPtr> ready;             // stamped, waiting for this stream's pulls
  int64_t expected = 0;
  int64_t output = 0;
  bool active = false;
};

TSAdjuster::TSAdjuster() = default;
TSAdjuster::~TSAdjuster() = default;
boost::intrusive_ptr<TSAdjuster> TSAdjuster::CreateInstance() {
  return new TSAdjuster();
}

TSAdjuster::Record* TSAdjuster::Find(const qvmpeg::CID& cid) {
  for (auto& r : streams_)
    if (r->cid == cid) return r.get();
  return nullptr;
}

bool TSAdjuster::RegisterStream(StreamTSAdjuster* adjuster) {
  std::lock_guard<std::recursive_mutex> lock(mutex_);
  if (!adjuster) return false;
  const qvmpeg::CID cid = adjuster->GetCID();
  if (Find(cid)) return false;
  auto r = std::make_unique<Record>();
  r->cid = cid;
  r->adjuster = adjuster;
  streams_.push_back(std::move(r));
  return true;
}

void TSAdjuster::ForgetAdjuster(StreamTSAdjuster* adjuster) {
  std::lock_guard<std::recursive_mutex> lock(mutex_);
  for (auto& r : streams_)
    if (r->adjuster == adjuster) r->adjuster = nullptr;
}

UnitPtr TSAdjuster::PullSource(Record& r) {
  UnitPtr u;
  if (r.adjuster) r.adjuster->PullSourceUnit(u);
  return u;
}

bool TSAdjuster::SetStreamActive(const qvmpeg::CID& cid, bool active) {
  std::lock_guard<std::recursive_mutex> lock(mutex_);
  Record* r = Find(cid);
  if (!r) return false;
  r->active = active;
  r->pending.clear();
  r->ready.clear();
  if (active) {
    UnitPtr u = PullSource(*r);
    r->expected = u ? GetUnitTime(*u) : 0;
    r->pending.push_back(u);
  }
  return true;
}

void TSAdjuster::Activate() {
  std::lock_guard<std::recursive_mutex> lock(mutex_);
  if (streams_.empty())
    throw qverror::LogicException("[TSAdjuster::Activate] No streams have been connected", kModule,
                                  __LINE__);
  for (auto& r : streams_) {
    r->pending.clear();
    r->ready.clear();
    r->expected = 0;
    r->output = 0;
  }
}

// Stamps the front of the pending queue with the output time; the queue changes only once
// the adjusted unit and its duration are known, so a failure leaves the unit pending.
UnitPtr TSAdjuster::Stamp(Record& r) {
  if (!r.adjuster) return {};
  UnitPtr a = r.adjuster->CreateAdjustedUnit(r.pending.front(), r.output);
  const int64_t d = a ? r.adjuster->GetUnitDuration(a) : 0;
  r.pending.pop_front();
  r.output += d;
  r.expected += d;
  return a;
}

UnitPtr TSAdjuster::PullAdjustedUnit(const qvmpeg::CID& cid) {
  std::lock_guard<std::recursive_mutex> lock(mutex_);
  const int64_t e = tolerance_;
  for (;;) {
    Record* s = Find(cid);
    if (!s) return {};
    if (!s->ready.empty()) {
      UnitPtr u = s->ready.front();
      s->ready.pop_front();
      return u;
    }
    if (!s->active) return {};
    if (s->pending.empty()) s->pending.push_back(PullSource(*s));
    UnitPtr u = s->pending.front();
    if (!u) {
      s->pending.pop_front();
      s->output = 0;
      s->active = false;
      return {};
    }
    const int64_t ts = GetUnitTime(*u);
    if (s->expected - e < ts && ts < s->expected + e) return Stamp(*s);

    // S jumped: drain every other stream up to its own jump or end.
    int64_t latest_end = s->expected;
    int64_t earliest_jump = ts;
    for (auto& rp : streams_) {
      Record& r = *rp;
      if (!r.active) {
        latest_end = std::max(latest_end, r.expected);
        continue;
      }
      for (;;) {
        if (r.pending.empty()) r.pending.push_back(PullSource(r));
        UnitPtr v = r.pending.front();
        if (!v) {
          latest_end = std::max(latest_end, r.expected);
          r.active = false;
          r.pending.pop_front();
          r.ready.push_back(UnitPtr());
          r.output = 0;
          break;
        }
        const int64_t t = GetUnitTime(*v);
        if (t < r.expected - e || t > r.expected + e) {
          latest_end = std::max(latest_end, r.expected);
          earliest_jump = std::min(earliest_jump, t);
          break;
        }
        // Only while S's jump unit is still waiting: at exactly the tolerance S's own drain
        // takes that unit as continuous, and S is no gap against itself.
        const bool s_waits = &r != s && !s->pending.empty() && s->pending.front() == u;
        if (s_waits && s->expected < ts && ts < t) {
          // R has continuous data past S's new time: the jump is a gap in S alone.
          if (!s->adjuster) return {};
          const int64_t out = s->output + (ts - s->expected);
          UnitPtr a = s->adjuster->CreateAdjustedUnit(u, out);
          const int64_t d = a ? s->adjuster->GetUnitDuration(a) : 0;
          s->pending.pop_front();
          s->output = out + d;
          s->expected = ts + d;
          return a;
        }
        if (t > s->expected + kMaxReadAhead) {
          char text[320];
          std::snprintf(text, sizeof text,
                        "There is at least a 1 minute gap in time stamp values between a jump in "
                        "one stream (CID=0x%04X, 0x%02X, 0x%02X) and a corresponding jump in "
                        "another stream (CID=0x%04X, 0x%02X, 0x%02X).",
                        s->cid.GetPID(), s->cid.GetStreamId(), s->cid.GetSubStreamId(),
                        r.cid.GetPID(), r.cid.GetStreamId(), r.cid.GetSubStreamId());
          throw qverror::InvalidStreamException(text, kModule, __LINE__);
        }
        r.ready.push_back(Stamp(r));
      }
    }

    // Streams that jumped forward into the others' continuous time have gaps.
    bool changed = false, s_changed = false;
    for (auto& rp : streams_) {
      Record& r = *rp;
      if (!r.active || r.pending.empty() || !r.pending.front()) continue;
      const int64_t t = GetUnitTime(*r.pending.front());
      if (t > r.expected && (t < latest_end || r.expected > earliest_jump)) {
        r.output += t - r.expected;
        r.expected = t;
        changed = true;
        if (&r == s) s_changed = true;
      }
    }
    if (changed && !s_changed) continue;  // others re-synchronised: look at S again
    if (!changed) {
      // The whole source jumped: every output clock moves by one common amount, the smallest
      // jump of all streams, so the streams keep their offsets to one another and the one
      // that jumped least goes on seamlessly; a stream that jumped further lacks that much.
      // Measuring the jump per stream keeps a stream timed by decoding times (video) from
      // landing one picture late behind one timed by presentation times.
      bool any = false;
      int64_t least = 0;
      for (auto& rp : streams_) {
        Record& r = *rp;
        if (!r.active || r.pending.empty() || !r.pending.front()) continue;
        const int64_t j = GetUnitTime(*r.pending.front()) - r.expected;
        if (!any || j < least) least = j;
        any = true;
      }
      for (auto& rp : streams_) {
        Record& r = *rp;
        if (!r.active || r.pending.empty() || !r.pending.front()) continue;
        const int64_t t = GetUnitTime(*r.pending.front());
        if (t != r.expected) {
          r.output += (t - r.expected) - least;
          r.expected = t;
        }
      }
    }
    if (!s->ready.empty()) {
      UnitPtr a = s->ready.front();
      s->ready.pop_front();
      return a;
    }
    if (!s->pending.empty() && s->pending.front()) return Stamp(*s);
    s->output = 0;
    return {};
  }
}

}  // namespace detail
}  // namespace qvmpegrd
