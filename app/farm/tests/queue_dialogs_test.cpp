// The queue dialogs run headless and worked as a user would, against stand-in farms.
#include "tv3farm/queue_dialogs.h"

#include <gtest/gtest.h>

#include <cstdlib>
#include <cstring>

#include "farm_fakes.h"
#include "stub_job_manager.h"
#include "tv3test/support.h"
#include "win/backend.h"
#include "win/controls.h"
#include "win/window.h"

namespace tv3farm {
namespace {

using namespace win;
using testing::FakeFarmService;
using testing::FakeJobServer;

// The export here succeeds and there are two sources and one target. With more than one source and
// no stitching, the job dialog treats the work as a batch, which is why the first test expects
// "N/A (batch job)" in a disabled field.
class ExportingEngine : public testing::StubJobManager {
 public:
  // Each call hands out a new strdup copy, so the text belongs to the caller and must be released
  // with free.
  int ExportProject(char** text, int, win::BOOL) override {
    *text = strdup("<stlmXML><Sources/><Destinations/></stlmXML>");
    return 0;
  }
  int GetSourceCount() override { return 2; }
  int GetTargetCount() override { return 1; }
};

// Each test runs on the headless window backend with XDG_RUNTIME_DIR pointing at its own temporary
// folder, so nothing found through that variable comes from the session of whoever runs the tests.
class QueueDialogTest : public ::testing::Test {
 protected:
  void SetUp() override {
    UseHeadless();
    // getenv returns null for a missing variable, and a std::string must not be built from null,
    // hence the empty fallback.
    old_runtime_ = getenv("XDG_RUNTIME_DIR") ? getenv("XDG_RUNTIME_DIR") : "";
    setenv("XDG_RUNTIME_DIR", runtime_.path().c_str(), 1);
  }
  void TearDown() override {
    // An empty saved value stands for both a missing and an empty variable; either way the
    // variable ends up unset.
    if (old_runtime_.empty())
      unsetenv("XDG_RUNTIME_DIR");
    else
      setenv("XDG_RUNTIME_DIR", old_runtime_.c_str(), 1);
  }
  tv3test::ScopedRegistry registry_;
  // Members are built before SetUp and destroyed after TearDown, so the folder exists for as long
  // as the variable names it.
  tv3test::TempDir runtime_;
  std::string old_runtime_;
  ExportingEngine engine_;
  // Collects what the dialogs tell the user. The tests that expect success check that it stays
  // empty.
  std::vector<std::string> told_;
};

struct Script {
  DLGPROC proc;
  std::function<void(HWND)> act;
};
// A DLGPROC is a plain function pointer and cannot carry captures, and the dialog's LPARAM is
// already taken by the dialog object, so the script travels through this global. It is set only
// while RunDialog is running.
Script* g_script = nullptr;

// Passes each message to the real procedure first and returns that procedure's answer, so the
// dialog behaves as it would without the script around it.
INT_PTR Scripted(HWND h, UINT msg, WPARAM wp, LPARAM lp) {
  const INT_PTR r = g_script->proc(h, msg, wp, lp);
  // Posted, not sent: the act then runs from the dialog's message loop, after WM_INITDIALOG has
  // returned and the controls have been filled.
  if (msg == WM_INITDIALOG) PostMessage(h, WM_APP, 0, 0);
  if (msg == WM_APP) g_script->act(h);
  return r;
}

// Blocks until the dialog ends and returns the value it ended with, so the script and the dialog
// object can live on the caller's stack. Calls must not be nested: an inner one would leave
// g_script null for the outer dialog.
INT_PTR RunDialog(const DialogTemplate& t, DLGPROC proc, void* dialog,
                  std::function<void(HWND)> act) {
  Script s{proc, std::move(act)};
  g_script = &s;
  const INT_PTR r =
      DialogBoxIndirectParam(nullptr, &t, nullptr, Scripted, reinterpret_cast<LPARAM>(dialog));
  g_script = nullptr;
  return r;
}

TEST_F(QueueDialogTest, JobQueueSendsWhatTheUserChose) {
  FakeJobServer server;
  CMainQueue dialog(&engine_, {}, [this](const std::string& t) { told_.push_back(t); });
  // Control states are copied out while the dialog is open, because its windows are gone by the
  // time RunDialog returns; the checks follow afterwards.
  std::string source_text;
  bool source_enabled = true, grid_visible = true;
  const INT_PTR r =
      RunDialog(CMainQueue::Template(), &CMainQueue::DialogProc, &dialog, [&](HWND h) {
        source_text = GetDlgItemText(h, CMainQueue::kVirtualSource);
        source_enabled = IsWindowEnabled(GetDlgItem(h, CMainQueue::kVirtualSource));
        grid_visible = IsWindowVisible(GetDlgItem(h, CMainQueue::kGrid));
        SetDlgItemText(h, CMainQueue::kName, "Edited");
        // The sent priority is the list index plus one: index 1 here arrives at the server as 2.
        SendDlgItemMessage(h, CMainQueue::kPriority, CB_SETCURSEL, 1, 0);
        // Policy index 1 shows up in the sent project as TargetOverWrite 1.
        SendDlgItemMessage(h, CMainQueue::kPolicy, CB_SETCURSEL, 1, 0);
        CheckDlgButton(h, CMainQueue::kSplit, BST_CHECKED);
        // The high word of the WPARAM is 0, the code for a button click, so this acts as a press
        // of Queue: it submits and ends the dialog.
        CMainQueue::DialogProc(h, WM_COMMAND, CMainQueue::kQueue, 0);
      });
  EXPECT_EQ(r, IDOK);
  EXPECT_TRUE(told_.empty());
  EXPECT_EQ(source_text, "N/A (batch job)");
  EXPECT_FALSE(source_enabled);
  EXPECT_FALSE(grid_visible);
  const auto subs = server.Submissions();
  // ASSERT, not EXPECT, because the lines below index the first submission.
  ASSERT_EQ(subs.size(), 1u);
  EXPECT_STREQ(subs[0].info.name, "Edited");
  EXPECT_EQ(subs[0].info.priority, 2);
  EXPECT_NE(subs[0].text.find("TargetOverWrite.DWD=\"1\""), std::string::npos) << subs[0].text;
  EXPECT_NE(subs[0].text.find("MultiTargetSplitting.DWD=\"1\""), std::string::npos);
}

TEST_F(QueueDialogTest, RefusalIsToldAndStartedWithQueueSubmitsAtOnce) {
  // The server records the job and then answers with this failure code, so one submission is still
  // counted below. As an int32_t the code is negative, yet the message has to show it as
  // 0x80040002.
  FakeJobServer server(int32_t(0x80040002));
  CMainQueue dialog(&engine_, {true, "/srv/out/"},
                    [this](const std::string& t) { told_.push_back(t); });
  // Nothing is pressed: "/Queue" makes the dialog queue by itself.
  const INT_PTR r =
      RunDialog(CMainQueue::Template(), &CMainQueue::DialogProc, &dialog, [](HWND) {});
  // IDOK means only that queueing was carried out, even when the job was refused; Outcome tells
  // how it went.
  EXPECT_EQ(r, IDOK);
  EXPECT_EQ(dialog.Outcome(), FarmOutcome::Refused);
  ASSERT_EQ(told_.size(), 1u);
  EXPECT_EQ(told_[0], "The render farm's job server refused the job (error 0x80040002).");
  ASSERT_EQ(server.Submissions().size(), 1u);
}

TEST_F(QueueDialogTest, DropBoxDialogListsAndSends) {
  FakeJobServer server;
  server.SetFarm(1, {"127.0.0.1"});
  FakeFarmService service;
  service.SetReply("CM_GetMediaSubmitFolder", "<stlmXML MediaSubmitFolder=\"M:\"/>");
  // The list shows each box's position and the last part of its path: D:\Watch\Two is second, so
  // it reads "Drop Box 1 (\Two)".
  service.SetReply("CW_WatchGetList",
                   "<stlmXML><B Path=\"D:\\Watch\\One\" "
                   "GUID=\"{11111111-2222-3333-4455-66778899AABB}\"/>"
                   "<B Path=\"D:\\Watch\\Two\" "
                   "GUID=\"{22222222-2222-3333-4455-66778899AABB}\"/></stlmXML>");
  CMainQueueDrop dialog(&engine_, [this](const std::string& t) { told_.push_back(t); });
  std::vector<std::string> boxes;
  const INT_PTR r =
      RunDialog(CMainQueueDrop::Template(), &CMainQueueDrop::DialogProc, &dialog, [&](HWND h) {
        const int n = int(SendDlgItemMessage(h, CMainQueueDrop::kDropBox, CB_GETCOUNT, 0, 0));
        for (int i = 0; i < n; ++i) {
          // CB_GETLBTEXT is given no buffer size, so the buffer must be large enough for the
          // longest entry.
          char text[260] = {};
          SendDlgItemMessage(h, CMainQueueDrop::kDropBox, CB_GETLBTEXT, WPARAM(i),
                             reinterpret_cast<LPARAM>(text));
          boxes.push_back(text);
        }
        SendDlgItemMessage(h, CMainQueueDrop::kDropBox, CB_SETCURSEL, 1, 0);
        CMainQueueDrop::DialogProc(h, WM_COMMAND, CMainQueueDrop::kQueue, 0);
      });
  EXPECT_EQ(r, IDOK);
  EXPECT_TRUE(told_.empty());
  EXPECT_EQ(boxes, (std::vector<std::string>{"Drop Box 0 (\\One)", "Drop Box 1 (\\Two)"}));
  // The first connection fetches the lists and the second carries the job. Its three messages are
  // connect, command and disconnect, so index 1 is the command, which must hold the GUID of the
  // second box.
  const auto connections = service.WaitForConnections(2);
  ASSERT_EQ(connections.size(), 2u);
  ASSERT_EQ(connections[1].size(), 3u);
  EXPECT_NE(connections[1][1].find("{22222222-2222-3333-4455-66778899AABB}"), std::string::npos);
}

// No job server is running here, so there is no machine and no box to choose. Pressing Queue still
// closes the dialog with IDOK, and the user is told exactly once.
TEST_F(QueueDialogTest, DropBoxDialogWithoutAFarmTellsNothingWasSent) {
  CMainQueueDrop dialog(&engine_, [this](const std::string& t) { told_.push_back(t); });
  const INT_PTR r = RunDialog(CMainQueueDrop::Template(), &CMainQueueDrop::DialogProc, &dialog,
                              [](HWND h) { CMainQueueDrop::DialogProc(h, WM_COMMAND, 1549, 0); });
  EXPECT_EQ(r, IDOK);
  EXPECT_EQ(dialog.Outcome(), FarmOutcome::NoDropBox);
  ASSERT_EQ(told_.size(), 1u);
  EXPECT_EQ(told_[0], OutcomeMessage(FarmOutcome::NoDropBox, 0));
}

// Help and the context menu of the queue dialogs. The help folder has no pages, so the page
// each request asks for comes back as the "cannot be found" text.
TEST_F(QueueDialogTest, HelpAndContextMenu) {
  FakeJobServer server;
  tv3test::TempDir help_folder;
  CMainQueue dialog(&engine_, {}, [this](const std::string& t) { told_.push_back(t); });
  FarmHelp help;
  help.folder = help_folder.path();
  // Only the priority list has a topic of its own; help on another control falls back to the
  // dialog's topic.
  help.controls = {{CMainQueue::kPriority, 611}};
  dialog.SetHelp(help);
  auto page = [&](int topic) {
    return "The help page " + std::to_string(topic) + " cannot be found in " + help_folder.path() +
           ".";
  };
  struct MenuSeen {
    bool queue_grayed = false, help_grayed = false;
  } seen;
  std::vector<std::string> asked;
  const INT_PTR r =
      RunDialog(CMainQueue::Template(), &CMainQueue::DialogProc, &dialog, [&](HWND h) {
        // Gives a screen point three pixels inside a control, packed as WM_CONTEXTMENU expects it:
        // x in the low word, y in the high word.
        auto inside = [](HWND control) {
          RECT rc{};
          GetWindowRect(control, &rc);
          return MAKELPARAM(unsigned(rc.left + 3), unsigned(rc.top + 3));
        };
        // A client point near the corner that has to stay free of controls, since the test uses it
        // as the empty place.
        POINT corner{1, 1};
        ClientToScreen(h, &corner);
        const LPARAM empty = MAKELPARAM(unsigned(corner.x), unsigned(corner.y));
        // Opens the context menu at a point and answers it in the user's stead. The grayed states
        // are read inside the callback, while the menu exists, and the callback is removed
        // afterwards so that it answers no other menu.
        auto menu = [&](UINT answer, LPARAM at) {
          SetPopupMenuAnswer([&seen, answer](HMENU m) {
            seen.queue_grayed = GetMenuState(m, CMainQueue::kQueue, MF_BYCOMMAND) & MF_GRAYED;
            seen.help_grayed = GetMenuState(m, CMainQueue::kHelp, MF_BYCOMMAND) & MF_GRAYED;
            return answer;
          });
          SendMessage(h, WM_CONTEXTMENU, WPARAM(h), at);
          SetPopupMenuAnswer(nullptr);
        };
        HWND button = GetDlgItem(h, CMainQueue::kHelp);
        SendMessage(h, WM_COMMAND, CMainQueue::kHelp, LPARAM(button));  // the Help button
        HELPINFO info{};
        info.iContextType = HELPINFO_WINDOW;
        info.iCtrlId = CMainQueue::kPriority;  // F1 on a control with its own topic
        SendMessage(h, WM_HELP, 0, LPARAM(&info));
        info.iCtrlId = CMainQueue::kName;  // and on one without
        SendMessage(h, WM_HELP, 0, LPARAM(&info));
        // Sets the first three requests aside, so that told_ then holds only what the menu brings
        // about.
        asked = told_;
        told_.clear();

        menu(CMainQueue::kHelp, inside(GetDlgItem(h, CMainQueue::kPriority)));
        EXPECT_FALSE(seen.help_grayed);
        EXPECT_FALSE(seen.queue_grayed);
        // Help is answered although it is grayed. That told_ still holds one page afterwards shows
        // that the answer has no effect.
        menu(CMainQueue::kHelp, empty);  // no control under the pointer: Help is grayed
        EXPECT_TRUE(seen.help_grayed);
        EXPECT_EQ(told_, std::vector<std::string>{page(611)});
        // The menu's Queue entry follows the Queue button: with the button disabled the entry is
        // grayed, and answering it submits nothing.
        EnableWindow(GetDlgItem(h, CMainQueue::kQueue), FALSE);
        menu(CMainQueue::kQueue, empty);
        EXPECT_TRUE(seen.queue_grayed);
        EXPECT_TRUE(server.Submissions().empty());
        EnableWindow(GetDlgItem(h, CMainQueue::kQueue), TRUE);
        menu(CMainQueue::kQueue, empty);  // queues and closes
      });
  EXPECT_EQ(r, IDOK);
  EXPECT_EQ(asked,
            (std::vector<std::string>{page(kQueueHelpTopic), page(611), page(kQueueDialogTopic)}));
  EXPECT_EQ(server.Submissions().size(), 1u);
}

TEST_F(QueueDialogTest, DropBoxDialogHasTheSameHelp) {
  tv3test::TempDir help_folder;
  CMainQueueDrop dialog(&engine_, [this](const std::string& t) { told_.push_back(t); });
  // With no topics for single controls, F1 on the drop box list must bring up the dialog's own
  // topic, 609, while the Help button asks for 520.
  dialog.SetHelp({help_folder.path(), kQueueDialogTopic, {}});
  const INT_PTR r =
      RunDialog(CMainQueueDrop::Template(), &CMainQueueDrop::DialogProc, &dialog, [](HWND h) {
        SendMessage(h, WM_COMMAND, CMainQueueDrop::kHelp, 0);
        HELPINFO info{};
        info.iContextType = HELPINFO_WINDOW;
        info.iCtrlId = CMainQueueDrop::kDropBox;
        SendMessage(h, WM_HELP, 0, LPARAM(&info));
        EndDialog(h, IDCANCEL);
      });
  EXPECT_EQ(r, IDCANCEL);
  ASSERT_EQ(told_.size(), 2u);
  // The space after the number keeps a longer one, such as 5201, from matching.
  EXPECT_NE(told_[0].find("page 520 "), std::string::npos) << told_[0];
  EXPECT_NE(told_[1].find("page 609 "), std::string::npos) << told_[1];
}

TEST_F(QueueDialogTest, MainWindowShortcutsComeFirst) {
  // The main window's Ctrl+E is taken before the dialog; other keys reach the dialog.
  for (bool drop : {false, true}) {
    SCOPED_TRACE(drop);
    std::vector<UINT> offered;
    // Returning true takes the key away from the dialog. Key-up and character messages are let
    // through without being recorded.
    auto shortcuts = [&offered](const MSG* m) {
      if (m->message != WM_KEYDOWN) return false;
      offered.push_back(UINT(m->wParam));
      // The high bit of GetKeyState is set while the key is held down.
      return m->wParam == 'E' && (GetKeyState(VK_CONTROL) & 0x8000) != 0;
    };
    auto act = [&](HWND h) {
      HWND edit = GetDlgItem(h, CMainQueue::kName);  // the same id in both dialogs
      SetFocus(edit);
      SetWindowText(edit, "");
      input::KeyDown(h, VK_CONTROL);
      input::Key(h, 'E');
      input::KeyUp(h, VK_CONTROL);
      input::Type(h, "x");
      input::Key(h, VK_ESCAPE);  // not the main window's: the dialog is cancelled
    };
    INT_PTR r;
    auto tell = [this](const std::string& t) { told_.push_back(t); };
    if (drop) {
      CMainQueueDrop dialog(&engine_, tell);
      dialog.SetShortcuts(shortcuts);
      r = RunDialog(CMainQueueDrop::Template(), &CMainQueueDrop::DialogProc, &dialog, act);
    } else {
      CMainQueue dialog(&engine_, {}, tell);
      dialog.SetShortcuts(shortcuts);
      r = RunDialog(CMainQueue::Template(), &CMainQueue::DialogProc, &dialog, act);
    }
    EXPECT_EQ(r, IDCANCEL);
    // Control, E and Escape are each offered exactly once, in the order pressed; the typed "x"
    // adds no key-down to the list.
    EXPECT_EQ(offered, (std::vector<UINT>{VK_CONTROL, 'E', VK_ESCAPE}));
  }
}

TEST_F(QueueDialogTest, QueueKeepsTheAutosaveCopyFirst) {
  // Notes the moment of the export in the log shared with the autosave callback, then exports as
  // usual.
  class LoggingEngine : public ExportingEngine {
   public:
    explicit LoggingEngine(std::vector<std::string>* log) : log_(log) {}
    int ExportProject(char** text, int a, win::BOOL overwrite) override {
      log_->push_back("export");
      return ExportingEngine::ExportProject(text, a, overwrite);
    }

   private:
    std::vector<std::string>* log_;
  };
  FakeJobServer server;
  for (bool drop : {false, true}) {
    SCOPED_TRACE(drop);
    std::vector<std::string> log;
    LoggingEngine engine(&log);
    auto tell = [this](const std::string& t) { told_.push_back(t); };
    auto autosave = [&log] { log.push_back("autosave"); };
    // One id serves both dialogs, so their Queue buttons must keep the same id.
    auto press = [](HWND h) { SendMessage(h, WM_COMMAND, CMainQueue::kQueue, 0); };
    if (drop) {
      CMainQueueDrop dialog(&engine, tell);
      dialog.SetAutosave(autosave);
      RunDialog(CMainQueueDrop::Template(), &CMainQueueDrop::DialogProc, &dialog, press);
    } else {
      CMainQueue dialog(&engine, {}, tell);
      dialog.SetAutosave(autosave);
      RunDialog(CMainQueue::Template(), &CMainQueue::DialogProc, &dialog, press);
    }
    // The whole log is compared, so a second autosave or a second export would fail as well as a
    // wrong order.
    EXPECT_EQ(log, (std::vector<std::string>{"autosave", "export"}));
  }
}

}  // namespace
}  // namespace tv3farm
