// The conversion settings (command 32782) as a user reaches them: the View menu's entry opens
// the engine's dialog over the main window on an X server; a box ticked there and OK change
// the setting the engine answers its plug-ins, and Cancel changes nothing.
#include <gtest/gtest.h>

#include <chrono>
#include <set>
#include <string>
#include <thread>

#include "e2e_support.h"
#include "platform/registry.h"
#include "tv3app/document.h"
#include "tv3app/frame_logic.h"
#include "tv3app/main_frame.h"
#include "tv3app/vnt_kernel.h"
#include "tv3test/support.h"
#include "tv3test/xdriver.h"
#include "win/backend.h"
#include "win/controls.h"
#include "win/dialogs.h"
#include "win/window.h"

namespace {

using namespace win;

constexpr UINT_PTR kTimer = 0x6801;
constexpr int kRememberPixelAspect = 1004;  // the dialog's box for setting 0x4103

// What the timer saw of the dialog while it was open, and which button it pressed.
struct Seen {
  HWND dialog = nullptr;
  size_t colours = 0;
  bool press_ok = true;
  int ticks = 0;
} g_seen;

void OnTimer(HWND frame, UINT, UINT_PTR, DWORD) {
  HWND dialog = FindWindow(WC_DIALOG, "Conversion settings");
  if (!dialog || !IsWindowVisible(dialog)) {
    if (++g_seen.ticks > 200) KillTimer(frame, kTimer);  // never opened: the test fails
    return;
  }
  KillTimer(frame, kTimer);
  g_seen.dialog = dialog;
  const Snapshot shot = TakeDisplaySnapshot(dialog);
  std::set<uint32_t> colours(shot.pixels.begin(), shot.pixels.end());
  g_seen.colours = colours.size();
  // As a user: the box is clicked, then OK or Cancel.
  input::ClickWindow(GetDlgItem(dialog, kRememberPixelAspect));
  for (int i = 0; i < 20; ++i) PumpMessages();
  input::ClickWindow(GetDlgItem(dialog, g_seen.press_ok ? IDOK : IDCANCEL));
}

class KernelSettings : public e2e::ProgramTest {};

TEST_F(KernelSettings, TheMenuEntryOpensTheEnginesDialogAndOkKeepsItsChoice) {
  tv3test::Xvfb server("1024x768x24");
  if (!server.ok()) GTEST_SKIP() << "no X server could be started";
  ASSERT_TRUE(UseX11(server.display().c_str())) << server.display();
  ASSERT_EQ(tv3app::Kernel().Load(E2E_ENGINE), 0);
  {
    e2e::EngineJob job;
    ASSERT_TRUE(job.ok()) << job.why();
    EXPECT_EQ(job->GetOption(0x4103), 0);  // not remembered unless the user asks
    tv3app::AppSetup setup = tv3app::DefaultSetup();
    setup.ask_save_on_exit = 0;
    tv3app::CVantiroDoc doc(job.operator->());
    tv3app::CMainFrame frame(&doc, &setup, 0);
    ASSERT_TRUE(frame.CreateFrame());
    frame.ShowWindow(SW_SHOW);
    for (int i = 0; i < 30; ++i) PumpMessages();

    // The entry stands in the View menu.
    HMENU bar = GetMenu(frame.m_hWnd);
    ASSERT_TRUE(bar);
    HMENU view = GetSubMenu(bar, 1);
    ASSERT_TRUE(view);
    bool listed = false;
    for (int i = 0; i < GetMenuItemCount(view); ++i)
      listed |= GetMenuItemID(view, i) == tv3app::ID_KERNEL_OPTIONS;
    EXPECT_TRUE(listed);
    EXPECT_EQ(GetMenuString(view, tv3app::ID_KERNEL_OPTIONS, MF_BYCOMMAND),
              "Conversion &settings...");

    for (bool ok : {false, true}) {
      SCOPED_TRACE(ok ? "OK" : "Cancel");
      g_seen = Seen{};
      g_seen.press_ok = ok;
      SetTimer(frame.m_hWnd, kTimer, 30, &OnTimer);
      // The command as the menu sends it; it returns when the dialog is closed.
      frame.SendMessage(WM_COMMAND, tv3app::ID_KERNEL_OPTIONS, 0);
      ASSERT_TRUE(g_seen.dialog) << "the dialog did not open";
      EXPECT_GT(g_seen.colours, 2u) << "the dialog shows nothing";
      EXPECT_FALSE(IsWindow(g_seen.dialog));
      EXPECT_EQ(job->GetOption(0x4103), ok ? 1 : 0);
    }
    frame.DestroyWindow();
  }
  tv3app::Kernel().Unload();
  CloseX11();
}

// The same entry as a person reaches it in the running program: View in the menu bar, then the
// entry, opens the dialog on the screen with its box; Cancel closes it.
TEST_F(KernelSettings, TheProgramsViewMenuOpensTheDialog) {
#ifndef E2E_PROGRAM
  GTEST_SKIP() << "the program is not built";
#else
  using std::chrono::milliseconds;
  tv3test::TempDir home;
  std::vector<std::string> env = {"PATH=/usr/bin:/bin", "HOME=" + home.path(), "NO_AT_BRIDGE=1"};
  for (const char* name :
       {"TRANSVUE_SYSTEM_DIR", "XDG_CONFIG_HOME", "ASAN_OPTIONS", "UBSAN_OPTIONS", "LSAN_OPTIONS"})
    if (const char* v = getenv(name)) env.push_back(std::string(name) + "=" + v);
  tv3test::ProgramUnderX program({E2E_PROGRAM}, env, dir_.path());
  if (!program.ok()) GTEST_SKIP() << program.why();
  const auto painted = [](const std::string& text) {
    return [text](const tv3test::WindowDump& d) { return d.PaintedBy(text) != nullptr; };
  };
  const tv3test::PaintedText* where = nullptr;
  tv3test::WindowDump d = program.WaitFor(painted("View"), milliseconds(30000));
  ASSERT_TRUE(d.PaintedBy("View", &where)) << d.Describe() << program.Errors();
  program.Click(where->rect.CenterX(), where->rect.CenterY());
  d = program.WaitFor(painted("Conversion settings..."));
  ASSERT_TRUE(d.PaintedBy("Conversion settings...", &where)) << d.Describe();
  program.Click(where->rect.CenterX(), where->rect.CenterY());
  d = program.WaitFor([](const tv3test::WindowDump& w) {
    return w.VisibleText("Conversion settings", "#32770") != nullptr;
  });
  ASSERT_TRUE(d.VisibleText("Conversion settings", "#32770")) << d.Describe();
  EXPECT_TRUE(d.Visible(kRememberPixelAspect)) << d.Describe();
  program.Snapshot(dir_.File("conversion-settings.png"));
  const tv3test::DumpedWindow* cancel = d.VisibleText("Cancel", "Button");
  ASSERT_TRUE(cancel) << d.Describe();
  program.Click(cancel->rect.CenterX(), cancel->rect.CenterY());
  d = program.WaitFor([](const tv3test::WindowDump& w) {
    return w.VisibleText("Conversion settings", "#32770") == nullptr;
  });
  EXPECT_FALSE(d.VisibleText("Conversion settings", "#32770")) << d.Describe();
  program.Stop();
#endif
}

}  // namespace
