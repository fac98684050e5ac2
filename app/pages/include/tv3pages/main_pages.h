// The main window's list pages: the source page and the target page, with their lists, the
// target settings page laid over the target page, and the builder the main view calls.
// Pages hold no job data: every change is an engine call, mirrored into the document.
#pragma once

#include <functional>
#include <initializer_list>
#include <list>
#include <map>
#include <memory>
#include <span>
#include <string>
#include <vector>

#include "tv3app/app_setup.h"
#include "tv3app/document.h"
#include "tv3app/main_frame.h"
#include "tv3pages/ctrl_list.h"
#include "tv3pages/dest_lists.h"
#include "tv3pages/edit_controls.h"
#include "tv3pages/misc_controls.h"
#include "tv3pages/option_tree.h"
#include "tv3pages/page_dialogs.h"
#include "tv3pages/popup_help.h"
#include "win/dialogs.h"
#include "win/dragdrop.h"

class JobManager;
namespace tv3app {
class ConversionControl;
}

namespace tv3pages {

// Longest path a source field holds (with its terminator).
inline constexpr size_t kMaxSourcePath = 260;

// What a page works on: the document and its engine, and the frame (null in tests: adding
// through the frame's dialog is then not available).
struct PageContext {
  tv3app::CVantiroDoc* doc = nullptr;
  JobManager* jm = nullptr;
  tv3app::CMainFrame* frame = nullptr;
  // Removals ask first unless the program runs without a user or the settings say not to.
  bool confirm = true;
  // Module setting 6: the main page lists every property, not only the basic ones.
  bool all_properties = false;
  // The conversion the conversion page drives when there is no frame to ask (tests).
  tv3app::ConversionControl* conversion = nullptr;
};

// What both list pages do alike with their list: the question before a removal, removing
// every row, the row chosen after a removal, the buttons that follow the selection, and the
// menu of rows under the header while a settings page covers the list.
namespace list_page {
bool Confirm(const PageContext& ctx, win::HWND owner, const char* question);
// Runs remove_selected until the list is empty or a removal leaves the count as it was.
void RemoveAll(win::mfc::CListBox& list, const std::function<void()>& remove_selected);
// The row to select once row `removed` went and `count` rows remain: the same index, or the
// new last row past the end; -1 when none is left.
int RowAfterRemoval(int removed, int count);
// The row of the list under a screen point, when the context menu was opened on the list
// (`from`); -1 otherwise.
int RowAtPoint(const win::mfc::CListBox& list, win::HWND from, win::POINT screen);
// Where a list page's context menu opens: a menu asked for from the keyboard (-1, -1) at the
// page's corner; otherwise at the point, the row under it made the selection first (select
// runs with it) when it is not already.
win::POINT ContextMenuPoint(win::mfc::CWnd* page, const win::mfc::CListBox& list, win::HWND from,
                            win::POINT screen, const std::function<void(int row)>& select);
// A menu entry's state from the page's button of the same command.
win::UINT ButtonMenuState(win::mfc::CWnd* page, win::UINT id);
// The shown control under a screen point that the menu's Help tells about; null when none.
win::HWND HelpControlAt(win::mfc::CWnd* page, win::POINT screen);
// Shows the page's context menu at the point: Help (help_id) pops up what the control does,
// any other choice goes to the page as its command.
void TrackContextMenu(win::mfc::CWnd* page, win::HMENU menu, win::POINT screen, win::UINT help_id,
                      win::HWND control, std::span<const HelpTopic> help);
void EnableButtons(win::mfc::CWnd* page, std::initializer_list<int> ids, bool on);
void ShowControls(win::mfc::CWnd* page, std::initializer_list<int> ids, bool show);
// Lays the controls out left to right from the first one's place, each as wide as its text
// asks, so that a row of commands is never cut at the main window's smallest size.
void FitRowToTexts(win::mfc::CWnd* page, std::initializer_list<int> ids);
// The rows' names as a menu under the header (commands kFirstRowCommand + row, the current
// row checked and greyed): the chosen row, or -1.
inline constexpr win::UINT kFirstRowCommand = 1600;
int HeaderMenu(win::mfc::CWnd* page, int header_id, const std::vector<std::string>& names,
               int current);
// The settings page's place over the list page: the client area less 15 at the sides and 20
// at the bottom, below the header.
win::RECT SettingsArea(win::mfc::CWnd* page, int header_id);
// The source a target is matched to: none without sources, the only one, else the one chosen
// from the menu of file names under the header (the first checked; no choice: the last).
CVNTSrcModule* ChooseMatchSource(win::mfc::CWnd* page, int header_id,
                                 const tv3app::CVantiroDoc* doc);
// The property list's notices as every page answers them: a rebuild is the page's own
// reload, a row or all rows are read again, the current property's help text is shown.
void PropertyNotice(CScrCtrlList& list, const CTRLLIST_NOTIFY& n,
                    const std::function<void()>& rebuild,
                    const std::function<void(const char* help)>& show_help);
// Match source and Test encode, the two commands of the target page and its setup page.
inline constexpr win::UINT kTestEncode = 1956, kMatchSource = 1957;
// The engine makes the target's properties anew when it matches: the list lets go of its
// rows first and the caller loads them again. False when no source was there to match.
bool MatchSource(const PageContext& ctx, win::mfc::CWnd* page, int header_id, CVNTDstModule* target,
                 CScrCtrlList* list);
void TestEncode(const PageContext& ctx, win::mfc::CWnd* page);

// The list side of a list page: the list on the left, the property list over the help box on
// the right, a bar between the list and the right column (1843) and one between the property
// list and the help box (1844). Dragging a bar resizes the panes on both sides of it; no pane
// gets narrower or lower than the bars' minimum.
inline constexpr win::UINT kListSplitter = 1843, kHelpSplitter = 1844;
// Where the panes begin, below the header and the buttons.
inline constexpr int kPanesTop = 60;
struct ListSplit {
  CSplitterCtrl across{1}, down{2};
  int list_width = -1, properties_height = -1;  // -1: not chosen yet
  // Makes both bars between the panes, at the positions the view settings first and first + 1
  // of the program's settings keep (none without them); false when either cannot be made.
  bool Create(win::mfc::CWnd* page, win::mfc::CWnd* list, win::mfc::CWnd* properties,
              win::mfc::CWnd* help, tv3app::AppSetup* setup = nullptr, int first = -1);
  // The bars' positions go back to those view settings, for the page made next.
  void Keep();
  // Lays the panes and bars out in a page of cx by cy, the panes below top.
  void Layout(int cx, int cy, int top);
  // A bar's notice: after a drag the panes keep the sizes it gave them. True when it was one.
  bool Notice(const win::NMHDR& hdr, int cx, int cy, int top);
  void Show(bool show);
  win::mfc::CWnd *list = nullptr, *properties = nullptr, *help = nullptr;
  tv3app::AppSetup* setup = nullptr;
  int first_setting = -1;
};
}  // namespace list_page

// Which settings page of a list page was open (its tab 0 to 2), so that a page made again
// opens it again. Closed: tab -1.
struct SettingsPageRecord {
  bool open = false;
  int tab = -1;
};
SettingsPageRecord& SourceSettingsRecord();
SettingsPageRecord& TargetSettingsRecord();

// The filter pages of a source or target (tab 1 video, 2 audio) come from elsewhere; the
// maker creates the page as a child of the list page. Without a maker, or when it makes
// nothing, the setup page opens in their place.
struct FilterPageRequest {
  const PageContext* ctx = nullptr;
  int tab = 1;
  tv3app::CSrcDocModule* source = nullptr;  // one of the two is set
  tv3app::CDstDocModule* target = nullptr;
  CMainDialog* page = nullptr;
};
using FilterPageMaker = std::function<std::unique_ptr<CBaseDialog>(const FilterPageRequest&)>;
void SetFilterPageMaker(FilterPageMaker maker);
std::unique_ptr<CBaseDialog> MakeFilterPage(const FilterPageRequest& request);

// The tab a settings page opens with: a filter tab the object has no stream for gives way to
// the other one (the audio filters when it has neither).
int FilterTabFor(int requested, bool has_video, bool has_audio);

// The filter page of a settings page's tab, made for request (its tab set from *tab): none
// for tab 0, and none with *tab turned to 0 where the maker made no page with a window, the
// setup page then standing in.
inline std::unique_ptr<CBaseDialog> MakeFilterTab(FilterPageRequest request, int* tab) {
  if (*tab == 0) return nullptr;
  request.tab = *tab;
  std::unique_ptr<CBaseDialog> made = MakeFilterPage(request);
  if (!made || !made->m_hWnd) {
    made.reset();
    *tab = 0;  // no filter page here: the setup page stands in
  }
  return made;
}

// Lays a list page's settings page over it below the header, at tab, and shows it; a page
// without a document gets the context's.
inline void ShowSettingsPage(CBaseDialog* settings, const PageContext& ctx, win::mfc::CWnd* page,
                             int header_id, int tab) {
  if (settings->document == nullptr) settings->document = ctx.doc;
  const win::RECT area = list_page::SettingsArea(page, header_id);
  settings->MoveWindow(area.left, area.top, area.right - area.left, area.bottom - area.top, TRUE);
  settings->OnResize(area.right - area.left, area.bottom - area.top);
  settings->tabs.SelectTab(tab, FALSE);
  settings->ShowWindow(win::SW_SHOW);
}

class CFileListBox;

// Files dragged onto the source list from other programs: a copy of a file list is taken and
// handed to the list's parent as notification 0 with the drop handle. During a drag the list
// started itself, a drop on it moves the dragged row instead.
class CFileDropTarget : public win::DropTarget {
 public:
  explicit CFileDropTarget(CFileListBox* list) : list_(list) {}
  win::DWORD OnDragOver(win::HWND hwnd, const win::DataObject& data, win::DWORD keys,
                        win::POINT pt) override;
  win::DWORD OnDrop(win::HWND hwnd, const win::DataObject& data, win::DWORD effect,
                    win::POINT pt) override;
  win::DWORD OnDropEx(win::HWND hwnd, const win::DataObject& data, win::DWORD effect,
                      win::DWORD allowed, win::POINT pt);

 private:
  CFileListBox* list_;
};

// The source list: one row per document source, drawn by the list (50 pixels: the icon, the
// path in bold, the length and the format under it) into a cache of row pictures that are then
// only copied. Files dropped on it and rows dragged to a new place are told to the parent
// (WM_NOTIFY, code 0 with the drop handle, code 2 reordered); code 1 asks for a row's icon. A
// row dragged a few pixels starts a drag of its file, which other programs take as a copy.
class CFileListBox : public win::mfc::CListBox {
 public:
  enum : win::UINT { kNotifyDropped = 0, kNotifyIcon = 1, kNotifyReordered = 2 };
  // How far the pointer goes from the press before a drag starts.
  static constexpr int kDragSlop = 3;
  // The paths of a drop; paths too long for a source field are refused.
  struct Dropped {
    std::vector<std::string> paths;
    std::vector<std::string> refused;
  };
  static Dropped ReadDrop(win::HDROP drop);
  ~CFileListBox() override;
  // Registers the drop target once the list's window is bound.
  void SetUp();
  void OnDropFiles(win::HDROP drop) override;
  void DropPaths(const std::vector<std::string>& paths);
  // A drag of row from to row to (the rows' data go along); false when either is no row.
  bool MoveRow(int from, int to);
  // The row of the list's own drag dropped on row drop (-1: below the rows).
  void MoveDragged(int drag, int drop);
  tv3app::CSrcDocModule* Item(int row) const {
    return reinterpret_cast<tv3app::CSrcDocModule*>(GetItemData(row));
  }
  int RowOf(const void* item) const;
  // The row's file, as the drag gives it; null past the end.
  const char* GetItemPath(int row) const;
  void DrawItem(win::DRAWITEMSTRUCT* dis) override;
  void MeasureItem(win::MEASUREITEMSTRUCT* mis) override;
  win::BOOL OnChildNotify(win::UINT msg, win::WPARAM wParam, win::LPARAM lParam,
                          win::LRESULT* result) override;
  win::LRESULT WindowProc(win::UINT msg, win::WPARAM wParam, win::LPARAM lParam) override;
  // The row under a point of the client area, -1 for none.
  int RowAt(win::POINT client) const;
  std::string emptyText;
  CFileDropTarget dropTarget{this};
  bool dragging = false;  // a drag this list started is running
  bool dragEnabled = true;
  int dragIndex = -1, dropIndex = -1;
  // Row pictures kept at most; the one drawn longest ago gives its place.
  static constexpr size_t kCachedRows = 64;
  // During the list's own drag, a point this near the top or the bottom scrolls a row, at most
  // once in kScrollPauseMs. True when it scrolled.
  static constexpr int kScrollZone = 100;
  static constexpr win::DWORD kScrollPauseMs = 200;
  bool DragScroll(win::POINT client);

 private:
  void StartFileDrag();
  void ResetCache();
  win::HBITMAP Render(tv3app::CSrcDocModule* item);
  win::HWND registered_ = nullptr;
  win::POINT dragStart_{-1, -1};
  list_look::Fonts fonts_;
  win::HBRUSH ground_ = nullptr;
  int cacheWidth_ = -1, cacheHeight_ = -1;
  win::DWORD lastScroll_ = 0;
  bool cacheEnabled_ = true;
  // Row pictures by item, and the items in the order their pictures were drawn.
  std::map<const void*, win::HBITMAP> cache_;
  std::list<const void*> drawn_;
};

class CMainSrc;

class CMainSrc : public CMainDialog {
 public:
  enum : win::UINT {
    IDC_LIST = 1007,
    IDC_STITCH = 1008,
    IDC_UP = 1009,
    IDC_DOWN = 1010,
    IDC_ADVANCED = 1020,
    IDC_ADD = 1024,
    IDC_REMOVE = 1025,
    IDC_REMOVE_ALL = 1929,
    IDC_HEADER = 1544,
    IDC_TOTAL_LABEL = 1563,
    IDC_TOTAL = 1564,
    IDC_HELP_BOX = 1845,
    IDC_PROPERTIES = 1842,
    ID_SORT_NAME = 32804,
    ID_SORT_DATE = 32805,
    ID_SORT_RANDOM = 32806,
  };
  CMainSrc(const PageContext& context, win::mfc::CWnd* parent);
  // The template the page is made from.
  const win::DialogTemplate& OwnTemplate() const { return template_; }
  win::BOOL CreatePage(win::mfc::CWnd* parent);
  win::BOOL OnInitDialog() override;
  void OnResize(int cx, int cy) override;
  void MeasureLayout() override {}
  void OnDocumentUpdate(int hint, void* object) override;
  win::BOOL OnCommand(win::WPARAM wParam, win::LPARAM lParam) override;
  win::BOOL OnNotify(win::WPARAM wParam, win::LPARAM lParam, win::LRESULT* result) override;
  void OnOK() override {}
  void OnCancel() override {}
  void OnDestroy() override;
  void SetOption1(int tab) override { tab_ = tab; }
  void SetOption2(int state) override { list_state_ = state; }
  // The page's menu (Add, Remove, Move up and down, the sort orders, Help, Advanced); over an
  // open settings page, the list of sources as the header gives it.
  void OnContextMenu(win::HWND hwnd, win::POINT pt) override;

  void RebuildList(int select);
  void OnSelChange();
  void RemoveSelected();
  bool MoveSelected(int new_index);
  // Opens the settings page of the selected source at the requested tab over the list.
  bool OnAdvanced();
  // The settings page closed: the list side comes back.
  void PageReturned();
  // The page over the list (setup or a filter page), null while the list side shows.
  CBaseDialog* SettingsPage() const { return list_state_ == 0 ? settings_.get() : nullptr; }
  int OpenTab() const { return open_tab_; }
  bool ListSideShown() const { return list_state_ != 0; }
  // 0 by name, 1 by file date, 2 random.
  void SortSources(int order);
  void OnStitch();
  // Adds the files dropped on the list; a project among them is opened instead and ends the
  // drop. The failures, path and text.
  std::vector<tv3app::SourceError> AddDroppedFiles(const CFileListBox::Dropped& dropped);

  CFileListBox list;
  CSrcCtrlList properties;
  CReadonlyEdit helpBox;
  list_page::ListSplit split;
  // The failures of the last drop.
  std::vector<tv3app::SourceError> dropErrors;
  int ShownIndex() const { return shown_; }
  std::string HeaderText() const;

 private:
  void UpdateButtons(int select);
  void UpdateLength();
  void ShowListSide(bool show);
  void ShowProperties(bool force);
  void CatchUpWithEngine();
  PageContext ctx_;
  win::DialogTemplate template_;
  int shown_ = -1;
  bool sorting_ = false;
  bool notifying_ = false;  // the page's own hint comes back through the view
  int tab_ = 0;             // requested tab: 0 setup, 1 video filters, 2 audio filters
  int open_tab_ = -1;       // the tab of the page that is open
  int list_state_ = 5;      // SW_SHOW while the list side shows, SW_HIDE under a page
  std::unique_ptr<CBaseDialog> settings_;
};

class CMainDst;

// The target settings page over the target page: the whole property list of one target with
// its option tree; it reopens at the branch and scroll position it was left at.
class CSetupDest : public CBaseDialog {
 public:
  enum : win::UINT {
    IDC_HEADER = 1035,
    IDC_TREE = 1038,
    IDC_PROPERTIES = 1842,
    IDC_HELP_BOX = 1845,
    IDC_SAVE_PRESET = 1895,
    IDC_APPLY_PRESET = 1897,
  };
  CSetupDest(const PageContext& context, tv3app::CDstDocModule* item, CMainDst* page);
  // The template the page is made from.
  const win::DialogTemplate& OwnTemplate() const { return template_; }
  win::BOOL CreatePage(win::mfc::CWnd* parent);
  win::BOOL OnInitDialog() override;
  void OnResize(int cx, int cy) override;
  win::BOOL OnNotify(win::WPARAM wParam, win::LPARAM lParam, win::LRESULT* result) override;
  win::BOOL OnCommand(win::WPARAM wParam, win::LPARAM lParam) override;
  void OnCancel() override;
  // Apply preset: the chosen preset goes onto the target; the engine's status (a refusal
  // closes the page). Nothing chosen: 0.
  int ApplyPreset();
  // Save preset: the target's settings under a name the user gives.
  bool SavePreset();
  // An engine call that makes the target's properties anew: the list lets go of its rows
  // before and loads them again after, at the tree item and place it showed.
  void AroundEngineCall(const std::function<void()>& call);
  // The tree item chosen: its row becomes current.
  void OnTreeSelChanged();
  // Back to the tree item and scroll position the target item keeps.
  void RestoreSelection();

  COptionTree tree;
  CDstCtrlList properties;
  tv3app::CDstDocModule* Item() const { return item_; }

 private:
  PageContext ctx_;
  tv3app::CDstDocModule* item_;
  CMainDst* page_;
  win::DialogTemplate template_;
};

class CMainDst : public CMainDialog {
 public:
  enum : win::UINT {
    IDC_LIST = 1007,
    IDC_ADVANCED = 1020,
    IDC_ADD = 1024,
    IDC_REMOVE = 1025,
    IDC_REMOVE_ALL = 1929,
    IDC_HEADER = 1543,
    IDC_HELP_BOX = 1845,
    IDC_PROPERTIES = 1842,
    IDC_SAVE_TEMPLATE = 1895,
    kFirstTemplateCommand = 1600,
    ID_CONTEXT_HELP = 9,
  };
  CMainDst(const PageContext& context, win::mfc::CWnd* parent);
  // The template the page is made from.
  const win::DialogTemplate& OwnTemplate() const { return template_; }
  ~CMainDst() override;
  win::BOOL CreatePage(win::mfc::CWnd* parent);
  win::BOOL OnInitDialog() override;
  void OnResize(int cx, int cy) override;
  void MeasureLayout() override {}
  void OnDocumentUpdate(int hint, void* object) override;
  win::BOOL OnCommand(win::WPARAM wParam, win::LPARAM lParam) override;
  win::BOOL OnNotify(win::WPARAM wParam, win::LPARAM lParam, win::LRESULT* result) override;
  void OnOK() override {}
  void OnCancel() override {}
  void OnDestroy() override;
  void SetOption1(int tab) override { tab_ = tab; }
  void SetOption2(int state) override { list_side_ = state != 0; }
  // Add, Remove, Help and Details; the row under the pointer is selected first.
  void OnContextMenu(win::HWND hwnd, win::POINT pt) override;

  void RebuildList(int select);
  void OnSelChange();
  // Adds the targets of the engine's template at index; the engine's status.
  int AddFromTemplate(int index);
  // Save configuration: all targets as a new template; true when it was saved.
  bool SaveTemplate();
  void RemoveSelected();
  // Opens the settings page of the selected target over the list.
  bool OnAdvanced();
  // The settings page closed: the list side comes back.
  void PageReturned();

  CDestListBox list;
  CDstCtrlList properties;
  CReadonlyEdit helpBox;
  list_page::ListSplit split;
  tv3app::CDstDocModule* DocItem(int row) const;
  CSetupDest* Settings() const { return dynamic_cast<CSetupDest*>(settings_.get()); }
  // The page over the list (setup or a filter page), null while the list side shows.
  CBaseDialog* SettingsPage() const { return list_side_ ? nullptr : settings_.get(); }
  int OpenTab() const { return open_tab_; }
  bool ListSideShown() const { return list_side_; }
  std::string HeaderText() const;

 private:
  void ShowListSide(bool show);
  void LoadProperties(CVNTDstModule* target);
  PageContext ctx_;
  win::DialogTemplate template_;
  int last_selected_ = -1;
  bool list_side_ = true;
  int tab_ = 0;  // requested tab: 0 setup, 1 video filters, 2 audio filters
  int open_tab_ = -1;
  std::unique_ptr<CBaseDialog> settings_;
};

// The conversion page: start, pause and stop of the program's conversion, its progress and
// times, the engine's messages, and the list of the files it writes.
class CMainConvert : public CMainDialog {
 public:
  enum : win::UINT {
    IDC_CONVERT = 1549,
    IDC_BAR = 1550,
    IDC_PAUSE = 1551,
    IDC_STOP = 1552,
    IDC_TITLE = 1555,
    IDC_ELAPSED = 1028,
    IDC_TOTAL = 1031,
    IDC_REMAINING = 1034,
    IDC_SPEED = 1036,
    IDC_OUTPUTS = 1841,
    IDC_MESSAGE = 1900,
    IDC_PLAY = 1554,
    IDC_OPEN_FOLDER = 1557,
    IDC_POWER_OFF = 1856,
    IDC_PREVIEW = 1855,
    IDC_PICTURE = 1021,
    ID_FILE_PROPERTIES = 32800,
    ID_CONTEXT_HELP = 9,
  };
  CMainConvert(const PageContext& context, win::mfc::CWnd* parent);
  // The template the page is made from.
  const win::DialogTemplate& OwnTemplate() const { return template_; }
  win::BOOL CreatePage(win::mfc::CWnd* parent);
  win::BOOL OnInitDialog() override;
  void OnResize(int cx, int cy) override;
  void MeasureLayout() override {}
  void OnDocumentUpdate(int hint, void* object) override;
  win::BOOL OnCommand(win::WPARAM wParam, win::LPARAM lParam) override;
  win::BOOL OnNotify(win::WPARAM wParam, win::LPARAM lParam, win::LRESULT* result) override;
  void OnOK() override {}
  void OnCancel() override {}
  // An engine notification the program has handled: the page shows the new state.
  void OnEngineNotice();
  // Buttons, times, bar, message and the output rows as the conversion has them.
  void Refresh();
  void OnContextMenu(win::HWND hwnd, win::POINT pt) override;
  win::HBRUSH OnCtlColor(win::HDC hdc, win::HWND control, win::UINT ctlcolor) override;
  ~CMainConvert() override;
  // The preview area's ground and text: a dark grey (red 64, green 64, blue 65).
  static constexpr win::COLORREF kPreviewColour = 4276288;
  CProgListBox outputs;
  // The last state of the preview box, kept for the next conversion page of the process.
  static bool& RememberedPreview();

 private:
  tv3app::ConversionControl* Conversion() const;
  // The selected output row when its file is written to the end; null otherwise.
  const CProgListItem* CompleteSelection() const;
  void UpdateFileButtons();
  void OnPlay();
  void OnOpenFolder();
  void OnFileProperties();
  // Points the target's picture at the preview area (box ticked) or at nothing.
  void PreviewTarget(CVNTDstModule* target);
  void OnPreview();
  void DropBrushes();
  win::HBRUSH title_brush_ = nullptr, preview_brush_ = nullptr;
  PageContext ctx_;
  win::DialogTemplate template_;
};

// The main view's page for a view hint (sources, targets, conversion); null for any other.
std::unique_ptr<tv3app::ViewPage> MakeMainPage(int hint, win::mfc::CWnd* view,
                                               tv3app::CVantiroDoc* doc, tv3app::CMainFrame* frame);

}  // namespace tv3pages
