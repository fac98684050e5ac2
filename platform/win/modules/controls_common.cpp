// Sliders, progress bars, trees, tabs, status bars, tool bars and spin controls.
#include <algorithm>
#include <cstring>
#include <list>

#include "controls_util.h"
#include "win/imagelist.h"

namespace win::detail {

namespace {

// ---- Slider -------------------------------------------------------------------------------

struct SliderState : ControlState {
  // Writes to pos are clamped to min..max, and an inverted range pins it to min. page is the step
  // for Page Up, Page Down and clicks beside the thumb, line is the step for the arrow keys, and
  // tic is the distance between tick marks.
  int min = 0, max = 100, pos = 0, page = 20, line = 1, tic = 1;
  // True from a press on the thumb until the button is released; mouse moves at other times are
  // ignored.
  bool dragging = false;
};

bool SliderVertical(HWND h) {
  return GetWindowLongPtr(h, GWL_STYLE) & TBS_VERT;
}

// Channel along the middle; the thumb is 10 pixels wide.
void SliderGeom(HWND h, SliderState* st, RECT* channel, RECT* thumb) {
  RECT rc;
  GetClientRect(h, &rc);
  bool v = SliderVertical(h);
  int len = v ? rc.Height() : rc.Width();
  // At least 1, so an empty range does not divide by zero below.
  int span = std::max(1, st->max - st->min);
  // Leaves 8 pixels free at each end, so half a thumb fits beyond the first and last positions.
  int usable = std::max(1, len - 16);
  // Maps pos to the thumb's centre. With a length of 216, a range of 0..100 and pos 25, usable is
  // 200, at is 8 + 50 = 58, and the thumb covers 53 to 63. The 64-bit product keeps wide ranges
  // from overflowing.
  int at = 8 + int(int64_t(usable) * (st->pos - st->min) / span);
  if (v) {
    int cx = rc.Width() / 2;
    *channel = {cx - 2, 8, cx + 2, rc.bottom - 8};
    *thumb = {cx - 9, at - 5, cx + 9, at + 5};
  } else {
    int cy = rc.Height() / 2;
    *channel = {8, cy - 2, rc.right - 8, cy + 2};
    *thumb = {at - 5, cy - 9, at + 5, cy + 9};
  }
}

// Tells the parent through a scroll message, with the window handle in lParam to show which
// control sent it. The position has 16 bits in the high word, so a parent with a wider range has
// to ask with TBM_GETPOS. The call is synchronous, so callers update pos first.
void SliderNotify(HWND h, UINT code, int pos) {
  SendMessage(GetParent(h), SliderVertical(h) ? WM_VSCROLL : WM_HSCROLL,
              MAKEWPARAM(code, unsigned(pos)), reinterpret_cast<LPARAM>(h));
}

// The inverse of SliderGeom: with a length of 216 and a range of 0..100, x = 58 gives at = 50 and
// position 25. Pixels between two positions give the lower one. The clamp matters during a drag,
// when the captured mouse can be far outside the window.
int SliderPosAt(HWND h, SliderState* st, POINT p) {
  RECT rc;
  GetClientRect(h, &rc);
  bool v = SliderVertical(h);
  int len = v ? rc.Height() : rc.Width();
  int at = (v ? p.y : p.x) - 8;
  int usable = std::max(1, len - 16);
  return std::clamp(st->min + int(int64_t(at) * (st->max - st->min) / usable), st->min, st->max);
}

// Mouse and keyboard input changes the state and then notifies the parent. The TBM_ messages
// change the state and repaint but send no notification, so a parent can set the position from its
// own handler without a loop.
LRESULT SliderProc(HWND h, UINT msg, WPARAM wp, LPARAM lp) {
  auto* st = StateOf<SliderState>(h);
  // Clamps and stores a position and repaints if it changed. It does not notify; input handlers do
  // that afterwards. The upper bound is max(min, max) because std::clamp needs its lower bound not
  // to exceed its upper one.
  auto set_pos = [&](int p) {
    p = std::clamp(p, st->min, std::max(st->min, st->max));
    if (p != st->pos) st->pos = p, InvalidateRect(h, nullptr, TRUE);
  };
  switch (msg) {
    case WM_PAINT: {
      PAINTSTRUCT ps;
      HDC hdc = BeginPaint(h, &ps);
      if (!hdc) return 0;
      RECT rc, ch, th;
      GetClientRect(h, &rc);
      FillRect(hdc, &rc, ControlColors(h, hdc, WM_CTLCOLORSTATIC));
      SliderGeom(h, st, &ch, &th);
      DrawEdge(hdc, &ch, EDGE_SUNKEN, BF_RECT);
      // An empty range draws no ticks, which also keeps the division below away from zero.
      if (!(GetWindowLongPtr(h, GWL_STYLE) & TBS_NOTICKS) && st->tic > 0 && st->max > st->min) {
        bool v = SliderVertical(h);
        int usable = (v ? rc.Height() : rc.Width()) - 16;
        for (int t = st->min; t <= st->max; t += st->tic) {
          // The same mapping as the thumb's centre, so ticks and thumb line up: length 216, range
          // 0..100 and tic 25 give ticks at 8, 58, 108, 158 and 208.
          int at = 8 + int(int64_t(usable) * (t - st->min) / (st->max - st->min));
          RECT tick = v ? RECT{th.right + 2, at, th.right + 5, at + 1}
                        : RECT{at, th.bottom + 2, at + 1, th.bottom + 5};
          FillSolidRect(hdc, tick, GetSysColor(COLOR_BTNTEXT));
          // Bounds the drawing work: with more than 200 intervals the loop stops after the tick at
          // min.
          if ((st->max - st->min) / st->tic > 200) break;
        }
      }
      FillSolidRect(hdc, th, GetSysColor(COLOR_BTNFACE));
      DrawEdge(hdc, &th, EDGE_RAISED, BF_RECT);
      if (GetFocus() == h) {
        RECT f = rc;
        DrawFocusRect(hdc, &f);
      }
      EndPaint(h, &ps);
      return 0;
    }
    case WM_ERASEBKGND:
      // Reports the background as done, since WM_PAINT fills the whole client area; erasing it
      // first would flicker.
      return 1;
    case WM_LBUTTONDOWN: {
      SetFocus(h);
      POINT p{GET_X_LPARAM(lp), GET_Y_LPARAM(lp)};
      RECT ch, th;
      SliderGeom(h, st, &ch, &th);
      if (PtInRect(&th, p)) {
        st->dragging = true;
        // With the capture, moves and the button release still arrive when the pointer leaves the
        // window, so the drag can end.
        SetCapture(h);
        return 0;
      }
      // A click beside the thumb moves one page towards the pointer, not straight to it.
      bool before = SliderVertical(h) ? p.y < th.top : p.x < th.left;
      set_pos(st->pos + (before ? -st->page : st->page));
      // The codes for pages, lines and ends carry position 0; the parent reads the new one with
      // TBM_GETPOS.
      SliderNotify(h, before ? TB_PAGEUP : TB_PAGEDOWN, 0);
      SliderNotify(h, TB_ENDTRACK, 0);
      return 0;
    }
    case WM_MOUSEMOVE:
      if (st->dragging) {
        set_pos(SliderPosAt(h, st, POINT{GET_X_LPARAM(lp), GET_Y_LPARAM(lp)}));
        // Sent for each move of a drag, even when the pointer stays within the same position.
        SliderNotify(h, TB_THUMBTRACK, st->pos);
      }
      return 0;
    case WM_LBUTTONUP:
      if (st->dragging) {
        st->dragging = false;
        ReleaseCapture();
        // The release point counts as the last move, so the parent hears the final position before
        // TB_ENDTRACK.
        set_pos(SliderPosAt(h, st, POINT{GET_X_LPARAM(lp), GET_Y_LPARAM(lp)}));
        SliderNotify(h, TB_THUMBPOSITION, st->pos);
        SliderNotify(h, TB_ENDTRACK, 0);
      }
      return 0;
    case WM_KEYDOWN: {
      // Set by each handled key; the default branch returns before it is used.
      UINT code;
      switch (wp) {
        case VK_LEFT:
        // Left and Up both lower the position, which fits a vertical slider too, as its minimum is
        // at the top.
        case VK_UP:
          set_pos(st->pos - st->line);
          code = TB_LINEUP;
          break;
        case VK_RIGHT:
        case VK_DOWN:
          set_pos(st->pos + st->line);
          code = TB_LINEDOWN;
          break;
        case VK_PRIOR:
          set_pos(st->pos - st->page);
          code = TB_PAGEUP;
          break;
        case VK_NEXT:
          set_pos(st->pos + st->page);
          code = TB_PAGEDOWN;
          break;
        case VK_HOME:
          set_pos(st->min);
          code = TB_TOP;
          break;
        case VK_END:
          set_pos(st->max);
          code = TB_BOTTOM;
          break;
        default:
          return DefWindowProc(h, msg, wp, lp);
      }
      SliderNotify(h, code, 0);
      SliderNotify(h, TB_ENDTRACK, 0);
      return 0;
    }
    case WM_SETFOCUS:
    case WM_KILLFOCUS:
      InvalidateRect(h, nullptr, TRUE);
      return 0;
    case WM_GETDLGCODE:
      // Without this a dialog would take the arrow keys to move the focus.
      return DLGC_WANTARROWS;
    case TBM_GETTHUMBRECT:
    case TBM_GETCHANNELRECT: {
      if (!lp) return 0;
      RECT ch, th;
      SliderGeom(h, st, &ch, &th);
      *reinterpret_cast<RECT*>(lp) = msg == TBM_GETTHUMBRECT ? th : ch;
      return 0;
    }
    case TBM_GETPOS:
      return st->pos;
    case TBM_GETRANGEMIN:
      return st->min;
    case TBM_GETRANGEMAX:
      return st->max;
    case TBM_SETPOS:
      set_pos(int(lp));
      return 0;
    case TBM_SETRANGE:
      // Both limits come in one lParam as signed 16-bit words, minimum in the low word, so 0xFFF6
      // reads as -10. Wider limits go through TBM_SETRANGEMIN and TBM_SETRANGEMAX.
      st->min = int16_t(LOWORD(uintptr_t(lp)));
      st->max = int16_t(HIWORD(uintptr_t(lp)));
      st->pos = std::clamp(st->pos, st->min, std::max(st->min, st->max));
      // A fifth of the range: 20 for 0..100. For 0..3 the quotient is 0 and is raised to 1, so
      // paging still moves.
      st->page = std::max(1, (st->max - st->min) / 5);
      InvalidateRect(h, nullptr, TRUE);
      return 0;
    case TBM_SETRANGEMIN:
      st->min = int(lp);
      // Brings pos inside the new limit. The explicit repaint after it is needed because set_pos
      // repaints only when pos changes, while the thumb's place also depends on the range.
      set_pos(st->pos);
      InvalidateRect(h, nullptr, TRUE);
      return 0;
    case TBM_SETRANGEMAX:
      st->max = int(lp);
      set_pos(st->pos);
      InvalidateRect(h, nullptr, TRUE);
      return 0;
    case TBM_SETTICFREQ:
      // At least 1, so the tick loop in WM_PAINT advances.
      st->tic = std::max(1, int(wp));
      InvalidateRect(h, nullptr, TRUE);
      return 0;
    case TBM_SETPAGESIZE: {
      // The old size is the message's result, so it is saved before being replaced.
      int o = st->page;
      st->page = int(lp);
      return o;
    }
    case TBM_GETPAGESIZE:
      return st->page;
    case TBM_SETLINESIZE: {
      int o = st->line;
      st->line = int(lp);
      return o;
    }
    case TBM_GETLINESIZE:
      return st->line;
  }
  return DefWindowProc(h, msg, wp, lp);
}

// ---- Progress bar -------------------------------------------------------------------------

struct ProgressState : ControlState {
  int min = 0, max = 100, pos = 0, step = 10;
  // Either colour can hold the mark for "none chosen", and painting then takes the system colour.
  // Sending the mark with PBM_SETBARCOLOR or PBM_SETBKCOLOR returns to that default.
  COLORREF bar = CLR_DEFAULT_MARK, bk = CLR_DEFAULT_MARK;
  // RGB() leaves the top byte zero, so no colour made with it equals this mark.
  static constexpr COLORREF CLR_DEFAULT_MARK = 0xFF000000;
};

LRESULT ProgressProc(HWND h, UINT msg, WPARAM wp, LPARAM lp) {
  auto* st = StateOf<ProgressState>(h);
  // Stores a clamped position, repaints if it changed and returns the old one, which is what
  // PBM_SETPOS and PBM_DELTAPOS answer.
  auto set = [&](int p) {
    int old = st->pos;
    st->pos = std::clamp(p, st->min, std::max(st->min, st->max));
    if (old != st->pos) InvalidateRect(h, nullptr, TRUE);
    return old;
  };
  switch (msg) {
    case WM_PAINT: {
      PAINTSTRUCT ps;
      HDC hdc = BeginPaint(h, &ps);
      if (!hdc) return 0;
      RECT rc;
      GetClientRect(h, &rc);
      FillSolidRect(
          hdc, rc, st->bk == ProgressState::CLR_DEFAULT_MARK ? GetSysColor(COLOR_BTNFACE) : st->bk);
      RECT in = rc;
      // BF_ADJUST shrinks the rectangle to the area inside the border, so the bar does not paint
      // over the edge.
      DrawEdge(hdc, &in, BDR_SUNKENOUTER, BF_RECT | BF_ADJUST);
      int span = std::max(1, st->max - st->min);
      // The filled share of the inner width: 200 pixels, range 0..100 and pos 25 give 50. The
      // product is 64-bit so large ranges do not overflow.
      int w = int(int64_t(in.Width()) * (st->pos - st->min) / span);
      RECT bar{in.left, in.top, in.left + w, in.bottom};
      FillSolidRect(
          hdc, bar,
          st->bar == ProgressState::CLR_DEFAULT_MARK ? GetSysColor(COLOR_HIGHLIGHT) : st->bar);
      EndPaint(h, &ps);
      return 0;
    }
    case WM_ERASEBKGND:
      return 1;
    case PBM_SETRANGE: {
      // Packed before the limits are overwritten. Each limit gets 16 bits in the result, so
      // PBM_GETRANGE is the way to read wider ones.
      LRESULT old = MAKELRESULT(unsigned(st->min), unsigned(st->max));
      // The words are taken as unsigned here, 0 to 65535; negative limits need PBM_SETRANGE32.
      st->min = LOWORD(uintptr_t(lp));
      st->max = HIWORD(uintptr_t(lp));
      set(st->pos);
      // The bar's width depends on the range, so a repaint is needed even if the position stayed
      // the same.
      InvalidateRect(h, nullptr, TRUE);
      return old;
    }
    case PBM_SETRANGE32: {
      LRESULT old = MAKELRESULT(unsigned(st->min), unsigned(st->max));
      st->min = int(wp);
      st->max = int(lp);
      set(st->pos);
      InvalidateRect(h, nullptr, TRUE);
      return old;
    }
    case PBM_GETRANGE:
      // A nonzero wParam asks for the lower limit, zero for the upper one.
      return wp ? st->min : st->max;
    case PBM_SETPOS:
      return set(int(wp));
    case PBM_DELTAPOS:
      return set(st->pos + int(wp));
    case PBM_GETPOS:
      return st->pos;
    case PBM_SETSTEP: {
      int o = st->step;
      st->step = int(wp);
      return o;
    }
    case PBM_STEPIT: {
      int old = st->pos;
      // Range 0..100, pos 95 and step 10 give 105, which wraps to 0 + 5 = 5.
      int next = st->pos + st->step;
      // Stepping past the end starts again from the beginning.
      if (next > st->max) next = st->min + (next - st->max);
      // A negative step that passes the lower limit stops there instead of wrapping.
      st->pos = std::clamp(next, st->min, st->max);
      InvalidateRect(h, nullptr, TRUE);
      return old;
    }
    case PBM_SETBARCOLOR: {
      COLORREF o = st->bar;
      st->bar = COLORREF(lp);
      InvalidateRect(h, nullptr, TRUE);
      return LRESULT(o);
    }
    case PBM_SETBKCOLOR: {
      COLORREF o = st->bk;
      st->bk = COLORREF(lp);
      InvalidateRect(h, nullptr, TRUE);
      return LRESULT(o);
    }
  }
  return DefWindowProc(h, msg, wp, lp);
}

// ---- Tree ---------------------------------------------------------------------------------

struct TreeItem {
  std::string text;
  // First-level items point to the tree's hidden root, so an inserted item has a non-null parent.
  TreeItem* parent = nullptr;
  // In display order. These pointers do not own the children; TreeState::storage does.
  std::vector<TreeItem*> children;
  // TVIS_ bits. TVIS_EXPANDED decides whether the children get rows.
  UINT state = 0;
  LPARAM param = 0;
  int image = 0, selected_image = 0;
  // Lets an item show a button before it has children, so that a parent can add them when it is
  // expanded.
  int children_flag = 0;
};

// The items form a tree through their pointers but live in one list. Handles given to callers are
// item addresses, checked against that list before use.
struct TreeState : ControlState {
  // Hidden holder of the first level. It is not in storage, so it has no valid handle and is not
  // counted.
  TreeItem root;
  // Owns the items. It must be a container that never moves its elements, since handles, parent
  // and child links and the pointers below are raw addresses.
  std::list<TreeItem> storage;
  // Kept in step with the item's TVIS_SELECTED bit by TreeSelect; null when nothing is selected.
  TreeItem* selected = nullptr;
  // The drop target, highlighted in addition to the selection.
  TreeItem* drop = nullptr;
  int top = 0;  // first visible row
  int row_height = 18;
  bool pressed = false;
  POINT press_pt;
  // The item under the last left press, from which a drag may start.
  TreeItem* press_item = nullptr;
  HIMAGELIST images = nullptr;
  HWND edit = nullptr;  // the label edit running, over `editing`
  TreeItem* editing = nullptr;
  // Space an icon takes before the label: a 16-pixel image gives 18, no image list gives 0.
  int ImageWidth() const {
    int cx = 0;
    return images && ImageList_GetIconSize(images, &cx, nullptr) ? cx + 2 : 0;
  }
  // Compares addresses without touching the pointer's target, so a handle to a deleted item can be
  // tested. The cost grows with the number of items.
  bool valid(TreeItem* i) const {
    for (auto& s : storage)
      if (&s == i) return true;
    return false;
  }
};

HTREEITEM H(TreeItem* i) {
  return reinterpret_cast<HTREEITEM>(i);
}
// Turns a caller's handle into an item. Null, TVI_ROOT and unknown handles all give null, so a
// message that treats the root specially has to look at the raw handle too.
TreeItem* T(TreeState* st, HTREEITEM h) {
  if (!h || h == TVI_ROOT) return nullptr;
  auto* i = reinterpret_cast<TreeItem*>(h);
  return st->valid(i) ? i : nullptr;
}

// Appends the rows top to bottom, each item followed by its open subtree. A collapsed item's
// descendants get no rows, even if they are marked as expanded.
void Rows(TreeItem* parent, int depth, std::vector<std::pair<TreeItem*, int>>* out) {
  for (TreeItem* c : parent->children) {
    out->push_back({c, depth});
    if (c->state & TVIS_EXPANDED) Rows(c, depth + 1, out);
  }
}

// An index in the result is a row number, the unit of st->top. The list covers all open rows, not
// just those that fit the window, and is rebuilt on each call, so it is valid until items are
// added, deleted, opened or closed.
std::vector<std::pair<TreeItem*, int>> VisibleRows(TreeState* st) {
  std::vector<std::pair<TreeItem*, int>> rows;
  Rows(&st->root, 0, &rows);
  return rows;
}

// Call after the rows or the window height change. It pulls top back so the last page stays full:
// with 30 rows and 10 that fit, top is at most 20.
void TreeUpdateScroll(HWND h, TreeState* st) {
  RECT rc;
  GetClientRect(h, &rc);
  int vis = std::max(1, int(rc.Height() / st->row_height));
  int n = int(VisibleRows(st).size());
  st->top = std::clamp(st->top, 0, std::max(0, n - vis));
  // Without a scroll bar, and with all rows fitting, there is nothing to set; a tree that already
  // has one is updated either way.
  if (!(GetWindowLongPtr(h, GWL_STYLE) & WS_VSCROLL) && n <= vis) return;
  SCROLLINFO si;
  si.fMask = SIF_ALL;
  // The last row's index, not the count. Together with nPage this makes n - vis the furthest thumb
  // position, which matches the clamp on top.
  si.nMax = std::max(0, n - 1);
  si.nPage = UINT(vis);
  si.nPos = st->top;
  SetScrollInfo(h, SB_VERT, &si, TRUE);
}

// Fills the fields asked for in out->mask. The handle is written regardless of the mask.
void FillItem(TreeItem* i, TVITEM* out) {
  out->hItem = H(i);
  if (out->mask & TVIF_TEXT && out->pszText && out->cchTextMax > 0) {
    // Leaves room for the terminator: a buffer of 8 gets at most 7 characters.
    size_t n = std::min(i->text.size(), size_t(out->cchTextMax) - 1);
    std::memcpy(out->pszText, i->text.data(), n);
    out->pszText[n] = 0;
  }
  if (out->mask & TVIF_PARAM) out->lParam = i->param;
  // An empty stateMask counts as asking for all bits.
  if (out->mask & TVIF_STATE) out->state = i->state & (out->stateMask ? out->stateMask : ~0u);
  if (out->mask & TVIF_IMAGE) out->iImage = i->image;
  if (out->mask & TVIF_SELECTEDIMAGE) out->iSelectedImage = i->selected_image;
  // Real children win over the flag.
  if (out->mask & TVIF_CHILDREN) out->cChildren = i->children.empty() ? i->children_flag : 1;
}

// Sends a tree notification and returns the parent's answer; for the events sent before a change,
// nonzero means refusal. The parent runs its own code in this call and may delete items, so
// pointers held across it need a new check with valid().
LRESULT TreeNotify(HWND h, UINT code, UINT action, TreeItem* old_item, TreeItem* new_item,
                   POINT pt = {}) {
  NMTREEVIEW nm;
  nm.action = action;
  nm.itemOld.mask = nm.itemNew.mask = TVIF_HANDLE | TVIF_PARAM | TVIF_STATE;
  if (old_item) FillItem(old_item, &nm.itemOld);
  if (new_item) FillItem(new_item, &nm.itemNew);
  nm.ptDrag = pt;
  return SendNotify(h, code, &nm.hdr);
}

// Moves the selection and returns false if the parent refused. Selecting the current item succeeds
// without notifications, and a null item clears the selection.
bool TreeSelect(HWND h, TreeState* st, TreeItem* item, UINT action) {
  if (item == st->selected) return true;
  if (TreeNotify(h, TVN_SELCHANGING, action, st->selected, item)) return false;
  // Read after the notification, because deleting the old item from the handler sets st->selected
  // to null.
  TreeItem* old = st->selected;
  if (old && st->valid(old)) old->state &= ~TVIS_SELECTED;
  st->selected = item;
  if (item) {
    item->state |= TVIS_SELECTED;
    // Opens the ancestors so the selected item has a row. The parent gets no expand notifications
    // for these.
    for (TreeItem* p = item->parent; p && p != &st->root; p = p->parent) p->state |= TVIS_EXPANDED;
  }
  InvalidateRect(h, nullptr, TRUE);
  // The old item is passed along only if it still exists.
  TreeNotify(h, TVN_SELCHANGED, action, old && st->valid(old) ? old : nullptr, item);
  return true;
}

// Opens, closes or toggles an item. A request for the state it already has ends early, so the
// parent sees notifications for real changes only.
void TreeExpand(HWND h, TreeState* st, TreeItem* item, WPARAM how) {
  if (!item) return;
  bool open = item->state & TVIS_EXPANDED;
  // Any request other than expand or collapse toggles.
  bool want = how == TVE_EXPAND ? true : how == TVE_COLLAPSE ? false : !open;
  if (want == open) return;
  UINT action = want ? UINT(TVE_EXPAND) : UINT(TVE_COLLAPSE);
  // Asked before the state changes, so a parent can add children here or refuse with a nonzero
  // answer.
  if (TreeNotify(h, TVN_ITEMEXPANDING, action, nullptr, item)) return;
  if (want)
    item->state |= TVIS_EXPANDED;
  else
    item->state &= ~TVIS_EXPANDED;
  // A hidden selection moves to the collapsed item.
  if (!want && st->selected) {
    // Walks up from the selection to see whether it lies inside the closing branch.
    for (TreeItem* p = st->selected->parent; p; p = p->parent)
      if (p == item) {
        // TreeSelect opens the ancestors of the item but not the item itself, so the branch stays
        // closed.
        TreeSelect(h, st, item, TVC_UNKNOWN);
        break;
      }
  }
  // Closing a branch removes rows and may leave top past the end.
  TreeUpdateScroll(h, st);
  InvalidateRect(h, nullptr, TRUE);
  TreeNotify(h, TVN_ITEMEXPANDED, action, nullptr, item);
}

// Removes an item and its whole subtree. Scroll range and repainting are left to the caller, who
// does them once after the last deletion.
void TreeDelete(HWND h, TreeState* st, TreeItem* item) {
  // Works on a copy, because each call erases its item from this very list. Children go first, so
  // no child is left with a dead parent.
  for (TreeItem* c : std::vector<TreeItem*>(item->children)) TreeDelete(h, st, c);
  // Sent while the item still exists, so the parent can read its lParam and release what it refers
  // to.
  TreeNotify(h, TVN_DELETEITEM, 0, item, nullptr);
  if (st->editing == item) {
    // The edit of a deleted item ends without a word.
    HWND e = st->edit;
    // Cleared before DestroyWindow: the edit loses the focus as it goes, and TreeEditProc would
    // otherwise take that for a normal end and send TVN_ENDLABELEDIT.
    st->edit = nullptr;
    st->editing = nullptr;
    DestroyWindow(e);
  }
  // No pointer in the state may outlive the item, so the three are cleared before it is freed.
  if (st->selected == item) st->selected = nullptr;
  if (st->drop == item) st->drop = nullptr;
  if (st->press_item == item) st->press_item = nullptr;
  auto& sib = item->parent->children;
  sib.erase(std::remove(sib.begin(), sib.end(), item), sib.end());
  // Frees the item, so it has to be the last step.
  st->storage.remove_if([item](const TreeItem& t) { return &t == item; });
}

// With TVS_LINESATROOT the first level is shifted by 16 pixels to make room for its buttons.
int Indent(HWND h) {
  return (GetWindowLongPtr(h, GWL_STYLE) & TVS_LINESATROOT) ? 16 : 0;
}

// ---- Tree label editing ----

std::atomic<WNDPROC> g_edit_base{nullptr};

// The label's place in the tree's client area (false when the item's row is not shown).
bool LabelRect(HWND h, TreeState* st, TreeItem* item, RECT* out) {
  auto rows = VisibleRows(st);
  for (size_t k = 0; k < rows.size(); ++k) {
    if (rows[k].first != item) continue;
    HDC hdc = GetDC(h);
    // The font has to be selected before measuring, or the width would be that of the default
    // font.
    SelectObject(hdc, WindowFont(h));
    SIZE ts{};
    GetTextExtentPoint32(hdc, item->text, &ts);
    ReleaseDC(h, hdc);
    // A row scrolled out of view still gets a rectangle: row 2 with top 5 and 18-pixel rows has y
    // = -54.
    int y = (int(k) - st->top) * st->row_height;
    // With TVS_LINESATROOT, depth 2 and 16-pixel images this is 16 + 32 + 18 = 66.
    int x0 = Indent(h) + rows[k].second * 16 + st->ImageWidth();
    *out = {x0, y, x0 + ts.cx + 4, y + st->row_height};
    return true;
  }
  return false;
}

// Ends the label edit: the parent hears the new text (null when cancelled) and decides. The
// edit is let go first, so the parent may start another one while it answers.
void TreeEndEdit(HWND h, TreeState* st, bool cancel) {
  HWND e = st->edit;
  if (!e) return;
  TreeItem* item = st->editing;
  // From here on TreeEditProc no longer counts this window as the running edit, so the focus loss
  // caused by hiding it does not end the edit a second time.
  st->edit = nullptr;
  st->editing = nullptr;
  std::string text = GetWindowText(e);
  // Noted before hiding, which takes the focus away.
  const bool had_focus = GetFocus() == e;
  ShowWindow(e, SW_HIDE);
  if (item && st->valid(item)) {
    NMTVDISPINFO nm;
    nm.item.mask = TVIF_HANDLE | TVIF_PARAM | TVIF_STATE;
    FillItem(item, &nm.item);
    nm.item.mask |= TVIF_TEXT;
    // The text is a local copy, and a null pointer is how the parent sees a cancel.
    nm.item.pszText = cancel ? nullptr : text.data();
    nm.item.cchTextMax = cancel ? 0 : int(text.size() + 1);
    const LRESULT take = SendNotify(h, TVN_ENDLABELEDIT, &nm.hdr);
    // The new text is kept only if the parent answers nonzero. The handler may have deleted the
    // item, hence the second check.
    if (!cancel && take && st->valid(item)) item->text = text;
  }
  // The focus returns to the tree only if the edit had it and the handler did not start another
  // edit.
  if (had_focus && !st->edit && IsWindow(h)) SetFocus(h);
  DestroyWindow(e);
  InvalidateRect(h, nullptr, TRUE);
}

// The label edit: Enter ends it, Escape cancels it, losing the focus ends it.
LRESULT TreeEditProc(HWND e, UINT msg, WPARAM wp, LPARAM lp) {
  // The edit class's own procedure, saved by TreeBeginEdit; messages not fully handled here go on
  // to it.
  WNDPROC base = g_edit_base.load();
  HWND tree = GetParent(e);
  // Gives the tree's state only while this window is its running edit. The class test comes first,
  // since the state may be read as a TreeState only for a tree window.
  auto mine = [&]() -> TreeState* {
    if (!tree || GetClassName(tree) != WC_TREEVIEW) return nullptr;
    TreeState* st = StateOf<TreeState>(tree);
    return st->edit == e ? st : nullptr;
  };
  switch (msg) {
    case WM_GETDLGCODE:
      // Asks a surrounding dialog to leave Enter and Escape to the edit instead of pressing its
      // buttons.
      return CallWindowProc(base, e, msg, wp, lp) | DLGC_WANTALLKEYS;
    case WM_KEYDOWN:
      if (wp == VK_RETURN || wp == VK_ESCAPE) {
        if (TreeState* st = mine()) TreeEndEdit(tree, st, wp == VK_ESCAPE);
        return 0;
      }
      break;
    case WM_CHAR:
      // The key itself was handled in WM_KEYDOWN, so its character is dropped.
      if (wp == '\r' || wp == 27) return 0;
      break;
    case WM_KILLFOCUS: {
      // The base procedure goes first, because TreeEndEdit destroys this window.
      LRESULT r = CallWindowProc(base, e, msg, wp, lp);
      if (TreeState* st = mine()) TreeEndEdit(tree, st, false);
      return r;
    }
  }
  return CallWindowProc(base, e, msg, wp, lp);
}

// Starts editing an item's label and returns the edit window, or null if the parent refuses, the
// item is gone or the window cannot be made.
HWND TreeBeginEdit(HWND h, TreeState* st, TreeItem* item) {
  // One edit runs at a time. Ending the old one lets the parent run code that may delete this
  // item, so it is checked again on the next line.
  if (st->edit) TreeEndEdit(h, st, false);
  if (!st->valid(item)) return nullptr;
  NMTVDISPINFO nm;
  nm.item.mask = TVIF_HANDLE | TVIF_PARAM | TVIF_STATE;
  FillItem(item, &nm.item);
  // A copy is handed out, so a handler that writes to the buffer does not change the item.
  std::string text = item->text;
  nm.item.mask |= TVIF_TEXT;
  nm.item.pszText = text.data();
  nm.item.cchTextMax = int(text.size() + 1);
  // A nonzero answer refuses the edit.
  if (SendNotify(h, TVN_BEGINLABELEDIT, &nm.hdr) || !st->valid(item)) return nullptr;
  // Must come before LabelRect: it opens the ancestors and scrolls, which decides where the label
  // is.
  SendMessage(h, TVM_ENSUREVISIBLE, 0, reinterpret_cast<LPARAM>(H(item)));
  RECT r;
  if (!LabelRect(h, st, item, &r)) return nullptr;
  RECT client;
  GetClientRect(h, &client);
  // Reaches to the right border, but is at least 24 pixels wider than the label. A 60-pixel label
  // at x = 40 in a 200-pixel window gets max(84, 160) = 160.
  const int cx = std::max(int(r.Width()) + 24, int(client.right - r.left));
  HWND e = CreateWindowEx(0, WC_EDIT, item->text.c_str(),
                          WS_CHILD | WS_VISIBLE | WS_BORDER | ES_AUTOHSCROLL, r.left, r.top, cx,
                          r.Height(), h, nullptr, nullptr, nullptr);
  if (!e) return nullptr;
  SendMessage(e, WM_SETFONT, reinterpret_cast<WPARAM>(WindowFont(h)), FALSE);
  WNDPROC base = reinterpret_cast<WNDPROC>(
      SetWindowLongPtr(e, GWLP_WNDPROC, reinterpret_cast<LONG_PTR>(&TreeEditProc)));
  // Shared by all label edits, which is fine because they have the same window class. It has to be
  // set before SetFocus below sends the edit its first messages.
  g_edit_base.store(base);
  st->edit = e;
  st->editing = item;
  SetFocus(e);
  // Selects the whole text, so typing replaces it.
  SendMessage(e, EM_SETSEL, 0, -1);
  return e;
}

// Finds the row under a client point and says which part was hit. TVM_HITTEST and the mouse
// messages share it.
TreeItem* TreeHit(HWND h, TreeState* st, POINT p, UINT* flags) {
  auto rows = VisibleRows(st);
  int row = st->top + p.y / st->row_height;
  // p.y is tested by itself because division rounds towards zero: -5 / 18 is 0 and would hit the
  // first row.
  if (p.y < 0 || row < 0 || row >= int(rows.size())) {
    *flags = TVHT_NOWHERE;
    return nullptr;
  }
  auto [item, depth] = rows[size_t(row)];
  // The button takes the 16 pixels left of x0: at depth 1 without TVS_LINESATROOT that is 0 to 15.
  // From x0 on, the image and the empty space right of the text count as the label.
  int x0 = Indent(h) + depth * 16;
  bool has_children = !item->children.empty() || item->children_flag;
  if (has_children && (GetWindowLongPtr(h, GWL_STYLE) & TVS_HASBUTTONS) && p.x >= x0 - 16 &&
      p.x < x0)
    *flags = TVHT_ONITEMBUTTON;
  else
    *flags = p.x >= x0 ? TVHT_ONITEMLABEL : TVHT_NOWHERE;
  // The item is returned even when the flags say TVHT_NOWHERE, so a press left of the label still
  // selects the row.
  return item;
}

LRESULT TreeProc(HWND h, UINT msg, WPARAM wp, LPARAM lp) {
  auto* st = StateOf<TreeState>(h);
  switch (msg) {
    case WM_PAINT: {
      PAINTSTRUCT ps;
      HDC hdc = BeginPaint(h, &ps);
      if (!hdc) return 0;
      RECT rc;
      GetClientRect(h, &rc);
      FillRect(hdc, &rc, ControlColors(h, hdc, WM_CTLCOLOREDIT));
      // Kept because highlighted rows change the device context's text colour and later rows need
      // it back.
      COLORREF text = GetTextColor(hdc);
      SetBkMode(hdc, TRANSPARENT);
      auto rows = VisibleRows(st);
      bool buttons = GetWindowLongPtr(h, GWL_STYLE) & TVS_HASBUTTONS;
      // Without the focus the selection is hidden unless the style asks for it.
      bool show_sel = GetFocus() == h || (GetWindowLongPtr(h, GWL_STYLE) & TVS_SHOWSELALWAYS);
      for (int r = st->top; r < int(rows.size()); ++r) {
        int y = (r - st->top) * st->row_height;
        if (y >= rc.bottom) break;
        auto [item, depth] = rows[size_t(r)];
        int x0 = Indent(h) + depth * 16;
        // First-level buttons need the space that TVS_LINESATROOT reserves.
        if (buttons && (!item->children.empty() || item->children_flag) &&
            (depth > 0 || Indent(h))) {
          RECT b{x0 - 13, y + 4, x0 - 4, y + 13};
          FrameRect(hdc, &b, GetSysColorBrush(COLOR_BTNSHADOW));
          // The horizontal bar alone makes a minus for an open item; a closed one gets the
          // vertical bar too, making a plus.
          RECT hz{b.left + 2, b.top + 4, b.right - 2, b.top + 5};
          FillSolidRect(hdc, hz, text);
          if (!(item->state & TVIS_EXPANDED)) {
            RECT vt{b.left + 4, b.top + 2, b.left + 5, b.bottom - 2};
            FillSolidRect(hdc, vt, text);
          }
        }
        if (st->images) {
          int cy = 0;
          ImageList_GetIconSize(st->images, nullptr, &cy);
          ImageList_Draw(st->images, item == st->selected ? item->selected_image : item->image, hdc,
                         x0, y + (st->row_height - cy) / 2, ILD_TRANSPARENT);
          x0 += st->ImageWidth();
        }
        SIZE ts{};
        GetTextExtentPoint32(hdc, item->text, &ts);
        RECT label{x0, y + 1, x0 + ts.cx + 4, y + st->row_height - 1};
        // A drop target is highlighted even when the tree lacks the focus, which is usual during a
        // drag.
        bool sel = (item == st->selected && show_sel) || item == st->drop;
        if (sel) {
          FillSolidRect(hdc, label, GetSysColor(COLOR_HIGHLIGHT));
          SetTextColor(hdc, GetSysColor(COLOR_HIGHLIGHTTEXT));
        } else {
          SetTextColor(hdc, text);
        }
        RECT tr{label.left + 2, label.top, label.right, label.bottom};
        DrawText(hdc, item->text, &tr, DT_LEFT | DT_VCENTER | DT_SINGLELINE | DT_NOPREFIX);
      }
      EndPaint(h, &ps);
      return 0;
    }
    case WM_ERASEBKGND:
      return 1;
    case WM_SIZE:
      // A taller window shows more rows, so top may have to move back.
      TreeUpdateScroll(h, st);
      return 0;
    case WM_LBUTTONDOWN:
    case WM_RBUTTONDOWN: {
      // Done before the hit test: it ends a running label edit, and the parent's handler may then
      // change the items.
      SetFocus(h);
      POINT p{GET_X_LPARAM(lp), GET_Y_LPARAM(lp)};
      UINT flags;
      TreeItem* item = TreeHit(h, st, p, &flags);
      if (msg == WM_RBUTTONDOWN) {
        // A right click does not move the selection; the parent finds the item itself with
        // TVM_HITTEST.
        SendNotify(h, NM_RCLICK);
        return 0;
      }
      if (item && flags == TVHT_ONITEMBUTTON) {
        // A press on the button opens or closes the item without selecting it or sending NM_CLICK.
        TreeExpand(h, st, item, TVE_TOGGLE);
        return 0;
      }
      if (item) {
        TreeSelect(h, st, item, TVC_BYMOUSE);
        // Recorded even if the parent refused the selection, so a drag can still start from this
        // item.
        st->pressed = true;
        st->press_pt = p;
        st->press_item = item;
      }
      SendNotify(h, NM_CLICK);
      return 0;
    }
    case WM_MOUSEMOVE:
      if (st->pressed && (wp & MK_LBUTTON) && st->press_item &&
          !(GetWindowLongPtr(h, GWL_STYLE) & TVS_DISABLEDRAGDROP)) {
        int dx = GET_X_LPARAM(lp) - st->press_pt.x, dy = GET_Y_LPARAM(lp) - st->press_pt.y;
        // A drag starts 4 pixels from the press, compared as squares: (3, 3) gives 18 and starts
        // it, (3, 2) gives 13 and does not.
        if (dx * dx + dy * dy >= 16) {
          // Cleared first, so one press sends at most one TVN_BEGINDRAG.
          st->pressed = false;
          TreeNotify(h, TVN_BEGINDRAG, 0, nullptr, st->press_item, st->press_pt);
        }
      }
      return 0;
    case WM_LBUTTONUP:
      st->pressed = false;
      return 0;
    case WM_LBUTTONDBLCLK: {
      POINT p{GET_X_LPARAM(lp), GET_Y_LPARAM(lp)};
      UINT flags;
      TreeItem* item = TreeHit(h, st, p, &flags);
      // A nonzero answer from the parent suppresses the default toggle.
      if (!SendNotify(h, NM_DBLCLK) && item) TreeExpand(h, st, item, TVE_TOGGLE);
      return 0;
    }
    case WM_KEYDOWN: {
      auto rows = VisibleRows(st);
      // Stays -1 without a visible selection; Down then picks row 0 and Up does nothing.
      int cur = -1;
      for (size_t i = 0; i < rows.size(); ++i)
        if (rows[i].first == st->selected) cur = int(i);
      switch (wp) {
        case VK_UP:
          if (cur > 0) TreeSelect(h, st, rows[size_t(cur - 1)].first, TVC_BYKEYBOARD);
          break;
        case VK_DOWN:
          if (cur + 1 < int(rows.size()))
            TreeSelect(h, st, rows[size_t(cur + 1)].first, TVC_BYKEYBOARD);
          break;
        case VK_LEFT:
          // With no selection TreeExpand receives null and returns at once.
          TreeExpand(h, st, st->selected, TVE_COLLAPSE);
          break;
        case VK_RIGHT:
          TreeExpand(h, st, st->selected, TVE_EXPAND);
          break;
        default: {
          // The header comes first, so the parent can cast the NMHDR pointer it receives back to
          // the whole structure.
          struct {
            NMHDR hdr;
            WORD wVKey;
            UINT flags;
          } kd{};
          kd.wVKey = WORD(wp);
          SendNotify(h, TVN_KEYDOWN, &kd.hdr);
          return DefWindowProc(h, msg, wp, lp);
        }
      }
      return 0;
    }
    case WM_VSCROLL: {
      RECT rc;
      GetClientRect(h, &rc);
      int vis = std::max(1, int(rc.Height() / st->row_height));
      if (!ScrollTopRow(wp, vis, st->top)) return 0;
      // Clamps the new top to the last full page and moves the scroll bar.
      TreeUpdateScroll(h, st);
      InvalidateRect(h, nullptr, TRUE);
      return 0;
    }
    case WM_MOUSEWHEEL:
      // Only the sign of the wheel delta counts, so each wheel message scrolls one row.
      SendMessage(h, WM_VSCROLL, int16_t(HIWORD(wp)) > 0 ? SB_LINEUP : SB_LINEDOWN, 0);
      return 0;
    case WM_SETFOCUS:
    case WM_KILLFOCUS:
      InvalidateRect(h, nullptr, TRUE);
      SendNotify(h, msg == WM_SETFOCUS ? NM_SETFOCUS : NM_KILLFOCUS);
      return 0;
    case WM_GETDLGCODE:
      return DLGC_WANTARROWS | DLGC_WANTCHARS;
    case TVM_INSERTITEM: {
      auto* is = reinterpret_cast<const TVINSERTSTRUCT*>(lp);
      if (!is) return 0;
      TreeItem* parent = T(st, is->hParent);
      if (!parent) {
        // A missing parent or TVI_ROOT means the first level. An unknown handle fails instead of
        // putting the item there.
        if (is->hParent && is->hParent != TVI_ROOT) return 0;
        parent = &st->root;
      }
      st->storage.emplace_back();
      TreeItem* item = &st->storage.back();
      item->parent = parent;
      const TVITEM& it = is->item;
      if ((it.mask & TVIF_TEXT) && it.pszText) item->text = it.pszText;
      if (it.mask & TVIF_PARAM) item->param = it.lParam;
      // TVIS_SELECTED is dropped here: the selection changes through TreeSelect, which keeps the
      // bit and st->selected in step.
      if (it.mask & TVIF_STATE)
        item->state = it.state & (it.stateMask ? it.stateMask : ~0u) & ~TVIS_SELECTED;
      if (it.mask & TVIF_IMAGE) item->image = it.iImage;
      if (it.mask & TVIF_SELECTEDIMAGE) item->selected_image = it.iSelectedImage;
      if (it.mask & TVIF_CHILDREN) item->children_flag = it.cChildren;
      auto& sib = parent->children;
      HTREEITEM after = is->hInsertAfter;
      if (after == TVI_FIRST) {
        sib.insert(sib.begin(), item);
      } else if (after == TVI_SORT) {
        // Goes before the first sibling with a greater text, so equal texts keep insertion order.
        // The comparison is by character code, and the result is sorted only if the siblings
        // already were.
        auto pos =
            std::find_if(sib.begin(), sib.end(), [&](TreeItem* s) { return s->text > item->text; });
        sib.insert(pos, item);
      } else if (TreeItem* a = T(st, after); a && a->parent == parent) {
        // Handles that are not a child of this parent, TVI_LAST among them, fall through to the
        // end of the list.
        sib.insert(std::find(sib.begin(), sib.end(), a) + 1, item);
      } else {
        sib.push_back(item);
      }
      TreeUpdateScroll(h, st);
      InvalidateRect(h, nullptr, TRUE);
      return reinterpret_cast<LRESULT>(H(item));
    }
    case TVM_DELETEITEM: {
      HTREEITEM which = reinterpret_cast<HTREEITEM>(lp);
      if (!which || which == TVI_ROOT) {
        // A copy, since TreeDelete removes each item from root.children.
        for (TreeItem* c : std::vector<TreeItem*>(st->root.children)) TreeDelete(h, st, c);
      } else if (TreeItem* i = T(st, which)) {
        TreeDelete(h, st, i);
      } else {
        return FALSE;
      }
      TreeUpdateScroll(h, st);
      InvalidateRect(h, nullptr, TRUE);
      return TRUE;
    }
    case TVM_EXPAND:
      if (TreeItem* i = T(st, reinterpret_cast<HTREEITEM>(lp))) {
        // The mask keeps the collapse, expand and toggle codes and drops further flags. TRUE means
        // the item exists, not that the parent agreed.
        TreeExpand(h, st, i, wp & 3);
        return TRUE;
      }
      return FALSE;
    case TVM_GETCOUNT:
      // Counts items in closed branches as well.
      return LRESULT(st->storage.size());
    case TVM_GETNEXTITEM: {
      TreeItem* i = T(st, reinterpret_cast<HTREEITEM>(lp));
      auto sibling = [&](int dir) -> TreeItem* {
        if (!i) return nullptr;
        auto& sib = i->parent->children;
        auto it = std::find(sib.begin(), sib.end(), i);
        if (dir > 0) return it + 1 < sib.end() ? *(it + 1) : nullptr;
        return it > sib.begin() ? *(it - 1) : nullptr;
      };
      TreeItem* r = nullptr;
      switch (wp) {
        case TVGN_ROOT:
          r = st->root.children.empty() ? nullptr : st->root.children.front();
          break;
        case TVGN_NEXT:
          r = sibling(1);
          break;
        case TVGN_PREVIOUS:
          r = sibling(-1);
          break;
        case TVGN_PARENT:
          // The hidden root is not handed out, so a first-level item reports no parent.
          r = i && i->parent != &st->root ? i->parent : nullptr;
          break;
        case TVGN_CHILD: {
          // A null or TVI_ROOT handle asks for the first item of the tree; an unknown handle
          // yields nothing.
          TreeItem* p =
              i ? i
                : (lp == 0 || reinterpret_cast<HTREEITEM>(lp) == TVI_ROOT ? &st->root : nullptr);
          r = p && !p->children.empty() ? p->children.front() : nullptr;
          break;
        }
        case TVGN_CARET:
          r = st->selected;
          break;
        case TVGN_DROPHILITE:
          r = st->drop;
          break;
        case TVGN_FIRSTVISIBLE: {
          auto rows = VisibleRows(st);
          r = st->top < int(rows.size()) ? rows[size_t(st->top)].first : nullptr;
          break;
        }
        case TVGN_NEXTVISIBLE: {
          auto rows = VisibleRows(st);
          // Gives null for the last row and for an item inside a closed branch.
          for (size_t k = 0; k + 1 < rows.size(); ++k)
            if (rows[k].first == i) r = rows[k + 1].first;
          break;
        }
      }
      return reinterpret_cast<LRESULT>(r ? H(r) : nullptr);
    }
    case TVM_SELECTITEM: {
      TreeItem* i = T(st, reinterpret_cast<HTREEITEM>(lp));
      if (wp == TVGN_DROPHILITE) {
        // Changes just the highlight; the parent is not notified.
        st->drop = i;
        InvalidateRect(h, nullptr, TRUE);
        return TRUE;
      }
      if (wp == TVGN_FIRSTVISIBLE) {
        // An item without a row leaves top alone. Near the end the clamp in TreeUpdateScroll wins,
        // so the item may not be the first row shown.
        auto rows = VisibleRows(st);
        for (size_t k = 0; k < rows.size(); ++k)
          if (rows[k].first == i) st->top = int(k);
        TreeUpdateScroll(h, st);
        InvalidateRect(h, nullptr, TRUE);
        return TRUE;
      }
      return TreeSelect(h, st, i, TVC_UNKNOWN) ? TRUE : FALSE;
    }
    case TVM_GETITEM: {
      auto* it = reinterpret_cast<TVITEM*>(lp);
      TreeItem* i = it ? T(st, it->hItem) : nullptr;
      if (!i) return FALSE;
      FillItem(i, it);
      return TRUE;
    }
    case TVM_SETITEM: {
      auto* it = reinterpret_cast<const TVITEM*>(lp);
      TreeItem* i = it ? T(st, it->hItem) : nullptr;
      if (!i) return FALSE;
      if ((it->mask & TVIF_TEXT) && it->pszText) i->text = it->pszText;
      if (it->mask & TVIF_PARAM) i->param = it->lParam;
      if (it->mask & TVIF_STATE) {
        // Bits outside the mask keep their value: setting TVIS_BOLD under a TVIS_BOLD mask does
        // not touch TVIS_EXPANDED. An empty mask stands for all bits.
        UINT m = it->stateMask ? it->stateMask : ~0u;
        i->state = (i->state & ~m) | (it->state & m);
      }
      if (it->mask & TVIF_IMAGE) i->image = it->iImage;
      if (it->mask & TVIF_SELECTEDIMAGE) i->selected_image = it->iSelectedImage;
      if (it->mask & TVIF_CHILDREN) i->children_flag = it->cChildren;
      InvalidateRect(h, nullptr, TRUE);
      return TRUE;
    }
    case TVM_GETITEMSTATE: {
      TreeItem* i = T(st, reinterpret_cast<HTREEITEM>(wp));
      return i ? LRESULT(i->state & UINT(lp)) : 0;
    }
    case TVM_HITTEST: {
      auto* hi = reinterpret_cast<TVHITTESTINFO*>(lp);
      TreeItem* i = TreeHit(h, st, hi->pt, &hi->flags);
      hi->hItem = i ? H(i) : nullptr;
      return reinterpret_cast<LRESULT>(hi->hItem);
    }
    case TVM_GETITEMRECT: {
      auto* r = reinterpret_cast<RECT*>(lp);
      // The caller puts the handle at the start of the rectangle that receives the result, so it
      // must be read before anything is written there.
      TreeItem* i = T(st, *reinterpret_cast<HTREEITEM*>(lp));
      if (!i) return FALSE;
      auto rows = VisibleRows(st);
      for (size_t k = 0; k < rows.size(); ++k) {
        if (rows[k].first != i) continue;
        int y = (int(k) - st->top) * st->row_height;
        RECT rc;
        GetClientRect(h, &rc);
        // A nonzero wParam asks for the label alone, zero for the full width of the row.
        if (wp) {
          HDC hdc = GetDC(h);
          SIZE ts{};
          GetTextExtentPoint32(hdc, i->text, &ts);
          ReleaseDC(h, hdc);
          int x0 = Indent(h) + rows[k].second * 16 + st->ImageWidth();
          *r = {x0, y, x0 + ts.cx + 4, y + st->row_height};
        } else {
          *r = {0, y, rc.right, y + st->row_height};
        }
        return TRUE;
      }
      // The item lies in a closed branch and has no row.
      return FALSE;
    }
    case TVM_ENSUREVISIBLE: {
      TreeItem* i = T(st, reinterpret_cast<HTREEITEM>(lp));
      if (!i) return FALSE;
      // Opens the ancestors, without expand notifications, so the search below finds a row.
      for (TreeItem* p = i->parent; p && p != &st->root; p = p->parent) p->state |= TVIS_EXPANDED;
      auto rows = VisibleRows(st);
      RECT rc;
      GetClientRect(h, &rc);
      int vis = std::max(1, int(rc.Height() / st->row_height));
      for (size_t k = 0; k < rows.size(); ++k) {
        if (rows[k].first != i) continue;
        // Scrolls as little as possible: a row above the view becomes the first, one below it the
        // last. With 10 rows fitting and top 0, row 14 gives top 5.
        if (int(k) < st->top) st->top = int(k);
        if (int(k) >= st->top + vis) st->top = int(k) - vis + 1;
      }
      TreeUpdateScroll(h, st);
      InvalidateRect(h, nullptr, TRUE);
      return TRUE;
    }
    case TVM_SETIMAGELIST: {
      // The list stays the caller's, and the old one is handed back.
      HIMAGELIST old = st->images;
      st->images = reinterpret_cast<HIMAGELIST>(lp);
      InvalidateRect(h, nullptr, TRUE);
      return reinterpret_cast<LRESULT>(old);
    }
    case TVM_GETIMAGELIST:
      return reinterpret_cast<LRESULT>(st->images);
    case TVM_CREATEDRAGIMAGE: {
      // The item's text on a plain background, owned by the caller.
      TreeItem* i = T(st, reinterpret_cast<HTREEITEM>(lp));
      if (!i) return 0;
      HDC screen = GetDC(nullptr);
      SIZE ts{};
      GetTextExtentPoint32(screen, i->text, &ts);
      ReleaseDC(nullptr, screen);
      int cx = int(ts.cx) + 4, cy = st->row_height;
      HBITMAP bmp = CreateCompatibleBitmap(nullptr, cx, cy);
      HDC mem = CreateCompatibleDC(nullptr);
      HGDIOBJ old = SelectObject(mem, bmp);
      RECT r{0, 0, cx, cy};
      FillSolidRect(mem, r, GetSysColor(COLOR_WINDOW));
      SelectObject(mem, WindowFont(h));
      SetBkMode(mem, TRANSPARENT);
      SetTextColor(mem, GetSysColor(COLOR_WINDOWTEXT));
      DrawText(mem, i->text, &r, DT_LEFT | DT_VCENTER | DT_SINGLELINE | DT_NOPREFIX);
      // Takes the bitmap out of the device context, which is needed before it is added to the
      // image list and deleted.
      SelectObject(mem, old);
      DeleteDC(mem);
      HIMAGELIST list = ImageList_Create(cx, cy, 0, 1, 0);
      ImageList_Add(list, bmp, 0);
      // ImageList_Add has copied the pixels, so this bitmap is no longer needed.
      DeleteObject(bmp);
      return reinterpret_cast<LRESULT>(list);
    }
    case TVM_EDITLABEL: {
      TreeItem* i = T(st, reinterpret_cast<HTREEITEM>(lp));
      return i ? reinterpret_cast<LRESULT>(TreeBeginEdit(h, st, i)) : 0;
    }
    case TVM_GETEDITCONTROL:
      return reinterpret_cast<LRESULT>(st->edit);
    case TVM_ENDEDITLABELNOW:
      if (!st->edit) return FALSE;
      // A nonzero wParam cancels, zero keeps the text if the parent accepts it.
      TreeEndEdit(h, st, wp != 0);
      return TRUE;
    case WM_DESTROY:
      // The edit goes with its parent; nobody is told any more.
      st->edit = nullptr;
      // With both fields cleared, the edit's focus loss during destruction finds no running edit.
      st->editing = nullptr;
      break;
    case TVM_SORTCHILDREN: {
      TreeItem* p = T(st, reinterpret_cast<HTREEITEM>(lp));
      // The root handle sorts the first level. Only direct children are sorted, not their
      // subtrees.
      if (!p) p = &st->root;
      // Items with equal texts keep their order.
      std::stable_sort(p->children.begin(), p->children.end(),
                       [](TreeItem* a, TreeItem* b) { return a->text < b->text; });
      InvalidateRect(h, nullptr, TRUE);
      return TRUE;
    }
  }
  return DefWindowProc(h, msg, wp, lp);
}

// ---- Tabs ---------------------------------------------------------------------------------

struct TabItem {
  std::string text;
  LPARAM param = 0;
  // -1 stands for no image; the value is stored and returned but not drawn.
  int image = -1;
};
struct TabState : ControlState {
  std::vector<TabItem> items;
  // Index of the selected tab, or -1 for none.
  int cur = -1;
};
constexpr int kTabHeight = 22;

// Lays the tabs out in one row from x = 2, each 16 pixels wider than its text: widths of 30 and 40
// give 2..48 and 48..104. Painting, clicks and TCM_GETITEMRECT share it, so they agree, and the
// indices match items.
std::vector<RECT> TabRects(HWND h, TabState* st) {
  std::vector<RECT> out;
  HDC hdc = GetDC(h);
  int x = 2;
  for (auto& it : st->items) {
    SIZE s{};
    GetTextExtentPoint32(hdc, it.text, &s);
    int w = s.cx + 16;
    out.push_back({x, 2, x + w, kTabHeight});
    x += w;
  }
  ReleaseDC(h, hdc);
  return out;
}

LRESULT TabProc(HWND h, UINT msg, WPARAM wp, LPARAM lp) {
  auto* st = StateOf<TabState>(h);
  int n = int(st->items.size());
  switch (msg) {
    case WM_PAINT: {
      PAINTSTRUCT ps;
      HDC hdc = BeginPaint(h, &ps);
      if (!hdc) return 0;
      RECT rc;
      GetClientRect(h, &rc);
      FillRect(hdc, &rc, ControlColors(h, hdc, WM_CTLCOLORDLG));
      RECT body{rc.left, kTabHeight, rc.right, rc.bottom};
      DrawEdge(hdc, &body, EDGE_RAISED, BF_RECT);
      auto rects = TabRects(h, st);
      SetBkMode(hdc, TRANSPARENT);
      // The selected tab last, so it stands in front of its neighbours.
      std::vector<int> order;
      for (int i = 0; i < n; ++i)
        if (i != st->cur) order.push_back(i);
      if (st->cur >= 0 && st->cur < n) order.push_back(st->cur);
      for (int i : order) {
        RECT r = rects[size_t(i)];
        if (i == st->cur) {
          // The selected tab grows by 2 pixels at the top and sides and by 1 at the bottom, which
          // covers the page's upper edge.
          r.top -= 2;
          r.bottom += 1;
          InflateRect(&r, 2, 0);
        }
        FillSolidRect(hdc, r, GetSysColor(COLOR_BTNFACE));
        // No bottom edge, so a tab runs into the page below it.
        DrawEdge(hdc, &r, EDGE_RAISED, BF_LEFT | BF_TOP | BF_RIGHT);
        DrawText(hdc, st->items[size_t(i)].text, &r, DT_CENTER | DT_VCENTER | DT_SINGLELINE);
        if (i == st->cur && GetFocus() == h) {
          RECT f = r;
          InflateRect(&f, -3, -3);
          DrawFocusRect(hdc, &f);
        }
      }
      EndPaint(h, &ps);
      return 0;
    }
    case WM_ERASEBKGND:
      return 1;
    case WM_LBUTTONDOWN: {
      POINT p{GET_X_LPARAM(lp), GET_Y_LPARAM(lp)};
      auto rects = TabRects(h, st);
      for (int i = 0; i < n; ++i) {
        // A click on the selected tab sends nothing.
        if (!PtInRect(&rects[size_t(i)], p) || i == st->cur) continue;
        // Asked while cur still names the old tab; a nonzero answer keeps it. TCN_SELCHANGE
        // follows once cur is the new one.
        if (SendNotify(h, TCN_SELCHANGING)) return 0;
        st->cur = i;
        InvalidateRect(h, nullptr, TRUE);
        SendNotify(h, TCN_SELCHANGE);
        return 0;
      }
      return 0;
    }
    case WM_KEYDOWN: {
      int to = st->cur;
      if (wp == VK_LEFT)
        to = std::max(0, st->cur - 1);
      else if (wp == VK_RIGHT)
        to = std::min(n - 1, st->cur + 1);
      else
        return DefWindowProc(h, msg, wp, lp);
      // The same exchange as for a click: ask, change, then tell.
      if (to != st->cur && to >= 0 && !SendNotify(h, TCN_SELCHANGING)) {
        st->cur = to;
        InvalidateRect(h, nullptr, TRUE);
        SendNotify(h, TCN_SELCHANGE);
      }
      return 0;
    }
    case WM_GETDLGCODE:
      return DLGC_WANTARROWS;
    case TCM_GETITEMCOUNT:
      return n;
    case TCM_INSERTITEM: {
      auto* it = reinterpret_cast<const TCITEM*>(lp);
      if (!it) return -1;
      TabItem t;
      if ((it->mask & TCIF_TEXT) && it->pszText) t.text = it->pszText;
      if (it->mask & TCIF_PARAM) t.param = it->lParam;
      if (it->mask & TCIF_IMAGE) t.image = it->iImage;
      // An index past the end appends.
      int at = std::clamp(int(wp), 0, n);
      st->items.insert(st->items.begin() + at, t);
      // The first tab becomes the selected one without a notification. Later, a tab inserted at or
      // before the selection shifts the index so the same tab stays selected: cur 1 and an insert
      // at 0 give 2.
      if (st->cur < 0)
        st->cur = 0;
      else if (at <= st->cur && n > 0)
        ++st->cur;
      InvalidateRect(h, nullptr, TRUE);
      return at;
    }
    case TCM_GETITEM: {
      auto* it = reinterpret_cast<TCITEM*>(lp);
      if (!it || int(wp) < 0 || int(wp) >= n) return FALSE;
      const TabItem& t = st->items[size_t(wp)];
      if ((it->mask & TCIF_TEXT) && it->pszText && it->cchTextMax > 0) {
        // Cuts the text to fit the buffer with its terminator.
        size_t k = std::min(t.text.size(), size_t(it->cchTextMax) - 1);
        std::memcpy(it->pszText, t.text.data(), k);
        it->pszText[k] = 0;
      }
      if (it->mask & TCIF_PARAM) it->lParam = t.param;
      if (it->mask & TCIF_IMAGE) it->iImage = t.image;
      return TRUE;
    }
    case TCM_SETITEM: {
      auto* it = reinterpret_cast<const TCITEM*>(lp);
      if (!it || int(wp) < 0 || int(wp) >= n) return FALSE;
      TabItem& t = st->items[size_t(wp)];
      if ((it->mask & TCIF_TEXT) && it->pszText) t.text = it->pszText;
      if (it->mask & TCIF_PARAM) t.param = it->lParam;
      if (it->mask & TCIF_IMAGE) t.image = it->iImage;
      InvalidateRect(h, nullptr, TRUE);
      return TRUE;
    }
    case TCM_DELETEITEM:
      if (int(wp) < 0 || int(wp) >= n) return FALSE;
      st->items.erase(st->items.begin() + int(wp));
      // Keeps the index in range: deleting the last of 3 tabs while it is selected gives 1, and
      // deleting the only tab gives -1.
      if (st->cur >= int(st->items.size())) st->cur = int(st->items.size()) - 1;
      InvalidateRect(h, nullptr, TRUE);
      return TRUE;
    case TCM_DELETEALLITEMS:
      st->items.clear();
      st->cur = -1;
      InvalidateRect(h, nullptr, TRUE);
      return TRUE;
    case TCM_GETCURSEL:
      return st->cur;
    case TCM_SETCURSEL: {
      // Returned on success. A bad index answers -1 and changes nothing, and no notification is
      // sent in either case.
      int old = st->cur;
      if (int(wp) < 0 || int(wp) >= n) return -1;
      st->cur = int(wp);
      InvalidateRect(h, nullptr, TRUE);
      return old;
    }
    case TCM_GETITEMRECT: {
      auto rects = TabRects(h, st);
      if (int(wp) < 0 || int(wp) >= n || !lp) return FALSE;
      *reinterpret_cast<RECT*>(lp) = rects[size_t(wp)];
      return TRUE;
    }
    case TCM_ADJUSTRECT: {
      auto* r = reinterpret_cast<RECT*>(lp);
      if (!r) return 0;
      // Nonzero turns a page area into the window rectangle around it, zero does the reverse, so
      // the two branches must use the same margins. A window of 200 by 100 gives the page {4, 24,
      // 196, 96}.
      if (wp) {
        r->top -= kTabHeight + 2, r->left -= 4, r->right += 4, r->bottom += 4;
      } else {
        r->top += kTabHeight + 2, r->left += 4, r->right -= 4, r->bottom -= 4;
      }
      return 0;
    }
  }
  return DefWindowProc(h, msg, wp, lp);
}

// ---- Status bar ---------------------------------------------------------------------------

struct StatusState : ControlState {
  // Right edge of each part in client pixels; a negative edge reaches to the window's border.
  // edges and texts have the same length and at least one entry, which painting and WM_SETTEXT
  // rely on.
  std::vector<int> edges{-1};
  std::vector<std::string> texts{""};
  // While set, simple_text is shown across the whole bar; the parts keep their texts for later.
  bool simple = false;
  std::string simple_text;
};
constexpr int kStatusHeight = 20;

// Puts the bar along the bottom of the parent's client area. It moves the window only if place or
// size differs: MoveWindow sends WM_SIZE, whose handler calls this again, and the check ends that
// loop.
void DockBottom(HWND h, int height) {
  HWND parent = GetParent(h);
  RECT pr;
  if (!GetClientRect(parent, &pr)) return;
  RECT wr;
  GetWindowRect(h, &wr);
  POINT p{wr.left, wr.top};
  // The parent's client rectangle is the reference, so the bar's screen position is converted to
  // it.
  ScreenToClient(parent, &p);
  if (p.x != 0 || p.y != pr.bottom - height || wr.right - wr.left != pr.right ||
      wr.bottom - wr.top != height)
    MoveWindow(h, 0, pr.bottom - height, pr.right, height, TRUE);
}

LRESULT StatusProc(HWND h, UINT msg, WPARAM wp, LPARAM lp) {
  auto* st = StateOf<StatusState>(h);
  switch (msg) {
    case WM_CREATE:
    case WM_SIZE:
      // A parent can send the bar WM_SIZE after its own resize to have it docked again.
      DockBottom(h, kStatusHeight);
      return 0;
    case WM_PAINT: {
      PAINTSTRUCT ps;
      HDC hdc = BeginPaint(h, &ps);
      if (!hdc) return 0;
      RECT rc;
      GetClientRect(h, &rc);
      FillSolidRect(hdc, rc, GetSysColor(COLOR_BTNFACE));
      SetBkMode(hdc, TRANSPARENT);
      SetTextColor(hdc, GetSysColor(COLOR_BTNTEXT));
      if (st->simple) {
        RECT r{rc.left + 2, rc.top + 2, rc.right - 2, rc.bottom};
        DrawText(hdc, st->simple_text, &r, DT_LEFT | DT_VCENTER | DT_SINGLELINE | DT_NOPREFIX);
      } else {
        int x = 0;
        for (size_t i = 0; i < st->edges.size(); ++i) {
          // Each part starts at the previous edge and leaves a 2-pixel gap: edges 100, 250 and -1
          // in a 400-pixel bar give 0..98, 100..248 and 250..398.
          int right = st->edges[i] < 0 ? rc.right : std::min(int(rc.right), st->edges[i]);
          RECT part{x, rc.top + 2, right - 2, rc.bottom};
          Draw3dRect(hdc, part, GetSysColor(COLOR_BTNSHADOW), GetSysColor(COLOR_BTNHIGHLIGHT));
          RECT tr{part.left + 3, part.top, part.right - 2, part.bottom};
          DrawText(hdc, st->texts[i], &tr,
                   DT_LEFT | DT_VCENTER | DT_SINGLELINE | DT_NOPREFIX | DT_END_ELLIPSIS);
          x = right;
        }
      }
      EndPaint(h, &ps);
      return 0;
    }
    case WM_ERASEBKGND:
      return 1;
    case SB_SETPARTS: {
      // The caller's array is read for this many entries, so it must hold at least one.
      int count = std::clamp(int(wp), 1, 256);
      const int* edges = reinterpret_cast<const int*>(lp);
      if (!edges) return FALSE;
      st->edges.assign(edges, edges + count);
      // Parts that remain keep their texts and new ones start empty.
      st->texts.resize(size_t(count));
      InvalidateRect(h, nullptr, TRUE);
      return TRUE;
    }
    case SB_GETPARTS: {
      int* out = reinterpret_cast<int*>(lp);
      int k = 0;
      // Copies no more than the caller has room for, yet returns the full count, so a null pointer
      // can be used to ask for the count.
      for (; out && k < int(wp) && k < int(st->edges.size()); ++k) out[k] = st->edges[size_t(k)];
      return LRESULT(st->edges.size());
    }
    case SB_SETTEXT: {
      // The part is in the low byte; the other bits are ignored. Index 255 names the simple text.
      int part = int(wp & 0xFF);
      const char* text = lp ? reinterpret_cast<const char*>(lp) : "";
      if (part == 255)
        st->simple_text = text;
      else if (part < int(st->texts.size()))
        st->texts[size_t(part)] = text;
      else
        return FALSE;
      InvalidateRect(h, nullptr, TRUE);
      return TRUE;
    }
    case SB_GETTEXT:
    case SB_GETTEXTLENGTH: {
      int part = int(wp & 0xFF);
      if (part >= int(st->texts.size())) return 0;
      const std::string& t = st->texts[size_t(part)];
      // Copies the whole text and its terminator without a length limit, so the caller needs a
      // buffer of SB_GETTEXTLENGTH + 1 characters.
      if (msg == SB_GETTEXT && lp)
        std::memcpy(reinterpret_cast<char*>(lp), t.c_str(), t.size() + 1);
      return LRESULT(t.size());
    }
    case SB_SIMPLE:
      st->simple = wp != 0;
      InvalidateRect(h, nullptr, TRUE);
      return 0;
    case WM_SETTEXT:
      // The window text is the text of the first part.
      st->texts[0] = lp ? reinterpret_cast<const char*>(lp) : "";
      InvalidateRect(h, nullptr, TRUE);
      return TRUE;
  }
  return DefWindowProc(h, msg, wp, lp);
}

// ---- Tool bar -----------------------------------------------------------------------------

struct ToolState : ControlState {
  // buttons and texts run in parallel, and the iString in buttons is cleared because the text is
  // held in texts.
  std::vector<TBBUTTON> buttons;
  std::vector<std::string> texts;
  // Index of the button held down by the mouse, or -1.
  int pressed = -1;
  // The pictures: each added bitmap (not owned) with the index of its first picture.
  std::vector<std::pair<HBITMAP, int>> bitmaps;
  // Total over all bitmaps, which is also the index the next added picture gets.
  int pictures = 0;
  SIZE bitmap{16, 15};
  SIZE button{0, 0};  // 0: from the text
};
constexpr int kToolHeight = 26;

// Decides between picture and text; a button whose index is outside the added pictures falls back
// to its text.
bool HasPicture(const ToolState* st, const TBBUTTON& b) {
  return !st->bitmaps.empty() && b.iBitmap >= 0 && b.iBitmap < st->pictures;
}

// Lays the buttons out left to right from x = 2. Separators are 8 wide and get a rectangle too, so
// indices match buttons. Text buttons are 14 wider than their text but at least 24, and picture
// buttons use the set width or the picture plus 8, 24 by default.
std::vector<RECT> ToolRects(HWND h, ToolState* st) {
  std::vector<RECT> out;
  HDC hdc = GetDC(h);
  int x = 2;
  const int height = st->button.cy > 0 ? int(st->button.cy) : kToolHeight - 4;
  for (size_t i = 0; i < st->buttons.size(); ++i) {
    int w = 8;
    if (!(st->buttons[i].fsStyle & TBSTYLE_SEP)) {
      SIZE s{};
      GetTextExtentPoint32(hdc, st->texts[i], &s);
      w = std::max(24, int(s.cx) + 14);
      if (HasPicture(st, st->buttons[i]))
        w = st->button.cx > 0 ? int(st->button.cx) : int(st->bitmap.cx) + 8;
    }
    out.push_back({x, 2, x + w, 2 + height});
    x += w;
  }
  ReleaseDC(h, hdc);
  return out;
}

// A button's picture centred in its rectangle; a disabled button's is greyed (its dark pixels
// grey, the rest the face colour).
void DrawToolPicture(HDC hdc, const ToolState* st, const TBBUTTON& b, const RECT& r) {
  // Searches from the last bitmap back, so the first one starting at or before the index holds the
  // picture. With bitmaps starting at 0 and 5, index 6 is the second picture of the second bitmap,
  // at x = 16 for 16-pixel pictures.
  for (size_t k = st->bitmaps.size(); k-- > 0;) {
    const auto& [bmp, first] = st->bitmaps[k];
    if (b.iBitmap < first) continue;
    const int cx = int(st->bitmap.cx), cy = int(st->bitmap.cy);
    const int x = r.left + (r.Width() - cx) / 2, y = r.top + (r.Height() - cy) / 2;
    const int sx = (b.iBitmap - first) * cx;
    HDC mem = CreateCompatibleDC(hdc);
    HGDIOBJ old = SelectObject(mem, bmp);
    if (b.fsState & TBSTATE_ENABLED) {
      BitBlt(hdc, x, y, cx, cy, mem, sx, 0, SRCCOPY);
    } else {
      const COLORREF face = GetSysColor(COLOR_BTNFACE), grey = GetSysColor(COLOR_GRAYTEXT);
      for (int yy = 0; yy < cy; ++yy)
        for (int xx = 0; xx < cx; ++xx) {
          const COLORREF c = GetPixel(mem, sx + xx, yy);
          // A weighted brightness from 0 to 255: pure green gives 153 and takes the face colour,
          // pure red gives 76 and turns grey.
          const int luma = (GetRValue(c) * 3 + GetGValue(c) * 6 + GetBValue(c)) / 10;
          SetPixel(hdc, x + xx, y + yy, luma < 128 ? grey : face);
        }
    }
    // The bitmap belongs to the caller and can be selected into one device context at a time, so
    // it is released before this one goes.
    SelectObject(mem, old);
    DeleteDC(mem);
    return;
  }
}

// Finds a button by its command id, skipping separators that carry the same id; -1 if there is
// none.
int ToolIndex(ToolState* st, int id) {
  for (size_t i = 0; i < st->buttons.size(); ++i)
    if (st->buttons[i].idCommand == id && !(st->buttons[i].fsStyle & TBSTYLE_SEP)) return int(i);
  return -1;
}

LRESULT ToolProc(HWND h, UINT msg, WPARAM wp, LPARAM lp) {
  auto* st = StateOf<ToolState>(h);
  switch (msg) {
    case WM_PAINT: {
      PAINTSTRUCT ps;
      HDC hdc = BeginPaint(h, &ps);
      if (!hdc) return 0;
      RECT rc;
      GetClientRect(h, &rc);
      FillSolidRect(hdc, rc, GetSysColor(COLOR_BTNFACE));
      SetBkMode(hdc, TRANSPARENT);
      auto rects = ToolRects(h, st);
      for (size_t i = 0; i < st->buttons.size(); ++i) {
        const TBBUTTON& b = st->buttons[i];
        if (b.fsStyle & TBSTYLE_SEP) continue;
        RECT r = rects[i];
        // A checked button looks the same as one held down.
        bool down = int(i) == st->pressed || (b.fsState & TBSTATE_CHECKED);
        DrawEdge(hdc, &r, down ? BDR_SUNKENOUTER : BDR_RAISEDINNER, BF_RECT);
        if (HasPicture(st, b)) {
          DrawToolPicture(hdc, st, b, r);
          continue;
        }
        SetTextColor(hdc,
                     GetSysColor((b.fsState & TBSTATE_ENABLED) ? COLOR_BTNTEXT : COLOR_GRAYTEXT));
        DrawText(hdc, st->texts[i], &r, DT_CENTER | DT_VCENTER | DT_SINGLELINE);
      }
      EndPaint(h, &ps);
      return 0;
    }
    case WM_ERASEBKGND:
      return 1;
    case WM_LBUTTONDOWN: {
      POINT p{GET_X_LPARAM(lp), GET_Y_LPARAM(lp)};
      auto rects = ToolRects(h, st);
      for (size_t i = 0; i < rects.size(); ++i)
        if (PtInRect(&rects[i], p) && !(st->buttons[i].fsStyle & TBSTYLE_SEP) &&
            (st->buttons[i].fsState & TBSTATE_ENABLED)) {
          st->pressed = int(i);
          // The release then arrives here even if the pointer has left the bar.
          SetCapture(h);
          InvalidateRect(h, nullptr, TRUE);
        }
      return 0;
    }
    case WM_LBUTTONUP: {
      if (st->pressed < 0) return 0;
      // The index is saved and the state cleared before the command goes out, so a handler finds
      // the bar at rest.
      int i = st->pressed;
      st->pressed = -1;
      ReleaseCapture();
      InvalidateRect(h, nullptr, TRUE);
      POINT p{GET_X_LPARAM(lp), GET_Y_LPARAM(lp)};
      auto rects = ToolRects(h, st);
      // Releasing outside the pressed button cancels the click.
      if (!PtInRect(&rects[size_t(i)], p)) return 0;
      TBBUTTON& b = st->buttons[size_t(i)];
      // Toggled before WM_COMMAND, so the parent already reads the new state with
      // TB_ISBUTTONCHECKED.
      if (b.fsStyle & TBSTYLE_CHECK) b.fsState ^= TBSTATE_CHECKED;
      SendMessage(GetParent(h), WM_COMMAND, MAKEWPARAM(unsigned(b.idCommand), BN_CLICKED),
                  reinterpret_cast<LPARAM>(h));
      return 0;
    }
    case TB_ADDBUTTONS: {
      auto* b = reinterpret_cast<const TBBUTTON*>(lp);
      for (WPARAM i = 0; b && i < wp; ++i) {
        st->buttons.push_back(b[i]);
        // The text is copied and the stored pointer cleared on the next line, so the caller may
        // free its string afterwards.
        st->texts.push_back(b[i].iString ? b[i].iString : "");
        st->buttons.back().iString = nullptr;
      }
      InvalidateRect(h, nullptr, TRUE);
      return TRUE;
    }
    case TB_BUTTONCOUNT:
      return LRESULT(st->buttons.size());
    case TB_ADDBITMAP: {
      if (!lp || wp == 0) return -1;
      // The answer is the index of the first new picture: adding 5 and then 3 returns 0 and 5 and
      // leaves 8 in total.
      const int first = st->pictures;
      st->bitmaps.emplace_back(reinterpret_cast<HBITMAP>(lp), first);
      st->pictures += int(wp);
      InvalidateRect(h, nullptr, TRUE);
      return first;
    }
    case TB_SETBITMAPSIZE:
    case TB_SETBUTTONSIZE: {
      // Width in the low word, height in the high word.
      const SIZE size{LONG(LOWORD(uintptr_t(lp))), LONG(HIWORD(uintptr_t(lp)))};
      (msg == TB_SETBITMAPSIZE ? st->bitmap : st->button) = size;
      InvalidateRect(h, nullptr, TRUE);
      return TRUE;
    }
    case TB_ENABLEBUTTON:
    case TB_CHECKBUTTON: {
      int i = ToolIndex(st, int(wp));
      if (i < 0) return FALSE;
      BYTE bit = msg == TB_ENABLEBUTTON ? TBSTATE_ENABLED : TBSTATE_CHECKED;
      BYTE& s = st->buttons[size_t(i)].fsState;
      // A nonzero low word sets the bit, zero clears it; the other state bits stay.
      s = LOWORD(uintptr_t(lp)) ? BYTE(s | bit) : BYTE(s & ~bit);
      InvalidateRect(h, nullptr, TRUE);
      return TRUE;
    }
    case TB_ISBUTTONENABLED:
    case TB_ISBUTTONCHECKED: {
      int i = ToolIndex(st, int(wp));
      if (i < 0) return 0;
      BYTE bit = msg == TB_ISBUTTONENABLED ? TBSTATE_ENABLED : TBSTATE_CHECKED;
      return (st->buttons[size_t(i)].fsState & bit) ? TRUE : FALSE;
    }
    case TB_GETITEMRECT: {
      auto rects = ToolRects(h, st);
      if (wp >= rects.size() || !lp) return FALSE;
      *reinterpret_cast<RECT*>(lp) = rects[wp];
      return TRUE;
    }
  }
  return DefWindowProc(h, msg, wp, lp);
}

// ---- Spin ---------------------------------------------------------------------------------

struct SpinState : ControlState {
  int min = 100, max = 0, pos = 0;  // the platform's default range runs backwards
  HWND buddy = nullptr;
};

// Shows the position in the buddy window if the style asks for it; otherwise the buddy is left
// alone.
void SpinSetBuddyText(HWND h, SpinState* st) {
  if (st->buddy && (GetWindowLongPtr(h, GWL_STYLE) & UDS_SETBUDDYINT))
    SetWindowText(st->buddy, std::to_string(st->pos).c_str());
}

// Moves one step, +1 for up or right. The step goes towards max, so a reversed range turns the
// sign: from 100 to 0 with pos 50, up gives 49.
void SpinStep(HWND h, SpinState* st, int dir) {
  bool reversed = st->min > st->max;
  int delta = reversed ? -dir : dir;
  NMUPDOWN nm;
  nm.iPos = st->pos;
  nm.iDelta = delta;
  // The parent may refuse with a nonzero answer or change iDelta, which is why the step is read
  // back from the structure below.
  if (SendNotify(h, UDN_DELTAPOS, &nm.hdr)) return;
  int lo = std::min(st->min, st->max), hi = std::max(st->min, st->max);
  st->pos = std::clamp(st->pos + nm.iDelta, lo, hi);
  // The buddy is updated before the scroll messages, so a handler that reads it sees the new
  // number.
  SpinSetBuddyText(h, st);
  bool horz = GetWindowLongPtr(h, GWL_STYLE) & UDS_HORZ;
  // The position has 16 bits in this message; UDM_GETPOS32 returns it in full.
  SendMessage(GetParent(h), horz ? WM_HSCROLL : WM_VSCROLL,
              MAKEWPARAM(SB_THUMBPOSITION, unsigned(st->pos)), reinterpret_cast<LPARAM>(h));
  SendMessage(GetParent(h), horz ? WM_HSCROLL : WM_VSCROLL, SB_ENDSCROLL,
              reinterpret_cast<LPARAM>(h));
}

// Remembers the buddy and, with UDS_ALIGNRIGHT, takes a 16-pixel strip from its right side. A
// buddy 100 wide at x = 10 shrinks to 10..94 and the spin control gets 94..110. Each call narrows
// the buddy it is given again.
void SpinAttach(HWND h, SpinState* st, HWND buddy) {
  st->buddy = buddy;
  if (!buddy || !(GetWindowLongPtr(h, GWL_STYLE) & UDS_ALIGNRIGHT)) return;
  RECT br;
  GetWindowRect(buddy, &br);
  POINT p{br.left, br.top};
  // MoveWindow places child windows in the parent's client coordinates, so the screen position is
  // converted.
  ScreenToClient(GetParent(h), &p);
  int w = 16;
  MoveWindow(buddy, p.x, p.y, br.right - br.left - w, br.bottom - br.top, TRUE);
  MoveWindow(h, p.x + br.right - br.left - w, p.y, w, br.bottom - br.top, TRUE);
}

LRESULT SpinProc(HWND h, UINT msg, WPARAM wp, LPARAM lp) {
  auto* st = StateOf<SpinState>(h);
  bool horz = GetWindowLongPtr(h, GWL_STYLE) & UDS_HORZ;
  switch (msg) {
    case WM_CREATE:
      // Takes the window just before this one among its siblings, usually the control created
      // right before it.
      if (GetWindowLongPtr(h, GWL_STYLE) & UDS_AUTOBUDDY)
        SpinAttach(h, st, GetWindow(h, GW_HWNDPREV));
      return 0;
    case WM_PAINT: {
      PAINTSTRUCT ps;
      HDC hdc = BeginPaint(h, &ps);
      if (!hdc) return 0;
      RECT rc;
      GetClientRect(h, &rc);
      RECT a = rc, b = rc;
      if (horz)
        a.right = b.left = rc.right / 2;
      else
        a.bottom = b.top = rc.bottom / 2;
      DrawFrameControl(hdc, &a, DFC_SCROLL, horz ? DFCS_SCROLLLEFT : DFCS_SCROLLUP);
      DrawFrameControl(hdc, &b, DFC_SCROLL, horz ? DFCS_SCROLLRIGHT : DFCS_SCROLLDOWN);
      EndPaint(h, &ps);
      return 0;
    }
    case WM_ERASEBKGND:
      return 1;
    case WM_LBUTTONDOWN: {
      RECT rc;
      GetClientRect(h, &rc);
      // The control is split in the middle, as it is painted: up or left first, down or right
      // second.
      bool first = horz ? GET_X_LPARAM(lp) < rc.right / 2 : GET_Y_LPARAM(lp) < rc.bottom / 2;
      // Up (or right) raises the value.
      SpinStep(h, st, horz ? (first ? -1 : 1) : (first ? 1 : -1));
      return 0;
    }
    case UDM_SETRANGE:
      // The maximum is in the low word here, the reverse of TBM_SETRANGE. Both are signed 16-bit
      // values, and pos is left as it is.
      st->max = int16_t(LOWORD(uintptr_t(lp)));
      st->min = int16_t(HIWORD(uintptr_t(lp)));
      return 0;
    case UDM_SETRANGE32:
      st->min = int(wp);
      st->max = int(lp);
      return 0;
    case UDM_GETRANGE:
      return MAKELRESULT(unsigned(st->max), unsigned(st->min));
    case UDM_GETRANGE32:
      if (wp) *reinterpret_cast<int*>(wp) = st->min;
      if (lp) *reinterpret_cast<int*>(lp) = st->max;
      return 0;
    case UDM_SETPOS:
    case UDM_SETPOS32: {
      int old = st->pos;
      // The range may run backwards, and std::clamp needs its bounds in ascending order.
      int lo = std::min(st->min, st->max), hi = std::max(st->min, st->max);
      st->pos =
          std::clamp(int(msg == UDM_SETPOS ? int16_t(LOWORD(uintptr_t(lp))) : int(lp)), lo, hi);
      SpinSetBuddyText(h, st);
      return old;
    }
    case UDM_GETPOS:
    case UDM_GETPOS32:
      // The user may have typed into the buddy, so its text is read back first. With a range of
      // 0..100, "250" gives 100, and text without a leading number keeps the old position.
      if (st->buddy && (GetWindowLongPtr(h, GWL_STYLE) & UDS_SETBUDDYINT)) {
        std::string t = GetWindowText(st->buddy);
        char* end = nullptr;
        long v = std::strtol(t.c_str(), &end, 10);
        if (end != t.c_str())
          st->pos = std::clamp(int(v), std::min(st->min, st->max), std::max(st->min, st->max));
      }
      return st->pos;
    case UDM_SETBUDDY: {
      HWND old = st->buddy;
      SpinAttach(h, st, reinterpret_cast<HWND>(wp));
      return reinterpret_cast<LRESULT>(old);
    }
    case UDM_GETBUDDY:
      return reinterpret_cast<LRESULT>(st->buddy);
  }
  return DefWindowProc(h, msg, wp, lp);
}

}  // namespace

// Ties each class name to its window procedure; this has to happen before a window of that class
// can be created.
void RegisterCommonControls() {
  HCURSOR arrow = LoadCursor(nullptr, IDC_ARROW);
  RegisterBuiltinClass(TRACKBAR_CLASS, SliderProc, 0, nullptr, arrow);
  RegisterBuiltinClass(PROGRESS_CLASS, ProgressProc, 0, nullptr, arrow);
  // CS_DBLCLKS is needed for WM_LBUTTONDBLCLK, which opens and closes items; without it a second
  // press arrives as WM_LBUTTONDOWN.
  RegisterBuiltinClass(WC_TREEVIEW, TreeProc, CS_DBLCLKS, nullptr, arrow);
  RegisterBuiltinClass(WC_TABCONTROL, TabProc, 0, nullptr, arrow);
  RegisterBuiltinClass(STATUSCLASSNAME, StatusProc, 0, nullptr, arrow);
  RegisterBuiltinClass(TOOLBARCLASSNAME, ToolProc, 0, nullptr, arrow);
  RegisterBuiltinClass(UPDOWN_CLASS, SpinProc, 0, nullptr, arrow);
}

void RegisterBuiltinClasses() {
  RegisterBasicControls();
  RegisterListControls();
  RegisterCommonControls();
  RegisterDialogClass();
}

}  // namespace win::detail

namespace win {

// Returns an item's text, cut to 1023 characters by the buffer. The buffer starts zeroed and
// TVM_GETITEM leaves it alone for an unknown handle, so the result is then empty.
std::string TreeItemText(HWND tree, HTREEITEM item) {
  char text[1024] = {};
  TVITEM it;
  it.mask = TVIF_TEXT;
  it.hItem = item;
  it.pszText = text;
  it.cchTextMax = sizeof text;
  SendMessage(tree, TVM_GETITEM, 0, reinterpret_cast<LPARAM>(&it));
  return text;
}

}  // namespace win
