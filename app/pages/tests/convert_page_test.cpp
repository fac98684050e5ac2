// The conversion page's file commands, its menus and its power-off box, over a stand-in
// engine: what is launched (as an argument vector), what is refused and with which text.
#include <gtest/gtest.h>

#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>

#include "fakes.h"
#include "stub_job_manager.h"
#include "tv3app/command_line.h"
#include "tv3app/conversion_control.h"
#include "tv3app/frame_logic.h"
#include "tv3app/message_output.h"
#include "tv3app/strings.h"
#include "tv3pages/main_pages.h"
#include "win/backend.h"
#include "win/controls.h"
#include "win/dialogs.h"
#include "win/gdi.h"
#include "win/window.h"

using namespace win;
using namespace tv3pages;
using namespace tv3pages::testing;
namespace fs = std::filesystem;

namespace {

// The engine accepts the calls with 0 and does nothing more. It reports no progress and no end by
// itself, so a test has to deliver those through the control's OnNotify.
struct StandInEngine : tv3app::ConversionEngine {
  int start_status = 0;
  int StartConversion(bool) override { return start_status; }
  int StopConversion(int) override { return 0; }
  int PauseConversion() override { return 0; }
  int ResumeConversion() override { return 0; }
  int64_t GetJobLength() override { return 27000000; }
  bool GetErrorInfo(int, VNTErrorInfo*) override { return false; }
};

// Records where each target's picture is pointed; the job has two targets.
struct PreviewJob : tv3farm::testing::StubJobManager {
  // Plain bytes whose addresses serve as two distinct module pointers. No module object lives
  // there, so the pointers may be compared but not looked through.
  alignas(8) char targets[2][8] = {};
  CVNTDstModule* Target(int i) { return reinterpret_cast<CVNTDstModule*>(targets[i]); }
  std::vector<std::pair<CVNTDstModule*, HWND>> calls;
  int GetTargetCount() override { return 2; }
  CVNTDstModule* GetTarget(int i) override { return i >= 0 && i < 2 ? Target(i) : nullptr; }
  // Keeps target and window in call order, so a test can check which targets were touched as well
  // as where they were pointed.
  int SetTargetPreviewWindow(CVNTDstModule* t, HWND w, BOOL) override {
    calls.emplace_back(t, w);
    return 0;
  }
};

// A page over a conversion whose boxes go to a log file instead of the screen.
class ConvertPage : public ::testing::Test {
 protected:
  void SetUp() override {
    // The process id and the test's name keep runs that go on at the same time out of each other's
    // files.
    dir_ = fs::path(::testing::TempDir()) /
           ("tv3pages_convert_" + std::to_string(::getpid()) + "_" +
            ::testing::UnitTest::GetInstance()->current_test_info()->name());
    // A process id can come round again, so leftovers of an earlier run are removed first.
    fs::remove_all(dir_);
    fs::create_directories(dir_);
    // The flags and the log file belong to the whole process. They are kept here and put back in
    // TearDown, or later tests would run without a user.
    saved_flags_ = tv3app::Messages().flags;
    saved_log_ = tv3app::Messages().LogFile();
    tv3app::Messages().flags = tv3app::AF_NOUSER | tv3app::AF_LOG;
    tv3app::Messages().SetLogFile((dir_ / "log.txt").string());
    // The arguments are recorded before the result is given, so a launch that fails is counted as
    // well.
    Services().start_program = [this](const std::vector<std::string>& argv) {
      started.push_back(argv);
      return launch_ok;
    };
    Services().show_text = [this](const std::string& t) { shown.push_back(t); };
  }
  // The page goes first, while the control, the job and the parent window it uses are still there.
  // A test may have closed it already, hence the check.
  void TearDown() override {
    if (page_) page_->DestroyWindow();
    page_.reset();
    // The answer is set for the whole process and its function captures variables of the test, so
    // it must not stay behind.
    SetPopupMenuAnswer(nullptr);
    tv3app::Messages().flags = saved_flags_;
    tv3app::Messages().SetLogFile(saved_log_);
    fs::remove_all(dir_);
  }
  // Flags are added to those already set and not put in their place. A test that needs a flag off
  // has to assign the flags itself before this call.
  void Open(uint32_t flags = 0) {
    tv3app::Messages().flags |= flags;
    // Opening again replaces the control, and a page holds a plain pointer to it. The old page
    // must therefore be destroyed before a second Open.
    control_ = std::make_unique<tv3app::ConversionControl>(engine_, tv3app::Messages(), events);
    control_->Initialise();
    PageContext ctx;
    ctx.conversion = control_.get();
    ctx.jm = &job_;
    page_ = std::make_unique<CMainConvert>(ctx, &parent_);
    ASSERT_TRUE(page_->CreatePage(&parent_));
  }
  // An output file the engine lists; complete rows are written to the end.
  void AddOutput(const std::string& path, bool complete, CVNTDstModule* target = nullptr) {
    // The item starts as zeros and the copy below leaves out the last byte of the path, so a name
    // that is too long is cut and still ends properly.
    VNTConvertItem item{};
    item.target = target;
    std::strncpy(item.path, path.c_str(), sizeof(item.path) - 1);
    item.width = 320;
    item.height = 240;
    item.frames = 1;
    // 1 stands for a finished file and 0 for one still being written. The buttons, menus and
    // preview are tested against this difference.
    item.state = complete ? 1 : 0;
    // The item is a local variable, so its address is good for the length of this call and no
    // longer.
    control_->OnNotify(tv3app::VNT_MSG_CONVERTLIST_ADDED, reinterpret_cast<intptr_t>(&item), 0);
    // The page is told to read the list now instead of waiting for an update of its own.
    page_->Refresh();
    // The log then holds only the boxes' texts.
    fs::remove(dir_ / "log.txt");
  }
  // The stream is a temporary that closes at the end of its statement, so the file is complete on
  // disk before the path is returned. Its four bytes are the size the properties test expects.
  std::string Written(const std::string& name) {
    const std::string p = (dir_ / name).string();
    std::ofstream(p) << "data";
    return p;
  }
  // A log that was not written reads as an empty string, the same as one without text, so a test
  // can compare with "" to mean that no box came up.
  std::string Log() {
    std::ifstream in(dir_ / "log.txt");
    return std::string(std::istreambuf_iterator<char>(in), {});
  }
  bool Enabled(int id) { return page_->GetDlgItem(id)->IsWindowEnabled(); }
  // Sends the bare command, as a menu would. It does not pass through the button, so it reaches
  // the page even when the button is disabled.
  void Command(UINT id) { page_->SendMessage(WM_COMMAND, id, 0); }
  // A point in screen coordinates, which the context menu message takes. It is just inside the
  // list's corner and so on the first row.
  POINT OverList() {
    RECT r{};
    page_->outputs.GetWindowRect(&r);
    return POINT{r.left + 5, r.top + 3};
  }

  // Members are destroyed from the last to the first, so the control goes before the engine and
  // the events it was built over.
  QuietServices services_;
  Page parent_{500, 400};
  StandInEngine engine_;
  PreviewJob job_;
  tv3app::ConversionEvents events;
  std::unique_ptr<tv3app::ConversionControl> control_;
  std::unique_ptr<CMainConvert> page_;
  fs::path dir_;
  uint32_t saved_flags_ = 0;
  std::string saved_log_;
  std::vector<std::vector<std::string>> started;
  std::vector<std::string> shown;
  // What the replaced start_program reports; false plays a system without an opener.
  bool launch_ok = true;
};

TEST_F(ConvertPage, PlayAndOpenFolderStartTheOpenerOnTheFileOrItsFolder) {
  Open();
  // Without a row there is nothing to play, and both buttons start disabled.
  EXPECT_FALSE(Enabled(CMainConvert::IDC_PLAY));
  EXPECT_FALSE(Enabled(CMainConvert::IDC_OPEN_FOLDER));
  // A name a shell would read as two commands is handed over as one argument.
  const std::string file = Written("a; rm -rf x $(y).mp3");
  AddOutput(file, true);
  ASSERT_TRUE(Enabled(CMainConvert::IDC_PLAY));
  ASSERT_TRUE(Enabled(CMainConvert::IDC_OPEN_FOLDER));
  Command(CMainConvert::IDC_PLAY);
  Command(CMainConvert::IDC_OPEN_FOLDER);
  // Double click on the row plays it too.
  page_->SendMessage(WM_COMMAND, MAKEWPARAM(CMainConvert::IDC_OUTPUTS, LBN_DBLCLK),
                     LPARAM(page_->outputs.m_hWnd));
  // Play and the double click hand over the file, the folder command its directory. In each of
  // them the path is one whole argument, with spaces and signs left as they are.
  const std::vector<std::vector<std::string>> expected = {
      {"xdg-open", file}, {"xdg-open", dir_.string()}, {"xdg-open", file}};
  EXPECT_EQ(started, expected);
  EXPECT_EQ(Log(), "");
}

TEST_F(ConvertPage, FileCommandsRefuseWithTheProgramsTexts) {
  // The number of launches counts attempts: a missing file is noticed before the opener is tried,
  // so 0, while a missing opener is noticed by trying, so 1.
  const struct {
    const char* what;
    bool complete, exists, launch_ok;
    UINT command;
    int launches;
    uint32_t text;  // 0: no box
  } cases[] = {
      {"play, file gone", true, false, true, CMainConvert::IDC_PLAY, 0,
       tv3app::IDS_TARGET_FILE_FAILED},
      {"play, no opener", true, true, false, CMainConvert::IDC_PLAY, 1,
       tv3app::IDS_CANNOT_START_APP},
      {"folder, no opener", true, true, false, CMainConvert::IDC_OPEN_FOLDER, 1,
       tv3app::IDS_OPEN_FOLDER_FAILED},
      {"properties, file gone", true, false, true, CMainConvert::ID_FILE_PROPERTIES, 0,
       tv3app::IDS_TARGET_FILE_FAILED},
      // A file still being written is not played, shown or opened.
      {"play, in progress", false, true, true, CMainConvert::IDC_PLAY, 0, 0},
      {"folder, in progress", false, true, true, CMainConvert::IDC_OPEN_FOLDER, 0, 0},
      {"properties, in progress", false, true, true, CMainConvert::ID_FILE_PROPERTIES, 0, 0},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    Open();
    started.clear();
    shown.clear();
    fs::remove(dir_ / "log.txt");
    launch_ok = c.launch_ok;
    // The file gone.mp3 is listed but never written, which gives a finished row without its file.
    const std::string file = c.exists ? Written("out.mp3") : (dir_ / "gone.mp3").string();
    AddOutput(file, c.complete);
    // The button follows the row's state and not the disk. For a file that is gone it stays
    // enabled, and the refusal comes when the command runs.
    EXPECT_EQ(Enabled(CMainConvert::IDC_PLAY), c.complete);
    // Sent past the disabled button, so for a file in progress the command's own handling has to
    // turn it down.
    Command(c.command);
    EXPECT_EQ(int(started.size()), c.launches);
    EXPECT_TRUE(shown.empty());
    const std::string log = Log();
    if (c.text)
      EXPECT_NE(log.find(tv3app::LoadText(c.text)), std::string::npos) << log;
    else
      EXPECT_EQ(log, "");
    // Closed before the next round, whose Open replaces the control this page points to.
    page_->DestroyWindow();
    page_.reset();
    fs::remove(file);
  }
}

TEST_F(ConvertPage, PropertiesTellTheFilesNameFolderAndSizeWithoutAFileManager) {
  // No session bus here, so no file manager to ask: the page tells the facts itself.
  const char* bus = getenv("DBUS_SESSION_BUS_ADDRESS");
  // The value is copied because setenv may change the memory that getenv returned. Afterwards the
  // old pointer serves only to tell whether the variable was set.
  const std::string old_bus = bus ? bus : "";
  setenv("DBUS_SESSION_BUS_ADDRESS", "unix:path=/nonexistent/bus", 1);
  Open();
  const std::string file = Written("clip.mp3");
  AddOutput(file, true);
  Command(CMainConvert::ID_FILE_PROPERTIES);
  ASSERT_EQ(shown.size(), 1u);
  EXPECT_NE(shown[0].find("Name: clip.mp3"), std::string::npos) << shown[0];
  EXPECT_NE(shown[0].find("Folder: " + dir_.string()), std::string::npos) << shown[0];
  // Written stores the text "data", hence 4 bytes; the 320x240 checked next comes from the item
  // made in AddOutput and not from the file.
  EXPECT_NE(shown[0].find("Size: 4 bytes"), std::string::npos) << shown[0];
  EXPECT_NE(shown[0].find("Format: 320x240"), std::string::npos) << shown[0];
  EXPECT_TRUE(started.empty());
  // A variable that was not set before is removed again, since an empty one would not be the same
  // thing.
  if (bus)
    setenv("DBUS_SESSION_BUS_ADDRESS", old_bus.c_str(), 1);
  else
    unsetenv("DBUS_SESSION_BUS_ADDRESS");
}

TEST_F(ConvertPage, ContextMenuOffersTheRowsCommandsOrTheConversionsGreyedLikeTheButtons) {
  Open();
  const std::string done = Written("done.mp3");
  AddOutput(done, true);
  AddOutput((dir_ / "busy.mp3").string(), false);
  struct Seen {
    std::vector<UINT> ids;
    std::vector<bool> grey;
  };
  // Opens the menu at a screen point and returns what it offered. The function set here runs in
  // place of the user: it notes the entries and returns the chosen id, with 0 for no choice.
  auto menu_at = [&](HWND over, POINT pt, UINT answer) {
    Seen seen;
    SetPopupMenuAnswer([&](HMENU menu) {
      for (int i = 0; i < GetMenuItemCount(menu); ++i) {
        const UINT id = GetMenuItemID(menu, i);
        // Separators have the id 0 and submenus answer -1, so neither is noted as a command.
        if (id == 0 || id == UINT(-1)) continue;
        seen.ids.push_back(id);
        seen.grey.push_back((GetMenuState(menu, id, MF_BYCOMMAND) & MF_GRAYED) != 0);
      }
      return answer;
    });
    page_->SendMessage(WM_CONTEXTMENU, WPARAM(over), MAKELPARAM(unsigned(pt.x), unsigned(pt.y)));
    return seen;
  };
  const std::vector<UINT> row_ids = {CMainConvert::IDC_PLAY, CMainConvert::IDC_OPEN_FOLDER,
                                     CMainConvert::ID_FILE_PROPERTIES,
                                     CMainConvert::ID_CONTEXT_HELP};
  // The first row (written) is under the pointer: it is selected and its commands offered;
  // Play chosen from the menu plays it.
  page_->outputs.SetCurSel(1);
  // The selection was put on row 1 beforehand, so finding it on row 0 afterwards shows that the
  // right click itself moved it.
  Seen s = menu_at(page_->outputs.m_hWnd, OverList(), CMainConvert::IDC_PLAY);
  EXPECT_EQ(s.ids, row_ids);
  EXPECT_EQ(s.grey, (std::vector<bool>{false, false, false, false}));
  EXPECT_EQ(page_->outputs.GetCurSel(), 0);
  ASSERT_EQ(started.size(), 1u);
  EXPECT_EQ(started[0].back(), done);
  // A row still being written: the three are greyed, nothing runs.
  POINT second = OverList();
  // One row height further down is the second row, whose file is still being written.
  second.y += int(win::SendMessage(page_->outputs.m_hWnd, LB_GETITEMHEIGHT, 0, 0));
  s = menu_at(page_->outputs.m_hWnd, second, 0);
  EXPECT_EQ(page_->outputs.GetCurSel(), 1);
  EXPECT_EQ(s.grey, (std::vector<bool>{true, true, true, false}));
  // Elsewhere on the page: Start and Stop as the buttons are.
  RECT r{};
  page_->GetDlgItem(CMainConvert::IDC_CONVERT)->GetWindowRect(&r);
  // The point lies over the Start button but the window named is the page, so the conversion's
  // menu is expected.
  s = menu_at(page_->m_hWnd, POINT{r.left + 2, r.top + 2}, 0);
  EXPECT_EQ(s.ids, (std::vector<UINT>{CMainConvert::IDC_CONVERT, CMainConvert::IDC_STOP,
                                      CMainConvert::ID_CONTEXT_HELP}));
  EXPECT_EQ(s.grey, (std::vector<bool>{false, true, false}));
  Command(CMainConvert::IDC_CONVERT);
  ASSERT_TRUE(control_->Converting());
  // Once converting, the two entries swap: Start is grey and Stop is offered. Choosing Stop must
  // really end the conversion, as the check below shows.
  s = menu_at(page_->m_hWnd, POINT{r.left + 2, r.top + 2}, CMainConvert::IDC_STOP);
  EXPECT_EQ(s.grey, (std::vector<bool>{true, false, false}));
  EXPECT_FALSE(control_->Converting());
}

TEST_F(ConvertPage, PreviewBoxPointsTheWrittenTargetsPictureAtTheArea) {
  // The remembered choice is shared by all pages and outlives them, so it is set before the first
  // page opens and again at the end.
  CMainConvert::RememberedPreview() = false;
  Open();
  const HWND area = page_->GetDlgItem(CMainConvert::IDC_PICTURE)->m_hWnd;
  using Calls = std::vector<std::pair<CVNTDstModule*, HWND>>;
  // Setting the check mark from code sends no notification, so the command a click would send
  // follows by hand.
  auto tick = [&](bool on) {
    page_->CheckDlgButton(CMainConvert::IDC_PREVIEW, on ? BST_CHECKED : BST_UNCHECKED);
    Command(CMainConvert::IDC_PREVIEW);
  };
  // No row being written: every target of the job follows the box.
  tick(true);
  EXPECT_EQ(job_.calls, (Calls{{job_.Target(0), area}, {job_.Target(1), area}}));
  EXPECT_TRUE(CMainConvert::RememberedPreview());
  tick(false);
  // Unticking may have made calls of its own; they are dropped so that the checks below see only
  // what comes next.
  job_.calls.clear();
  // Box off: a file being written shows nothing; ticked, its target and only it is shown.
  AddOutput((dir_ / "a.mpg").string(), false, job_.Target(0));
  EXPECT_TRUE(job_.calls.empty());
  tick(true);
  EXPECT_EQ(job_.calls, (Calls{{job_.Target(0), area}}));
  job_.calls.clear();
  // A new file while ticked shows at once; a file already written shows nothing.
  AddOutput((dir_ / "b.mpg").string(), false, job_.Target(1));
  AddOutput(Written("c.mpg"), true, job_.Target(0));
  // Three files are listed by now, but only the second came in unfinished while the box was
  // ticked, so a single call is expected.
  EXPECT_EQ(job_.calls, (Calls{{job_.Target(1), area}}));
  job_.calls.clear();
  // Choosing a row being written shows its target.
  page_->outputs.SetCurSel(0);
  // Selecting a row from code does not notify the parent either, so the list's message is sent as
  // a user's choice would cause it.
  page_->SendMessage(WM_COMMAND, MAKEWPARAM(CMainConvert::IDC_OUTPUTS, LBN_SELCHANGE),
                     LPARAM(page_->outputs.m_hWnd));
  EXPECT_EQ(job_.calls, (Calls{{job_.Target(0), area}}));
  job_.calls.clear();
  tick(false);
  // A null window takes the picture away, and just from the target being shown; target 1 gets no
  // call.
  EXPECT_EQ(job_.calls, (Calls{{job_.Target(0), nullptr}}));
  EXPECT_FALSE(CMainConvert::RememberedPreview());

  // The next page starts with the remembered choice, except without a user.
  const struct {
    bool remembered;
    uint32_t flags;
    bool ticked;
  } starts[] = {{true, 0, true}, {true, tv3app::AF_NOUSER, false}, {false, 0, false}};
  for (const auto& c : starts) {
    page_->DestroyWindow();
    page_.reset();
    CMainConvert::RememberedPreview() = c.remembered;
    // Assigned outright because Open can only add flags, and the one SetUp put in, for running
    // without a user, would keep the box unticked.
    tv3app::Messages().flags = c.flags;
    job_.calls.clear();
    Open();
    EXPECT_EQ(page_->IsDlgButtonChecked(CMainConvert::IDC_PREVIEW) == BST_CHECKED, c.ticked)
        << c.remembered << " " << c.flags;
    // The new control has an empty list, so a box that starts ticked points both targets of the
    // job at the area, which makes 2 calls.
    EXPECT_EQ(job_.calls.size(), c.ticked ? 2u : 0u);
  }
  CMainConvert::RememberedPreview() = false;
}

TEST_F(ConvertPage, TitleAndPreviewAreaTakeTheirColours) {
  COLORREF table[3] = {0, RGB(1, 2, 3), RGB(200, 100, 50)};
  // The table is captured by reference, so changing an entry later changes what the service
  // answers. Other indexes give 0.
  Services().color = [&](int i) { return i >= 1 && i <= 2 ? table[i] : COLORREF(0); };
  Open();
  HDC dc = GetDC(page_->m_hWnd);
  // Asks the page to colour one control and then reads back the background colour it left in the
  // device context. The brush must not be null, or the default colours would be used.
  auto ground = [&](int id) {
    const HWND control = page_->GetDlgItem(id)->m_hWnd;
    const LRESULT brush = page_->SendMessage(WM_CTLCOLORSTATIC, WPARAM(dc), LPARAM(control));
    EXPECT_NE(brush, 0) << id;
    return GetBkColor(dc);
  };
  EXPECT_EQ(ground(CMainConvert::IDC_PICTURE), COLORREF(RGB(64, 64, 65)));
  EXPECT_EQ(ground(CMainConvert::IDC_TITLE), table[2]);
  // Changed colours are taken up after the view's hint.
  table[2] = RGB(9, 9, 9);
  // The page is told of the change by the hint; the title must then show the new entry 2 of the
  // table.
  page_->OnDocumentUpdate(tv3app::HINT_COLORS, nullptr);
  EXPECT_EQ(ground(CMainConvert::IDC_TITLE), table[2]);
  ReleaseDC(page_->m_hWnd, dc);
}

TEST_F(ConvertPage, PowerOffBoxPowersOffOnlyAfterANormalEnd) {
  int power_offs = 0;
  // Counts instead of powering off, and is set before Open hands the events to the control.
  events.power_off = [&] { ++power_offs; };
  // An end of 0 means that the user stops the conversion; other values are the engine's message
  // that ends it. Of the ticked cases, only the finished one may power off.
  const struct {
    const char* what;
    uint32_t flags;
    bool tick;  // the user ticks the box
    uint32_t end;
    int power_offs;
  } cases[] = {
      {"ticked, finished", 0, true, tv3app::VNT_MSG_CNV_FINISHED, 1},
      {"\"/Shutdown\", finished", tv3app::AF_SHUTDOWN, false, tv3app::VNT_MSG_CNV_FINISHED, 1},
      {"ticked, stopped", 0, true, 0, 0},
      {"ticked, error", 0, true, tv3app::VNT_MSG_CNV_STOPWITHERROR, 0},
      {"not ticked, finished", 0, false, tv3app::VNT_MSG_CNV_FINISHED, 0},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    power_offs = 0;
    // Open adds to the flags, so without this reset the shutdown flag of the second case would
    // still be set in the cases after it.
    tv3app::Messages().flags = tv3app::AF_NOUSER | tv3app::AF_LOG;
    Open(c.flags);
    // The flag alone ticks the box when the page opens, so the second case needs no click.
    EXPECT_EQ(page_->IsDlgButtonChecked(CMainConvert::IDC_POWER_OFF) == BST_CHECKED,
              (c.flags & tv3app::AF_SHUTDOWN) != 0);
    if (c.tick) {
      page_->CheckDlgButton(CMainConvert::IDC_POWER_OFF, BST_CHECKED);
      Command(CMainConvert::IDC_POWER_OFF);
    }
    Command(CMainConvert::IDC_CONVERT);
    ASSERT_TRUE(control_->Converting());
    // The two ways a conversion ends take different paths: the engine's message comes through the
    // control, the user's stop through the page.
    if (c.end)
      control_->OnNotify(c.end, 0x20001, 0);
    else
      Command(CMainConvert::IDC_STOP);
    EXPECT_FALSE(control_->Converting());
    EXPECT_EQ(power_offs, c.power_offs);
    page_->DestroyWindow();
    page_.reset();
  }
}

}  // namespace
