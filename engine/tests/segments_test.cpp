// In and out points and segments of a source: kept per selection, and what a conversion
// hands the target.
#include <gtest/gtest.h>

#include <chrono>
#include <condition_variable>
#include <memory>
#include <mutex>
#include <sstream>
#include <string>
#include <vector>

#include "conversion_waiter.h"
#include "engine_module.h"
#include "tv3test/support.h"

namespace {

using namespace std::chrono_literals;

constexpr int64_t kFrame = 1080000;  // the pattern's 25 frames per second

using Waiter = enginetest::ConversionWaiter;

class EngineSegments : public ::testing::Test {
 protected:
  void SetUp() override {
    ASSERT_NO_FATAL_FAILURE(enginetest::LoadEngine(module_));
    ASSERT_NO_FATAL_FAILURE(
        enginetest::CreateCustomJobMgr(*module_, &waiter_, VNT_CLIENT_EXPORT, jm_));
  }
  void TearDown() override { jm_.reset(); }
  CVNTSrcModule* Job(const tv3test::TempDir& out) {
    CVNTSrcModule* src = nullptr;
    EXPECT_EQ(jm_->AddSourceFile("/patterns/64-36-3-1080000-48000.pat", &src, nullptr, 0), 0);
    EXPECT_EQ(jm_->SetDefaultTargetDir(out.path().c_str()), 0);
    VNTPresetInfo sink{};
    for (int i = 0; i < jm_->GetTemplateCount(); ++i) {
      EXPECT_EQ(jm_->GetTemplate(i, &sink), 0);
      if (std::string(sink.name) == "Sink") break;
    }
    EXPECT_EQ(jm_->AddTargetsFromTemplate(&sink, nullptr), 0);
    return src;
  }
  // The start times of the pictures the sink took in its last run.
  static std::vector<long long> Pictures(const tv3test::TempDir& out) {
    const std::vector<uint8_t> text = tv3test::ReadFile(out.File("sink.txt"));
    std::istringstream in(std::string(text.begin(), text.end()));
    std::vector<long long> starts;
    for (std::string kind; in >> kind;) {
      long long start = 0, value = 0;
      in >> start >> value;
      if (kind == "V") starts.push_back(start);
    }
    return starts;
  }

  tv3test::ScopedRegistry registry_;
  std::unique_ptr<platform::LoadedModule> module_;
  Waiter waiter_;
  std::unique_ptr<JobManager> jm_;
};

TEST_F(EngineSegments, ConversionsTakeTheSelection) {
  struct Case {
    const char* what;
    std::vector<std::pair<int64_t, int64_t>> segments;  // empty: the in/out pair below
    int64_t in, out;
    size_t pictures;  // in the last run
    int64_t length;   // of the whole job
  };
  const Case cases[] = {
      {"whole source", {}, -1, -1, 50, 50 * kFrame},
      {"from an in point", {}, 10 * kFrame, -1, 40, 40 * kFrame},
      {"up to an out point", {}, -1, 30 * kFrame, 30, 30 * kFrame},
      {"between both", {}, 10 * kFrame, 30 * kFrame, 20, 20 * kFrame},
      {"two segments", {{0, 10 * kFrame}, {40 * kFrame, -1}}, -1, -1, 10, 20 * kFrame},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    ASSERT_EQ(jm_->ClearProject(), 0);
    tv3test::TempDir out;
    CVNTSrcModule* src = Job(out);
    for (size_t i = 0; i < c.segments.size(); ++i) {
      ASSERT_EQ(src->SelectSegment(static_cast<int>(i)), 0);
      ASSERT_EQ(src->SetInPoint(c.segments[i].first), 0);
      ASSERT_EQ(src->SetOutPoint(c.segments[i].second), 0);
    }
    ASSERT_EQ(src->SelectSegment(-1), 0);
    ASSERT_EQ(src->SetInPoint(c.in), 0);
    ASSERT_EQ(src->SetOutPoint(c.out), 0);
    EXPECT_EQ(jm_->GetJobLength(), c.length);
    waiter_.end = 0;
    ASSERT_EQ(jm_->StartConversion(FALSE), 0);
    ASSERT_EQ(waiter_.Wait(), VNT_MSG_CNV_FINISHED);
    EXPECT_EQ(waiter_.last_progress, 255);
    const std::vector<long long> starts = Pictures(out);
    ASSERT_EQ(starts.size(), c.pictures);
    EXPECT_EQ(starts.front(), 0);  // each run starts its selection at zero
  }
}

TEST_F(EngineSegments, SegmentsAreSelectedMovedAndDeleted) {
  tv3test::TempDir out;
  CVNTSrcModule* src = Job(out);
  EXPECT_EQ(src->GetSegmentCount(), 0);
  EXPECT_EQ(src->GetSelectedSegment(), -1);
  EXPECT_NE(src->SelectSegment(1), 0);  // only 0 (= count) appends
  for (int i = 0; i < 3; ++i) {
    ASSERT_EQ(src->SelectSegment(i), 0);
    ASSERT_EQ(src->GetSelectedSegment(), i);
    EXPECT_FALSE(src->HasInPoint());
    ASSERT_EQ(src->SetInPoint(i * 10 * kFrame), 0);
    ASSERT_EQ(src->SetOutPoint(i * 10 * kFrame + 5 * kFrame), 0);
  }
  ASSERT_EQ(src->GetSegmentCount(), 3);
  // An in point after the out point is refused; the segment stays.
  EXPECT_NE(src->SetInPoint(28 * kFrame), 0);
  EXPECT_EQ(src->GetInPoint(), 20 * kFrame);
  // The selection follows its segment when it moves.
  ASSERT_EQ(src->MoveSegment(2, 0), 0);
  EXPECT_EQ(src->GetSelectedSegment(), 0);
  EXPECT_EQ(src->GetInPoint(), 20 * kFrame);
  ASSERT_EQ(src->SelectSegment(1), 0);
  EXPECT_EQ(src->GetInPoint(), 0);
  ASSERT_EQ(src->DeleteSegment(1), 0);
  EXPECT_EQ(src->GetSelectedSegment(), -1);
  EXPECT_EQ(src->GetSegmentCount(), 2);
  EXPECT_NE(src->DeleteSegment(2), 0);
  EXPECT_NE(src->MoveSegment(0, 2), 0);
  // The working pair is apart from the segments.
  EXPECT_FALSE(src->HasInPoint());
}

TEST_F(EngineSegments, StitchedSourcesMakeOneOutput) {
  tv3test::TempDir out;
  CVNTSrcModule* first = Job(out);
  ASSERT_EQ(first->SetOutPoint(20 * kFrame), 0);
  // The second source has pictures of another size: they are scaled to the first's.
  CVNTSrcModule* second = nullptr;
  ASSERT_EQ(jm_->AddSourceFile("/patterns/32-18-3-1080000-48000.pat", &second, nullptr, 0), 0);
  ASSERT_EQ(jm_->SetStitchSources(TRUE), 0);
  ASSERT_EQ(jm_->SetStitchedName("joined"), 0);
  ASSERT_EQ(jm_->StartConversion(FALSE), 0);
  ASSERT_EQ(waiter_.Wait(), VNT_MSG_CNV_FINISHED);
  EXPECT_EQ(waiter_.last_progress, 255);
  // One start of the target (it rewrites its file at each): every picture, times following on.
  const std::vector<long long> starts = Pictures(out);
  ASSERT_EQ(starts.size(), 70u);
  for (size_t i = 0; i < starts.size(); ++i) EXPECT_EQ(starts[i], int64_t(i) * kFrame) << i;
  const std::vector<uint8_t> text = tv3test::ReadFile(out.File("sink.txt"));
  std::istringstream in(std::string(text.begin(), text.end()));
  long long sound = 0;
  for (std::string kind; in >> kind;) {
    long long start = 0, value = 0;
    in >> start >> value;
    if (kind == "A") sound += value;
  }
  EXPECT_EQ(sound, 70 * 1920);
  EXPECT_EQ(jm_->GetConvertItem(1), nullptr);
}

}  // namespace
