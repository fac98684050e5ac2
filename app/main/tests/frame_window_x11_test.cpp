// The main frame as a user meets it on a 1280x800 X screen (Xvfb, started here): it fits the
// screen, its menu bar is drawn and opens by mouse and keyboard, "About" shows the about box,
// the Ctrl shortcuts reach the frame, the splash is up while the frame is made, the window's
// place and maximized state come back on the next run, and a close during a conversion asks
// before it stops anything. Screenshots go to the build folder.
#include <gtest/gtest.h>
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <functional>
#include <string>
#include <thread>
#include <vector>

#include "platform/registry.h"
#include "tv3app/frame_logic.h"
#include "tv3app/main_frame.h"
#include "tv3app/strings.h"
#include "tv3test/support.h"
#include "win/backend.h"
#include "win/dialogs.h"
#include "win/window.h"

// Last: its macros ("None", "Status") would change the names of what comes before.
// clang-format off
#include <X11/Xlib.h>
#include <X11/keysym.h>
// clang-format on

extern char** environ;

namespace tv3app {
namespace {

constexpr int kScreenW = 1280, kScreenH = 800;

class SimpleEngine : public FrameEngine {
 public:
  explicit SimpleEngine(CVantiroDoc* doc) : doc_(doc) {}
  int OpenProject(const std::string& path) override {
    opened.push_back(path);
    doc_->AddSourceItem(reinterpret_cast<CVNTSrcModule*>(uintptr_t(0x1000)),
                        SourceRow{"interview.ts", "", "", ""});
    return 0;
  }
  int SaveProject(const std::string&) override { return 0; }
  bool OnlyWarnings(int) override { return false; }
  bool StitchSources() override { return false; }
  std::vector<std::string> opened;

 private:
  CVantiroDoc* doc_;
};

// Runs the frame's messages as the program does (shortcuts first) for a while.
void RunFrame(CMainFrame* frame, int ms = 300) {
  auto end = std::chrono::steady_clock::now() + std::chrono::milliseconds(ms);
  while (std::chrono::steady_clock::now() < end) {
    win::MSG m;
    while (win::PeekMessage(&m, nullptr, 0, 0, win::PM_REMOVE)) {
      if (frame && frame->m_hWnd && frame->TranslateShortcut(&m)) continue;
      win::TranslateMessage(&m);
      win::DispatchMessage(&m);
    }
    win::PumpMessages();
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }
}

// The frame's window rectangle on the screen: left, top, right, bottom.
std::vector<int> WindowRect(CMainFrame& frame) {
  win::RECT r;
  frame.GetWindowRect(&r);
  return {r.left, r.top, r.right, r.bottom};
}

uint32_t Brightness(uint32_t p) {
  return ((p >> 16) & 0xFF) + ((p >> 8) & 0xFF) + (p & 0xFF);
}

// Steps run one after the other from a thread timer, so they also run inside the modal loops
// of menus and dialogs; each step is retried until it answers true.
std::vector<std::function<bool()>> g_steps;
size_t g_step = 0;
void Tick(win::HWND, win::UINT, win::UINT_PTR id, win::DWORD) {
  if (g_step < g_steps.size() && g_steps[g_step]()) ++g_step;
  if (g_step >= g_steps.size()) win::KillTimer(nullptr, id);
}
void RunSteps(std::vector<std::function<bool()>> steps) {
  g_steps = std::move(steps);
  g_step = 0;
  win::SetTimer(nullptr, 0, 100, &Tick);
}

std::string FocusClass() {
  win::HWND f = win::GetFocus();
  return f ? win::GetClassName(f) : std::string();
}

class FrameWindowX11Test : public ::testing::Test {
 protected:
  void SetUp() override {
    server_ = std::make_unique<tv3test::Xvfb>("1280x800x24");
    if (!server_->ok()) GTEST_SKIP() << "no X server could be started";
    ASSERT_TRUE(win::UseX11(server_->display().c_str()));
    registry_ = std::make_unique<tv3test::ScopedRegistry>();
  }
  void TearDown() override {
    win::SetMessageBoxAnswer(nullptr);
    win::SetFileDialogAnswer(nullptr);
    win::UseHeadless();
    win::CloseX11();
  }
  void Save(const win::Snapshot& shot, const std::string& name) {
    if (const char* dir = std::getenv("TV3_BUILD_DIR")) {
      EXPECT_TRUE(shot.SavePng(std::string(dir) + "/" + name));
    }
  }
  std::unique_ptr<tv3test::Xvfb> server_;
  std::unique_ptr<tv3test::ScopedRegistry> registry_;
};

TEST_F(FrameWindowX11Test, FitsTheScreenAndItsMenuShowsTheAboutBox) {
  EXPECT_EQ(win::GetSystemMetrics(win::SM_CXSCREEN), kScreenW);
  EXPECT_EQ(win::GetSystemMetrics(win::SM_CYSCREEN), kScreenH);
  AppSetup setup = DefaultSetup();
  CVantiroDoc doc;
  SimpleEngine engine(&doc);
  CMainFrame frame(&doc, &setup, 0);
  frame.SetEngine(&engine);
  ASSERT_TRUE(frame.CreateFrame());
  frame.ShowWindow(win::SW_SHOW);
  RunFrame(&frame);
  win::RECT wr;
  frame.GetWindowRect(&wr);
  EXPECT_GE(wr.left, 0);
  EXPECT_GE(wr.top, 0);
  EXPECT_LE(wr.right, kScreenW);
  EXPECT_LE(wr.bottom, kScreenH);

  // The menu bar above the client area: the menu's light face with dark text on it.
  win::Snapshot frame_shot = win::TakeDisplaySnapshot(frame.m_hWnd);
  ASSERT_GT(frame_shot.width, 100);
  Save(frame_shot, "tv3app_frame_1280x800.png");
  int dark = 0;
  for (int x = 0; x < 120; ++x)
    for (int y = 2; y < 18; ++y) dark += Brightness(frame_shot.At(x, y)) < 300;
  EXPECT_GT(dark, 20) << "no menu titles drawn";
  EXPECT_GT(Brightness(frame_shot.At(frame_shot.width - 10, 10)), 690u);  // the bar's face
  // The status bar in sight, at the window's foot.
  EXPECT_EQ(frame.StatusText(2), "Sources: 0");

  // By mouse: a click on "File" opens its menu on the screen; Escape closes it.
  win::Snapshot file_shot;
  std::string file_menu_focus;
  RunSteps({[&] {
    file_menu_focus = FocusClass();
    if (file_menu_focus != "#tv3popup") return false;
    file_shot = win::TakeScreenSnapshot();
    win::input::Key(frame.m_hWnd, win::VK_ESCAPE);
    return true;
  }});
  win::input::Click(frame.m_hWnd, 12, -10);
  RunFrame(&frame, 1500);
  EXPECT_EQ(file_menu_focus, "#tv3popup");
  ASSERT_GT(file_shot.width, 0);
  Save(file_shot, "tv3app_file_menu.png");
  // The menu lies below "File", over the frame's tool view: light where the view is dark.
  EXPECT_GT(Brightness(file_shot.At(wr.left + 30, wr.top + 30)), 690u);

  // By keyboard: Alt+H opens Help, "A" chooses About; the box shows over the frame.
  win::Snapshot about_shot;
  win::RECT about_rect{};
  std::string about_text;
  RunSteps({[&] { return FocusClass() == "#tv3popup"; },
            [&] {
              win::input::Key(frame.m_hWnd, 'A');
              return true;
            },
            [&] {
              win::HWND active = win::GetActiveWindow();
              if (!active || active == frame.m_hWnd || FocusClass() == "#tv3popup") return false;
              win::GetWindowRect(active, &about_rect);
              about_text = win::GetWindowText(win::GetDlgItem(active, CAboutDlg::IDC_TEXT));
              about_shot = win::TakeScreenSnapshot();
              win::PostMessage(active, win::WM_COMMAND, win::IDOK, 0);
              return true;
            }});
  win::input::KeyDown(frame.m_hWnd, win::VK_MENU);
  win::input::Key(frame.m_hWnd, 'H');
  win::input::KeyUp(frame.m_hWnd, win::VK_MENU);
  RunFrame(&frame, 2500);
  EXPECT_EQ(about_text, LoadText(IDS_ACKNOWLEDGEMENTS));
  ASSERT_GT(about_shot.width, 0);
  Save(about_shot, "tv3app_about_box.png");
  ASSERT_GT(about_rect.right - about_rect.left, 100);
  // The box lies inside the frame and differs from what the frame shows there.
  EXPECT_GE(about_rect.left, wr.left);
  EXPECT_LE(about_rect.bottom, wr.bottom);
  int differ = 0, total = 0;
  for (int y = about_rect.top + 4; y < about_rect.bottom - 4; y += 4)
    for (int x = about_rect.left + 4; x < about_rect.right - 4; x += 4, ++total)
      differ += about_shot.At(x, y) != frame_shot.At(x - wr.left, y - wr.top);
  EXPECT_GT(differ, total / 2);
  frame.DestroyWindow();
}

TEST_F(FrameWindowX11Test, ShortcutsAndTheKeyboardMenuReachTheCommands) {
  AppSetup setup = DefaultSetup();
  setup.ask_save_on_exit = 0;
  CVantiroDoc doc;
  SimpleEngine engine(&doc);
  CMainFrame frame(&doc, &setup, 0);
  frame.SetEngine(&engine);
  std::vector<win::UINT> seen;
  frame.SetCommandHandler([&](win::UINT id) {
    seen.push_back(id);
    return false;
  });
  ASSERT_TRUE(frame.CreateFrame());
  frame.ShowWindow(win::SW_SHOW);
  RunFrame(&frame);
  frame.ToolView().SetFocus();  // keys go to a child: the frame still takes its shortcuts

  const struct {
    win::UINT key;
    win::UINT command;
  } shortcuts[] = {{'T', ID_PAGE_TARGETS},
                   {'R', ID_PAGE_SOURCES},
                   {'E', ID_PAGE_CONVERT},
                   {'O', ID_APP_OPTIONS}};
  for (const auto& s : shortcuts) {
    seen.clear();
    win::input::KeyDown(frame.m_hWnd, win::VK_CONTROL);
    win::input::Key(frame.m_hWnd, s.key);
    win::input::KeyUp(frame.m_hWnd, win::VK_CONTROL);
    RunFrame(&frame, 200);
    EXPECT_EQ(seen, std::vector<win::UINT>{s.command}) << char(s.key);
  }
  EXPECT_EQ(frame.CurrentPage(), win::UINT(ID_PAGE_CONVERT));
  // Without Ctrl the letter is only a letter.
  seen.clear();
  win::input::Key(frame.m_hWnd, 'T');
  RunFrame(&frame, 200);
  EXPECT_TRUE(seen.empty());

  // A project opened from the keyboard: Alt+F, then "O", then the file dialog.
  const std::string project = ::testing::TempDir() + "by keyboard.TVP";
  { std::ofstream(project) << "project"; }
  win::SetFileDialogAnswer([&](const win::FileDialogRequest& r) {
    return r.kind == win::FileDialogRequest::Open ? std::vector<std::string>{project}
                                                  : std::vector<std::string>{};
  });
  RunSteps({[&] { return FocusClass() == "#tv3popup"; },
            [&] {
              win::input::Key(frame.m_hWnd, 'O');
              return true;
            }});
  win::input::KeyDown(frame.m_hWnd, win::VK_MENU);
  win::input::Key(frame.m_hWnd, 'F');
  win::input::KeyUp(frame.m_hWnd, win::VK_MENU);
  RunFrame(&frame, 1500);
  EXPECT_EQ(engine.opened, std::vector<std::string>{project});
  std::remove(project.c_str());
  EXPECT_EQ(frame.GetWindowText(), "by keyboard.TVP - Transvue 3");
  EXPECT_EQ(frame.StatusText(2), "Sources: 1");
  frame.DestroyWindow();
}

TEST_F(FrameWindowX11Test, SplashIsUpWhileTheFrameIsMade) {
  AppSetup setup = DefaultSetup();
  CVantiroDoc doc;
  CMainFrame frame(&doc, &setup, 0);
  ASSERT_TRUE(frame.CreateFrame(true));
  win::HWND splash = nullptr;
  for (int i = 0; i < 200 && !splash; ++i) {
    splash = frame.Splash().Window();
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }
  ASSERT_NE(splash, nullptr);
  std::this_thread::sleep_for(std::chrono::milliseconds(300));
  win::Snapshot shot = win::TakeScreenSnapshot();
  ASSERT_EQ(shot.width, kScreenW);
  Save(shot, "tv3app_splash.png");
  // Centred on the screen: its orange band across the middle, the status line at its foot.
  const int left = (kScreenW - CSplashWnd::kWidth) / 2, top = (kScreenH - CSplashWnd::kHeight) / 2;
  EXPECT_EQ(shot.At(left + 10, top + 80), 0xE67828u);
  EXPECT_NE(frame.Splash().Line(), " Now loading dlls ...");  // the steps have begun
  int white = 0;
  for (int x = left; x < left + 200; ++x)
    for (int y = top + CSplashWnd::kHeight - 40; y < top + CSplashWnd::kHeight - 14; ++y)
      white += shot.At(x, y) == 0xFFFFFFu;
  EXPECT_GT(white, 10) << "no status line";

  // Made: the splash stays about a second, then goes.
  frame.SetCreateDone();
  std::this_thread::sleep_for(std::chrono::milliseconds(500));
  EXPECT_NE(frame.Splash().Window(), nullptr);
  for (int i = 0; i < 300 && frame.Splash().Window(); ++i)
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  EXPECT_EQ(frame.Splash().Window(), nullptr);
  frame.DestroyWindow();
}

TEST_F(FrameWindowX11Test, WindowPlaceAndMaximizedStateComeBackOnTheNextRun) {
  {
    AppSetup setup = LoadSetup();
    EXPECT_EQ(setup.loaded, 0);
    CVantiroDoc doc;
    CMainFrame frame(&doc, &setup, 0);
    ASSERT_TRUE(frame.CreateFrame());
    frame.ShowWindow(win::SW_SHOW);
    RunFrame(&frame, 100);
    frame.MoveWindow(100, 60, 800, 600);
    RunFrame(&frame, 100);
    frame.DestroyWindow();
    ASSERT_TRUE(SaveSetup(setup));
  }
  {
    AppSetup setup = LoadSetup();
    ASSERT_EQ(setup.loaded, 1);
    CVantiroDoc doc;
    CMainFrame frame(&doc, &setup, 0);
    ASSERT_TRUE(frame.CreateFrame());
    EXPECT_EQ(WindowRect(frame), (std::vector<int>{100, 60, 900, 660}));
    frame.ShowWindow(win::SW_SHOW);
    frame.ShowWindow(win::SW_SHOWMAXIMIZED);
    RunFrame(&frame, 100);
    EXPECT_EQ(WindowRect(frame), (std::vector<int>{0, 0, kScreenW, kScreenH}));
    EXPECT_EQ(setup.maximized, 1);
    // The place to come back to is the one before maximizing.
    EXPECT_EQ((std::vector<int>{setup.window.left, setup.window.top, setup.window.right,
                                setup.window.bottom}),
              (std::vector<int>{100, 60, 900, 660}));
    frame.DestroyWindow();
    ASSERT_TRUE(SaveSetup(setup));
  }
  {
    AppSetup setup = LoadSetup();
    EXPECT_EQ(setup.maximized, 1);
    // A stored place partly off this screen is moved in, a size larger than it cut down.
    setup.window = SetupRect{1000, 700, 3000, 2200};
    CVantiroDoc doc;
    CMainFrame frame(&doc, &setup, 0);
    ASSERT_TRUE(frame.CreateFrame());
    EXPECT_EQ(WindowRect(frame), (std::vector<int>{0, 0, kScreenW, kScreenH}));
    frame.DestroyWindow();
  }
}

TEST_F(FrameWindowX11Test, ClosingDuringAConversionAsksAndNoKeepsConverting) {
  AppSetup setup = DefaultSetup();
  setup.ask_save_on_exit = 0;
  CVantiroDoc doc;
  CMainFrame frame(&doc, &setup, 0);
  std::vector<win::UINT> seen;
  frame.SetCommandHandler([&](win::UINT id) {
    seen.push_back(id);
    return id == ID_STOP_CONVERSION;
  });
  int answer = win::IDNO;
  std::vector<std::string> asked;
  win::SetMessageBoxAnswer([&](const win::MessageBoxRequest& r) {
    asked.push_back(r.text);
    return answer;
  });
  ASSERT_TRUE(frame.CreateFrame());
  frame.ShowWindow(win::SW_SHOW);
  frame.SetConverting(true);
  RunFrame(&frame, 100);

  // The close box, and the menu's Exit: each asks; "No" stops nothing and closes nothing.
  win::input::CloseBox(frame.m_hWnd);
  RunFrame(&frame, 200);
  frame.PostMessage(win::WM_COMMAND, ID_APP_EXIT, 0);
  RunFrame(&frame, 200);
  ASSERT_EQ(asked.size(), 2u);
  EXPECT_EQ(asked[0], LoadText(IDS_STOP_TO_CLOSE));
  EXPECT_EQ(std::count(seen.begin(), seen.end(), win::UINT(ID_STOP_CONVERSION)), 0);
  ASSERT_NE(frame.m_hWnd, nullptr);
  EXPECT_TRUE(frame.IsWindowVisible());

  // "Yes": the stop command first, then the window goes.
  answer = win::IDYES;
  win::input::CloseBox(frame.m_hWnd);
  RunFrame(&frame, 200);
  EXPECT_EQ(std::count(seen.begin(), seen.end(), win::UINT(ID_STOP_CONVERSION)), 1);
  EXPECT_EQ(frame.m_hWnd, nullptr);

  // Not converting: closing asks nothing about a conversion.
  asked.clear();
  CMainFrame idle(&doc, &setup, 0);
  ASSERT_TRUE(idle.CreateFrame());
  idle.ShowWindow(win::SW_SHOW);
  win::input::CloseBox(idle.m_hWnd);
  RunFrame(&idle, 200);
  EXPECT_TRUE(asked.empty());
  EXPECT_EQ(idle.m_hWnd, nullptr);
}

// The program itself with the real engine, in a scratch folder, on the test's X server.
class ProgramX11Test : public FrameWindowX11Test {
 protected:
  void SetUp() override {
    FrameWindowX11Test::SetUp();
    if (IsSkipped()) return;
#if defined(TV3APP_ENGINE) && defined(TV3APP_EXAMPLES_DIR)
    engine_ = TV3APP_ENGINE;
    examples_ = TV3APP_EXAMPLES_DIR;
#endif
    if (engine_.empty() || !std::ifstream(engine_)) GTEST_SKIP() << "no engine module";
    ASSERT_TRUE(platform::registry::SetString(platform::registry::Root::LocalMachine,
                                              "SOFTWARE\\Veltrane\\Transvue 3\\Common", "KernelDLL",
                                              engine_));
    xdpy_ = XOpenDisplay(server_->display().c_str());
    ASSERT_NE(xdpy_, nullptr);
    // The program's windows come and go while they are looked at: a window gone in between
    // is no failure.
    XSetErrorHandler([](Display*, XErrorEvent*) { return 0; });
  }
  void TearDown() override {
    if (pid_ > 0) {
      kill(pid_, SIGKILL);
      waitpid(pid_, nullptr, 0);
    }
    if (xdpy_) XCloseDisplay(xdpy_);
    FrameWindowX11Test::TearDown();
  }
  // The demo's kind of source: MPEG-2 1080i with SMPTE 302M sound.
  std::string MakeSource(int seconds) {
    const std::string source = dir_.File("clip.ts");
    std::string tones;
    for (int ch = 0; ch < 8; ++ch)
      tones +=
          (ch ? "|" : "") + std::string("0.5*sin(") + std::to_string(300 + 110 * ch) + "*2*PI*t)";
    const std::string d = std::to_string(seconds);
    std::string out, err;
    EXPECT_EQ(tv3test::Run({"ffmpeg",      "-hide_banner",
                            "-loglevel",   "error",
                            "-nostdin",    "-y",
                            "-f",          "lavfi",
                            "-i",          "testsrc2=size=1920x1080:rate=30000/1001:duration=" + d,
                            "-f",          "lavfi",
                            "-i",          "aevalsrc=" + tones + ":s=48000:d=" + d,
                            "-c:v",        "mpeg2video",
                            "-flags",      "+ilme+ildct",
                            "-top",        "1",
                            "-aspect",     "16:9",
                            "-b:v",        "15M",
                            "-maxrate",    "20M",
                            "-bufsize",    "9781248",
                            "-g",          "15",
                            "-af",         "asetnsamples=n=1602:p=1",
                            "-c:a",        "s302m",
                            "-strict",     "-2",
                            "-sample_fmt", "s32",
                            "-f",          "mpegts",
                            source},
                           &out, &err),
              0)
        << err;
    return source;
  }
  void Start(std::vector<std::string> args) {
    std::vector<std::string> env;
    for (char** e = environ; *e; ++e)
      if (std::strncmp(*e, "DISPLAY=", 8) != 0 && std::strncmp(*e, "TMPDIR=", 7) != 0 &&
          std::strncmp(*e, "XDG_STATE_HOME=", 15) != 0)
        env.emplace_back(*e);
    env.push_back("DISPLAY=" + server_->display());
    env.push_back("TMPDIR=" + dir_.path());
    env.push_back("XDG_STATE_HOME=" + dir_.path());
    std::vector<char*> envp;
    for (auto& e : env) envp.push_back(e.data());
    envp.push_back(nullptr);
    args.insert(args.begin(), program_);
    std::vector<char*> argv;
    for (auto& a : args) argv.push_back(a.data());
    argv.push_back(nullptr);
    ASSERT_EQ(posix_spawn(&pid_, program_.c_str(), nullptr, nullptr, argv.data(), envp.data()), 0);
  }
  // The exit status once the program ended by itself within the time; -1 while it runs.
  int Wait(int ms) {
    for (int i = 0; i < ms / 50; ++i) {
      int st = 0;
      if (waitpid(pid_, &st, WNOHANG) == pid_) {
        pid_ = -1;
        return WIFEXITED(st) ? WEXITSTATUS(st) : 128 + WTERMSIG(st);
      }
      std::this_thread::sleep_for(std::chrono::milliseconds(50));
    }
    return -1;
  }
  std::string Log() {
    std::ifstream f(log_);
    return std::string(std::istreambuf_iterator<char>(f), {});
  }
  bool WaitForLog(const std::string& text, int ms) {
    for (int i = 0; i < ms / 50; ++i) {
      if (Log().find(text) != std::string::npos) return true;
      std::this_thread::sleep_for(std::chrono::milliseconds(50));
    }
    return false;
  }
  // A top-level window of the program whose title holds the text (0 when none).
  ::Window FindWindow(const std::string& title) {
    ::Window root_return, parent, *children = nullptr;
    unsigned n = 0;
    ::Window found = 0;
    XQueryTree(xdpy_, DefaultRootWindow(xdpy_), &root_return, &parent, &children, &n);
    for (unsigned i = 0; i < n && !found; ++i) {
      char* name = nullptr;
      XWindowAttributes a;
      if (XGetWindowAttributes(xdpy_, children[i], &a) && a.map_state == IsViewable &&
          XFetchName(xdpy_, children[i], &name) && name) {
        if (std::string(name).find(title) != std::string::npos) found = children[i];
      }
      if (name) XFree(name);
    }
    if (children) XFree(children);
    return found;
  }
  // The window manager's close request, as a click on the close box sends it.
  void CloseBox(::Window w) {
    XEvent ev{};
    ev.xclient.type = ClientMessage;
    ev.xclient.window = w;
    ev.xclient.message_type = XInternAtom(xdpy_, "WM_PROTOCOLS", False);
    ev.xclient.format = 32;
    ev.xclient.data.l[0] = long(XInternAtom(xdpy_, "WM_DELETE_WINDOW", False));
    XSendEvent(xdpy_, w, False, NoEventMask, &ev);
    XFlush(xdpy_);
  }
  void Press(::Window w, KeySym key) {
    for (int type : {KeyPress, KeyRelease}) {
      XEvent ev{};
      ev.xkey.type = type;
      ev.xkey.window = w;
      ev.xkey.root = DefaultRootWindow(xdpy_);
      ev.xkey.keycode = XKeysymToKeycode(xdpy_, key);
      ev.xkey.same_screen = True;
      XSendEvent(xdpy_, w, False, type == KeyPress ? KeyPressMask : KeyReleaseMask, &ev);
    }
    XFlush(xdpy_);
  }
  // The question shown when the window closes during a conversion: a box with the
  // program's caption.
  // `answered` is a box already answered that may still be on the screen.
  ::Window WaitForQuestion(::Window answered = 0) {
    for (int i = 0; i < 200; ++i) {
      const ::Window box = FindWindow(LoadText(IDS_APP_TITLE));
      if (box && box != answered) return box;
      std::this_thread::sleep_for(std::chrono::milliseconds(50));
    }
    return 0;
  }
  // The buttons' letters, as a user types them: one key that either lands or does not. (Tab
  // then Return is a Yes wherever the Tab comes before the box has its focus.) A box can be on
  // the screen before it takes keys (slow builds): one still up after a while is answered again.
  void Answer(::Window box, bool yes) {
    for (int tries = 0; tries < 10; ++tries) {
      Press(box, yes ? XK_y : XK_n);
      for (int i = 0; i < 60 && FindWindow(LoadText(IDS_APP_TITLE)) == box; ++i)
        std::this_thread::sleep_for(std::chrono::milliseconds(50));
      if (FindWindow(LoadText(IDS_APP_TITLE)) != box) return;
    }
  }

  tv3test::TempDir dir_;
  std::string engine_, examples_, program_ = TV3APP_PROGRAM;
  std::string log_ = dir_.File("run.log");
  Display* xdpy_ = nullptr;
  pid_t pid_ = -1;
};

// Started with a project and a source as a user starts it: the source is listed at once, so
// with the project's target the conversion button is enabled without any other step.
TEST_F(ProgramX11Test, ListsCommandLineSourcesAtOnce) {
  Start({examples_ + "/demo.TVP", MakeSource(1)});
  // The frame opens centred at its default size; the conversion button is the third in its
  // tool view, below the menu bar. Enabled, its caption is drawn in near white.
  const int fx = (kScreenW - 720) / 2, fy = (kScreenH - 480) / 2;
  const win::RECT convert{fx + 8, fy + 20 + 72, fx + 8 + 104, fy + 20 + 72 + 28};
  int lit = 0;
  win::Snapshot shot;
  for (int i = 0; i < 150 && lit < 20; ++i) {
    std::this_thread::sleep_for(std::chrono::milliseconds(100));
    shot = win::TakeScreenSnapshot();
    lit = 0;
    if (shot.width != kScreenW) continue;
    for (int y = convert.top; y < convert.bottom; ++y)
      for (int x = convert.left; x < convert.right; ++x) lit += shot.At(x, y) == 0xF5F5F5u;
  }
  Save(shot, "tv3app_command_line_sources.png");
  EXPECT_GE(lit, 20) << "the conversion button stayed disabled";
}

// Closing the window during a conversion asks. "No": the conversion goes on to its end.
// "Yes": it stops as the stop command stops it, the log says so and the status is not 0.
TEST_F(ProgramX11Test, ClosingDuringAConversionAsksAndHonoursTheAnswer) {
  // Long enough that the conversion is still running when the close comes.
  const std::string source = MakeSource(20);
  const struct { bool yes; } answers[] = {{false}, {true}};
  for (const auto& a : answers) {
    std::remove(log_.c_str());
    Start({"/Log:" + log_, "/Targetdir:" + dir_.path(), "/Start", examples_ + "/demo.TVP", source});
    ASSERT_TRUE(WaitForLog("Converting: ", 20000)) << Log();
    ::Window frame = 0;
    for (int i = 0; i < 100 && !frame;
         ++i, std::this_thread::sleep_for(std::chrono::milliseconds(50)))
      frame = FindWindow("Transvue 3");
    ASSERT_NE(frame, 0u);
    CloseBox(frame);
    ::Window box = WaitForQuestion();
    ASSERT_NE(box, 0u) << "no question";
    ASSERT_EQ(Log().find("Conversion Finished"), std::string::npos) << "finished before the close";
    Answer(box, a.yes);
    if (a.yes) {
      // Stopped; then, as at every close with a job, the question whether to save it: "No".
      ASSERT_TRUE(WaitForLog("Conversion stopped by the user", 30000)) << Log();
      ::Window save = WaitForQuestion(box);
      ASSERT_NE(save, 0u) << "no save question";
      Answer(save, false);
    } else {
      // Answered: the box goes, nothing else is asked.
      for (int i = 0; i < 40 && FindWindow(LoadText(IDS_APP_TITLE)); ++i)
        std::this_thread::sleep_for(std::chrono::milliseconds(50));
      if (FindWindow(LoadText(IDS_APP_TITLE))) {
        Save(win::TakeScreenSnapshot(), "tv3app_close_question.png");
        ADD_FAILURE() << "the question is still up";
      }
    }
    if (!a.yes) {
      EXPECT_TRUE(WaitForLog("Conversion Finished", 240000)) << Log();
      EXPECT_EQ(Wait(200), -1) << "the program ended";
      EXPECT_EQ(Log().find("stopped"), std::string::npos) << Log();
      kill(pid_, SIGKILL);
      waitpid(pid_, nullptr, 0);
      pid_ = -1;
    } else {
      int status = Wait(30000);
      if (status == -1) Save(win::TakeScreenSnapshot(), "tv3app_close_stopped.png");
      EXPECT_NE(status, -1) << "still running";
      EXPECT_NE(status, 0);
      EXPECT_NE(Log().find("Conversion stopped by the user"), std::string::npos) << Log();
      EXPECT_EQ(Log().find("Conversion Finished"), std::string::npos) << Log();
    }
  }
}

}  // namespace
}  // namespace tv3app

namespace tv3app {
namespace {

// The program's top-level windows with exactly that title, bottom to top; with all, also those
// off the screen.
std::vector<::Window> TitledWindows(Display* dpy, const std::string& title, bool all = false) {
  std::vector<::Window> out;
  ::Window root_return, parent, *children = nullptr;
  unsigned n = 0;
  XQueryTree(dpy, DefaultRootWindow(dpy), &root_return, &parent, &children, &n);
  for (unsigned i = 0; i < n; ++i) {
    char* name = nullptr;
    XWindowAttributes a;
    if (XGetWindowAttributes(dpy, children[i], &a) && (all || a.map_state == IsViewable) &&
        XFetchName(dpy, children[i], &name) && name && title == name)
      out.push_back(children[i]);
    if (name) XFree(name);
  }
  if (children) XFree(children);
  return out;
}

// "/Wiz" with one source: the wizard comes up with the source loaded, the frame minimized
// behind it; its close box ends the program.
TEST_F(ProgramX11Test, WizSwitchShowsTheWizardAndItsCloseBoxEndsTheProgram) {
  Start({"/Wiz", MakeSource(1)});
  std::vector<::Window> shown;
  for (int i = 0; i < 400 && TitledWindows(xdpy_, "Transvue 3", true).size() < 2; ++i)
    std::this_thread::sleep_for(std::chrono::milliseconds(50));
  for (int i = 0; i < 100 && shown.empty(); ++i) {
    shown = TitledWindows(xdpy_, "Transvue 3");
    if (shown.empty()) std::this_thread::sleep_for(std::chrono::milliseconds(50));
  }
  Save(win::TakeScreenSnapshot(), "tv3app_wizard.png");
  ASSERT_GE(TitledWindows(xdpy_, "Transvue 3", true).size(), 2u) << "no wizard beside the frame";
  ASSERT_EQ(shown.size(), 1u) << "the frame is not minimized behind the wizard";
  CloseBox(shown.back());
  int status = -1;
  for (int i = 0; i < 20 && status == -1; ++i) {
    status = Wait(1000);
    // A question about the job left behind is answered No.
    if (status == -1)
      for (::Window w : TitledWindows(xdpy_, LoadText(IDS_APP_TITLE)))
        if (std::find(shown.begin(), shown.end(), w) == shown.end()) Answer(w, false);
  }
  EXPECT_NE(status, -1) << "the program went on after the wizard closed";
  // Cancelled: the wizard gave the job back and the program ended cleanly.
  EXPECT_EQ(status, 0);
}

// "/Wiz" with two sources asks whether to open the full program instead; No ends the program
// before any wizard page comes up.
TEST_F(ProgramX11Test, WizSwitchWithTwoSourcesAsksFirst) {
  const std::string first = MakeSource(1);
  const std::string second = dir_.File("second.ts");
  std::filesystem::copy_file(first, second);
  Start({"/Wiz", first, second});
  const ::Window box = WaitForQuestion();
  Save(win::TakeScreenSnapshot(), "tv3app_wizard_two_sources.png");
  ASSERT_NE(box, 0u) << "no question came up";
  EXPECT_LE(TitledWindows(xdpy_, "Transvue 3").size(), 1u) << "a wizard came up before it";
  Answer(box, false);
  EXPECT_EQ(Wait(10000), 0) << "the program went on after No";
}

}  // namespace
}  // namespace tv3app
