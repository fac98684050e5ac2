#include "platform/cpu.h"

#include <gtest/gtest.h>
#include <sched.h>

#include <thread>

namespace {

// The count follows the affinity, not the machine: a thread pinned to one core sees one.
TEST(AllowedCores, FollowsTheAffinityNotTheMachine) {
  cpu_set_t all;
  ASSERT_EQ(sched_getaffinity(0, sizeof all, &all), 0);
  EXPECT_EQ(platform::AllowedCores(), CPU_COUNT(&all));
  int first = 0;
  while (!CPU_ISSET(first, &all)) ++first;
  int seen = 0;
  std::thread([&] {
    cpu_set_t one;
    CPU_ZERO(&one);
    CPU_SET(first, &one);
    if (sched_setaffinity(0, sizeof one, &one) == 0) seen = platform::AllowedCores();
  }).join();
  EXPECT_EQ(seen, 1);
}

}  // namespace
