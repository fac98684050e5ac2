// The indexer base on a scripted family: a source of a chosen size whose clock at a byte
// position is a function of that position. Shows the backward search's steps and budget, the
// answers without reading, the interpolation bound and failures on the indexer thread.
#include "qvmpegrd/indexer_base.h"

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <functional>
#include <thread>

#include "qverror/exceptions.h"
#include "qvutil/exception.h"

namespace {

using qvmpeg::CID;

// Hands out nothing; remembers where it was sent.
class SizedSource : public qvstream::SeekableCBSource {
 public:
  explicit SizedSource(uint64_t size) : size_(size) {}
  void GetSources(std::vector<qvstream::ElementPtr>&) override {}
  void Activate() override {}
  void Inactivate() override {}
  void NextUnit(qvstream::MediaUnitPtr& unit) override { unit.reset(); }
  uint64_t Seek(int32_t, int64_t offset) override {
    position = static_cast<uint64_t>(offset);
    seeks.push_back(position);
    return position;
  }
  uint64_t GetSize() override { return size_; }
  uint64_t position = 0;
  std::vector<uint64_t> seeks;
  // Where the scanning graphs were activated: one entry per scan.
  std::vector<uint64_t> scans;

 private:
  uint64_t size_;
};

// Clock of the stream at the source's position; -1 where the script has none.
class ScriptedGetter : public qvmpegrd::ClockGetter {
 public:
  ScriptedGetter(SizedSource* source, std::function<int64_t(uint64_t)> clock)
      : source_(source), clock_(std::move(clock)) {}
  void GetSources(std::vector<qvstream::ElementPtr>&) override {}
  void Activate() override { source_->scans.push_back(source_->position); }
  void Inactivate() override {}
  int64_t GetStartClock() override { return clock_(source_->position); }
  int64_t GetBaseClock() override { return clock_(source_->position); }
  bool HasEnoughDuration() override { return true; }

 private:
  SizedSource* source_;
  std::function<int64_t(uint64_t)> clock_;
};

class ScriptedIndexer : public qvmpegrd::IndexerBase {
 public:
  // Most cases look at the search and the interpolation on the clocks as scripted, without the
  // probes that follow the clock line through joins.
  ScriptedIndexer(boost::intrusive_ptr<SizedSource> source, std::function<int64_t(uint64_t)> clock,
                  bool follow_joins = false)
      : IndexerBase(source), source_(source), clock_(std::move(clock)) {
    SetFollowJoins(follow_joins);
  }
  ~ScriptedIndexer() override { Stop(); }
  size_t Scans() const { return source_->scans.size(); }

 protected:
  void AnalyzeStream(Streams&) override {}
  void BuildGraph(Streams& streams) override {
    for (auto& s : streams) {
      s.stream_graph = qvstream::GraphManager::CreateInstance();
      auto getter = qvstream::AdoptNew(new ScriptedGetter(source_.get(), clock_));
      s.stream_graph->Register(qvstream::ElementPtr(getter.get()));
      s.clock_getter = getter;
    }
  }

 private:
  boost::intrusive_ptr<SizedSource> source_;
  std::function<int64_t(uint64_t)> clock_;
};

struct SearchCase {
  const char* name;
  uint64_t size;
  size_t backward_scans;  // before "no index is found"
  uint64_t deepest;       // the last candidate: the budget's limit or the start of the file
};

class BackwardSearch : public ::testing::TestWithParam<SearchCase> {};

TEST_P(BackwardSearch, StepsAndBudget) {
  auto source = qvstream::AdoptNew(new SizedSource(GetParam().size));
  // A clock for the first point only.
  SizedSource* s = source.get();
  ScriptedIndexer indexer(source,
                          [s](uint64_t) -> int64_t { return s->scans.size() == 1 ? 1000 : -1; });
  indexer.AddIndex(CID(0, 0xE0));
  try {
    indexer.Start();
    FAIL();
  } catch (const qverror::InvalidStreamException& e) {
    EXPECT_EQ(e.GetMessage(), "[IndexerPS::InsertLastIndex] no index is found");
  }
  // The first scan is the first point's; the others go back from the end in doubling steps
  // and end with the deepest candidate.
  EXPECT_EQ(indexer.Scans() - 1, GetParam().backward_scans);
  EXPECT_EQ(indexer.GetLastPointProbeCountForTesting(), int(GetParam().backward_scans));
  const uint64_t step = std::max<uint64_t>(1, std::min<uint64_t>(GetParam().size / 128, 0x400000));
  ASSERT_GT(indexer.Scans(), 1u);
  EXPECT_EQ(source->scans[1], GetParam().size - step);
  EXPECT_EQ(source->scans.back(), GetParam().deepest);
}

INSTANTIATE_TEST_SUITE_P(
    Cases, BackwardSearch,
    ::testing::Values(
        // 8 MiB of budget: five steps of 200 MiB / 128.
        SearchCase{"mib200", 200ull << 20, 4, (200ull << 20) - 5 * ((200ull << 20) / 128)},
        // A budget of 1 % (10.7 MB) in steps of at most 4 MiB.
        SearchCase{"gib1", 1ull << 30, 2, (1ull << 30) - (8ull << 20)},
        // Below 128 bytes the step is one byte, not zero: the search reaches the start and ends.
        SearchCase{"bytes100", 100, 8, 0}, SearchCase{"bytes1", 1, 1, 0}),
    [](const auto& info) { return std::string(info.param.name); });

// Points only up to a position, as in a stream whose last key frame lies far before its end:
// the search answers the candidate nearest the end, as a walk over every candidate would, in
// far fewer scans, each of which reads to the end.
TEST(BackwardSearch, AnswersTheCandidateNearestTheEnd) {
  auto source = qvstream::AdoptNew(new SizedSource(1000));
  ScriptedIndexer indexer(source, [](uint64_t pos) -> int64_t { return pos <= 500 ? 1000 : -1; });
  indexer.AddIndex(CID(0, 0xE0));
  indexer.Start();
  // Steps of 7 bytes: candidate 72 (496) is the first at or before 500.
  qvmpegrd::IndexInfoPtr last = indexer.GetLastIndex();
  ASSERT_TRUE(last);
  EXPECT_EQ(last->GetPosition(), 496);
  // Doubling to 128 steps, then halving the gap from 64 to 72.
  EXPECT_EQ(indexer.GetLastPointProbeCountForTesting(), 8 + 6);
  indexer.Stop();
}

// 1 byte = 27 ticks: 1 MB/s.
int64_t Linear(uint64_t pos) {
  return static_cast<int64_t>(pos) * 27;
}

TEST(IndexRequests, CloseEnoughAnswersWithoutReading) {
  auto source = qvstream::AdoptNew(new SizedSource(100'000'000));
  ScriptedIndexer indexer(source, Linear);
  indexer.AddIndex(CID(0, 0xE0));
  indexer.Start();
  const size_t after_start = indexer.Scans();
  EXPECT_EQ(after_start, 2u);  // first and last point
  auto last = indexer.GetLastIndex();
  EXPECT_EQ(last->GetPosition(), 100'000'000 - 100'000'000 / 128);

  auto first = indexer.GetIndex(-5);  // before the first point: the first, unread
  EXPECT_EQ(first->GetPosition(), 0);
  EXPECT_EQ(indexer.GetIndex(qvmpegrd::Indexer::kDefaultIndexInterval - 1), first);
  EXPECT_EQ(indexer.Scans(), after_start);

  const int64_t wanted = 40'000'000LL * 27;
  auto p = indexer.GetIndex(wanted);
  ASSERT_TRUE(p);
  EXPECT_TRUE(p->IsBefore(wanted));
  EXPECT_LT(wanted - p->GetMaxClock(), qvmpegrd::Indexer::kDefaultIndexInterval);
  EXPECT_LE(indexer.GetLastScanCountForTesting(), qvmpegrd::IndexerBase::kMaxScans);
  const size_t scans = indexer.Scans();
  EXPECT_EQ(indexer.GetIndex(wanted + 1), p);  // the new point serves its neighbours
  EXPECT_EQ(indexer.Scans(), scans);
  // Past the last point: the last point.
  EXPECT_EQ(indexer.GetIndex(INT64_MAX / 2), last);
}

TEST(IndexRequests, SlowConvergenceStopsAfterSixteenScans) {
  // Clocks jump: every position below the middle shows 0, everything above shows a clock far
  // past the request, so no scan ever brings a point closer.
  auto source = qvstream::AdoptNew(new SizedSource(100'000'000));
  ScriptedIndexer indexer(source, [](uint64_t pos) -> int64_t {
    return pos < 50'000'000 ? (pos == 0 ? 0 : 1) : 1'000'000'000'000LL + int64_t(pos);
  });
  indexer.AddIndex(CID(0, 0xE0));
  indexer.Start();
  auto p = indexer.GetIndex(500'000'000'000LL);
  ASSERT_TRUE(p);
  EXPECT_LE(p->GetMaxClock(), 1);
  EXPECT_LE(indexer.GetLastScanCountForTesting(), qvmpegrd::IndexerBase::kMaxScans);
}

// Two recordings joined twice: the clock steps back 3 s at 30 MB and on by 1000 s at 60 MB.
// The index counts on through both joins from the last time before each, so the last point
// shows the time the bytes take (27 ticks a byte), and requests find positions on that line.
// Open reads a few probes and the bisections around the joins, not the file.
TEST(IndexRequests, TheClockLineRunsOnThroughJoins) {
  auto source = qvstream::AdoptNew(new SizedSource(100'000'000));
  auto raw = [](uint64_t pos) -> int64_t {
    return Linear(pos) + (pos >= 30'000'000 ? -81'000'000 : 0) +
           (pos >= 60'000'000 ? 27'000'000'000LL : 0);
  };
  ScriptedIndexer indexer(source, raw, true);
  indexer.AddIndex(CID(0, 0xE0));
  indexer.Start();
  EXPECT_LT(indexer.Scans(), 100u);
  const auto& joins = indexer.GetJoinsForTesting();
  ASSERT_EQ(joins.size(), 2u);
  const int64_t granule = qvmpegrd::IndexerBase::kJoinGranularity;
  EXPECT_NEAR(double(joins[0].positions.at(CID(0, 0xE0))), 30e6, double(granule));
  EXPECT_NEAR(double(joins[1].positions.at(CID(0, 0xE0))), 60e6, double(granule));
  EXPECT_NEAR(double(joins[0].jump), -81e6, 27.0 * double(granule));
  EXPECT_NEAR(double(joins[1].jump), 27e9, 27.0 * double(granule));
  auto last = indexer.GetLastIndex();
  EXPECT_NEAR(double(last->GetClock(CID(0, 0xE0))), double(Linear(last->GetPosition())),
              27.0 * 2 * double(granule));
  // A request past the second join lands near its byte on the continuous line.
  const int64_t wanted = Linear(80'000'000);
  auto p = indexer.GetIndex(wanted);
  ASSERT_TRUE(p);
  EXPECT_TRUE(p->IsBefore(wanted));
  EXPECT_LT(wanted - p->GetMaxClock(), qvmpegrd::Indexer::kDefaultIndexInterval);
  EXPECT_NEAR(double(p->GetPosition()), 80e6, 3e6);
}

// Clocks of a damaged stream, at random wherever it is read: the search for joins stays
// within its budget instead of bisecting every stretch down to packets.
TEST(IndexRequests, JoinSearchOnGarbageClocksStaysWithinItsBudget) {
  auto source = qvstream::AdoptNew(new SizedSource(1'000'000'000));
  ScriptedIndexer indexer(
      source,
      [](uint64_t pos) -> int64_t {
        return int64_t((pos * 6364136223846793005ull + 1442695040888963407ull) >> 24);
      },
      true);
  indexer.AddIndex(CID(0, 0xE0));
  indexer.Start();
  EXPECT_LE(indexer.Scans(), size_t(2 + 64 + qvmpegrd::IndexerBase::kMaxJoinProbes));
}

TEST(IndexRequests, FailureOnTheThreadIsRaisedForEveryCaller) {
  auto source = qvstream::AdoptNew(new SizedSource(10'000'000));
  bool armed = false;
  ScriptedIndexer indexer(source, [&armed](uint64_t pos) -> int64_t {
    if (armed) throw 42;  // not a std::exception: no scan swallows it
    return Linear(pos);
  });
  indexer.AddIndex(CID(0, 0xE0));
  indexer.Start();
  armed = true;
  for (int i = 0; i < 2; ++i) {
    try {
      indexer.GetIndex(100'000'000);
      FAIL();
    } catch (const qvutil::AnotherThreadException& e) {
      EXPECT_STREQ(e.what(), "[IndexerBase::IndexerProc] detect fatal error.");
    }
  }
}

TEST(IndexRequests, CallersOnSeveralThreadsAndStop) {
  auto source = qvstream::AdoptNew(new SizedSource(100'000'000));
  ScriptedIndexer indexer(source, Linear);
  indexer.AddIndex(CID(0, 0xE0));
  indexer.Start();
  std::atomic<int> answered{0}, empty{0};
  std::vector<std::thread> callers;
  for (int k = 0; k < 4; ++k)
    callers.emplace_back([&, k] {
      for (int i = 0; i < 200; ++i) {
        auto p = indexer.GetIndex(int64_t(k * 200 + i) * 2'000'000);
        if (p) {
          if (p->GetMaxClock() <= int64_t(k * 200 + i) * 2'000'000) ++answered;
        } else {
          ++empty;  // after Stop
        }
        indexer.HasIndex();
      }
    });
  std::thread stopper([&] {
    std::this_thread::sleep_for(std::chrono::milliseconds(5));
    indexer.Stop();
  });
  for (auto& t : callers) t.join();
  stopper.join();
  EXPECT_EQ(answered + empty, 800);
  EXPECT_FALSE(indexer.GetIndex(0));
}

}  // namespace
