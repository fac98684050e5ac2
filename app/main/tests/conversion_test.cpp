// Conversion control: start, pause, the stop routine and the engine's notifications.
#include <gtest/gtest.h>

#include <cstdio>

#include "tv3app/command_line.h"
#include "tv3app/conversion_control.h"
#include "tv3test/support.h"
#include "vntkrnl/records.h"

namespace tv3app {
namespace {

class FakeConversion : public ConversionEngine {
 public:
  int start_status = 0, pause_status = 0, resume_status = 0;
  int64_t job_length = 60LL * 27000000;
  std::vector<std::string> calls;
  int StartConversion(bool a) override {
    calls.push_back(a ? "start auto" : "start");
    return start_status;
  }
  int StopConversion(int mode) override {
    calls.push_back("stop " + std::to_string(mode));
    return 0;
  }
  int PauseConversion() override {
    calls.push_back("pause");
    return pause_status;
  }
  int ResumeConversion() override {
    calls.push_back("resume");
    return resume_status;
  }
  int64_t GetJobLength() override { return job_length; }
  std::vector<ItemState> items;
  std::vector<ItemState> ConvertItems() override { return items; }
  bool GetErrorInfo(int status, VNTErrorInfo* info) override {
    if (status == 404) return false;
    snprintf(info->message, sizeof(info->message), "engine says %d", status);
    return true;
  }
};

class AppConversionTest : public ::testing::Test {
 protected:
  void SetUp() override {
    out_.SetLogFile(dir_.File("conv.log"));
    events_.autosave = [this] { events.push_back("autosave"); };
    events_.post_exit = [this] { events.push_back("exit"); };
    events_.power_off = [this] { events.push_back("power off"); };
    events_.converting_changed = [this](bool c) { events.push_back(c ? "busy" : "idle"); };
    events_.play_finished_sound = [this] { events.push_back("sound"); };
  }
  std::string Log() {
    auto b = tv3test::ReadFile(dir_.File("conv.log"));
    return std::string(b.begin(), b.end());
  }
  tv3test::ScopedRegistry registry_;
  tv3test::TempDir dir_;
  MessageOutput out_;
  ConversionEvents events_;
  FakeConversion engine_;
  std::vector<std::string> events;
};

TEST_F(AppConversionTest, EndsOfAConversion) {
  struct Case {
    const char* what;
    uint32_t flags;
    bool power_box;
    uint32_t end_code;
    intptr_t end_arg;
    std::vector<std::string> events;
    bool error;
    const char* log;
  };
  const uint32_t kRun = AF_NOUSER | AF_LOG | AF_START;
  const Case cases[] = {
      {"finished, closeapp",
       kRun | AF_CLOSEAPP,
       false,
       VNT_MSG_CNV_FINISHED,
       0,
       {"busy", "autosave", "idle", "exit"},
       false,
       "Conversion Finished\n"},
      {"finished with shutdown",
       kRun | AF_SHUTDOWN,
       false,
       VNT_MSG_CNV_FINISHED,
       0,
       {"busy", "autosave", "idle", "power off"},
       false,
       "Conversion Finished\n"},
      {"error: no power off, still exits",
       kRun | AF_SHUTDOWN | AF_CLOSEAPP,
       true,
       VNT_MSG_CNV_STOPWITHERROR,
       77,
       {"busy", "autosave", "idle", "exit"},
       true,
       "engine says 77\n"},
      {"error without a record",
       kRun,
       false,
       VNT_MSG_CNV_STOPWITHERROR,
       404,
       {"busy", "autosave", "idle"},
       true,
       "An error of no known cause occurred.\n"},
      {"engine asks to stop",
       kRun | AF_CLOSEAPP | AF_SHUTDOWN,
       true,
       VNT_MSG_CNV_APPCALLSTOPNOW,
       0,
       {"busy", "autosave", "idle", "exit"},
       false,
       ""},
      {"sound with a user",
       AF_START,
       false,
       VNT_MSG_CNV_FINISHED,
       0,
       {"busy", "autosave", "idle", "sound"},
       false,
       ""},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    events.clear();
    engine_.calls.clear();
    MessageOutput out;
    out.flags = c.flags;
    out.SetLogFile(dir_.File(std::string("log-") + std::to_string(&c - cases)));
    ConversionControl cc(engine_, out, events_);
    cc.Initialise();
    if (c.power_box) cc.SetPowerOff(true);
    cc.Start(1000);
    EXPECT_TRUE(cc.Converting());
    cc.OnNotify(c.end_code, c.end_arg, 2000);
    EXPECT_FALSE(cc.Converting());
    EXPECT_TRUE(cc.ConvertEnabled());
    EXPECT_FALSE(cc.StopEnabled());
    EXPECT_EQ(events, c.events);
    EXPECT_EQ(out.HadError(), c.error);
    auto b = tv3test::ReadFile(dir_.File(std::string("log-") + std::to_string(&c - cases)));
    EXPECT_EQ(std::string(b.begin(), b.end()), c.log);
    EXPECT_EQ(engine_.calls.front(), (c.flags & AF_START) ? "start auto" : "start");
  }
}

TEST_F(AppConversionTest, UserStopAndRefusedStart) {
  out_.flags = AF_NOUSER | AF_LOG;
  ConversionControl cc(engine_, out_, events_);
  cc.Initialise();
  cc.Start(0);
  cc.Stop();
  EXPECT_EQ(engine_.calls, (std::vector<std::string>{"start", "stop 2"}));
  EXPECT_FALSE(out_.HadError());

  engine_.calls.clear();
  engine_.start_status = 9;
  cc.Start(0);
  EXPECT_FALSE(cc.Converting());
  EXPECT_EQ(engine_.calls, (std::vector<std::string>{"start"}));  // nothing to stop
  EXPECT_NE(Log().find("engine says 9"), std::string::npos);
  EXPECT_TRUE(out_.HadError());

  // A silent refusal shows nothing.
  engine_.start_status = kStatusSilent;
  MessageOutput quiet;
  quiet.flags = AF_NOUSER | AF_LOG;
  quiet.SetLogFile(dir_.File("quiet.log"));
  ConversionControl cc2(engine_, quiet, events_);
  cc2.Start(0);
  EXPECT_TRUE(tv3test::ReadFile(dir_.File("quiet.log")).empty());
}

TEST_F(AppConversionTest, PauseAndResume) {
  out_.flags = AF_NOUSER | AF_LOG;
  ConversionControl cc(engine_, out_, events_);
  cc.Initialise();
  cc.Start(0);
  cc.Pause();
  EXPECT_TRUE(cc.Paused());
  EXPECT_FALSE(cc.StopEnabled());
  cc.Pause();
  EXPECT_FALSE(cc.Paused());
  EXPECT_TRUE(cc.StopEnabled());
  engine_.pause_status = 3;
  cc.Pause();  // refused: state unchanged
  EXPECT_FALSE(cc.Paused());
  EXPECT_NE(Log().find("could not be paused"), std::string::npos);
  engine_.pause_status = 0;
  cc.Pause();
  cc.Stop();  // stopping a paused conversion resumes it first
  EXPECT_EQ(engine_.calls, (std::vector<std::string>{"start", "pause", "resume", "pause", "pause",
                                                     "resume", "stop 2"}));
  EXPECT_FALSE(cc.Converting());
}

TEST_F(AppConversionTest, ProgressAndTexts) {
  out_.flags = AF_NOUSER;
  engine_.job_length = 200LL * 6885000;  // 200 ms of media per progress unit
  ConversionControl cc(engine_, out_, events_);
  cc.Initialise();
  EXPECT_EQ(cc.Message(), "Press Start to convert.");
  EXPECT_EQ(cc.OnNotify(VNT_MSG_CNV_PROGRESS, 10 << 8, 100), 0);  // not converting: ignored
  EXPECT_EQ(cc.Bar(), 0);
  cc.Start(0);
  for (intptr_t p = 1; p <= 50; ++p) cc.OnNotify(VNT_MSG_CNV_PROGRESS, p << 8, 100 * p);
  EXPECT_EQ(cc.Bar(), 50);
  EXPECT_EQ(cc.ElapsedText(), "0:00:05");
  EXPECT_EQ(cc.SpeedText(), "2.0 x Realtime");  // a unit every 100 ms
  EXPECT_EQ(cc.TotalText(), "0:00:25");
  const char* info = "Pass 1 of 2";
  cc.OnNotify(VNT_MSG_CNV_INFOTEXT, reinterpret_cast<intptr_t>(info), 0);
  EXPECT_EQ(cc.Message(), "Pass 1 of 2");
  cc.OnNotify(VNT_MSG_CONVERSION_WARNING, 12, 0);
  EXPECT_EQ(cc.Message(), "engine says 12");
  cc.Stop();
  EXPECT_EQ(cc.TotalText(), "0:00:05");  // the elapsed time becomes the total
  EXPECT_EQ(cc.ElapsedText(), "--:--:--");
  EXPECT_EQ(cc.SpeedText(), "");
}

// The program sets its conversion up before the user builds the job: each run takes the job's
// length as it is when it starts.
TEST_F(AppConversionTest, SpeedFollowsTheJobAsItIsAtTheStart) {
  out_.flags = AF_NOUSER;
  engine_.job_length = 0;  // nothing loaded yet
  ConversionControl cc(engine_, out_, events_);
  cc.Initialise();
  engine_.job_length = 200LL * 6885000;
  cc.Start(0);
  for (intptr_t p = 1; p <= 50; ++p) cc.OnNotify(VNT_MSG_CNV_PROGRESS, p << 8, 100 * p);
  EXPECT_EQ(cc.SpeedText(), "2.0 x Realtime");
  cc.Stop();
  engine_.job_length = 400LL * 6885000;  // a second source came before the next run
  cc.Start(10000);
  for (intptr_t p = 1; p <= 50; ++p) cc.OnNotify(VNT_MSG_CNV_PROGRESS, p << 8, 10000 + 100 * p);
  EXPECT_EQ(cc.SpeedText(), "4.0 x Realtime");
  cc.Stop();
}

TEST_F(AppConversionTest, OutputFilesAreListedAndLogged) {
  out_.flags = AF_NOUSER | AF_LOG;
  ConversionControl cc(engine_, out_, events_);
  cc.Initialise();
  cc.Start(0);
  ::VNTConvertItem item = {};
  item.duration_ticks = 1080000;
  item.frames = 1;
  snprintf(item.path, sizeof(item.path), "/out/VTS_01_1.VOB");
  item.width = 720;
  item.height = 576;
  cc.OnNotify(VNT_MSG_CONVERTLIST_ADDED, reinterpret_cast<intptr_t>(&item), 0);
  cc.OnNotify(VNT_MSG_CONVERTLIST_ADDED, 0, 0);  // nothing to add
  ASSERT_EQ(cc.Outputs().size(), 1u);
  EXPECT_EQ(cc.Outputs()[0].description, "720x576, 25.00fps");
  EXPECT_FALSE(cc.Outputs()[0].complete);
  EXPECT_EQ(Log(), "Converting: /out/VTS_01_1.VOB\n");
}

// A run that ends before its end names, in the log, each output that is not whole; a run
// that finishes names none.
TEST_F(AppConversionTest, OutputsCutShortAreNamed) {
  struct Case {
    const char* what;
    uint32_t end_code;  // 0: the user's stop
    bool early;
  };
  const Case cases[] = {
      {"finished", VNT_MSG_CNV_FINISHED, false},
      {"error", VNT_MSG_CNV_STOPWITHERROR, true},
      {"engine asks to stop", VNT_MSG_CNV_APPCALLSTOPNOW, true},
      {"user stop", 0, true},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    const std::string log = dir_.File(std::string("cut-") + std::to_string(&c - cases));
    MessageOutput out;
    out.flags = AF_NOUSER | AF_LOG;
    out.SetLogFile(log);
    ConversionControl cc(engine_, out, events_);
    cc.Initialise();
    cc.Start(0);
    for (const char* path : {"/out/a.mpg", "/out/b.mpg"}) {
      ::VNTConvertItem item{};
      snprintf(item.path, sizeof(item.path), "%s", path);
      cc.OnNotify(VNT_MSG_CONVERTLIST_ADDED, reinterpret_cast<intptr_t>(&item), 0);
    }
    engine_.items = {{"/out/a.mpg", true}, {"/out/b.mpg", false}};
    cc.OnNotify(VNT_MSG_CONVERTLIST_CHANGED, 0, 0);
    if (c.end_code)
      cc.OnNotify(c.end_code, 1, 0);
    else
      cc.Stop();
    EXPECT_EQ(cc.EndedEarly(), c.early);
    // However it ended, no row is shown as still being written; complete is the engine's word.
    cc.OnNotify(VNT_MSG_CONVERTLIST_CHANGED, 0, 0);
    ASSERT_EQ(cc.Outputs().size(), 2u);
    for (const ConversionControl::Output& o : cc.Outputs()) EXPECT_TRUE(o.Done()) << o.item.path;
    EXPECT_TRUE(cc.Outputs()[0].complete);
    EXPECT_FALSE(cc.Outputs()[1].complete);  // as the engine tells it
    const auto b = tv3test::ReadFile(log);
    const std::string text(b.begin(), b.end());
    const std::string line = "The conversion ended before the end; this output was not written: ";
    EXPECT_EQ(text.find(line + "/out/a.mpg"), std::string::npos) << text;
    EXPECT_EQ(text.find(line + "/out/b.mpg\n") != std::string::npos, c.early) << text;
  }
}

TEST(AppOutputItem, Descriptions) {
  struct Case {
    int64_t a, b;
    uint32_t w, h;
    const char* text;
  };
  const Case cases[] = {
      {0, 1, 720, 576, "720x576"},
      {0, 1, 0, 576, " "},
      {1080000, 1, 720, 576, "720x576, 25.00fps"},
      {900900, 1, 720, 480, "720x480, 29.97fps"},
      {0, 5, 720, 480, "720x480, 0.00fps"},
      {1080000, 1, 720, 0, " "},
  };
  for (const Case& c : cases) {
    OutputItem it;
    it.duration_ticks = c.a;
    it.frames = c.b;
    it.width = c.w;
    it.height = c.h;
    EXPECT_EQ(OutputItemDescription(it), c.text);
  }
}

}  // namespace
}  // namespace tv3app
