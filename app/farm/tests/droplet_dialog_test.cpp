// The droplet dialog run headless and worked as a user would: the remembered category is
// chosen, its templates listed, a template picked and the droplet written.
#include "tv3farm/droplet_dialog.h"

#include <gtest/gtest.h>
#include <unistd.h>

#include <cstring>

#include "droplet/droplet_file.h"
#include "stub_job_manager.h"
#include "tv3test/support.h"
#include "win/backend.h"
#include "win/controls.h"
#include "win/window.h"

namespace tv3farm {
namespace {

using namespace win;

// Runs the dialog modally without a screen and works it from inside its own message loop. Each
// script wraps DialogProc: it passes the message on first and, at WM_INITDIALOG, posts WM_APP to
// itself, so its steps run once the dialog is set up. TemplateEngine supplies the list of
// templates, and g_seen carries what the first script saw back to the test.
class TemplateEngine : public testing::StubJobManager {
 public:
  int GetTemplateCount() override { return int(templates.size()); }
  int GetTemplate(int i, VNTPresetInfo* out) override {
    *out = templates[size_t(i)];
    return 0;
  }
  std::vector<VNTPresetInfo> templates;
};

// The id becomes the first group of the GUID, so the command line shows which template was
// written. The own-folder flag avoids the question about a missing target folder.
VNTPresetInfo Template(const char* name, const char* category, uint8_t id) {
  VNTPresetInfo p{};
  snprintf(p.name, sizeof p.name, "%s", name);
  snprintf(p.category, sizeof p.category, "%s", category);
  p.flags = VNT_PRESET_OWN_FOLDER;
  p.template_id.Data1 = id;
  return p;
}

struct Seen {
  std::vector<std::string> listed;
  // Both start as the opposite of what the test expects, so a script that never ran makes it fail.
  bool ok_before = true, ok_after = false;
  std::string name;
};
// The dialog's LPARAM already carries the CDropletDialog, so the script reaches its record through
// this pointer. It is set only around the modal call.
Seen* g_seen = nullptr;

INT_PTR Scripted(HWND h, UINT msg, WPARAM wp, LPARAM lp) {
  const INT_PTR r = CDropletDialog::DialogProc(h, msg, wp, lp);
  if (msg == WM_INITDIALOG) {
    // Posted and not sent, so it is handled after WM_INITDIALOG has returned.
    PostMessage(h, WM_APP, 0, 0);
  } else if (msg == WM_APP) {
    Seen& s = *g_seen;
    const int n = int(SendDlgItemMessage(h, CDropletDialog::kList, LB_GETCOUNT, 0, 0));
    for (int i = 0; i < n; ++i) {
      char text[260] = {};
      SendDlgItemMessage(h, CDropletDialog::kList, LB_GETTEXT, WPARAM(i),
                         reinterpret_cast<LPARAM>(text));
      s.listed.push_back(text);
    }
    s.ok_before = IsWindowEnabled(GetDlgItem(h, IDOK));
    SendDlgItemMessage(h, CDropletDialog::kList, LB_SETCURSEL, 1, 0);
    // Setting the selection by message does not raise LBN_SELCHANGE, so the notice a user's click
    // would cause is passed on by hand.
    CDropletDialog::DialogProc(h, WM_COMMAND, MAKEWPARAM(CDropletDialog::kList, LBN_SELCHANGE), 0);
    s.ok_after = IsWindowEnabled(GetDlgItem(h, IDOK));
    s.name = GetDlgItemText(h, CDropletDialog::kName);
    // Writes the droplet and ends the modal loop with IDOK, which the test sees as the dialog's
    // result.
    CDropletDialog::DialogProc(h, WM_COMMAND, MAKEWPARAM(IDOK, BN_CLICKED), 0);
  }
  return r;
}

TEST(DropletDialog, WritesTheChosenTemplatesDroplet) {
  UseHeadless();
  tv3test::ScopedRegistry registry;
  tv3test::TempDir dir;
  // Must be saved before the dialog runs: the category decides which templates are listed, the
  // folder where the file goes, and action 2 gives /Queue.
  SaveDropletChoices({"TV\\Web", dir.path(), 2});
  TemplateEngine engine;
  engine.templates = {Template("Broadcast", "TV", 1), Template("Small", "TV\\Web", 2),
                      Template("Large", "TV\\Web", 3)};
  std::vector<std::string> told;
  CDropletDialog dialog(
      &engine, "/opt/transvue3/bin/Transvue3", dir.path(),
      {[](uint32_t) { return true; }, [&told](const std::string& t) { told.push_back(t); }});
  Seen seen;
  g_seen = &seen;
  const INT_PTR r = DialogBoxIndirectParam(nullptr, &CDropletDialog::Template(), nullptr, Scripted,
                                           reinterpret_cast<LPARAM>(&dialog));
  g_seen = nullptr;
  EXPECT_EQ(r, IDOK);
  EXPECT_TRUE(told.empty());
  // Broadcast belongs to the parent category TV and must not appear, so index 1 is Large.
  EXPECT_EQ(seen.listed, (std::vector<std::string>{"Small", "Large"}));
  EXPECT_FALSE(seen.ok_before);  // no template chosen yet
  EXPECT_TRUE(seen.ok_after);
  EXPECT_EQ(seen.name, "Large");
  droplet::DropletRecord rec;
  ASSERT_EQ(droplet::ReadSettingsTrailer(dir.File("Large.EXE").c_str(), droplet::kDropletRecordKind,
                                         &rec, sizeof rec),
            int(sizeof rec));
  EXPECT_STREQ(rec.command_line, "dummyArg /Droplet{00000003-0000-0000-0000-000000000000} /Queue");
}

// WM_APP arrives twice: with wp 0 it does the work, and with wp 1 it closes the dialog.
INT_PTR KeysScripted(HWND h, UINT msg, WPARAM wp, LPARAM lp) {
  const INT_PTR r = CDropletDialog::DialogProc(h, msg, wp, lp);
  if (msg == WM_INITDIALOG) {
    PostMessage(h, WM_APP, 0, 0);
  } else if (msg == WM_APP && wp == 0) {
    // A template is chosen first, so that Enter would have something to write if it reached the OK
    // button.
    SendDlgItemMessage(h, CDropletDialog::kList, LB_SETCURSEL, 0, 0);
    CDropletDialog::DialogProc(h, WM_COMMAND, MAKEWPARAM(CDropletDialog::kList, LBN_SELCHANGE), 0);
    SetFocus(GetDlgItem(h, CDropletDialog::kTree));
    input::Key(h, VK_RETURN);  // swallowed: nothing is written
    input::Key(h, VK_F1);      // the dialog's page
    // Ending by a second posted message lets messages already waiting in the queue be handled
    // first.
    PostMessage(h, WM_APP, 1, 0);
  } else if (msg == WM_APP) {
    EndDialog(h, IDCANCEL);
  }
  return r;
}

TEST(DropletDialog, EnterInTheTreeWritesNothingAndF1ShowsTheHelp) {
  UseHeadless();
  tv3test::ScopedRegistry registry;
  // The help folder stays empty, so F1 can only produce a message, which goes into told.
  tv3test::TempDir dir, help;
  SaveDropletChoices({"TV", dir.path(), 0});
  TemplateEngine engine;
  engine.templates = {Template("Broadcast", "TV", 1)};
  std::vector<std::string> told;
  CDropletDialog dialog(
      &engine, "/opt/transvue3/bin/Transvue3", help.path(),
      {[](uint32_t) { return true; }, [&told](const std::string& t) { told.push_back(t); }});
  const INT_PTR r = DialogBoxIndirectParam(nullptr, &CDropletDialog::Template(), nullptr,
                                           KeysScripted, reinterpret_cast<LPARAM>(&dialog));
  EXPECT_EQ(r, IDCANCEL);
  EXPECT_NE(access(dir.File("Broadcast.EXE").c_str(), F_OK), 0);
  // One message in all: F1 raised it, and Enter raised none.
  ASSERT_EQ(told.size(), 1u);
  EXPECT_NE(told[0].find("515"), std::string::npos) << told[0];
}

}  // namespace
}  // namespace tv3farm
