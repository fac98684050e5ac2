// The scheduler between a real splitter and the graph processor, over a builder whose encode
// graph hands the dam's units straight back: with sixteen slots sharing a few processors the
// segments still come out whole and in stream order, and a failed segment ends the stream
// with its error while its local processor stays taken.
#include "qvgridenc/scheduler.h"

#include <gtest/gtest.h>

#include <atomic>
#include <boost/make_shared.hpp>
#include <cstring>
#include <deque>
#include <mutex>
#include <stdexcept>
#include <string>
#include <vector>

#include "grid_test_util.h"
#include "qvgridenc/exceptions.h"
#include "tv3test/stream_doubles.h"

namespace {
using namespace qvgridenc::detail;

// The payload is the unit's own stream position, so a unit that is lost, doubled or out of order
// shows up in the drained numbers. The value goes in and out through memcpy, so the byte array
// needs no int32_t alignment.
struct Numbered : qvstream::ContinuousBufferUnit {
  explicit Numbered(int32_t n) { std::memcpy(bytes, &n, 4); }
  uint8_t* GetBuffer() const override { return const_cast<uint8_t*>(bytes); }
  uint32_t GetSize() const override { return 4; }
  int32_t Value() const {
    int32_t n;
    std::memcpy(&n, bytes, 4);
    return n;
  }
  uint8_t bytes[4];
};

// Builds and activates without trouble and throws only when a unit is pulled, so the failure
// arises while the segment's result is being read, not while its graph is built.
struct Broken : qvstream::ContinuousBufferSource {
  void GetSources(std::vector<qvstream::ElementPtr>&) override {}
  void Activate() override {}
  void Inactivate() override {}
  void NextUnit(qvstream::MediaUnitPtr&) override { throw std::runtime_error("encoder broke"); }
};

// Makes the dam serve as both activation and result element, so a segment's output is its input.
// The one segment whose sequence equals failing_ gets a Broken result instead; the tests pass -1
// when no segment should fail.
class PassBuilder : public GraphBuilder {
 public:
  explicit PassBuilder(int failing)
      : GraphBuilder(nullptr, nullptr, nullptr, nullptr), failing_(failing) {}
  Job BuildLocalGraph(const ProcessorPtr& processor, const EncodeTDPtr& td) override {
    auto graph = qvstream::GraphManager::CreateInstance();
    graph->Register(td->GetDam());
    graph->Activate(td->GetDam());
    td->SetProcessorName(processor->GetName());
    td->SetActivationElement(td->GetDam());
    if (td->GetSequence() == failing_) {
      qvstream::MediaSourcePtr broken(new Broken);
      graph->Register(broken);
      td->SetResultElement(broken);
      // FailedOn reads the name from the test's thread, so the write and the read both take the
      // mutex.
      std::lock_guard lock(mutex_);
      failed_on_ = processor->GetName();
    } else {
      td->SetResultElement(td->GetDam());
    }
    return Job{graph, td};
  }
  // The pool holds only local processors here, so a call means the scheduler chose the wrong kind
  // of graph, and the exception makes that visible.
  Job BuildOutprocGraph(const ProcessorPtr&, const EncodeTDPtr&) override {
    throw std::logic_error("no workers here");
  }
  std::string FailedOn() {
    std::lock_guard lock(mutex_);
    return failed_on_;
  }

 private:
  const int failing_;
  std::mutex mutex_;
  std::string failed_on_;
};

// The whole pipeline, ready to pull from once constructed: list source, scene detector,
// prefetcher, splitter, scheduler, graph processor. The pool and builder stay reachable so that a
// test can look at them after the run.
struct Chain {
  qvstream::GraphManagerPtr graph = qvstream::GraphManager::CreateInstance();
  ProcessorPoolPtr pool = boost::make_shared<ProcessorPool>(0);
  boost::shared_ptr<PassBuilder> builder;
  GraphProcPtr proc;

  Chain(int units, int processors, int failing) : builder(new PassBuilder(failing)) {
    std::deque<qvstream::MediaUnitPtr> list;
    for (int i = 0; i < units; ++i) list.push_back(new Numbered(i));
    qvstream::MediaSourcePtr source(
        new tv3test::ListSource<qvstream::MediaSource, qvstream::MediaUnit>(std::move(list)));
    // The source is not registered with the graph below, so graph->Activate() does not reach it
    // and it is activated by hand.
    source->SafeActivate();
    // The splitter reads the source's format only to know its kind.
    const std::vector<uint8_t> none;
    qvvideo::VideoSourcePtr format(new gridtest::RawSource(&none, {16, 16}, {25, 1}));
    auto detector = NullSceneDetector::CreateInstance();
    detector->Connect(source);
    auto prefetcher = Prefetcher::CreateInstance();
    prefetcher->Connect(detector);
    auto splitter = Splitter::CreateInstance(SourceVideoInfo::CreateInstance(format), nullptr, 5);
    splitter->Connect(prefetcher);
    auto scheduler = Scheduler::CreateInstance(pool, builder);
    scheduler->Connect(splitter);
    proc = GraphProc::CreateInstance(16);
    proc->Connect(scheduler);
    for (qvstream::ElementPtr e : std::initializer_list<qvstream::ElementPtr>{
             detector, prefetcher, splitter, scheduler, proc})
      graph->Register(e);
    // The pool is started and given its processors before the graph is activated, so the scheduler
    // has processors to hand out from its first segment on.
    pool->Start();
    for (int i = 0; i < processors; ++i) pool->AddLocalProcessor("Local-" + std::to_string(i));
    graph->Activate();
  }
  // After the failure test this is the second Inactivate on the same graph, so a repeated call has
  // to be harmless.
  ~Chain() {
    pool->Stop();
    graph->Inactivate();
  }
  // Every unit's number; -1 for the sequence end code.
  std::vector<int> Drain() {
    // A null unit ends the loop, and a unit of neither known type is left out of the result. An
    // exception from GetNextUnit passes through to the caller and the numbers gathered so far are
    // lost.
    std::vector<int> out;
    while (qvstream::MediaUnitPtr u = proc->GetNextUnit()) {
      if (auto* n = dynamic_cast<Numbered*>(u.get()))
        out.push_back(n->Value());
      else if (dynamic_cast<SECUnit*>(u.get()))
        out.push_back(-1);
    }
    return out;
  }
};

TEST(Scheduler, SegmentsComeBackWholeAndInStreamOrder) {
  // One processor makes all segments share it; three let segments overlap, so a later one may
  // finish before an earlier one.
  for (int processors : {1, 3}) {
    Chain chain(100, processors, -1);
    std::vector<int> expected;
    for (int i = 0; i < 100; ++i) expected.push_back(i);
    // A single end code after unit 99 is expected, so one left between two segments fails the
    // comparison too.
    expected.push_back(-1);
    EXPECT_EQ(chain.Drain(), expected) << processors << " processors";
  }
}

TEST(Scheduler, AFailedSegmentEndsTheStreamAndKeepsItsLocalProcessorTaken) {
  Chain chain(100, 3, 4);
  try {
    // Broken throws a plain runtime_error, yet the reader must receive a ProcessorException that
    // names the segment. The drained numbers are ignored, because how many arrive first is not
    // what is tested.
    chain.Drain();
    ADD_FAILURE() << "the failure was not raised";
  } catch (const qvgridenc::ProcessorException& e) {
    EXPECT_NE(std::string(e.what()).find("SegmentID: 4"), std::string::npos) << e.what();
  }
  chain.graph->Inactivate();  // every slot has ended
  std::vector<ProcessorPtr> processors;
  chain.pool->GetProcessors(processors);
  ASSERT_EQ(processors.size(), 3u);
  // Comparing the two conditions checks both directions: the processor that ran the failed segment
  // must be busy, and the other two must be free again.
  for (const ProcessorPtr& p : processors)
    EXPECT_EQ(p->IsBusy(), p->GetName() == chain.builder->FailedOn()) << p->GetName();
}

}  // namespace
