/*
 * Checks the pull and activation rules that elements share, using small fake sources whose
 * counters and switches show which calls got through. The fakes override Activate, Inactivate and
 * NextUnit, while the tests call the Safe and Get wrappers around them, so it is the wrappers'
 * state handling, error handling and locking that is tested. A source has to be activated before
 * it gives units; an inactive one reads as ended. One further test covers how a stream unit's
 * block grows.
 */
#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>
#include <exception>
#include <stdexcept>
#include <thread>
#include <vector>

#include "qvstream/media_source.h"

namespace {
using namespace qvstream;

struct ByteUnit : ContinuousBufferUnit {
  uint8_t b = 0;
  uint8_t* GetBuffer() const override { return const_cast<uint8_t*>(&b); }
  uint32_t GetSize() const override { return 1; }
};
// Not a ContinuousBufferUnit, so a typed pull cannot deliver it.
struct OtherUnit : MediaUnit {};

struct Counter : ContinuousBufferSource {
  int activations = 0, inactivations = 0, fail_activate = 0;
  bool throw_inactivate = false, other = false;
  void GetSources(std::vector<ElementPtr>&) override {}
  void Activate() override {
    ++activations;
    // fail_activate is the number of attempts still to fail. Attempts are counted before the
    // throw, so failed ones show in activations as well.
    if (fail_activate-- > 0) throw std::runtime_error("activate failed");
  }
  void Inactivate() override {
    ++inactivations;
    if (throw_inactivate) throw std::runtime_error("inactivate failed");
  }
  void NextUnit(MediaUnitPtr& u) override {
    if (other)
      u = new OtherUnit;
    else
      u = new ByteUnit;
  }
};
}  // namespace

TEST(Element, PullsOnlyWhileActiveAndActivatesOnce) {
  Ptr<Counter> c(new Counter);
  EXPECT_FALSE(c->GetNextUnit());
  c->SafeInactivate();  // never activated: nothing happens
  EXPECT_EQ(c->inactivations, 0);
  c->SafeActivate();
  c->SafeActivate();
  EXPECT_EQ(c->activations, 1);
  EXPECT_TRUE(c->IsActive());
  EXPECT_TRUE(c->NextTypedUnit());
  c->other = true;
  EXPECT_FALSE(c->NextTypedUnit());  // a unit of another type reads as end of stream
  c->throw_inactivate = true;
  // The exception is swallowed and the element still ends up inactive.
  EXPECT_NO_THROW(c->SafeInactivate());
  EXPECT_FALSE(c->IsActive());
  EXPECT_FALSE(c->GetNextUnit());
}

TEST(Element, FailedActivationCanBeRetried) {
  Ptr<Counter> c(new Counter);
  c->fail_activate = 1;
  EXPECT_THROW(c->SafeActivate(), std::runtime_error);
  EXPECT_FALSE(c->IsActive());
  c->SafeActivate();
  // One failed and one successful attempt: the failure did not leave the element marked active, or
  // the second call would have been skipped.
  EXPECT_EQ(c->activations, 2);
  EXPECT_TRUE(c->IsActive());
}

TEST(StreamUnit, GrowingKeepsValidBytesAndResetsOffset) {
  Ptr<detail::StreamUnit> u(new detail::StreamUnit(16));
  EXPECT_EQ(reinterpret_cast<uintptr_t>(u->GetBlock()) % 4096, 0u);
  for (int i = 0; i < 16; ++i) u->GetBlock()[i] = static_cast<uint8_t>(i);
  u->SetDataOffset(4);
  // With offset 4, 12 of the 16 bytes are valid. Shrinking to 8 stays in the same block and sets
  // the end to 4 + 8 = 12, so the first valid byte is still 4.
  u->SetValidSize(8);
  EXPECT_EQ(u->GetSize(), 8u);
  EXPECT_EQ(u->GetBuffer()[0], 4);
  // 100 exceeds the 8 valid bytes, so a new block is taken and just those bytes, values 4 to 11,
  // move to its front.
  u->SetValidSize(100);
  EXPECT_EQ(u->GetDataOffset(), 0u);
  EXPECT_EQ(u->GetSize(), 100u);
  for (int i = 0; i < 8; ++i) EXPECT_EQ(u->GetBuffer()[i], 4 + i);
}

namespace {
// Hands out `limit` units, then null; throws instead at pull number `throw_at` (1-based).
struct Scripted : MediaSource {
  int pulls = 0, limit = 0, throw_at = 0;
  void GetSources(std::vector<ElementPtr>&) override {}
  void Activate() override {}
  void Inactivate() override {}
  void NextUnit(MediaUnitPtr& u) override {
    u.reset();
    // pulls is raised before the comparison, so a throw_at of 0 never matches.
    if (++pulls == throw_at) throw std::runtime_error("pull failed");
    if (pulls <= limit) u = new ByteUnit;
  }
};
}  // namespace

TEST(Element, RunOfPullsActsAsSinglePulls) {
  // filled counts the closing null as well: with limit 2 and 8 asked, two units and the null make
  // 3. A pull that throws is not counted, so throw_at 3 leaves 2.
  struct Case {
    const char* name;
    bool active;
    int limit, throw_at;
    size_t asked, filled;
    bool last_null, error;
  } cases[] = {
      {"all asked", true, 10, 0, 4, 4, false, false},
      {"stops after the end", true, 2, 0, 8, 3, true, false},
      {"keeps units before a throw", true, 10, 3, 8, 2, false, true},
      {"throw at once", true, 10, 1, 8, 0, false, true},
      {"inactive reads as the end", false, 10, 0, 8, 1, true, false},
      {"nothing asked", true, 10, 0, 0, 0, false, false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    Ptr<Scripted> s(new Scripted);
    s->limit = c.limit;
    s->throw_at = c.throw_at;
    if (c.active) s->SafeActivate();
    MediaUnitPtr units[8];
    for (auto& u : units) u = new ByteUnit;  // stale values must not survive
    std::exception_ptr error;
    const size_t n = s->GetNextUnits(units, c.asked, error);
    ASSERT_EQ(n, c.filled);
    EXPECT_EQ(static_cast<bool>(error), c.error);
    // Only the last filled entry may be null, because the run stops there.
    for (size_t i = 0; i + 1 < n; ++i) EXPECT_TRUE(units[i]) << i;
    if (n > 0) {
      EXPECT_EQ(!units[n - 1], c.last_null);
    }
    if (c.error) {
      EXPECT_THROW(std::rethrow_exception(error), std::runtime_error);
      // The failed pull was the last one made: the next starts after it.
      EXPECT_TRUE(s->GetNextUnit());
      // With throw_at 3 the run made 3 pulls, so the single pull above is number 4; a run that had
      // gone on after the error would show more.
      EXPECT_EQ(s->pulls, c.throw_at + 1);
    }
  }
}

TEST(Element, ElementLockExcludesAndWakesWaiters) {
  // Pulls of one element from many threads run one at a time; waiters that sleep are woken.
  struct Slow : MediaSource {
    // Plain integers on purpose of the check: only the element's lock protects them. Overlapping
    // pulls could push most above 1 or lose counts from the 4 * 20000 = 80000 expected.
    int inside = 0, most = 0;
    long pulls = 0;
    void GetSources(std::vector<ElementPtr>&) override {}
    void Activate() override {}
    void Inactivate() override {}
    void NextUnit(MediaUnitPtr& u) override {
      most = std::max(most, ++inside);
      // Sleeping inside the pull holds the lock long enough for the other threads to pile up
      // behind it.
      if (++pulls % 1000 == 0) std::this_thread::sleep_for(std::chrono::microseconds(50));
      --inside;
      u.reset();
    }
  };
  Ptr<Slow> s(new Slow);
  s->SafeActivate();
  std::vector<std::thread> threads;
  for (int t = 0; t < 4; ++t)
    threads.emplace_back([&s] {
      for (int i = 0; i < 20000; ++i) s->GetNextUnit();
    });
  for (auto& t : threads) t.join();
  EXPECT_EQ(s->pulls, 80000);
  EXPECT_EQ(s->most, 1);
  s->SafeInactivate();
}
