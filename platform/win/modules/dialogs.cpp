// Dialogs from templates, the dialog keyboard interface, message boxes and the file, folder
// and colour choosers.
//
// Without a display nobody can answer a modal piece, so headless runs take the answer from the
// hooks in backend.h (by default: a message box's default button, choosers cancelled).
#include <sys/stat.h>

#include <algorithm>
#include <cstring>
#include <map>

#include "controls_util.h"

namespace win {
namespace detail {

namespace {

// Creates dialogs from templates and runs them. CreateDialogIndirectParam scales a template from
// dialog units to pixels, makes the window and its controls and sends WM_INITDIALOG.
// DialogBoxIndirectParam adds a modal loop that offers messages to the thread's filter and
// IsDialogMessage before normal dispatch. EndDialog stores a result and a flag in the window's own
// slots; the loop sees them and destroys the window. Message boxes and the one-line prompt are
// built as templates and run through the same loop, while an installed answer hook is asked before
// anything is shown.
constexpr int kDlgEnded = -1001;
// Further slots kept with the dialog window. A value of 0 counts as not set, which MapDialogRect
// and DM_GETDEFID rely on.
constexpr int kDlgResult = -1002;
constexpr int kDlgBaseX = -1003;
constexpr int kDlgBaseY = -1004;
constexpr int kDlgDefId = -1005;

std::mutex g_tmpl_mutex;
// Made on first use and not destroyed, so templates can be registered by static initialisers and
// looked up until the process ends. Callers hold g_tmpl_mutex.
std::map<std::pair<HINSTANCE, std::string>, DialogTemplate>& Templates() {
  static auto* m = new std::map<std::pair<HINSTANCE, std::string>, DialogTemplate>;
  return *m;
}
// Ids and names share one key space: id 101 becomes "#101" and the name "About" becomes "ABOUT",
// so names match without regard to case.
std::string TemplateKey(const char* name_or_id) {
  if (IS_INTRESOURCE(name_or_id))
    return "#" + std::to_string(reinterpret_cast<uintptr_t>(name_or_id));
  std::string s = name_or_id;
  for (auto& c : s) c = char(std::toupper(static_cast<unsigned char>(c)));
  return s;
}

// Guards the hooks below. Users copy a hook under the lock and call the copy after releasing it,
// so a hook may open a message box or install another hook without a deadlock.
std::mutex g_hook_mutex;
MessageBoxAnswer g_mb_answer;
MessageBoxObserver g_mb_observer;
FileDialogAnswer g_file_answer;
ColorDialogAnswer g_color_answer;

// Asks the dialog's own procedure first and DefDlgProc after it. A nonzero answer normally means
// handled, with the real result waiting in DWLP_MSGRESULT. The colour messages and WM_INITDIALOG
// return their answer directly, as it is itself a brush or the focus choice.
LRESULT DialogWndProc(HWND h, UINT msg, WPARAM wp, LPARAM lp) {
  // Null until CreateDialogIndirectParam stores it, so messages sent while the window is being
  // created go straight to the default handling.
  auto proc = reinterpret_cast<DLGPROC>(GetWindowLongPtr(h, DWLP_DLGPROC));
  if (proc) {
    INT_PTR r = proc(h, msg, wp, lp);
    switch (msg) {
      case WM_CTLCOLORMSGBOX:
      case WM_CTLCOLOREDIT:
      case WM_CTLCOLORLISTBOX:
      case WM_CTLCOLORBTN:
      case WM_CTLCOLORDLG:
      case WM_CTLCOLORSCROLLBAR:
      case WM_CTLCOLORSTATIC:
      case WM_INITDIALOG:
        if (r) return r;
        break;
      default:
        if (r) return GetWindowLongPtr(h, DWLP_MSGRESULT);
    }
    // The dialog procedure may have destroyed the window, and then no default handling may follow.
    if (!IsWindow(h)) return 0;
  }
  return DefDlgProc(h, msg, wp, lp);
}

// The width is the average over 52 letters, rounded: an alphabet 312 pixels wide gives (312 / 26 +
// 1) / 2 = 6. The height is the font's. Both are at least 1, since MessageBox divides by them.
void BaseUnits(HFONT font, int* bx, int* by) {
  HDC hdc = GetDC(nullptr);
  SelectObject(hdc, font);
  SIZE s{};
  GetTextExtentPoint32(hdc, "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz", &s);
  TEXTMETRIC tm;
  GetTextMetrics(hdc, &tm);
  ReleaseDC(nullptr, hdc);
  *bx = std::max(1, int((s.cx / 26 + 1) / 2));
  *by = std::max(1, int(tm.tmHeight));
}

}  // namespace

void RegisterDialogClass() {
  RegisterBuiltinClass(WC_DIALOG, DialogWndProc, 0, nullptr, LoadCursor(nullptr, IDC_ARROW));
}

}  // namespace detail

using namespace detail;

void RegisterDialogTemplate(HINSTANCE instance, int id, DialogTemplate tmpl) {
  std::lock_guard lock(g_tmpl_mutex);
  Templates()[{instance, TemplateKey(MAKEINTRESOURCE(id))}] = std::move(tmpl);
}

void RegisterDialogTemplate(HINSTANCE instance, const std::string& name, DialogTemplate tmpl) {
  std::lock_guard lock(g_tmpl_mutex);
  Templates()[{instance, TemplateKey(name.c_str())}] = std::move(tmpl);
}

// The pointer stays valid after the lock is released, because map entries do not move and none is
// erased. Registering the same key again overwrites the template it points to.
const DialogTemplate* FindDialogTemplate(HINSTANCE instance, const char* name_or_id) {
  if (!name_or_id) return nullptr;
  std::lock_guard lock(g_tmpl_mutex);
  auto it = Templates().find({instance, TemplateKey(name_or_id)});
  return it == Templates().end() ? nullptr : &it->second;
}

LRESULT DefDlgProc(HWND h, UINT msg, WPARAM wp, LPARAM lp) {
  switch (msg) {
    case WM_ERASEBKGND: {
      HDC hdc = reinterpret_cast<HDC>(wp);
      // Goes back through DialogWndProc, so the dialog's own procedure gets the chance to choose
      // the background brush.
      LRESULT b = DialogWndProc(h, WM_CTLCOLORDLG, wp, reinterpret_cast<LPARAM>(h));
      RECT rc;
      GetClientRect(h, &rc);
      FillRect(hdc, &rc, b ? reinterpret_cast<HBRUSH>(b) : GetSysColorBrush(COLOR_BTNFACE));
      return 1;
    }
    case WM_CLOSE: {
      // Closing is turned into a press of Cancel, so a dialog procedure has one way out to handle.
      // A disabled Cancel button blocks it; a dialog without that button still gets the command.
      HWND cancel = GetDlgItem(h, IDCANCEL);
      if (!cancel || IsWindowEnabled(cancel))
        PostMessage(h, WM_COMMAND, MAKEWPARAM(IDCANCEL, BN_CLICKED),
                    reinterpret_cast<LPARAM>(cancel));
      return 0;
    }
    case DM_GETDEFID: {
      LONG_PTR id = GetWindowLongPtr(h, kDlgDefId);
      // The high word marks that a default button is known. IsDialogMessage looks for this mark
      // and otherwise falls back to IDOK.
      return id ? MAKELRESULT(unsigned(id), 0x534B) : 0;
    }
    case DM_SETDEFID:
      SetWindowLongPtr(h, kDlgDefId, LONG_PTR(wp));
      return TRUE;
    case WM_SETFOCUS: {
      // Focus given to the dialog itself is handed to its first tab stop, so that keys reach a
      // control.
      HWND first = GetNextDlgTabItem(h, nullptr, FALSE);
      if (first) SetFocus(first);
      return 0;
    }
  }
  return DefWindowProc(h, msg, wp, lp);
}

// The order matters: the window is made hidden, then given its procedure, base units and font,
// then its controls, and only then WM_INITDIALOG, so the procedure finds the controls in place.
// Returns null without a template, when the window cannot be made, or when the procedure destroys
// it during WM_INITDIALOG.
HWND CreateDialogIndirectParam(HINSTANCE instance, const DialogTemplate* t, HWND parent,
                               DLGPROC proc, LPARAM param) {
  if (!t) return nullptr;
  HFONT font = GetStockObject(DEFAULT_GUI_FONT);
  if (!t->font_face.empty()) {
    // Points to pixels at 96 dots per inch: 9 points give 12. The negative height passed below
    // asks for character height instead of cell height.
    int px = std::max(1, t->point_size) * 96 / 72;
    font = CreateFont(-px, 0, 0, 0, FW_NORMAL, 0, 0, 0, 0, 0, 0, 0, 0, t->font_face.c_str());
  }
  int bx, by;
  BaseUnits(font, &bx, &by);
  // Four horizontal units make one average character width and eight vertical units one character
  // height. With base units 6 and 13, a width of 50 becomes 75 pixels and a height of 14 becomes
  // 22.
  auto du = [&](int v, bool horizontal) { return horizontal ? v * bx / 4 : v * by / 8; };
  bool child = (t->style & WS_CHILD) || (t->style & DS_CONTROL);
  // WS_VISIBLE is held back until the end, so no half-filled dialog appears.
  DWORD style = (t->style & ~WS_VISIBLE) | (child ? WS_CHILD : 0);
  int x = du(t->x, true), y = du(t->y, false), cx = du(t->cx, true), cy = du(t->cy, false);
  // A dialog given no owner belongs to the window the user works in.
  if (!child && !parent) {
    HWND active = GetActiveWindow();
    if (active && IsWindowVisible(active)) parent = active;
  }
  // One that names no place of its own opens centred over its owner.
  if (!child && ((t->style & DS_CENTER) || (t->x == 0 && t->y == 0))) {
    RECT pr{0, 0, GetSystemMetrics(SM_CXSCREEN), GetSystemMetrics(SM_CYSCREEN)};
    if (parent) GetWindowRect(RootOf(parent), &pr);
    // Without an owner the screen is the area to centre in. An owner from 100 to 500 and a dialog
    // 200 wide give 100 + (400 - 200) / 2 = 200.
    x = pr.left + (pr.Width() - cx) / 2;
    y = pr.top + (pr.Height() - cy) / 2;
  } else if (!child && parent) {
    RECT pr;
    GetWindowRect(RootOf(parent), &pr);
    // A place named in the template counts from the corner of the owner's root window.
    x += pr.left;
    y += pr.top;
  }
  HWND dlg =
      CreateWindowEx(t->ex_style | (child ? WS_EX_CONTROLPARENT : 0), WC_DIALOG, t->caption.c_str(),
                     style, x, y, cx, cy, parent, nullptr, instance, nullptr);
  if (!dlg) return nullptr;
  SetWindowLongPtr(dlg, DWLP_DLGPROC, reinterpret_cast<LONG_PTR>(proc));
  SetWindowLongPtr(dlg, kDlgBaseX, bx);
  SetWindowLongPtr(dlg, kDlgBaseY, by);
  SendMessage(dlg, WM_SETFONT, reinterpret_cast<WPARAM>(font), 0);
  for (const auto& item : t->items) {
    DWORD cs = WS_CHILD | item.style | (item.visible ? WS_VISIBLE : 0);
    // A child's id travels in the menu parameter, as in Win32. A control that cannot be made is
    // skipped and the rest are still created.
    HWND c = CreateWindowEx(
        item.ex_style, item.class_name.c_str(), item.text.c_str(), cs, du(item.x, true),
        du(item.y, false), du(item.cx, true), du(item.cy, false), dlg,
        reinterpret_cast<HMENU>(static_cast<intptr_t>(item.id)), instance, nullptr);
    if (!c) continue;
    SendMessage(c, WM_SETFONT, reinterpret_cast<WPARAM>(font), 0);
    // Remembered for Enter in IsDialogMessage. If several buttons have the style, the last one
    // counts.
    if (GetClassName(c) == WC_BUTTON && (item.style & BS_TYPEMASK) == BS_DEFPUSHBUTTON)
      SetWindowLongPtr(dlg, kDlgDefId, item.id);
  }
  HWND first = GetNextDlgTabItem(dlg, nullptr, FALSE);
  LRESULT focus_default = SendMessage(dlg, WM_INITDIALOG, reinterpret_cast<WPARAM>(first), param);
  if (!IsWindow(dlg)) return nullptr;
  // A nonzero answer leaves the focus to this code. The first tab stop is looked up again, as the
  // procedure may have hidden or disabled the earlier one. A child dialog does not take the focus.
  if (focus_default && !child) {
    first = GetNextDlgTabItem(dlg, nullptr, FALSE);
    if (first) {
      SetFocus(first);
      if (GetClassName(first) == WC_EDIT) SendMessage(first, EM_SETSEL, 0, -1);
    }
  }
  if (t->style & WS_VISIBLE) ShowWindow(dlg, SW_SHOW);
  return dlg;
}

HWND CreateDialogParam(HINSTANCE instance, const char* name_or_id, HWND parent, DLGPROC proc,
                       LPARAM param) {
  return CreateDialogIndirectParam(instance, FindDialogTemplate(instance, name_or_id), parent, proc,
                                   param);
}

namespace {
// Filters of the modal dialogs running on this thread.
thread_local std::map<HWND, DialogMessageFilter> t_filters;

bool Filtered(HWND dialog, MSG* m) {
  auto it = t_filters.find(dialog);
  if (it == t_filters.end() || !it->second) return false;
  DialogMessageFilter filter = it->second;  // the filter may replace itself
  return filter(m);
}
}  // namespace

// Filters are kept per thread, so call this on the thread that runs the dialog. An empty filter
// removes the entry, and the modal loop erases it at the end so a later window with the same
// handle does not inherit it.
void SetDialogMessageFilter(HWND dialog, DialogMessageFilter filter) {
  if (filter)
    t_filters[dialog] = std::move(filter);
  else
    t_filters.erase(dialog);
}

// Blocks until the dialog ends and returns the value given to EndDialog, or -1 when the dialog
// could not be made or its window is gone before the result is read.
INT_PTR DialogBoxIndirectParam(HINSTANCE instance, const DialogTemplate* t, HWND parent,
                               DLGPROC proc, LPARAM param) {
  if (!t) return -1;
  HWND owner = parent ? RootOf(parent) : nullptr;
  // Works on a copy, so dropping the child style here does not change the caller's template.
  DialogTemplate modal = *t;
  modal.style &= ~(WS_CHILD | DS_CONTROL);
  modal.style |= WS_POPUP;
  // A box opened over another modal box (a report arriving while a question is up) gives the
  // keyboard back to that box, not to its disabled owner.
  const HWND was_active = GetActiveWindow(), was_focus = GetFocus();
  HWND dlg = CreateDialogIndirectParam(instance, &modal, owner, proc, param);
  if (!dlg) return -1;
  bool owner_was_enabled = owner && IsWindowEnabled(owner);
  // The procedure may already have called EndDialog in WM_INITDIALOG; the loop is then skipped and
  // its result still returned.
  if (!GetWindowLongPtr(dlg, kDlgEnded)) {
    // An owner that was already disabled is neither disabled nor enabled here. A box nested over
    // another on the same owner therefore does not wake it too early.
    if (owner_was_enabled) EnableWindow(owner, FALSE);
    ShowWindow(dlg, SW_SHOW);
    SetActiveWindow(dlg);
    MSG m;
    while (IsWindow(dlg) && !GetWindowLongPtr(dlg, kDlgEnded)) {
      if (!GetMessage(&m, nullptr, 0, 0)) {
        // A quit request ends the dialog and goes on to the outer loop.
        PostQuitMessage(int(m.wParam));
        break;
      }
      if (Filtered(dlg, &m)) continue;
      if (!IsDialogMessage(dlg, &m)) {
        TranslateMessage(&m);
        DispatchMessage(&m);
      }
    }
  }
  t_filters.erase(dlg);
  // Read before DestroyWindow, since the slot goes away with the window.
  INT_PTR result = IsWindow(dlg) ? GetWindowLongPtr(dlg, kDlgResult) : -1;
  // Enabled before the dialog is destroyed, so the owner is able to take the activation back.
  if (owner_was_enabled) EnableWindow(owner, TRUE);
  if (IsWindow(dlg)) DestroyWindow(dlg);
  if (was_active && was_active != owner && IsWindow(was_active) && IsWindowVisible(was_active) &&
      IsWindowEnabled(was_active)) {
    SetActiveWindow(was_active);
    if (was_focus && IsWindow(was_focus) && IsChild(was_active, was_focus)) SetFocus(was_focus);
  } else if (owner) {
    SetActiveWindow(owner);
  }
  return result;
}

INT_PTR DialogBoxParam(HINSTANCE instance, const char* name_or_id, HWND parent, DLGPROC proc,
                       LPARAM param) {
  return DialogBoxIndirectParam(instance, FindDialogTemplate(instance, name_or_id), parent, proc,
                                param);
}

// Leaves the window alive, because this is usually called from inside the dialog's own procedure.
// The modal loop destroys it once that call has returned.
BOOL EndDialog(HWND dialog, INT_PTR result) {
  if (!IsWindow(dialog)) return FALSE;
  SetWindowLongPtr(dialog, kDlgResult, result);
  SetWindowLongPtr(dialog, kDlgEnded, 1);
  ShowWindow(dialog, SW_HIDE);
  // Wakes the loop waiting in GetMessage, which might otherwise not look at the flag until some
  // other message arrived.
  PostMessage(dialog, WM_NULL, 0, 0);
  return TRUE;
}

namespace {
bool Focusable(HWND c) {
  LONG_PTR s = GetWindowLongPtr(c, GWL_STYLE);
  return (s & WS_VISIBLE) && !(s & WS_DISABLED);
}
// Direct children in window order, which is also the order of Tab and of the groups.
std::vector<HWND> Children(HWND dlg) {
  std::vector<HWND> out;
  for (HWND c = GetWindow(dlg, GW_CHILD); c; c = GetWindow(c, GW_HWNDNEXT)) out.push_back(c);
  return out;
}
}  // namespace

// Walks around the ring of children and comes back to the starting control last, so a lone tab
// stop is its own successor. Null means there is no tab stop. With a null control, the forward
// search begins at the first child and the backward one at the last.
HWND GetNextDlgTabItem(HWND dialog, HWND control, BOOL previous) {
  std::vector<HWND> all = Children(dialog);
  auto is_stop = [](HWND c) {
    return (GetWindowLongPtr(c, GWL_STYLE) & WS_TABSTOP) && Focusable(c);
  };
  // A control inside a child (a combo box's edit) counts as its parent.
  while (control && GetParent(control) != dialog && IsChild(dialog, control))
    control = GetParent(control);
  auto it = std::find(all.begin(), all.end(), control);
  size_t n = all.size();
  if (n == 0) return nullptr;
  // From the control's place (a control that is no tab stop included), the next stop around.
  size_t start = it == all.end() ? (previous ? 0 : n - 1) : size_t(it - all.begin());
  for (size_t k = 1; k <= n; ++k) {
    // n is added before subtracting because size_t cannot go negative: with 4 children, start 0
    // and k 1, going back gives (0 + 4 - 1) % 4 = 3.
    size_t j = previous ? (start + n - k) % n : (start + k) % n;
    if (is_stop(all[j])) return all[j];
  }
  return nullptr;
}

// A group runs from a control with WS_GROUP up to the one before the next WS_GROUP, and the search
// wraps inside it. With WS_GROUP on children 2 and 5, going forward from 4 leads to 2. Returns the
// control itself if no other can take the focus, or null if it is not a direct child.
HWND GetNextDlgGroupItem(HWND dialog, HWND control, BOOL previous) {
  std::vector<HWND> all = Children(dialog);
  auto it = std::find(all.begin(), all.end(), control);
  if (it == all.end()) return nullptr;
  size_t i = size_t(it - all.begin());
  size_t start = i, end = i;
  while (start > 0 && !(GetWindowLongPtr(all[start], GWL_STYLE) & WS_GROUP)) --start;
  while (end + 1 < all.size() && !(GetWindowLongPtr(all[end + 1], GWL_STYLE) & WS_GROUP)) ++end;
  size_t n = end - start + 1;
  for (size_t k = 1; k < n; ++k) {
    size_t j = previous ? start + (i - start + n - k) % n : start + (i - start + k) % n;
    if (Focusable(all[j])) return all[j];
  }
  return control;
}

namespace {
// The control whose label has the letter after its "&": a button is pressed, a label or a group
// box moves the focus to the control that follows it. False when no control has the letter.
bool TakeMnemonic(HWND dialog, UINT vk) {
  // The key codes of letters and digits equal their ASCII capitals, so vk can be compared with a
  // label's letter directly.
  if (!((vk >= '0' && vk <= '9') || (vk >= 'A' && vk <= 'Z'))) return false;
  std::vector<HWND> all = Children(dialog);
  for (size_t i = 0; i < all.size(); ++i) {
    HWND c = all[i];
    // Hidden or disabled controls are passed over, which lets a later control with the same letter
    // answer.
    if (!Focusable(c)) continue;
    const std::string cls = GetClassName(c);
    const LONG_PTR style = GetWindowLongPtr(c, GWL_STYLE);
    // A group box belongs to the button class but behaves like a label here.
    const bool button = cls == WC_BUTTON && (style & BS_TYPEMASK) != BS_GROUPBOX;
    if (!button && cls != WC_STATIC && cls != WC_BUTTON) continue;
    if (cls == WC_STATIC && (style & SS_NOPREFIX)) continue;
    if (MnemonicOf(GetWindowText(c)) != vk) continue;
    if (button) {
      SetFocus(c);
      SendMessage(c, BM_CLICK, 0, 0);
    } else if (HWND next = GetNextDlgTabItem(dialog, c, FALSE)) {
      SetFocus(next);
      if (GetClassName(next) == WC_EDIT) SendMessage(next, EM_SETSEL, 0, -1);
    }
    // The key counts as used even when the label has no control to move the focus to.
    return true;
  }
  return false;
}
}  // namespace

// TRUE means the message was dealt with, dispatch included, so the caller must not dispatch it
// again. FALSE is for a null message, a dialog that is gone, or a message meant for a window
// outside the dialog.
BOOL IsDialogMessage(HWND dialog, MSG* msg) {
  if (!msg || !IsWindow(dialog)) return FALSE;
  if (msg->hwnd != dialog && !IsChild(dialog, msg->hwnd)) return FALSE;
  // Alt with a label's letter reaches its control anywhere; the letter alone does so only where
  // the focus takes no typing.
  if (msg->message == WM_SYSKEYDOWN && TakeMnemonic(dialog, UINT(msg->wParam))) return TRUE;
  if (msg->message == WM_KEYDOWN) {
    UINT vk = UINT(msg->wParam);
    // Asks the control which keys it wants for itself. Where it claims one, the cases below break
    // out to the normal dispatch at the end.
    LRESULT code = SendMessage(msg->hwnd, WM_GETDLGCODE, vk, reinterpret_cast<LPARAM>(msg));
    // Keys pressed with Ctrl are left out, so those combinations are not taken for label letters.
    if (!(code & (DLGC_WANTCHARS | DLGC_WANTALLKEYS)) && !GetKeyState(VK_CONTROL) &&
        TakeMnemonic(dialog, vk))
      return TRUE;
    switch (vk) {
      case VK_TAB:
        if (code & (DLGC_WANTTAB | DLGC_WANTALLKEYS)) break;
        if (HWND next = GetNextDlgTabItem(dialog, GetFocus(), FALSE)) {
          SetFocus(next);
          if (GetClassName(next) == WC_EDIT) SendMessage(next, EM_SETSEL, 0, -1);
        }
        return TRUE;
      case VK_RETURN: {
        if (code & DLGC_WANTALLKEYS) break;
        HWND f = GetFocus();
        LRESULT fcode = f ? SendMessage(f, WM_GETDLGCODE, 0, 0) : 0;
        int id;
        HWND btn;
        // A push button that has the focus takes Enter for itself, ahead of the dialog's default
        // button.
        if (fcode & (DLGC_DEFPUSHBUTTON | DLGC_UNDEFPUSHBUTTON)) {
          btn = f;
          id = GetDlgCtrlID(f);
        } else {
          LRESULT def = SendMessage(dialog, DM_GETDEFID, 0, 0);
          // A default id of 6 comes back as 0x534B0006. Without the mark in the high word Enter
          // counts as OK.
          id = HIWORD(uintptr_t(def)) == 0x534B ? LOWORD(uintptr_t(def)) : IDOK;
          btn = GetDlgItem(dialog, id);
        }
        // Enter does nothing if the button is disabled. If no such control exists, the command is
        // still sent, with a null handle.
        if (!btn || IsWindowEnabled(btn))
          SendMessage(dialog, WM_COMMAND, MAKEWPARAM(unsigned(id), BN_CLICKED),
                      reinterpret_cast<LPARAM>(btn));
        return TRUE;
      }
      case VK_ESCAPE: {
        if (code & DLGC_WANTALLKEYS) break;
        HWND cancel = GetDlgItem(dialog, IDCANCEL);
        if (!cancel || IsWindowEnabled(cancel))
          SendMessage(dialog, WM_COMMAND, MAKEWPARAM(IDCANCEL, BN_CLICKED),
                      reinterpret_cast<LPARAM>(cancel));
        return TRUE;
      }
      case VK_LEFT:
      case VK_UP:
      case VK_RIGHT:
      case VK_DOWN: {
        if (code & (DLGC_WANTARROWS | DLGC_WANTALLKEYS)) break;
        HWND f = GetFocus();
        if (!f) break;
        HWND next = GetNextDlgGroupItem(dialog, f, vk == VK_LEFT || vk == VK_UP);
        if (next && next != f) {
          SetFocus(next);
          // Arrow keys move the selection of radio buttons along with the focus; other controls
          // just gain the focus.
          if (SendMessage(next, WM_GETDLGCODE, 0, 0) & DLGC_RADIOBUTTON)
            SendMessage(next, BM_CLICK, 0, 0);
        }
        return TRUE;
      }
    }
  }
  TranslateMessage(msg);
  DispatchMessage(msg);
  return TRUE;
}

// Uses the base units stored when the dialog was made, or those of the default font if none are
// stored. The rectangle 0, 0, 4, 8 becomes exactly one base unit wide and high.
BOOL MapDialogRect(HWND dialog, RECT* r) {
  if (!r || !IsWindow(dialog)) return FALSE;
  int bx = int(GetWindowLongPtr(dialog, kDlgBaseX)), by = int(GetWindowLongPtr(dialog, kDlgBaseY));
  if (!bx || !by) BaseUnits(GetStockObject(DEFAULT_GUI_FONT), &bx, &by);
  r->left = r->left * bx / 4;
  r->right = r->right * bx / 4;
  r->top = r->top * by / 8;
  r->bottom = r->bottom * by / 8;
  return TRUE;
}

LRESULT SendDlgItemMessage(HWND dialog, int id, UINT msg, WPARAM wp, LPARAM lp) {
  return SendMessage(GetDlgItem(dialog, id), msg, wp, lp);
}
BOOL SetDlgItemText(HWND dialog, int id, const char* text) {
  HWND c = GetDlgItem(dialog, id);
  return c ? SetWindowText(c, text) : FALSE;
}
std::string GetDlgItemText(HWND dialog, int id) {
  return GetWindowText(GetDlgItem(dialog, id));
}
UINT GetDlgItemText(HWND dialog, int id, char* buffer, int size) {
  return UINT(GetWindowText(GetDlgItem(dialog, id), buffer, size));
}
// The same bits can be shown either way: 0xFFFFFFFF gives "-1" when signed and "4294967295"
// otherwise.
BOOL SetDlgItemInt(HWND dialog, int id, UINT value, BOOL is_signed) {
  std::string s = is_signed ? std::to_string(int(value)) : std::to_string(value);
  return SetDlgItemText(dialog, id, s.c_str());
}
// Accepts spaces around a run of digits, with a sign in front if is_signed. Other text, no digits
// or a value out of range gives 0 with *ok FALSE. Since 0 is also a valid value, callers need ok
// to tell the two apart.
UINT GetDlgItemInt(HWND dialog, int id, BOOL* ok, BOOL is_signed) {
  std::string s = GetDlgItemText(dialog, id);
  size_t i = 0;
  while (i < s.size() && s[i] == ' ') ++i;
  bool neg = false;
  if (is_signed && i < s.size() && (s[i] == '-' || s[i] == '+')) neg = s[i++] == '-';
  size_t digits_start = i;
  uint64_t v = 0;
  bool overflow = false;
  for (; i < s.size() && s[i] >= '0' && s[i] <= '9'; ++i) {
    v = v * 10 + uint64_t(s[i] - '0');
    // The flag stays set even if v wraps round later, so a very long number cannot pass. The
    // signed limit admits 2147483648 for the sake of its negative; the test below refuses it
    // without a minus sign.
    if (v > (is_signed ? 0x80000000ull : 0xFFFFFFFFull)) overflow = true;
  }
  while (i < s.size() && s[i] == ' ') ++i;
  bool good =
      i == s.size() && i > digits_start && !overflow && !(is_signed && !neg && v > 0x7FFFFFFFull);
  if (ok) *ok = good ? TRUE : FALSE;
  if (!good) return 0;
  // A negative number comes back as its unsigned bit pattern: -5 is 0xFFFFFFFB, which the caller
  // converts to int.
  return neg ? UINT(-int64_t(v)) : UINT(v);
}
BOOL CheckDlgButton(HWND dialog, int id, UINT check) {
  SendDlgItemMessage(dialog, id, BM_SETCHECK, check, 0);
  return GetDlgItem(dialog, id) ? TRUE : FALSE;
}
UINT IsDlgButtonChecked(HWND dialog, int id) {
  return UINT(SendDlgItemMessage(dialog, id, BM_GETCHECK, 0, 0));
}
// The group must use consecutive ids. A check value outside first to last clears them all.
BOOL CheckRadioButton(HWND dialog, int first, int last, int check) {
  for (int id = first; id <= last; ++id)
    SendDlgItemMessage(dialog, id, BM_SETCHECK, id == check ? BST_CHECKED : BST_UNCHECKED, 0);
  return TRUE;
}

// ---- Message boxes ----

void SetMessageBoxAnswer(MessageBoxAnswer answer) {
  // An empty answer removes the hook and brings back the normal behaviour, since MessageBox tests
  // its copy before calling it.
  std::lock_guard lock(g_hook_mutex);
  g_mb_answer = std::move(answer);
}
void SetMessageBoxObserver(MessageBoxObserver observer) {
  std::lock_guard lock(g_hook_mutex);
  g_mb_observer = std::move(observer);
}
void SetFileDialogAnswer(FileDialogAnswer answer) {
  std::lock_guard lock(g_hook_mutex);
  g_file_answer = std::move(answer);
}
void SetColorDialogAnswer(ColorDialogAnswer answer) {
  std::lock_guard lock(g_hook_mutex);
  g_color_answer = std::move(answer);
}

namespace {
// Buttons from left to right. The order matters, because DefaultMessageBoxAnswer picks by
// position. An unknown type gets a single OK.
std::vector<std::pair<int, const char*>> MbButtons(UINT type) {
  switch (type & MB_TYPEMASK) {
    case MB_OKCANCEL:
      return {{IDOK, "OK"}, {IDCANCEL, "Cancel"}};
    case MB_ABORTRETRYIGNORE:
      return {{IDABORT, "&Abort"}, {IDRETRY, "&Retry"}, {IDIGNORE, "&Ignore"}};
    case MB_YESNOCANCEL:
      return {{IDYES, "&Yes"}, {IDNO, "&No"}, {IDCANCEL, "Cancel"}};
    case MB_YESNO:
      return {{IDYES, "&Yes"}, {IDNO, "&No"}};
    case MB_RETRYCANCEL:
      return {{IDRETRY, "&Retry"}, {IDCANCEL, "Cancel"}};
  }
  return {{IDOK, "OK"}};
}

INT_PTR MessageBoxProc(HWND h, UINT msg, WPARAM wp, LPARAM) {
  if (msg == WM_INITDIALOG) return TRUE;
  if (msg == WM_COMMAND && HIWORD(wp) == BN_CLICKED) {
    int id = LOWORD(wp);
    // Escape or the close box count as Cancel only where there is a Cancel button.
    if (id == IDCANCEL && !GetDlgItem(h, IDCANCEL)) {
      // A box with a lone OK button closes as OK. A Yes/No box has neither OK nor Cancel, so it
      // stays open until one of its buttons is chosen.
      HWND only = GetDlgItem(h, IDOK);
      if (!only) return TRUE;
      id = IDOK;
    }
    EndDialog(h, id);
    return TRUE;
  }
  return FALSE;
}

// The owner's root window decides; without an owner the default backend does.
bool ShownOnDisplay(HWND owner) {
  HWND root = owner ? RootOf(owner) : nullptr;
  if (root) return WindowBackend(root) == Backend::X11;
  return DefaultBackend() == Backend::X11;
}
}  // namespace

int DefaultMessageBoxAnswer(UINT type) {
  auto buttons = MbButtons(type);
  // The type names the first, second or third button, and the index is then limited to the buttons
  // present: MB_YESNO with MB_DEFBUTTON3 gives No.
  size_t def = (type & MB_DEFBUTTON3) == MB_DEFBUTTON3 ? 2 : (type & MB_DEFBUTTON2) ? 1 : 0;
  return buttons[std::min(def, buttons.size() - 1)].first;
}

// The answer comes from the hook if one is set, else from a real dialog on the display, else from
// the default button. The observer is told in each of these cases. Null text counts as empty, and
// a null caption becomes "Error".
int MessageBox(HWND owner, const char* text, const char* caption, UINT type) {
  MessageBoxRequest req{owner, text ? text : "", caption ? caption : "Error", type};
  MessageBoxAnswer answer;
  MessageBoxObserver observer;
  {
    std::lock_guard lock(g_hook_mutex);
    answer = g_mb_answer;
    observer = g_mb_observer;
  }
  int result;
  if (answer) {
    result = answer(req);
  } else if (ShownOnDisplay(owner)) {
    auto buttons = MbButtons(type);
    DialogTemplate t;
    t.style = WS_POPUP | WS_CAPTION | WS_SYSMENU | DS_MODALFRAME | DS_CENTER;
    t.caption = req.caption;
    int bw = 50, gap = 6;
    // The text, wrapped at a readable width, decides the box's size (in dialog units).
    int bx = 1, by = 1;
    BaseUnits(GetStockObject(DEFAULT_GUI_FONT), &bx, &by);
    RECT need{0, 0, 420, 0};
    {
      HDC dc = GetDC(nullptr);
      SelectObject(dc, GetStockObject(DEFAULT_GUI_FONT));
      DrawText(dc, req.text, &need, DT_CALCRECT | DT_WORDBREAK | DT_NOPREFIX);
      ReleaseDC(nullptr, dc);
    }
    // Turns pixels back into dialog units with a little room to spare: with bx 6, text 236 pixels
    // wide gives 240 * 4 / 6 + 1 = 161. The height is capped at 400 units.
    const int text_w = (int(need.Width()) + 4) * 4 / bx + 1,
              text_h = std::min(400, (int(need.Height()) + 2) * 8 / by + 1);
    // The widest of a fixed minimum, the button row and the text. Three buttons need 3 * 56 + 20 =
    // 188 units.
    int width = std::max({180, int(buttons.size()) * (bw + gap) + 20, text_w + 20});
    const int button_y = 10 + std::max(16, text_h) + 10;
    t.cx = width;
    t.cy = button_y + 14 + 8;
    t.items.push_back({WC_STATIC, req.text, IDC_STATIC, SS_LEFT | SS_NOPREFIX, 0, 10, 10,
                       width - 20, std::max(16, text_h)});
    // There is one gap fewer than buttons, so one is added back before halving: three buttons in
    // 188 units start at (188 - 168 + 6) / 2 = 13.
    int x = (width - int(buttons.size()) * (bw + gap) + gap) / 2;
    int def = DefaultMessageBoxAnswer(type);
    for (auto& [id, label] : buttons) {
      t.items.push_back({WC_BUTTON, label, id,
                         WS_TABSTOP | (id == def ? BS_DEFPUSHBUTTON : BS_PUSHBUTTON), 0, x,
                         button_y, bw, 14});
      x += bw + gap;
    }
    result = int(DialogBoxIndirectParam(nullptr, &t, owner, MessageBoxProc, 0));
  } else {
    result = DefaultMessageBoxAnswer(type);
  }
  if (observer) observer(req, result);
  return result;
}

// ---- Choosers ----

namespace {

// Lives on Prompt's stack while the modal dialog runs. PromptProc reaches it through DWLP_USER and
// writes value on OK alone, so Cancel leaves the caller's string unchanged.
struct PromptData {
  std::string title;
  std::string value;
};

INT_PTR PromptProc(HWND h, UINT msg, WPARAM wp, LPARAM lp) {
  if (msg == WM_INITDIALOG) {
    SetWindowLongPtr(h, DWLP_USER, lp);
    SetDlgItemText(h, 100, reinterpret_cast<PromptData*>(lp)->value.c_str());
    return TRUE;
  }
  if (msg == WM_COMMAND && HIWORD(wp) == BN_CLICKED &&
      (LOWORD(wp) == IDOK || LOWORD(wp) == IDCANCEL)) {
    if (LOWORD(wp) == IDOK)
      reinterpret_cast<PromptData*>(GetWindowLongPtr(h, DWLP_USER))->value = GetDlgItemText(h, 100);
    EndDialog(h, LOWORD(wp));
    return TRUE;
  }
  return FALSE;
}

// A plain chooser on the display: the path (or value) typed into one line.
bool Prompt(HWND owner, const std::string& title, std::string* value) {
  DialogTemplate t;
  t.style = WS_POPUP | WS_CAPTION | WS_SYSMENU | DS_MODALFRAME | DS_CENTER;
  t.caption = title;
  t.cx = 260;
  t.cy = 60;
  t.items.push_back({WC_EDIT, "", 100, WS_TABSTOP | WS_BORDER | ES_AUTOHSCROLL, 0, 8, 10, 244, 14});
  t.items.push_back({WC_BUTTON, "OK", IDOK, WS_TABSTOP | BS_DEFPUSHBUTTON, 0, 146, 36, 50, 14});
  t.items.push_back({WC_BUTTON, "Cancel", IDCANCEL, WS_TABSTOP, 0, 202, 36, 50, 14});
  PromptData d{title, *value};
  if (DialogBoxIndirectParam(nullptr, &t, owner, PromptProc, reinterpret_cast<LPARAM>(&d)) != IDOK)
    return false;
  *value = d.value;
  return true;
}

bool Exists(const std::string& p) {
  struct stat st {};
  return ::stat(p.c_str(), &st) == 0;
}

// Gives "/a" for "/a/b", and an empty string for "/a" or a bare name; the search for a common
// folder in FileDialog stops on that empty result.
std::string Parent(const std::string& p) {
  size_t k = p.find_last_of("/\\");
  return k == std::string::npos ? std::string() : p.substr(0, k);
}

// Tries the hook, then gives up without a display, then tries the desktop's chooser and at last
// the typed prompt. An empty list means cancelled.
std::vector<std::string> AskFiles(const FileDialogRequest& req, HWND owner) {
  FileDialogAnswer answer;
  {
    std::lock_guard lock(g_hook_mutex);
    answer = g_file_answer;
  }
  if (answer) return answer(req);
  if (!ShownOnDisplay(owner)) return {};
  std::vector<std::string> chosen;
  // True ends the matter here, even with nothing chosen; false moves on to the typed prompt.
  if (DesktopFileChooser(req, owner, &chosen)) return chosen;
  std::string v = req.initial;
  if (!Prompt(owner,
              req.title.empty() ? (req.kind == FileDialogRequest::Save ? "Save As" : "Open")
                                : req.title,
              &v) ||
      v.empty())
    return {};
  return {v};
}

BOOL FileDialog(OPENFILENAME* ofn, FileDialogRequest::Kind kind) {
  if (!ofn || !ofn->lpstrFile || ofn->nMaxFile == 0) return FALSE;
  FileDialogRequest req;
  req.kind = kind;
  req.title = ofn->lpstrTitle ? ofn->lpstrTitle : "";
  if (ofn->lpstrFilter) {
    // The filter is a run of NUL-terminated strings ended by an empty one. The strings "Text" and
    // "*.txt" are joined as "Text|*.txt".
    for (const char* p = ofn->lpstrFilter; *p; p += std::strlen(p) + 1) {
      if (!req.filter.empty()) req.filter += '|';
      req.filter += p;
    }
  }
  req.initial = ofn->lpstrFile[0]
                    ? std::string(ofn->lpstrFile, strnlen(ofn->lpstrFile, ofn->nMaxFile))
                    : (ofn->lpstrInitialDir ? ofn->lpstrInitialDir : "");
  req.multi = ofn->Flags & OFN_ALLOWMULTISELECT;
  std::vector<std::string> chosen = AskFiles(req, ofn->hwndOwner);
  if (chosen.empty()) return FALSE;
  if (kind == FileDialogRequest::Save && ofn->lpstrDefExt && *ofn->lpstrDefExt) {
    // A name given without an extension gets the default one.
    std::string& c = chosen[0];
    // A dot counts as an extension only after the last slash, so "/a.b/name" still gets the
    // default one.
    const size_t slash = c.find_last_of("/\\");
    const size_t dot = c.find_last_of('.');
    if (dot == std::string::npos || (slash != std::string::npos && dot < slash))
      c += std::string(".") + ofn->lpstrDefExt;
  }
  for (auto& c : chosen) {
    if ((ofn->Flags & OFN_FILEMUSTEXIST) && !Exists(c)) {
      MessageBox(ofn->hwndOwner, (c + "\nFile not found.").c_str(), req.title.c_str(),
                 MB_OK | MB_ICONWARNING);
      return FALSE;
    }
    // A bare name has no folder part to check and is let through.
    if ((ofn->Flags & OFN_PATHMUSTEXIST) && !Parent(c).empty() && !Exists(Parent(c))) {
      MessageBox(ofn->hwndOwner, (c + "\nPath does not exist.").c_str(), req.title.c_str(),
                 MB_OK | MB_ICONWARNING);
      return FALSE;
    }
  }
  // Asked after the default extension was added, so the question is about the name the caller will
  // receive.
  if (kind == FileDialogRequest::Save && (ofn->Flags & OFN_OVERWRITEPROMPT) && Exists(chosen[0])) {
    std::string q = chosen[0] + " already exists.\nDo you want to replace it?";
    if (MessageBox(ofn->hwndOwner, q.c_str(), req.title.c_str(), MB_YESNO | MB_ICONWARNING) !=
        IDYES)
      return FALSE;
  }
  std::string out, folder;
  if (chosen.size() == 1) {
    out = chosen[0];
    out += '\0';
  } else {
    // Folder, then the names, each ending in NUL, the list ending in another NUL. A chooser
    // can pick files of several folders (its recent files): the names are then given from
    // the folder all of them share.
    folder = Parent(chosen[0]);
    // Shortens the folder until it holds all the files: "/a/b/x" and "/a/c/y" start with "/a/b"
    // and end with "/a". The added slash keeps "/a/b" from matching "/a/bc".
    for (const auto& c : chosen)
      while (!folder.empty() && c.compare(0, folder.size() + 1, folder + "/") != 0)
        folder = Parent(folder);
    out = folder.empty() ? "/" : folder;
    out += '\0';
    for (auto& c : chosen) {
      // Skips the folder and its slash: below "/a" the names become "b/x" and "c/y". With an empty
      // folder just the leading slash goes, as the root was written above.
      out += c.substr(folder.size() + 1);
      out += '\0';
    }
  }
  out += '\0';
  // The size includes the terminators. A result that does not fit whole is refused, not cut, and
  // the caller's buffer stays as it was.
  if (out.size() > ofn->nMaxFile) return FALSE;
  std::memcpy(ofn->lpstrFile, out.data(), out.size());
  size_t slash = chosen[0].find_last_of("/\\");
  // For the single file "/a/b/x.txt" the name starts at 5 and the extension at 7. For several
  // files under "/a" the first name starts at 3, just after the folder's terminator.
  ofn->nFileOffset = WORD(chosen.size() == 1 ? (slash == std::string::npos ? 0 : slash + 1)
                                             : std::max<size_t>(folder.size(), 1) + 1);
  size_t dot = chosen[0].find_last_of('.');
  ofn->nFileExtension =
      WORD(dot != std::string::npos && (slash == std::string::npos || dot > slash) ? dot + 1 : 0);
  return TRUE;
}

}  // namespace

BOOL GetOpenFileName(OPENFILENAME* ofn) {
  return FileDialog(ofn, FileDialogRequest::Open);
}
BOOL GetSaveFileName(OPENFILENAME* ofn) {
  return FileDialog(ofn, FileDialogRequest::Save);
}

// The buffer must hold the path and its terminator; otherwise the result is FALSE and path is left
// untouched.
BOOL BrowseForFolder(const BROWSEINFO& bi, char* path, size_t size) {
  if (!path || size == 0) return FALSE;
  FileDialogRequest req;
  req.kind = FileDialogRequest::Folder;
  req.title = bi.lpszTitle ? bi.lpszTitle : "";
  req.initial = bi.initial ? bi.initial : "";
  auto chosen = AskFiles(req, bi.hwndOwner);
  if (chosen.empty() || chosen[0].size() + 1 > size) return FALSE;
  std::memcpy(path, chosen[0].c_str(), chosen[0].size() + 1);
  return TRUE;
}

BOOL ChooseColor(CHOOSECOLOR* cc) {
  if (!cc) return FALSE;
  ColorDialogAnswer answer;
  {
    std::lock_guard lock(g_hook_mutex);
    answer = g_color_answer;
  }
  // Kept in 64 bits so that -1 can mean cancelled without clashing with a 32-bit colour value.
  int64_t r = -1;
  if (answer) {
    r = answer(cc->rgbResult);
  } else if (ShownOnDisplay(cc->hwndOwner)) {
    char init[16];
    std::snprintf(init, sizeof init, "#%02X%02X%02X", GetRValue(cc->rgbResult),
                  GetGValue(cc->rgbResult), GetBValue(cc->rgbResult));
    std::string v = init;
    if (Prompt(cc->hwndOwner, "Color", &v)) {
      unsigned rr, gg, bb;
      // "#FF8000" gives red 255, green 128 and blue 0. Unless all three parts can be read, r stays
      // -1 and the typed text counts as a cancel.
      if (std::sscanf(v.c_str(), "#%2x%2x%2x", &rr, &gg, &bb) == 3)
        r = RGB(int(rr), int(gg), int(bb));
    }
  }
  if (r < 0) return FALSE;
  cc->rgbResult = COLORREF(r);
  return TRUE;
}

}  // namespace win
