// Message output: boxes under "/Nouser", the log under "/Log", engine error records.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "tv3app/command_line.h"
#include "tv3app/message_output.h"
#include "tv3test/support.h"
#include "win/backend.h"
#include "win/dialogs.h"

namespace tv3app {
namespace {

// Checks where a MessageOutput sends its texts: to a message box, to the log file or to standard
// error, depending on its flags. The fixture's observer collects the text of each shown box in
// shown_, and the tests compare that list, and the log read back through ReadText, with what the
// flags call for. Info builds the error records that are handed to ShowErrorInfo.
std::string ReadText(const std::string& path) {
  auto b = tv3test::ReadFile(path);
  return std::string(b.begin(), b.end());
}

class AppMessagesTest : public ::testing::Test {
 protected:
  void SetUp() override {
    win::UseHeadless();
    win::SetMessageBoxObserver(
        [this](const win::MessageBoxRequest& r, int) { shown_.push_back(r.text); });
  }
  void TearDown() override {
    // The observer holds a pointer to this fixture, so it has to be gone before shown_ is
    // destroyed. An answer left in place would also reply to the next test's boxes.
    win::SetMessageBoxObserver(nullptr);
    win::SetMessageBoxAnswer(nullptr);
  }
  VNTErrorInfo Info(uint32_t flags, const char* msg, const char* module, const char* more) {
    VNTErrorInfo i;
    // The record starts uninitialised, so it is cleared before the fields are filled. The snprintf
    // calls cut an overlong text to its field and keep the terminator.
    ClearErrorInfo(&i);
    i.flags = flags;
    snprintf(i.message, sizeof(i.message), "%s", msg);
    snprintf(i.module, sizeof(i.module), "%s", module);
    snprintf(i.moduleInfo, sizeof(i.moduleInfo), "%s", more);
    return i;
  }
  tv3test::TempDir dir_;
  std::vector<std::string> shown_;
};

TEST_F(AppMessagesTest, NouserAnswersWithoutAWindow) {
  struct Case {
    uint32_t flags;
    win::UINT type;
    int answer;
    bool logged;
  };
  const Case cases[] = {
      {AF_NOUSER, win::MB_YESNO, 6, false},
      // Yes/no/cancel lacks the yes/no bit: OK, which the callers read as neither yes nor cancel.
      {AF_NOUSER, win::MB_YESNOCANCEL | win::MB_ICONQUESTION, 1, false},
      {AF_NOUSER, win::MB_OK, 1, false},
      {AF_NOUSER, win::MB_OKCANCEL, 1, false},
      {AF_NOUSER | AF_LOG, win::MB_OK, 1, true},
  };
  for (const Case& c : cases) {
    MessageOutput out;
    out.flags = c.flags;
    out.SetLogFile(dir_.File("a.log"));
    EXPECT_EQ(out.ShowMessage("question?", c.type), c.answer);
  }
  EXPECT_TRUE(shown_.empty());
  // All five cases name the same log file, yet it holds a single line: only the case with AF_LOG
  // wrote to it.
  EXPECT_EQ(ReadText(dir_.File("a.log")), "question?\n");
}

TEST_F(AppMessagesTest, NouserWithoutALogTellsStandardError) {
  // A scripted run with no log must still say why it failed, and only there.
  for (const uint32_t flags : {uint32_t(AF_NOUSER), uint32_t(AF_NOUSER | AF_LOG)}) {
    MessageOutput out;
    out.flags = flags;
    if (flags & AF_LOG) out.SetLogFile(dir_.File("n.log"));
    testing::internal::CaptureStderr();
    out.ShowMessage("Error in command line: x.mpg", win::MB_OK);
    // The module follows the message after a blank line, and the empty module information adds no
    // line. The same text is expected on standard error and in the log.
    out.ShowErrorInfo(Info(0, "no source", "VNTKRNL", ""));
    const std::string err = testing::internal::GetCapturedStderr();
    if (flags & AF_LOG)
      EXPECT_EQ(err, "");
    else
      EXPECT_EQ(err, "Error in command line: x.mpg\nError: no source\n\nModule: VNTKRNL\n");
    EXPECT_FALSE(out.HadUnseenMessage());  // the exit status does not hang on the log
  }
  EXPECT_TRUE(shown_.empty());
  EXPECT_EQ(ReadText(dir_.File("n.log")),
            "Error in command line: x.mpg\nError: no source\n\nModule: VNTKRNL\n");
}

TEST_F(AppMessagesTest, WithAUserTheBoxIsShown) {
  // The answer stands in for the user's click; ShowMessage must hand the 7 back unchanged.
  win::SetMessageBoxAnswer([](const win::MessageBoxRequest& r) {
    EXPECT_EQ(r.caption, "Veltrane Transvue 3");
    return 7;  // no
  });
  MessageOutput out;
  EXPECT_EQ(out.ShowMessage("plain box", win::MB_YESNO), 7);
  // With initialised set, the box must still reach the observer and return the same answer.
  out.initialised = true;
  EXPECT_EQ(out.ShowMessage("skinned box", win::MB_YESNO), 7);
  EXPECT_EQ(shown_, (std::vector<std::string>{"plain box", "skinned box"}));
}

TEST_F(AppMessagesTest, ErrorRecordText) {
  struct Case {
    const char* module;
    const char* more;
    const char* text;
  };
  // A module is set off by a blank line, while module information on its own follows on the very
  // next line. With both, the blank line comes once, before the module.
  const Case cases[] = {
      {"", "", "broken"},
      {"VNTDSTDVD.tpi", "", "broken\n\nModule: VNTDSTDVD.tpi"},
      {"", "v1", "broken\nModule information: v1"},
      {"M", "v1", "broken\n\nModule: M\nModule information: v1"},
  };
  for (const Case& c : cases)
    EXPECT_EQ(MessageOutput::ErrorInfoText(Info(0, "broken", c.module, c.more)), c.text);
}

TEST_F(AppMessagesTest, ErrorInfoGoesToTheLogOrABox) {
  MessageOutput out;
  out.ShowErrorInfo(Info(0, "shown", "", ""));
  // VNT_EI_NOTEXT suppresses the text whatever the destination; the second half repeats this check
  // for the log.
  out.ShowErrorInfo(Info(VNT_EI_NOTEXT, "never shown", "", ""));
  EXPECT_EQ(shown_, (std::vector<std::string>{"shown"}));

  shown_.clear();
  out.flags = AF_LOG;
  out.SetLogFile(dir_.File("e.log"));
  out.ShowErrorInfo(Info(0, "to the log", "", ""));
  out.ShowErrorInfo(Info(VNT_EI_NOTEXT, "not logged", "", ""));
  EXPECT_TRUE(shown_.empty());
  EXPECT_EQ(ReadText(dir_.File("e.log")), "Error: to the log\n");
}

TEST_F(AppMessagesTest, FatalErrorSavesThenEnds) {
  std::vector<std::string> steps;
  MessageOutput out;
  out.flags = AF_NOUSER | AF_LOG;
  out.SetLogFile(dir_.File("f.log"));
  // Just a non-null handle; no window stands behind it.
  out.main_window = reinterpret_cast<win::HWND>(1);
  out.SetFatalHandler([&] { steps.push_back("saved"); });
  // Takes the place of ending the process, so the test lives on to check that saving came first.
  out.SetTerminator([&] { steps.push_back("ended"); });
  out.ShowErrorInfo(Info(VNT_EI_FATAL, "engine died", "", ""));
  EXPECT_EQ(steps, (std::vector<std::string>{"saved", "ended"}));
  EXPECT_TRUE(out.HadError());
  EXPECT_EQ(ReadText(dir_.File("f.log")),
            "Error: engine died\nError: Fatal: exiting Veltrane Transvue 3\n");
}

TEST_F(AppMessagesTest, ReportStatus) {
  MessageOutput out;
  int asked = 0;
  out.SetErrorInfoSource([&](int status, VNTErrorInfo* info) {
    ++asked;
    if (status == 3) return false;
    snprintf(info->message, sizeof(info->message), "status %d", status);
    return true;
  });
  EXPECT_EQ(out.ReportStatus(0), 0);
  // Status 0 returns before the source is asked, so the count of two further down comes from 5 and
  // 3 alone.
  EXPECT_EQ(asked, 0);
  EXPECT_EQ(out.ReportStatus(5), 5);
  EXPECT_EQ(out.ReportStatus(3), 3);  // no record: nothing shown
  EXPECT_EQ(asked, 2);
  EXPECT_EQ(shown_, (std::vector<std::string>{"status 5"}));
}

TEST_F(AppMessagesTest, LogFailuresAreSwallowed) {
  MessageOutput out;
  out.WriteLog("nowhere");  // no file given
  out.SetLogFile(dir_.File("missing-folder/x.log"));
  out.WriteLog("cannot open");
  // A search with rfind from position 0 can match only at the very start, which makes this a
  // prefix test.
  EXPECT_NE(MessageOutput::StartLine().rfind("Starting Veltrane Transvue 3 ", 0),
            std::string::npos);
}

}  // namespace
}  // namespace tv3app
