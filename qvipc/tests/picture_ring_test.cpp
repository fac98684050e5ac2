// The picture ring's words between controller and worker: words arrive in order and the ring
// refuses more than it holds, let-go slots are told once each, each side's sleep ends when the
// other gives it something (and the worker's sleep for a word wakes a controller sleeping for
// a slot), and a ring whose counters the other side left impossible is refused.
#include "qvipc/picture_ring.h"

#include <gtest/gtest.h>
#include <unistd.h>

#include <chrono>
#include <cstring>
#include <future>
#include <string>
#include <thread>

#include "qvipc/shared_section.h"

namespace {

using qvgridenc::detail::PictureRing;
using namespace std::chrono_literals;

// Long enough that a wake that never comes fails the test, short of a hung suite.
constexpr auto kNever = 20s;

std::string Channel() {
  static int n = 0;
  return "GRID_OUTPROC_CHANNEL_0x7e57ring_" + std::to_string(getpid()) + "_" + std::to_string(++n);
}

TEST(PictureRing, WordsArriveInOrderAndLetGoSlotsAreToldOnce) {
  const std::string channel = Channel();
  auto controller = PictureRing::Create(channel);
  auto worker = PictureRing::Open(channel);
  int64_t word = 0;
  EXPECT_FALSE(worker->TakeWord(word));
  for (int64_t w = 1; w <= int64_t(PictureRing::kWords); ++w) ASSERT_TRUE(controller->Post(w));
  EXPECT_FALSE(controller->Post(99)) << "a full ring takes no further word";
  for (int64_t w = 1; w <= int64_t(PictureRing::kWords); ++w) {
    ASSERT_TRUE(worker->TakeWord(word));
    EXPECT_EQ(word, w);
  }
  EXPECT_FALSE(worker->HasWord());
  // Past the wrap of the word array.
  ASSERT_TRUE(controller->Post(7));
  ASSERT_TRUE(worker->TakeWord(word));
  EXPECT_EQ(word, 7);

  worker->LetGo(0);
  worker->LetGo(5);
  worker->LetGo(61);
  EXPECT_EQ(controller->TakeLetGo(), (uint64_t(1) << 61) | 0b100001);
  EXPECT_EQ(controller->TakeLetGo(), 0u);
  // Words of a segment given up are forgotten.
  ASSERT_TRUE(controller->Post(1));
  worker->Drop();
  EXPECT_FALSE(worker->HasWord());
}

TEST(PictureRing, EachSideIsWokenWhenTheOtherHasSomethingForIt) {
  const std::string channel = Channel();
  auto controller = PictureRing::Create(channel);
  auto worker = PictureRing::Open(channel);
  const auto never_done = [] { return false; };

  // A worker sleeping for a word: woken by the post.
  auto posted = std::async(std::launch::async, [&] {
    const auto t0 = std::chrono::steady_clock::now();
    worker->WaitForWord(kNever, never_done);
    return std::chrono::steady_clock::now() - t0;
  });
  std::this_thread::sleep_for(50ms);
  ASSERT_TRUE(controller->Post(3));
  EXPECT_LT(posted.get(), kNever / 2);
  controller->TakeWorkerStarved();
  EXPECT_FALSE(controller->TakeWorkerStarved());
  int64_t word = 0;
  ASSERT_TRUE(worker->TakeWord(word));

  // Woken by its own process (the segment was closed), and not put to sleep when already done.
  auto woken = std::async(std::launch::async, [&] { worker->WaitForWord(kNever, never_done); });
  std::this_thread::sleep_for(50ms);
  worker->Wake();
  EXPECT_EQ(woken.wait_for(kNever / 2), std::future_status::ready);
  const auto t0 = std::chrono::steady_clock::now();
  worker->WaitForWord(kNever, [] { return true; });
  EXPECT_LT(std::chrono::steady_clock::now() - t0, kNever / 2);

  // A controller sleeping for slots: woken once two come back, not by the first alone.
  controller->TakeWorkerStarved();
  auto slots = std::async(std::launch::async, [&] { return controller->WaitForLetGo(kNever); });
  std::this_thread::sleep_for(50ms);
  worker->LetGo(1);
  EXPECT_EQ(slots.wait_for(200ms), std::future_status::timeout);
  worker->LetGo(2);
  ASSERT_EQ(slots.wait_for(kNever / 2), std::future_status::ready);
  EXPECT_TRUE(slots.get());
  EXPECT_EQ(controller->TakeLetGo(), 0b110u);

  // A worker that runs out of words wakes a controller sleeping for slots: it may hold the
  // picture the worker needs.
  controller->TakeWorkerStarved();
  auto starving = std::async(std::launch::async, [&] { return controller->WaitForLetGo(kNever); });
  std::this_thread::sleep_for(50ms);
  worker->WaitForWord(10ms, never_done);
  ASSERT_EQ(starving.wait_for(kNever / 2), std::future_status::ready);
  EXPECT_TRUE(starving.get());
  EXPECT_TRUE(controller->TakeWorkerStarved());
  EXPECT_EQ(controller->TakeLetGo(), 0u);

  // Nothing comes: the limit ends the sleep, and says so.
  EXPECT_FALSE(controller->WaitForLetGo(20ms));
}

TEST(PictureRing, ARingThatIsNotOneOrIsCorruptIsRefused) {
  const std::string missing = Channel();
  EXPECT_THROW(PictureRing::Open(missing), std::exception);
  // A section of the name but not of the ring's layout.
  const std::string foreign = Channel();
  auto section = qvipc::SharedSection::CreateFreshInstance(
      qvgridenc::detail::PictureRingSectionName(foreign), nullptr, 4096);
  EXPECT_THROW(PictureRing::Open(foreign), std::runtime_error);
  section.reset();

  // Counters no controller could leave: more words posted than the ring holds.
  const std::string channel = Channel();
  auto controller = PictureRing::Create(channel);
  auto worker = PictureRing::Open(channel);
  auto raw =
      qvipc::SharedSection::OpenInstance(qvgridenc::detail::PictureRingSectionName(channel),
                                         qvipc::SharedSection::READ | qvipc::SharedSection::WRITE);
  uint8_t* p = raw->GetPt();
  const auto base = reinterpret_cast<uintptr_t>(p);
  // The head counter is the first word of the second cache line of the aligned layout.
  auto* head = reinterpret_cast<uint32_t*>(((base + 63) & ~uintptr_t(63)) + 64);
  *head = PictureRing::kWords + 5;
  int64_t word = 0;
  EXPECT_THROW(worker->TakeWord(word), std::runtime_error);
}

}  // namespace
