// The property list of the pages: a scrolling two-column list with an engine property's name
// on the left and a control that edits its value on the right, one row per property. It keeps
// the current row (whose help text the page shows), follows and drives the page's option tree,
// lets the user drag the column boundary, and turns the engine's answers to a changed value
// into notifications for its parent.
#pragma once

#include <memory>
#include <string>
#include <vector>

#include "sui/skinned.h"
#include "tv3pages/ctrl_list_item.h"
#include "vntkrnl/objects.h"
#include "win/mfc.h"

namespace tv3pages {

class COptionTree;

class CScrCtrlList : public win::mfc::CWnd {
 public:
  static constexpr const char* kClassName = "VantiroScrCtrlList";
  static constexpr win::UINT kListId = 1842;
  static constexpr win::UINT kScrollBarId = 59905;
  static constexpr win::UINT kPendingCommand = 1907;
  static constexpr win::UINT kFirstRowId = 1039;

  CScrCtrlList();
  using win::mfc::CWnd::Create;
  ~CScrCtrlList() override;

  // The hosting page's call: WS_CHILD | WS_VISIBLE | WS_CLIPCHILDREN | WS_BORDER | WS_TABSTOP.
  win::BOOL Create(win::DWORD style, const win::RECT& rect, win::mfc::CWnd* parent,
                   win::UINT id = kListId);
  win::BOOL Build(CVNTPropertyList* list, int mode);
  virtual void Clear();
  win::BOOL RefreshAll();
  win::BOOL CommitRow(win::UINT control_id);
  win::BOOL SelectProperty(const char* label, const char* name, win::BOOL scroll_into_view);
  void SelectRow(int index, win::BOOL forward);
  int GetLabelWidth() const;
  void SetLabelWidth(int width);
  void ScrollToPosition(win::POINT pt);
  win::POINT GetScrollPosition() const { return scroll_; }
  win::SIZE GetTotalSize() const { return total_; }
  void InvalidateControls(win::BOOL erase);
  void Relayout();
  void RepositionControls();

  // The id the n-th row's control gets: every other number from 1039, leaving out the ids the
  // list itself uses (its posted command and its scroll bar) for the control and its spin.
  static win::UINT RowId(int n);

  std::string emptyText;
  win::COLORREF textColour = 0xFFFFFF;

  // State, as the pages and tests read it.
  const std::vector<std::unique_ptr<CCtrlListItem>>& Rows() const { return rows_; }
  CCtrlListItem* RowById(win::UINT control_id) const;
  int CurrentIndex() const { return current_; }
  win::RECT CurrentRect() const { return current_rect_; }
  bool ScrollBarShown() const { return scroll_shown_; }
  bool Dragging() const { return dragging_; }
  bool HasFocusFlag() const { return has_focus_; }
  sui::CSUIScrollBar& ScrollBar() { return scroll_bar_; }
  COptionTree* Tree() const { return tree_; }
  CVNTPropertyList* PropertyList() const { return property_list_; }

  win::BOOL PreTranslateMessage(win::MSG* msg) override;
  win::LRESULT WindowProc(win::UINT msg, win::WPARAM wParam, win::LPARAM lParam) override;
  int OnCreate(win::CREATESTRUCT* cs) override;
  void OnDestroy() override;
  void OnPaint() override;
  win::BOOL OnEraseBkgnd(win::HDC hdc) override;
  void OnSize(win::UINT type, int cx, int cy) override;
  void OnVScroll(win::UINT code, win::UINT pos, win::HWND bar) override;
  void OnHScroll(win::UINT code, win::UINT pos, win::HWND bar) override;
  void OnLButtonDown(win::UINT flags, win::POINT pt) override;
  void OnLButtonUp(win::UINT flags, win::POINT pt) override;
  void OnRButtonDown(win::UINT flags, win::POINT pt) override;
  void OnMouseMove(win::UINT flags, win::POINT pt) override;
  void OnSetFocus(win::HWND old) override;
  win::BOOL OnCommand(win::WPARAM wParam, win::LPARAM lParam) override;
  win::BOOL OnNotify(win::WPARAM wParam, win::LPARAM lParam, win::LRESULT* result) override;

 protected:
  void ClearRows();
  void NotifyParent(win::UINT code, intptr_t value);
  void HandleRowStatus(int status, win::UINT control_id);
  void RepaintRow(const win::RECT& logical);
  void ScrollRowToTop(const win::RECT& row);
  bool FocusInside() const;
  bool InSplitterZone(win::POINT logical) const;
  void EndDrag(bool cancel);
  int RowHeight() const;
  void SetScrollSizes(win::SIZE total);
  void UpdateScrollBar();
  win::RECT ClientRect() const;

  std::vector<std::unique_ptr<CCtrlListItem>> rows_;
  int current_ = -1;
  win::RECT current_rect_{-1, -1, -1, -1};
  bool has_focus_ = false;
  bool tree_selecting_ = false;
  bool building_ = false;
  bool dragging_ = false;
  win::POINT drag_start_{};
  win::POINT drag_current_{};
  int drag_start_width_ = 200;
  COptionTree* tree_ = nullptr;
  CVNTPropertyList* property_list_ = nullptr;
  sui::CSUIScrollBar scroll_bar_;
  bool scroll_shown_ = false;
  win::UINT pending_code_ = 0;
  win::UINT pending_id_ = 0;
  win::SIZE total_{20, 20};
  win::POINT scroll_{0, 0};
};

class CSrcCtrlList : public CScrCtrlList {
 public:
  ~CSrcCtrlList() override;
  win::BOOL Load(CVNTSrcModule* source, int mode, COptionTree* tree, win::BOOL force);
  void Clear() override;
  CVNTSrcModule* Source() const { return source_; }

 private:
  CVNTSrcModule* source_ = nullptr;
};

class CDstCtrlList : public CScrCtrlList {
 public:
  ~CDstCtrlList() override;
  win::BOOL Load(CVNTDstModule* target, win::BOOL no_redraw, int mode, COptionTree* tree);
  void Clear() override;
  CVNTDstModule* Target() const { return target_; }

 private:
  CVNTDstModule* target_ = nullptr;
};

class CVideoCtrlList : public CScrCtrlList {
 public:
  ~CVideoCtrlList() override;
  win::BOOL Load(CVNTFltModule* filter, int mode, COptionTree* tree);
  void Clear() override;
  CVNTFltModule* Filter() const { return filter_; }

 private:
  CVNTFltModule* filter_ = nullptr;
};

class CAudioCtrlList : public CVideoCtrlList {};

}  // namespace tv3pages
