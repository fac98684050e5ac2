/*
 * Feeds GraphProc from a fake job source and checks the order of its output, the code that ends
 * it, and how a failed segment surfaces. Jobs hands out numbered segments whose units carry their
 * own segment number and index as bytes, so Drain can turn the merged output into text such as
 * "3.1" and compare it with a list. Each test connects the source before SafeActivate and pulls
 * units on its own thread. The bookkeeping in Jobs is written under its mutex, but the tests read
 * it without the lock, so those reads must stay after SafeInactivate.
 */
#include "qvgridenc/graph_proc.h"

#include <gtest/gtest.h>

#include <deque>
#include <mutex>
#include <set>
#include <stdexcept>
#include <string>
#include <vector>

#include "qvgridenc/exceptions.h"
#include "tv3test/stream_doubles.h"

namespace {
using qvgridenc::detail::GraphProc;
using qvgridenc::detail::Job;
using qvgridenc::detail::TransactionData;

// One byte per unit: the segment number and the unit's index in the segment.
struct Unit : qvstream::ContinuousBufferUnit {
  Unit(int segment, int index)
      : bytes{static_cast<uint8_t>(segment), static_cast<uint8_t>(index)} {}
  uint8_t* GetBuffer() const override { return const_cast<uint8_t*>(bytes); }
  uint32_t GetSize() const override { return 2; }
  uint8_t bytes[2];
};
using Encoded = tv3test::ListSource<qvstream::ContinuousBufferSource, qvstream::MediaUnit>;

struct Failing : qvstream::ContinuousBufferSource {
  void GetSources(std::vector<qvstream::ElementPtr>&) override {}
  void Activate() override {}
  void Inactivate() override {}
  void NextUnit(qvstream::MediaUnitPtr&) override { throw std::runtime_error("encoder broke"); }
};

// Hands out `sizes.size()` segments with that many units each (0: an empty result), then the
// end-of-stream job; `failing` names a segment whose encode throws.
struct Jobs : qvgridenc::detail::JobSource {
  Jobs(std::vector<int> sizes, int failing = -1) : sizes(std::move(sizes)), failing(failing) {}
  Job NextJob() override {
    std::lock_guard lock(mutex);
    // Stops advancing at the end, so a further call gets another end-of-stream job with the same
    // number. With sizes {2, 1}, calls see n = 0, 1, 2, 2.
    const int n = next < static_cast<int>(sizes.size()) ? next++ : next;
    if (n == static_cast<int>(sizes.size()))
      return Job{nullptr, new qvgridenc::detail::EndOfStreamTD(n)};
    boost::intrusive_ptr<TransactionData> td(new TransactionData(n));
    // The name follows from the segment number: segment 5 runs as "Local-2" (5 % 3), which the
    // failure test looks for.
    td->SetProcessorName("Local-" + std::to_string(n % 3));
    if (n == failing) {
      qvstream::MediaSourcePtr failing_source(new Failing);
      // Creating the job succeeds; the exception comes only when a unit is pulled from the result.
      failing_source->SafeActivate();
      td->SetResultElement(failing_source);
    } else {
      std::deque<qvstream::MediaUnitPtr> units;
      for (int i = 0; i < sizes[n]; ++i) units.push_back(new Unit(n, i));
      td->SetResultElement(tv3test::Activated<Encoded>(std::move(units)));
    }
    return Job{nullptr, td};
  }
  void OnJobStarted(const Job&) override {
    std::lock_guard lock(mutex);
    ++started;
  }
  void OnJobFinished(const Job& job) override {
    std::lock_guard lock(mutex);
    finished.insert(job.transaction->GetSequence());
  }
  std::vector<int> sizes;
  int failing;
  std::mutex mutex;
  int next = 0;
  int started = 0;
  std::set<int> finished;
};

std::vector<std::string> Drain(GraphProc& proc) {
  std::vector<std::string> out;
  while (auto unit = proc.NextTypedUnit()) {
    const uint8_t* b = unit->GetBuffer();
    char text[16];
    // The two unit kinds are told apart by size alone: four bytes are the end code, printed as
    // hex, and two bytes are a test unit.
    if (unit->GetSize() == 4)
      std::snprintf(text, sizeof text, "%02x%02x%02x%02x", b[0], b[1], b[2], b[3]);
    else
      std::snprintf(text, sizeof text, "%d.%d", b[0], b[1]);
    out.push_back(text);
  }
  return out;
}

TEST(GraphProcTest, SegmentsComeOutInOrderFollowedByOneSequenceEndCode) {
  // One slot, fewer slots than the ten segments, and more slots than segments must all give the
  // same order.
  for (int slots : {1, 4, 16}) {
    boost::intrusive_ptr<Jobs> jobs(new Jobs({2, 1, 0, 3, 1, 2, 2, 1, 1, 2}));
    auto proc = GraphProc::CreateInstance(slots);
    proc->Connect(jobs);
    proc->SafeActivate();
    std::vector<std::string> expected;
    for (int n = 0; n < 10; ++n)
      for (int i = 0; i < jobs->sizes[n]; ++i)
        expected.push_back(std::to_string(n) + "." + std::to_string(i));
    expected.push_back("000001b7");  // segment 2's empty result does not end the stream
    EXPECT_EQ(Drain(*proc), expected) << slots << " slots";
    EXPECT_FALSE(proc->NextTypedUnit());  // stays ended
    proc->SafeInactivate();
    // The end-of-stream job must not be reported as started, or this would be 11.
    EXPECT_EQ(jobs->started, 10);
    EXPECT_EQ(jobs->finished.size(), 10u);
  }
}

TEST(GraphProcTest, AFailedSegmentIsRaisedOnTheConsumersThread) {
  boost::intrusive_ptr<Jobs> jobs(new Jobs(std::vector<int>(40, 2), 5));
  auto proc = GraphProc::CreateInstance(4);
  proc->Connect(jobs);
  proc->SafeActivate();
  int units = 0;
  try {
    while (proc->NextTypedUnit()) ++units;
    FAIL() << "the failure was not raised";
  } catch (const qvgridenc::ProcessorException& e) {
    EXPECT_NE(std::string(e.what()).find("Failed to encode a segment. SegmentID: 5, ProcessrId: "
                                         "Local-2, RetryCount: 0"),
              std::string::npos)
        << e.what();
    EXPECT_NE(std::string(e.what()).find("encoder broke"), std::string::npos);
  }
  // Segments 0 to 4 hold two units each, so at most 10 can precede the failure; fewer is allowed.
  EXPECT_LE(units, 10);  // nothing after the failed segment is handed out
  proc->SafeInactivate();
  // A segment that failed is still reported as finished.
  EXPECT_TRUE(jobs->finished.count(5));
}

TEST(GraphProcTest, ASourceWithNoSegmentsEndsWithTheSequenceEndCodeAlone) {
  // With no sizes, the first NextJob call already returns the end-of-stream job, numbered 0.
  boost::intrusive_ptr<Jobs> jobs(new Jobs({}));
  auto proc = GraphProc::CreateInstance(3);
  proc->Connect(jobs);
  proc->SafeActivate();
  EXPECT_EQ(Drain(*proc), (std::vector<std::string>{"000001b7"}));
  proc->SafeInactivate();
}

}  // namespace
