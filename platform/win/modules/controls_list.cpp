// List boxes and combo boxes. A combo box keeps its items in a list box that lives, hidden,
// in the same top-level window and is shown below the combo box while it is dropped down.
#include <algorithm>
#include <cstring>

#include "controls_util.h"

namespace win::detail {

namespace {

std::string LowerStr(std::string s) {
  for (auto& c : s) c = char(std::tolower(static_cast<unsigned char>(c)));
  return s;
}

struct ListItem {
  std::string text;
  uintptr_t data = 0;
  bool selected = false;
};

struct ListState : ControlState {
  std::vector<ListItem> items;
  int cur = -1;  // selection (single) or caret (multiple)
  int top = 0;
  int item_height = 16;
  bool measured = false;
  bool tracking = false;
};

bool Multi(const Window* w) {
  return w->style & (LBS_MULTIPLESEL | LBS_EXTENDEDSEL);
}
bool OwnerDraw(const Window* w) {
  return w->style & (LBS_OWNERDRAWFIXED | LBS_OWNERDRAWVARIABLE);
}

void ListNotify(HWND h, UINT code) {
  Window* w = Get(h);
  if (!w || !(w->style & LBS_NOTIFY)) return;
  HWND target = NotifyTarget(h);
  if (target)
    SendMessage(target, WM_COMMAND, MAKEWPARAM(unsigned(GetDlgCtrlID(h)), code),
                reinterpret_cast<LPARAM>(h));
}

void MeasureOnce(HWND h, ListState* st) {
  Window* w = Get(h);
  if (st->measured || !OwnerDraw(w)) return;
  st->measured = true;
  MEASUREITEMSTRUCT mis;
  mis.CtlType = ODT_LISTBOX;
  mis.CtlID = UINT(GetDlgCtrlID(h));
  mis.itemHeight = UINT(st->item_height);
  HWND target = NotifyTarget(h);
  if (target) SendMessage(target, WM_MEASUREITEM, mis.CtlID, reinterpret_cast<LPARAM>(&mis));
  if (mis.itemHeight > 0) st->item_height = int(mis.itemHeight);
}

int Visible(HWND h, ListState* st) {
  MeasureOnce(h, st);
  RECT rc;
  GetClientRect(h, &rc);
  return std::max(1, int(rc.Height() / std::max(1, st->item_height)));
}

void UpdateScroll(HWND h, ListState* st) {
  Window* w = Get(h);
  if (!(w->style & WS_VSCROLL)) return;
  SCROLLINFO si;
  si.fMask = SIF_RANGE | SIF_PAGE | SIF_POS;
  si.nMin = 0;
  si.nMax = std::max(0, int(st->items.size()) - 1);
  si.nPage = UINT(Visible(h, st));
  si.nPos = st->top;
  SetScrollInfo(h, SB_VERT, &si, TRUE);
}

void EnsureVisible(HWND h, ListState* st, int index) {
  if (index < 0) return;
  int vis = Visible(h, st);
  if (index < st->top) st->top = index;
  if (index >= st->top + vis) st->top = index - vis + 1;
  st->top = std::clamp(st->top, 0, std::max(0, int(st->items.size()) - vis));
  UpdateScroll(h, st);
}

int InsertAt(HWND h, ListState* st, int index, const char* text, uintptr_t data) {
  Window* w = Get(h);
  ListItem item;
  bool strings = !OwnerDraw(w) || (w->style & LBS_HASSTRINGS);
  if (strings)
    item.text = text ? text : "";
  else
    item.data = reinterpret_cast<uintptr_t>(text);
  if (!strings) (void)data;
  if (index < 0 || index > int(st->items.size())) index = int(st->items.size());
  st->items.insert(st->items.begin() + index, item);
  if (st->cur >= index) ++st->cur;
  UpdateScroll(h, st);
  InvalidateRect(h, nullptr, TRUE);
  return index;
}

int SortedIndex(ListState* st, const std::string& text) {
  std::string key = LowerStr(text);
  int i = 0;
  for (; i < int(st->items.size()); ++i)
    if (LowerStr(st->items[size_t(i)].text) > key) break;
  return i;
}

int FindString(ListState* st, int after, const char* text, bool exact) {
  if (!text) return int(LB_ERR);
  std::string key = LowerStr(text);
  int n = int(st->items.size());
  for (int k = 1; k <= n; ++k) {
    int i = (after + k) % n;
    if (i < 0) i += n;
    std::string t = LowerStr(st->items[size_t(i)].text);
    if (exact ? t == key : t.compare(0, key.size(), key) == 0) return i;
  }
  return int(LB_ERR);
}

void SelectSingle(HWND h, ListState* st, int index) {
  Window* w = Get(h);
  if (Multi(w)) {
    for (auto& it : st->items) it.selected = false;
    if (index >= 0 && index < int(st->items.size())) st->items[size_t(index)].selected = true;
  }
  st->cur = index >= 0 && index < int(st->items.size()) ? index : -1;
  EnsureVisible(h, st, st->cur);
  InvalidateRect(h, nullptr, TRUE);
}

void ListPaint(HWND h, HDC hdc) {
  auto* st = StateOf<ListState>(h);
  Window* w = Get(h);
  MeasureOnce(h, st);
  RECT rc;
  GetClientRect(h, &rc);
  HBRUSH bg = ControlColors(h, hdc, WM_CTLCOLORLISTBOX);
  COLORREF text_color = GetTextColor(hdc);
  FillRect(hdc, &rc, bg);
  bool focused = GetFocus() == h;
  HWND target = NotifyTarget(h);
  bool in_combo = GetProp(h, "tv3.combo") != nullptr;
  for (int i = st->top; i < int(st->items.size()); ++i) {
    int y = (i - st->top) * st->item_height;
    if (y >= rc.bottom) break;
    RECT ir{0, y, rc.right, y + st->item_height};
    bool sel = Multi(w) ? st->items[size_t(i)].selected : i == st->cur;
    if (OwnerDraw(w)) {
      DRAWITEMSTRUCT dis;
      dis.CtlType = in_combo ? ODT_COMBOBOX : ODT_LISTBOX;
      dis.CtlID = UINT(GetDlgCtrlID(in_combo ? target : h));
      dis.itemID = UINT(i);
      dis.itemAction = ODA_DRAWENTIRE;
      dis.itemState = (sel ? ODS_SELECTED : 0) | (focused && i == st->cur ? ODS_FOCUS : 0) |
                      ((w->style & WS_DISABLED) ? ODS_DISABLED : 0);
      dis.hwndItem = in_combo ? target : h;
      dis.hDC = hdc;
      dis.rcItem = ir;
      dis.itemData = st->items[size_t(i)].data;
      HWND to = in_combo ? GetParent(target) : target;
      if (to) SendMessage(to, WM_DRAWITEM, dis.CtlID, reinterpret_cast<LPARAM>(&dis));
      continue;
    }
    if (sel) {
      FillSolidRect(hdc, ir, GetSysColor(COLOR_HIGHLIGHT));
      SetTextColor(hdc, GetSysColor(COLOR_HIGHLIGHTTEXT));
    } else {
      SetTextColor(hdc, text_color);
    }
    SetBkMode(hdc, TRANSPARENT);
    RECT tr{ir.left + 2, ir.top, ir.right - 2, ir.bottom};
    DrawText(hdc, st->items[size_t(i)].text, &tr,
             DT_LEFT | DT_VCENTER | DT_SINGLELINE | DT_NOPREFIX);
    if (focused && i == st->cur) DrawFocusRect(hdc, &ir);
  }
}

int ItemAt(ListState* st, int y) {
  int i = st->top + y / std::max(1, st->item_height);
  return i >= 0 && i < int(st->items.size()) ? i : -1;
}

void ClickItem(HWND h, ListState* st, int i, WPARAM keys) {
  Window* w = Get(h);
  if (i < 0) return;
  if (w->style & LBS_MULTIPLESEL) {
    st->items[size_t(i)].selected = !st->items[size_t(i)].selected;
    st->cur = i;
  } else if (w->style & LBS_EXTENDEDSEL) {
    if (keys & MK_CONTROL) {
      st->items[size_t(i)].selected = !st->items[size_t(i)].selected;
      st->cur = i;
    } else {
      SelectSingle(h, st, i);
    }
  } else {
    if (st->cur == i) return;
    st->cur = i;
  }
  InvalidateRect(h, nullptr, TRUE);
  ListNotify(h, LBN_SELCHANGE);
}

LRESULT ListProc(HWND h, UINT msg, WPARAM wp, LPARAM lp) {
  auto* st = StateOf<ListState>(h);
  Window* w = Get(h);
  int n = int(st->items.size());
  auto valid = [&](WPARAM i) { return intptr_t(i) >= 0 && intptr_t(i) < n; };
  switch (msg) {
    case WM_CREATE: {
      HDC hdc = GetDC(h);
      TEXTMETRIC tm;
      GetTextMetrics(hdc, &tm);
      ReleaseDC(h, hdc);
      st->item_height = std::max(16, int(tm.tmHeight) + 2);
      return 0;
    }
    case WM_PAINT: {
      PAINTSTRUCT ps;
      HDC hdc = BeginPaint(h, &ps);
      if (hdc) ListPaint(h, hdc);
      EndPaint(h, &ps);
      return 0;
    }
    case WM_ERASEBKGND:
      return 1;
    case WM_SIZE:
      // A list made taller (a combo's list as it drops) fills its rows instead of leaving
      // the top row where a smaller size had put it, with blanks below the last item.
      st->top = std::clamp(st->top, 0, std::max(0, n - Visible(h, st)));
      UpdateScroll(h, st);
      InvalidateRect(h, nullptr, TRUE);
      return 0;
    case WM_LBUTTONDOWN:
      if (!GetProp(h, "tv3.combo")) SetFocus(h);
      ClickItem(h, st, ItemAt(st, GET_Y_LPARAM(lp)), wp);
      if (void* combo = GetProp(h, "tv3.combo"))
        SendMessage(static_cast<HWND>(combo), WM_USER + 0x7001, 0, 0);
      return 0;
    case WM_LBUTTONDBLCLK:
      if (ItemAt(st, GET_Y_LPARAM(lp)) >= 0) ListNotify(h, LBN_DBLCLK);
      return 0;
    case WM_KEYDOWN: {
      int to = st->cur;
      switch (wp) {
        case VK_UP:
          to = std::max(0, st->cur - 1);
          break;
        case VK_DOWN:
          to = std::min(n - 1, st->cur + 1);
          break;
        case VK_HOME:
          to = 0;
          break;
        case VK_END:
          to = n - 1;
          break;
        case VK_PRIOR:
          to = std::max(0, st->cur - Visible(h, st));
          break;
        case VK_NEXT:
          to = std::min(n - 1, st->cur + Visible(h, st));
          break;
        default:
          return DefWindowProc(h, msg, wp, lp);
      }
      if (n > 0 && to != st->cur) {
        SelectSingle(h, st, to);
        ListNotify(h, LBN_SELCHANGE);
      }
      return 0;
    }
    case WM_VSCROLL: {
      int vis = Visible(h, st);
      if (!ScrollTopRow(wp, vis, st->top)) return 0;
      st->top = std::clamp(st->top, 0, std::max(0, n - vis));
      UpdateScroll(h, st);
      InvalidateRect(h, nullptr, TRUE);
      return 0;
    }
    case WM_MOUSEWHEEL: {
      int delta = int(int16_t(HIWORD(wp)));
      SendMessage(h, WM_VSCROLL, delta > 0 ? SB_LINEUP : SB_LINEDOWN, 0);
      return 0;
    }
    case WM_SETFOCUS:
    case WM_KILLFOCUS:
      InvalidateRect(h, nullptr, TRUE);
      ListNotify(h, msg == WM_SETFOCUS ? LBN_SETFOCUS : LBN_KILLFOCUS);
      return 0;
    case WM_GETDLGCODE:
      return DLGC_WANTARROWS | DLGC_WANTCHARS;
    case LB_ADDSTRING: {
      const char* text = reinterpret_cast<const char*>(lp);
      int at = (w->style & LBS_SORT) && text ? SortedIndex(st, text) : n;
      return InsertAt(h, st, at, text, 0);
    }
    case LB_INSERTSTRING:
      return InsertAt(h, st, int(intptr_t(wp)), reinterpret_cast<const char*>(lp), 0);
    case LB_DELETESTRING:
      if (!valid(wp)) return LB_ERR;
      st->items.erase(st->items.begin() + intptr_t(wp));
      if (st->cur == int(wp))
        st->cur = -1;
      else if (st->cur > int(wp))
        --st->cur;
      st->top = std::clamp(st->top, 0, std::max(0, int(st->items.size()) - 1));
      UpdateScroll(h, st);
      InvalidateRect(h, nullptr, TRUE);
      return LRESULT(st->items.size());
    case LB_RESETCONTENT:
      st->items.clear();
      st->cur = -1;
      st->top = 0;
      UpdateScroll(h, st);
      InvalidateRect(h, nullptr, TRUE);
      return 0;
    case LB_GETCOUNT:
      return n;
    case LB_SETCURSEL:
      if (Multi(w)) return LB_ERR;
      SelectSingle(h, st, valid(wp) ? int(wp) : -1);
      return valid(wp) ? LRESULT(wp) : LB_ERR;
    case LB_GETCURSEL:
      return st->cur;
    case LB_SETSEL: {
      if (!Multi(w)) return LB_ERR;
      intptr_t i = intptr_t(lp);
      if (i == -1) {
        for (auto& it : st->items) it.selected = wp != 0;
      } else {
        if (i < 0 || i >= n) return LB_ERR;
        st->items[size_t(i)].selected = wp != 0;
        st->cur = int(i);
      }
      InvalidateRect(h, nullptr, TRUE);
      return 0;
    }
    case LB_GETSEL:
      if (!valid(wp)) return LB_ERR;
      return Multi(w) ? st->items[size_t(wp)].selected : int(wp) == st->cur;
    case LB_GETSELCOUNT:
      if (!Multi(w)) return LB_ERR;
      return std::count_if(st->items.begin(), st->items.end(),
                           [](const ListItem& i) { return i.selected; });
    case LB_GETSELITEMS: {
      if (!Multi(w)) return LB_ERR;
      int* out = reinterpret_cast<int*>(lp);
      int k = 0;
      for (int i = 0; i < n && k < int(wp); ++i)
        if (st->items[size_t(i)].selected) out[k++] = i;
      return k;
    }
    case LB_GETTEXT:
      if (!valid(wp)) return LB_ERR;
      if (!OwnerDraw(w) || (w->style & LBS_HASSTRINGS)) {
        const std::string& t = st->items[size_t(wp)].text;
        std::memcpy(reinterpret_cast<char*>(lp), t.c_str(), t.size() + 1);
        return LRESULT(t.size());
      }
      *reinterpret_cast<uintptr_t*>(lp) = st->items[size_t(wp)].data;
      return LRESULT(sizeof(uintptr_t));
    case LB_GETTEXTLEN:
      return valid(wp) ? LRESULT(st->items[size_t(wp)].text.size()) : LB_ERR;
    case LB_GETITEMDATA:
      return valid(wp) ? LRESULT(st->items[size_t(wp)].data) : LB_ERR;
    case LB_SETITEMDATA:
      if (!valid(wp)) return LB_ERR;
      st->items[size_t(wp)].data = uintptr_t(lp);
      return 0;
    case LB_FINDSTRING:
    case LB_FINDSTRINGEXACT:
      return n ? FindString(st, int(intptr_t(wp)), reinterpret_cast<const char*>(lp),
                            msg == LB_FINDSTRINGEXACT)
               : LB_ERR;
    case LB_SELECTSTRING: {
      int i = n ? FindString(st, int(intptr_t(wp)), reinterpret_cast<const char*>(lp), false) : -1;
      if (i >= 0) SelectSingle(h, st, i);
      return i >= 0 ? i : LB_ERR;
    }
    case LB_GETTOPINDEX:
      return st->top;
    case LB_SETTOPINDEX:
      st->top = std::clamp(int(wp), 0, std::max(0, n - 1));
      UpdateScroll(h, st);
      InvalidateRect(h, nullptr, TRUE);
      return 0;
    case LB_GETITEMRECT: {
      if (!valid(wp)) return LB_ERR;
      RECT rc;
      GetClientRect(h, &rc);
      int y = (int(wp) - st->top) * st->item_height;
      *reinterpret_cast<RECT*>(lp) = {0, y, rc.right, y + st->item_height};
      return 0;
    }
    case LB_SETITEMHEIGHT:
      st->item_height = std::max(1, int(LOWORD(uintptr_t(lp))));
      st->measured = true;
      UpdateScroll(h, st);
      InvalidateRect(h, nullptr, TRUE);
      return 0;
    case LB_GETITEMHEIGHT:
      MeasureOnce(h, st);
      return st->item_height;
    case LB_ITEMFROMPOINT: {
      int y = GET_Y_LPARAM(lp);
      int i = st->top + y / std::max(1, st->item_height);
      bool outside = i < 0 || i >= n;
      return MAKELRESULT(unsigned(std::clamp(i, 0, std::max(0, n - 1))), outside ? 1 : 0);
    }
  }
  return DefWindowProc(h, msg, wp, lp);
}

// ---- Combo box ----------------------------------------------------------------------------

struct ComboState : ControlState {
  HWND list = nullptr;
  HWND edit = nullptr;
  bool dropped = false;
  int item_height = 16;
  // A drop-down combo stands one field high; the height it is given is the height it takes
  // with its list dropped.
  int drop_height = 0;
  bool fitting = false;
};

constexpr int kComboEditId = 1001;
constexpr UINT kComboListClicked = WM_USER + 0x7001;

DWORD ComboType(const Window* w) {
  return w->style & 3;
}

void SyncEdit(HWND h, ComboState* st) {
  int sel = int(SendMessage(st->list, LB_GETCURSEL, 0, 0));
  std::string text;
  if (sel >= 0) {
    text.resize(size_t(std::max<LRESULT>(0, SendMessage(st->list, LB_GETTEXTLEN, WPARAM(sel), 0))) +
                1);
    SendMessage(st->list, LB_GETTEXT, WPARAM(sel), reinterpret_cast<LPARAM>(text.data()));
    text.resize(std::strlen(text.c_str()));
  }
  if (st->edit) {
    // Quietly: a selection is not an edit by the user.
    Window* e = Get(st->edit);
    if (e) e->text = text;
    SendMessage(st->edit, EM_SETSEL, 0, -1);
    InvalidateRect(st->edit, nullptr, TRUE);
  }
  InvalidateRect(h, nullptr, TRUE);
}

// The closed height: one line of the combo's font in a sunken field.
int ClosedHeight(HWND h) {
  HDC dc = GetDC(h);
  if (!dc) return 21;
  HGDIOBJ old = SelectObject(dc, WindowFont(h));
  TEXTMETRIC tm{};
  GetTextMetrics(dc, &tm);
  SelectObject(dc, old);
  ReleaseDC(h, dc);
  return std::max(16, int(tm.tmHeight) + 8);
}

void FitClosed(HWND h, ComboState* st) {
  Window* w = Get(h);
  if (!w || ComboType(w) == CBS_SIMPLE || st->fitting) return;
  const int closed = ClosedHeight(h);
  if (w->rect.Height() == closed) return;
  if (w->rect.Height() > closed) st->drop_height = w->rect.Height();
  st->fitting = true;
  SetWindowPos(h, nullptr, 0, 0, w->rect.Width(), closed,
               SWP_NOMOVE | SWP_NOZORDER | SWP_NOACTIVATE);
  st->fitting = false;
}

void ShowDropDown(HWND h, ComboState* st, bool show) {
  if (show == st->dropped) return;
  if (show) {
    SendCommandToParent(h, CBN_DROPDOWN);
    HWND root = RootOf(h);
    RECT wr;
    GetWindowRect(h, &wr);
    POINT p{wr.left, wr.bottom};
    ScreenToClient(root, &p);
    int count = std::max<int>(1, int(SendMessage(st->list, LB_GETCOUNT, 0, 0)));
    int ih = std::max(1, int(SendMessage(st->list, LB_GETITEMHEIGHT, 0, 0)));
    // The list takes the height given to the combo beyond its field, no more than its items
    // need; a combo given no room for a list gets up to eight rows.
    int rows = (st->drop_height - wr.Height() - 2) / ih;
    if (rows < 1) rows = 8;
    int height = std::min(count, rows) * ih + 2;
    // Below the field when there is room in the window, else above it.
    RECT rr;
    GetClientRect(root, &rr);
    if (p.y + height > rr.bottom && p.y - wr.Height() - height >= 0) p.y -= wr.Height() + height;
    SetWindowPos(st->list, HWND_TOP, p.x, p.y, wr.right - wr.left, height, SWP_SHOWWINDOW);
    st->dropped = true;
    // A click anywhere while the list is down comes here first: in the list it chooses,
    // elsewhere it closes the list.
    SetCapture(h);
  } else {
    st->dropped = false;
    if (GetCapture() == h) ReleaseCapture();
    ShowWindow(st->list, SW_HIDE);
    SendCommandToParent(h, CBN_CLOSEUP);
  }
  InvalidateRect(h, nullptr, TRUE);
}

// A click at a point of the combo's client area while its list is down: in the list's rows it
// picks one, on the list's scroll bar it scrolls the list; false when the point is outside the
// list.
bool ClickDroppedList(HWND h, ComboState* st, WPARAM keys, LPARAM lp) {
  POINT p{GET_X_LPARAM(lp), GET_Y_LPARAM(lp)};
  ClientToScreen(h, &p);
  RECT lr;
  GetWindowRect(st->list, &lr);
  if (!PtInRect(&lr, p)) return false;
  POINT c = p;
  ScreenToClient(st->list, &c);
  RECT cr;
  GetClientRect(st->list, &cr);
  if (PtInRect(&cr, c))
    SendMessage(st->list, WM_LBUTTONDOWN, keys,
                MAKELPARAM(unsigned(c.x) & 0xFFFF, unsigned(c.y) & 0xFFFF));
  else
    ClickFrameScrollBar(st->list, POINT{p.x - lr.left, p.y - lr.top});
  return true;
}

// The rows the dropped list shows at once.
int DroppedRows(ComboState* st) {
  RECT cr;
  GetClientRect(st->list, &cr);
  return std::max(
      1, int(cr.bottom / std::max<LRESULT>(1, SendMessage(st->list, LB_GETITEMHEIGHT, 0, 0))));
}

void ComboSelect(HWND h, ComboState* st, int index, bool notify) {
  int old = int(SendMessage(st->list, LB_GETCURSEL, 0, 0));
  SendMessage(st->list, LB_SETCURSEL, WPARAM(index), 0);
  SyncEdit(h, st);
  if (notify && old != index) SendCommandToParent(h, CBN_SELCHANGE);
}

LRESULT ComboProc(HWND h, UINT msg, WPARAM wp, LPARAM lp) {
  auto* st = StateOf<ComboState>(h);
  Window* w = Get(h);
  switch (msg) {
    case WM_CREATE: {
      DWORD ls = WS_CHILD | WS_BORDER | WS_VSCROLL | LBS_NOTIFY;
      if (w->style & CBS_OWNERDRAWFIXED) ls |= LBS_OWNERDRAWFIXED;
      if (w->style & CBS_HASSTRINGS) ls |= LBS_HASSTRINGS;
      if (w->style & CBS_SORT) ls |= LBS_SORT;
      HWND root = RootOf(h);
      st->list =
          CreateWindowEx(0, WC_LISTBOX, "", ls, 0, 0, 10, 10, root, nullptr, nullptr, nullptr);
      SetProp(st->list, "tv3.combo", h);
      if (ComboType(w) != CBS_DROPDOWNLIST) {
        RECT rc;
        GetClientRect(h, &rc);
        st->edit = CreateWindowEx(0, WC_EDIT, "", WS_CHILD | WS_VISIBLE | ES_AUTOHSCROLL, 3, 3,
                                  rc.right - 6 - GetSystemMetrics(SM_CXVSCROLL), rc.bottom - 6, h,
                                  reinterpret_cast<HMENU>(kComboEditId), nullptr, nullptr);
      }
      FitClosed(h, st);
      return 0;
    }
    case WM_SETFONT:
      DefWindowProc(h, msg, wp, lp);
      if (st->edit) SendMessage(st->edit, WM_SETFONT, wp, lp);
      FitClosed(h, st);
      return 0;
    case WM_DESTROY:
      if (st->list) DestroyWindow(st->list), st->list = nullptr;
      return 0;
    case WM_SIZE:
      FitClosed(h, st);
      if (st->edit) {
        RECT rc;
        GetClientRect(h, &rc);
        MoveWindow(st->edit, 3, 3, rc.right - 6 - GetSystemMetrics(SM_CXVSCROLL), rc.bottom - 6,
                   TRUE);
      }
      return 0;
    case WM_PAINT: {
      PAINTSTRUCT ps;
      HDC hdc = BeginPaint(h, &ps);
      if (!hdc) return 0;
      RECT rc;
      GetClientRect(h, &rc);
      HBRUSH bg = ControlColors(h, hdc, WM_CTLCOLOREDIT);
      FillRect(hdc, &rc, bg);
      RECT edge = rc;
      DrawEdge(hdc, &edge, EDGE_SUNKEN, BF_RECT | BF_ADJUST);
      int bw = GetSystemMetrics(SM_CXVSCROLL);
      RECT btn{edge.right - bw, edge.top, edge.right, edge.bottom};
      DrawFrameControl(hdc, &btn, DFC_SCROLL,
                       DFCS_SCROLLCOMBOBOX | (st->dropped ? DFCS_PUSHED : 0) |
                           ((w->style & WS_DISABLED) ? DFCS_INACTIVE : 0));
      if (!st->edit) {
        RECT field{edge.left, edge.top, btn.left, edge.bottom};
        int sel = int(SendMessage(st->list, LB_GETCURSEL, 0, 0));
        bool focused = GetFocus() == h;
        if (w->style & CBS_OWNERDRAWFIXED) {
          DRAWITEMSTRUCT dis;
          dis.CtlType = ODT_COMBOBOX;
          dis.CtlID = UINT(GetDlgCtrlID(h));
          dis.itemID = UINT(sel);
          dis.itemAction = ODA_DRAWENTIRE;
          dis.itemState = ODS_COMBOBOXEDIT | (focused ? ODS_SELECTED | ODS_FOCUS : 0) |
                          ((w->style & WS_DISABLED) ? ODS_DISABLED : 0);
          dis.hwndItem = h;
          dis.hDC = hdc;
          dis.rcItem = field;
          dis.itemData =
              sel >= 0 ? uintptr_t(SendMessage(st->list, LB_GETITEMDATA, WPARAM(sel), 0)) : 0;
          SendMessage(GetParent(h), WM_DRAWITEM, dis.CtlID, reinterpret_cast<LPARAM>(&dis));
        } else {
          InflateRect(&field, -1, -1);
          if (focused && !st->dropped) {
            FillSolidRect(hdc, field, GetSysColor(COLOR_HIGHLIGHT));
            SetTextColor(hdc, GetSysColor(COLOR_HIGHLIGHTTEXT));
          }
          if (w->style & WS_DISABLED) SetTextColor(hdc, GetSysColor(COLOR_GRAYTEXT));
          SetBkMode(hdc, TRANSPARENT);
          RECT tr{field.left + 2, field.top, field.right, field.bottom};
          if (sel >= 0)
            DrawText(hdc, GetWindowText(h), &tr,
                     DT_LEFT | DT_VCENTER | DT_SINGLELINE | DT_NOPREFIX);
          if (focused) DrawFocusRect(hdc, &field);
        }
      }
      EndPaint(h, &ps);
      return 0;
    }
    case WM_ERASEBKGND:
      return 1;
    case WM_LBUTTONDOWN:
    case WM_LBUTTONDBLCLK: {
      if (st->dropped && ClickDroppedList(h, st, wp, lp)) return 0;
      if (st->dropped) {
        // On the field it closes the list as it opened it; elsewhere only closes it.
        ShowDropDown(h, st, false);
        return 0;
      }
      SetFocus(st->edit ? st->edit : h);
      ShowDropDown(h, st, true);
      return 0;
    }
    case WM_CAPTURECHANGED:
      if (st->dropped) ShowDropDown(h, st, false);
      return 0;
    case WM_MOUSEWHEEL:
      // While the list is down the wheel scrolls it (the pointer is ours by capture).
      if (st->dropped) return SendMessage(st->list, msg, wp, lp);
      return DefWindowProc(h, msg, wp, lp);
    case kComboListClicked: {
      // A click in the dropped list picks the item and closes the list.
      SyncEdit(h, st);
      ShowDropDown(h, st, false);
      return 0;
    }
    case WM_COMMAND:
      if (reinterpret_cast<HWND>(lp) == st->list && HIWORD(wp) == LBN_SELCHANGE) {
        SyncEdit(h, st);
        SendCommandToParent(h, CBN_SELCHANGE);
      } else if (reinterpret_cast<HWND>(lp) == st->edit) {
        if (HIWORD(wp) == EN_CHANGE) SendCommandToParent(h, CBN_EDITCHANGE);
        if (HIWORD(wp) == EN_UPDATE) SendCommandToParent(h, CBN_EDITUPDATE);
        if (HIWORD(wp) == EN_SETFOCUS) SendCommandToParent(h, CBN_SETFOCUS);
        if (HIWORD(wp) == EN_KILLFOCUS) {
          ShowDropDown(h, st, false);
          SendCommandToParent(h, CBN_KILLFOCUS);
        }
      }
      return 0;
    case WM_MEASUREITEM: {
      auto* mis = reinterpret_cast<MEASUREITEMSTRUCT*>(lp);
      mis->CtlType = ODT_COMBOBOX;
      mis->CtlID = UINT(GetDlgCtrlID(h));
      return SendMessage(GetParent(h), WM_MEASUREITEM, mis->CtlID, lp);
    }
    case WM_KEYDOWN: {
      int n = int(SendMessage(st->list, LB_GETCOUNT, 0, 0));
      int sel = int(SendMessage(st->list, LB_GETCURSEL, 0, 0));
      int to = sel;
      switch (wp) {
        case VK_UP:
          to = std::max(0, sel - 1);
          break;
        case VK_DOWN:
          to = std::min(n - 1, sel + 1);
          break;
        case VK_HOME:
          to = 0;
          break;
        case VK_END:
          to = n - 1;
          break;
        case VK_PRIOR:
          to = std::max(0, sel - DroppedRows(st));
          break;
        case VK_NEXT:
          to = std::min(n - 1, sel + DroppedRows(st));
          break;
        case VK_F4:
          ShowDropDown(h, st, !st->dropped);
          return 0;
        case VK_RETURN:
        case VK_ESCAPE:
          ShowDropDown(h, st, false);
          return 0;
        default:
          return DefWindowProc(h, msg, wp, lp);
      }
      if (n > 0 && to != sel) ComboSelect(h, st, to, true);
      return 0;
    }
    case WM_SYSKEYDOWN:
      // Alt with an arrow opens or closes the list.
      if (wp == VK_DOWN || wp == VK_UP) {
        ShowDropDown(h, st, !st->dropped);
        return 0;
      }
      return DefWindowProc(h, msg, wp, lp);
    case WM_SETFOCUS:
      InvalidateRect(h, nullptr, TRUE);
      if (st->edit)
        SetFocus(st->edit);
      else
        SendCommandToParent(h, CBN_SETFOCUS);
      return 0;
    case WM_KILLFOCUS:
      InvalidateRect(h, nullptr, TRUE);
      if (!st->edit) {
        ShowDropDown(h, st, false);
        SendCommandToParent(h, CBN_KILLFOCUS);
      }
      return 0;
    case WM_GETDLGCODE:
      // With its list down, Return and Escape are the list's, not the dialog's.
      return DLGC_WANTARROWS | DLGC_WANTCHARS | (st->dropped ? DLGC_WANTALLKEYS : 0);
    case WM_SETTEXT:
      if (st->edit) return SendMessage(st->edit, WM_SETTEXT, wp, lp);
      return CB_ERR;
    case WM_GETTEXT:
    case WM_GETTEXTLENGTH: {
      if (st->edit) return SendMessage(st->edit, msg, wp, lp);
      int sel = int(SendMessage(st->list, LB_GETCURSEL, 0, 0));
      if (sel < 0) {
        if (msg == WM_GETTEXT && wp) reinterpret_cast<char*>(lp)[0] = 0;
        return 0;
      }
      LRESULT len = SendMessage(st->list, LB_GETTEXTLEN, WPARAM(sel), 0);
      if (msg == WM_GETTEXTLENGTH) return len;
      std::string t(size_t(len) + 1, '\0');
      SendMessage(st->list, LB_GETTEXT, WPARAM(sel), reinterpret_cast<LPARAM>(t.data()));
      size_t n = std::min(size_t(len), size_t(wp) - 1);
      std::memcpy(reinterpret_cast<char*>(lp), t.data(), n);
      reinterpret_cast<char*>(lp)[n] = 0;
      return LRESULT(n);
    }
    case WM_ENABLE:
      if (st->edit) EnableWindow(st->edit, BOOL(wp));
      InvalidateRect(h, nullptr, TRUE);
      return 0;
    case CB_ADDSTRING:
      return SendMessage(st->list, LB_ADDSTRING, wp, lp);
    case CB_INSERTSTRING:
      return SendMessage(st->list, LB_INSERTSTRING, wp, lp);
    case CB_DELETESTRING: {
      LRESULT r = SendMessage(st->list, LB_DELETESTRING, wp, lp);
      InvalidateRect(h, nullptr, TRUE);
      return r;
    }
    case CB_RESETCONTENT:
      SendMessage(st->list, LB_RESETCONTENT, 0, 0);
      if (st->edit) SetWindowText(st->edit, "");
      InvalidateRect(h, nullptr, TRUE);
      return 0;
    case CB_GETCOUNT:
      return SendMessage(st->list, LB_GETCOUNT, 0, 0);
    case CB_GETCURSEL:
      return SendMessage(st->list, LB_GETCURSEL, 0, 0);
    case CB_SETCURSEL: {
      int n = int(SendMessage(st->list, LB_GETCOUNT, 0, 0));
      int i = intptr_t(wp) >= 0 && intptr_t(wp) < n ? int(wp) : -1;
      ComboSelect(h, st, i, false);
      return i >= 0 ? i : CB_ERR;
    }
    case CB_GETLBTEXT:
      return SendMessage(st->list, LB_GETTEXT, wp, lp);
    case CB_GETLBTEXTLEN:
      return SendMessage(st->list, LB_GETTEXTLEN, wp, lp);
    case CB_GETITEMDATA:
      return SendMessage(st->list, LB_GETITEMDATA, wp, lp);
    case CB_SETITEMDATA:
      return SendMessage(st->list, LB_SETITEMDATA, wp, lp);
    case CB_FINDSTRING:
      return SendMessage(st->list, LB_FINDSTRING, wp, lp);
    case CB_FINDSTRINGEXACT:
      return SendMessage(st->list, LB_FINDSTRINGEXACT, wp, lp);
    case CB_SELECTSTRING: {
      LRESULT i = SendMessage(st->list, LB_FINDSTRING, wp, lp);
      if (i >= 0) ComboSelect(h, st, int(i), false);
      return i;
    }
    case CB_SHOWDROPDOWN:
      ShowDropDown(h, st, wp != 0);
      return TRUE;
    case CB_GETDROPPEDSTATE:
      return st->dropped ? TRUE : FALSE;
    case CB_SETITEMHEIGHT:
      if (intptr_t(wp) == -1) return 0;
      return SendMessage(st->list, LB_SETITEMHEIGHT, 0, lp);
    case CB_GETITEMHEIGHT:
      return SendMessage(st->list, LB_GETITEMHEIGHT, 0, 0);
    case CB_LIMITTEXT:
      return st->edit ? SendMessage(st->edit, EM_LIMITTEXT, wp, 0) : TRUE;
    case CB_GETEDITSEL:
      return st->edit ? SendMessage(st->edit, EM_GETSEL, wp, lp) : CB_ERR;
    case CB_SETEDITSEL:
      return st->edit ? SendMessage(st->edit, EM_SETSEL, WPARAM(int16_t(LOWORD(uintptr_t(lp)))),
                                    LPARAM(int16_t(HIWORD(uintptr_t(lp)))))
                      : CB_ERR;
  }
  return DefWindowProc(h, msg, wp, lp);
}

}  // namespace

void RegisterListControls() {
  HCURSOR arrow = LoadCursor(nullptr, IDC_ARROW);
  RegisterBuiltinClass(WC_LISTBOX, ListProc, CS_DBLCLKS, nullptr, arrow);
  RegisterBuiltinClass(WC_COMBOBOX, ComboProc, CS_DBLCLKS, nullptr, arrow);
}

}  // namespace win::detail
