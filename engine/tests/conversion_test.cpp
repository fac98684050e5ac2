// Conversions through the engine module: the framework's test source into the sink plug-in,
// with the notifications a handler receives.
#include <gtest/gtest.h>
#include <unistd.h>

#include <chrono>
#include <condition_variable>
#include <fstream>
#include <memory>
#include <mutex>
#include <sstream>
#include <string>
#include <vector>

#include "engine_module.h"
#include "platform/module_loader.h"
#include "platform/registry.h"
#include "plugin_folder.h"
#include "tv3test/support.h"
#include "vntkrnl/vntkrnl.h"

namespace {

using namespace std::chrono_literals;

struct Recorder : CBaseClass {
  int OnMessage(int code, intptr_t param) override {
    if (code == VNT_MSG_LOADING_TEXT) return 1;  // sent while the plug-ins load, before any job
    // As the export loader does: the job is stopped from inside the notification.
    if (code == stop_on && jm) jm->StopConversion(2);
    // Pausing from the first notification of the pass: the conversion cannot be over by then.
    if (code == pause_on && jm) {
      pause_on = 0;
      pause_result = jm->PauseConversion();
    }
    std::lock_guard<std::mutex> lock(mutex);
    events.emplace_back(code, param);
    cv.notify_all();
    return 1;
  }
  int stop_on = 0;
  int pause_on = 0;
  int pause_result = -1;
  JobManager* jm = nullptr;
  bool WaitFor(int code, std::chrono::milliseconds timeout = 20s) {
    std::unique_lock<std::mutex> lock(mutex);
    return cv.wait_for(lock, timeout, [&] { return Has(code); });
  }
  bool Has(int code) const {
    for (const auto& e : events)
      if (e.first == code) return true;
    return false;
  }
  std::vector<std::pair<int, intptr_t>> Events() {
    std::lock_guard<std::mutex> lock(mutex);
    return events;
  }
  std::mutex mutex;
  std::condition_variable cv;
  std::vector<std::pair<int, intptr_t>> events;
};

class EngineConversion : public ::testing::Test {
 protected:
  void SetUp() override {
    out_ = std::make_unique<tv3test::TempDir>();
    ASSERT_NO_FATAL_FAILURE(enginetest::LoadEngine(module_));
    ASSERT_NO_FATAL_FAILURE(
        enginetest::CreateCustomJobMgr(*module_, &recorder_, VNT_CLIENT_EXPORT, jm_));
  }
  void TearDown() override { jm_.reset(); }

  void AddJob(const char* source) {
    CVNTSrcModule* src = nullptr;
    ASSERT_EQ(jm_->AddSourceFile(source, &src, nullptr, 0), 0);
    ASSERT_EQ(jm_->SetDefaultTargetDir(out_->path().c_str()), 0);
    VNTPresetInfo sink{};
    for (int i = 0; i < jm_->GetTemplateCount(); ++i) {
      ASSERT_EQ(jm_->GetTemplate(i, &sink), 0);
      if (std::string(sink.name) == "Sink") break;
    }
    ASSERT_STREQ(sink.name, "Sink");
    ASSERT_EQ(jm_->AddTargetsFromTemplate(&sink, nullptr), 0);
  }
  std::string Message(int status) {
    VNTErrorInfo info{};
    return jm_->GetErrorInfo(status, &info) == 0 ? info.message : "";
  }

  tv3test::ScopedRegistry registry_;
  std::unique_ptr<tv3test::TempDir> out_;
  std::unique_ptr<platform::LoadedModule> module_;
  Recorder recorder_;
  std::unique_ptr<JobManager> jm_;
};

TEST_F(EngineConversion, CarriesEveryFrameAndSampleWithNotifications) {
  AddJob("/media/clip.mpg");
  ASSERT_EQ(jm_->StartConversion(FALSE), 0);
  ASSERT_TRUE(recorder_.WaitFor(VNT_MSG_CNV_FINISHED));
  auto events = recorder_.Events();
  ASSERT_FALSE(events.empty());
  EXPECT_EQ(events.front().first, VNT_MSG_CNV_PASS_START);
  EXPECT_EQ(events.front().second >> 16, 1);
  EXPECT_EQ(events.back().first, VNT_MSG_CNV_FINISHED);
  int last = -1, progress_count = 0;
  for (const auto& [code, param] : events) {
    EXPECT_NE(code, VNT_MSG_CNV_STOPWITHERROR);
    if (code != VNT_MSG_CNV_PROGRESS) continue;
    int p = static_cast<int>((param >> 8) & 0xFF);
    EXPECT_GT(p, last);
    last = p;
    ++progress_count;
  }
  EXPECT_GT(progress_count, 2);
  EXPECT_EQ(last, 255);

  // The target's output file, announced while written and complete at the end.
  VNTConvertItem* item = jm_->GetConvertItem(0);
  ASSERT_NE(item, nullptr);
  EXPECT_EQ(jm_->GetConvertItem(1), nullptr);
  EXPECT_STREQ(item->path, "sink.txt");
  EXPECT_EQ(item->width, 64u);
  EXPECT_EQ(item->height, 36u);
  EXPECT_EQ(item->duration_ticks, 1080000);  // one frame of 25 per second
  EXPECT_EQ(item->frames, 1);
  EXPECT_NE(item->state, 0u);
  EXPECT_EQ(item->target, jm_->GetTarget(0));
  bool added = false, changed_after = false;
  for (const auto& [code, param] : events) {
    if (code == VNT_MSG_CONVERTLIST_ADDED) {
      added = true;
      EXPECT_EQ(reinterpret_cast<VNTConvertItem*>(param), item);
    }
    if (code == VNT_MSG_CONVERTLIST_CHANGED) changed_after = added;
  }
  EXPECT_TRUE(added);
  EXPECT_TRUE(changed_after);

  std::vector<uint8_t> bytes = tv3test::ReadFile(out_->File("sink.txt"));
  ASSERT_FALSE(bytes.empty());
  std::string text(bytes.begin(), bytes.end());
  std::istringstream in(text);
  std::string kind;
  long long start;
  long value;
  int frames = 0;
  long audio = 0;
  long long last_video = -1;
  while (in >> kind >> start >> value) {
    if (kind == "V") {
      EXPECT_EQ(value, frames & 0xFF) << "frame " << frames << " arrives whole and in order";
      EXPECT_GT(start, last_video);
      last_video = start;
      ++frames;
    } else {
      audio += value;
    }
  }
  EXPECT_EQ(frames, 25);
  EXPECT_EQ(audio, 48000);
}

TEST_F(EngineConversion, StopEndsPromptlyWithUserStop) {
  AddJob("/media/clip.mpg");
  recorder_.jm = jm_.get();
  recorder_.pause_on = VNT_MSG_CNV_PASS_START;
  ASSERT_EQ(jm_->StartConversion(FALSE), 0);
  ASSERT_TRUE(recorder_.WaitFor(VNT_MSG_CNV_PASS_START));
  EXPECT_EQ(recorder_.pause_result, 0) << "a running conversion refused the pause";
  EXPECT_FALSE(recorder_.WaitFor(VNT_MSG_CNV_FINISHED, 300ms)) << "a paused conversion waits";
  auto begin = std::chrono::steady_clock::now();
  ASSERT_EQ(jm_->StopConversion(2), 0);
  EXPECT_LT(std::chrono::steady_clock::now() - begin, 5s);
  ASSERT_TRUE(recorder_.WaitFor(VNT_MSG_CNV_USERSTOP));
  EXPECT_FALSE(recorder_.Has(VNT_MSG_CNV_FINISHED));
  EXPECT_FALSE(recorder_.Has(VNT_MSG_CNV_STOPWITHERROR));
  // No file of a stopped conversion is announced as done, but the outputs are told to be read
  // again once the run has stopped, so that none is shown as still being written.
  EXPECT_TRUE(recorder_.Has(VNT_MSG_CONVERTLIST_CHANGED));
  for (int i = 0; VNTConvertItem* item = jm_->GetConvertItem(i); ++i)
    EXPECT_EQ(item->state, 0u) << item->path;
  // The job stays as it was and can run again to its end.
  {
    std::lock_guard<std::mutex> lock(recorder_.mutex);
    recorder_.events.clear();
  }
  ASSERT_EQ(jm_->StartConversion(FALSE), 0);
  EXPECT_TRUE(recorder_.WaitFor(VNT_MSG_CNV_FINISHED));
}

// What fails as a stopped pipeline comes down follows from the stop: the job ends as stopped,
// with no error to show.
TEST_F(EngineConversion, FailuresOfAStoppedPipelineAreTheStop) {
  ::setenv("VNT_SINK_ABORT_FAILS", "1", 1);
  AddJob("/media/clip.mpg");
  recorder_.jm = jm_.get();
  recorder_.stop_on = VNT_MSG_CONVERTLIST_ADDED;
  ASSERT_EQ(jm_->StartConversion(FALSE), 0);
  EXPECT_TRUE(recorder_.WaitFor(VNT_MSG_CNV_USERSTOP));
  EXPECT_FALSE(recorder_.Has(VNT_MSG_CNV_STOPWITHERROR));
  EXPECT_FALSE(recorder_.Has(VNT_MSG_CNV_FINISHED));
  recorder_.jm = nullptr;
  ::unsetenv("VNT_SINK_ABORT_FAILS");
}

TEST_F(EngineConversion, CorruptSourceStopsWithErrorNamingTheCause) {
  AddJob("/media/err.mpg");  // the sixth frame fails
  ASSERT_EQ(jm_->StartConversion(FALSE), 0);
  ASSERT_TRUE(recorder_.WaitFor(VNT_MSG_CNV_STOPWITHERROR));
  int status = 0;
  for (const auto& [code, param] : recorder_.Events())
    if (code == VNT_MSG_CNV_STOPWITHERROR) status = static_cast<int>(param);
  ASSERT_NE(status, 0);
  std::string text = Message(status);
  EXPECT_NE(text.find("err.mpg"), std::string::npos) << text;
  EXPECT_NE(text.find("stopped"), std::string::npos) << text;
  RecordProperty("error_text", text);
  EXPECT_FALSE(recorder_.Has(VNT_MSG_CNV_FINISHED));
  for (int i = 0; VNTConvertItem* item = jm_->GetConvertItem(i); ++i)
    EXPECT_EQ(item->state, 0u) << item->path;
}

// The framework's test destination takes no input format at all.
TEST_F(EngineConversion, TargetRefusingTheFormatEndsWithError) {
  CVNTSrcModule* src = nullptr;
  ASSERT_EQ(jm_->AddSourceFile("/media/clip.mpg", &src, nullptr, 0), 0);
  for (int i = 0; i < jm_->GetTemplateCount(); ++i) {
    VNTPresetInfo t{};
    ASSERT_EQ(jm_->GetTemplate(i, &t), 0);
    if (t.target_class.Data1 == 0x5A1C0DE6u) {
      ASSERT_EQ(jm_->AddTargetsFromTemplate(&t, nullptr), 0);
    }
  }
  ASSERT_EQ(jm_->StartConversion(FALSE), 0);
  ASSERT_TRUE(recorder_.WaitFor(VNT_MSG_CNV_STOPWITHERROR));
  int status = 0;
  for (const auto& [code, param] : recorder_.Events())
    if (code == VNT_MSG_CNV_STOPWITHERROR) status = static_cast<int>(param);
  EXPECT_NE(Message(status).find("does not take the picture format of /media/clip.mpg"),
            std::string::npos)
      << Message(status);
  EXPECT_FALSE(recorder_.Has(VNT_MSG_CNV_FINISHED));
}

TEST_F(EngineConversion, HandlerMayStopFromInsideANotification) {
  AddJob("/media/clip.mpg");
  recorder_.jm = jm_.get();
  recorder_.stop_on = VNT_MSG_CNV_PASS_START;
  ASSERT_EQ(jm_->StartConversion(FALSE), 0);
  ASSERT_TRUE(recorder_.WaitFor(VNT_MSG_CNV_USERSTOP));
  EXPECT_FALSE(recorder_.Has(VNT_MSG_CNV_FINISHED));
  recorder_.jm = nullptr;
}

TEST_F(EngineConversion, StartNeedsSourcesAndTargets) {
  EXPECT_NE(jm_->StartConversion(FALSE), 0);
  CVNTSrcModule* src = nullptr;
  ASSERT_EQ(jm_->AddSourceFile("/media/clip.mpg", &src, nullptr, 0), 0);
  int r = jm_->StartConversion(FALSE);
  EXPECT_NE(r, 0);
  EXPECT_NE(Message(r).find("no target"), std::string::npos) << Message(r);
  EXPECT_NE(jm_->PauseConversion(), 0);
}

// A target that waits for sound while the source waits for room for its pictures, which the
// target never takes: neither would ever move again. Within the stall limit (set short here)
// the job ends with an error naming the wait, and no output is announced as done.
TEST_F(EngineConversion, SourceAndTargetWaitingOnEachOtherFailTheJob) {
  ASSERT_TRUE(platform::registry::SetDword(platform::registry::Root::CurrentUser,
                                           "SOFTWARE\\Veltrane\\Transvue 3\\Settings", "StallLimit",
                                           2));
  ::setenv("VNT_SINK_ONLY", "1", 1);
  AddJob("/patterns/64-36-3-27000-48000.pat");  // pictures of a millisecond
  const auto begin = std::chrono::steady_clock::now();
  ASSERT_EQ(jm_->StartConversion(FALSE), 0);
  const bool failed = recorder_.WaitFor(VNT_MSG_CNV_STOPWITHERROR, 15s);
  ::unsetenv("VNT_SINK_ONLY");
  ASSERT_TRUE(failed);
  EXPECT_LT(std::chrono::steady_clock::now() - begin, 8s);
  int status = 0;
  for (const auto& [code, param] : recorder_.Events())
    if (code == VNT_MSG_CNV_STOPWITHERROR) status = static_cast<int>(param);
  EXPECT_NE(Message(status).find("The conversion of /patterns/64-36-3-27000-48000.pat stopped: the "
                                 "source and the "
                                 "target each waited for the other's stream."),
            std::string::npos)
      << Message(status);
  EXPECT_FALSE(recorder_.Has(VNT_MSG_CNV_FINISHED));
  for (int i = 0; VNTConvertItem* item = jm_->GetConvertItem(i); ++i)
    EXPECT_EQ(item->state, 0u) << item->path;
}

}  // namespace
