// The destination base's delivery thread through the test host: samples in time order, the
// engine's results, and what a failed job announces.
#include <gtest/gtest.h>

#include <chrono>
#include <cstring>
#include <deque>
#include <mutex>
#include <thread>

#include "tpi/dst_instance.h"
#include "tpihost/host.h"
#include "tv3test/support.h"

namespace {

using tpihost::Host;
// Notification whose texts record what was written, such as "a 1601" for an audio block or "v
// 900900" for a frame by its start time.
constexpr int kWriteTrace = 0x7E570002;

// The engine's sample source and status function, scripted per stream.
struct Script {
  // The delivery thread takes entries from the queues while the test thread watches them, hence
  // the mutex. Its address travels as the callback context, so the script must live until the
  // thread is joined.
  std::mutex mutex;
  std::deque<int> video, audio;  // results; 0 and TPI_NO_MORE_SAMPLES come with a sample
  std::vector<int> errors;
  Host* host = nullptr;
  int64_t next_start = 0;
  bool ended = false;

  static int Sample(int stream, TPISample** sample, uintptr_t ctx) {
    auto* self = reinterpret_cast<Script*>(ctx);
    std::lock_guard<std::mutex> lock(self->mutex);
    auto& q = stream == 0 ? self->video : self->audio;
    // A used-up script answers like a stream at its end, so a test need not spell out the final
    // result.
    if (q.empty()) return TPI_NO_MORE_SAMPLES;
    int r = q.front();
    q.pop_front();
    // Only a result of 0 goes on to fill in a sample; any other entry is returned as it stands.
    if (r != 0) return r;
    if (stream == 0) {
      TPIStreamFormat f{};
      f.Init(0);
      f.video.width = 720;
      f.video.height = 486;
      f.video.pixel_type = TPI_PIXEL_YUY2;
      *sample = self->host->AllocateSample(f);
      (*sample)->start = self->next_start;
      // At 27 MHz, 900900 ticks is one frame at 30000/1001 per second, so the frames start at 0,
      // 900900, 1801800 and so on.
      self->next_start += 900900;
    } else {
      TPISampleBuffer* b = (*sample)->buffer;
      b->sample_count = 1601;
    }
    return 0;
  }
  static int Status(int type, int value, uintptr_t ctx) {
    auto* self = reinterpret_cast<Script*>(ctx);
    std::lock_guard<std::mutex> lock(self->mutex);
    if (type == TPI_STATUS_ERROR) self->errors.push_back(value);
    return 0;
  }
};

class DstDelivery : public ::testing::Test {
 protected:
  void SetUp() override {
    std::string error;
    ASSERT_TRUE(host_.Load(TPIDST_TEST_MODULE, &error)) << error;
    host_.SetTextNotification(kWriteTrace);
    host_.SetTextNotification(TPI_HOST_OUTPUT_FILE_DONE);
    ASSERT_EQ(host_.Initialize(), 0);
    int r = -1;
    inst_ = host_.CreateInstance(TPI_CMD_CREATE_TARGET_INSTANCE, &r);
    ASSERT_EQ(r, 0);
    host_.Execute(inst_, TPI_CMD_SET_TARGET_PATH, 0, Host::Arg("/out"));
    script_.host = &host_;
    // Stands in for a source record: the name comes first and the zeroed rest leaves the source
    // without a length, which still gives one name per output.
    char source[268] = "clip";
    ASSERT_EQ(host_.Execute(inst_, TPI_CMD_ADD_OUTPUT_FILE, Host::Arg(source)), 0);
    ASSERT_EQ(host_.Execute(inst_, TPI_CMD_SELECT_OUTPUT, 0), 0);
  }
  void TearDown() override { host_.DestroyInstance(inst_); }
  // Both callbacks must be in place before the start command, because the thread begins to pull
  // samples at once.
  void Run() {
    ASSERT_EQ(host_.Execute(inst_, TPI_CMD_DST_SET_STATUS_CALLBACK, Host::Arg(&script_),
                            reinterpret_cast<uintptr_t>(&Script::Status)),
              0);
    ASSERT_EQ(host_.Execute(inst_, TPI_CMD_DST_SET_SAMPLE_CALLBACK, Host::Arg(&script_),
                            reinterpret_cast<uintptr_t>(&Script::Sample)),
              0);
    uint32_t record[3] = {};
    ASSERT_EQ(host_.Execute(inst_, TPI_CMD_START, 0, Host::Arg(record)), 0);
    // The thread ends by itself once both scripts are used up.
    for (int i = 0; i < 200; ++i) {
      {
        std::lock_guard<std::mutex> lock(script_.mutex);
        if (script_.video.empty() && script_.audio.empty()) break;
      }
      // Sleeps outside the lock so that the callbacks can run. After 200 rounds of 10 ms, two
      // seconds in all, the job is stopped even if entries are left.
      std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
    ASSERT_EQ(host_.Execute(inst_, TPI_CMD_STOP, 0, 0), 0);  // joins the thread
  }
  tv3test::ScopedRegistry registry_;
  Host host_;
  Script script_;
  uintptr_t inst_ = 0;
};

TEST_F(DstDelivery, SamplesInTimeOrderWithRetries) {
  script_.video = {0, TPI_RETRY_LATER, 0, 0, TPI_NO_MORE_SAMPLES};
  script_.audio = {0, TPI_RETRY_LATER, 0, TPI_NO_MORE_SAMPLES};
  Run();
  // Audio is pulled while it is not ahead of the next frame (1601 frames are 900562 ticks,
  // just short of one frame of 900900).
  EXPECT_EQ(host_.NotificationTexts(kWriteTrace),
            (std::vector<std::string>{"a 1601", "a 1601", "v 0", "v 900900", "v 1801800"}));
  EXPECT_TRUE(script_.errors.empty());
  // One message for each of the two outputs.
  EXPECT_EQ(host_.NotificationTexts(TPI_HOST_OUTPUT_FILE_DONE).size(), 2u);
}

TEST_F(DstDelivery, EngineErrorsAreReportedAndTheJobIsNotFinished) {
  struct Case {
    int result;
    bool error;
  };
  // The first two results must reach the status function unchanged and leave no output announced
  // as done. The third ends the job early but is no error, so both outputs are still announced.
  for (Case c : {Case{0x40003, true}, Case{0x10F0C, true}, Case{0x10F08, false}}) {
    SCOPED_TRACE(c.result);
    // Notifications add up over the runs of one instance, so each case starts from an empty
    // record.
    host_.ClearRecords();
    script_.errors.clear();
    script_.video = {0, c.result};
    script_.audio = {0, 0, 0};
    Run();
    std::lock_guard<std::mutex> lock(script_.mutex);
    script_.audio.clear();
    if (c.error) {
      EXPECT_EQ(script_.errors, std::vector<int>{c.result});
      EXPECT_TRUE(host_.NotificationTexts(TPI_HOST_OUTPUT_FILE_DONE).empty());
    } else {
      EXPECT_TRUE(script_.errors.empty());
      EXPECT_EQ(host_.NotificationTexts(TPI_HOST_OUTPUT_FILE_DONE).size(), 2u);
    }
  }
}

TEST_F(DstDelivery, AudioWithoutARateIsRefusedNotDividedBy) {
  // This setting feeds the sample rate of the audio format. Zero has to be caught before the first
  // write: the test expects the single error 2 and an empty write trace.
  TPIConfigItem* item = host_.ConfigList(inst_)->FindKey("test_audio_rate");
  ASSERT_NE(item, nullptr);
  *static_cast<uint32_t*>(item->value) = 0;
  script_.video = {0};
  script_.audio = {0};
  Run();
  EXPECT_EQ(script_.errors, std::vector<int>{2});
  EXPECT_TRUE(host_.NotificationTexts(kWriteTrace).empty());
}

}  // namespace
