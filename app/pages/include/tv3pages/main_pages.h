// The main window's list pages: the source page and the target page, with their lists, the
// target settings page laid over the target page, and the builder the main view calls.
// Pages hold no job data: every change is an engine call, mirrored into the document.
#pragma once

#include <memory>
#include <string>
#include <vector>

#include "tv3app/document.h"
#include "tv3app/main_frame.h"
#include "tv3pages/ctrl_list.h"
#include "tv3pages/dest_lists.h"
#include "tv3pages/option_tree.h"
#include "tv3pages/page_dialogs.h"
#include "win/dialogs.h"

class JobManager;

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
};

// The source list: one row per document source; files dropped on it and rows dragged to a
// new place are told to the parent (WM_NOTIFY, code 0 with the path list, code 2 reordered).
class CFileListBox : public win::mfc::CListBox {
 public:
  enum : win::UINT { kNotifyDropped = 0, kNotifyReordered = 2 };
  // The paths as dropped; paths too long for a source field are refused here.
  struct Dropped {
    std::vector<std::string> paths;
    std::vector<std::string> refused;
  };
  void OnDropFiles(win::HDROP drop) override;
  void DropPaths(const std::vector<std::string>& paths);
  // A drag of row from to row to (the rows' data go along); false when either is no row.
  bool MoveRow(int from, int to);
  tv3app::CSrcDocModule* Item(int row) const {
    return reinterpret_cast<tv3app::CSrcDocModule*>(GetItemData(row));
  }
  int RowOf(const void* item) const;
  std::string emptyText;
};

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

  void RebuildList(int select);
  void OnSelChange();
  void RemoveSelected();
  bool MoveSelected(int new_index);
  // 0 by name, 1 by file date, 2 random.
  void SortSources(int order);
  void OnStitch();
  // Adds the files dropped on the list; a project among them is opened instead and ends the
  // drop. The failures, path and text.
  std::vector<tv3app::SourceError> AddDroppedFiles(const CFileListBox::Dropped& dropped);

  CFileListBox list;
  CSrcCtrlList properties;
  // The failures of the last drop.
  std::vector<tv3app::SourceError> dropErrors;
  int ShownIndex() const { return shown_; }
  std::string HeaderText() const;

 private:
  void UpdateButtons(int select);
  void UpdateLength();
  bool Confirm(const char* question);
  PageContext ctx_;
  win::DialogTemplate template_;
  int shown_ = -1;
  bool sorting_ = false;
  bool notifying_ = false;  // the page's own hint comes back through the view
};

class CMainDst;

// The target settings page over the target page: the whole property list of one target with
// its option tree; it reopens at the branch and scroll position it was left at.
class CSetupDest : public CBaseDialog {
 public:
  enum : win::UINT { IDC_TREE = 1038, IDC_PROPERTIES = 1842, IDC_HELP_BOX = 1845 };
  CSetupDest(const PageContext& context, tv3app::CDstDocModule* item, CMainDst* page);
  win::BOOL CreatePage(win::mfc::CWnd* parent);
  win::BOOL OnInitDialog() override;
  void OnResize(int cx, int cy) override;
  win::BOOL OnNotify(win::WPARAM wParam, win::LPARAM lParam, win::LRESULT* result) override;
  void OnCancel() override;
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
    kFirstTemplateCommand = 1600,
  };
  CMainDst(const PageContext& context, win::mfc::CWnd* parent);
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

  void RebuildList(int select);
  void OnSelChange();
  // Adds the targets of the engine's template at index; the engine's status.
  int AddFromTemplate(int index);
  void RemoveSelected();
  // Opens the settings page of the selected target over the list.
  bool OnAdvanced();
  // The settings page closed: the list side comes back.
  void PageReturned();

  CDestListBox list;
  CDstCtrlList properties;
  tv3app::CDstDocModule* DocItem(int row) const;
  CSetupDest* Settings() const { return settings_.get(); }
  bool ListSideShown() const { return list_side_; }
  std::string HeaderText() const;

 private:
  void ShowListSide(bool show);
  void LoadProperties(CVNTDstModule* target);
  PageContext ctx_;
  win::DialogTemplate template_;
  int last_selected_ = -1;
  bool list_side_ = true;
  std::unique_ptr<CSetupDest> settings_;
};

// The main view's page for a view hint (sources or targets); null for any other hint.
std::unique_ptr<tv3app::ViewPage> MakeMainPage(int hint, win::mfc::CWnd* view,
                                               tv3app::CVantiroDoc* doc, tv3app::CMainFrame* frame);

}  // namespace tv3pages
