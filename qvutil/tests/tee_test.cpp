#include "qvutil/tee.h"

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <functional>
#include <future>
#include <mutex>
#include <stdexcept>
#include <thread>
#include <vector>

#include "qverror/exceptions.h"
#include "qvutil/exception.h"

namespace {
using namespace std::chrono_literals;
using qvstream::ContinuousBufferSource;
using qvstream::ContinuousBufferUnit;
using qvstream::MediaUnitPtr;
using qvstream::Ptr;

struct NumberUnit : ContinuousBufferUnit {
  explicit NumberUnit(int n) : value(n) {}
  int value;
  uint8_t* GetBuffer() const override {
    return reinterpret_cast<uint8_t*>(const_cast<int*>(&value));
  }
  uint32_t GetSize() const override { return sizeof value; }
};

struct TestInfo : qvstream::Object {};
struct RichInfo : TestInfo {};

// A byte source that also describes its stream, like the elementary sources that get teed; a
// typed overload hands the info out as its richer class.
struct InfoSource : virtual ContinuousBufferSource {
  virtual void GetInfo(boost::intrusive_ptr<TestInfo>& info) = 0;
  void GetInfo(boost::intrusive_ptr<RichInfo>& info) {
    boost::intrusive_ptr<TestInfo> i;
    GetInfo(i);
    info.reset(dynamic_cast<RichInfo*>(i.get()));
  }
};

// Hands out `count` numbered units; `fail` (when set) runs instead of the pull number
// `fail_at`; an optional gate holds every pull (from pull number `gate_from` on) until it is
// opened.
struct NumberSource : InfoSource {
  int count = 0;
  int fail_at = -1;
  std::function<void()> fail;
  std::atomic<int> pulls{0};
  int next = 0;
  Ptr<TestInfo> info{new RichInfo};

  std::mutex gate_mutex;
  std::condition_variable gate_cv;
  bool gated = false, open = false;
  int gate_from = 0;
  std::atomic<int> waiting{0};

  void OpenGate() {
    std::lock_guard<std::mutex> l(gate_mutex);
    open = true;
    gate_cv.notify_all();
  }

  void GetSources(std::vector<qvstream::ElementPtr>&) override {}
  void Activate() override { next = 0; }
  void Inactivate() override {}
  void GetInfo(boost::intrusive_ptr<TestInfo>& i) override { i = info; }
  void NextUnit(MediaUnitPtr& u) override {
    if (++pulls > gate_from && gated) {
      std::unique_lock<std::mutex> l(gate_mutex);
      ++waiting;
      gate_cv.wait(l, [&] { return open; });
    }
    if (next == fail_at && fail) fail();
    if (next < count)
      u = new NumberUnit(next++);
    else
      u.reset();
  }
};

using ByteTee = qvutil::Tee<InfoSource, TestInfo>;
using ByteBranch = qvutil::TeeBranch<InfoSource, TestInfo>;

// Waits (bounded) until cond holds.
bool Eventually(const std::function<bool()>& cond) {
  const auto deadline = std::chrono::steady_clock::now() + 5s;
  while (!cond()) {
    if (std::chrono::steady_clock::now() > deadline) return false;
    std::this_thread::sleep_for(1ms);
  }
  return true;
}

int Value(const boost::intrusive_ptr<ContinuousBufferUnit>& u) {
  return dynamic_cast<NumberUnit&>(*u).value;
}

struct TeeFixture : ::testing::Test {
  Ptr<NumberSource> source{new NumberSource};
  Ptr<ByteTee> tee = ByteTee::CreateInstance();
  std::vector<Ptr<ByteBranch>> branches;

  void Build(int branch_count) {
    tee->Connect(source);
    for (int i = 0; i < branch_count; ++i) {
      branches.push_back(ByteBranch::CreateInstance());
      branches.back()->Connect(tee);
    }
  }
  void ActivateAll() {
    source->SafeActivate();
    tee->SafeActivate();
    for (auto& b : branches) b->SafeActivate();
  }
  void TearDown() override {
    source->OpenGate();
    for (auto& b : branches) b->SafeInactivate();
    tee->SafeInactivate();
    source->SafeInactivate();
  }
  // Pulls a branch to its end; returns the values and the unit pointers seen.
  static std::vector<ContinuousBufferUnit*> Drain(ByteBranch& b, std::vector<int>* values) {
    std::vector<ContinuousBufferUnit*> seen;
    while (auto u = b.NextTypedUnit()) {
      seen.push_back(u.get());
      if (values) values->push_back(Value(u));
    }
    return seen;
  }
};

TEST_F(TeeFixture, BranchesReceiveTheSameUnitsInOrderThenEndAtOnceOnRepeatedPulls) {
  source->count = 500;
  Build(3);
  ActivateAll();
  std::vector<std::vector<int>> values(3);
  std::vector<std::vector<ContinuousBufferUnit*>> seen(3);
  std::vector<std::thread> threads;
  // Units stay alive in the other branches' queues, so pointers are comparable.
  for (int i = 0; i < 3; ++i)
    threads.emplace_back([&, i] { seen[i] = Drain(*branches[i], &values[i]); });
  for (auto& t : threads) t.join();
  std::vector<int> expected(500);
  for (int i = 0; i < 500; ++i) expected[i] = i;
  for (int i = 0; i < 3; ++i) {
    EXPECT_EQ(values[i], expected) << "branch " << i;
    EXPECT_EQ(seen[i], seen[0]) << "branch " << i << " got other unit objects";
  }
  // A consumer that pulls again after the end gets null at once instead of waiting.
  auto again = std::async(std::launch::async, [&] { return branches[0]->NextTypedUnit(); });
  const auto status = again.wait_for(5s);
  EXPECT_EQ(status, std::future_status::ready) << "a pull after the end waits";
  if (status != std::future_status::ready) tee->SafeInactivate();  // let the waiter go
  EXPECT_FALSE(again.get());
  EXPECT_EQ(source->pulls.load(), 501);  // 500 units and the end, each pulled once
}

TEST_F(TeeFixture, IdleBranchKeepsEveryUnitWhileTheOtherReadsOn) {
  source->count = 20;
  Build(2);
  ActivateAll();
  std::vector<int> values;
  Drain(*branches[0], &values);
  EXPECT_EQ(values.size(), 20u);
  EXPECT_EQ(tee->QueuedCount(1), 21u);  // every unit plus the end marker
  std::vector<int> late;
  Drain(*branches[1], &late);
  EXPECT_EQ(late, values);
}

TEST_F(TeeFixture, InactivateDropsEveryQueuedUnit) {
  source->count = 5;
  Build(2);
  ActivateAll();
  Drain(*branches[0], nullptr);
  ASSERT_EQ(tee->QueuedCount(1), 6u);
  tee->SafeInactivate();
  EXPECT_EQ(tee->QueuedCount(1), 0u);
}

TEST_F(TeeFixture, TeeWithoutBranchesNeverPullsUntilOneIsAdded) {
  source->count = 3;
  Build(0);
  ActivateAll();
  std::this_thread::sleep_for(30ms);
  EXPECT_EQ(source->pulls.load(), 0);
  auto b = ByteBranch::CreateInstance();
  b->Connect(tee);
  b->SafeActivate();
  EXPECT_TRUE(Eventually([&] { return source->pulls.load() > 0; }));
  EXPECT_EQ(Value(b->NextTypedUnit()), 0);
  b->SafeInactivate();
}

TEST_F(TeeFixture, InactivateEndsAWaitingPullWithNull) {
  source->count = 5;
  source->gated = true;  // the worker is stuck in the upstream pull
  Build(1);
  ActivateAll();
  auto pull = std::async(std::launch::async, [&] { return branches[0]->NextTypedUnit(); });
  ASSERT_TRUE(Eventually([&] { return source->waiting.load() == 1; }));
  EXPECT_EQ(pull.wait_for(20ms), std::future_status::timeout);
  std::thread stopper([&] { tee->SafeInactivate(); });
  ASSERT_EQ(pull.wait_for(5s), std::future_status::ready);  // before the upstream returns
  EXPECT_FALSE(pull.get());
  source->OpenGate();
  stopper.join();
  // The unit that arrived after the stop is dropped, not left for the next run.
  EXPECT_EQ(tee->QueuedCount(0), 0u);
  EXPECT_FALSE(branches[0]->NextTypedUnit());
}

// The worker reads ahead a few units, not the whole stream, into a branch nobody pulls yet.
TEST_F(TeeFixture, ReadingAheadStopsAfterAFewUnits) {
  source->count = 1000;
  Build(1);
  ActivateAll();
  ASSERT_TRUE(Eventually([&] { return source->pulls.load() > 0; }));
  std::this_thread::sleep_for(50ms);
  EXPECT_LE(source->pulls.load(), 8);
  EXPECT_LE(tee->QueuedCount(0), 8u);
  std::vector<int> values;
  Drain(*branches[0], &values);
  EXPECT_EQ(values.size(), 1000u);
}

// Fewer units than a batch, then the upstream holds: the branch still gets them, and a stop
// ends its next pull at once.
TEST_F(TeeFixture, AUnitBeforeAHeldUpstreamArrivesAndAStopEndsTheWait) {
  source->count = 5;
  source->gated = true;
  source->gate_from = 1;  // the second pull waits
  Build(2);
  ActivateAll();
  for (auto& b : branches) {
    auto first = std::async(std::launch::async, [&] { return b->NextTypedUnit(); });
    ASSERT_EQ(first.wait_for(5s), std::future_status::ready) << "the unit before the hold waits";
    EXPECT_EQ(Value(first.get()), 0);
  }
  auto pull = std::async(std::launch::async, [&] { return branches[0]->NextTypedUnit(); });
  EXPECT_EQ(pull.wait_for(50ms), std::future_status::timeout);
  std::thread stopper([&] { tee->SafeInactivate(); });
  ASSERT_EQ(pull.wait_for(5s), std::future_status::ready);
  EXPECT_FALSE(pull.get());
  source->OpenGate();
  stopper.join();
}

TEST_F(TeeFixture, DroppingAnActiveTeeStopsItsWorker) {
  source->count = 1000;
  Build(2);
  ActivateAll();
  EXPECT_EQ(Value(branches[0]->NextTypedUnit()), 0);
  // The last references go without an inactivation: the worker must be gone with the tee.
  branches.clear();
  tee.reset();
  const int pulls = source->pulls.load();
  std::this_thread::sleep_for(10ms);
  EXPECT_EQ(source->pulls.load(), pulls);
  tee = ByteTee::CreateInstance();  // for TearDown
}

TEST_F(TeeFixture, PullsOfATeeThatIsNotRunningReturnNull) {
  source->count = 5;
  Build(1);
  source->SafeActivate();
  branches[0]->SafeActivate();
  EXPECT_FALSE(branches[0]->NextTypedUnit());  // tee never activated
  EXPECT_EQ(source->pulls.load(), 0);
}

TEST_F(TeeFixture, ActivationWithoutSourceFails) {
  auto lone = ByteTee::CreateInstance();
  try {
    lone->SafeActivate();
    FAIL() << "activated without a source";
  } catch (const qvutil::Exception& e) {
    EXPECT_EQ(e.GetErrorCode(), 2);
    EXPECT_STREQ(e.what(), "[Tee::Activate] no source.....Call Connect");
  }
  EXPECT_FALSE(lone->IsActive());
  lone->Connect(source);
  source->SafeActivate();
  EXPECT_NO_THROW(lone->SafeActivate());  // a failed activation can be retried
  lone->SafeInactivate();
}

TEST_F(TeeFixture, BranchNumbersNamesSourcesAndInfo) {
  Build(3);
  EXPECT_EQ(tee->GetName(), "Tee");
  for (int i = 0; i < 3; ++i) {
    EXPECT_EQ(branches[i]->GetBranchNumber(), i);
    EXPECT_EQ(branches[i]->GetName(), "TeeBranch(" + std::to_string(i) + ")");
    std::vector<qvstream::ElementPtr> up;
    branches[i]->GetSources(up);
    ASSERT_EQ(up.size(), 1u);
    EXPECT_EQ(up[0].get(), static_cast<qvstream::Element*>(tee.get()));
    boost::intrusive_ptr<TestInfo> info;
    branches[i]->GetInfo(info);
    EXPECT_EQ(info, source->info);  // the upstream's own info object
    boost::intrusive_ptr<RichInfo> rich;
    branches[i]->GetInfo(rich);  // the source type's overloads work on a branch too
    EXPECT_EQ(rich.get(), source->info.get());
  }
  std::vector<qvstream::ElementPtr> up;
  tee->GetSources(up);
  ASSERT_EQ(up.size(), 1u);
  EXPECT_EQ(up[0].get(), static_cast<qvstream::Element*>(source.get()));
  // An unconnected tee or branch reports nothing.
  std::vector<qvstream::ElementPtr> none;
  ByteTee::CreateInstance()->GetSources(none);
  ByteBranch::CreateInstance()->GetSources(none);
  EXPECT_TRUE(none.empty());
  boost::intrusive_ptr<TestInfo> info(new TestInfo);
  ByteBranch::CreateInstance()->GetInfo(info);
  EXPECT_FALSE(info);
}

TEST_F(TeeFixture, ReactivationStartsAFreshRun) {
  source->count = 4;
  Build(2);
  ActivateAll();
  EXPECT_EQ(Value(branches[0]->NextTypedUnit()), 0);
  TearDown();
  ActivateAll();  // the source restarts at 0; nothing of the first run is left queued
  std::vector<int> a, b;
  Drain(*branches[0], &a);
  Drain(*branches[1], &b);
  EXPECT_EQ(a, (std::vector<int>{0, 1, 2, 3}));
  EXPECT_EQ(b, a);
}

// A failure on the worker reaches every branch as the exception raised there.
struct FailureCase {
  const char* name;
  std::function<void()> raise;
  std::function<void(const std::exception_ptr&)> check;
};

void PrintTo(const FailureCase& c, std::ostream* os) {
  *os << c.name;
}

class TeeFailure : public TeeFixture, public ::testing::WithParamInterface<FailureCase> {};

TEST_P(TeeFailure, ReachesEachBranchAheadOfQueuedUnits) {
  source->count = 10;
  source->fail_at = 3;
  source->fail = GetParam().raise;
  Build(2);
  ActivateAll();
  // Branch 0 reads along and meets the failure where it happened.
  for (int i = 0; i < 3; ++i) EXPECT_EQ(Value(branches[0]->NextTypedUnit()), i);
  std::exception_ptr first, second;
  try {
    branches[0]->NextTypedUnit();
  } catch (...) {
    first = std::current_exception();
  }
  ASSERT_TRUE(first) << "no failure on the reading branch";
  GetParam().check(first);
  // Branch 1 still has three units queued; the failure comes first.
  ASSERT_TRUE(Eventually([&] { return tee->QueuedCount(1) == 4; }));
  try {
    branches[1]->NextTypedUnit();
  } catch (...) {
    second = std::current_exception();
  }
  ASSERT_TRUE(second) << "queued units overtook the failure";
  GetParam().check(second);
  // Once the end is out, pulls end at once; the worker itself did not die with the failure.
  EXPECT_FALSE(branches[0]->NextTypedUnit());
  EXPECT_EQ(source->pulls.load(), 4);

  // A new run does not raise the old failure again.
  TearDown();
  source->fail_at = -1;
  ActivateAll();
  std::vector<int> values;
  EXPECT_NO_THROW(Drain(*branches[1], &values));
  EXPECT_EQ(values.size(), 10u);
}

const FailureCase kFailures[] = {
    {"LibraryException",
     [] {
       throw qverror::FileIOException("clip.m2v", "read failed",
                                      "qvstream\\modules\\file_reader.cpp", 42);
     },
     [](const std::exception_ptr& p) {
       try {
         std::rethrow_exception(p);
       } catch (const qverror::FileIOException& e) {
         EXPECT_EQ(e.GetFileName(), "clip.m2v");
         EXPECT_STREQ(e.what(), "read failed, qvstream\\modules\\file_reader.cpp(42)");
       } catch (...) {
         ADD_FAILURE() << "type lost";
       }
     }},
    {"StandardException", [] { throw std::out_of_range("index 7 out of range"); },
     [](const std::exception_ptr& p) {
       try {
         std::rethrow_exception(p);
       } catch (const qvutil::AnotherThreadException& e) {
         EXPECT_STREQ(e.what(), "index 7 out of range");
       } catch (...) {
         ADD_FAILURE() << "not carried as AnotherThreadException";
       }
     }},
    {"ForeignThrow", [] { throw 42; },
     [](const std::exception_ptr& p) {
       try {
         std::rethrow_exception(p);
       } catch (const qvutil::AnotherThreadException& e) {
         EXPECT_STREQ(e.what(), "[Tee::PullLoop] fatal exception");
       } catch (...) {
         ADD_FAILURE() << "not carried as AnotherThreadException";
       }
     }},
};

INSTANTIATE_TEST_SUITE_P(Tee, TeeFailure, ::testing::ValuesIn(kFailures),
                         [](const auto& info) { return std::string(info.param.name); });

// The byte-stream instance has no info type.
TEST(TeeByteStream, WorksOnSourcesWithoutInfo) {
  Ptr<NumberSource> source(new NumberSource);
  source->count = 3;
  using CbTee = qvutil::Tee<ContinuousBufferSource>;
  using CbBranch = qvutil::TeeBranch<ContinuousBufferSource, boost::mpl::void_>;
  auto tee = CbTee::CreateInstance();
  tee->Connect(source);
  auto branch = CbBranch::CreateInstance();
  branch->Connect(tee);
  source->SafeActivate();
  tee->SafeActivate();
  branch->SafeActivate();
  int n = 0;
  while (auto u = branch->NextTypedUnit()) EXPECT_EQ(Value(u), n++);
  EXPECT_EQ(n, 3);
  branch->SafeInactivate();
  tee->SafeInactivate();
  source->SafeInactivate();
}

}  // namespace
