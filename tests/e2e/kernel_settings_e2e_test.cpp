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

}  // namespace
