/*
 * Checks a bounded queue that takes results under sequence numbers in any order and pops them in
 * number order. The base is the next number to pop; with capacity c, the numbers base to base + c
 * - 1 fit, and a producer further ahead waits. Reset or Restart opens the queue, and Close makes
 * waiting calls return empty or false instead of blocking on.
 */
#include "qvutil/ordered_queue.h"

#include <gtest/gtest.h>

#include <atomic>
#include <future>
#include <stdexcept>
#include <string>
#include <thread>
#include <vector>

namespace {
using Queue = qvutil::OrderedQueue<std::string>;

std::vector<std::string> PopAll(Queue& q, int n) {
  std::vector<std::string> out;
  for (int i = 0; i < n; ++i) out.push_back(q.Pop().value_or("<closed>"));
  return out;
}

TEST(OrderedQueueTest, ResultsComeOutInSequenceOrderWhateverThePushOrder) {
  struct Case {
    std::vector<int> order;
  };
  for (const Case& c : {Case{{2, 0, 1}}, Case{{0, 1, 2}}, Case{{1, 2, 0}}, Case{{2, 1, 0}}}) {
    Queue q(8);
    q.Reset();
    for (int n : c.order) EXPECT_TRUE(q.Push(n, "r" + std::to_string(n)));
    EXPECT_EQ(PopAll(q, 3), (std::vector<std::string>{"r0", "r1", "r2"}));
    EXPECT_EQ(q.GetBase(), 3);
  }
}

TEST(OrderedQueueTest, SecondResultForANumberIsDroppedAndOldNumbersAreRefused) {
  Queue q(4);
  q.Reset();
  EXPECT_TRUE(q.Push(0, "first"));
  // A duplicate of a number still queued returns true, yet the first value stays; a number already
  // popped throws.
  EXPECT_TRUE(q.Push(0, "second"));
  EXPECT_EQ(q.Pop(), "first");
  try {
    q.Push(0, "late");
    FAIL() << "an old number was accepted";
  } catch (const std::logic_error& e) {
    EXPECT_STREQ(e.what(), "[qvutil::OrderedQueue] tried to push old sequence number.");
  }
}

TEST(OrderedQueueTest, StartsClosedAndClosingWakesEveryWaiter) {
  Queue q(2);
  EXPECT_FALSE(q.Push(0, "x"));  // closed until Reset
  EXPECT_EQ(q.Pop(), std::nullopt);
  q.Reset();
  auto consumer = std::async(std::launch::async, [&] { return q.Pop(); });
  // Number 5 lies outside the window 0 to 1, so this push can end only through Close, whichever of
  // the two runs first.
  auto producer = std::async(std::launch::async, [&] { return q.Push(5, "far ahead"); });
  q.Close();
  EXPECT_EQ(consumer.get(), std::nullopt);
  EXPECT_FALSE(producer.get());
  EXPECT_FALSE(q.Push(0, "after close"));
  q.Reset();
  EXPECT_TRUE(q.Push(0, "reopened"));
  EXPECT_EQ(q.Pop(), "reopened");
}

TEST(OrderedQueueTest, APushAWholeWindowAheadWaitsUntilTheFrontIsTaken) {
  Queue q(3);
  q.Reset();
  std::atomic<bool> pushed{false};
  std::thread producer([&] {
    EXPECT_TRUE(q.Push(3, "r3"));  // base 0 + capacity 3: no room yet
    pushed = true;
  });
  for (int n = 0; n < 3; ++n) EXPECT_TRUE(q.Push(n, "r" + std::to_string(n)));
  EXPECT_FALSE(pushed.load());
  EXPECT_EQ(q.Pop(), "r0");  // the window moves on and lets the producer in
  // Popping r0 moved the window to 1 to 3, so number 3 now fits; the last Pop here waits if the
  // producer has not stored it yet.
  EXPECT_EQ(PopAll(q, 3), (std::vector<std::string>{"r1", "r2", "r3"}));
  producer.join();
  EXPECT_TRUE(pushed.load());
}

TEST(OrderedQueueTest, ManyProducersDeliverEveryNumberOnceInOrder) {
  Queue q(4);
  q.Reset();
  constexpr int kCount = 200, kThreads = 4;
  std::vector<std::thread> producers;
  for (int t = 0; t < kThreads; ++t)
    producers.emplace_back([&, t] {
      // Thread t pushes t, t + 4, t + 8 and so on, so together the threads cover 0 to 199 without
      // overlap.
      for (int n = t; n < kCount; n += kThreads) EXPECT_TRUE(q.Push(n, std::to_string(n)));
    });
  for (int n = 0; n < kCount; ++n) EXPECT_EQ(q.Pop(), std::to_string(n));
  for (auto& p : producers) p.join();
}

// The room check a producer makes before starting work, and a restart that numbers from a new
// base: numbers are 64-bit, so a window far past 2^31 behaves as one at 0.
TEST(OrderedQueueTest, RoomCheckAndRestartAtAnyBase) {
  using Room = Queue::Room;
  Queue q(2);
  EXPECT_EQ(q.CheckRoom(0), Room::kClosed);
  for (int64_t base : {int64_t{0}, int64_t{1} << 40}) {
    SCOPED_TRACE(base);
    q.Restart(base);
    EXPECT_EQ(q.GetBase(), base);
    EXPECT_EQ(q.CheckRoom(base + 1), Room::kFree);
    EXPECT_EQ(q.CheckRoom(base + 2), Room::kFull);
    EXPECT_FALSE(q.IsFrontFilled());
    EXPECT_TRUE(q.Push(base + 1, "b"));
    // The front counts as filled only once the base number itself is there.
    EXPECT_FALSE(q.IsFrontFilled());
    EXPECT_TRUE(q.Push(base, "a"));
    EXPECT_TRUE(q.IsFrontFilled());
    EXPECT_EQ(PopAll(q, 2), (std::vector<std::string>{"a", "b"}));
    EXPECT_THROW(q.CheckRoom(base), std::logic_error);
    EXPECT_THROW(q.WaitForRoom(base), std::logic_error);
    // Two pops moved the base up by 2, so base + 3 is the last number in the window and this
    // returns without waiting.
    EXPECT_TRUE(q.WaitForRoom(base + 3));
  }
  // Whatever was held is dropped by a restart.
  EXPECT_TRUE(q.Push(q.GetBase(), "left over"));
  q.Restart(0);
  EXPECT_FALSE(q.IsFrontFilled());
  auto waiter = std::async(std::launch::async, [&] { return q.WaitForRoom(5); });
  q.Close();
  EXPECT_FALSE(waiter.get());
}

}  // namespace
