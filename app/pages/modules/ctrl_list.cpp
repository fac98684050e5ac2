// The property list: rows built from an engine property list, the current row, keyboard and
// mouse, the column splitter, scrolling and the notifications of the engine's answers.
#include "tv3pages/ctrl_list.h"

#include <strings.h>

#include <algorithm>

#include "sui/sui.h"
#include "tv3pages/edit_controls.h"
#include "tv3pages/option_tree.h"
#include "tv3pages/page_services.h"

using namespace win;
using namespace win::mfc;

namespace tv3pages {

namespace {

constexpr COLORREF kStrip = RGB(132, 168, 190);
constexpr COLORREF kRowFill = RGB(80, 91, 97);
constexpr UINT kEmScrollCaret = 0x00B7;
constexpr LRESULT kMouseActivate = 1;  // MA_ACTIVATE
constexpr UINT kWmMouseActivate = WM_MOUSEACTIVATE;

LRESULT ListClassProc(HWND h, UINT msg, WPARAM wp, LPARAM lp) {
  return win::DefWindowProc(h, msg, wp, lp);
}

// Registers the list's window class on first use and returns its name; later calls find it
// registered and stop there. The class is a copy of the skin library's "SUIWindow" when that is
// registered, else a plain one with an arrow cursor and default handling.
const char* RegisterListClass() {
  WNDCLASS wc;
  if (GetClassInfo(nullptr, CScrCtrlList::kClassName, &wc)) return CScrCtrlList::kClassName;
  WNDCLASS base;
  if (GetClassInfo(nullptr, "SUIWindow", &base)) {
    wc = base;
  } else {
    wc = WNDCLASS{};
    wc.lpfnWndProc = &ListClassProc;
    wc.hCursor = LoadCursor(nullptr, IDC_ARROW);
  }
  // Without the two redraw styles a size change does not by itself invalidate the whole client
  // area; OnSize moves the rows and their controls through Relayout instead.
  wc.style &= ~(CS_HREDRAW | CS_VREDRAW);
  wc.lpszClassName = CScrCtrlList::kClassName;
  win::RegisterClass(wc);
  return CScrCtrlList::kClassName;
}

bool IsIdUsedByList(UINT id) {
  return id == CScrCtrlList::kPendingCommand || id == CScrCtrlList::kScrollBarId;
}

// LineTo leaves out the end point, so callers pass the coordinate just past the last pixel. The
// pen is selected out of the DC before it is deleted, because GDI does not free an object that is
// still selected.
void Line(HDC dc, int x0, int y0, int x1, int y1, COLORREF c) {
  HPEN pen = CreatePen(PS_SOLID, 1, c);
  HGDIOBJ old = SelectObject(dc, pen);
  MoveToEx(dc, x0, y0, nullptr);
  LineTo(dc, x1, y1);
  SelectObject(dc, old);
  DeleteObject(pen);
}

}  // namespace

// A row owns two consecutive control ids, so ids advance in steps of two, and a pair that touches
// one of the list's own ids is passed over. If kFirstRowId + 3 were reserved, row 0 would get
// kFirstRowId and row 1 would get kFirstRowId + 4. The result depends on n alone, so a rebuilt
// list gives its rows the same ids again.
UINT CScrCtrlList::RowId(int n) {
  UINT id = kFirstRowId;
  for (int i = 0;; id += 2) {
    if (IsIdUsedByList(id) || IsIdUsedByList(id + 1)) continue;
    if (i++ == n) return id;
  }
}

CScrCtrlList::CScrCtrlList() = default;

CScrCtrlList::~CScrCtrlList() {
  ClearRows();
}

BOOL CScrCtrlList::Create(DWORD style, const RECT& rect, CWnd* parent, UINT id) {
  const char* cls = RegisterListClass();
  // WS_CLIPCHILDREN keeps the row fills in OnPaint from painting over the row controls, which are
  // child windows.
  return CWnd::Create(cls, "", style | WS_CLIPCHILDREN, rect, parent, id);
}

int CScrCtrlList::OnCreate(CREATESTRUCT* cs) {
  if (CWnd::OnCreate(cs) < 0) return -1;
  // The scroll bar does not exist yet, so this just stores the size; UpdateScrollBar returns early
  // without a bar window.
  SetScrollSizes(SIZE{20, 20});
  RECT empty{};
  if (!sui::CreateSkinnedScrollBar(&scroll_bar_, WS_CHILD | WS_VISIBLE | SBS_VERT, &empty, this,
                                   kScrollBarId))
    return -1;
  scroll_bar_.ShowWindow(SW_HIDE);
  return 0;
}

void CScrCtrlList::OnDestroy() {
  Clear();
  CWnd::OnDestroy();
}

RECT CScrCtrlList::ClientRect() const {
  RECT rc{};
  if (m_hWnd) GetClientRect(&rc);
  return rc;
}

// Falls back to the height of a horizontal scroll bar when RowUnit gives nothing positive, so that
// Build does not stack rows of zero height.
int CScrCtrlList::RowHeight() const {
  int unit = RowUnit();
  return unit > 0 ? unit : GetSystemMetrics(SM_CYHSCROLL);
}

void CScrCtrlList::SetScrollSizes(SIZE total) {
  total_ = total;
  UpdateScrollBar();
}

// Passes the logical height and the scroll position to the bar. The range is inclusive, hence the
// - 1: with 500 pixels of rows in a 200 pixel window the range is 0 to 499 and the page 200, so
// the thumb stops at 300, the same limit that ScrollToPosition clamps to.
void CScrCtrlList::UpdateScrollBar() {
  if (!scroll_bar_.m_hWnd) return;
  RECT rc = ClientRect();
  SCROLLINFO si;
  si.fMask = SIF_RANGE | SIF_PAGE | SIF_POS;
  si.nMin = 0;
  si.nMax = std::max<int>(0, total_.cy - 1);
  si.nPage = UINT(std::max<LONG>(0, rc.Height()));
  si.nPos = scroll_.y;
  scroll_bar_.SetScrollInfo(&si, TRUE);
}

// ---- Rows ---------------------------------------------------------------------------------

void CScrCtrlList::ClearRows() {
  // Destroying the rows' windows can move the focus and send messages back to the list. While
  // building_ is set, SelectProperty and the mouse and focus handlers do nothing, so they do not
  // touch rows that are going away.
  building_ = true;
  rows_.clear();
  building_ = false;
}

void CScrCtrlList::Clear() {
  building_ = true;
  rows_.clear();
  building_ = false;
  scroll_shown_ = false;
  if (scroll_bar_.m_hWnd) scroll_bar_.ShowWindow(SW_HIDE);
  if (m_hWnd) Invalidate(TRUE);
}

// Makes one row for each property the mode lets through, stacked from the top, then decides
// whether the scroll bar is needed. Modes 3 and -1 show both kinds, 1 the basic and 2 the advanced
// properties. The caller must have cleared the old rows, since new ones are appended. A null list
// or a failed compile returns FALSE with no rows made.
BOOL CScrCtrlList::Build(CVNTPropertyList* list, int mode) {
  ScrollToPosition(POINT{0, 0});
  const int row_height = RowHeight();
  current_ = 1;
  // Masking with 3 turns the "everything" mode -1 into 3 and leaves 1 and 2 as they are.
  if (Services().report_status(Services().compile_config_list(list, mode & 3)) != 0) return FALSE;
  if (!list) return FALSE;
  RECT rc = ClientRect();
  int y = 0;
  for (int i = 0; i < list->count; ++i) {
    CVNTProperty* p = list->items ? list->items[i] : nullptr;
    if (!p) continue;
    bool shown =
        mode == 3 || mode == -1 || (mode == 1 && p->IsBasic()) || (mode == 2 && p->IsAdvanced());
    if (!shown || p->GetGroup()) continue;
    // The index counts the rows made, not the properties looked at, so skipped properties leave no
    // holes in the ids.
    int n = int(rows_.size());
    UINT id = RowId(n);
    // Beyond the window's 16-bit ids nothing can reach a row any more.
    if (id + 1 > 0xFFFF) break;
    auto row = std::make_unique<CCtrlListItem>(this, p, 200);
    RECT r{rc.left, y, rc.right, y + row_height};
    // A control that cannot be created gives up the whole build: the list is emptied rather than
    // left with part of its rows.
    if (!row->CreateControl(&r, this, id, n)) {
      row.reset();
      Clear();
      return FALSE;
    }
    // One pixel stays free between rows for the lower separator line that OnPaint draws at
    // rect.bottom. With rows 20 high they span 0 to 20, 21 to 41 and 42 to 62. The bottom is read
    // back from the row, so a height changed by CreateControl is respected.
    y = row->rect.bottom + 1;
    rows_.push_back(std::move(row));
  }
  if (!rows_.empty()) {
    // The total y includes the free pixel after the last row: ten rows of 20 give 210, which needs
    // the bar in a window 200 high. The rows were made at full width, so they are narrowed by
    // Relayout when the bar takes its share, and scroll_shown_ has to be set before that call
    // because Relayout reads it.
    bool needs_bar = y >= rc.Height();
    int width = rows_[0]->rect.right - rows_[0]->rect.left;
    if (needs_bar) width -= GetSystemMetrics(SM_CYVSCROLL);
    SetScrollSizes(SIZE{width, y});
    scroll_bar_.MoveWindow(rc.right - GetSystemMetrics(SM_CXVSCROLL), 0,
                           GetSystemMetrics(SM_CXVSCROLL), rc.Height(), TRUE);
    scroll_shown_ = needs_bar;
    scroll_bar_.ShowWindow(needs_bar ? SW_SHOW : SW_HIDE);
    if (needs_bar) Relayout();
    scroll_bar_.Invalidate(TRUE);
    Invalidate(TRUE);
  }
  return TRUE;
}

// Accepts either id of a row's pair, so messages from the main control and from its companion lead
// to the same row. Null for an id that belongs to no row.
CCtrlListItem* CScrCtrlList::RowById(UINT control_id) const {
  for (const auto& r : rows_)
    if (r->id == control_id || r->id + 1 == control_id) return r.get();
  return nullptr;
}

// The rows share one label width, so the first one answers for them; an empty list gives the 200
// that Build passes to new rows.
int CScrCtrlList::GetLabelWidth() const {
  return rows_.empty() ? 200 : rows_[0]->labelWidth;
}

void CScrCtrlList::SetLabelWidth(int width) {
  for (auto& r : rows_) r->labelWidth = width;
  Relayout();
  Invalidate(TRUE);
}

// Stretches the rows to the window's width less the bar, but not below total_.cx. A caller that
// wants narrower rows must therefore reduce total_.cx first, as OnSize does.
void CScrCtrlList::Relayout() {
  RECT rc = ClientRect();
  const int vscroll = GetSystemMetrics(SM_CYVSCROLL);
  int W = std::max<int>(rc.Width() - (scroll_shown_ ? vscroll : 0), total_.cx);
  for (auto& row : rows_) row->rect.right = rc.left + W;
  RepositionControls();
}

// Places the row controls from the logical row rectangles, less the scroll offset; it has to run
// after a change of scroll_, a label width or a row rectangle. Controls keep their own height. For
// a row from 0 to 300 with a label of 200 and a bar metric of 16, a path row gets its text at 200,
// 83 wide, and its button at 284, 16 wide; a spin row gets its edit at 200, 84 wide, and the spin
// at 284.
void CScrCtrlList::RepositionControls() {
  const int vscroll = GetSystemMetrics(SM_CYVSCROLL);
  for (auto& row : rows_) {
    if (!row->control) continue;
    const RECT& r = row->rect;
    const int left = r.left + row->labelWidth;
    const int top = r.top - scroll_.y;
    auto height = [](CWnd* w) {
      RECT wr;
      w->GetWindowRect(&wr);
      return int(wr.Height());
    };
    if (row->pathStatic) {
      int bl = r.right - vscroll;
      row->control->MoveWindow(bl - scroll_.x, top, vscroll, height(row->control.get()), TRUE);
      row->pathStatic->MoveWindow(left - scroll_.x, top, std::max(0, bl - 1 - left),
                                  height(row->pathStatic.get()), TRUE);
    } else if (row->spin) {
      int el = r.right - vscroll;
      row->control->MoveWindow(left - scroll_.x, top, std::max(0, el - left),
                               height(row->control.get()), TRUE);
      row->spin->MoveWindow(el - scroll_.x, top, vscroll, height(row->spin.get()), TRUE);
    } else {
      row->control->MoveWindow(left - scroll_.x, top, std::max<int>(0, r.right - left),
                               height(row->control.get()), TRUE);
    }
  }
}

// An exception from a row ends the pass: the rows before it are refreshed, those after it keep
// their old display, and the caller gets FALSE.
BOOL CScrCtrlList::RefreshAll() {
  try {
    for (auto& r : rows_) r->Refresh();
  } catch (...) {
    return FALSE;
  }
  return TRUE;
}

// Writes a row's pending text to its property and then shows the value the property now holds. The
// row pointer stays good across the SendMessage because HandleRowStatus posts its request for a
// rebuild instead of acting at once.
BOOL CScrCtrlList::CommitRow(UINT control_id) {
  CCtrlListItem* row = RowById(control_id);
  if (!row) return FALSE;
  try {
    // An edit answers with its loss-of-focus notification: the row writes its text.
    if (row->control) row->control->SendMessage(WM_KILLFOCUS, 0);
    row->Refresh();
  } catch (...) {
    return FALSE;
  }
  return TRUE;
}

// ---- Notifications ------------------------------------------------------------------------

void CScrCtrlList::NotifyParent(UINT code, intptr_t value) {
  // The notification is sent synchronously and lives on the stack, so the parent must not keep its
  // address. SelectRow and OnLButtonUp go on using their row after CTRLLIST_NOTIFY_SELECTED, so
  // the parent must not rebuild the list while it handles that code.
  HWND parent = m_hWnd ? win::GetParent(m_hWnd) : nullptr;
  if (!parent) return;
  CTRLLIST_NOTIFY n;
  n.hdr.hwndFrom = m_hWnd;
  n.hdr.idFrom = UINT_PTR(GetDlgCtrlID());
  n.hdr.code = code;
  n.value = value;
  win::SendMessage(parent, WM_NOTIFY, WPARAM(GetDlgCtrlID()), reinterpret_cast<LPARAM>(&n));
}

void CScrCtrlList::HandleRowStatus(int status, UINT control_id) {
  UINT code = status == kStatusReReadRow   ? UINT(CTRLLIST_NOTIFY_REFRESH_ROW)
              : status == kStatusReReadAll ? CTRLLIST_NOTIFY_REFRESH_ALL
              : status == kStatusRebuild   ? CTRLLIST_NOTIFY_REBUILD
                                           : UINT(0);
  // Other statuses need nothing from the parent.
  if (!code) return;
  // The parent rebuilds or re-reads only after the row's handler has returned.
  pending_code_ = code;
  pending_id_ = control_id;
  PostMessage(WM_COMMAND, kPendingCommand, 0);
}

BOOL CScrCtrlList::OnCommand(WPARAM wParam, LPARAM lParam) {
  UINT id = LOWORD(wParam);
  // A control's own WM_COMMAND carries its window handle in lParam; the zero marks the message
  // that HandleRowStatus posted.
  if (id == kPendingCommand && lParam == 0) {
    if (pending_code_) {
      UINT code = pending_code_;
      // Cleared before the parent is told, so that a status raised while the parent rebuilds is
      // kept for its own posted message. A posted message that finds the code already taken does
      // nothing.
      pending_code_ = 0;
      NotifyParent(code, intptr_t(pending_id_));
    }
    return TRUE;
  }
  if (CCtrlListItem* row = RowById(id)) {
    HandleRowStatus(row->OnCommand(wParam, lParam), id);
    return TRUE;
  }
  return FALSE;
}

BOOL CScrCtrlList::OnNotify(WPARAM, LPARAM lParam, LRESULT* result) {
  auto* hdr = reinterpret_cast<NMHDR*>(lParam);
  if (!hdr) return FALSE;
  UINT id = UINT(hdr->idFrom);
  if (CCtrlListItem* row = RowById(id)) {
    *result = 0;
    // The result is set to 0 first, so the row changes it just when its control expects a
    // particular answer.
    HandleRowStatus(row->OnNotify(WPARAM(id), hdr, result), id);
    return TRUE;
  }
  return FALSE;
}

void CScrCtrlList::OnHScroll(UINT code, UINT pos, HWND bar) {
  if (bar) {
    UINT id = UINT(win::GetDlgCtrlID(bar));
    // A slider reports its movement as horizontal scrolling of its parent, so the bar's id leads
    // to the row. Without a bar handle there is no row to inform.
    if (CCtrlListItem* row = RowById(id)) HandleRowStatus(row->OnHScroll(code, pos, bar), id);
  }
}

// ---- Scrolling ----------------------------------------------------------------------------

void CScrCtrlList::ScrollToPosition(POINT pt) {
  // Limits the target to what the window can show: 500 pixels of rows in a window of 200 allow 0
  // to 300, so a request for 450 ends at 300. Without a visible bar the list stays at the top. An
  // unchanged position returns before anything is moved or repainted.
  RECT rc = ClientRect();
  int max_x = std::max<int>(0, total_.cx - rc.Width());
  int max_y = std::max<int>(0, total_.cy - rc.Height());
  POINT to{std::clamp<LONG>(pt.x, 0, max_x), std::clamp<LONG>(pt.y, 0, max_y)};
  if (!scroll_shown_) to.y = 0;
  // The view scrolls sideways only with a scroll style of its own.
  if (!(GetStyle() & WS_HSCROLL)) to.x = 0;
  if (to.x == scroll_.x && to.y == scroll_.y) return;
  scroll_ = to;
  UpdateScrollBar();
  RepositionControls();
  Invalidate(TRUE);
}

void CScrCtrlList::OnVScroll(UINT code, UINT pos, HWND bar) {
  // Only the list's own bar scrolls it; a row's up-down control reports here too.
  if (bar != scroll_bar_.m_hWnd) return;
  if (!scroll_bar_.IsWindowEnabled()) return;
  RECT rc = ClientRect();
  // A page is a tenth of the total height and a line a tenth of a page, each at least one pixel:
  // 1000 pixels of rows give steps of 100 and 10, and 50 give 5 and 1.
  int page = std::max(1, int(total_.cy / 10));
  int line = std::max(1, page / 10);
  int y = scroll_.y;
  switch (code) {
    case SB_LINEUP:
      y -= line;
      break;
    case SB_LINEDOWN:
      y += line;
      break;
    case SB_PAGEUP:
      y -= page;
      break;
    case SB_PAGEDOWN:
      y += page;
      break;
    case SB_THUMBTRACK:
      y = int(pos);
      break;
    case SB_TOP:
      y = 0;
      break;
    case SB_BOTTOM:
      y = total_.cy;
      break;
    default:
      // The remaining codes, such as the end of a thumb drag, need no work, since SB_THUMBTRACK
      // has already followed the thumb.
      return;
  }
  y = std::clamp(y, 0, std::max<int>(0, total_.cy - rc.Height()));
  if (y == scroll_.y) return;
  scroll_.y = y;
  UpdateScrollBar();
  RepositionControls();
  Invalidate(TRUE);
}

// Takes a logical rectangle and leaves the view alone when the row is fully visible. Otherwise the
// row goes to the top edge, even when it was below the view, as far as the scroll range allows.
void CScrCtrlList::ScrollRowToTop(const RECT& row) {
  RECT rc = ClientRect();
  bool visible = row.top >= scroll_.y && row.bottom <= scroll_.y + rc.Height();
  if (!visible) ScrollToPosition(POINT{scroll_.x, row.top});
}

void CScrCtrlList::OnSize(UINT type, int cx, int cy) {
  if (cx < total_.cx) total_.cx = cx;
  CWnd::OnSize(type, cx, cy);
  int width = cx;
  bool needs_bar = cy < total_.cy;
  if (needs_bar)
    width = std::max(0, width - GetSystemMetrics(SM_CXVSCROLL) - 2 * GetSystemMetrics(SM_CXBORDER));
  // total_.cx is lowered before Relayout runs, because Relayout does not make rows narrower than
  // it.
  total_.cx = width;
  scroll_shown_ = needs_bar && !rows_.empty();
  if (scroll_bar_.m_hWnd) {
    scroll_bar_.ShowWindow(scroll_shown_ ? SW_SHOW : SW_HIDE);
    scroll_bar_.MoveWindow(cx - GetSystemMetrics(SM_CXVSCROLL), 0, GetSystemMetrics(SM_CXVSCROLL),
                           cy, TRUE);
  }
  // Without a bar the operator could not scroll back, so the view returns to the top; with one,
  // the old position is cut to the new range. Relayout below then moves the controls to match.
  if (!scroll_shown_ && scroll_.y) {
    scroll_.y = 0;
  } else {
    scroll_.y = std::clamp<LONG>(scroll_.y, 0, std::max<int>(0, total_.cy - cy));
  }
  UpdateScrollBar();
  Relayout();
  // A label column wider than the window would push the controls out of sight, so it is cut to 15
  // pixels short of the width: a label of 200 in a window of 150 becomes 135. The second Relayout
  // is needed because the first one used the old label width.
  if (!rows_.empty() && rows_[0]->labelWidth > cx) {
    for (auto& r : rows_) r->labelWidth = cx - 15;
    Relayout();
  }
}

// ---- Current row --------------------------------------------------------------------------

void CScrCtrlList::RepaintRow(const RECT& logical) {
  // A left and right of -1 mean that there is no current rectangle, so nothing is repainted.
  if (logical.left == -1 && logical.right == -1) return;
  RECT r = logical;
  OffsetRect(&r, -scroll_.x, -scroll_.y);
  InvalidateRect(&r, TRUE);
}

bool CScrCtrlList::FocusInside() const {
  HWND f = GetFocus();
  return f && (f == m_hWnd || IsChild(m_hWnd, f));
}

// Makes a row current as the keyboard does: tells the parent its help text, follows in the option
// tree, commits the row being left, then scrolls to the new row and gives it the focus. An index
// outside the list is ignored.
void CScrCtrlList::SelectRow(int index, BOOL forward) {
  const int count = int(rows_.size());
  if (index < 0 || index >= count || current_ >= count) return;
  CCtrlListItem* row = rows_[size_t(index)].get();
  const char* label = row->property->GetLabel();
  // A row without a label is stepped over once, in the direction of travel. At the end of the list
  // there is no neighbour and the row itself is taken.
  if (!label || !*label) {
    int next = forward ? index + 1 : index - 1;
    if (next >= 0 && next < count) {
      index = next;
      row = rows_[size_t(index)].get();
    }
  }
  NotifyParent(CTRLLIST_NOTIFY_SELECTED, reinterpret_cast<intptr_t>(row->property->GetHelpText()));
  if (tree_) {
    if (HTREEITEM item = tree_->FindItem(row->property->GetLabel(), row->property->GetName())) {
      // While tree_selecting_ is set, SelectProperty does not scroll, so a tree that answers this
      // selection by calling back does not move the view.
      tree_selecting_ = true;
      tree_->SelectItem(item);
      tree_selecting_ = false;
    }
  }
  // The row being left is written before the focus moves on.
  if (current_ != index && current_ >= 0 && current_ < count) {
    CommitRow(rows_[size_t(current_)]->id);
    RepaintRow(current_rect_);
  }
  current_ = index;
  current_rect_ = row->rect;
  RepaintRow(current_rect_);
  ScrollRowToTop(row->rect);
  if (row->control && row->control->IsWindowEnabled()) {
    row->control->SetFocus();
    int type = row->ControlType();
    if (type == 3 || type == 4 || type == 11 || type == 18) {
      // Selects the whole text, so that typing replaces the old value.
      row->control->SendMessage(EM_SETSEL, 0, -1);
      row->control->SendMessage(kEmScrollCaret);
    } else if (type == 17) {
      // The low word is the start and the high word the end; 0xFFFF as the end selects to the end
      // of the text.
      row->control->SendMessage(CB_SETEDITSEL, 0, MAKELPARAM(0, 0xFFFF));
    }
  } else {
    // The list takes the focus itself when the row has no usable control; PreTranslateMessage
    // handles keys just while the focus is inside the list.
    SetFocus();
  }
}

// Finds a row by its label and name, matched in either order, and makes it current without moving
// the focus or committing the row that was current. When nothing matches, current_rect_ keeps its
// -1 mark and the result is FALSE.
BOOL CScrCtrlList::SelectProperty(const char* label, const char* name, BOOL scroll_into_view) {
  if (building_) return FALSE;
  RepaintRow(current_rect_);
  current_rect_ = RECT{-1, -1, -1, -1};
  std::string l = label ? label : "", n = name ? name : "";
  for (size_t i = 0; i < rows_.size(); ++i) {
    CVNTProperty* p = rows_[i]->property;
    std::string pl = p->GetLabel() ? p->GetLabel() : "", pn = p->GetName() ? p->GetName() : "";
    if (!((pl == l && pn == n) || (pl == n && pn == l))) continue;
    size_t chosen = i;
    // A category (no name) stands for its first property, the row after it.
    if (n.empty() && i + 1 < rows_.size()) chosen = i + 1;
    current_ = int(chosen);
    current_rect_ = rows_[chosen]->rect;
    // Scrolls to the matched row and not to the chosen one, so a category's heading stays in view
    // above its first property.
    if (scroll_into_view && !tree_selecting_) ScrollRowToTop(rows_[i]->rect);
    RepaintRow(current_rect_);
    NotifyParent(CTRLLIST_NOTIFY_SELECTED,
                 reinterpret_cast<intptr_t>(rows_[chosen]->property->GetHelpText()));
    return TRUE;
  }
  return FALSE;
}

// The grip is the 4 pixels left of the label boundary: for a label of 200 in a row starting at 0,
// x from 196 to 199. The free pixel between two rows belongs to neither and is no grip.
bool CScrCtrlList::InSplitterZone(POINT logical) const {
  for (const auto& r : rows_) {
    if (logical.y < r->rect.top || logical.y >= r->rect.bottom) continue;
    int boundary = r->rect.left + r->labelWidth;
    return logical.x >= boundary - 4 && logical.x < boundary;
  }
  return false;
}

// A press only starts a drag of the splitter; choosing a row happens on release. The capture
// brings the release here even when the mouse has left the window, and the starting width is kept
// so that EndDrag can restore it.
void CScrCtrlList::OnLButtonDown(UINT, POINT pt) {
  if (building_ || dragging_) return;
  POINT logical{pt.x + scroll_.x, pt.y + scroll_.y};
  if (!InSplitterZone(logical)) return;
  dragging_ = true;
  drag_start_ = drag_current_ = pt;
  drag_start_width_ = GetLabelWidth();
  SetFocus();
  SetCapture(m_hWnd);
}

void CScrCtrlList::EndDrag(bool cancel) {
  if (!dragging_) return;
  // Cleared before the capture is released, so a nested call caused by the release returns at
  // once.
  dragging_ = false;
  if (GetCapture() == m_hWnd) ReleaseCapture();
  if (cancel) SetLabelWidth(drag_start_width_);
}

void CScrCtrlList::OnMouseMove(UINT, POINT pt) {
  POINT logical{pt.x + scroll_.x, pt.y + scroll_.y};
  if (dragging_) {
    drag_current_ = pt;
    RECT wr;
    GetWindowRect(&wr);
    int w = pt.x + scroll_.x;
    // Keeps more than 15 pixels on either side of the splitter: in a window 300 wide the label can
    // be 16 to 284. Positions beyond that leave the last width standing. The immediate
    // UpdateWindow makes the column follow the mouse.
    if (w > 15 && w < wr.Width() - 15) {
      for (auto& r : rows_) r->labelWidth = w;
      Relayout();
      Invalidate(FALSE);
      UpdateWindow();
    }
    return;
  }
  SetCursor(LoadCursor(nullptr, InSplitterZone(logical) ? IDC_SIZEWE : IDC_ARROW));
}

void CScrCtrlList::OnRButtonDown(UINT, POINT) {
  EndDrag(true);
}

void CScrCtrlList::OnLButtonUp(UINT, POINT pt) {
  if (dragging_) {
    // A release at the very point of the press counts as no drag and restores the old width;
    // otherwise a click on the grip would leave behind whatever width an intermediate move had
    // set.
    EndDrag(pt.x == drag_start_.x && pt.y == drag_start_.y);
    return;
  }
  if (building_) return;
  POINT logical{pt.x + scroll_.x, pt.y + scroll_.y};
  int hit = -1;
  for (size_t i = 0; i < rows_.size(); ++i)
    if (logical.y >= rows_[i]->rect.top && logical.y < rows_[i]->rect.bottom) {
      hit = int(i);
      break;
    }
  // The click fell below the last row or on the pixel between two rows.
  if (hit < 0) return;
  CCtrlListItem* row = rows_[size_t(hit)].get();
  if (tree_) {
    if (HTREEITEM item = tree_->FindItem(row->property->GetLabel(), row->property->GetName())) {
      tree_selecting_ = true;
      tree_->SelectItem(item);
      tree_selecting_ = false;
    }
  }
  NotifyParent(CTRLLIST_NOTIFY_SELECTED, reinterpret_cast<intptr_t>(row->property->GetHelpText()));
  // After a failed SelectProperty the rectangle carries the -1 mark, and then no row is committed
  // here.
  if (current_rect_.left != -1 && current_ != hit && current_ >= 0 &&
      current_ < int(rows_.size())) {
    CommitRow(rows_[size_t(current_)]->id);
    RepaintRow(current_rect_);
  }
  current_ = hit;
  current_rect_ = row->rect;
  RepaintRow(current_rect_);
  CWnd* c = row->control.get();
  if (c && c->IsWindowEnabled()) {
    if (auto* combo = dynamic_cast<CDropDownCombo*>(c); combo && combo->dropState == CBN_CLOSEUP) {
      // The list just closed over the row: its choice is taken again.
      CommitRow(row->id);
      // Reset so that the next click on the row is not taken for another closing of the list. The
      // focus then goes through the list and back to the combo box.
      combo->dropState = 0;
      SetFocus();
      combo->SetFocus();
    } else if (!dynamic_cast<CFileOpenCombo*>(c) && GetFocus() != c->m_hWnd) {
      c->SetFocus();
      if (dynamic_cast<CSlider*>(c)) c->UpdateWindow();
    }
  } else {
    SetFocus();
  }
}

void CScrCtrlList::OnSetFocus(HWND) {
  if (building_) return;
  has_focus_ = true;
  RepaintRow(current_rect_);
}

LRESULT CScrCtrlList::WindowProc(UINT msg, WPARAM wParam, LPARAM lParam) {
  // Focus moving to or from a row's control sends no focus message to the list itself, so the
  // state is compared on each message that arrives, and the current row is repainted when it has
  // changed.
  if (has_focus_ && !FocusInside()) {
    has_focus_ = false;
    RepaintRow(current_rect_);
  } else if (!has_focus_ && !building_ && m_hWnd && FocusInside() && msg != WM_DESTROY) {
    has_focus_ = true;
    RepaintRow(current_rect_);
  }
  switch (msg) {
    case kWmMouseActivate:
      // The click that activates the window is also delivered, so one click both activates it and
      // reaches the row.
      return kMouseActivate;
    case WM_CANCELMODE:
      EndDrag(true);
      break;
  }
  return CWnd::WindowProc(msg, wParam, lParam);
}

BOOL CScrCtrlList::PreTranslateMessage(MSG* msg) {
  if (!m_hWnd) return FALSE;
  const UINT m = msg->message;
  // A press or release in a row's control also makes its row current, whether or not the
  // list had the focus. A point outside the control (a combo box's dropped list, which has
  // the mouse while it is down) is not in that row.
  if ((m == WM_LBUTTONDOWN || m == WM_LBUTTONUP) && msg->hwnd != m_hWnd &&
      IsChild(m_hWnd, msg->hwnd)) {
    POINT p{GET_X_LPARAM(msg->lParam), GET_Y_LPARAM(msg->lParam)};
    RECT own{};
    win::GetClientRect(msg->hwnd, &own);
    if (PtInRect(&own, p)) {
      MapWindowPoints(msg->hwnd, m_hWnd, &p, 1);
      // Passes just the height on, which is enough to find the row. The x of 0 lies outside the
      // splitter's grip for a label wider than 4 pixels, so a press on a control does not start a
      // drag. The control still gets its own message, because the function returns FALSE.
      SendMessage(m, msg->wParam, MAKELPARAM(0, unsigned(p.y)));
    }
    return FALSE;
  }
  if (!FocusInside()) return FALSE;
  if (m != WM_KEYDOWN && m != WM_KEYUP) return FALSE;
  // A row's combo box with its list down takes its own keys (Escape, Return, the arrows).
  for (HWND f = GetFocus(); f && f != m_hWnd; f = win::GetParent(f))
    if (strcasecmp(win::GetClassName(f).c_str(), WC_COMBOBOX) == 0 &&
        win::SendMessage(f, CB_GETDROPPEDSTATE, 0, 0))
      return FALSE;
  const UINT vk = UINT(msg->wParam);
  const int count = int(rows_.size());
  const bool down = m == WM_KEYDOWN;
  switch (vk) {
    // At the last row, or going back at row 1 or 0, Tab is left to the dialog so that the focus
    // can leave the list.
    case VK_TAB: {
      if (!down) return FALSE;
      bool back = GetKeyState(VK_SHIFT) < 0;
      if (!back && current_ < count - 1) {
        SelectRow(current_ + 1, TRUE);
        return TRUE;
      }
      if (back && current_ > 1) {
        SelectRow(current_ - 1, FALSE);
        return TRUE;
      }
      return FALSE;
    }
    case VK_UP:
      if (down) {
        if (current_ > 1) {
          SelectRow(current_ - 1, FALSE);
        } else if (current_ == 1) {
          // Up from row 1 first shows the top of the list. Row 0 is then selected with the forward
          // direction, so when it has no label the selection returns to row 1 while the top stays
          // visible.
          ScrollToPosition(POINT{0, 0});
          SelectRow(0, TRUE);
        }
      }
      return TRUE;
    case VK_DOWN:
      if (down && current_ < count - 1) SelectRow(current_ + 1, TRUE);
      // Taken even at the end of the list and on key release, so that the arrow does not change
      // the value in the row's control.
      return TRUE;
    case VK_PRIOR:
      if (down) {
        // Moves ten rows up, or to the top when that would land near it: from row 12 to row 2,
        // from row 11 straight to row 0.
        if (current_ < 12) {
          ScrollToPosition(POINT{0, 0});
          SelectRow(0, TRUE);
        } else {
          SelectRow(current_ - 10, FALSE);
        }
      }
      return TRUE;
    case VK_NEXT:
      // Stops at the last row: from row 20 of 25 it goes to row 24. The backward direction lets a
      // landing row without a label give way to the one before it.
      if (down && count > 0) SelectRow(std::min(current_ + 10, count - 1), FALSE);
      return TRUE;
    case VK_RETURN:
      if (down) {
        HWND f = GetFocus();
        if (f && f != m_hWnd && IsChild(m_hWnd, f)) {
          // Leaving the control writes its value; the focus comes back to it.
          SetFocus();
          win::SetFocus(f);
        }
        EndDrag(true);
      }
      return TRUE;
    case VK_ESCAPE:
      if (down) EndDrag(true);
      return TRUE;
  }
  return FALSE;
}

// ---- Drawing ------------------------------------------------------------------------------

BOOL CScrCtrlList::OnEraseBkgnd(HDC hdc) {
  RECT rc = ClientRect();
  FillSolidRect(hdc, rc, SUIGetColor(20, 4));
  return TRUE;
}

void CScrCtrlList::InvalidateControls(BOOL erase) {
  for (auto& r : rows_) {
    if (r->control) r->control->Invalidate(erase);
    if (r->pathStatic) r->pathStatic->Invalidate(erase);
    if (r->spin) r->spin->Invalidate(erase);
  }
}

void CScrCtrlList::OnPaint() {
  CPaintDC dc(this);
  HDC hdc = dc;
  RECT rc = ClientRect();
  HGDIOBJ old_font = SelectObject(hdc, GetStockObject(DEFAULT_GUI_FONT));
  SetBkMode(hdc, OPAQUE);
  if (rows_.empty()) {
    FillSolidRect(hdc, rc, SUIGetColor(20, 4));
    // The rows' white would vanish on the unskinned background.
    SetTextColor(hdc, SUIGetSysColor(COLOR_WINDOWTEXT, 4));
    SetBkColor(hdc, SUIGetColor(20, 4));
    RECT t = rc;
    win::DrawText(hdc, emptyText, &t, DT_WORDBREAK | DT_EDITCONTROL | DT_WORD_ELLIPSIS);
    SelectObject(hdc, old_font);
    return;
  }
  const bool focused = FocusInside();
  for (size_t i = 0; i < rows_.size(); ++i) {
    CCtrlListItem* row = rows_[i].get();
    RECT r = row->rect;
    OffsetRect(&r, -scroll_.x, -scroll_.y);
    // Rows outside the window are skipped. A row whose bottom is exactly 0 is still drawn, because
    // its lower separator line lies on that pixel.
    if (r.bottom < 0 || r.top > rc.bottom) continue;
    const int L = row->labelWidth;
    const bool heading = row->ControlType() == 12;
    if (heading) {
      FillSolidRect(hdc, r, kStrip);
      HGDIOBJ ob = SelectObject(hdc, GetStockObject(BLACK_BRUSH));
      HGDIOBJ op = SelectObject(hdc, GetStockObject(BLACK_PEN));
      POINT tri[3] = {{r.left, r.top + 2}, {r.left, r.top - 4}, {r.left + 3, r.top - 1}};
      Polygon(hdc, tri, 3);
      SelectObject(hdc, op);
      SelectObject(hdc, ob);
      SetTextColor(hdc, 0);
      SetBkColor(hdc, kStrip);
    } else {
      FillSolidRect(hdc, RECT{r.left, r.top, r.left + 4, r.bottom}, kStrip);
      FillSolidRect(hdc, RECT{r.left + 4, r.top, r.right, r.bottom}, kRowFill);
      SetTextColor(hdc, 0xFFFFFF);
      SetBkColor(hdc, kRowFill);
    }
    if (int(i) == current_ && !heading) {
      // The highlight covers just the label cell and ends before the two splitter lines at L - 2
      // and L - 1. Its colour shows whether the keyboard currently works on the list.
      RECT box{r.left + 4, r.top, r.left + L - 3, r.bottom};
      InflateRect(&box, -1, -1);
      if (focused) {
        COLORREF fill = SUIGetSysColor(COLOR_ACTIVECAPTION, 4);
        FillSolidRect(hdc, box, fill);
        SetTextColor(hdc, SUIGetSysColor(COLOR_CAPTIONTEXT, 4));
        SetBkColor(hdc, fill);
        DrawFocusRect(hdc, &box);
      } else {
        COLORREF fill = SUIGetSysColor(COLOR_APPWORKSPACE, 4);
        FillSolidRect(hdc, box, fill);
        SetTextColor(hdc, textColour);
        SetBkColor(hdc, fill);
      }
    }
    RECT text{r.left + 6, r.top, r.left + L - 3, r.bottom};
    SetBkMode(hdc, TRANSPARENT);
    const char* name = row->property->GetName();
    win::DrawText(hdc, name ? name : "", &text, DT_END_ELLIPSIS | DT_SINGLELINE | DT_VCENTER);
    SetBkMode(hdc, OPAQUE);
    Line(hdc, r.left, r.bottom - 1, r.left + 4, r.bottom - 1, RGB(193, 210, 218));
    Line(hdc, r.left + 4, r.bottom - 1, r.right, r.bottom - 1, RGB(117, 131, 140));
    // This second pair of lines falls on the free pixel that Build leaves below each row.
    Line(hdc, r.left, r.bottom, r.left + 4, r.bottom, RGB(106, 148, 173));
    Line(hdc, r.left + 4, r.bottom, r.right, r.bottom, RGB(63, 73, 75));
    if (!heading) {
      Line(hdc, r.left + L - 2, r.top, r.left + L - 2, r.bottom, RGB(63, 73, 75));
      Line(hdc, r.left + L - 1, r.top, r.left + L - 1, r.bottom, kStrip);
    }
  }
  RECT last = rows_.back()->rect;
  OffsetRect(&last, -scroll_.x, -scroll_.y);
  FillSolidRect(hdc, RECT{last.left, last.bottom + 1, last.right, last.bottom + 6}, kStrip);
  SelectObject(hdc, old_font);
  InvalidateControls(TRUE);
  if (scroll_shown_) scroll_bar_.Invalidate(TRUE);
}

// ---- Loading ------------------------------------------------------------------------------

CSrcCtrlList::~CSrcCtrlList() {
  // The base destructor only drops rows, so the engine's property list has to be given back here,
  // while source_ is still known.
  Clear();
}

BOOL CSrcCtrlList::Load(CVNTSrcModule* source, int mode, COptionTree* tree, BOOL force) {
  // The same source is not loaded again, even when the mode or the tree differs; such a change
  // needs force.
  if (source && source == source_ && !force) return TRUE;
  // Has to come before the members are replaced: Clear empties the old tree and returns the old
  // list to the source that made it.
  Clear();
  source_ = source;
  tree_ = tree;
  if (!source) return FALSE;
  CVNTPropertyList* list = nullptr;
  if (Services().report_status(source->GetPropertyList(&list)) != 0) {
    // No list was obtained, so the members are reset and a later Clear has nothing to release.
    source_ = nullptr;
    tree_ = nullptr;
    property_list_ = nullptr;
    return FALSE;
  }
  property_list_ = list;
  if (tree_) tree_->FillFromProperties(list, mode);
  BOOL ok = Build(list, mode);
  Invalidate(TRUE);
  return ok;
}

void CSrcCtrlList::Clear() {
  building_ = true;
  if (tree_) tree_->Clear();
  // The rows point at properties in the list, so they are destroyed before the list is released.
  // Resetting the pointers afterwards makes a second Clear harmless: the list is given back once.
  CScrCtrlList::Clear();
  if (source_ && property_list_) source_->ReleasePropertyList(property_list_);
  property_list_ = nullptr;
  source_ = nullptr;
  current_rect_ = RECT{-1, -1, -1, -1};
  building_ = false;
}

CDstCtrlList::~CDstCtrlList() {
  Clear();
}

BOOL CDstCtrlList::Load(CVNTDstModule* target, BOOL no_redraw, int mode, COptionTree* tree) {
  // Saved before Clear and Build, since Build returns to the top and sets the current row to 1. A
  // target is reloaded on each call, unlike an unchanged source.
  int remembered = current_;
  POINT position = scroll_;
  Clear();
  target_ = target;
  tree_ = tree;
  if (!target) return FALSE;
  CVNTPropertyList* list = nullptr;
  if (Services().report_status(target->GetUpdatedPropertyList(&list)) != 0) {
    target_ = nullptr;
    tree_ = nullptr;
    property_list_ = nullptr;
    return FALSE;
  }
  property_list_ = list;
  if (tree_) tree_->FillFromProperties(list, mode);
  BOOL ok = Build(list, mode);
  if (ok && remembered != -1 && remembered < int(rows_.size()) - 1) SelectRow(remembered, TRUE);
  // Comes last because SelectRow may scroll to its row; the old position is cut to the new height
  // of the rows.
  ScrollToPosition(position);
  if (!no_redraw) Invalidate(TRUE);
  return ok;
}

void CDstCtrlList::Clear() {
  building_ = true;
  if (tree_) tree_->Clear();
  // Rows first, then the list they point into, then the pointers, in the same order as for a
  // source.
  CScrCtrlList::Clear();
  if (target_ && property_list_) target_->ReleasePropertyList(property_list_);
  property_list_ = nullptr;
  target_ = nullptr;
  building_ = false;
}

CVideoCtrlList::~CVideoCtrlList() {
  Clear();
}

BOOL CVideoCtrlList::Load(CVNTFltModule* filter, int mode, COptionTree* tree) {
  // There is no shortcut for an unchanged filter: each call releases the old list and asks the
  // filter for a new one. A null filter just leaves the list empty and returns FALSE.
  Clear();
  filter_ = filter;
  tree_ = tree;
  if (!filter) return FALSE;
  CVNTPropertyList* list = nullptr;
  if (Services().report_status(filter->GetPropertyList(&list)) != 0) {
    filter_ = nullptr;
    tree_ = nullptr;
    property_list_ = nullptr;
    return FALSE;
  }
  property_list_ = list;
  if (tree_) tree_->FillFromProperties(list, mode);
  BOOL ok = Build(list, mode);
  Invalidate(TRUE);
  return ok;
}

void CVideoCtrlList::Clear() {
  building_ = true;
  if (tree_) tree_->Clear();
  CScrCtrlList::Clear();
  // Needs both the filter and its list; after a failed Load neither is set and nothing is
  // released.
  if (filter_ && property_list_) filter_->ReleasePropertyList(property_list_);
  property_list_ = nullptr;
  filter_ = nullptr;
  building_ = false;
}

}  // namespace tv3pages
