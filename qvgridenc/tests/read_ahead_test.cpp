// Segments that stream to their encoders: what the segments hold between the input and the
// encoders stays within the encode's read-ahead whatever the length of the input, an encoder
// that stalls stops the input after that many pictures, and a streamed segment gives the same
// units and counts as one held whole.
#include <gtest/gtest.h>

#include <atomic>
#include <boost/make_shared.hpp>
#include <chrono>
#include <cstring>
#include <deque>
#include <functional>
#include <mutex>
#include <stdexcept>
#include <string>
#include <thread>
#include <vector>

#include "grid_test_util.h"
#include "qvgridenc/scheduler.h"
#include "qvgridenc/segment.h"

namespace {
using namespace qvgridenc::detail;

constexpr size_t kPictureBytes = size_t(720) * 2 * 480;  // one 720 x 480 YUYV frame

std::atomic<int> g_live{0};  // pictures in memory

// A frame-sized unit that carries its number in its first bytes.
struct BigPicture : qvstream::ContinuousBufferUnit {
  explicit BigPicture(int32_t n) : bytes(kPictureBytes, uint8_t(n)) {
    std::memcpy(bytes.data(), &n, 4);
    ++g_live;
  }
  ~BigPicture() override { --g_live; }
  uint8_t* GetBuffer() const override { return const_cast<uint8_t*>(bytes.data()); }
  uint32_t GetSize() const override { return uint32_t(bytes.size()); }
  int32_t Value() const {
    int32_t n;
    std::memcpy(&n, bytes.data(), 4);
    return n;
  }
  std::vector<uint8_t> bytes;
};

// Makes `count` pictures as they are asked for; `throw_at` >= 0 makes that pull throw.
struct PictureMaker : qvstream::MediaSource {
  explicit PictureMaker(int count) : count(count) {}
  void GetSources(std::vector<qvstream::ElementPtr>&) override {}
  void Activate() override {}
  void Inactivate() override {}
  void NextUnit(qvstream::MediaUnitPtr& unit) override {
    unit.reset();
    if (made == throw_at) throw std::runtime_error("the source broke");
    if (made < count) unit = new BigPicture(made++);
  }
  const int count;
  std::atomic<int> made{0};
  int throw_at = -1;
};

// Waits, generously, for a condition another thread makes true.
bool Eventually(const std::function<bool()>& condition) {
  const auto end = std::chrono::steady_clock::now() + std::chrono::seconds(60);
  while (!condition()) {
    if (std::chrono::steady_clock::now() > end) return false;
    std::this_thread::sleep_for(std::chrono::milliseconds(1));
  }
  return true;
}

int ValueOf(const qvstream::MediaUnitPtr& unit) {
  auto* p = dynamic_cast<BigPicture*>(unit.get());
  return p ? p->Value() : -1;
}

// source -> no scene marks -> prefetcher -> splitter with the given read-ahead
struct Front {
  boost::intrusive_ptr<PictureMaker> maker;
  qvstream::GraphManagerPtr graph = qvstream::GraphManager::CreateInstance();
  SplitterPtr splitter;

  Front(int pictures, int32_t read_ahead) : maker(new PictureMaker(pictures)) {
    const std::vector<uint8_t> none;
    qvvideo::VideoSourcePtr format(new gridtest::RawSource(&none, {720, 480}, {30000, 1001}));
    auto detector = NullSceneDetector::CreateInstance();
    detector->Connect(maker);
    auto prefetcher = Prefetcher::CreateInstance();
    prefetcher->Connect(detector);
    splitter = Splitter::CreateInstance(
        SourceVideoInfo::CreateInstance(format), nullptr, -1, [] { return false; }, read_ahead);
    splitter->Connect(prefetcher);
    for (qvstream::ElementPtr e :
         std::initializer_list<qvstream::ElementPtr>{maker, detector, prefetcher, splitter})
      graph->Register(e);
  }
  ~Front() {
    splitter->Stop();
    graph->Inactivate();
  }
};

TEST(StreamingSourceDam, AStalledEncoderStopsTheInputWithinTheReadAhead) {
  constexpr int32_t kReadAhead = 8;
  constexpr int kPrefetched = 16 + 1;  // the prefetcher's buffer and the cutter's look-ahead
  Front front(1000, kReadAhead);
  front.graph->Activate();
  SegmentGraph segment = front.splitter->NextSegment();
  ASSERT_TRUE(segment);
  ASSERT_TRUE(segment.limit);
  EXPECT_EQ(segment.limit->GetLimit(), kReadAhead);
  segment.graph->Activate();
  auto dam = StreamingSourceDam::CreateInstance(segment);
  dam->SafeActivate();

  // The encoder takes one picture, then stalls: the dam fills to the read-ahead and the input
  // stops there.
  qvstream::MediaUnitPtr held = dam->GetNextUnit();
  EXPECT_EQ(ValueOf(held), 0);
  ASSERT_TRUE(Eventually([&] { return segment.limit->GetTaken() == kReadAhead; }));
  const int made = front.maker->made;
  EXPECT_LE(made, 1 + kReadAhead + kPrefetched);
  EXPECT_LE(g_live.load(), 1 + kReadAhead + kPrefetched);
  // Each picture the encoder takes lets exactly one more in.
  for (int i = 1; i <= 3; ++i) {
    EXPECT_EQ(ValueOf(dam->GetNextUnit()), i);
    ASSERT_TRUE(Eventually([&] { return front.maker->made == made + i; })) << i;
    ASSERT_TRUE(Eventually([&] { return segment.limit->GetTaken() == kReadAhead; })) << i;
  }
  EXPECT_LE(g_live.load(), 1 + kReadAhead + kPrefetched);

  // The rest of the first segment (61 pictures: the first cut after 60), then its end.
  held.reset();
  int next = 4;
  while (qvstream::MediaUnitPtr unit = dam->GetNextUnit()) EXPECT_EQ(ValueOf(unit), next++);
  EXPECT_EQ(next, 61);
  EXPECT_EQ(dam->GetUnitCount(), 61);
  EXPECT_EQ(dam->GetFramesToSkip(), 0);
  EXPECT_FALSE(dam->GetNextUnit());
  EXPECT_LE(segment.limit->GetPeak(), kReadAhead);
  dam->SafeInactivate();
  EXPECT_EQ(segment.limit->GetTaken(), 0);
}

TEST(StreamingSourceDam, AnEncoderThatGivesUpReleasesTheInputForTheStop) {
  Front front(1000, 4);
  front.graph->Activate();
  SegmentGraph segment = front.splitter->NextSegment();
  segment.graph->Activate();
  auto dam = StreamingSourceDam::CreateInstance(segment);
  dam->SafeActivate();
  EXPECT_EQ(ValueOf(dam->GetNextUnit()), 0);
  ASSERT_TRUE(Eventually([&] { return segment.limit->GetTaken() == 4; }));
  // The reader waits for room; inactivation ends it and gives its room back.
  dam->SafeInactivate();
  EXPECT_EQ(segment.limit->GetTaken(), 0);
  EXPECT_FALSE(dam->GetNextUnit());
}

// The segment's units from a list, as a splitter's segment gives them.
struct ListSegment : SegmentSource {
  ListSegment(std::deque<qvstream::MediaUnitPtr> units, int32_t skip, int32_t uncounted)
      : units(std::move(units)), skip(skip), uncounted(uncounted) {}
  void GetSources(std::vector<qvstream::ElementPtr>&) override {}
  void Activate() override { next = 0; }
  void Inactivate() override {}
  bool IsEmpty() const override { return units.empty(); }
  int32_t GetFramesToSkip() const override { return skip; }
  int32_t GetUncountedUnits() const override { return uncounted; }
  void NextUnit(qvstream::MediaUnitPtr& unit) override {
    unit.reset();
    if (next == throw_at) throw std::runtime_error("the segment broke");
    if (next < units.size()) unit = units[next++];
  }
  std::deque<qvstream::MediaUnitPtr> units;
  int32_t skip, uncounted;
  size_t next = 0;
  size_t throw_at = size_t(-1);
};

TEST(StreamingSourceDam, GivesTheUnitsAndCountsOfTheDamThatHoldsTheSegment) {
  struct Case {
    const char* what;
    int pictures;
    bool end_code;
    int32_t skip, uncounted;
    int32_t read_ahead;  // 0: no limit
    int32_t count;
  } cases[] = {
      {"pictures", 20, false, 0, 0, 3, 20},
      {"an end code is not counted", 20, true, 0, 0, 3, 20},
      {"carried and undecodable pictures", 20, true, 4, 2, 1, 18},
      {"without a limit", 7, true, 2, 0, 0, 7},
      {"one picture", 1, false, 0, 0, 1, 1},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    std::deque<qvstream::MediaUnitPtr> units;
    for (int i = 0; i < c.pictures; ++i) units.push_back(new BigPicture(i));
    if (c.end_code) units.push_back(new SECUnit);
    const auto make = [&] {
      boost::intrusive_ptr<ListSegment> source(new ListSegment(units, c.skip, c.uncounted));
      SegmentGraph segment{qvstream::GraphManager::CreateInstance(), source};
      segment.graph->Register(source);
      if (c.read_ahead > 0) segment.limit = std::make_shared<ReadAheadLimit>(c.read_ahead);
      return segment;
    };
    auto held = SimpleSourceDam::CreateInstance(make());
    const SegmentGraph streamed_segment = make();
    auto streamed = StreamingSourceDam::CreateInstance(streamed_segment);
    held->SafeActivate();
    streamed->SafeActivate();
    EXPECT_EQ(streamed->GetFramesToSkip(), held->GetFramesToSkip());
    for (;;) {
      qvstream::MediaUnitPtr a = held->GetNextUnit(), b = streamed->GetNextUnit();
      EXPECT_EQ(a, b);
      if (!a || !b) break;
    }
    EXPECT_EQ(held->GetUnitCount(), c.count);
    EXPECT_EQ(streamed->GetUnitCount(), c.count);
    if (streamed_segment.limit) {
      EXPECT_LE(streamed_segment.limit->GetPeak(), c.read_ahead);
      EXPECT_EQ(streamed_segment.limit->GetTaken(), 0);
    }
    streamed->SafeInactivate();
    held->SafeInactivate();
  }
}

TEST(StreamingSourceDam, AReadThatFailsFailsTheSegmentAfterTheUnitsBeforeIt) {
  std::deque<qvstream::MediaUnitPtr> units;
  for (int i = 0; i < 10; ++i) units.push_back(new BigPicture(i));
  boost::intrusive_ptr<ListSegment> source(new ListSegment(units, 0, 0));
  source->throw_at = 6;
  SegmentGraph segment{qvstream::GraphManager::CreateInstance(), source,
                       std::make_shared<ReadAheadLimit>(2)};
  segment.graph->Register(source);
  auto dam = StreamingSourceDam::CreateInstance(segment);
  dam->SafeActivate();
  for (int i = 0; i < 6; ++i) EXPECT_EQ(ValueOf(dam->GetNextUnit()), i);
  try {
    dam->GetNextUnit();
    ADD_FAILURE() << "the failure was not passed on";
  } catch (const std::runtime_error& e) {
    EXPECT_STREQ(e.what(), "the segment broke");
  }
  dam->SafeInactivate();
  EXPECT_EQ(segment.limit->GetTaken(), 0);
}

// A local graph that takes each picture from the dam and hands back only its number, so that
// the pictures live only between the input and this stand-in encoder.
struct Numbers : qvstream::ContinuousBufferSource {
  explicit Numbers(SourceDamPtr dam) : dam(std::move(dam)) {}
  void GetSources(std::vector<qvstream::ElementPtr>& sources) override { sources.push_back(dam); }
  void Activate() override {}
  void Inactivate() override {}
  void NextUnit(qvstream::MediaUnitPtr& unit) override {
    unit.reset();
    qvstream::MediaUnitPtr picture = dam->GetNextUnit();
    if (!picture) return;
    dam_peak = std::max(dam_peak, g_live.load());
    unit = new SECUnit;  // a small unit standing for the coded picture
    values.push_back(ValueOf(picture));
  }
  SourceDamPtr dam;
  std::vector<int> values;
  int dam_peak = 0;
};

class NumberBuilder : public GraphBuilder {
 public:
  NumberBuilder() : GraphBuilder(nullptr, nullptr, nullptr, nullptr) {}
  Job BuildLocalGraph(const ProcessorPtr& processor, const EncodeTDPtr& td) override {
    auto graph = qvstream::GraphManager::CreateInstance();
    graph->Register(td->GetDam());
    graph->Activate(td->GetDam());
    boost::intrusive_ptr<Numbers> numbers(new Numbers(td->GetDam()));
    graph->Register(numbers);
    td->SetProcessorName(processor->GetName());
    td->SetActivationElement(td->GetDam());
    td->SetResultElement(numbers);
    std::lock_guard lock(mutex);
    made.push_back(numbers);
    return Job{graph, td};
  }
  Job BuildOutprocGraph(const ProcessorPtr&, const EncodeTDPtr&) override {
    throw std::logic_error("local processors only");
  }
  std::mutex mutex;
  std::vector<boost::intrusive_ptr<Numbers>> made;
};

TEST(StreamingSourceDam, ALongInputThroughTheSlotsHoldsNoMoreThanTheReadAhead) {
  constexpr int kPictures = 1500;  // about a gigabyte were it held at once
  constexpr int32_t kReadAhead = 6;
  constexpr int kProcessors = 3;
  Front front(kPictures, kReadAhead);
  ProcessorPoolPtr pool = boost::make_shared<ProcessorPool>(0);
  auto builder = boost::make_shared<NumberBuilder>();
  auto scheduler = Scheduler::CreateInstance(pool, builder);
  scheduler->Connect(front.splitter);
  GraphProcPtr proc = GraphProc::CreateInstance(kProcessors);
  proc->Connect(scheduler);
  front.graph->Register(scheduler);
  front.graph->Register(proc);
  pool->Start();
  for (int i = 0; i < kProcessors; ++i) pool->AddLocalProcessor("Local-" + std::to_string(i));
  front.graph->Activate();
  int coded = 0, peak = 0;
  while (qvstream::MediaUnitPtr unit = proc->GetNextUnit()) {
    peak = std::max(peak, g_live.load());
    ++coded;
  }
  pool->Stop();
  EXPECT_EQ(coded, kPictures + 1);  // and the stream's end code
  // Every picture once, in stream order.
  std::vector<int> values;
  int dam_peak = 0;
  for (const auto& n : builder->made) {
    values.insert(values.end(), n->values.begin(), n->values.end());
    dam_peak = std::max(dam_peak, n->dam_peak);
  }
  ASSERT_EQ(int(values.size()), kPictures);
  for (int i = 0; i < kPictures; ++i) ASSERT_EQ(values[size_t(i)], i);
  EXPECT_GT(builder->made.size(), 8u);
  // The cuts are the same as without a read-ahead: with ample memory the first eight segments
  // are short and the later ones long, the read-ahead bounding them all the same.
  for (size_t i = 0; i + 1 < builder->made.size(); ++i)
    EXPECT_EQ(builder->made[i]->values.size(), i < 8 ? 61u : 181u) << "segment " << i;
  // In memory at most: the read-ahead, the prefetcher's 16 and look-ahead, each slot's
  // first picture of its segment and the picture each is handing on.
  const int bound = kReadAhead + 17 + 2 * kProcessors;
  EXPECT_LE(std::max(peak, dam_peak), bound);
}

}  // namespace

namespace {

// The same 90 frames through two local encoders, with segments held whole and streamed
// within read-aheads down to one picture: the same bytes, every frame, one end code.
TEST(GridReadAhead, StreamedSegmentsGiveTheBytesOfSegmentsHeldWhole) {
  ASSERT_EQ(gridtest::TwoSceneClip().size(), size_t(90) * 720 * 2 * 480);
  const auto encode = [](int32_t read_ahead) {
    qvvideo::VideoSourcePtr source(
        new gridtest::RawSource(&gridtest::TwoSceneClip(), {720, 480}, {30000, 1001}));
    qvgridenc::MpegVideoEncoderPtr grid = qvgridenc::MpegVideoEncoder::CreateInstance();
    grid->SetDllLocation(gridtest::Locations());
    grid->SetParam(gridtest::DvdParam());
    grid->SetFixedSegmentLength(20);
    grid->SetReadAhead(read_ahead);
    grid->SetSlotCount(2);
    auto ctrl = grid->PrepareActivation();
    for (const char* name : {"Local-0", "Local-1"})
      ctrl->StartEncoder(qvgridenc::EncoderInfoPtr(new qvgridenc::LocalEncoderInfo(name)));
    source->SafeActivate();
    grid->Connect(source);
    grid->SafeActivate();
    std::vector<uint8_t> out = gridtest::Drain(*grid);
    grid->SafeInactivate();
    source->SafeInactivate();
    return out;
  };
  const std::vector<uint8_t> whole = encode(0);
  const gridtest::StreamReading r = gridtest::Read(whole, 30);
  EXPECT_EQ(r.pictures, 90);
  EXPECT_EQ(r.end_codes.size(), 1u);
  for (int32_t read_ahead : {1, 5, 32}) {
    const std::vector<uint8_t> streamed = encode(read_ahead);
    EXPECT_TRUE(streamed == whole)
        << read_ahead << ": " << streamed.size() << " and " << whole.size();
  }
}

}  // namespace

namespace {

TEST(GridReadAhead, ASourceThatBreaksMidSegmentFailsTheEncodeAndSaysWhy) {
  boost::intrusive_ptr<gridtest::RawSource> source(
      new gridtest::RawSource(&gridtest::TwoSceneClip(), {720, 480}, {30000, 1001}));
  source->throw_at = 30;  // inside the second segment of 20
  qvgridenc::MpegVideoEncoderPtr grid = qvgridenc::MpegVideoEncoder::CreateInstance();
  grid->SetDllLocation(gridtest::Locations());
  grid->SetParam(gridtest::DvdParam());
  grid->SetFixedSegmentLength(20);
  grid->SetReadAhead(4);
  auto ctrl = grid->PrepareActivation();
  for (const char* name : {"Local-0", "Local-1"})
    ctrl->StartEncoder(qvgridenc::EncoderInfoPtr(new qvgridenc::LocalEncoderInfo(name)));
  source->SafeActivate();
  grid->Connect(source);
  try {
    grid->SafeActivate();
    gridtest::Drain(*grid);
    ADD_FAILURE() << "the encode did not fail";
  } catch (const std::runtime_error& e) {
    EXPECT_NE(std::string(e.what()).find("source broke"), std::string::npos) << e.what();
  }
  grid->SafeInactivate();
  source->SafeInactivate();
}

// The read-ahead the program asks for grows with the encoders the processors can keep busy
// (one processor is left to the decode), never below 16 pictures an encoder, and only as far
// as the free memory allows: a quarter of it at most, and never so far that the free memory
// left comes near the mark where segments turn short.
TEST(GridReadAhead, GrowsWithTheBusyEncodersWithinTheFreeMemory) {
  constexpr uint64_t kGiB = uint64_t(1) << 30;
  const MemoryFigures ample{24 * kGiB, 20 * kGiB, true};
  const int64_t picture = int64_t(kPictureBytes);
  struct Case {
    int32_t encoders, processors, units;
  } cases[] = {
      {1, 8, 32},     // one encoder: the least read-ahead
      {2, 2, 32},     // two slots on two cores: as before, growing would only hold memory
      {2, 1, 32},     //
      {2, 8, 122},    // 16 each and half a long segment for the second
      {3, 4, 228},    //
      {4, 8, 334},    // the main job's four slots on a many-core machine
      {8, 8, 652},    // seven kept busy beside the decode
      {8, 16, 758},   //
      {64, 4, 1024},  // never below 16 an encoder
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(std::to_string(c.encoders) + " encoders on " + std::to_string(c.processors));
    EXPECT_EQ(Splitter::ReadAheadWithin(c.encoders, c.processors, picture, ample), c.units);
  }
  // Unknown memory or picture size: the least read-ahead.
  EXPECT_EQ(Splitter::ReadAheadWithin(8, 8, picture, MemoryFigures{}), 128);
  EXPECT_EQ(Splitter::ReadAheadWithin(8, 8, 0, ample), 128);

  // Over free memory from none to all of it, for SD and HD pictures: whatever is read ahead
  // past the least fits in a quarter of the free memory and leaves the machine clear of short
  // memory, so our own read-ahead never shortens the segments (the stream's bytes follow them).
  for (const int64_t size : {picture, int64_t(1920) * 1080 * 2}) {
    for (uint64_t free = 0; free <= ample.total; free += kGiB / 8) {
      const MemoryFigures memory{ample.total, free, true};
      const int32_t units = Splitter::ReadAheadWithin(8, 8, size, memory);
      ASSERT_GE(units, Splitter::ReadAheadFor(8));
      ASSERT_LE(units, 652);
      if (units == Splitter::ReadAheadFor(8)) continue;
      const uint64_t held = uint64_t(units) * uint64_t(size);
      SCOPED_TRACE(std::to_string(free >> 20) + " MB free, " + std::to_string(units) + " units");
      EXPECT_LE(held, free / 4);
      EXPECT_FALSE(IsMemoryShortFor(MemoryFigures{ample.total, free - held, true}));
      EXPECT_GE(free - held, ample.total / 10 * 3);
    }
  }
  // Once the memory is short, nothing past the least.
  EXPECT_EQ(Splitter::ReadAheadWithin(8, 8, picture, MemoryFigures{ample.total, 4 * kGiB, true}),
            128);
}

// The machine's figures as the grid reads them: both known, the free part within the total.
TEST(GridReadAhead, ReadsTheMachinesMemoryFigures) {
  const MemoryFigures memory = ReadMemoryFigures();
  ASSERT_TRUE(memory.known);
  EXPECT_GT(memory.total, 0u);
  EXPECT_LE(memory.available, memory.total);
}

}  // namespace
