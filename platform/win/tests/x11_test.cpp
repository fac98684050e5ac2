// One run on a real X server (Xvfb, started here): the X11 window shows exactly what the
// headless backend draws, and X input reaches the controls.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <poll.h>
#include <signal.h>
#include <spawn.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <atomic>
#include <cctype>
#include <chrono>
#include <cstdlib>
#include <string>
#include <thread>

#include "tv3test/support.h"
#include "win/backend.h"
#include "win/controls.h"
#include "win/dialogs.h"
#include "win/gdi.h"
#include "win/window.h"

// Last: its macros (None, Bool) would break the headers above.
// clang-format off
#include <X11/Xlib.h>
#include <X11/Xutil.h>
#include <X11/extensions/XTest.h>
#include <X11/keysym.h>
// clang-format on

extern char** environ;

using namespace win;

namespace {

int g_clicks = 0;

INT_PTR SampleProc(HWND h, UINT msg, WPARAM wp, LPARAM) {
  if (msg == WM_INITDIALOG) {
    for (const char* s : {"clip_01.mpg", "clip_02.ts", "feature.vob"})
      SendDlgItemMessage(h, 12, LB_ADDSTRING, 0, reinterpret_cast<LPARAM>(s));
    SendDlgItemMessage(h, 12, LB_SETCURSEL, 1, 0);
    SendDlgItemMessage(h, 13, PBM_SETPOS, 60, 0);
    CheckDlgButton(h, 14, BST_CHECKED);
    return FALSE;  // no focus: no caret or focus frame in the picture
  }
  if (msg == WM_COMMAND && LOWORD(wp) == IDOK && HIWORD(wp) == BN_CLICKED) ++g_clicks;
  return FALSE;
}

HWND MakeSample() {
  DialogTemplate t;
  t.style = WS_POPUP | WS_CAPTION | WS_VISIBLE;
  t.caption = "Transcode";
  t.cx = 200;
  t.cy = 120;
  t.items = {
      {WC_STATIC, "Source files:", 11, SS_LEFT, 0, 6, 4, 100, 10},
      {WC_LISTBOX, "", 12, WS_BORDER | WS_VSCROLL, 0, 6, 16, 120, 50},
      {PROGRESS_CLASS, "", 13, 0, 0, 6, 72, 120, 8},
      {WC_BUTTON, "Two passes", 14, BS_AUTOCHECKBOX, 0, 6, 86, 80, 10},
      {WC_EDIT, "00:00:10:00", 15, WS_BORDER, 0, 132, 16, 60, 12},
      {WC_BUTTON, "Start", IDOK, BS_DEFPUSHBUTTON, 0, 132, 100, 60, 14},
  };
  return CreateDialogIndirectParam(nullptr, &t, nullptr, SampleProc, 0);
}

TEST(X11Test, DisplayShowsWhatHeadlessDrawsAndTakesInput) {
  tv3test::Xvfb server;
  if (!server.ok()) GTEST_SKIP() << "no X server could be started";

  UseHeadless();
  HWND headless = MakeSample();
  ASSERT_TRUE(headless);
  Snapshot want = TakeSnapshot(headless);
  DestroyWindow(headless);

  ASSERT_TRUE(UseX11(server.display().c_str())) << server.display();
  HWND shown = MakeSample();
  ASSERT_TRUE(shown);
  EXPECT_EQ(WindowBackend(shown), Backend::X11);
  // Let the server map the window and report its exposure.
  for (int i = 0; i < 20; ++i) {
    PumpMessages();
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }
  Snapshot got = TakeDisplaySnapshot(shown);
  ASSERT_EQ(got.width, want.width);
  ASSERT_EQ(got.height, want.height);
  // Both backends draw with the same renderer, so the pictures agree to the pixel.
  size_t differ = 0;
  for (size_t i = 0; i < got.pixels.size(); ++i) differ += got.pixels[i] != want.pixels[i];
  EXPECT_EQ(differ, 0u);
  if (const char* dir = std::getenv("TV3_BUILD_DIR")) {
    got.SavePng(std::string(dir) + "/tv3win_x11.png");
    want.SavePng(std::string(dir) + "/tv3win_headless.png");
  }

  // A click from the server reaches the button.
  Display* d = XOpenDisplay(server.display().c_str());
  ASSERT_TRUE(d);
  RECT br;
  GetWindowRect(GetDlgItem(shown, IDOK), &br);
  RECT wr;
  GetWindowRect(shown, &wr);
  // The window's X id is not public: find it as the only top-level window of the screen.
  ::Window root_ret, parent_ret, *kids = nullptr;
  unsigned n = 0;
  XQueryTree(d, DefaultRootWindow(d), &root_ret, &parent_ret, &kids, &n);
  ASSERT_GE(n, 1u);
  ::Window target = kids[n - 1];
  XFree(kids);
  for (int type : {ButtonPress, ButtonRelease}) {
    XEvent ev{};
    ev.xbutton.type = type;
    ev.xbutton.display = d;
    ev.xbutton.window = target;
    ev.xbutton.button = Button1;
    ev.xbutton.x = (br.left + br.right) / 2 - wr.left;
    ev.xbutton.y = (br.top + br.bottom) / 2 - wr.top;
    ev.xbutton.same_screen = True;
    XSendEvent(d, target, True, type == ButtonPress ? ButtonPressMask : ButtonReleaseMask, &ev);
  }
  XFlush(d);
  for (int i = 0; i < 50 && g_clicks == 0; ++i) {
    WaitMessage(20);
    PumpMessages();
  }
  EXPECT_EQ(g_clicks, 1);
  XCloseDisplay(d);

  // On a display a message box is a real modal dialog; its No button answers it.
  SetTimer(nullptr, 0, 20, [](HWND, UINT, UINT_PTR id, DWORD) {
    HWND box = FindWindow(WC_DIALOG, "Overwrite");
    if (!box || !IsWindowVisible(box)) return;
    KillTimer(nullptr, id);
    input::ClickWindow(GetDlgItem(box, IDNO));
  });
  EXPECT_EQ(
      MessageBox(shown, "The target exists. Replace it?", "Overwrite", MB_YESNO | MB_ICONQUESTION),
      IDNO);

  // A context menu on the display: a click on its second item chooses it.
  HMENU menu = CreatePopupMenu();
  AppendMenu(menu, MF_STRING, 501, "Add source...");
  AppendMenu(menu, MF_STRING, 502, "Remove");
  SetTimer(nullptr, 0, 20, [](HWND, UINT, UINT_PTR id, DWORD) {
    HWND popup = FindWindow("#tv3popup", nullptr);
    if (!popup || !IsWindowVisible(popup)) return;
    KillTimer(nullptr, id);
    input::Click(popup, 30, 2 + 18 + 9);
  });
  EXPECT_EQ(TrackPopupMenu(menu, TPM_RETURNCMD, wr.left + 20, wr.top + 20, 0, shown, nullptr), 502);
  DestroyMenu(menu);
  DestroyWindow(shown);
  CloseX11();
}

// A window closed on one thread while a window of another thread is drawn to the display (as
// the splash closes while the frame paints): neither may wait on the other for ever. Run in a
// child process so that a deadlock fails the test instead of hanging it.
TEST(X11Test, WindowsClosedOnOneThreadWhileAnotherDraws) {
  tv3test::Xvfb server;
  if (!server.ok()) GTEST_SKIP() << "no X server could be started";
  const pid_t child = fork();
  ASSERT_NE(child, -1);
  if (child == 0) {
    if (!UseX11(server.display().c_str())) _exit(2);
    WNDCLASS wc;
    wc.lpfnWndProc = DefWindowProc;
    wc.lpszClassName = "X11RaceWindow";
    RegisterClass(wc);
    auto make = [](int x) {
      return CreateWindowEx(0, "X11RaceWindow", "race", WS_POPUP | WS_VISIBLE, x, 0, 640, 400,
                            nullptr, nullptr, nullptr, nullptr);
    };
    std::atomic<bool> done{false};
    std::thread closer([&] {
      for (int i = 0; i < 60; ++i) {
        HWND w = make(660);
        for (int k = 0; k < 3; ++k) {
          InvalidateRect(w, nullptr, TRUE);
          PumpMessages();
        }
        DestroyWindow(w);
      }
      done = true;
    });
    HWND drawn = make(0);
    while (!done) {
      InvalidateRect(drawn, nullptr, TRUE);
      PumpMessages();
    }
    closer.join();
    DestroyWindow(drawn);
    _exit(0);
  }
  int status = 0;
  pid_t got = 0;
  for (int i = 0; i < 600 && got == 0; ++i) {
    std::this_thread::sleep_for(std::chrono::milliseconds(100));
    got = waitpid(child, &status, WNOHANG);
  }
  if (got == 0) {
    kill(child, SIGKILL);
    waitpid(child, &status, 0);
    FAIL() << "the two threads' windows deadlocked";
  }
  ASSERT_TRUE(WIFEXITED(status));
  EXPECT_EQ(WEXITSTATUS(status), 0);
}

// The folder chooser on the display is the desktop's own: it opens at the start folder with
// that folder chosen, takes a folder typed into its location bar, and Escape cancels it.
TEST(X11Test, FolderChooserIsTheDesktopsAndAnswersTheChosenFolder) {
  tv3test::Xvfb server("1024x768x24");
  if (!server.ok()) GTEST_SKIP() << "no X server could be started";
  tv3test::TempDir dir;
  mkdir(dir.File("start").c_str(), 0700);
  mkdir(dir.File("other").c_str(), 0700);
  setenv("GTK_USE_PORTAL", "0", 1);
  // The chooser keeps its settings in memory here, with no session bus to store them.
  setenv("GSETTINGS_BACKEND", "memory", 1);
  ASSERT_TRUE(UseX11(server.display().c_str()));
  HWND owner = CreateWindowEx(0, WC_STATIC, "Owner", WS_POPUP | WS_VISIBLE, 0, 0, 200, 100, nullptr,
                              nullptr, nullptr, nullptr);
  ASSERT_TRUE(owner);
  PumpMessages();

  // A person at the server: waits for the chooser by its title, then types.
  auto person = [&server](std::vector<std::string> keys, std::atomic<bool>* seen) {
    Display* d = XOpenDisplay(server.display().c_str());
    if (!d) return;
    Window chooser = 0;
    for (int i = 0; i < 300 && !chooser; ++i) {
      Window root = DefaultRootWindow(d), parent, *kids = nullptr;
      unsigned n = 0;
      XQueryTree(d, root, &root, &parent, &kids, &n);
      for (unsigned k = 0; k < n && !chooser; ++k) {
        char* name = nullptr;
        XWindowAttributes a;
        if (XGetWindowAttributes(d, kids[k], &a) && a.map_state == IsViewable &&
            XFetchName(d, kids[k], &name) && name && std::string(name) == "Output folder")
          chooser = kids[k];
        if (name) XFree(name);
      }
      if (kids) XFree(kids);
      if (!chooser) std::this_thread::sleep_for(std::chrono::milliseconds(20));
    }
    if (chooser) {
      *seen = true;
      std::this_thread::sleep_for(std::chrono::milliseconds(500));
      XWindowAttributes a;
      XGetWindowAttributes(d, chooser, &a);
      XTestFakeMotionEvent(d, -1, a.x + a.width / 2, a.y + a.height / 2, CurrentTime);
      XSetInputFocus(d, chooser, RevertToPointerRoot, CurrentTime);
      XSync(d, False);
      for (const std::string& k : keys) {
        if (k == "wait") {
          std::this_thread::sleep_for(std::chrono::milliseconds(700));
          continue;
        }
        const bool ctrl = k.size() > 5 && k.compare(0, 5, "ctrl+") == 0;
        const KeySym ks = XStringToKeysym(ctrl ? k.substr(5).c_str() : k.c_str());
        const KeyCode code = XKeysymToKeycode(d, ks);
        const KeyCode control = XKeysymToKeycode(d, XK_Control_L);
        // A capital is typed with Shift held, as a person types it.
        const KeyCode held = ctrl                                  ? control
                             : k.size() == 1 && std::isupper(k[0]) ? XKeysymToKeycode(d, XK_Shift_L)
                                                                   : 0;
        if (held) XTestFakeKeyEvent(d, held, True, CurrentTime);
        XTestFakeKeyEvent(d, code, True, CurrentTime);
        XTestFakeKeyEvent(d, code, False, CurrentTime);
        if (held) XTestFakeKeyEvent(d, held, False, CurrentTime);
        XSync(d, False);
        std::this_thread::sleep_for(std::chrono::milliseconds(15));
      }
    }
    XCloseDisplay(d);
  };
  auto typed = [](const std::string& text) {
    std::vector<std::string> keys;
    for (char c : text)
      keys.push_back(c == '/'   ? "slash"
                     : c == '.' ? "period"
                     : c == '-' ? "minus"
                                : std::string(1, c));
    return keys;
  };
  const std::string start = dir.File("start"), other = dir.File("other");
  BROWSEINFO bi;
  bi.hwndOwner = owner;
  bi.lpszTitle = "Output folder";
  bi.initial = start.c_str();
  char path[260] = {};
  {
    std::atomic<bool> seen{false};
    // Return opens the chosen folder, and a second one takes the folder that is open.
    std::thread user(person, std::vector<std::string>{"wait", "Return", "wait", "Return"}, &seen);
    const BOOL chosen = BrowseForFolder(bi, path, sizeof path);
    user.join();
    ASSERT_TRUE(seen) << "no chooser titled as asked came up";
    ASSERT_TRUE(chosen);
    EXPECT_STREQ(path, start.c_str());
  }
  {
    std::vector<std::string> keys = {"wait", "ctrl+l"};
    for (const std::string& k : typed(other + "/")) keys.push_back(k);
    for (const char* k : {"wait", "Return", "wait", "Return"}) keys.push_back(k);
    std::atomic<bool> seen{false};
    std::thread user(person, keys, &seen);
    const BOOL chosen = BrowseForFolder(bi, path, sizeof path);
    user.join();
    ASSERT_TRUE(seen);
    ASSERT_TRUE(chosen);
    EXPECT_STREQ(path, other.c_str());
  }
  {
    // Escape cancels.
    std::atomic<bool> seen{false};
    std::thread user(person, std::vector<std::string>{"wait", "Escape"}, &seen);
    EXPECT_FALSE(BrowseForFolder(bi, path, sizeof path));
    user.join();
  }
  DestroyWindow(owner);
  UseHeadless();
  CloseX11();
}

}  // namespace
