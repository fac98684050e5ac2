// The transport packet pool: blocks come back to the thread that frees them, and those freed
// on another thread than the one that takes them find their way back to it.
#include <gtest/gtest.h>

#include <future>
#include <thread>
#include <vector>

#include "qvmpeg/ts_parser.h"

namespace {
using qvmpeg::detail::TSPacketUnitPool;

TEST(TSPacketUnitPool, ABlockFreedIsTheNextOneTaken) {
  TSPacketUnitPool& pool = TSPacketUnitPool::Instance();
  void* a = pool.Allocate();
  pool.Release(a);
  void* b = pool.Allocate();
  EXPECT_EQ(a, b);
  pool.Release(b);
}

// One thread takes every block, another frees them all, round after round: the pool grows by
// what is in flight and what the freeing thread keeps, not by every block ever taken.
TEST(TSPacketUnitPool, BlocksFreedElsewhereAreTakenAgain) {
  TSPacketUnitPool& pool = TSPacketUnitPool::Instance();
  constexpr int kRounds = 20, kPerRound = 3000;
  std::vector<std::promise<std::vector<void*>>> handed(kRounds);
  std::vector<std::promise<void>> freed(kRounds);
  std::thread releaser([&] {
    for (int r = 0; r < kRounds; ++r) {
      for (void* b : handed[r].get_future().get()) pool.Release(b);
      freed[r].set_value();
    }
  });
  const size_t before = pool.GetBlockCount();
  for (int r = 0; r < kRounds; ++r) {
    std::vector<void*> blocks(kPerRound);
    for (void*& b : blocks) b = pool.Allocate();
    handed[r].set_value(std::move(blocks));
    freed[r].get_future().wait();
  }
  releaser.join();
  EXPECT_LT(pool.GetBlockCount() - before, size_t{3} * kPerRound);
}

}  // namespace
