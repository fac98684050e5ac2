// The main frame headless: project commands against a stand-in engine, the save question,
// dropped files, the recent list, autosave, notifications and the status bar.
#include "tv3app/main_frame.h"

#include <gtest/gtest.h>
#include <sys/stat.h>

#include <algorithm>
#include <chrono>
#include <filesystem>
#include <functional>
#include <set>
#include <thread>
#include <vector>

#include "platform/strings.h"
#include "tv3app/command_line.h"
#include "tv3app/frame_logic.h"
#include "tv3app/message_output.h"
#include "tv3test/support.h"
#include "win/backend.h"
#include "win/dialogs.h"
#include "win/window.h"

namespace tv3app {
namespace {

// Opening a project "loads" one source and one target into the document, as the engine's
// rebuild would; failing paths answer a status.
class StubEngine : public FrameEngine {
 public:
  explicit StubEngine(CVantiroDoc* doc) : doc_(doc) {}
  // The path is noted before the checks, so opened also counts refused attempts. A warned path
  // returns before anything is added: such a project opens with no source and no target. The
  // module pointers are made-up addresses that serve only as handles and must not be dereferenced.
  int OpenProject(const std::string& path) override {
    opened.push_back(path);
    if (refused.count(path)) return -5;
    if (warned.count(path)) return -6;
    doc_->AddSourceItem(reinterpret_cast<CVNTSrcModule*>(uintptr_t(0x1000)),
                        SourceRow{"clip.ts", "", "", ""});
    doc_->AddTargetItem(reinterpret_cast<CVNTDstModule*>(uintptr_t(0x2000)), "DVD", "");
    return 0;
  }
  // The text carries the number of the save, so a test can tell from a file's content which save
  // wrote it: the first gives "saved job 1". The path is recorded even when writing fails.
  int SaveProject(const std::string& path) override {
    saved.push_back(path);
    const std::string text = "saved job " + std::to_string(saved.size());
    return tv3test::WriteFile(path, text.data(), text.size()) ? 0 : -5;
  }
  // Separates the two failing answers of OpenProject: -6 lets the frame go on, -5 does not.
  bool OnlyWarnings(int status) override { return status == -6; }
  bool StitchSources() override { return stitch; }

  std::vector<std::string> opened, saved;
  std::set<std::string> refused, warned;
  bool stitch = false;

 private:
  CVantiroDoc* doc_;
};

// Runs a real frame and document with everything around them replaced: the engine is a stub,
// message boxes and file dialogs are answered from members, and the registry and the state folder
// are temporary. Tests set the answers, send commands and then look at what was recorded.
class AppMainFrameTest : public ::testing::Test {
 protected:
  void SetUp() override {
    win::UseHeadless();
    win::SetMessageBoxObserver(
        [this](const win::MessageBoxRequest& r, int) { boxes.push_back(r.text); });
    // The answer is read when a box comes up, not when the callback is installed, so a test may
    // change box_answer between two steps. The file dialog below works the same way.
    win::SetMessageBoxAnswer([this](const win::MessageBoxRequest&) { return box_answer; });
    win::SetFileDialogAnswer([this](const win::FileDialogRequest& r) {
      dialogs.push_back(r.kind);
      return dialog_answer;
    });
    setup = DefaultSetup();
    // had_state keeps "not set" apart from "set but empty", so that TearDown can put back exactly
    // what was there.
    if (const char* old = getenv("XDG_STATE_HOME")) old_state = old, had_state = true;
    setenv("XDG_STATE_HOME", tmp.File("state").c_str(), 1);
  }
  void TearDown() override {
    // The frame goes first because its end can write an autosave: the state folder must still be
    // the temporary one and the answers still installed at that moment.
    frame.reset();
    if (had_state)
      setenv("XDG_STATE_HOME", old_state.c_str(), 1);
    else
      unsetenv("XDG_STATE_HOME");
    win::SetMessageBoxObserver(nullptr);
    win::SetMessageBoxAnswer(nullptr);
    win::SetFileDialogAnswer(nullptr);
  }
  // Replaces any earlier frame. The new object is built before the old one is destroyed, and the
  // old one's autosave lands in engine.saved, so a test that counts saves over several frames
  // resets the frame itself beforehand.
  CMainFrame& Make(uint32_t flags = 0) {
    frame = std::make_unique<CMainFrame>(&doc, &setup, flags);
    frame->SetEngine(&engine);
    EXPECT_TRUE(frame->CreateFrame());
    return *frame;
  }

  tv3test::ScopedRegistry registry;
  tv3test::TempDir tmp;  // the save dialog wants a folder that exists
  CVantiroDoc doc;
  AppSetup setup;
  StubEngine engine{&doc};
  // Declared after doc, setup and engine, which it points to, so it would be destroyed before them
  // even without the reset in TearDown.
  std::unique_ptr<CMainFrame> frame;
  std::vector<std::string> boxes;
  std::vector<int> dialogs;
  // By default a save question is answered with no, so commands go on without saving.
  int box_answer = win::IDNO;
  // Left empty, it stands for a file dialog that was cancelled.
  std::vector<std::string> dialog_answer;
  std::string old_state;
  bool had_state = false;
};

TEST_F(AppMainFrameTest, OpeningAProjectFillsTitleRecentListAndStatusBar) {
  CMainFrame& f = Make();
  // The stub adds one source and one target, so the counts in panes 2 and 3 can only reach 1
  // through the opening below.
  EXPECT_EQ(f.StatusText(2), "Sources: 0");
  ASSERT_TRUE(f.OpenProject("/p/news.TVP", TRUE));
  EXPECT_EQ(doc.ProjectPath(), "/p/news.TVP");
  // The title takes the file name without its folder, while the document and the recent list keep
  // the full path.
  EXPECT_EQ(f.GetWindowText(), "news.TVP - Transvue 3");
  EXPECT_EQ(GetRecent(setup, 0), "/p/news.TVP");
  EXPECT_EQ(f.StatusText(0), "Ready");
  EXPECT_EQ(f.StatusText(1), "");  // no stitching: the length pane is empty
  EXPECT_EQ(f.StatusText(2), "Sources: 1");
  EXPECT_EQ(f.StatusText(3), "Targets: 1");
}

TEST_F(AppMainFrameTest, RefusedProjectsFailButWarningsStillOpen) {
  struct Case {
    const char* path;
    bool refused, warned, opens;
  };
  const Case cases[] = {
      {"/p/bad.TVP", true, false, false},
      {"/p/old.TVP", false, true, true},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.path);
    Make();
    if (c.refused) engine.refused.insert(c.path);
    if (c.warned) engine.warned.insert(c.path);
    // The three results have to agree: a refused project leaves neither its path in the document
    // nor an entry in the recent list, a warned one leaves both.
    EXPECT_EQ(bool(frame->OpenProject(c.path, TRUE)), c.opens);
    EXPECT_EQ(doc.ProjectPath() == c.path, c.opens);
    EXPECT_EQ(GetRecent(setup, 0) == c.path, c.opens);
  }
}

TEST_F(AppMainFrameTest, SaveQuestionBeforeAnotherProject) {
  struct Case {
    int answer;
    std::vector<std::string> dialog;
    bool second_opened;
    size_t file_dialogs;
  };
  const Case cases[] = {
      {win::IDCANCEL, {}, false, 0},        // cancel keeps the project, no error
      {win::IDNO, {}, true, 0},             // no: straight on
      {win::IDYES, {}, false, 1},           // yes asks for a file even with a path
      {win::IDYES, {"copy.TVP"}, true, 1},  // and saves there first
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.answer);
    frame.reset();  // its autosave is not part of the case
    doc.NewProject();
    // Cleared only after the old frame is gone, since its autosave would otherwise be counted as a
    // save of this case.
    engine.opened.clear();
    engine.saved.clear();
    dialogs.clear();
    Make();
    ASSERT_TRUE(frame->OpenProject("/p/first.TVP", TRUE));
    // From here on only the question raised by the second project counts.
    boxes.clear();
    box_answer = c.answer;
    dialog_answer.clear();
    for (const std::string& name : c.dialog) dialog_answer.push_back(tmp.File(name));
    // True even when the user cancels: the caller learns of no failure, and only the document's
    // path shows that the first project stayed. With yes and "copy.TVP" the order is box, file
    // dialog, save to the copy, then the second opening, which makes two entries in opened.
    EXPECT_TRUE(frame->OpenProject("/p/second.TVP", TRUE));
    ASSERT_EQ(boxes.size(), 1u);
    EXPECT_EQ(boxes[0], "Do you want to save the current project?");
    EXPECT_EQ(engine.opened.size(), c.second_opened ? 2u : 1u);
    EXPECT_EQ(dialogs.size(), c.file_dialogs);
    // Holds for every row: without a chosen file both lists are empty, with one both hold that
    // single path.
    EXPECT_EQ(engine.saved, dialog_answer);
    EXPECT_EQ(doc.ProjectPath(), c.second_opened ? "/p/second.TVP" : "/p/first.TVP");
  }
}

// The extension is matched without regard to case: in the first row "/m/a.ts" is passed over,
// "/p/one.tvp" is taken, and the two projects after it are ignored.
TEST_F(AppMainFrameTest, DroppedFilesOpenOnlyTheFirstProject) {
  struct Case {
    uint32_t flags;
    std::vector<std::string> dropped;
    std::vector<std::string> opened;
  };
  const Case cases[] = {
      {0, {"/m/a.ts", "/p/one.tvp", "/p/two.TVP", "/p/three.TVP"}, {"/p/one.tvp"}},
      {0, {"/m/a.ts", "/m/b.mpg"}, {}},
      {AF_PLUGIN, {"/p/one.TVP"}, {}},  // the host owns the project
  };
  for (const Case& c : cases) {
    // The rows drop 4, 2 and 1 files, so the size is enough to name the failing one.
    SCOPED_TRACE(c.dropped.size());
    doc.NewProject();
    engine.opened.clear();
    Make(c.flags);
    win::input::DropFiles(frame->m_hWnd, c.dropped, 300, 200);
    win::PumpMessages();
    EXPECT_EQ(engine.opened, c.opened);
  }
}

TEST_F(AppMainFrameTest, FailingRecentEntryIsDroppedFromTheList) {
  // The newest entry goes to the front, so after both calls "kept" is at 0 and "gone" at 1, the
  // index the command below uses.
  AddRecent(&setup, "/p/gone.TVP");
  AddRecent(&setup, "/p/kept.TVP");
  engine.refused.insert("/p/gone.TVP");
  CMainFrame& f = Make();
  // The second entry is the one that fails.
  f.SendMessage(win::WM_COMMAND, ID_FILE_MRU_FIRST + 1, 0);
  EXPECT_EQ(FindRecent(setup, "/p/gone.TVP"), -1);
  EXPECT_EQ(GetRecent(setup, 0), "/p/kept.TVP");
  ASSERT_FALSE(boxes.empty());
  EXPECT_EQ(boxes.back(), "The file cannot be opened.\n/p/gone.TVP");
}

TEST_F(AppMainFrameTest, RecoveringTheAutosaveDoesNotRememberIt) {
  CMainFrame& f = Make();
  ASSERT_TRUE(f.SaveAutosave());
  f.SendMessage(win::WM_COMMAND, ID_FILE_RECOVER_AUTOSAVE, 0);
  ASSERT_EQ(engine.opened.size(), 1u);
  EXPECT_EQ(engine.opened[0], CMainFrame::AutosavePath());
  // With no path left in the document, a later Save asks for a file instead of writing over the
  // autosave.
  EXPECT_TRUE(doc.ProjectPath().empty());
  EXPECT_EQ(GetRecent(setup, 0), "");
}

TEST_F(AppMainFrameTest, AutosaveIsThisUsersPrivateCopy) {
  // XDG_STATE_HOME wins; without it the home's ".local/state"; a relative one is not taken.
  EXPECT_EQ(CMainFrame::AutosavePath(), tmp.File("state") + "/transvue3/Transvue 3AutoSave.TVP");
  const char* home = getenv("HOME");
  // Copied before setenv, because the text behind the getenv pointer may not survive a change to
  // the same variable.
  const std::string old_home = home ? home : "";
  setenv("HOME", "/home/someone", 1);
  setenv("XDG_STATE_HOME", "relative/state", 1);
  EXPECT_EQ(AutosaveFolder(), "/home/someone/.local/state/transvue3");
  unsetenv("XDG_STATE_HOME");
  EXPECT_EQ(AutosaveFolder(), "/home/someone/.local/state/transvue3");
  if (home)
    setenv("HOME", old_home.c_str(), 1);
  else
    unsetenv("HOME");
  // Has to be back before the frame is made, or its autosave would go to a folder outside the
  // temporary one.
  setenv("XDG_STATE_HOME", tmp.File("state").c_str(), 1);

  Make();
  frame->DestroyWindow();
  ASSERT_EQ(engine.saved.size(), 1u);
  const std::string path = CMainFrame::AutosavePath();
  struct stat st;
  // lstat does not follow links, so the check for a regular file below would fail if a symbolic
  // link stood at the path.
  ASSERT_EQ(lstat(path.c_str(), &st), 0);
  EXPECT_TRUE(S_ISREG(st.st_mode));
  // Only the owner may read or write the copy, and only the owner may enter its folder (0700
  // below), whatever access the engine's own file was created with.
  EXPECT_EQ(st.st_mode & 0777, 0600u);
  ASSERT_EQ(stat(AutosaveFolder().c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0700u);
  auto b = tv3test::ReadFile(path);
  EXPECT_EQ(std::string(b.begin(), b.end()), "saved job 1");
  // The engine wrote aside, and nothing but the copy is left in the folder.
  EXPECT_NE(engine.saved[0], path);
  int entries = 0;
  for (auto& e : std::filesystem::directory_iterator(AutosaveFolder())) (void)e, ++entries;
  EXPECT_EQ(entries, 1);
}

TEST_F(AppMainFrameTest, ALinkAtTheAutosaveIsNeitherOpenedNorWrittenThrough) {
  // No frame has saved yet, so the folder for the link has to be made by hand.
  std::filesystem::create_directories(AutosaveFolder());
  const std::string victim = tmp.File("victim.TVP");
  ASSERT_TRUE(tv3test::WriteFile(victim, "theirs", 6));
  std::filesystem::create_symlink(victim, CMainFrame::AutosavePath());
  CMainFrame& f = Make();
  f.SendMessage(win::WM_COMMAND, ID_FILE_RECOVER_AUTOSAVE, 0);
  // The refusal comes before the engine is asked; the user only gets the message.
  EXPECT_TRUE(engine.opened.empty());
  ASSERT_FALSE(boxes.empty());
  EXPECT_EQ(boxes.back(), "The file cannot be opened.\n" + CMainFrame::AutosavePath());
  // Saving replaces the link itself rather than the file it points to: the target keeps its six
  // bytes and a plain file now stands at the autosave path.
  ASSERT_TRUE(f.SaveAutosave());
  auto b = tv3test::ReadFile(victim);
  EXPECT_EQ(std::string(b.begin(), b.end()), "theirs");
  EXPECT_FALSE(std::filesystem::is_symlink(CMainFrame::AutosavePath()));
  // Now it is the user's own copy, and Recover takes it.
  f.SendMessage(win::WM_COMMAND, ID_FILE_RECOVER_AUTOSAVE, 0);
  EXPECT_EQ(engine.opened.size(), 1u);
}

TEST_F(AppMainFrameTest, AutosaveIsWrittenWhenTheFrameGoes) {
  Make();
  // Creating the frame saves nothing, so the one save counted below comes from the window's end.
  // DestroyWindow is enough for it; the frame object still exists at that point.
  EXPECT_TRUE(engine.saved.empty());
  frame->DestroyWindow();
  ASSERT_EQ(engine.saved.size(), 1u);
  EXPECT_TRUE(std::filesystem::exists(CMainFrame::AutosavePath()));
}

TEST_F(AppMainFrameTest, SaveWithoutAPathAsksForOne) {
  CMainFrame& f = Make();
  // The chosen file lies in the temporary folder because the save dialog needs a folder that
  // exists.
  dialog_answer = {tmp.File("new.TVP")};
  f.SendMessage(win::WM_COMMAND, ID_FILE_SAVE_PROJECT, 0);
  EXPECT_EQ(engine.saved, dialog_answer);
  EXPECT_EQ(doc.ProjectPath(), tmp.File("new.TVP"));
  dialogs.clear();
  f.SendMessage(win::WM_COMMAND, ID_FILE_SAVE_PROJECT, 0);
  EXPECT_TRUE(dialogs.empty());  // now it has one
  // The second save went straight to the engine, with the path taken from the first.
  EXPECT_EQ(engine.saved.size(), 2u);
}

TEST_F(AppMainFrameTest, NotificationsReachTheHandlerAndLoadingTextTheStatusBar) {
  CMainFrame& f = Make();
  // A registered message gets its number at run time, so the frame has to be told which one to
  // treat as notifications.
  win::UINT message = win::RegisterWindowMessage("Transvue3FrameTestNotify");
  std::vector<uint32_t> codes;
  f.SetNotifyHandler(message, [&codes](uint32_t code, win::LPARAM) { codes.push_back(code); });
  std::string long_text(900, 'x');
  EXPECT_EQ(f.SendMessage(message, VNT_MSG_LOADING_TEXT,
                          reinterpret_cast<win::LPARAM>(long_text.c_str())),
            1);
  // Longer texts are cut: of the 900 characters sent, 523 are kept.
  EXPECT_EQ(f.LoadingText().size(), 523u);
  // A null text clears the line, and the first pane falls back to "Ready".
  f.SendMessage(message, VNT_MSG_LOADING_TEXT, 0);
  EXPECT_EQ(f.LoadingText(), "");
  EXPECT_EQ(f.StatusText(0), "Ready");
  EXPECT_EQ(f.SendMessage(message, 0x1001, 7), 1);
  // The frame keeps loading texts to itself; the handler sees only the other code, though both
  // kinds are answered with 1.
  EXPECT_EQ(codes, (std::vector<uint32_t>{0x1001}));
}

TEST_F(AppMainFrameTest, PageSwitchTitlesTheViewAndRefusesToEndTheSessionWhileConverting) {
  CMainFrame& f = Make();
  EXPECT_EQ(f.MainView().PageTitle(), 61213u);
  f.SendMessage(win::WM_COMMAND, ID_PAGE_TARGETS, 0);
  EXPECT_EQ(f.CurrentPage(), win::UINT(ID_PAGE_TARGETS));
  EXPECT_EQ(f.MainView().PageTitle(), 61216u);
  f.SetConverting(true);
  // Answering 0 to this message tells the system that the session may not end now.
  EXPECT_EQ(f.SendMessage(win::WM_QUERYENDSESSION, 0, 0), 0);
}

TEST_F(AppMainFrameTest, OptionsCommandRunsTheOptionsDialogOnTheSettingsButNotWhileConverting) {
  CMainFrame& f = Make();
  int runs = 0;
  // The runner is not tied to one frame and refers to locals of this test, so it must be cleared
  // before the test returns.
  SetOptionsRunner([&](CMainFrame* frame, AppSetup* s) {
    EXPECT_EQ(frame, &f);
    EXPECT_EQ(s, &setup);
    ++runs;
  });
  f.SendMessage(win::WM_COMMAND, ID_APP_OPTIONS, 0);
  EXPECT_EQ(runs, 1);
  f.SetConverting(true);
  f.SendMessage(win::WM_COMMAND, ID_APP_OPTIONS, 0);
  // Still 1: while converting, the command is dropped before it reaches the runner.
  EXPECT_EQ(runs, 1);
  f.SetConverting(false);
  SetOptionsRunner(nullptr);
}

// Keeps the hint of each update the document sends, so a test can see what the views were told.
class HintRecorder : public win::mfc::CView {
 public:
  std::vector<intptr_t> hints;
  void OnUpdate(win::mfc::CView*, win::LPARAM hint, void*) override { hints.push_back(hint); }
};

TEST_F(AppMainFrameTest, AddTargetOpensTheTemplatesAndTellsTheViews) {
  CMainFrame& f = Make();
  HintRecorder view;
  doc.AddView(&view);
  // The first submenu holds the file commands. It is searched entry by entry, so the test does not
  // depend on the item's position.
  win::HMENU file = win::GetSubMenu(win::GetMenu(f.m_hWnd), 0);
  bool in_menu = false;
  for (int i = 0; i < win::GetMenuItemCount(file); ++i)
    in_menu |= win::GetMenuItemID(file, i) == ID_ADD_TARGET;
  EXPECT_TRUE(in_menu);
  int runs = 0;
  bool chosen = false;
  // chosen is captured by reference, so each case below changes what the dialog answers without
  // installing a new runner.
  SetAddTargetRunner([&](CMainFrame* frame, CVantiroDoc* d, AppSetup* s) {
    EXPECT_EQ(frame, &f);
    EXPECT_EQ(d, &doc);
    EXPECT_EQ(s, &setup);
    ++runs;
    return chosen;
  });
  struct Case {
    bool converting, chosen;
    int runs;
    bool hinted;
  };
  // runs adds up over the cases, so their order matters: 1 after a cancelled dialog, 2 after an
  // accepted one, and still 2 when a conversion blocks the command, although chosen is true there.
  for (const Case& c :
       {Case{false, false, 1, false}, Case{false, true, 2, true}, Case{true, true, 2, false}}) {
    view.hints.clear();
    chosen = c.chosen;
    f.SetConverting(c.converting);
    f.SendMessage(win::WM_COMMAND, ID_ADD_TARGET, 0);
    EXPECT_EQ(runs, c.runs);
    // Only this hint is counted, so any other update sent along the way does not disturb the
    // result.
    EXPECT_EQ(std::count(view.hints.begin(), view.hints.end(), HINT_TARGETS_CHANGED),
              c.hinted ? 1 : 0);
  }
  f.SetConverting(false);
  SetAddTargetRunner(nullptr);
  // The view lives on the stack and the document outlives it, so it has to be taken off the list
  // before the test ends.
  doc.RemoveView(&view);
}

TEST_F(AppMainFrameTest, ShortcutsComeFromTheFrameAndTheDialogsItOwns) {
  CMainFrame& f = Make();
  // Both windows have the same class and style; only the owner differs, so the owner alone decides
  // whether the shortcut is taken.
  win::HWND owned = win::CreateWindowEx(0, "#32770", "", win::WS_POPUP, 0, 0, 50, 50, f.m_hWnd,
                                        nullptr, nullptr, nullptr);
  win::HWND stranger = win::CreateWindowEx(0, "#32770", "", win::WS_POPUP, 0, 0, 50, 50, nullptr,
                                           nullptr, nullptr, nullptr);
  // Ctrl held, as the key leaving the queue says.
  win::input::KeyDown(f.m_hWnd, win::VK_CONTROL);
  win::MSG m;
  while (win::PeekMessage(&m, nullptr, 0, 0, win::PM_REMOVE)) win::DispatchMessage(&m);
  // The key message is built by hand and never queued, so the result depends on its window and on
  // the Ctrl state set above.
  auto offer = [&](win::HWND from) {
    win::MSG key{};
    key.hwnd = from;
    key.message = win::WM_KEYDOWN;
    key.wParam = 'E';
    return f.TranslateShortcut(&key);
  };
  EXPECT_TRUE(offer(f.m_hWnd));
  EXPECT_TRUE(offer(owned));
  EXPECT_FALSE(offer(stranger));
  // Ctrl is released and the queue drained again, so the key does not stay down for later tests.
  win::input::KeyUp(f.m_hWnd, win::VK_CONTROL);
  while (win::PeekMessage(&m, nullptr, 0, 0, win::PM_REMOVE)) win::DispatchMessage(&m);
  win::DestroyWindow(owned);
  win::DestroyWindow(stranger);
}

TEST_F(AppMainFrameTest, PluginModeHasNoProjectItemsOrSourcePage) {
  // The menus are read afresh in each round, because Make builds a new frame with its own menu
  // bar.
  for (uint32_t flags : {0u, uint32_t(AF_PLUGIN)}) {
    SCOPED_TRACE(flags);
    Make(flags);
    win::HMENU menu = win::GetMenu(frame->m_hWnd);
    win::HMENU file = win::GetSubMenu(menu, 0);
    win::HMENU view = win::GetSubMenu(menu, 1);
    bool has_open = false, has_droplet = false;
    for (int i = 0; i < win::GetMenuItemCount(file); ++i) {
      has_open |= win::GetMenuItemID(file, i) == ID_FILE_OPEN_PROJECT;
      has_droplet |= win::GetMenuItemID(file, i) == ID_CREATE_DROPLET;
    }
    EXPECT_EQ(has_open, flags == 0);
    // The droplet builder is the program's command: the menu item reaches its handler.
    EXPECT_EQ(has_droplet, flags == 0);
    win::UINT handled = 0;
    frame->SetCommandHandler([&](win::UINT id) {
      handled = id;
      return id == ID_CREATE_DROPLET;
    });
    // Sent in both modes: plugin mode takes the item out of the menu, but the command itself still
    // reaches the handler.
    frame->SendMessage(win::WM_COMMAND, ID_CREATE_DROPLET, 0);
    EXPECT_EQ(handled, win::UINT(ID_CREATE_DROPLET));
    // Without the source page, the targets page moves up to be the first entry of the view menu.
    EXPECT_EQ(win::GetMenuItemID(view, 0),
              flags ? win::UINT(ID_PAGE_TARGETS) : win::UINT(ID_PAGE_SOURCES));
  }
}

// Every entry of the frame's menus, in both modes and with a recent project listed, has its
// text; a separator is the only entry without one.
TEST_F(AppMainFrameTest, EveryMenuEntryHasItsText) {
  for (uint32_t flags : {0u, uint32_t(AF_PLUGIN)}) {
    SCOPED_TRACE(flags);
    Make(flags);
    // Opening a project puts an entry on the recent list, so its menu text is checked too. Plugin
    // mode has no project commands and goes without.
    if (flags == 0) {
      ASSERT_TRUE(frame->OpenProject("/p/news.TVP", TRUE));
    }
    std::string faults;
    int entries = 0;
    // A std::function, because the lambda calls itself by name for submenus.
    std::function<void(win::HMENU, const std::string&)> walk = [&](win::HMENU menu,
                                                                   const std::string& path) {
      for (int i = 0; i < win::GetMenuItemCount(menu); ++i) {
        const win::UINT state = win::GetMenuState(menu, win::UINT(i), win::MF_BYPOSITION);
        if (state & win::MF_SEPARATOR) continue;
        std::string text = win::GetMenuString(menu, win::UINT(i), win::MF_BYPOSITION);
        // Removes the mnemonic mark and the shortcut after the tab, so "&Open\tCtrl+O" counts as
        // "Open", while an entry made of nothing but a shortcut is reported.
        text.erase(std::remove(text.begin(), text.end(), '&'), text.end());
        text = text.substr(0, text.find('\t'));
        ++entries;
        if (text.find_first_not_of(' ') == std::string::npos)
          faults += path + " entry " + std::to_string(i) + " has no text\n";
        if (win::HMENU sub = win::GetSubMenu(menu, i)) walk(sub, path + "/" + text);
      }
    };
    walk(win::GetMenu(frame->m_hWnd), "");
    // Guards against an empty menu bar, which would otherwise pass with no faults.
    EXPECT_GT(entries, 8);
    EXPECT_EQ(faults, "");
    frame.reset();
  }
}

// Sources through the worker: "bad" names are refused with a text; with cancel_after set,
// the stand-in presses the dialog's Cancel after that many files and waits until it took.
class StubAdder : public SourceAdder {
 public:
  int GetSourceCount() override { return int(added.size()); }
  int AddSourceFile(const std::string& path, win::HWND window, win::UINT message) override {
    EXPECT_EQ(message, kSourceProgressMessage);
    // Posted rather than sent, because this runs on the worker and must not wait for the dialog's
    // thread.
    if (window) win::PostMessage(window, message, 0, 50);
    if (path.find("bad") != std::string::npos) return -7;
    // Only accepted files get here, so the count used for cancelling leaves refused ones out.
    added.push_back(path);
    if (cancel_after && int(added.size()) == cancel_after && window) {
      win::PostMessage(window, win::WM_COMMAND, win::IDCANCEL, 0);
      // The button going grey shows that the dialog has handled Cancel. Without the wait the
      // worker could start the next file first and the result would vary. The wait ends after 200
      // rounds of 5 ms, about a second.
      win::HWND button = win::GetDlgItem(window, win::IDCANCEL);
      for (int i = 0; i < 200 && win::IsWindowEnabled(button); ++i)
        std::this_thread::sleep_for(std::chrono::milliseconds(5));
    }
    return 0;
  }
  bool GetErrorInfo(int status, VNTErrorInfo* info) override {
    // Only the refusal status has a text; for any other the caller is told there is none.
    if (status != -7) return false;
    snprintf(info->message, sizeof(info->message), "%s", "The stream is damaged.");
    return true;
  }
  std::vector<std::string> added;
  int cancel_after = 0;
};

// Adds source handling to the stub: the worker fills the adder's list, and the frame then asks for
// each file by its index in that list to put it into the document.
class AdderEngine : public StubEngine {
 public:
  using StubEngine::StubEngine;
  SourceAdder* Adder() override { return &adder; }
  std::vector<std::string> SourceFileTypes() override { return {"ts", "mpg"}; }
  bool AddDocumentSource(CVantiroDoc* doc, int index) override {
    // Each index gets its own made-up handle, 0x1000 for the first and 0x1010 for the second, so
    // the document can tell the sources apart.
    return doc->AddSourceItem(reinterpret_cast<CVNTSrcModule*>(uintptr_t(0x1000 + 16 * index)),
                              SourceRow{adder.added[size_t(index)], "", "", ""});
  }
  StubAdder adder;
};

TEST_F(AppMainFrameTest, SourcesAreAddedOnAWorkerUnderTheProgressDialog) {
  struct Case {
    std::vector<std::string> files;
    int cancel_after;
    std::vector<std::string> added;
    std::vector<std::string> failed;
    std::string last;
  };
  const Case cases[] = {
      // A refused file does not stop the others; its text is kept for the list.
      {{"/m/a.ts", "/m/bad.ts", "/m/c.ts"}, 0, {"/m/a.ts", "/m/c.ts"}, {"/m/bad.ts"}, "/m/c.ts"},
      // Cancel stops before the next file; what was added stays.
      {{"/m/a.ts", "/m/b.ts", "/m/c.ts"}, 1, {"/m/a.ts"}, {}, "/m/a.ts"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.cancel_after);
    frame.reset();
    doc.NewProject();
    AdderEngine adder_engine(&doc);
    adder_engine.adder.cancel_after = c.cancel_after;
    // Built by hand instead of through Make, so that this case's engine is in place before the
    // frame is created.
    frame = std::make_unique<CMainFrame>(&doc, &setup, 0);
    frame->SetEngine(&adder_engine);
    ASSERT_TRUE(frame->CreateFrame());
    // Despite its name the call returns once the worker is done, so the results can be read right
    // away. In the first case "bad" gets -7, its text goes into errors, and "c.ts" still takes
    // index 1.
    std::vector<SourceError> errors = frame->AddSourcesAsync(c.files);
    EXPECT_EQ(adder_engine.adder.added, c.added);
    std::vector<std::string> in_doc;
    for (const CSrcDocModule& m : doc.Sources()) in_doc.push_back(m.row.name);
    EXPECT_EQ(in_doc, c.added);
    std::vector<std::string> failed;
    for (const SourceError& e : errors) {
      failed.push_back(e.first);
      EXPECT_EQ(e.second, "The stream is damaged.");
    }
    EXPECT_EQ(failed, c.failed);
    // The folder memory follows the last file that was added: after the cancel it is "a.ts",
    // although three were asked for.
    EXPECT_STREQ(setup.last_source, c.last.c_str());
    EXPECT_EQ(frame->StatusText(2), platform::Format("Sources: %d", int(c.added.size())));
    // The engine is local to the loop, so the frame that points to it has to go first.
    frame.reset();
  }
}

TEST_F(AppMainFrameTest, AddSourceCommandListsTheFailuresAtTheEnd) {
  AdderEngine adder_engine(&doc);
  // Make installs the fixture's engine; this puts the one with an adder in its place before any
  // command runs.
  Make().SetEngine(&adder_engine);
  tv3test::WriteFile(tmp.File("good.ts"), "x", 1);
  tv3test::WriteFile(tmp.File("bad.ts"), "x", 1);
  std::vector<win::FileDialogRequest> requests;
  win::SetFileDialogAnswer([&](const win::FileDialogRequest& r) {
    requests.push_back(r);
    return std::vector<std::string>{tmp.File("good.ts"), tmp.File("bad.ts")};
  });
  frame->SendMessage(win::WM_COMMAND, ID_ADD_SOURCE, 0);
  ASSERT_EQ(requests.size(), 1u);
  EXPECT_TRUE(requests[0].multi);
  // An entry for all files comes first, then one pair of label and pattern for each type the
  // engine names.
  EXPECT_EQ(requests[0].filter, "All Files |*|*.ts|*.ts|*.mpg|*.mpg");
  EXPECT_EQ(adder_engine.adder.added, (std::vector<std::string>{tmp.File("good.ts")}));
  ASSERT_FALSE(boxes.empty());
  // Each failure takes two lines, the path and then the engine's text.
  EXPECT_EQ(boxes.back(), tmp.File("bad.ts") + "\nThe stream is damaged.\n");
  // The next dialog starts at the last file added; with the error list put in, the failures
  // go to it instead of a box.
  requests.clear();
  std::vector<SourceError> listed;
  SetSourceErrorsRunner([&](CMainFrame* f, const std::vector<SourceError>& errors) {
    EXPECT_EQ(f, frame.get());
    listed = errors;
  });
  const size_t boxes_before = boxes.size();
  frame->SendMessage(win::WM_COMMAND, ID_ADD_SOURCE, 0);
  // Cleared at once, since the runner writes into a local of this test.
  SetSourceErrorsRunner(nullptr);
  ASSERT_EQ(requests.size(), 1u);
  EXPECT_EQ(requests[0].initial, tmp.File("good.ts"));
  EXPECT_EQ(boxes.size(), boxes_before);
  EXPECT_EQ(listed, (std::vector<SourceError>{{tmp.File("bad.ts"), "The stream is damaged."}}));
  // The engine is a local and would be gone by the time TearDown destroys the frame.
  frame.reset();
}

TEST_F(AppMainFrameTest, AboutBoxShowsTheVersionAndClosesOnOk) {
  EXPECT_EQ(CAboutDlg::VersionLine(), "Version 03.05.91.00");
  CMainFrame& f = Make();
  CAboutDlg about(&f);
  // A timer on the frame presses OK once the box is up, from inside its modal loop.
  static CAboutDlg* s_about;
  // Static, because the timer takes a plain function and its lambda can capture nothing.
  static std::string s_text;
  s_about = &about;
  s_text.clear();
  win::SetTimer(f.m_hWnd, 77, 5, [](win::HWND, win::UINT, win::UINT_PTR, win::DWORD) {
    // The timer may fire before the box has a window; it then does nothing and tries again on the
    // next tick.
    if (!s_about->m_hWnd) return;
    s_text = s_about->GetDlgItemText(CAboutDlg::IDC_TEXT);
    // Posted, so the callback returns before the box begins to close.
    s_about->PostMessage(win::WM_COMMAND, win::MAKEWPARAM(win::IDOK, win::BN_CLICKED), 0);
  });
  EXPECT_EQ(about.DoModal(), win::IDOK);
  win::KillTimer(f.m_hWnd, 77);
  EXPECT_NE(s_text.find("FFmpeg"), std::string::npos);
}

TEST_F(AppMainFrameTest, ToolViewButtonsFollowTheJobAndTheConversion) {
  CMainFrame& f = Make();
  CToolView& tv = f.ToolView();
  auto enabled = [&tv](win::UINT id) { return bool(tv.GetDlgItem(int(id))->IsWindowEnabled()); };
  EXPECT_TRUE(enabled(CToolView::IDC_SOURCES));
  EXPECT_FALSE(enabled(CToolView::IDC_CONVERT));  // nothing to convert yet
  // The stub adds a source and a target, which is what turns the convert button on.
  ASSERT_TRUE(f.OpenProject("/p/news.TVP", TRUE));
  EXPECT_TRUE(enabled(CToolView::IDC_CONVERT));
  // A click on a page button reaches the frame as its page command.
  f.ShowWindow(win::SW_SHOW);
  win::PumpMessages();
  win::input::ClickWindow(tv.GetDlgItem(CToolView::IDC_TARGETS)->m_hWnd);
  win::PumpMessages();
  EXPECT_EQ(f.CurrentPage(), win::UINT(ID_PAGE_TARGETS));

  f.SetConverting(true);
  EXPECT_FALSE(enabled(CToolView::IDC_SOURCES));
  EXPECT_FALSE(enabled(CToolView::IDC_TARGETS));
  EXPECT_FALSE(f.CommandsEnabled());
  // Project commands wait for the conversion's end.
  dialogs.clear();
  f.SendMessage(win::WM_COMMAND, ID_FILE_OPEN_PROJECT, 0);
  f.SendMessage(win::WM_COMMAND, ID_FILE_CLOSE_PROJECT, 0);
  EXPECT_TRUE(dialogs.empty());
  // The source is still there, so the close command was ignored as well and not merely carried out
  // without a dialog.
  EXPECT_EQ(doc.Sources().size(), 1u);
  f.SetConverting(false);
  EXPECT_TRUE(enabled(CToolView::IDC_SOURCES));
  EXPECT_TRUE(f.CommandsEnabled());
  // box_answer is still no, so a save question would not stop the command, and the file dialog
  // comes up once.
  f.SendMessage(win::WM_COMMAND, ID_FILE_OPEN_PROJECT, 0);
  EXPECT_EQ(dialogs.size(), 1u);
}

TEST_F(AppMainFrameTest, QuestionBeforeTheProgramCloses) {
  struct Case {
    uint32_t flags;
    int ask_setting;
    int answer;
    std::vector<std::string> dialog;
    bool asked, closes;
  };
  // The rows that must not ask are answered with cancel on purpose: a box shown by mistake would
  // be recorded and would also keep the window open, failing both checks.
  const Case cases[] = {
      {0, 1, win::IDNO, {}, true, true},
      {0, 1, win::IDCANCEL, {}, true, false},
      {0, 1, win::IDYES, {}, true, false},  // the file dialog was cancelled
      {0, 1, win::IDYES, {"keep.TVP"}, true, true},
      {0, 0, win::IDCANCEL, {}, false, true},          // the settings say: never ask
      {AF_NOUSER, 1, win::IDCANCEL, {}, false, true},  // nobody to ask
      {AF_QUEUE, 1, win::IDCANCEL, {}, false, true},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(testing::Message() << c.flags << " " << c.answer);
    frame.reset();
    doc.NewProject();
    // Set before the frame is made, and again in each row, because setup is shared by all of them.
    setup.ask_save_on_exit = c.ask_setting;
    Make(c.flags);
    ASSERT_TRUE(frame->OpenProject("/p/news.TVP", TRUE));
    boxes.clear();
    box_answer = c.answer;
    dialog_answer.clear();
    for (const std::string& name : c.dialog) dialog_answer.push_back(tmp.File(name));
    frame->SendMessage(win::WM_CLOSE, 0, 0);
    EXPECT_EQ(!boxes.empty(), c.asked);
    if (c.asked) {
      EXPECT_EQ(boxes[0], "Do you want to save this project?");
    }
    // The handle becomes null when the window is destroyed, so this tells a real close from one
    // that was called off. With yes and "keep.TVP" the project is saved and the window goes; with
    // yes and no file it stays.
    EXPECT_EQ(frame->m_hWnd == nullptr, c.closes);
  }
}

}  // namespace
}  // namespace tv3app
