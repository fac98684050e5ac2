// Encoder control over a real pool, the worker target rule, and the out-of-process manager
// driving a fake encoder control: the first worker at once, then growth by one every fourth
// cycle up to one and a half workers per processor while memory is ample, shrinking by one per
// cycle (never below one) while it is short.
#include "qvgridenc/encoder_ctrl.h"

#include <gtest/gtest.h>
#include <sched.h>

#include <atomic>
#include <boost/make_shared.hpp>
#include <chrono>
#include <condition_variable>
#include <mutex>
#include <set>
#include <stdexcept>
#include <thread>

#include "qverror/exceptions.h"

namespace {
using namespace qvgridenc;
using detail::ProcessorPool;
using detail::ProcessorPtr;

struct FakeOutproc : detail::Processor {
  explicit FakeOutproc(std::string name) : Processor(detail::kOutprocProcessor, name, 1000.0) {}
  void Close() override {}
};

std::vector<std::string> Names(const std::vector<EncoderInfoPtr>& list, bool started_only) {
  std::vector<std::string> names;
  for (const auto& info : list)
    if (!started_only || info->started) names.push_back(info->name);
  return names;
}

TEST(EncoderCtrl, ListsTwoEncodersPerProcessorOfEachKind) {
  auto pool = boost::make_shared<ProcessorPool>(0);
  pool->Start();
  pool->AddLocalProcessor("Local-2");
  pool->AddProcessor(ProcessorPtr(new FakeOutproc("Outproc-5")));
  auto ctrl = detail::CreateEncoderCtrl(pool, 0, nullptr, 6, 4);
  std::vector<EncoderInfoPtr> list;
  ctrl->GetEncoderList(list);
  ASSERT_EQ(list.size(), 16u);
  for (int i = 0; i < 8; ++i) {
    EXPECT_EQ(list[i]->name, "Outproc-" + std::to_string(i));
    EXPECT_EQ(list[i]->kind, detail::kOutprocProcessor);
    EXPECT_TRUE(dynamic_cast<OutprocEncoderInfo*>(list[i].get()));
    EXPECT_EQ(list[8 + i]->name, "Local-" + std::to_string(i));
    EXPECT_EQ(list[8 + i]->kind, detail::kLocalProcessor);
  }
  EXPECT_EQ(Names(list, true), (std::vector<std::string>{"Outproc-5", "Local-2"}));
  ctrl->GetAvailableEncoderList(list);
  EXPECT_EQ(Names(list, false), (std::vector<std::string>{"Outproc-5", "Local-2"}));

  auto locals_only = detail::CreateEncoderCtrl(pool, 0, nullptr, 4, 4);
  locals_only->GetEncoderList(list);
  EXPECT_EQ(list.size(), 8u);
  EXPECT_EQ(list[0]->name, "Local-0");
  pool->Stop();
}

TEST(EncoderCtrl, StartsLocalEncodersAndRetiresThemAtTheirNextRelease) {
  auto pool = boost::make_shared<ProcessorPool>(0);
  pool->Start();
  auto ctrl = detail::CreateEncoderCtrl(pool, 0, nullptr, 6, 2);
  EncoderInfoPtr local(new LocalEncoderInfo("Local-1"));
  ctrl->StartEncoder(local);
  EXPECT_EQ(local->started, 1u);
  EXPECT_TRUE(pool->Contains("Local-1"));

  ctrl->ReleaseEncoder(local);
  EXPECT_EQ(local->started, 0u);
  EXPECT_TRUE(pool->Contains("Local-1"));  // idle: it leaves after its next segment
  ProcessorPtr p = pool->Acquire();
  ASSERT_TRUE(p);
  pool->ReleaseProcessor(p->GetName());
  EXPECT_FALSE(pool->Contains("Local-1"));
  pool->Stop();
}

TEST(EncoderCtrl, OutOfProcessEncodersNeedTheWorkerPath) {
  auto pool = boost::make_shared<ProcessorPool>(0);
  pool->Start();
  EncoderInfoPtr outproc(new OutprocEncoderInfo("Outproc-0"));
  auto without = detail::CreateEncoderCtrl(pool, 0, nullptr, 6, 2);
  try {
    without->StartEncoder(outproc);
    ADD_FAILURE();
  } catch (const std::logic_error& e) {
    EXPECT_STREQ(e.what(), "[EncoderCtrl::StartEncoder] The path to outproc has not been set,");
  }
  std::string texts[7];
  texts[4] = "/opt/grid/outproc";
  auto with = detail::CreateEncoderCtrl(pool, 0, DllLocation::CreateInstance(texts, 7), 6, 2);
  EXPECT_THROW(with->StartEncoder(outproc), qverror::ModuleNotAvailableException);
  EXPECT_EQ(outproc->started, 0u);
  EXPECT_FALSE(pool->Contains("Outproc-0"));
  pool->Stop();
}

TEST(OutprocTarget, FollowsProcessorsAndFreeMemory) {
  struct Case {
    int32_t current, processors;
    bool ample;
    int32_t target;
  };
  const Case cases[] = {
      {4, 4, true, 5},  {6, 4, true, 6},  {5, 4, true, 6},  {8, 4, true, 8},
      {4, 4, false, 3}, {1, 4, false, 1}, {0, 4, false, 1}, {0, 1, true, 1},
  };
  for (const Case& c : cases)
    EXPECT_EQ(detail::ComputeTargetCount(c.current, c.processors, c.ample ? 1000 : 100, 100),
              c.target)
        << c.current << " of " << c.processors << (c.ample ? " ample" : " short");
}

// Out-of-process encoders that start and stop at once; counts the manager's cycles.
class FakeCtrl : public EncoderCtrl {
 public:
  explicit FakeCtrl(int processors) : count_(2 * processors) {}
  void GetEncoderList(std::vector<EncoderInfoPtr>& list) override {
    std::lock_guard lock(mutex_);
    list.clear();
    for (int i = 0; i < count_; ++i) {
      EncoderInfoPtr info(new OutprocEncoderInfo("Outproc-" + std::to_string(i)));
      info->started = started_.count(info->name) ? 1 : 0;
      list.push_back(info);
    }
  }
  void GetAvailableEncoderList(std::vector<EncoderInfoPtr>& list) override {
    std::unique_lock lock(mutex_);
    ++cycles_;
    list.clear();
    for (const auto& name : started_) list.push_back(EncoderInfoPtr(new OutprocEncoderInfo(name)));
    changed_.notify_all();
  }
  void StartEncoder(const EncoderInfoPtr& info) override {
    std::lock_guard lock(mutex_);
    started_.insert(info->name);
    start_cycles_.push_back(cycles_);
  }
  void ReleaseEncoder(const EncoderInfoPtr& info) override {
    std::lock_guard lock(mutex_);
    started_.erase(info->name);
  }
  // Waits (generously) until the manager has run `cycles` more cycles; returns the count.
  int AfterCycles(int cycles) {
    std::unique_lock lock(mutex_);
    const int until = cycles_ + cycles;
    changed_.wait_for(lock, std::chrono::seconds(60), [&] { return cycles_ >= until; });
    return static_cast<int>(started_.size());
  }
  std::vector<int> StartCycles() {
    std::lock_guard lock(mutex_);
    return start_cycles_;
  }

 private:
  const int count_;
  std::mutex mutex_;
  std::condition_variable changed_;
  std::set<std::string> started_;
  int cycles_ = 0;
  std::vector<int> start_cycles_;
};

TEST(OutprocManager, StartsAFewAtOnceGrowsEveryFourthCycleAndShrinksWhenMemoryIsShort) {
  auto ctrl = boost::make_shared<FakeCtrl>(4);
  std::atomic<uint64_t> free_bytes{uint64_t{1} << 40};
  auto manager = detail::CreateOutprocManager(ctrl, std::chrono::milliseconds(1), 4,
                                              [&] { return free_bytes.load(); });
  manager->SetMemoryThreshold(1 << 20);
  manager->Start();
  EXPECT_EQ(ctrl->AfterCycles(40), 6);  // one and a half per processor, no more
  // Three workers come on the first cycle, each further one four cycles later.
  EXPECT_EQ(ctrl->StartCycles(), (std::vector<int>{1, 1, 1, 5, 9, 13}));
  free_bytes = 0;
  EXPECT_EQ(ctrl->AfterCycles(20), 1);  // one less each cycle, but one stays
  manager.reset();                      // stops and joins its thread
}

// With the free memory at the threshold an empty pool still gets its one worker, and no more.
TEST(OutprocManager, StartsOneWorkerWhenMemoryIsShortFromTheStart) {
  auto ctrl = boost::make_shared<FakeCtrl>(8);
  auto manager =
      detail::CreateOutprocManager(ctrl, std::chrono::milliseconds(1), 8, [] { return 100; });
  manager->SetMemoryThreshold(100);
  manager->Start();
  EXPECT_EQ(ctrl->AfterCycles(12), 1);
  EXPECT_EQ(ctrl->StartCycles(), (std::vector<int>{1}));
}

// An empty pool starts one worker fewer than the processors, at least two and at most four,
// never more than one and a half per processor.
TEST(OutprocManager, FirstWorkersFollowTheProcessors) {
  const std::pair<int32_t, int32_t> cases[] = {{1, 1}, {2, 2}, {3, 2}, {4, 3},
                                               {5, 4}, {8, 4}, {64, 4}};
  for (const auto& [processors, first] : cases)
    EXPECT_EQ(detail::FirstWorkerCount(processors), first) << processors;
}

}  // namespace

namespace {

// The manager's processor count is the run's affinity: two allowed cores grow to three workers
// however many the machine has.
TEST(OutprocTarget, CountsTheProcessorsThisRunMayUse) {
  cpu_set_t all;
  ASSERT_EQ(sched_getaffinity(0, sizeof(all), &all), 0);
  if (CPU_COUNT(&all) < 2) GTEST_SKIP() << "one processor";
  cpu_set_t two;
  CPU_ZERO(&two);
  for (int cpu = 0, n = 0; cpu < CPU_SETSIZE && n < 2; ++cpu)
    if (CPU_ISSET(cpu, &all)) CPU_SET(cpu, &two), ++n;
  ASSERT_EQ(sched_setaffinity(0, sizeof(two), &two), 0);
  const int32_t counted = detail::ProcessorCount();
  sched_setaffinity(0, sizeof(all), &all);
  EXPECT_EQ(counted, 2);
  EXPECT_EQ(detail::ComputeTargetCount(3, counted, 1000, 100), 3);
}

}  // namespace
