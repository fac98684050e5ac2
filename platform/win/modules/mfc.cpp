// The class-library layer: window objects found by handle, dialogs, application, document
// and view, frame, control wrappers.
#include "win/mfc.h"

#include <algorithm>
#include <cstring>
#include <functional>
#include <map>
#include <memory>
#include <mutex>

namespace win::mfc {

namespace {

// Guards the permanent map and is held just for one lookup, insert or erase. Keep handler calls
// outside it: std::mutex is not recursive, and handlers look up windows themselves.
std::mutex g_map_mutex;
// Built on first use and not freed, so objects with static storage can still register and
// unregister during program start and exit.
std::map<HWND, CWnd*>& Permanent() {
  static auto* m = new std::map<HWND, CWnd*>;
  return *m;
}
// Wrappers for windows that have no object of their own, per thread.
thread_local std::map<HWND, std::unique_ptr<CWnd>> t_temporary;

// The parameters of a message in progress, kept so that Default() can replay them exactly as they
// arrived.
struct Current {
  UINT msg;
  WPARAM wParam;
  LPARAM lParam;
};
// A stack, because a handler may send further messages that re-enter CWndProc on this thread. The
// back entry is the innermost one.
thread_local std::vector<Current> t_current;

CWinApp* g_app = nullptr;

// A second registration of the same handle replaces the first, so the latest object receives the
// messages.
void Register(HWND h, CWnd* w) {
  std::lock_guard lock(g_map_mutex);
  Permanent()[h] = w;
}
void Unregister(HWND h) {
  std::lock_guard lock(g_map_mutex);
  Permanent().erase(h);
}

// The macros sign-extend: a low word of 0xFFFF becomes x = -1, not 65535. Screen points left of or
// above the primary monitor depend on this.
POINT PointOf(LPARAM lp) {
  return POINT{GET_X_LPARAM(lp), GET_Y_LPARAM(lp)};
}

}  // namespace

// Both CreationHook and SubclassWindow install this procedure. It finds the object again for each
// message, so a window whose object has been unregistered falls back to default handling.
LRESULT CWndProc(HWND hwnd, UINT msg, WPARAM wParam, LPARAM lParam) {
  CWnd* w = CWnd::FromHandlePermanent(hwnd);
  if (!w) return win::DefWindowProc(hwnd, msg, wParam, lParam);
  // Pushed before dispatch and popped after it, so a handler calling Default() sees its own
  // message even after nested ones have finished.
  t_current.push_back({msg, wParam, lParam});
  LRESULT r = w->WindowProc(msg, wParam, lParam);
  t_current.pop_back();
  if (msg == WM_NCDESTROY) {
    // The window is gone; the object may go too.
    Unregister(hwnd);
    // The handle is cleared before PostNcDestroy, so an override may delete the object: the
    // destructor then finds no window to destroy. Nothing below touches w, and the result is
    // already in a local.
    w->m_hWnd = nullptr;
    w->PostNcDestroy();
  }
  return r;
}

// Deleting an object destroys its window, even one that was merely attached; call Detach first to
// keep the window. The old procedure is restored and the map entry removed before DestroyWindow,
// because messages sent during destruction must not reach a half-destroyed object. OnDestroy and
// PostNcDestroy therefore do not run on this path.
CWnd::~CWnd() {
  if (m_hWnd && !m_temporary) {
    HWND h = m_hWnd;
    if (m_pfnSuper) SetWindowLongPtr(h, GWLP_WNDPROC, reinterpret_cast<LONG_PTR>(m_pfnSuper));
    Unregister(h);
    m_hWnd = nullptr;
    win::DestroyWindow(h);
  }
}

// The lock covers the lookup, not the returned object, whose lifetime remains the caller's
// concern.
CWnd* CWnd::FromHandlePermanent(HWND hwnd) {
  std::lock_guard lock(g_map_mutex);
  auto it = Permanent().find(hwnd);
  return it == Permanent().end() ? nullptr : it->second;
}

// The result belongs to this thread's map. It can be freed by a later call, once the window is
// gone or when fits rejects the stored wrapper and a new one replaces it, so callers should not
// keep the pointer.
CWnd* CWnd::TemporaryFor(HWND hwnd, CWnd* (*make)(), bool (*fits)(CWnd*)) {
  // Forget wrappers of windows that are gone.
  for (auto it = t_temporary.begin(); it != t_temporary.end();)
    it = IsWindow(it->first) ? std::next(it) : t_temporary.erase(it);
  // Indexing creates an empty slot for a new handle, which the null test below then fills.
  auto& slot = t_temporary[hwnd];
  if (!slot || !fits(slot.get())) {
    slot.reset(make());
    slot->m_hWnd = hwnd;
    // This flag stops the destructor from destroying a window the wrapper does not own. The
    // wrapper is also left out of the permanent map, so it receives no messages.
    slot->m_temporary = true;
  }
  return slot.get();
}

// A permanent object takes precedence, so callers reach the real object with its overrides.
// Otherwise they get a plain wrapper under the lifetime rule of TemporaryFor.
CWnd* CWnd::FromHandle(HWND hwnd) {
  if (!hwnd) return nullptr;
  if (CWnd* w = FromHandlePermanent(hwnd)) return w;
  return TemporaryFor(
      hwnd, [] { return new CWnd; }, [](CWnd*) { return true; });
}

// Links object and window without changing the window procedure. SubclassWindow adds that step for
// objects that need to see the messages.
BOOL CWnd::Attach(HWND hwnd) {
  if (m_hWnd || !IsWindow(hwnd)) return FALSE;
  m_hWnd = hwnd;
  Register(hwnd, this);
  return TRUE;
}

// The window lives on and the caller now holds its handle. The window procedure is left as it is;
// UnsubclassWindow restores it first.
HWND CWnd::Detach() {
  HWND h = m_hWnd;
  if (h) Unregister(h);
  m_hWnd = nullptr;
  return h;
}

// The object is registered before the procedure is swapped, so the first message through CWndProc
// already finds it. PreSubclassWindow runs in between, with m_hWnd set but messages still going to
// the old procedure.
BOOL CWnd::SubclassWindow(HWND hwnd) {
  if (!Attach(hwnd)) return FALSE;
  PreSubclassWindow();
  m_pfnSuper = reinterpret_cast<WNDPROC>(
      SetWindowLongPtr(hwnd, GWLP_WNDPROC, reinterpret_cast<LONG_PTR>(&CWndProc)));
  return TRUE;
}

BOOL CWnd::SubclassDlgItem(UINT id, CWnd* parent) {
  return parent ? SubclassWindow(win::GetDlgItem(parent->m_hWnd, int(id))) : FALSE;
}

// The procedure must be restored before Detach, which clears the handle needed for it.
HWND CWnd::UnsubclassWindow() {
  if (m_pfnSuper) SetWindowLongPtr(m_hWnd, GWLP_WNDPROC, reinterpret_cast<LONG_PTR>(m_pfnSuper));
  m_pfnSuper = nullptr;
  return Detach();
}

// Binds the object to its window from inside the creation call. CreateEx does not set m_hWnd
// itself, so this is what makes creation messages sent after the hook reach the object's handlers.
// Unlike SubclassWindow, it does not call PreSubclassWindow.
void CWnd::CreationHook(HWND hwnd, void* self) {
  auto* w = static_cast<CWnd*>(self);
  w->m_hWnd = hwnd;
  Register(hwnd, w);
  w->m_pfnSuper = reinterpret_cast<WNDPROC>(
      SetWindowLongPtr(hwnd, GWLP_WNDPROC, reinterpret_cast<LONG_PTR>(&CWndProc)));
}

BOOL CWnd::CreateEx(DWORD ex_style, const char* class_name, const char* text, DWORD style,
                    const RECT& r, CWnd* parent, UINT id, void* param) {
  if (m_hWnd) return FALSE;
  SetNextCreationHook(&CWnd::CreationHook, this);
  // The rectangle holds edges while the call wants a size: {10, 20, 110, 70} gives 100 by 50. For
  // a child window the menu argument carries the control id.
  HWND h = CreateWindowEx(ex_style, class_name, text, style, r.left, r.top, r.right - r.left,
                          r.bottom - r.top, parent ? parent->m_hWnd : nullptr,
                          reinterpret_cast<HMENU>(static_cast<uintptr_t>(id)), nullptr, param);
  // Clears the hook in case creation failed before using it; otherwise the next window created
  // could be bound to this object.
  SetNextCreationHook(nullptr, nullptr);
  return h ? TRUE : FALSE;
}

BOOL CWnd::Create(const char* class_name, const char* text, DWORD style, const RECT& r,
                  CWnd* parent, UINT id) {
  return CreateEx(0, class_name, text, style, r, parent, id);
}

BOOL CWnd::DestroyWindow() {
  return m_hWnd ? win::DestroyWindow(m_hWnd) : FALSE;
}

// A subclassed window goes back to the procedure it had before, which keeps a native control's own
// behaviour. CallWindowProc is needed because the saved value may be a handle rather than a plain
// function address.
LRESULT CWnd::DefWindowProc(UINT msg, WPARAM wParam, LPARAM lParam) {
  if (m_pfnSuper) return CallWindowProc(m_pfnSuper, m_hWnd, msg, wParam, lParam);
  return win::DefWindowProc(m_hWnd, msg, wParam, lParam);
}

// Replays the innermost message with its original parameters, so changes a handler made to its
// arguments have no effect here. Call it only while handling this object's own message; with no
// message in progress it returns 0.
LRESULT CWnd::Default() {
  if (t_current.empty()) return 0;
  const Current& c = t_current.back();
  return DefWindowProc(c.msg, c.wParam, c.lParam);
}

namespace {
// Offers a child's message to the child's own object first.
bool Reflect(HWND child, UINT msg, WPARAM wParam, LPARAM lParam, LRESULT* result) {
  // Only permanent objects are asked, since a temporary wrapper has no overrides to answer with.
  CWnd* c = CWnd::FromHandlePermanent(child);
  return c && c->OnChildNotify(msg, wParam, lParam, result);
}
}  // namespace

// Decodes the message and calls the matching virtual handler. Messages sent by child controls go
// through Reflect first, so a control class can handle its own notifications before the parent
// does.
LRESULT CWnd::WindowProc(UINT msg, WPARAM wParam, LPARAM lParam) {
  LRESULT r = 0;
  switch (msg) {
    case WM_COMMAND:
      // A null lParam means a menu or accelerator command, which has no child to ask.
      if (lParam && Reflect(reinterpret_cast<HWND>(lParam), msg, wParam, lParam, &r)) return r;
      if (OnCommand(wParam, lParam)) return 0;
      return Default();
    case WM_NOTIFY: {
      auto* hdr = reinterpret_cast<NMHDR*>(lParam);
      if (hdr && Reflect(hdr->hwndFrom, msg, wParam, lParam, &r)) return r;
      if (OnNotify(wParam, lParam, &r)) return r;
      return Default();
    }
    case WM_DRAWITEM: {
      auto* dis = reinterpret_cast<DRAWITEMSTRUCT*>(lParam);
      // A handled draw returns TRUE whatever the child wrote to the result.
      if (dis && Reflect(dis->hwndItem, msg, wParam, lParam, &r)) return TRUE;
      OnDrawItem(int(wParam), dis);
      return TRUE;
    }
    case WM_MEASUREITEM: {
      auto* mis = reinterpret_cast<MEASUREITEMSTRUCT*>(lParam);
      // The measure structure carries a control id but no window handle, so the child has to be
      // looked up.
      HWND child = win::GetDlgItem(m_hWnd, int(mis->CtlID));
      if (child && Reflect(child, msg, wParam, lParam, &r)) return TRUE;
      OnMeasureItem(int(wParam), mis);
      return TRUE;
    }
    case WM_CTLCOLORMSGBOX:
    case WM_CTLCOLOREDIT:
    case WM_CTLCOLORLISTBOX:
    case WM_CTLCOLORBTN:
    case WM_CTLCOLORDLG:
    case WM_CTLCOLORSCROLLBAR:
    case WM_CTLCOLORSTATIC:
      // The child must supply a non-zero brush as well as report the message handled; otherwise
      // the parent's OnCtlColor chooses.
      if (Reflect(reinterpret_cast<HWND>(lParam), msg, wParam, lParam, &r) && r) return r;
      return reinterpret_cast<LRESULT>(
          OnCtlColor(reinterpret_cast<HDC>(wParam), reinterpret_cast<HWND>(lParam), msg));
    case WM_HSCROLL:
    case WM_VSCROLL:
      // A non-null lParam names a scroll bar or slider control. The window's own scroll bars send
      // null and go straight to the handlers.
      if (lParam && Reflect(reinterpret_cast<HWND>(lParam), msg, wParam, lParam, &r)) return 0;
      // The position has just 16 bits here: 70000 arrives as 4464. Handlers with longer ranges
      // must ask the scroll bar for the full value.
      if (msg == WM_HSCROLL)
        OnHScroll(LOWORD(wParam), HIWORD(wParam), reinterpret_cast<HWND>(lParam));
      else
        OnVScroll(LOWORD(wParam), HIWORD(wParam), reinterpret_cast<HWND>(lParam));
      return 0;
    case WM_CREATE:
      // A result of -1 from OnCreate makes window creation fail.
      return OnCreate(reinterpret_cast<CREATESTRUCT*>(lParam));
    case WM_DESTROY:
      OnDestroy();
      return 0;
    case WM_CLOSE:
      OnClose();
      return 0;
    case WM_PAINT:
      OnPaint();
      return 0;
    case WM_ERASEBKGND:
      return OnEraseBkgnd(reinterpret_cast<HDC>(wParam));
    case WM_SIZE:
      // The client size is packed in two words: 0x00C80140 means 320 wide and 200 high.
      OnSize(UINT(wParam), LOWORD(uintptr_t(lParam)), HIWORD(uintptr_t(lParam)));
      return 0;
    case WM_TIMER:
      OnTimer(wParam);
      return 0;
    case WM_LBUTTONDOWN:
      OnLButtonDown(UINT(wParam), PointOf(lParam));
      return 0;
    case WM_LBUTTONUP:
      OnLButtonUp(UINT(wParam), PointOf(lParam));
      return 0;
    case WM_LBUTTONDBLCLK:
      OnLButtonDblClk(UINT(wParam), PointOf(lParam));
      return 0;
    case WM_RBUTTONDOWN:
      OnRButtonDown(UINT(wParam), PointOf(lParam));
      return 0;
    case WM_MOUSEMOVE:
      OnMouseMove(UINT(wParam), PointOf(lParam));
      return 0;
    case WM_MOUSEWHEEL:
      // The wheel delta is signed, hence the cast to short: 0xFF88 becomes -120, one notch towards
      // the user. This point is in screen coordinates, unlike those of the button and move
      // messages.
      return OnMouseWheel(LOWORD(wParam), short(HIWORD(wParam)), PointOf(lParam));
    case WM_CONTEXTMENU:
      // The point is in screen coordinates. A menu opened from the keyboard reports (-1, -1),
      // which handlers should treat as having no mouse position.
      OnContextMenu(reinterpret_cast<HWND>(wParam), PointOf(lParam));
      return 0;
    case WM_KEYDOWN:
      // The low word is the repeat count; the high word holds the scan code and key state flags.
      OnKeyDown(UINT(wParam), LOWORD(uintptr_t(lParam)), HIWORD(uintptr_t(lParam)));
      return 0;
    case WM_CHAR:
      OnChar(UINT(wParam), LOWORD(uintptr_t(lParam)), HIWORD(uintptr_t(lParam)));
      return 0;
    case WM_SETFOCUS:
      OnSetFocus(reinterpret_cast<HWND>(wParam));
      return 0;
    case WM_KILLFOCUS:
      OnKillFocus(reinterpret_cast<HWND>(wParam));
      return 0;
    case WM_HELP:
      return OnHelpInfo(reinterpret_cast<HELPINFO*>(lParam));
    case WM_DROPFILES:
      OnDropFiles(reinterpret_cast<HDROP>(wParam));
      return 0;
    case WM_GETMINMAXINFO:
      OnGetMinMaxInfo(reinterpret_cast<MINMAXINFO*>(lParam));
      return 0;
  }
  return Default();
}

// FALSE from this and the next three methods means not handled, so the caller carries on with its
// next candidate.
BOOL CWnd::OnCommand(WPARAM, LPARAM) {
  return FALSE;
}
BOOL CWnd::OnNotify(WPARAM, LPARAM, LRESULT*) {
  return FALSE;
}
BOOL CWnd::OnChildNotify(UINT, WPARAM, LPARAM, LRESULT*) {
  return FALSE;
}
BOOL CWnd::PreTranslateMessage(MSG*) {
  return FALSE;
}
// This and the handlers below fall through to Default(), so an override that calls its base
// version keeps the window's native behaviour.
int CWnd::OnCreate(CREATESTRUCT*) {
  return int(Default());
}
void CWnd::OnDestroy() {
  Default();
}
void CWnd::OnClose() {
  Default();
}
// An override must either call this or paint through a CPaintDC. Otherwise the update region stays
// invalid and WM_PAINT keeps coming.
void CWnd::OnPaint() {
  Default();
}
BOOL CWnd::OnEraseBkgnd(HDC) {
  return BOOL(Default());
}
void CWnd::OnSize(UINT, int, int) {
  Default();
}
void CWnd::OnTimer(UINT_PTR) {
  Default();
}
void CWnd::OnHScroll(UINT, UINT, HWND) {
  Default();
}
void CWnd::OnVScroll(UINT, UINT, HWND) {
  Default();
}
void CWnd::OnLButtonDown(UINT, POINT) {
  Default();
}
void CWnd::OnLButtonUp(UINT, POINT) {
  Default();
}
void CWnd::OnLButtonDblClk(UINT, POINT) {
  Default();
}
void CWnd::OnRButtonDown(UINT, POINT) {
  Default();
}
void CWnd::OnMouseMove(UINT, POINT) {
  Default();
}
BOOL CWnd::OnMouseWheel(UINT, short, POINT) {
  return BOOL(Default());
}
void CWnd::OnContextMenu(HWND, POINT) {
  Default();
}
void CWnd::OnKeyDown(UINT, UINT, UINT) {
  Default();
}
void CWnd::OnChar(UINT, UINT, UINT) {
  Default();
}
void CWnd::OnSetFocus(HWND) {
  Default();
}
void CWnd::OnKillFocus(HWND) {
  Default();
}
void CWnd::OnDrawItem(int, DRAWITEMSTRUCT*) {
  Default();
}
void CWnd::OnMeasureItem(int, MEASUREITEMSTRUCT*) {
  Default();
}
HBRUSH CWnd::OnCtlColor(HDC, HWND, UINT) {
  return reinterpret_cast<HBRUSH>(Default());
}
BOOL CWnd::OnHelpInfo(HELPINFO*) {
  return BOOL(Default());
}
void CWnd::OnDropFiles(HDROP) {
  Default();
}
void CWnd::OnGetMinMaxInfo(MINMAXINFO*) {
  Default();
}

LRESULT CWnd::SendMessage(UINT msg, WPARAM wParam, LPARAM lParam) const {
  return win::SendMessage(m_hWnd, msg, wParam, lParam);
}
BOOL CWnd::PostMessage(UINT msg, WPARAM wParam, LPARAM lParam) const {
  return win::PostMessage(m_hWnd, msg, wParam, lParam);
}
// The result may be a temporary wrapper, so use it at once rather than storing it. The same goes
// for GetParent and SetFocus.
CWnd* CWnd::GetDlgItem(int id) const {
  return FromHandle(win::GetDlgItem(m_hWnd, id));
}
CWnd* CWnd::GetParent() const {
  return FromHandle(win::GetParent(m_hWnd));
}
int CWnd::GetDlgCtrlID() const {
  return win::GetDlgCtrlID(m_hWnd);
}
void CWnd::SetWindowText(const std::string& text) {
  win::SetWindowText(m_hWnd, text.c_str());
}
std::string CWnd::GetWindowText() const {
  return win::GetWindowText(m_hWnd);
}
void CWnd::SetDlgItemText(int id, const std::string& text) {
  win::SetDlgItemText(m_hWnd, id, text.c_str());
}
std::string CWnd::GetDlgItemText(int id) const {
  return win::GetDlgItemText(m_hWnd, id);
}
void CWnd::CheckDlgButton(int id, UINT check) {
  win::CheckDlgButton(m_hWnd, id, check);
}
UINT CWnd::IsDlgButtonChecked(int id) const {
  return win::IsDlgButtonChecked(m_hWnd, id);
}
BOOL CWnd::EnableWindow(BOOL enable) {
  return win::EnableWindow(m_hWnd, enable);
}
BOOL CWnd::IsWindowEnabled() const {
  return win::IsWindowEnabled(m_hWnd);
}
BOOL CWnd::ShowWindow(int cmd) {
  return win::ShowWindow(m_hWnd, cmd);
}
BOOL CWnd::IsWindowVisible() const {
  return win::IsWindowVisible(m_hWnd);
}
void CWnd::MoveWindow(int x, int y, int cx, int cy, BOOL repaint) {
  win::MoveWindow(m_hWnd, x, y, cx, cy, repaint);
}
void CWnd::MoveWindow(const RECT& r, BOOL repaint) {
  MoveWindow(r.left, r.top, r.Width(), r.Height(), repaint);
}
// A null after passes a null handle, which Windows reads as HWND_TOP, so the window is raised
// unless flags include SWP_NOZORDER.
BOOL CWnd::SetWindowPos(const CWnd* after, int x, int y, int cx, int cy, UINT flags) {
  return win::SetWindowPos(m_hWnd, after ? after->m_hWnd : nullptr, x, y, cx, cy, flags);
}
void CWnd::GetClientRect(RECT* r) const {
  win::GetClientRect(m_hWnd, r);
}
void CWnd::GetWindowRect(RECT* r) const {
  win::GetWindowRect(m_hWnd, r);
}
void CWnd::ScreenToClient(POINT* p) const {
  win::ScreenToClient(m_hWnd, p);
}
// Converts the two corners separately. With the client origin at (100, 50), {110, 60, 210, 160}
// becomes {10, 10, 110, 110}.
void CWnd::ScreenToClient(RECT* r) const {
  POINT a{r->left, r->top}, b{r->right, r->bottom};
  win::ScreenToClient(m_hWnd, &a);
  win::ScreenToClient(m_hWnd, &b);
  *r = {a.x, a.y, b.x, b.y};
}
void CWnd::ClientToScreen(POINT* p) const {
  win::ClientToScreen(m_hWnd, p);
}
void CWnd::Invalidate(BOOL erase) {
  win::InvalidateRect(m_hWnd, nullptr, erase);
}
void CWnd::InvalidateRect(const RECT* r, BOOL erase) {
  win::InvalidateRect(m_hWnd, r, erase);
}
void CWnd::UpdateWindow() {
  win::UpdateWindow(m_hWnd);
}
UINT_PTR CWnd::SetTimer(UINT_PTR id, UINT ms, TIMERPROC proc) {
  return win::SetTimer(m_hWnd, id, ms, proc);
}
BOOL CWnd::KillTimer(UINT_PTR id) {
  return win::KillTimer(m_hWnd, id);
}
CWnd* CWnd::SetFocus() {
  return FromHandle(win::SetFocus(m_hWnd));
}
void CWnd::SetFont(HFONT font, BOOL redraw) {
  SendMessage(WM_SETFONT, reinterpret_cast<WPARAM>(font), redraw);
}
HFONT CWnd::GetFont() const {
  return reinterpret_cast<HFONT>(SendMessage(WM_GETFONT));
}
DWORD CWnd::GetStyle() const {
  return DWORD(GetWindowLongPtr(m_hWnd, GWL_STYLE));
}
DWORD CWnd::GetExStyle() const {
  return DWORD(GetWindowLongPtr(m_hWnd, GWL_EXSTYLE));
}
// Bits are removed before others are added, so a bit in both sets ends up on. Style 0x6 with
// remove 0x2 and add 0x8 gives 0xC. FALSE means that nothing had to change.
BOOL CWnd::ModifyStyle(DWORD remove, DWORD add, UINT flags) {
  DWORD s = GetStyle();
  DWORD n = (s & ~remove) | add;
  if (n == s) return FALSE;
  SetWindowLongPtr(m_hWnd, GWL_STYLE, LONG_PTR(n));
  // Windows caches frame data, so a style that affects the border needs SWP_FRAMECHANGED in flags
  // to show. The zero position and size are ignored because of the added flags.
  if (flags)
    win::SetWindowPos(m_hWnd, nullptr, 0, 0, 0, 0, flags | SWP_NOSIZE | SWP_NOMOVE | SWP_NOZORDER);
  return TRUE;
}
BOOL CWnd::ModifyStyleEx(DWORD remove, DWORD add, UINT flags) {
  DWORD s = GetExStyle();
  DWORD n = (s & ~remove) | add;
  if (n == s) return FALSE;
  SetWindowLongPtr(m_hWnd, GWL_EXSTYLE, LONG_PTR(n));
  if (flags)
    win::SetWindowPos(m_hWnd, nullptr, 0, 0, 0, 0, flags | SWP_NOSIZE | SWP_NOMOVE | SWP_NOZORDER);
  return TRUE;
}
int CWnd::MessageBox(const char* text, const char* caption, UINT type) {
  return win::MessageBox(m_hWnd, text, caption, type);
}
void CWnd::DragAcceptFiles(BOOL accept) {
  win::DragAcceptFiles(m_hWnd, accept);
}

// ---- Device contexts ----

BOOL CDC::CreateCompatibleDC(CDC* other) {
  // A null source asks for a context compatible with the screen.
  m_hDC = win::CreateCompatibleDC(other ? other->m_hDC : nullptr);
  return m_hDC ? TRUE : FALSE;
}
// For use while handling WM_PAINT: BeginPaint validates the update region. The handle is copied so
// that the destructor can end the paint without going through the window object.
CPaintDC::CPaintDC(CWnd* wnd) : m_hwnd(wnd->m_hWnd) {
  m_hDC = BeginPaint(m_hwnd, &m_ps);
}
CPaintDC::~CPaintDC() {
  EndPaint(m_hwnd, &m_ps);
}
// For drawing outside WM_PAINT; the update region is left alone.
CClientDC::CClientDC(CWnd* wnd) : m_hwnd(wnd->m_hWnd) {
  m_hDC = GetDC(m_hwnd);
}
CClientDC::~CClientDC() {
  ReleaseDC(m_hwnd, m_hDC);
}

// ---- Data exchange ----

void DDX_Text(CDataExchange* dx, int id, std::string& value) {
  // True copies from the control to the variable, false from the variable to the control. The
  // other exchange functions follow the same direction.
  if (dx->m_bSaveAndValidate)
    value = dx->m_pDlgWnd->GetDlgItemText(id);
  else
    dx->m_pDlgWnd->SetDlgItemText(id, value);
}
void DDX_Text(CDataExchange* dx, int id, int& value) {
  if (dx->m_bSaveAndValidate) {
    // GetDlgItemInt returns 0 both for the text "0" and for text it cannot read, so ok tells them
    // apart. On failure the variable keeps its old value and m_failed makes UpdateData return
    // FALSE.
    BOOL ok = FALSE;
    int v = int(GetDlgItemInt(dx->m_pDlgWnd->m_hWnd, id, &ok, TRUE));
    if (ok)
      value = v;
    else
      dx->m_failed = true;
  } else {
    // The last argument asks for signed output, so -5 passed as 4294967291 still shows as -5.
    SetDlgItemInt(dx->m_pDlgWnd->m_hWnd, id, UINT(value), TRUE);
  }
}
void DDX_Check(CDataExchange* dx, int id, int& value) {
  if (dx->m_bSaveAndValidate)
    value = int(dx->m_pDlgWnd->IsDlgButtonChecked(id));
  else
    dx->m_pDlgWnd->CheckDlgButton(id, UINT(value));
}
// The id names the first button of a group and value is a zero-based index, with -1 for no choice.
// With three buttons and the second checked, saving gives 1; loading 1 checks the second and
// clears the others.
void DDX_Radio(CDataExchange* dx, int id, int& value) {
  HWND dlg = dx->m_pDlgWnd->m_hWnd;
  HWND first = win::GetDlgItem(dlg, id);
  if (!first) return;
  if (dx->m_bSaveAndValidate) value = -1;
  int index = 0;
  for (HWND c = first; c; c = GetWindow(c, GW_HWNDNEXT), ++index) {
    // The first button normally carries WS_GROUP itself, so it is exempt. The control after the
    // last button needs that style too, or the walk goes on and treats later siblings as part of
    // the group.
    if (c != first && (GetWindowLongPtr(c, GWL_STYLE) & WS_GROUP)) break;
    if (dx->m_bSaveAndValidate) {
      if (win::SendMessage(c, BM_GETCHECK, 0, 0) == BST_CHECKED) value = index;
    } else {
      win::SendMessage(c, BM_SETCHECK, index == value ? BST_CHECKED : BST_UNCHECKED, 0);
    }
  }
}
// An index of -1 stands for no selection in both directions.
void DDX_CBIndex(CDataExchange* dx, int id, int& value) {
  HWND c = win::GetDlgItem(dx->m_pDlgWnd->m_hWnd, id);
  if (dx->m_bSaveAndValidate)
    value = int(win::SendMessage(c, CB_GETCURSEL, 0, 0));
  else
    win::SendMessage(c, CB_SETCURSEL, WPARAM(value), 0);
}
void DDX_LBIndex(CDataExchange* dx, int id, int& value) {
  HWND c = win::GetDlgItem(dx->m_pDlgWnd->m_hWnd, id);
  if (dx->m_bSaveAndValidate)
    value = int(win::SendMessage(c, LB_GETCURSEL, 0, 0));
  else
    win::SendMessage(c, LB_SETCURSEL, WPARAM(value), 0);
}
// The TRUE sent with TBM_SETPOS makes the slider redraw at its new position.
void DDX_Slider(CDataExchange* dx, int id, int& value) {
  HWND c = win::GetDlgItem(dx->m_pDlgWnd->m_hWnd, id);
  if (dx->m_bSaveAndValidate)
    value = int(win::SendMessage(c, TBM_GETPOS, 0, 0));
  else
    win::SendMessage(c, TBM_SETPOS, TRUE, LPARAM(value));
}
// Binds the control on the first exchange. Later exchanges find m_hWnd set and skip it, so it can
// stay in DoDataExchange.
void DDX_Control(CDataExchange* dx, int id, CWnd& control) {
  if (!control.m_hWnd) control.SubclassDlgItem(UINT(id), dx->m_pDlgWnd);
}

// ---- Dialogs ----

namespace {
// Declines each message so that the standard dialog handling goes on. The real work happens
// earlier, in CWndProc, which CreationHook installs over the dialog window.
INT_PTR PassiveDlgProc(HWND, UINT, WPARAM, LPARAM) {
  return FALSE;
}
}  // namespace

CDialog::CDialog(UINT template_id, CWnd* parent, HINSTANCE instance)
    : m_nIDTemplate(template_id), m_pParentWnd(parent), m_hInstance(instance) {}
// Only the pointer is stored, so the template must stay alive until the dialog has been created.
CDialog::CDialog(const DialogTemplate* tmpl, CWnd* parent, HINSTANCE instance)
    : m_nIDTemplate(0), m_lpTemplate(tmpl), m_pParentWnd(parent), m_hInstance(instance) {}

// Returns the value given to EndDialog, or -1 if no template is found or the object already has a
// window. A template pointer takes precedence over the id, and without a parent the main window is
// used.
INT_PTR CDialog::DoModal() {
  const DialogTemplate* t =
      m_lpTemplate ? m_lpTemplate
                   : FindDialogTemplate(m_hInstance, MAKEINTRESOURCE(int(m_nIDTemplate)));
  if (!t || m_hWnd) return -1;
  // Set before creation because OnInitDialog may already call EndDialog, which picks its method by
  // this flag.
  m_modal = true;
  HWND parent =
      m_pParentWnd ? m_pParentWnd->m_hWnd : (AfxGetMainWnd() ? AfxGetMainWnd()->m_hWnd : nullptr);
  SetNextCreationHook(&CWnd::CreationHook, this);
  INT_PTR r = DialogBoxIndirectParam(m_hInstance, t, parent, PassiveDlgProc, 0);
  SetNextCreationHook(nullptr, nullptr);
  m_modal = false;
  return r;
}

// Returns without waiting for the dialog to close. A template given to the constructor still wins
// over template_id, and a null parent stays null, unlike in DoModal.
BOOL CDialog::Create(UINT template_id, CWnd* parent) {
  m_nIDTemplate = template_id;
  m_pParentWnd = parent;
  const DialogTemplate* t =
      m_lpTemplate ? m_lpTemplate
                   : FindDialogTemplate(m_hInstance, MAKEINTRESOURCE(int(template_id)));
  if (!t || m_hWnd) return FALSE;
  SetNextCreationHook(&CWnd::CreationHook, this);
  HWND h = CreateDialogIndirectParam(m_hInstance, t, parent ? parent->m_hWnd : nullptr,
                                     PassiveDlgProc, 0);
  SetNextCreationHook(nullptr, nullptr);
  return h ? TRUE : FALSE;
}

// A modal dialog must be ended this way so that DoModal's loop stops. For a modeless one the
// window is destroyed and result is dropped.
void CDialog::EndDialog(int result) {
  if (m_modal)
    win::EndDialog(m_hWnd, result);
  else
    DestroyWindow();
}

// Loads the variables into the controls. TRUE lets Windows set the initial focus; an override that
// sets focus itself should return FALSE.
BOOL CDialog::OnInitDialog() {
  UpdateData(FALSE);
  return TRUE;
}
// A failed exchange leaves the dialog open so that the user can correct the input.
void CDialog::OnOK() {
  if (UpdateData(TRUE)) EndDialog(IDOK);
}
void CDialog::OnCancel() {
  EndDialog(IDCANCEL);
}
void CDialog::DoDataExchange(CDataExchange*) {}

// There is no rollback: when one field fails, the variables of fields that were read successfully
// have already changed.
BOOL CDialog::UpdateData(BOOL save) {
  CDataExchange dx(this, save);
  DoDataExchange(&dx);
  return dx.m_failed ? FALSE : TRUE;
}

// Commands are handled here rather than in CWnd::WindowProc, because the OK and Cancel defaults
// must come after OnCommand but before Default().
LRESULT CDialog::WindowProc(UINT msg, WPARAM wParam, LPARAM lParam) {
  if (msg == WM_INITDIALOG) return OnInitDialog();
  if (msg != WM_COMMAND) return CWnd::WindowProc(msg, wParam, lParam);
  LRESULT r = 0;
  if (lParam && Reflect(reinterpret_cast<HWND>(lParam), msg, wParam, lParam, &r)) return r;
  if (OnCommand(wParam, lParam)) return 0;
  // Unhandled OK and Cancel end the dialog.
  if (HIWORD(wParam) == BN_CLICKED && LOWORD(wParam) == IDOK) {
    OnOK();
    return 0;
  }
  // Escape ends up here too, since IsDialogMessage turns it into an IDCANCEL command.
  if (HIWORD(wParam) == BN_CLICKED && LOWORD(wParam) == IDCANCEL) {
    OnCancel();
    return 0;
  }
  return Default();
}

// Provides Tab, arrow, Enter and Escape handling. TRUE means the message has already been
// processed, so the loop must not dispatch it again.
BOOL CDialog::PreTranslateMessage(MSG* msg) {
  return IsDialogMessage(m_hWnd, msg);
}

// ---- Application, document, view, frame ----

CWinApp::CWinApp() {
  g_app = this;
}
CWinApp::~CWinApp() {
  // Leaves the pointer alone if a later application object has replaced this one.
  if (g_app == this) g_app = nullptr;
}
CWinApp* AfxGetApp() {
  return g_app;
}
CWnd* AfxGetMainWnd() {
  return g_app ? g_app->m_pMainWnd : nullptr;
}

// Windows without a permanent object are skipped but their parents are still tried, so a plain
// edit control's keys reach its dialog. A message without a window returns FALSE at once.
BOOL WalkPreTranslateTree(MSG* msg) {
  // The target and its parents may take the message first.
  for (HWND h = msg->hwnd; h; h = win::GetParent(h))
    if (CWnd* w = CWnd::FromHandlePermanent(h); w && w->PreTranslateMessage(msg)) return TRUE;
  return FALSE;
}

BOOL CWinApp::PreTranslateMessage(MSG* msg) {
  return WalkPreTranslateTree(msg);
}

int CWinApp::Run() {
  MSG m;
  for (;;) {
    BOOL got = GetMessage(&m, nullptr);
    // GetMessage returns zero for WM_QUIT, whose wParam is the code passed to PostQuitMessage. It
    // is stored first so that ExitInstance can use it.
    if (!got) {
      m_exit_code = int(m.wParam);
      break;
    }
    if (!PreTranslateMessage(&m)) {
      TranslateMessage(&m);
      DispatchMessage(&m);
    }
  }
  return ExitInstance();
}

// Null and duplicate views are ignored. Link views through CView::SetDocument, which also sets the
// view's own pointer; the view's destructor needs that to remove itself.
void CDocument::AddView(CView* view) {
  if (view && std::find(m_views.begin(), m_views.end(), view) == m_views.end())
    m_views.push_back(view);
}
void CDocument::RemoveView(CView* view) {
  m_views.erase(std::remove(m_views.begin(), m_views.end(), view), m_views.end());
}
// Loops over a copy, so OnUpdate may add or remove views. A view removed meanwhile is still
// called, so views must not be deleted during the update.
void CDocument::UpdateAllViews(CView* sender, LPARAM hint, void* object) {
  for (CView* v : std::vector<CView*>(m_views))
    if (v != sender) v->OnUpdate(sender, hint, object);
}

// Takes the view off the list so that a later UpdateAllViews does not call a dead object.
CView::~CView() {
  if (m_pDocument) m_pDocument->RemoveView(this);
}
// Leaves the old document before joining the new one. Setting the same document again moves the
// view to the end of its list.
void CView::SetDocument(CDocument* doc) {
  if (m_pDocument) m_pDocument->RemoveView(this);
  m_pDocument = doc;
  if (doc) doc->AddView(this);
}
void CView::OnUpdate(CView*, LPARAM, void*) {
  Invalidate();
}
// The paint context lasts until OnDraw returns, and its destructor then ends the paint.
void CView::OnPaint() {
  CPaintDC dc(this);
  OnDraw(&dc);
}

namespace {
const char* FrameClass() {
  // The static initialiser registers the class once, when a frame first needs it.
  static const char* name = [] {
    WNDCLASS wc;
    wc.lpfnWndProc = win::DefWindowProc;
    wc.style = CS_HREDRAW | CS_VREDRAW;
    // A system colour used as a class brush is passed as its index plus one, because index 0 would
    // otherwise look like a null brush.
    wc.hbrBackground = reinterpret_cast<HBRUSH>(uintptr_t(COLOR_APPWORKSPACE + 1));
    wc.hCursor = LoadCursor(nullptr, IDC_ARROW);
    wc.lpszClassName = "TV3FrameWnd";
    RegisterClass(wc);
    return "TV3FrameWnd";
  }();
  return name;
}
}  // namespace

// Follows the same hook sequence as CreateEx, but passes a real menu where that passes a control
// id. A null class name selects the default frame class.
BOOL CFrameWnd::Create(const char* class_name, const char* title, DWORD style, const RECT& rect,
                       CWnd* parent, HMENU menu) {
  if (m_hWnd) return FALSE;
  SetNextCreationHook(&CWnd::CreationHook, this);
  HWND h = CreateWindowEx(0, class_name ? class_name : FrameClass(), title, style, rect.left,
                          rect.top, rect.Width(), rect.Height(), parent ? parent->m_hWnd : nullptr,
                          menu, nullptr, nullptr);
  SetNextCreationHook(nullptr, nullptr);
  return h ? TRUE : FALSE;
}

// Puts the tool bar at the top, the status bar at the bottom and the view between them. In an 800
// by 600 client area with bars 28 and 20 high, bottom becomes 580 and the view gets y = 28 and
// height 552. Hidden bars take no space.
void CFrameWnd::RecalcLayout() {
  RECT cr;
  GetClientRect(&cr);
  int top = 0, bottom = cr.bottom;
  if (m_tool && win::IsWindowVisible(m_tool)) {
    RECT tr;
    win::GetWindowRect(m_tool, &tr);
    win::MoveWindow(m_tool, 0, 0, cr.right, tr.bottom - tr.top, TRUE);
    top = tr.bottom - tr.top;
  }
  if (m_status && win::IsWindowVisible(m_status)) {
    RECT sr;
    win::GetWindowRect(m_status, &sr);
    bottom -= sr.bottom - sr.top;
    win::MoveWindow(m_status, 0, bottom, cr.right, sr.bottom - sr.top, TRUE);
  }
  // If the bars leave no room, the height is clamped to 0: a client height of 30 with those bars
  // would otherwise give -18.
  if (m_view && m_view->m_hWnd) m_view->MoveWindow(0, top, cr.right, std::max(0, bottom - top));
}

void CFrameWnd::OnSize(UINT, int, int) {
  RecalcLayout();
}
void CFrameWnd::OnClose() {
  // This test must come before DestroyWindow, since PostNcDestroy clears the main window pointer
  // while the window is being destroyed.
  if (AfxGetMainWnd() == this) PostQuitMessage(0);
  DestroyWindow();
}
// Keeps AfxGetMainWnd from returning a frame whose window is gone. The frame object itself is not
// deleted here.
void CFrameWnd::PostNcDestroy() {
  if (g_app && g_app->m_pMainWnd == this) g_app->m_pMainWnd = nullptr;
}

// ---- Controls ----

namespace {
// Returns true when the message was consumed. A null measure leaves WM_MEASUREITEM to the parent.
bool ReflectDraw(UINT msg, LPARAM lParam, const std::function<void(DRAWITEMSTRUCT*)>& draw,
                 const std::function<void(MEASUREITEMSTRUCT*)>& measure) {
  if (msg == WM_DRAWITEM) {
    draw(reinterpret_cast<DRAWITEMSTRUCT*>(lParam));
    return true;
  }
  if (msg == WM_MEASUREITEM && measure) {
    measure(reinterpret_cast<MEASUREITEMSTRUCT*>(lParam));
    return true;
  }
  return false;
}
}  // namespace

// The static's type is a number within the masked bits, not a set of flags, so it is compared for
// equality. Button types work the same way.
BOOL CStatic::OnChildNotify(UINT msg, WPARAM, LPARAM lParam, LRESULT*) {
  return (GetStyle() & SS_TYPEMASK) == SS_OWNERDRAW &&
         ReflectDraw(
             msg, lParam, [this](DRAWITEMSTRUCT* d) { DrawItem(d); }, nullptr);
}
BOOL CButton::OnChildNotify(UINT msg, WPARAM, LPARAM lParam, LRESULT*) {
  return (GetStyle() & BS_TYPEMASK) == BS_OWNERDRAW &&
         ReflectDraw(
             msg, lParam, [this](DRAWITEMSTRUCT* d) { DrawItem(d); }, nullptr);
}
// The owner-draw styles of a list box are separate bits, so either one is enough.
BOOL CListBox::OnChildNotify(UINT msg, WPARAM, LPARAM lParam, LRESULT*) {
  return (GetStyle() & (LBS_OWNERDRAWFIXED | LBS_OWNERDRAWVARIABLE)) &&
         ReflectDraw(
             msg, lParam, [this](DRAWITEMSTRUCT* d) { DrawItem(d); },
             [this](MEASUREITEMSTRUCT* m) { MeasureItem(m); });
}
BOOL CComboBox::OnChildNotify(UINT msg, WPARAM, LPARAM lParam, LRESULT*) {
  return (GetStyle() & CBS_OWNERDRAWFIXED) &&
         ReflectDraw(
             msg, lParam, [this](DRAWITEMSTRUCT* d) { DrawItem(d); },
             [this](MEASUREITEMSTRUCT* m) { MeasureItem(m); });
}

// The buffer has room for the terminator, which is then trimmed: "Open" gives n = 4, a buffer of 5
// and a result of 4. A bad index makes n negative and returns an empty string, just as an empty
// item does.
std::string CListBox::GetText(int i) const {
  LRESULT n = SendMessage(LB_GETTEXTLEN, WPARAM(i));
  if (n < 0) return {};
  std::string s(size_t(n) + 1, '\0');
  SendMessage(LB_GETTEXT, WPARAM(i), reinterpret_cast<LPARAM>(s.data()));
  s.resize(size_t(n));
  return s;
}

std::string CComboBox::GetLBText(int i) const {
  LRESULT n = SendMessage(CB_GETLBTEXTLEN, WPARAM(i));
  if (n < 0) return {};
  std::string s(size_t(n) + 1, '\0');
  SendMessage(CB_GETLBTEXT, WPARAM(i), reinterpret_cast<LPARAM>(s.data()));
  s.resize(size_t(n));
  return s;
}

// The cast is needed because the structure is also used for reading text back; inserting does not
// write through it. The result is the new tab's index, or -1 on failure.
int CTabCtrl::InsertItem(int index, const char* text, LPARAM param) {
  TCITEM ti;
  ti.mask = TCIF_TEXT | TCIF_PARAM;
  ti.pszText = const_cast<char*>(text);
  ti.lParam = param;
  return int(SendMessage(TCM_INSERTITEM, WPARAM(index), reinterpret_cast<LPARAM>(&ti)));
}

LPARAM CTabCtrl::GetItemData(int i) const {
  TCITEM ti;
  ti.mask = TCIF_PARAM;
  SendMessage(TCM_GETITEM, WPARAM(i), reinterpret_cast<LPARAM>(&ti));
  return ti.lParam;
}

// Only the text is set here; attach data afterwards with SetItemData.
HTREEITEM CTreeCtrl::InsertItem(const char* text, HTREEITEM parent, HTREEITEM after) {
  TVINSERTSTRUCT is;
  is.hParent = parent;
  is.hInsertAfter = after;
  is.item.mask = TVIF_TEXT;
  is.item.pszText = const_cast<char*>(text);
  return reinterpret_cast<HTREEITEM>(SendMessage(TVM_INSERTITEM, 0, reinterpret_cast<LPARAM>(&is)));
}

std::string CTreeCtrl::GetItemText(HTREEITEM item) const {
  return TreeItemText(m_hWnd, item);
}

BOOL CTreeCtrl::SetItemText(HTREEITEM item, const char* text) {
  TVITEM it;
  it.mask = TVIF_TEXT;
  it.hItem = item;
  it.pszText = const_cast<char*>(text);
  return BOOL(SendMessage(TVM_SETITEM, 0, reinterpret_cast<LPARAM>(&it)));
}

uintptr_t CTreeCtrl::GetItemData(HTREEITEM item) const {
  TVITEM it;
  it.mask = TVIF_PARAM;
  it.hItem = item;
  SendMessage(TVM_GETITEM, 0, reinterpret_cast<LPARAM>(&it));
  return uintptr_t(it.lParam);
}

// The tree stores the bare value, so if it is a pointer the caller still owns what it points to.
BOOL CTreeCtrl::SetItemData(HTREEITEM item, uintptr_t data) {
  TVITEM it;
  it.mask = TVIF_PARAM;
  it.hItem = item;
  it.lParam = LPARAM(data);
  return BOOL(SendMessage(TVM_SETITEM, 0, reinterpret_cast<LPARAM>(&it)));
}

// The point must be in client coordinates, so convert screen points with ScreenToClient first. The
// result is null when no item is there, and flags may be null.
HTREEITEM CTreeCtrl::HitTest(POINT pt, UINT* flags) const {
  TVHITTESTINFO hi;
  hi.pt = pt;
  SendMessage(TVM_HITTEST, 0, reinterpret_cast<LPARAM>(&hi));
  if (flags) *flags = hi.flags;
  return hi.hItem;
}

}  // namespace win::mfc
