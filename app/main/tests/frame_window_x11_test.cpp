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
    win::RECT r;
    frame.GetWindowRect(&r);
    EXPECT_EQ((std::vector<int>{r.left, r.top, r.right, r.bottom}),
              (std::vector<int>{100, 60, 900, 660}));
    frame.ShowWindow(win::SW_SHOW);
    frame.ShowWindow(win::SW_SHOWMAXIMIZED);
    RunFrame(&frame, 100);
    frame.GetWindowRect(&r);
    EXPECT_EQ((std::vector<int>{r.left, r.top, r.right, r.bottom}),
              (std::vector<int>{0, 0, kScreenW, kScreenH}));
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
    win::RECT r;
    frame.GetWindowRect(&r);
    EXPECT_EQ((std::vector<int>{r.left, r.top, r.right, r.bottom}),
              (std::vector<int>{0, 0, kScreenW, kScreenH}));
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

// The program itself with the real engine, started with a project and a source as a user
// starts it: the source is listed at once, so with the project's target the conversion button
// is enabled without any other step.
TEST_F(FrameWindowX11Test, ProgramListsCommandLineSourcesAtOnce) {
  std::string engine, program = TV3APP_PROGRAM, examples;
#if defined(TV3APP_ENGINE) && defined(TV3APP_EXAMPLES_DIR)
  engine = TV3APP_ENGINE;
  examples = TV3APP_EXAMPLES_DIR;
#endif
  if (engine.empty() || !std::ifstream(engine)) GTEST_SKIP() << "no engine module";
  tv3test::TempDir dir;
  ASSERT_TRUE(platform::registry::SetString(platform::registry::Root::LocalMachine,
                                            "SOFTWARE\\Veltrane\\Transvue 3\\Common", "KernelDLL",
                                            engine));
  // One second of the demo's kind of source: MPEG-2 1080i with SMPTE 302M sound.
  const std::string source = dir.File("clip.ts");
  std::string tones;
  for (int ch = 0; ch < 8; ++ch)
    tones +=
        (ch ? "|" : "") + std::string("0.5*sin(") + std::to_string(300 + 110 * ch) + "*2*PI*t)";
  std::string out, err;
  ASSERT_EQ(tv3test::Run({"ffmpeg",      "-hide_banner",
                          "-loglevel",   "error",
                          "-nostdin",    "-y",
                          "-f",          "lavfi",
                          "-i",          "testsrc2=size=1920x1080:rate=30000/1001:duration=1",
                          "-f",          "lavfi",
                          "-i",          "aevalsrc=" + tones + ":s=48000:d=1",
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

  std::vector<std::string> env;
  for (char** e = environ; *e; ++e)
    if (std::strncmp(*e, "DISPLAY=", 8) != 0 && std::strncmp(*e, "TMPDIR=", 7) != 0)
      env.emplace_back(*e);
  env.push_back("DISPLAY=" + server_->display());
  env.push_back("TMPDIR=" + dir.path());
  std::vector<char*> envp;
  for (auto& e : env) envp.push_back(e.data());
  envp.push_back(nullptr);
  std::string project = examples + "/demo.TVP";
  std::vector<char*> argv = {program.data(), project.data(), const_cast<char*>(source.c_str()),
                             nullptr};
  pid_t pid;
  ASSERT_EQ(posix_spawn(&pid, program.c_str(), nullptr, nullptr, argv.data(), envp.data()), 0);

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
  kill(pid, SIGKILL);
  waitpid(pid, nullptr, 0);
  Save(shot, "tv3app_command_line_sources.png");
  EXPECT_GE(lit, 20) << "the conversion button stayed disabled";
}

}  // namespace
}  // namespace tv3app
