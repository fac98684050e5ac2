// The FFmpeg libraries' log: what reaches the program's log, what is dropped, and that
// nothing reaches standard error.
#include "avlog/avlog.h"

#include <gtest/gtest.h>

#include <mutex>
#include <string>
#include <vector>

extern "C" {
#include <libavutil/log.h>
#include <libswscale/swscale.h>
}

namespace {

// Lines handed to Capture collect here until Taken() empties them. The log calls its sink with its
// own sink mutex held, so nothing run under g_mutex may log a warning or set the sink: that would
// lock the same mutex twice.
std::mutex g_mutex;
std::vector<std::string> g_lines;

void Capture(const std::string& line) {
  std::lock_guard<std::mutex> lock(g_mutex);
  g_lines.push_back(line);
}

std::vector<std::string> Taken() {
  std::lock_guard<std::mutex> lock(g_mutex);
  std::vector<std::string> out;
  out.swap(g_lines);
  return out;
}

// The log offset field stays zero, so av_log passes each level on unchanged.
AVClass MakeClass() {
  AVClass c{};
  c.class_name = "Test";
  c.item_name = [](void*) { return "testcodec"; };
  c.version = LIBAVUTIL_VERSION_INT;
  return c;
}
const AVClass kClass = MakeClass();
// The log reads the first pointer of a context as its AVClass, so `cls` must stay the first
// member.
struct Context {
  const AVClass* cls = &kClass;
} g_context;

class AvLog : public ::testing::Test {
 protected:
  void SetUp() override {
    avlog::SetSink(Capture);
    // Discards what an earlier test left. The log's line count and its memory of the last line are
    // not reset and carry over between tests.
    Taken();
  }
  void TearDown() override { avlog::SetSink(nullptr); }
};

TEST_F(AvLog, WarningsAndWorseGoToTheLogAndNothingToStandardError) {
  struct Case {
    int level;
    bool logged;
  };
  const Case cases[] = {{AV_LOG_PANIC, true},   {AV_LOG_FATAL, true}, {AV_LOG_ERROR, true},
                        {AV_LOG_WARNING, true}, {AV_LOG_INFO, false}, {AV_LOG_VERBOSE, false},
                        {AV_LOG_DEBUG, false}};
  testing::internal::CaptureStderr();
  for (const Case& c : cases) {
    // The level in the text makes each message differ from the one before; an identical one would
    // be suppressed as a repeat.
    av_log(&g_context, c.level, "level %d said\n", c.level);
    const std::vector<std::string> lines = Taken();
    if (c.logged) {
      ASSERT_EQ(lines.size(), 1u) << c.level;
      EXPECT_EQ(lines[0],
                "Warning: FFmpeg (testcodec): level " + std::to_string(c.level) + " said");
    } else {
      // `lines[0]` is evaluated only when the check fails, and then there is a line.
      EXPECT_TRUE(lines.empty()) << c.level << ": " << lines[0];
    }
  }
  // A message in pieces is one line; one without a context has no name.
  av_log(&g_context, AV_LOG_WARNING, "first half, ");
  av_log(&g_context, AV_LOG_WARNING, "second half\n");
  av_log(nullptr, AV_LOG_ERROR, "no context\n");
  EXPECT_EQ(Taken(),
            (std::vector<std::string>{"Warning: FFmpeg (testcodec): first half, second half",
                                      "Warning: FFmpeg: no context"}));
  // A real library's warning: a scaler made with a full-range format of the old kind.
  SwsContext* sws = sws_getContext(64, 64, AV_PIX_FMT_YUVJ422P, 64, 64, AV_PIX_FMT_YUV420P,
                                   SWS_BICUBIC, nullptr, nullptr, nullptr);
  ASSERT_NE(sws, nullptr);
  sws_freeContext(sws);
  const std::vector<std::string> lines = Taken();
  ASSERT_EQ(lines.size(), 1u);
  EXPECT_NE(lines[0].find("Warning: FFmpeg (swscaler): deprecated pixel format"), std::string::npos)
      << lines[0];
  // The capture has run since before the first message, so this covers the scaler's warning too.
  EXPECT_EQ(testing::internal::GetCapturedStderr(), "");
}

TEST_F(AvLog, WithoutALogTheMessagesAreDropped) {
  avlog::SetSink(nullptr);
  testing::internal::CaptureStderr();
  av_log(&g_context, AV_LOG_ERROR, "nobody reads this\n");
  EXPECT_EQ(testing::internal::GetCapturedStderr(), "");
  EXPECT_TRUE(Taken().empty());
}

bool g_take = true;
int g_seen = 0;
// Runs with the log's listener mutex held, so it must not log or change the listeners.
bool Listen(void* avcl, int level, const char* fmt, va_list args) {
  char text[64];
  std::vsnprintf(text, sizeof text, fmt, args);
  if (avcl == &g_context && level == AV_LOG_ERROR && std::string(text) == "concealing 3\n")
    ++g_seen;
  return g_take;
}

TEST_F(AvLog, AListenerSeesEveryMessageAndKeepsWhatItTakesFromTheLog) {
  avlog::AddListener(Listen);
  // A double entry would show below once g_take is false: both would count the second message,
  // making g_seen 3 instead of 2.
  avlog::AddListener(Listen);  // once only
  g_seen = 0;
  av_log(&g_context, AV_LOG_ERROR, "concealing %d\n", 3);
  av_log(&g_context, AV_LOG_DEBUG, "below the log's level\n");
  EXPECT_EQ(g_seen, 1);
  EXPECT_TRUE(Taken().empty());
  g_take = false;
  // The taken message never became the log's last line, so the same text is written now.
  av_log(&g_context, AV_LOG_ERROR, "concealing %d\n", 3);
  EXPECT_EQ(g_seen, 2);
  EXPECT_EQ(Taken().size(), 1u);
  avlog::RemoveListener(Listen);
  g_take = true;
  av_log(&g_context, AV_LOG_ERROR, "concealing %d\n", 3);
  EXPECT_EQ(g_seen, 2);
  // Said again at once, the line is not written again.
  EXPECT_TRUE(Taken().empty());
}

// A stream that complains at every picture does not fill the log (in a child: the count is
// the process's).
TEST_F(AvLog, AFloodOfMessagesIsCutShort) {
  // From a count of zero, pictures 0 to 199 are written, picture 200 becomes the notice and the
  // rest vanish: 201 lines. Lines logged by earlier tests lower that, hence the loose bounds.
  EXPECT_EXIT(
      {
        for (int i = 0; i < 1000; ++i) av_log(&g_context, AV_LOG_ERROR, "picture %d damaged\n", i);
        const std::vector<std::string> lines = Taken();
        const bool cut = lines.size() > 50 && lines.size() < 1000 &&
                         lines.back().find("left out") != std::string::npos &&
                         lines[lines.size() - 2].find("damaged") != std::string::npos;
        std::_Exit(cut ? 0 : 1);
      },
      testing::ExitedWithCode(0), "");
}

}  // namespace
