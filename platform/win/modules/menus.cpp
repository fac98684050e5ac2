// Menus: menu bars, pop-up menus and each top-level window's system menu.
#include <algorithm>
#include <mutex>
#include <set>

#include "internal.h"
#include "win/dialogs.h"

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

BOOL TrackPopupMenu(HMENU menu, UINT flags, int, int, int, HWND owner, const RECT*) {
  if (!M(menu)) return FALSE;
  PopupMenuAnswer answer;
  {
    std::lock_guard lock(g_menu_mutex);
    answer = g_popup_answer;
  }
  if (owner) SendMessage(owner, WM_INITMENUPOPUP, reinterpret_cast<WPARAM>(menu), 0);
  UINT cmd = answer ? answer(menu) : 0;
  // A disabled item cannot be chosen.
  if (cmd && !MenuItemEnabled(menu, cmd)) cmd = 0;
  if (flags & TPM_RETURNCMD) return BOOL(cmd);
  if (cmd && owner && !(flags & TPM_NONOTIFY))
    PostMessage(owner, WM_COMMAND, MAKEWPARAM(cmd, 0), 0);
  return cmd ? TRUE : FALSE;
}

}  // namespace win
