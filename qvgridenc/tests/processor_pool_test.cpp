/*
 * Checks how a pool lends processors by name and takes them back, in what order it offers them,
 * and how they leave it. A processor is added to a started pool, becomes busy through Acquire and
 * idle again through ReleaseProcessor, which also renews the time it is sorted by. Fake processors
 * count their closes and a listener records removals, so the tests can tell retirement, failure
 * and Stop apart. Acquire gives nothing before Start or after Stop, and waits when a running pool
 * has no idle processor.
 */
#include "qvgridenc/processor_pool.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <future>
#include <string>
#include <vector>

namespace {
using qvgridenc::detail::Processor;
using qvgridenc::detail::ProcessorPool;
using qvgridenc::detail::ProcessorPtr;

// A processor of either kind that counts its closes.
struct FakeProcessor : Processor {
  // The counter is borrowed, so the tests declare it before the pool or list: locals are destroyed
  // in reverse order, and it outlives them.
  FakeProcessor(int32_t kind, const std::string& name, double seconds, std::atomic<int>* closes)
      : Processor(kind, name, seconds), closes(closes) {}
  void Close() override { ++*closes; }
  std::atomic<int>* closes;
};

struct Listener : qvgridenc::detail::PoolListener {
  void OnProcessorRemoved(const std::string& name) override { removed.push_back(name); }
  std::vector<std::string> removed;
};

// Lists the names in the pool's own order, busy processors included.
std::vector<std::string> Names(ProcessorPool& pool) {
  std::vector<ProcessorPtr> all;
  pool.GetProcessors(all);
  std::vector<std::string> names;
  for (const auto& p : all) names.push_back(p->GetName());
  return names;
}

TEST(ProcessorPoolTest, AcquireHandsOutIdleProcessorsFastestFirst) {
  std::atomic<int> closes{0};
  ProcessorPool pool;
  pool.Start();
  pool.AddLocalProcessor("Local-0");
  pool.AddLocalProcessor("Local-0");  // a second of the same name is not added
  pool.AddProcessor(ProcessorPtr(new FakeProcessor(2, "Outproc-0", 1000.0, &closes)));
  pool.AddProcessor(ProcessorPtr(new FakeProcessor(2, "Outproc-1", -1.0, &closes)));
  EXPECT_EQ(Names(pool), (std::vector<std::string>{"Local-0", "Outproc-0", "Outproc-1"}));
  EXPECT_TRUE(pool.Contains("Outproc-0"));
  EXPECT_FALSE(pool.Contains("outproc-0"));  // names are case-sensitive

  ProcessorPtr a = pool.Acquire();
  ProcessorPtr b = pool.Acquire();
  EXPECT_EQ(a->GetName(), "Local-0");
  EXPECT_EQ(b->GetName(), "Outproc-0");
  EXPECT_TRUE(a->IsBusy() && b->IsBusy());
  // Released with its short real time, Outproc-0 sorts after Local-0's 0.0 and before the
  // negative time, which never sorts first.
  pool.ReleaseProcessor("Outproc-0");
  EXPECT_FALSE(b->IsBusy());
  EXPECT_GE(b->GetSegmentSeconds(), 0.0);
  // b is the object the pool holds, so it shows the release replacing 1000.0 with the time really
  // taken.
  EXPECT_LT(b->GetSegmentSeconds(), 1000.0);
  EXPECT_EQ(Names(pool), (std::vector<std::string>{"Local-0", "Outproc-0", "Outproc-1"}));
  // Local-0 sorts first but is still busy, so the next idle one is given.
  EXPECT_EQ(pool.Acquire()->GetName(), "Outproc-0");
  pool.Stop();
  // Both fakes are closed once, Outproc-0 while busy and Outproc-1 while idle.
  EXPECT_EQ(closes.load(), 2);
  EXPECT_TRUE(Names(pool).empty());
}

TEST(ProcessorPoolTest, ProcessorsSortByTheirLastSegmentWithNegativeTimesLast) {
  std::atomic<int> closes{0};
  std::vector<ProcessorPtr> all;
  for (double seconds : {5.0, -1.0, 1000.0, 2.0, -3.0, 0.5})
    all.emplace_back(new FakeProcessor(0, std::to_string(seconds), seconds, &closes));
  // Being stable, the sort keeps the given order for any two that ProcessorLess ranks equal. The
  // negatives come out as -1.0, -3.0, not in ascending order.
  std::stable_sort(all.begin(), all.end(), qvgridenc::detail::ProcessorLess());
  std::vector<double> order;
  for (const auto& p : all) order.push_back(p->GetSegmentSeconds());
  EXPECT_EQ(order, (std::vector<double>{0.5, 2.0, 5.0, 1000.0, -1.0, -3.0}));
}

TEST(ProcessorPoolTest, RetiredAndFailedProcessorsLeaveAsTheirKindRequires) {
  std::atomic<int> closes{0};
  ProcessorPool pool;
  auto listener = boost::shared_ptr<Listener>(new Listener);
  pool.SetListener(listener);
  pool.Start();
  pool.AddLocalProcessor("Local-0");
  pool.AddLocalProcessor("Local-1");
  pool.AddProcessor(ProcessorPtr(new FakeProcessor(2, "Outproc-0", 1000.0, &closes)));

  // Retired: leaves at its next release, closed.
  pool.RetireProcessor("Outproc-0");
  pool.RetireProcessor("Nobody");
  EXPECT_TRUE(pool.Contains("Outproc-0"));
  // Makes all three busy, the retired one included. Dropping the returned pointers releases
  // nothing; that takes ReleaseProcessor.
  for (int i = 0; i < 3; ++i) pool.Acquire();
  pool.ReleaseProcessor("Outproc-0");
  EXPECT_FALSE(pool.Contains("Outproc-0"));
  EXPECT_EQ(closes.load(), 1);

  // A failed local processor stays, busy for good; a failed out-of-process one goes.
  pool.AddProcessor(ProcessorPtr(new FakeProcessor(2, "Outproc-1", 1000.0, &closes)));
  ProcessorPtr outproc = pool.Acquire();
  ASSERT_EQ(outproc->GetName(), "Outproc-1");
  pool.RemoveProcessor("Local-0");
  pool.RemoveProcessor("Outproc-1");
  EXPECT_TRUE(pool.Contains("Local-0"));
  EXPECT_FALSE(pool.Contains("Outproc-1"));
  // Outproc-0 left by retirement and is not reported; only the failed processor that left is.
  EXPECT_EQ(listener->removed, (std::vector<std::string>{"Outproc-1"}));
  pool.ReleaseProcessor("Local-1");
  EXPECT_EQ(pool.Acquire()->GetName(), "Local-1");  // Local-0 never comes back
  pool.Stop();
}

TEST(ProcessorPoolTest, StopWakesAWaitingAcquireAndAStoppedPoolHandsOutNothing) {
  ProcessorPool pool;
  EXPECT_FALSE(pool.Acquire());  // not started
  pool.Start();
  pool.AddLocalProcessor("Local-0");
  ASSERT_TRUE(pool.Acquire());
  // No sleep is needed: whether Acquire starts waiting before Stop or runs after it, the result is
  // empty. Its result must be collected before the pool starts again, or it could meet the
  // restarted pool.
  auto waiting = std::async(std::launch::async, [&] { return pool.Acquire(); });
  pool.Stop();
  EXPECT_FALSE(waiting.get());
  pool.Start();  // a stopped pool starts again, empty
  EXPECT_TRUE(Names(pool).empty());
  // The name is free again because Stop dropped the earlier Local-0, though it was still busy;
  // this new one is idle.
  pool.AddLocalProcessor("Local-0");
  auto woken = std::async(std::launch::async, [&] { return pool.Acquire(); });
  EXPECT_EQ(woken.get()->GetName(), "Local-0");
}

}  // namespace
