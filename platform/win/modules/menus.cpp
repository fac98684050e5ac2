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

// Implements menus as trees of items and shows them as a painted bar or as modal pop-up windows. A
// handle is the address of a Menu, which M() gives back only while it is in the live set; a
// sub-menu is an item whose id holds another handle. For a bar item with a sub-menu,
// OpenMenuBarItem calls TrackPopupMenu, which takes a command from a preset answer or from
// ShowPopup. ShowPopup runs its own message loop until PopupProc marks the shared PopupState done.
// The command is then returned or posted to the owner as WM_COMMAND.
struct MenuItem {
  UINT flags = 0;
  UINT_PTR id = 0;  // command, or the sub-menu with MF_POPUP
  std::string text;
};
struct Menu {
  std::vector<MenuItem> items;
};

// Guards the live set and g_popup_answer, not the items inside a menu.
std::mutex g_menu_mutex;
// The set is never freed, so it can still be used while static objects are destroyed at exit.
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
    // A position counts in this menu only; sub-menus are not entered.
    if (item >= m->items.size()) return nullptr;
    if (owner) *owner = m;
    return &m->items[item];
  }
  // Depth first in item order, so the first match wins. A sub-menu item never matches by its own
  // id, which is a handle. owner receives the menu that directly holds the item, and the pointer
  // returned is good only until that menu's items are inserted or erased.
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
    // Locked only after the recursion: M() takes the same non-recursive mutex, so holding it over
    // the loop would deadlock.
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

// A command that is not found, or a handle that is not live, counts as enabled.
bool MenuItemEnabled(HMENU menu, UINT cmd) {
  MenuItem* it = Item(menu, cmd, MF_BYCOMMAND);
  return !it || !(it->flags & (MF_GRAYED | MF_DISABLED));
}

namespace {

// An item's text as shown: without its shortcut part and with "&" marks taken out.
std::string Label(const std::string& text) {
  std::string shown;
  std::string t = text.substr(0, text.find('\t'));
  for (size_t i = 0; i < t.size(); ++i) {
    // Skips the mark and copies what follows it: "&Close\tAlt+F4" becomes "Close" and "A && B"
    // becomes "A & B". A lone "&" at the very end is kept.
    if (t[i] == '&' && i + 1 < t.size()) ++i;
    shown += t[i];
  }
  return shown;
}

}  // namespace

// The upper-case letter or digit after a single "&"; 0 when none.
UINT MnemonicOf(const std::string& text) {
  for (size_t i = 0; i + 1 < text.size() && text[i] != '\t'; ++i) {
    if (text[i] != '&') continue;
    // A doubled "&" is a literal one, so both are passed over: "R&&D &x" gives 'X'.
    if (text[i + 1] == '&') {
      ++i;
      continue;
    }
    char c = text[i + 1];
    // Upper case, because callers compare the result with virtual-key codes, which for letters
    // equal 'A' to 'Z'.
    if (c >= 'a' && c <= 'z') c = char(c - 'a' + 'A');
    return UINT(static_cast<unsigned char>(c));
  }
  return 0;
}

// Gives one rectangle per item, separators included, so indexes match the menu's. Items touch each
// other: a first label 30 pixels wide gives left 2 and right 48, and the next starts at 48.
std::vector<RECT> MenuBarItemRects(HMENU menu) {
  std::vector<RECT> rects;
  Menu* m = M(menu);
  if (!m) return rects;
  HDC hdc = GetDC(nullptr);
  int x = 2;
  for (const MenuItem& it : m->items) {
    SIZE s{};
    GetTextExtentPoint32(hdc, Label(it.text), &s);
    rects.push_back(RECT{x, 0, x + int(s.cx) + 16, kMenuBarHeight});
    x = rects.back().right;
  }
  ReleaseDC(nullptr, hdc);
  return rects;
}

int MenuBarItemAt(HMENU menu, int x) {
  std::vector<RECT> rects = MenuBarItemRects(menu);
  // The right edge is exclusive, so an x shared by two neighbours belongs to the second.
  for (size_t i = 0; i < rects.size(); ++i)
    if (x >= rects[i].left && x < rects[i].right) return int(i);
  return -1;
}

// Disabled items match too; OpenMenuBarItem is where they are refused.
int MenuBarItemForKey(HMENU menu, UINT vk) {
  Menu* m = M(menu);
  if (!m) return -1;
  for (size_t i = 0; i < m->items.size(); ++i)
    if (MnemonicOf(m->items[i].text) == vk) return int(i);
  return -1;
}

void PaintMenuBar(Window* w, HDC hdc) {
  Menu* m = M(w->menu);
  if (!m) return;
  RECT band{0, 0, w->rect.Width(), kMenuBarHeight};
  FillSolidRect(hdc, band, GetSysColor(COLOR_MENU));
  RECT line{0, kMenuBarHeight - 1, band.right, kMenuBarHeight};
  FillSolidRect(hdc, line, GetSysColor(COLOR_BTNSHADOW));
  SetBkMode(hdc, TRANSPARENT);
  std::vector<RECT> rects = MenuBarItemRects(w->menu);
  for (size_t i = 0; i < rects.size() && i < m->items.size(); ++i) {
    const MenuItem& it = m->items[i];
    bool hot = int(i) == w->menubar_hot;
    RECT r = rects[i];
    // Keeps the highlight off the shadow line in the band's last pixel row.
    r.bottom -= 1;
    if (hot) FillSolidRect(hdc, r, GetSysColor(COLOR_HIGHLIGHT));
    // Disabled wins over highlighted in the choice of text colour.
    SetTextColor(hdc, GetSysColor((it.flags & (MF_GRAYED | MF_DISABLED)) ? COLOR_GRAYTEXT
                                  : hot                                  ? COLOR_HIGHLIGHTTEXT
                                                                         : COLOR_MENUTEXT));
    DrawText(hdc, Label(it.text), &r, DT_CENTER | DT_VCENTER | DT_SINGLELINE);
  }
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
  // MF_BYPOSITION says how to read position and is no state of the item, so it is not stored.
  MenuItem it{flags & ~MF_BYPOSITION, id, text ? text : ""};
  // The end is the default, kept for AppendMenu's UINT(-1) and for an id that is not found.
  size_t at = m->items.size();
  if (flags & MF_BYPOSITION) {
    at = std::min<size_t>(position, m->items.size());
  } else if (position != UINT(-1)) {
    // Unlike Item(), this looks only at the menu itself, not at its sub-menus.
    for (size_t i = 0; i < m->items.size(); ++i)
      if (m->items[i].id == position) at = i;
  }
  m->items.insert(m->items.begin() + long(at), it);
  return TRUE;
}

BOOL AppendMenu(HMENU menu, UINT flags, UINT_PTR id, const char* text) {
  return InsertMenu(menu, UINT(-1), flags & ~MF_BYPOSITION, id, text);
}

// Detaches a sub-menu without destroying it: its handle stays live and the caller must destroy it.
// DeleteMenu destroys it as well.
BOOL RemoveMenu(HMENU menu, UINT position, UINT flags) {
  Menu* owner = nullptr;
  MenuItem* it = Item(menu, position, flags, &owner);
  if (!it) return FALSE;
  // The item may sit in a sub-menu, so it is erased from owner, at the index given by its offset
  // in that vector.
  owner->items.erase(owner->items.begin() + (it - owner->items.data()));
  return TRUE;
}

BOOL DeleteMenu(HMENU menu, UINT position, UINT flags) {
  Menu* owner = nullptr;
  MenuItem* it = Item(menu, position, flags, &owner);
  if (!it) return FALSE;
  // Must come before the erase, after which it no longer points at this item.
  if (it->flags & MF_POPUP) DestroyMenuTree(reinterpret_cast<HMENU>(it->id));
  owner->items.erase(owner->items.begin() + (it - owner->items.data()));
  return TRUE;
}

// flags does two jobs: MF_BYPOSITION selects the lookup, and the grayed and disabled bits are the
// new state. With neither bit set the item becomes enabled, and a grayed one then returns
// MF_GRAYED as its old state.
UINT EnableMenuItem(HMENU menu, UINT item, UINT flags) {
  MenuItem* it = Item(menu, item, flags);
  if (!it) return UINT(-1);
  UINT old = it->flags & (MF_GRAYED | MF_DISABLED);
  it->flags = (it->flags & ~(MF_GRAYED | MF_DISABLED)) | (flags & (MF_GRAYED | MF_DISABLED));
  return old;
}

DWORD CheckMenuItem(HMENU menu, UINT item, UINT flags) {
  MenuItem* it = Item(menu, item, flags);
  // Differs from 0, which means the item was found unchecked.
  if (!it) return DWORD(-1);
  DWORD old = it->flags & MF_CHECKED;
  it->flags = (it->flags & ~MF_CHECKED) | (flags & MF_CHECKED);
  return old;
}

UINT GetMenuState(HMENU menu, UINT item, UINT flags) {
  MenuItem* it = Item(menu, item, flags);
  return it ? it->flags : UINT(-1);
}

// An empty menu gives 0, a handle that is not live -1.
int GetMenuItemCount(HMENU menu) {
  Menu* m = M(menu);
  return m ? int(m->items.size()) : -1;
}

UINT GetMenuItemID(HMENU menu, int position) {
  Menu* m = M(menu);
  if (!m || position < 0 || position >= int(m->items.size())) return UINT(-1);
  const MenuItem& it = m->items[size_t(position)];
  // A sub-menu item has no command: its id is a handle, which GetSubMenu returns.
  return (it.flags & MF_POPUP) ? UINT(-1) : UINT(it.id);
}

HMENU GetSubMenu(HMENU menu, int position) {
  Menu* m = M(menu);
  if (!m || position < 0 || position >= int(m->items.size())) return nullptr;
  const MenuItem& it = m->items[size_t(position)];
  return (it.flags & MF_POPUP) ? reinterpret_cast<HMENU>(it.id) : nullptr;
}

// Returns the raw text, with "&" marks and the shortcut part after the tab.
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
  // Only gaining or losing a bar changes the client area; swapping one menu for another just
  // repaints the frame. The former menu is not destroyed here.
  bool band_changed = (w->menu != nullptr) != (menu != nullptr);
  w->menu = menu;
  // The old index belonged to the previous menu's items.
  w->menubar_hot = -1;
  w->nc_dirty = true;
  if (w->top) w->top->dirty = true;
  if (band_changed) {
    // The band takes its height from the client area.
    RECT cr;
    GetClientRect(hwnd, &cr);
    SendMessage(hwnd, WM_SIZE, w->zoomed ? SIZE_MAXIMIZED : SIZE_RESTORED,
                MAKELPARAM(unsigned(cr.right), unsigned(cr.bottom)));
    InvalidateRect(hwnd, nullptr, TRUE);
  }
  return TRUE;
}

HMENU GetSystemMenu(HWND hwnd, BOOL revert) {
  Window* w = Get(RootOf(hwnd));
  if (!w) return nullptr;
  // Resetting destroys the current system menu, so handles obtained earlier go dead; the new one
  // is fetched by a second call without revert.
  if (revert) {
    if (w->sysmenu) DestroyMenuTree(w->sysmenu);
    w->sysmenu = MakeSystemMenu();
    return nullptr;
  }
  return w->sysmenu;
}

// An answer that tests false makes TrackPopupMenu go back to showing menus on the display.
void SetPopupMenuAnswer(PopupMenuAnswer answer) {
  std::lock_guard lock(g_menu_mutex);
  g_popup_answer = std::move(answer);
}

namespace {

// A pop-up menu on the display: a bordered window listing the items; a click on an enabled
// item chooses it, Escape dismisses it. From the keyboard: the arrows move the highlight,
// Enter chooses, an item's letter ("&O") chooses it. A sub-menu opens to the right.
constexpr int kRowHeight = 18;
constexpr int kSeparatorHeight = 7;

// Lives on ShowPopup's stack and is reached from PopupProc through a window property. Setting done
// ends the message loop; chosen left at 0 means dismissed.
struct PopupState {
  Menu* menu = nullptr;
  UINT chosen = 0;
  bool done = false;
  int hot = -1;
};

// index may equal the item count, which gives the bottom of the last row, used for the window's
// height. For item, separator, item the tops are 2, 20 and 27, and the bottom is 45.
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

// Commands and sub-menus are told apart here and in Opens(); a grayed or disabled item passes
// neither test.
bool Choosable(const MenuItem& it) {
  return !(it.flags & (MF_SEPARATOR | MF_GRAYED | MF_DISABLED | MF_POPUP));
}

bool Opens(const MenuItem& it) {
  return (it.flags & MF_POPUP) && !(it.flags & (MF_GRAYED | MF_DISABLED));
}

// Declared ahead because the calls are mutually recursive: a sub-menu is a nested ShowPopup, run
// by Activate from inside its parent's PopupProc.
UINT ShowPopup(Menu* m, int x, int y);

// Chooses the row: a command ends the menu, a sub-menu opens beside it.
void Activate(HWND h, PopupState* st, int row) {
  // RowAt gives -1 for a point outside the rows, which is ignored here.
  if (row < 0 || size_t(row) >= st->menu->items.size()) return;
  const MenuItem& it = st->menu->items[size_t(row)];
  if (Choosable(it)) {
    st->chosen = UINT(it.id);
    st->done = true;
  } else if (Opens(it)) {
    Menu* sub = M(reinterpret_cast<HMENU>(it.id));
    RECT wr;
    GetWindowRect(h, &wr);
    // Blocks until the sub-menu closes. A command is passed up so that each open level ends in
    // turn; 0 leaves this menu open.
    UINT c = sub ? ShowPopup(sub, wr.right - 2, wr.top + RowTop(st->menu, size_t(row))) : 0;
    if (c) {
      st->chosen = c;
      st->done = true;
    }
  }
}

// Wraps past both ends and returns -1 when it finds no usable row. An empty menu skips the loop,
// and so the division by n.
int NextRow(const Menu* m, int from, int step) {
  int n = int(m->items.size());
  for (int k = 1; k <= n; ++k) {
    // Adding n keeps the index from going negative: from 0 with step -1 and n 4, -1 becomes 3.
    int i = ((from + step * k) % n + n) % n;
    // With nothing highlighted, Up starts at the last row; the formula alone would give n - 2.
    if (from < 0 && step < 0 && k == 1) i = n - 1;
    const MenuItem& it = m->items[size_t(i)];
    if (Choosable(it) || Opens(it)) return i;
  }
  return -1;
}

LRESULT PopupProc(HWND h, UINT msg, WPARAM wp, LPARAM lp) {
  auto* st = static_cast<PopupState*>(GetProp(h, "tv3.popup"));
  // Messages sent during CreateWindowEx, before the property is set, and during DestroyWindow,
  // after its removal, have no state and get default handling.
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
        // The mouse can put hot on a disabled row, so usability is tested again before
        // highlighting.
        bool hot = int(i) == st->hot && (Choosable(it) || Opens(it));
        if (hot) FillSolidRect(hdc, row, GetSysColor(COLOR_HIGHLIGHT));
        SetTextColor(hdc, GetSysColor(!Choosable(it) && !(it.flags & MF_POPUP) ? COLOR_GRAYTEXT
                                      : hot                                    ? COLOR_HIGHLIGHTTEXT
                                                                               : COLOR_MENUTEXT));
        if (it.flags & MF_CHECKED) {
          RECT mark{4, top + 3, 16, top + 15};
          DrawFrameControl(hdc, &mark, DFC_MENU, 0);
        }
        // Text starts at 20, leaving the columns from 4 to 16 for the check mark.
        RECT tr{20, top, rc.right - 8, top + kRowHeight};
        DrawText(hdc, Label(it.text), &tr, DT_LEFT | DT_VCENTER | DT_SINGLELINE);
        size_t tab = it.text.find('\t');
        if (tab != std::string::npos)
          DrawText(hdc, it.text.substr(tab + 1), &tr, DT_RIGHT | DT_VCENTER | DT_SINGLELINE);
        else if (it.flags & MF_POPUP)
          DrawText(hdc, ">", &tr, DT_RIGHT | DT_VCENTER | DT_SINGLELINE);
      }
      EndPaint(h, &ps);
      return 0;
    }
    case WM_MOUSEMOVE: {
      int row = RowAt(st->menu, GET_Y_LPARAM(lp));
      if (row != st->hot) st->hot = row, InvalidateRect(h, nullptr, TRUE);
      return 0;
    }
    case WM_LBUTTONUP:
      Activate(h, st, RowAt(st->menu, GET_Y_LPARAM(lp)));
      return 0;
    case WM_KEYDOWN:
    case WM_SYSKEYDOWN:
      if (wp == VK_ESCAPE || wp == VK_LEFT || wp == VK_MENU) {
        // With chosen still 0, ShowPopup returns 0, so in a sub-menu these keys go back just one
        // level.
        st->done = true;
      } else if (wp == VK_DOWN || wp == VK_UP) {
        int row = NextRow(st->menu, st->hot, wp == VK_DOWN ? 1 : -1);
        if (row != st->hot) st->hot = row, InvalidateRect(h, nullptr, TRUE);
      } else if (wp == VK_RETURN || wp == VK_RIGHT) {
        // Enter acts on any highlighted row, Right only on one that opens a sub-menu.
        if (st->hot >= 0 && (wp == VK_RETURN || Opens(st->menu->items[size_t(st->hot)])))
          Activate(h, st, st->hot);
      } else {
        for (size_t i = 0; i < st->menu->items.size(); ++i)
          if (MnemonicOf(st->menu->items[i].text) == UINT(wp)) {
            st->hot = int(i);
            Activate(h, st, int(i));
            break;
          }
      }
      return 0;
    case WM_CLOSE:
      // Only ends the loop; ShowPopup destroys the window itself afterwards.
      st->done = true;
      return 0;
  }
  return DefWindowProc(h, msg, wp, lp);
}

UINT ShowPopup(Menu* m, int x, int y) {
  // The static initializer registers the window class once, on the first pop-up.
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
    SIZE s{}, k{};
    GetTextExtentPoint32(hdc, Label(it.text), &s);
    size_t tab = it.text.find('\t');
    if (tab != std::string::npos) GetTextExtentPoint32(hdc, it.text.substr(tab + 1), &k);
    // A label 50 wide with a shortcut 40 wide needs 50 + 64 + 44 = 158; without the shortcut, 94.
    // The least width is 80.
    width = std::max(width, int(s.cx) + (k.cx ? int(k.cx) + 24 : 0) + 44);
  }
  ReleaseDC(nullptr, hdc);
  PopupState st;
  st.menu = m;
  HWND h = CreateWindowEx(WS_EX_TOOLWINDOW, cls, "", WS_POPUP | WS_BORDER, x, y, width,
                          RowTop(m, m->items.size()) + 2, nullptr, nullptr, nullptr, nullptr);
  if (!h) return 0;
  // Set before the window is shown, so that its first paint finds the items.
  SetProp(h, "tv3.popup", &st);
  ShowWindow(h, SW_SHOW);
  HWND old_focus = SetFocus(h);
  MSG msg;
  while (!st.done && IsWindow(h)) {
    if (!GetMessage(&msg, nullptr)) {
      // This nested loop has consumed the quit message; posting it again lets the outer loop end
      // as well.
      PostQuitMessage(int(msg.wParam));
      break;
    }
    TranslateMessage(&msg);
    DispatchMessage(&msg);
  }
  // Must precede DestroyWindow, so that closing messages no longer reach the state on this stack.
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
    // Copied under the lock but called after its release, since an answer that calls a menu
    // function would lock the same mutex again.
    std::lock_guard lock(g_menu_mutex);
    answer = g_popup_answer;
  }
  // Sent before the menu is shown, so the owner can still enable, check or change items.
  if (owner) SendMessage(owner, WM_INITMENUPOPUP, reinterpret_cast<WPARAM>(menu), 0);
  UINT cmd = 0;
  if (answer)
    cmd = answer(menu);
  else if (owner && WindowBackend(RootOf(owner)) == Backend::X11)
    cmd = ShowPopup(M(menu), x, y);
  // A disabled item cannot be chosen.
  if (cmd && !MenuItemEnabled(menu, cmd)) cmd = 0;
  // With TPM_RETURNCMD the caller gets the command itself and nothing is posted.
  if (flags & TPM_RETURNCMD) return BOOL(cmd);
  if (cmd && owner && !(flags & TPM_NONOTIFY))
    PostMessage(owner, WM_COMMAND, MAKEWPARAM(cmd, 0), 0);
  return cmd ? TRUE : FALSE;
}

namespace detail {

void OpenMenuBarItem(HWND root, int index) {
  Window* w = Get(root);
  if (!w || !w->menu) return;
  SendMessage(root, WM_INITMENU, reinterpret_cast<WPARAM>(w->menu), 0);
  // The WM_INITMENU handler may have destroyed the window or replaced its menu, so both are looked
  // up afresh.
  w = Get(root);
  Menu* m = w ? M(w->menu) : nullptr;
  if (!m || index < 0 || size_t(index) >= m->items.size()) return;
  MenuItem it = m->items[size_t(index)];
  if (it.flags & (MF_GRAYED | MF_DISABLED | MF_SEPARATOR)) return;
  // A bar item without a sub-menu acts as a plain command.
  if (!(it.flags & MF_POPUP)) {
    PostMessage(root, WM_COMMAND, MAKEWPARAM(unsigned(it.id), 0), 0);
    return;
  }
  std::vector<RECT> rects = MenuBarItemRects(w->menu);
  RECT at = rects[size_t(index)];
  // Set before the blocking call, so the bar can be painted with this item highlighted while its
  // menu is open.
  w->menubar_hot = index;
  w->nc_dirty = true;
  if (w->top) w->top->dirty = true;
  // Opens just under the band: a window at (100, 50) with the item's left at 48 puts the menu at
  // (148, 70).
  TrackPopupMenu(reinterpret_cast<HMENU>(it.id), TPM_LEFTALIGN, w->rect.left + at.left,
                 w->rect.top + kMenuBarHeight, 0, root, nullptr);
  // Messages handled while the menu was open may have destroyed the window.
  if ((w = Get(root))) {
    w->menubar_hot = -1;
    w->nc_dirty = true;
    if (w->top) w->top->dirty = true;
  }
}

}  // namespace detail
}  // namespace win
