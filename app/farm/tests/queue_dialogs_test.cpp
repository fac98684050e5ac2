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

class ExportingEngine : public testing::StubJobManager {
 public:
  int ExportProject(char** text, int, win::BOOL) override {
    *text = strdup("<stlmXML><Sources/><Destinations/></stlmXML>");
    return 0;
  }
  int GetSourceCount() override { return 2; }
  int GetTargetCount() override { return 1; }
};

class QueueDialogTest : public ::testing::Test {
 protected:
  void SetUp() override {
    UseHeadless();
    old_runtime_ = getenv("XDG_RUNTIME_DIR") ? getenv("XDG_RUNTIME_DIR") : "";
    setenv("XDG_RUNTIME_DIR", runtime_.path().c_str(), 1);
  }
  void TearDown() override {
    if (old_runtime_.empty())
      unsetenv("XDG_RUNTIME_DIR");
    else
      setenv("XDG_RUNTIME_DIR", old_runtime_.c_str(), 1);
  }
  tv3test::ScopedRegistry registry_;
  tv3test::TempDir runtime_;
  std::string old_runtime_;
  ExportingEngine engine_;
  std::vector<std::string> told_;
};

struct Script {
  DLGPROC proc;
  std::function<void(HWND)> act;
};
Script* g_script = nullptr;

INT_PTR Scripted(HWND h, UINT msg, WPARAM wp, LPARAM lp) {
  const INT_PTR r = g_script->proc(h, msg, wp, lp);
  if (msg == WM_INITDIALOG) PostMessage(h, WM_APP, 0, 0);
  if (msg == WM_APP) g_script->act(h);
  return r;
}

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
  std::string source_text;
  bool source_enabled = true, grid_visible = true;
  const INT_PTR r =
      RunDialog(CMainQueue::Template(), &CMainQueue::DialogProc, &dialog, [&](HWND h) {
        source_text = GetDlgItemText(h, CMainQueue::kVirtualSource);
        source_enabled = IsWindowEnabled(GetDlgItem(h, CMainQueue::kVirtualSource));
        grid_visible = IsWindowVisible(GetDlgItem(h, CMainQueue::kGrid));
        SetDlgItemText(h, CMainQueue::kName, "Edited");
        SendDlgItemMessage(h, CMainQueue::kPriority, CB_SETCURSEL, 1, 0);
        SendDlgItemMessage(h, CMainQueue::kPolicy, CB_SETCURSEL, 1, 0);
        CheckDlgButton(h, CMainQueue::kSplit, BST_CHECKED);
        CMainQueue::DialogProc(h, WM_COMMAND, CMainQueue::kQueue, 0);
      });
  EXPECT_EQ(r, IDOK);
  EXPECT_TRUE(told_.empty());
  EXPECT_EQ(source_text, "N/A (batch job)");
  EXPECT_FALSE(source_enabled);
  EXPECT_FALSE(grid_visible);
  const auto subs = server.Submissions();
  ASSERT_EQ(subs.size(), 1u);
  EXPECT_STREQ(subs[0].info.name, "Edited");
  EXPECT_EQ(subs[0].info.priority, 2);
  EXPECT_NE(subs[0].text.find("TargetOverWrite.DWD=\"1\""), std::string::npos) << subs[0].text;
  EXPECT_NE(subs[0].text.find("MultiTargetSplitting.DWD=\"1\""), std::string::npos);
}

TEST_F(QueueDialogTest, RefusalIsToldAndStartedWithQueueSubmitsAtOnce) {
  FakeJobServer server(int32_t(0x80040002));
  CMainQueue dialog(&engine_, {true, "/srv/out/"},
                    [this](const std::string& t) { told_.push_back(t); });
  // Nothing is pressed: "/Queue" makes the dialog queue by itself.
  const INT_PTR r =
      RunDialog(CMainQueue::Template(), &CMainQueue::DialogProc, &dialog, [](HWND) {});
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
  const auto connections = service.WaitForConnections(2);
  ASSERT_EQ(connections.size(), 2u);
  ASSERT_EQ(connections[1].size(), 3u);
  EXPECT_NE(connections[1][1].find("{22222222-2222-3333-4455-66778899AABB}"), std::string::npos);
}

TEST_F(QueueDialogTest, DropBoxDialogWithoutAFarmTellsNothingWasSent) {
  CMainQueueDrop dialog(&engine_, [this](const std::string& t) { told_.push_back(t); });
  const INT_PTR r = RunDialog(CMainQueueDrop::Template(), &CMainQueueDrop::DialogProc, &dialog,
                              [](HWND h) { CMainQueueDrop::DialogProc(h, WM_COMMAND, 1549, 0); });
  EXPECT_EQ(r, IDOK);
  EXPECT_EQ(dialog.Outcome(), FarmOutcome::NoDropBox);
  ASSERT_EQ(told_.size(), 1u);
  EXPECT_EQ(told_[0], OutcomeMessage(FarmOutcome::NoDropBox, 0));
}

}  // namespace
}  // namespace tv3farm
