#include "qvgridenc/splitting.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <boost/rational.hpp>
#include <deque>
#include <thread>
#include <vector>

#include "qvgridenc/exceptions.h"
#include "tv3test/stream_doubles.h"

namespace {
using qvgridenc::detail::AnnotatedMediaSource;
using qvgridenc::detail::AnnotatedMediaUnit;
using qvgridenc::detail::AnnotatedMediaUnitPtr;
using qvgridenc::detail::SplitRule;

struct Frame : qvstream::MediaUnit {};
using Source = tv3test::ListSource<AnnotatedMediaSource, AnnotatedMediaUnit>;

struct Stream {
  int units;
  std::vector<int> scenes;  // stream positions that start a scene
};

// Cuts the stream as the segment sources do: before each unit, ask whether the segment ends.
std::vector<int> Cut(
    const Stream& s, int32_t fixed, int32_t split_unit, SplitRule::Splittable splittable = nullptr,
    std::function<bool()> memory_short = [] { return false; }) {
  std::deque<AnnotatedMediaUnitPtr> units;
  for (int i = 0; i < s.units; ++i)
    units.push_back(
        new AnnotatedMediaUnit(qvstream::MediaUnitPtr(new Frame), "new_scene",
                               std::count(s.scenes.begin(), s.scenes.end(), i) ? "yes" : "no"));
  auto prefetcher = qvgridenc::detail::Prefetcher::CreateInstance();
  prefetcher->Connect(tv3test::Activated<Source>(std::move(units)));
  prefetcher->SafeActivate();
  SplitRule rule(fixed, split_unit, std::move(splittable), std::move(memory_short));
  rule.Start(prefetcher);
  std::vector<int> segments{0};
  for (;;) {
    if (rule.IsSplitPoint()) {
      segments.push_back(0);
      continue;
    }
    if (!rule.TakeUnit()) break;
    ++segments.back();
  }
  if (segments.back() == 0) segments.pop_back();
  return segments;
}

std::vector<int> Repeat(int size, int count) {
  return std::vector<int>(count, size);
}

TEST(SplitRuleTest, AutomaticSegmentsCutAtSceneAwarePoints) {
  struct Case {
    const char* what;
    Stream stream;
    std::vector<int> expected;
  };
  std::vector<int> long_run = Repeat(61, 8);
  long_run.push_back(181);
  long_run.push_back(40);
  const Case cases[] = {
      {"the last 15 units never start a segment", {77, {}}, {61, 16}},
      {"one unit less stays whole", {76, {}}, {76}},
      {"first eight short, then long, last takes the rest", {8 * 61 + 181 + 40, {}}, long_run},
      {"too close to the scene at 55, cut at the scene at 70", {100, {55, 70}}, {70, 30}},
      {"nine units before a scene start", {100, {70}}, {61, 39}},
      {"a scene start before 61 does not cut", {100, {50}}, {61, 39}},
      {"scene at counter 70 of the ninth segment does not cut",
       {8 * 61 + 200, {8 * 61 + 70}},
       {61, 61, 61, 61, 61, 61, 61, 61, 181, 19}},
  };
  for (const Case& c : cases) EXPECT_EQ(Cut(c.stream, -1, 1), c.expected) << c.what;
}

TEST(SplitRuleTest, ShortMemoryKeepsLaterSegmentsShort) {
  EXPECT_EQ(Cut({10 * 61 + 30, {}}, -1, 1, nullptr, [] { return true; }),
            (std::vector<int>{61, 61, 61, 61, 61, 61, 61, 61, 61, 61, 30}));
}

TEST(SplitRuleTest, UnitsNearASceneStartAreRefusedUntil200) {
  // Scene starts every 12 units: no unit is both 8 after one and 8 before the next.
  std::vector<int> scenes;
  for (int i = 5; i < 1000; i += 12) scenes.push_back(i);
  // Only the scene starts themselves can cut: the first after 60 is at 65.
  EXPECT_EQ(Cut({100, scenes}, -1, 1), (std::vector<int>{65, 35}));
  // When the scene starts are not splittable, the cut waits for the counter to reach 200.
  auto not_scene = [](const AnnotatedMediaUnit& u) {
    return u.GetAnnotation("new_scene") != "yes";
  };
  EXPECT_EQ(Cut({260, scenes}, -1, 1, not_scene), (std::vector<int>{200, 60}));
}

TEST(SplitRuleTest, FixedLengthAndSplitUnitSetTheCuts) {
  EXPECT_EQ(Cut({250, {}}, 90, 1), (std::vector<int>{91, 91, 68}));
  // A fixed length L cuts at the first candidate past L, so segments hold L + 1 units or more;
  // the last 15 units never start a segment, so the last one takes them all.
  struct Case {
    const char* what;
    Stream stream;
    int32_t fixed;
    int32_t split_unit;
    std::vector<int> expected;
  };
  const Case cases[] = {
      {"short stream: one cut, the tail keeps the last 15", {30, {}}, 10, 1, {11, 19}},
      {"cuts stop 15 units before the end", {40, {}}, 10, 1, {11, 11, 18}},
      {"whole GOPs of 12 outweigh a length of 10", {60, {}}, 10, 12, {12, 12, 12, 24}},
      {"a scene start 3 units on moves the cut to it", {60, {14}}, 10, 1, {14, 11, 11, 24}},
      {"a stream shorter than L + 16 stays whole", {26, {}}, 10, 1, {26}},
  };
  for (const Case& c : cases) EXPECT_EQ(Cut(c.stream, c.fixed, c.split_unit), c.expected) << c.what;
  // Cuts only after a multiple of the split unit: the first multiple of 15 above 60 is 75.
  EXPECT_EQ(Cut({200, {}}, -1, 15), (std::vector<int>{75, 75, 50}));
  // A split unit of 0 is taken as 1 rather than dividing by it.
  EXPECT_EQ(Cut({77, {}}, -1, 0), (std::vector<int>{61, 16}));
}

TEST(SplitRuleTest, NoCutWithin300UnitsFailsTheEncode) {
  try {
    Cut({400, {}}, -1, 1, [](const AnnotatedMediaUnit&) { return false; });
    FAIL() << "no exception";
  } catch (const qvgridenc::SplitPointException& e) {
    EXPECT_EQ(e.GetValue(), 1);
    EXPECT_NE(std::string(e.what()).find("[Splitter::IsSplitPoint] failed to find split point. "
                                         "splitUnit: 1, current counter: 301"),
              std::string::npos)
        << e.what();
  }
}

// The grid's slots ask the prefetcher about the next scene from their own threads, while the
// controller's graph inactivates it (sources first): the look must not meet freed units.
TEST(PrefetcherTest, LookingAheadWhileItIsInactivatedMeetsNoFreedUnit) {
  for (int round = 0; round < 200; ++round) {
    std::deque<AnnotatedMediaUnitPtr> units;
    for (int i = 0; i < 64; ++i)
      units.push_back(new AnnotatedMediaUnit(qvstream::MediaUnitPtr(new Frame), "new_scene",
                                             i % 20 == 0 ? "yes" : "no"));
    auto prefetcher = qvgridenc::detail::Prefetcher::CreateInstance();
    prefetcher->Connect(tv3test::Activated<Source>(std::move(units)));
    prefetcher->SafeActivate();
    ASSERT_TRUE(prefetcher->NextTypedUnit());  // fills the read-ahead
    std::atomic<bool> started{false}, done{false};
    std::thread asker([&] {
      while (!done.load()) {
        started = true;
        EXPECT_LE(prefetcher->UnitsBeforeNextScene(), 16);
        prefetcher->HasMoreInput();
      }
    });
    while (!started.load()) std::this_thread::yield();
    prefetcher->SafeInactivate();
    done = true;
    asker.join();
    EXPECT_EQ(prefetcher->UnitsBeforeNextScene(), 0);
  }
}

TEST(SplitUnitTest, DvdParametersKeepWholeGops) {
  struct Case {
    uint32_t flags;
    qvvideo::Rational encode, video;
    int32_t gop;
    int32_t expected;
  };
  const Case cases[] = {
      {0x00, {1, 1}, {30000, 1001}, 15, 1},
      {0x48, {1, 1}, {30000, 1001}, 15, 15},
      {0x40, {1, 1}, {25, 1}, 12, 12},
      {0x40, {1, 1}, {25, 1}, 6, 12},
      {0x40, {24000, 1001}, {30000, 1001}, 15, 12},
      {0x40, {1, 1}, {25, 1}, 0, 1},
  };
  for (const Case& c : cases)
    EXPECT_EQ(qvgridenc::detail::ComputeSplitUnit(c.flags, c.encode, c.video, c.gop), c.expected)
        << c.flags << " " << c.gop;
  EXPECT_THROW(qvgridenc::detail::ComputeSplitUnit(0x40, {25, 1}, {0, 1}, 15), boost::bad_rational);
}

}  // namespace
