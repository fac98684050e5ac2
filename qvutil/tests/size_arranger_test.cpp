#include "qvutil/size_arranger.h"

#include <gtest/gtest.h>

#include <boost/thread/thread.hpp>
#include <future>
#include <map>
#include <memory>
#include <numeric>
#include <set>
#include <stdexcept>
#include <thread>

#include "qverror/exceptions.h"
#include "qvstream/file_reader.h"
#include "qvstream/graph_manager.h"
#include "qvutil/exception.h"
#include "qvutil/tee.h"
#include "tv3test/support.h"

namespace {
using namespace qvstream;
using Arranger = qvutil::detail::ContinuousBufferSourceSizeArranger;
using Unit = qvutil::detail::SizeArrangedContinuousBufferUnit;

struct Bytes : ContinuousBufferUnit {
  std::vector<uint8_t> data;
  uint8_t* GetBuffer() const override { return const_cast<uint8_t*>(data.data()); }
  uint32_t GetSize() const override { return static_cast<uint32_t>(data.size()); }
};

// Hands out units of the given sizes, numbering the bytes of the stream 0, 1, 2 ...
struct Chunks : ContinuousBufferSource {
  std::vector<uint32_t> sizes;
  size_t next = 0, pulls = 0;
  uint32_t byte = 0;
  int throw_at = -1;
  void GetSources(std::vector<ElementPtr>&) override {}
  void Activate() override { next = 0; }
  void Inactivate() override {}
  void NextUnit(MediaUnitPtr& u) override {
    ++pulls;
    if (static_cast<int>(next) == throw_at)
      throw qverror::FileIOException("f.ts", "failed to read file", "x.cpp", 1);
    if (next >= sizes.size()) {
      u.reset();
      return;
    }
    boost::intrusive_ptr<Bytes> b(new Bytes);
    for (uint32_t i = 0; i < sizes[next]; ++i)
      b->data.push_back(static_cast<uint8_t>(byte++ % 251));
    ++next;
    u = b;
  }
};

struct Graph {
  boost::intrusive_ptr<Chunks> src{new Chunks};
  boost::intrusive_ptr<Arranger> arr{new Arranger};
  Graph(std::vector<uint32_t> sizes, uint32_t unit) {
    src->sizes = std::move(sizes);
    arr->Connect(src);
    arr->SetUnitSize(unit);
    src->SafeActivate();
    arr->SafeActivate();
  }
  boost::intrusive_ptr<Unit> Pull() {
    auto u = arr->NextTypedUnit();
    return boost::intrusive_ptr<Unit>(dynamic_cast<Unit*>(u.get()));
  }
};
}  // namespace

TEST(SizeArranger, CutsFixedUnitsSlicingWherePossible) {
  struct Case {
    const char* name;
    uint32_t unit;
    std::vector<uint32_t> sizes;
    std::string kinds;  // per output unit: 's' slice, 'a' assembled
    std::vector<uint32_t> out;
  };
  const std::vector<Case> cases = {
      // Nine slices per upstream unit; the tenth block holds exactly the unit's last bytes and
      // is assembled, pulling the next upstream unit at once.
      {"188 over 1880", 188, {1880, 1880}, "sssssssssasssssssssa", std::vector<uint32_t>(20, 188)},
      {"1000 over 300",
       1000,
       {300, 300, 300, 300, 300, 300, 300, 300, 300, 300},
       "aaa",
       {1000, 1000, 1000}},
      {"short last unit", 1000, {2500}, "ssa", {1000, 1000, 500}},
      {"empty units inside", 100, {0, 150, 0, 0, 50, 0}, "aa", {100, 100}},
      {"unit larger than the stream", 4096, {10, 20}, "a", {30}},
      {"nothing at all", 188, {}, "", {}},
      {"only empty units", 188, {0, 0}, "", {}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    Graph g(c.sizes, c.unit);
    std::string kinds;
    std::vector<uint32_t> out;
    uint32_t expect_byte = 0;
    while (auto u = g.Pull()) {
      kinds += u->IsSlice() ? 's' : 'a';
      out.push_back(u->GetSize());
      if (u->IsSlice()) {
        EXPECT_EQ(u->GetBuffer(), u->GetSourceUnit()->GetBuffer() + u->GetOffset());
      }
      for (uint32_t i = 0; i < u->GetSize(); ++i, ++expect_byte)
        ASSERT_EQ(u->GetBuffer()[i], expect_byte % 251) << "byte " << expect_byte;
    }
    EXPECT_EQ(kinds, c.kinds);
    EXPECT_EQ(out, c.out);
    EXPECT_EQ(expect_byte, std::accumulate(c.sizes.begin(), c.sizes.end(), 0u));
  }
}

// Units pulled in runs (GetNextUnits, as packet consumers pull) are the units single pulls
// give, whatever the run length, and the upstream units are held by the live slices only;
// a failing upstream pull ends a run after the units cut before it.
TEST(SizeArranger, RunsOfPullsGiveTheSameUnits) {
  struct Case {
    uint32_t unit;
    std::vector<uint32_t> sizes;
  };
  const Case cases[] = {
      {188, {1880, 1880, 1000, 188, 189}},
      {188, {262144, 262144, 5000}},
      {1000, {300, 300, 300, 300, 300, 2500}},
      {100, {0, 150, 0, 0, 50, 0, 1000}},
      {4096, {10, 20}},
  };
  auto single = [](Graph& g) {
    std::vector<std::pair<char, std::vector<uint8_t>>> out;
    while (auto u = g.Pull())
      out.emplace_back(u->IsSlice() ? 's' : 'a',
                       std::vector<uint8_t>(u->GetBuffer(), u->GetBuffer() + u->GetSize()));
    return out;
  };
  for (const Case& c : cases) {
    Graph reference(c.sizes, c.unit);
    const auto expected = single(reference);
    for (const size_t run : {size_t{1}, size_t{3}, size_t{32}}) {
      SCOPED_TRACE(testing::Message() << "unit " << c.unit << ", run " << run);
      Graph g(c.sizes, c.unit);
      std::vector<std::pair<char, std::vector<uint8_t>>> got;
      std::vector<boost::intrusive_ptr<Unit>> held;
      MediaUnitPtr units[32];
      for (bool end = false; !end;) {
        std::exception_ptr error;
        const size_t n = g.arr->GetNextUnits(units, run, error);
        ASSERT_FALSE(error);
        ASSERT_GE(n, 1u);
        for (size_t i = 0; i < n; ++i) {
          boost::intrusive_ptr<Unit> u(dynamic_cast<Unit*>(units[i].get()));
          units[i].reset();
          if (!u) {
            end = true;
            ASSERT_EQ(i, n - 1) << "a null unit ends the run";
            break;
          }
          got.emplace_back(u->IsSlice() ? 's' : 'a',
                           std::vector<uint8_t>(u->GetBuffer(), u->GetBuffer() + u->GetSize()));
          held.push_back(u);
        }
      }
      EXPECT_EQ(got, expected);
      g.arr->SafeInactivate();
      // Each upstream unit is held by its slices and by nothing else now.
      std::map<const ContinuousBufferUnit*, int32_t> slices;
      for (const auto& u : held)
        if (u->IsSlice()) ++slices[u->GetSourceUnit().get()];
      for (const auto& [source, count] : slices) EXPECT_EQ(source->RefCountForTesting(), count);
    }
  }

  Graph g({1000, 1000, 1000}, 150);
  g.src->throw_at = 1;
  MediaUnitPtr units[32];
  std::exception_ptr error;
  const size_t n = g.arr->GetNextUnits(units, 32, error);
  EXPECT_TRUE(error);
  EXPECT_EQ(n, 6u);  // the slices of the first unit; the seventh needs the failing pull
  for (size_t i = 0; i < n; ++i) EXPECT_TRUE(units[i]);
  EXPECT_FALSE(units[n]);
}

TEST(SizeArranger, AssemblyLeavesTheReadOffsetInTheLastSourceUnit) {
  Graph g({300, 300, 300, 300, 300}, 1000);
  auto u = g.Pull();
  ASSERT_TRUE(u);
  EXPECT_FALSE(u->IsSlice());
  EXPECT_EQ(g.src->pulls, 4u);
  EXPECT_EQ(g.arr->GetReadOffset(), 100u);
}

TEST(SizeArranger, EndStaysUntilActivatedAgain) {
  Graph g({500}, 200);
  while (g.Pull()) {
  }
  size_t pulls = g.src->pulls;
  EXPECT_FALSE(g.Pull());
  EXPECT_FALSE(g.Pull());
  EXPECT_EQ(g.src->pulls, pulls);  // the upstream is not asked again
  g.arr->SafeInactivate();
  g.src->SafeInactivate();
  g.src->SafeActivate();
  g.arr->SafeActivate();
  auto u = g.Pull();
  ASSERT_TRUE(u);
  EXPECT_EQ(u->GetSize(), 200u);
}

TEST(SizeArranger, ConfigurationErrors) {
  boost::intrusive_ptr<Arranger> arr(new Arranger);
  try {
    arr->SafeActivate();
    FAIL();
  } catch (const qvutil::Exception& e) {
    EXPECT_EQ(e.GetErrorCode(), 2);
    EXPECT_STREQ(e.what(), "no source.....Call Connect");
  }
  EXPECT_FALSE(arr->IsActive());
  boost::intrusive_ptr<Chunks> src(new Chunks);
  src->sizes = {10};
  arr->Connect(src);
  std::vector<ElementPtr> sources;
  arr->GetSources(sources);
  EXPECT_EQ(sources, std::vector<ElementPtr>{src});
  src->SafeActivate();
  arr->SafeActivate();
  try {
    arr->GetNextUnit();
    FAIL();
  } catch (const qvutil::Exception& e) {
    EXPECT_EQ(e.GetErrorCode(), 2);
    EXPECT_STREQ(e.what(), "unit size not set.....Call SetUnitSize");
  }
  EXPECT_EQ(src->pulls, 0u);
}

TEST(SizeArranger, UpstreamErrorsPassThroughUnchanged) {
  for (int at : {0, 2}) {
    SCOPED_TRACE(at);
    Graph g({100, 100, 100}, 150);
    g.src->throw_at = at;
    try {
      while (g.Pull()) {
      }
      FAIL();
    } catch (const qverror::FileIOException& e) {
      EXPECT_EQ(e.GetFileName(), "f.ts");
    }
  }
}

TEST(SizeArranger, SlicesOutliveTheArranger) {
  boost::intrusive_ptr<Unit> kept;
  {
    Graph g({1000}, 100);
    kept = g.Pull();
    g.arr->SafeInactivate();
  }
  ASSERT_TRUE(kept);
  EXPECT_TRUE(kept->IsSlice());
  EXPECT_EQ(kept->GetSize(), 100u);
  EXPECT_EQ(kept->GetBuffer()[99], 99);
}

// A unit let go of is the next one cut on its thread: the same block, not a new one. A thread
// that ends gives back what it kept (the sanitizer build reports anything left behind).
TEST(SizeArranger, UnitBlocksAreReusedOnTheirThread) {
  auto run = [] {
    Graph g({4000}, 100);
    const void* first = g.Pull().get();
    for (int i = 0; i < 20; ++i) EXPECT_EQ(g.Pull().get(), first);
    // Held units take other blocks; each freed block comes back in turn.
    std::vector<boost::intrusive_ptr<Unit>> held;
    for (int i = 0; i < 5; ++i) held.push_back(g.Pull());
    std::set<const void*> addresses;
    for (const auto& u : held) addresses.insert(u.get());
    EXPECT_EQ(addresses.size(), 5u);
    EXPECT_TRUE(addresses.count(first));
    const void* last = held.back().get();
    held.pop_back();
    EXPECT_EQ(g.Pull().get(), last);
  };
  run();
  std::thread(run).join();
}

// However the arranger stops within an upstream unit (inactivated, destroyed while active,
// its unit size changed on the way), the upstream unit ends up held by exactly the slices
// still alive, and goes when the last of them does.
TEST(SizeArranger, UpstreamUnitIsHeldByItsLiveSlicesOnly) {
  struct Case {
    const char* name;
    uint32_t first, then;  // unit size for the first three pulls, then for the rest
    int more;              // pulls after the change
    bool destroy;          // destroyed while active instead of inactivated
  };
  const Case cases[] = {
      {"inactivated", 100, 100, 0, false},
      {"destroyed while active", 100, 100, 2, true},
      {"unit grows", 100, 300, 2, false},
      {"unit shrinks", 100, 30, 20, false},
      {"unit shrinks, destroyed", 100, 30, 5, true},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    std::vector<boost::intrusive_ptr<Unit>> kept;
    ContinuousBufferUnitPtr upstream;
    uint32_t expect_byte = 0;
    {
      auto g = std::make_unique<Graph>(std::vector<uint32_t>{1000, 1000}, c.first);
      auto pull = [&] {
        auto u = g->Pull();
        ASSERT_TRUE(u);
        ASSERT_TRUE(u->IsSlice());
        for (uint32_t i = 0; i < u->GetSize(); ++i, ++expect_byte)
          ASSERT_EQ(u->GetBuffer()[i], expect_byte % 251);
        kept.push_back(u);
      };
      for (int i = 0; i < 3; ++i) pull();
      g->arr->SetUnitSize(c.then);
      for (int i = 0; i < c.more; ++i) pull();
      upstream = kept[0]->GetSourceUnit();
      if (!c.destroy) g->arr->SafeInactivate();
    }
    for (const auto& u : kept) EXPECT_EQ(u->GetSourceUnit(), upstream);
    EXPECT_EQ(upstream->RefCountForTesting(), static_cast<int32_t>(kept.size()) + 1);
    kept.clear();
    EXPECT_EQ(upstream->RefCountForTesting(), 1);
  }
}

// Slices let go of on the thread that cut them are paid back to their upstream unit in one go
// later; however the arranger stops (on that thread, on another, while that thread still
// runs), once the cutting thread is done the upstream unit is held by the live slices only.
TEST(SizeArranger, SlicesLetGoOfWhereTheyWereCutAreCountedBackExactly) {
  enum class Where { kHere, kWorkerEndedFirst, kWorkerEndsAfterStop };
  struct Case {
    const char* name;
    Where where;
    bool destroy;  // destroyed while active instead of inactivated
  };
  const Case cases[] = {
      {"cut and stopped here", Where::kHere, false},
      {"cut and destroyed here", Where::kHere, true},
      {"cut on a worker that ended, stopped here", Where::kWorkerEndedFirst, false},
      {"cut on a worker still running at the stop", Where::kWorkerEndsAfterStop, true},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    auto g = std::make_unique<Graph>(std::vector<uint32_t>{1000, 1000, 1000}, 100);
    boost::intrusive_ptr<Unit> kept;
    ContinuousBufferUnitPtr first, second;
    // Eight slices of the first unit, all but the first let go of at once; then the tenth
    // pull moves to the second unit, and three slices of it are let go of too.
    auto cut = [&] {
      for (int i = 0; i < 13; ++i) {
        auto u = g->Pull();
        ASSERT_TRUE(u);
        if (i == 0) {
          kept = u;
          first = u->GetSourceUnit();
        }
        if (i == 10) second = u->GetSourceUnit();
      }
    };
    std::promise<void> stopped;
    boost::thread worker;
    if (c.where == Where::kHere) {
      cut();
    } else {
      std::promise<void> done;
      worker = boost::thread([&, wait = c.where == Where::kWorkerEndsAfterStop] {
        cut();
        done.set_value();
        if (wait) stopped.get_future().wait();
      });
      done.get_future().wait();
      if (c.where == Where::kWorkerEndedFirst) worker.join();
    }
    ASSERT_TRUE(first && second);
    if (c.where == Where::kHere) {
      // The arranger has moved on: the first unit is held by the kept slice alone.
      EXPECT_EQ(first->RefCountForTesting(), 2);
    }
    if (c.destroy)
      g.reset();
    else
      g->arr->SafeInactivate();
    stopped.set_value();
    if (worker.joinable()) worker.join();
    EXPECT_EQ(first->RefCountForTesting(), 2);
    EXPECT_EQ(second->RefCountForTesting(), 1);
    kept.reset();
    EXPECT_EQ(first->RefCountForTesting(), 1);
  }
}

// An arranger over an arranger: the unit a thread holds may itself be a slice, and is let go
// of when the thread ends, its block coming back while the thread's own lists go.
TEST(SizeArranger, SliceOfASliceHeldByAnEndingThreadIsLetGo) {
  auto src = boost::intrusive_ptr<Chunks>(new Chunks);
  src->sizes = {1000, 1000};
  auto outer = boost::intrusive_ptr<Arranger>(new Arranger);
  auto inner = boost::intrusive_ptr<Arranger>(new Arranger);
  outer->Connect(src);
  outer->SetUnitSize(100);
  inner->Connect(outer);
  inner->SetUnitSize(10);
  src->SafeActivate();
  outer->SafeActivate();
  inner->SafeActivate();
  boost::intrusive_ptr<Unit> kept;
  boost::thread worker([&] {
    uint32_t expect_byte = 0;
    for (int i = 0; i < 25; ++i) {
      auto m = inner->NextTypedUnit();
      auto u = boost::intrusive_ptr<Unit>(dynamic_cast<Unit*>(m.get()));
      ASSERT_TRUE(u);
      for (uint32_t k = 0; k < u->GetSize(); ++k, ++expect_byte)
        ASSERT_EQ(u->GetBuffer()[k], expect_byte % 251);
      if (i == 24) kept = u;  // the fifth slice of the third middle unit
    }
  });
  worker.join();
  ASSERT_TRUE(kept);
  auto middle = boost::intrusive_ptr<Unit>(dynamic_cast<Unit*>(kept->GetSourceUnit().get()));
  ASSERT_TRUE(middle && middle->IsSlice());
  ContinuousBufferUnitPtr bottom = middle->GetSourceUnit();
  inner.reset();
  outer.reset();
  EXPECT_EQ(middle->RefCountForTesting(), 2);
  EXPECT_EQ(bottom->RefCountForTesting(), 2);
  kept.reset();
  middle.reset();
  EXPECT_EQ(bottom->RefCountForTesting(), 1);
}

namespace {
// A transport stream of a few megabytes, made once per build.
std::string MediaTs() {
  return tv3test::EnsureMedia("arranger_tee_src.ts",
                              {"-f", "lavfi", "-i", "testsrc2=size=640x360:rate=25", "-f", "lavfi",
                               "-i", "sine=frequency=1000:sample_rate=48000", "-t", "4", "-c:v",
                               "mpeg2video", "-b:v", "6M", "-c:a", "mp2", "-f", "mpegts"});
}

struct BranchResult {
  std::vector<uint8_t> bytes;
  size_t units = 0, bad_size = 0, bad_sync = 0;
};
}  // namespace

// file reader -> size arranger (188) -> tee -> two consumers on their own threads: both see
// exactly the file, cut on transport packets, once direct and once on the buffered fallback.
TEST(SizeArranger, RealFileThroughTeeIsByteIdenticalOnBothBranches) {
  const std::string path = MediaTs();
  ASSERT_FALSE(path.empty());
  const std::string want = tv3test::Sha256File(path);
  const size_t file_size = tv3test::ReadFile(path).size();
  ASSERT_GT(file_size, 1000000u);
  ASSERT_EQ(file_size % 188, 0u);
  for (bool buffered : {false, true}) {
    SCOPED_TRACE(buffered ? "buffered" : "direct");
    platform::UnbufferedFile::ForceBufferedForTesting(buffered);
    using TeeT = qvutil::Tee<ContinuousBufferSource>;
    using BranchT = qvutil::TeeBranch<ContinuousBufferSource>;
    FileReaderPtr reader = FileReader::CreateInstance();
    reader->SetFilename(path);
    auto arranger = qvutil::ContinuousBufferSourceSizeArranger::CreateInstance();
    arranger->Connect(reader);
    arranger->SetUnitSize(188);
    auto tee = TeeT::CreateInstance();
    tee->Connect(arranger);
    boost::intrusive_ptr<BranchT> branches[2] = {BranchT::CreateInstance(),
                                                 BranchT::CreateInstance()};
    GraphManagerPtr gm = GraphManager::CreateInstance();
    for (auto& b : branches) {
      b->Connect(tee);
      gm->Register(b);
    }
    gm->Register(tee);
    gm->Register(arranger);
    gm->Register(reader);
    gm->Activate();
    EXPECT_EQ(static_cast<detail::FileReader*>(reader.get())->IsDirect(), !buffered);

    BranchResult results[2];
    {
      auto consume = [&](int i) {
        while (auto u = branches[i]->NextTypedUnit()) {
          BranchResult& r = results[i];
          ++r.units;
          if (u->GetSize() != 188) ++r.bad_size;
          if (u->GetBuffer()[0] != 0x47) ++r.bad_sync;
          r.bytes.insert(r.bytes.end(), u->GetBuffer(), u->GetBuffer() + u->GetSize());
        }
      };
      boost::thread t0([&] { consume(0); }), t1([&] { consume(1); });
      t0.join();
      t1.join();
    }
    gm->Inactivate();
    for (const BranchResult& r : results) {
      EXPECT_EQ(r.units, file_size / 188);
      EXPECT_EQ(r.bad_size, 0u);
      EXPECT_EQ(r.bad_sync, 0u);
      EXPECT_EQ(tv3test::Sha256(r.bytes.data(), r.bytes.size()), want);
    }
    EXPECT_EQ(reader->GetDescription(),
              "Read data stream from\n" + path + "\ntotal size: " + std::to_string(file_size));
    platform::UnbufferedFile::ForceBufferedForTesting(false);
  }
}
