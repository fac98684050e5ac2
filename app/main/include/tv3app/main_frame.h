// The main frame: the program's only top-level window. It holds the menus, the status bar,
// the splitter with the tool view and the main view, the project commands (open, save, save
// as, close, recent projects, autosave), dropped projects, and it receives the engine's
// notifications.
#pragma once

#include <atomic>
#include <cstdint>
#include <functional>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "tv3app/add_sources.h"
#include "tv3app/app_setup.h"
#include "tv3app/document.h"
#include "tv3app/splash.h"
#include "tv3app/tool_view_logic.h"
#include "win/dialogs.h"
#include "win/mfc.h"

namespace tv3app {

// Menu commands of the frame.
enum : win::UINT {
  ID_FILE_OPEN_PROJECT = 32777,
  ID_FILE_SAVE_PROJECT = 32778,
  ID_FILE_CLOSE_PROJECT = 32779,
  ID_FILE_SAVE_PROJECT_AS = 32783,
  ID_FILE_RECOVER_AUTOSAVE = 32799,
  ID_CREATE_DROPLET = 32798,
  ID_KERNEL_OPTIONS = 32782,
  ID_APP_ABOUT = 57664,
  ID_STOP_CONVERSION = 1552,
  ID_CONTEXT_HELP = 1887,
  ID_ADD_SOURCE = 57601,
  ID_ADD_TARGET = 1558,
  ID_REPAINT = 1015,
  ID_STATUS_BAR = 59393,
  ID_INDICATOR_LENGTH = 61269,
  ID_INDICATOR_SOURCES = 61267,
  ID_INDICATOR_TARGETS = 61268,
};

// What the frame asks of the engine's job. The program binds it to the job manager.
class FrameEngine {
 public:
  virtual ~FrameEngine() = default;
  virtual int OpenProject(const std::string& path) = 0;
  virtual int SaveProject(const std::string& path) = 0;
  // The status completed with warnings only (the project still opened).
  virtual bool OnlyWarnings(int status) = 0;
  virtual bool StitchSources() = 0;
  virtual bool CanQueueJobs() { return false; }
  virtual bool DropBoxSubmitBlocked() { return false; }
  // The calls the add-source worker makes; null: sources cannot be added.
  virtual SourceAdder* Adder() { return nullptr; }
  virtual std::vector<std::string> SourceFileTypes() { return {}; }
  // Mirrors the engine's source at index in the document.
  virtual bool AddDocumentSource(CVantiroDoc* doc, int index) {
    (void)doc, (void)index;
    return false;
  }
};

// The modal dialog over the add-source worker: the file counter, the current file, the
// engine's progress, and Cancel. The worker's posted commands drive it; it closes on the last.
class CLoadSourceProgress : public win::mfc::CDialog {
 public:
  enum : win::UINT { IDC_COUNTER = 1001, IDC_CURRENT = 1002, IDC_PROGRESS = 1003 };
  CLoadSourceProgress(win::mfc::CWnd* parent, AddSourceState* state,
                      std::function<void(int)> source_added);
  win::BOOL OnInitDialog() override;
  void OnCancel() override;
  void OnDestroy() override;
  win::BOOL OnCommand(win::WPARAM wParam, win::LPARAM lParam) override;
  win::LRESULT WindowProc(win::UINT msg, win::WPARAM wParam, win::LPARAM lParam) override;
  // Set before the ready flag: where the worker posts.
  std::atomic<win::HWND> window{nullptr};

 private:
  win::DialogTemplate template_;
  AddSourceState* state_;
  std::function<void(int)> source_added_;
};

// The companion tools of the render farm the tool view starts: "<DestDir>/<name>" from the
// Common key ("c:" without it); empty when the path would not fit in 260 characters.
std::string FarmToolPath(const char* file_name);
// The user's state folder for the program: "$XDG_STATE_HOME/transvue3", else
// "~/.local/state/transvue3"; empty when neither names an absolute folder.
std::string AutosaveFolder();
inline constexpr const char* kFarmMonitorTool = "TXQGUITV3.exe";
inline constexpr const char* kFarmWatchFolderTool = "TXQWFGUITV3.exe";

class CToolView;
// A tool view button: its face is drawn by the view.
class CToolButton : public win::mfc::CButton {
 public:
  CToolView* view = nullptr;
  void DrawItem(win::DRAWITEMSTRUCT* dis) override;
};

// The column of the page buttons (Sources, Targets, Conversion) the tool view shows when the
// program gives it one: a control that tells its parent of a pressed button with WM_NOTIFY,
// code 0 and the button's index.
class PageButtonBar {
 public:
  virtual ~PageButtonBar() = default;
  virtual win::mfc::CWnd* Window() = 0;
  virtual void Select(int index) = 0;
  virtual void Enable(int index, bool on) = 0;
  // The button's picture: a strip of four equal frames (mask, selected, normal, disabled).
  virtual void SetImage(int index, win::HBITMAP strip) = 0;
  // The column's height once laid out.
  virtual int Height() const = 0;
};
// Makes the bar as a child of the view with the id and one button per "\n"-separated caption,
// each named by its command in the window dump; null when it cannot be made.
using PageBarMaker = std::function<std::unique_ptr<PageButtonBar>(
    win::mfc::CWnd* view, win::UINT id, const std::string& captions,
    const std::vector<long>& commands)>;
void SetPageBarMaker(PageBarMaker maker);
// Makes one of the view's small buttons (queue, farm tools, help) as a child of the view: drawn
// from its two pictures (normal, pressed; the button keeps copies), the caption over them, and
// sized to the pictures; null when it cannot be made.
using ToolButtonMaker = std::function<std::unique_ptr<win::mfc::CWnd>(
    win::mfc::CWnd* view, win::UINT id, const std::string& caption, win::HBITMAP normal,
    win::HBITMAP pressed)>;
void SetToolButtonMaker(ToolButtonMaker maker);

// The left pane: the page buttons, the queue button, the two farm tool buttons and the help
// button, kept in step with the job and the conversion, the program's picture and the counts
// of the job. The buttons draw their own faces.
class CToolView : public win::mfc::CView {
 public:
  enum : win::UINT {
    IDC_TARGETS = 1001,
    IDC_SOURCES = 1002,
    IDC_CONVERT = 1004,
    IDC_QUEUE = 1942,
    IDC_FARM_MONITOR = 1944,
    IDC_FARM_WATCH = 1945,
    IDC_HELP = 1886,
    IDC_PICTURE = 1983,
    IDC_PAGE_BAR = 1884,
  };
  // The small buttons' pictures, normal and pressed: the help button's and the others'.
  enum : win::UINT {
    kHelpPicture = 201,
    kHelpPressedPicture = 202,
    kButtonPressedPicture = 218,
    kButtonPicture = 219,
  };
  static constexpr int kButtonCount = 7;
  // The buttons; facts reads the job when the lists or the conversion change.
  void Setup(win::mfc::CWnd* frame, bool plugin_mode, std::function<JobFacts()> facts);
  const ToolViewState& State() const { return state_; }
  void OnDraw(win::mfc::CDC* dc) override;
  void OnSize(win::UINT type, int cx, int cy) override;
  void OnDrawItem(int id, win::DRAWITEMSTRUCT* dis) override;
  void OnUpdate(win::mfc::CView* sender, win::LPARAM hint, void* object) override;
  win::BOOL OnCommand(win::WPARAM wParam, win::LPARAM lParam) override;
  win::BOOL OnNotify(win::WPARAM wParam, win::LPARAM lParam, win::LRESULT* result) override;
  // Where a farm tool is started; replaced by tests.
  void SetToolLauncher(std::function<bool(const std::string&)> launch) {
    launch_ = std::move(launch);
  }
  win::RECT PictureRect() const;

 private:
  void Apply();
  void Layout(int cx, int cy);
  win::mfc::CWnd* frame_ = nullptr;
  std::function<JobFacts()> facts_;
  std::function<bool(const std::string&)> launch_;
  ToolViewState state_;
  CToolButton buttons_[kButtonCount];
  // The small buttons drawn from pictures, in place of the owner-drawn ones when the program
  // gives them.
  std::unique_ptr<win::mfc::CWnd> pictured_[kButtonCount];
  win::mfc::CWnd* Button(int i) {
    return pictured_[i] ? pictured_[i].get() : static_cast<win::mfc::CWnd*>(&buttons_[i]);
  }
  std::unique_ptr<PageButtonBar> bar_;  // in place of the first three buttons when given
  int page_ = 0;                        // the page button shown pressed
  int counts_top_ = 0;                  // where the counts are written, under the buttons
  int CountsTop() const { return counts_top_ ? counts_top_ : 8 + 32 * 3 + 8 + 34 * 3; }
};

// The splash: the program's picture with a changing status line, shown while the frame is
// made and the engine loads. It lives on its own thread.
class CSplashWnd {
 public:
  static constexpr int kWidth = 420, kHeight = 240;
  // Starts the splash thread; the window is centred on the screen.
  void Start();
  // The frame is made: the splash stays about one second more, then goes.
  void CreateDone() { shared_.SetCreateDone(); }
  void SetLoadingText(const char* text) { shared_.SetLoadingText(text); }
  // Waits for the thread.
  void Join();
  ~CSplashWnd() { Join(); }
  // The window while it is up (for tests), and the line it shows.
  win::HWND Window() const { return window_.load(); }
  std::string Line() const;

 private:
  SplashShared shared_;
  std::thread thread_;
  std::atomic<win::HWND> window_{nullptr};
  mutable std::mutex line_lock_;
  std::string line_;
};

class CMainFrame;
class ConversionControl;

// A page of the main view: it fills the view and takes every view hint first.
class ViewPage {
 public:
  virtual ~ViewPage() = default;
  virtual void Resize(int cx, int cy) = 0;
  virtual void Update(int hint, void* object) = 0;
  virtual win::mfc::CWnd* Window() = 0;
  // An engine notification, after the program has handled it.
  virtual void EngineNotice(uint32_t code, win::LPARAM lparam) {
    (void)code;
    (void)lparam;
  }
};
// Makes the page for a page hint (sources, targets), null for none. The pages are built over
// this library: the program puts the maker in.
using PageMaker = std::function<std::unique_ptr<ViewPage>(int hint, win::mfc::CWnd* view,
                                                          CVantiroDoc* doc, CMainFrame* frame)>;
void SetPageMaker(PageMaker maker);
// Runs the options dialog over the frame on the settings record (put in with the pages).
using OptionsRunner = std::function<void(CMainFrame* frame, AppSetup* setup)>;
void SetOptionsRunner(OptionsRunner runner);
// Shows the failures of one adding of files together (the error list, put in with the
// pages); without it one message box lists them.
using SourceErrorsRunner =
    std::function<void(CMainFrame* frame, const std::vector<SourceError>& errors)>;
void SetSourceErrorsRunner(SourceErrorsRunner runner);
// The add-target command's dialog (the target templates); true when targets were chosen.
using AddTargetRunner = std::function<bool(CMainFrame* frame, CVantiroDoc* doc, AppSetup* setup)>;
void SetAddTargetRunner(AddTargetRunner runner);
// Runs the wizard over the frame's job (command 32795): 1000 continues in the full program.
using WizardRunner = std::function<int(CMainFrame* frame, CVantiroDoc* doc, uint32_t flags)>;
void SetWizardRunner(WizardRunner runner);
bool HasWizardRunner();

// The right pane: shows the current page; the pages hand the notifications on.
class CVantiroView : public win::mfc::CView {
 public:
  void OnDraw(win::mfc::CDC* dc) override;
  void OnUpdate(win::mfc::CView* sender, win::LPARAM hint, void* object) override;
  void OnSize(win::UINT type, int cx, int cy) override;
  void OnDestroy() override;
  uint32_t PageTitle() const { return page_title_; }
  ViewPage* Page() const { return page_.get(); }
  CMainFrame* frame = nullptr;

 private:
  uint32_t page_title_ = 0;
  std::unique_ptr<ViewPage> page_;
};

// One row, two columns: the tool view at its fixed width, the main view the rest.
class CSplitter : public win::mfc::CWnd {
 public:
  static constexpr int kToolWidth = 120;
  void SetPanes(win::mfc::CWnd* left, win::mfc::CWnd* right) {
    left_ = left;
    right_ = right;
  }
  void OnSize(win::UINT type, int cx, int cy) override;

 private:
  win::mfc::CWnd* left_ = nullptr;
  win::mfc::CWnd* right_ = nullptr;
};

// The about box: the product picture with the version line under it, and the
// acknowledgements in a read-only text.
class CAboutDlg : public win::mfc::CDialog {
 public:
  enum : win::UINT { IDC_PICTURE = 1560, IDC_TEXT = 1938 };
  static constexpr const char* kVersion = "03.05.91.00";
  explicit CAboutDlg(win::mfc::CWnd* parent);
  win::BOOL OnInitDialog() override;
  void OnPaint() override;
  void OnDrawItem(int id, win::DRAWITEMSTRUCT* dis) override;
  static std::string VersionLine();

 private:
  win::DialogTemplate template_;
};

class CMainFrame : public win::mfc::CFrameWnd {
 public:
  // engine may be null until the engine loaded; setup and doc outlive the frame.
  CMainFrame(CVantiroDoc* doc, AppSetup* setup, uint32_t flags);
  AppSetup* Setup() const { return setup_; }
  ~CMainFrame() override;

  // Without a user (or without a display) no splash is shown.
  win::BOOL CreateFrame(bool splash = false);
  // The engine is loaded (or not): ends the splash.
  void SetCreateDone();
  CSplashWnd& Splash() { return splash_; }
  // The job the engine holds shown in the document (sources given on the command line).
  void ShowJob();
  // Ctrl+E, Ctrl+O, Ctrl+R, Ctrl+T on a key press of any window of the frame; true when it
  // posted the command.
  bool TranslateShortcut(const win::MSG* msg);
  void SetEngine(FrameEngine* engine) { engine_ = engine; }
  // The engine's registered notification message and who takes its codes.
  void SetNotifyHandler(win::UINT message, std::function<void(uint32_t, win::LPARAM)> h) {
    notify_message_ = message;
    notify_ = std::move(h);
  }
  // The conversion the program runs (null without an engine); the conversion page drives it.
  void SetConversion(ConversionControl* conversion) { conversion_ = conversion; }
  ConversionControl* Conversion() const { return conversion_; }
  // The start-up flag word (AF_…).
  uint32_t Flags() const { return flags_; }
  // The flags as start-up left them (the user left wizard mode, nobody is there to close).
  void SetFlags(uint32_t flags) { flags_ = flags; }
  // Commands the program handles itself (exit, start, queue); true when handled.
  void SetCommandHandler(std::function<bool(win::UINT)> h) { command_ = std::move(h); }
  // Also tells the views (the tool view's buttons follow).
  void SetConverting(bool converting);
  bool CommandsEnabled() const { return tool_view_.State().commands_enabled; }

  win::BOOL OpenProject(const std::string& path, win::BOOL remember);
  win::BOOL CloseProject();
  win::BOOL SaveProject();
  win::BOOL SaveProjectAs();
  win::BOOL SaveAutosave();
  // Asks for source files and adds them on a worker under the progress dialog.
  void OnAddSource();
  // The same for files already chosen; the failures, for the list shown at the end.
  std::vector<SourceError> AddSourcesAsync(const std::vector<std::string>& files);
  // The files that could not be added, each with why, in the source-errors list (or a message
  // where no list is set).
  void ShowSourceErrors(const std::vector<SourceError>& errors);
  // The autosave copy in the user's own state folder; empty when there is no home.
  static std::string AutosavePath();
  // Opens the autosave copy, and only when it is this user's plain file.
  void RecoverAutosave();
  void SwitchPage(win::UINT command);
  // Brings the status bar's panes up to date with the document.
  void UpdateStatusBar();
  std::string StatusText(int pane) const;
  // The recent-projects submenu rebuilt from the settings.
  void RebuildRecentMenu();

  win::UINT CurrentPage() const { return current_page_; }
  const std::string& LoadingText() const { return loading_text_; }
  CToolView& ToolView() { return tool_view_; }
  CVantiroView& MainView() { return main_view_; }

  // The status bar counts while the frame is still hidden: it is laid out before it shows.
  void RecalcLayout() override;
  int OnCreate(win::CREATESTRUCT* cs) override;
  void OnDestroy() override;
  void OnClose() override;
  // The question before the project goes with the program; false: stay.
  bool QueryClose();
  // The program's only frame: its end ends the message loop.
  void SetQuitOnDestroy(bool quit) { quit_on_destroy_ = quit; }
  void OnDropFiles(win::HDROP drop) override;
  void OnGetMinMaxInfo(win::MINMAXINFO* info) override;
  void OnSize(win::UINT type, int cx, int cy) override;
  win::BOOL OnCommand(win::WPARAM wParam, win::LPARAM lParam) override;
  win::LRESULT WindowProc(win::UINT msg, win::WPARAM wParam, win::LPARAM lParam) override;
  void PostNcDestroy() override {}  // the program owns the object

 private:
  void UpdateTitle();
  void StoreWindowRect();
  // Asked before the program closes during a conversion; false: it goes on converting.
  bool StopBeforeClose();
  void OpenFromMenu(const std::string& path, int recent_index);
  std::string AskProjectFile(bool save);

  CVantiroDoc* doc_;
  AppSetup* setup_;
  uint32_t flags_;
  FrameEngine* engine_ = nullptr;
  win::UINT notify_message_ = 0;
  std::function<void(uint32_t, win::LPARAM)> notify_;
  std::function<bool(win::UINT)> command_;
  ConversionControl* conversion_ = nullptr;
  win::UINT current_page_ = 1559;
  bool converting_ = false;
  CSplashWnd splash_;
  bool quit_on_destroy_ = false;
  std::string loading_text_;
  win::mfc::CStatusBarCtrl status_;
  // The texts and width the status bar's panes were last laid out for: the engine's notices
  // update the bar many times a second, and measuring text is dear.
  struct StatusLayout {
    std::string length, sources, targets;
    long right = -1;
    win::HFONT font = nullptr;
    win::HWND bar = nullptr;
    bool operator==(const StatusLayout&) const = default;
  } status_layout_;
  CSplitter splitter_;
  CToolView tool_view_;
  CVantiroView main_view_;
  win::HMENU recent_menu_ = nullptr;
};

}  // namespace tv3app
