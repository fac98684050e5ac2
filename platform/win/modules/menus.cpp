// Menus: menu bars, pop-up menus and each top-level window's system menu.
#include <algorithm>
#include <mutex>
#include <set>

#include "internal.h"
#include "win/dialogs.h"
#include "win/gdi.h"

namespace win {
namespace detail {

namespace {

struct MenuItem {
  UINT flags = 0;
  UINT_PTR id = 0;  // command, or the sub-menu with MF_POPUP
  std::string text;
};
struct Menu {
  std::vector<MenuItem> items;
};

std::mutex g_menu_mutex;
std::set<Menu*>& LiveMenus() {
  static auto* s = new std::set<Menu*>;
  return *s;
}
PopupMenuAnswer g_popup_answer;

Menu* M(HMENU h) {
  auto* m = reinterpret_cast<Menu*>(h);
  std::lock_guard lock(g_menu_mutex);
  return LiveMenus().count(m) ? m : nullptr;
}

HMENU NewMenu() {
  auto* m = new Menu;
  std::lock_guard lock(g_menu_mutex);
  LiveMenus().insert(m);
  return reinterpret_cast<HMENU>(m);
}

// Finds an item by command (searching sub-menus) or by position.
MenuItem* Item(HMENU h, UINT item, UINT flags, Menu** owner = nullptr) {
  Menu* m = M(h);
  if (!m) return nullptr;
  if (flags & MF_BYPOSITION) {
    if (item >= m->items.size()) return nullptr;
    if (owner) *owner = m;
    return &m->items[item];
  }
  for (auto& it : m->items) {
    if (it.flags & MF_POPUP) {
      if (MenuItem* sub = Item(reinterpret_cast<HMENU>(it.id), item, flags, owner)) return sub;
    } else if (it.id == item && !(it.flags & MF_SEPARATOR)) {
      if (owner) *owner = m;
      return &it;
    }
  }
  return nullptr;
}

}  // namespace

void DestroyMenuTree(HMENU menu) {
  Menu* m = M(menu);
  if (!m) return;
  for (auto& it : m->items)
    if (it.flags & MF_POPUP) DestroyMenuTree(reinterpret_cast<HMENU>(it.id));
  {
    std::lock_guard lock(g_menu_mutex);
    LiveMenus().erase(m);
  }
  delete m;
}

HMENU MakeSystemMenu() {
  HMENU m = NewMenu();
  AppendMenu(m, MF_STRING, SC_MOVE, "&Move");
  AppendMenu(m, MF_STRING, SC_SIZE, "&Size");
  AppendMenu(m, MF_SEPARATOR, 0, nullptr);
  AppendMenu(m, MF_STRING, SC_CLOSE, "&Close\tAlt+F4");
  return m;
}

bool MenuItemEnabled(HMENU menu, UINT cmd) {
  MenuItem* it = Item(menu, cmd, MF_BYCOMMAND);
  return !it || !(it->flags & (MF_GRAYED | MF_DISABLED));
}

}  // namespace detail

using namespace detail;

HMENU CreateMenu() {
  return NewMenu();
}
HMENU CreatePopupMenu() {
  return NewMenu();
}

BOOL DestroyMenu(HMENU menu) {
  if (!M(menu)) return FALSE;
  DestroyMenuTree(menu);
  return TRUE;
}

BOOL InsertMenu(HMENU menu, UINT position, UINT flags, UINT_PTR id, const char* text) {
  Menu* m = M(menu);
  if (!m) return FALSE;
  MenuItem it{flags & ~MF_BYPOSITION, id, text ? text : ""};
  size_t at = m->items.size();
  if (flags & MF_BYPOSITION) {
    at = std::min<size_t>(position, m->items.size());
  } else if (position != UINT(-1)) {
    for (size_t i = 0; i < m->items.size(); ++i)
      if (m->items[i].id == position) at = i;
  }
  m->items.insert(m->items.begin() + long(at), it);
  return TRUE;
}

BOOL AppendMenu(HMENU menu, UINT flags, UINT_PTR id, const char* text) {
  return InsertMenu(menu, UINT(-1), flags & ~MF_BYPOSITION, id, text);
}

BOOL RemoveMenu(HMENU menu, UINT position, UINT flags) {
  Menu* owner = nullptr;
  MenuItem* it = Item(menu, position, flags, &owner);
  if (!it) return FALSE;
  owner->items.erase(owner->items.begin() + (it - owner->items.data()));
  return TRUE;
}

BOOL DeleteMenu(HMENU menu, UINT position, UINT flags) {
  Menu* owner = nullptr;
  MenuItem* it = Item(menu, position, flags, &owner);
  if (!it) return FALSE;
  if (it->flags & MF_POPUP) DestroyMenuTree(reinterpret_cast<HMENU>(it->id));
  owner->items.erase(owner->items.begin() + (it - owner->items.data()));
  return TRUE;
}

UINT EnableMenuItem(HMENU menu, UINT item, UINT flags) {
  MenuItem* it = Item(menu, item, flags);
  if (!it) return UINT(-1);
  UINT old = it->flags & (MF_GRAYED | MF_DISABLED);
  it->flags = (it->flags & ~(MF_GRAYED | MF_DISABLED)) | (flags & (MF_GRAYED | MF_DISABLED));
  return old;
}

DWORD CheckMenuItem(HMENU menu, UINT item, UINT flags) {
  MenuItem* it = Item(menu, item, flags);
  if (!it) return DWORD(-1);
  DWORD old = it->flags & MF_CHECKED;
  it->flags = (it->flags & ~MF_CHECKED) | (flags & MF_CHECKED);
  return old;
}

UINT GetMenuState(HMENU menu, UINT item, UINT flags) {
  MenuItem* it = Item(menu, item, flags);
  return it ? it->flags : UINT(-1);
}

int GetMenuItemCount(HMENU menu) {
  Menu* m = M(menu);
  return m ? int(m->items.size()) : -1;
}

UINT GetMenuItemID(HMENU menu, int position) {
  Menu* m = M(menu);
  if (!m || position < 0 || position >= int(m->items.size())) return UINT(-1);
  const MenuItem& it = m->items[size_t(position)];
  return (it.flags & MF_POPUP) ? UINT(-1) : UINT(it.id);
}

HMENU GetSubMenu(HMENU menu, int position) {
  Menu* m = M(menu);
  if (!m || position < 0 || position >= int(m->items.size())) return nullptr;
  const MenuItem& it = m->items[size_t(position)];
  return (it.flags & MF_POPUP) ? reinterpret_cast<HMENU>(it.id) : nullptr;
}

std::string GetMenuString(HMENU menu, UINT item, UINT flags) {
  MenuItem* it = Item(menu, item, flags);
  return it ? it->text : std::string();
}

HMENU GetMenu(HWND hwnd) {
  Window* w = Get(hwnd);
  return w && !w->parent ? w->menu : nullptr;
}

BOOL SetMenu(HWND hwnd, HMENU menu) {
  Window* w = Get(hwnd);
  if (!w || w->parent) return FALSE;
  w->menu = menu;
  return TRUE;
}

HMENU GetSystemMenu(HWND hwnd, BOOL revert) {
  Window* w = Get(RootOf(hwnd));
  if (!w) return nullptr;
  if (revert) {
    if (w->sysmenu) DestroyMenuTree(w->sysmenu);
    w->sysmenu = MakeSystemMenu();
    return nullptr;
  }
  return w->sysmenu;
}

void SetPopupMenuAnswer(PopupMenuAnswer answer) {
  std::lock_guard lock(g_menu_mutex);
  g_popup_answer = std::move(answer);
}

namespace {

// A pop-up menu on the display: a bordered window listing the items; a click on an enabled
// item chooses it, Escape dismisses it.
constexpr int kRowHeight = 18;
constexpr int kSeparatorHeight = 7;

struct PopupState {
  Menu* menu = nullptr;
  UINT chosen = 0;
  bool done = false;
  int hot = -1;
};

int RowTop(const Menu* m, size_t index) {
  int y = 2;
  for (size_t i = 0; i < index; ++i)
    y += (m->items[i].flags & MF_SEPARATOR) ? kSeparatorHeight : kRowHeight;
  return y;
}

int RowAt(const Menu* m, int y) {
  for (size_t i = 0; i < m->items.size(); ++i) {
    int top = RowTop(m, i), h = (m->items[i].flags & MF_SEPARATOR) ? kSeparatorHeight : kRowHeight;
    if (y >= top && y < top + h) return int(i);
  }
  return -1;
}

bool Choosable(const MenuItem& it) {
  return !(it.flags & (MF_SEPARATOR | MF_GRAYED | MF_DISABLED | MF_POPUP));
}

LRESULT PopupProc(HWND h, UINT msg, WPARAM wp, LPARAM lp) {
  auto* st = static_cast<PopupState*>(GetProp(h, "tv3.popup"));
  if (!st) return DefWindowProc(h, msg, wp, lp);
  switch (msg) {
    case WM_PAINT: {
      PAINTSTRUCT ps;
      HDC hdc = BeginPaint(h, &ps);
      RECT rc;
      GetClientRect(h, &rc);
      FillSolidRect(hdc, rc, GetSysColor(COLOR_MENU));
      SetBkMode(hdc, TRANSPARENT);
      for (size_t i = 0; i < st->menu->items.size(); ++i) {
        const MenuItem& it = st->menu->items[i];
        int top = RowTop(st->menu, i);
        if (it.flags & MF_SEPARATOR) {
          RECT line{2, top + 3, rc.right - 2, top + 5};
          DrawEdge(hdc, &line, EDGE_ETCHED, BF_TOP);
          continue;
        }
        RECT row{0, top, rc.right, top + kRowHeight};
        bool hot = int(i) == st->hot && Choosable(it);
        if (hot) FillSolidRect(hdc, row, GetSysColor(COLOR_HIGHLIGHT));
        SetTextColor(hdc, GetSysColor(!Choosable(it) && !(it.flags & MF_POPUP) ? COLOR_GRAYTEXT
                                      : hot                                    ? COLOR_HIGHLIGHTTEXT
                                                                               : COLOR_MENUTEXT));
        if (it.flags & MF_CHECKED) {
          RECT mark{4, top + 3, 16, top + 15};
          DrawFrameControl(hdc, &mark, DFC_MENU, 0);
        }
        std::string text = it.text.substr(0, it.text.find('\t'));
        RECT tr{20, top, rc.right - 8, top + kRowHeight};
        DrawText(hdc, text, &tr, DT_LEFT | DT_VCENTER | DT_SINGLELINE);
      }
      EndPaint(h, &ps);
      return 0;
    }
    case WM_MOUSEMOVE: {
      int row = RowAt(st->menu, GET_Y_LPARAM(lp));
      if (row != st->hot) st->hot = row, InvalidateRect(h, nullptr, TRUE);
      return 0;
    }
    case WM_LBUTTONUP: {
      int row = RowAt(st->menu, GET_Y_LPARAM(lp));
      if (row >= 0 && Choosable(st->menu->items[size_t(row)])) {
        st->chosen = UINT(st->menu->items[size_t(row)].id);
        st->done = true;
      }
      return 0;
    }
    case WM_KEYDOWN:
      if (wp == VK_ESCAPE) st->done = true;
      return 0;
    case WM_CLOSE:
      st->done = true;
      return 0;
  }
  return DefWindowProc(h, msg, wp, lp);
}

UINT ShowPopup(Menu* m, int x, int y) {
  static const char* cls = [] {
    WNDCLASS wc;
    wc.lpfnWndProc = PopupProc;
    wc.lpszClassName = "#tv3popup";
    RegisterClass(wc);
    return "#tv3popup";
  }();
  HDC hdc = GetDC(nullptr);
  int width = 80;
  for (auto& it : m->items) {
    SIZE s{};
    GetTextExtentPoint32(hdc, it.text.substr(0, it.text.find('\t')), &s);
    width = std::max(width, int(s.cx) + 36);
  }
  ReleaseDC(nullptr, hdc);
  PopupState st;
  st.menu = m;
  HWND h = CreateWindowEx(WS_EX_TOOLWINDOW, cls, "", WS_POPUP | WS_BORDER, x, y, width,
                          RowTop(m, m->items.size()) + 2, nullptr, nullptr, nullptr, nullptr);
  if (!h) return 0;
  SetProp(h, "tv3.popup", &st);
  ShowWindow(h, SW_SHOW);
  HWND old_focus = SetFocus(h);
  MSG msg;
  while (!st.done && IsWindow(h)) {
    if (!GetMessage(&msg, nullptr)) {
      PostQuitMessage(int(msg.wParam));
      break;
    }
    TranslateMessage(&msg);
    DispatchMessage(&msg);
  }
  RemoveProp(h, "tv3.popup");
  DestroyWindow(h);
  if (old_focus && IsWindow(old_focus)) SetFocus(old_focus);
  return st.chosen;
}

}  // namespace

BOOL TrackPopupMenu(HMENU menu, UINT flags, int x, int y, int, HWND owner, const RECT*) {
  if (!M(menu)) return FALSE;
  PopupMenuAnswer answer;
  {
    std::lock_guard lock(g_menu_mutex);
    answer = g_popup_answer;
  }
  if (owner) SendMessage(owner, WM_INITMENUPOPUP, reinterpret_cast<WPARAM>(menu), 0);
  UINT cmd = 0;
  if (answer)
    cmd = answer(menu);
  else if (owner && WindowBackend(RootOf(owner)) == Backend::X11)
    cmd = ShowPopup(M(menu), x, y);
  // A disabled item cannot be chosen.
  if (cmd && !MenuItemEnabled(menu, cmd)) cmd = 0;
  if (flags & TPM_RETURNCMD) return BOOL(cmd);
  if (cmd && owner && !(flags & TPM_NONOTIFY))
    PostMessage(owner, WM_COMMAND, MAKEWPARAM(cmd, 0), 0);
  return cmd ? TRUE : FALSE;
}

}  // namespace win
