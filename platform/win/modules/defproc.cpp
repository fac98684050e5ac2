// Default window behaviour, frames and scroll bars of windows, input routing, cursors,
// dropped files and snapshots.
#include <algorithm>
#include <atomic>
#include <cstring>

#include "internal.h"
#include "win/controls.h"
#include "win/dialogs.h"

namespace win {
namespace detail {

// Gives windows their default behaviour and carries input to them. Mouse and key input enters
// through the helpers in the input namespace; RouteMouse and RouteKey pick a target and post the
// message to it, and DefWindowProc gives the fallback answer. A frame scroll bar keeps its range,
// page and position in its window's ScrollData, and one geometry calculation serves both drawing
// and hit testing so that the two agree. A scroll change marks the frame dirty, and PaintPending
// redraws it later, parents before children. Snapshots copy what was painted, after running
// pending painting where the calling thread may do so.
int ClampScrollPos(const ScrollData& d, int pos) {
  int max_pos = d.max - std::max(0, int(d.page) - 1);
  return std::clamp(pos, d.min, std::max(d.min, max_pos));
}

namespace {
// Geometry of a scroll bar: arrow size, then the track and thumb along it.
struct ScrollGeom {
  // Offsets count pixels from the bar's own top or left edge, not from the window's. The pairs are
  // half open: the thumb covers thumb0 up to, but not including, thumb1.
  int arrow, len, track0, track1, thumb0, thumb1;
};
// Works along the long side, so one calculation serves both directions. Example: a vertical bar 16
// wide and 116 high with min 0, max 99 and page 25 has arrows of 16, a track from 16 to 100 (84
// pixels) and a thumb of 84 * 25 / 100 = 21. At pos 25 the span is 75, the offset (84 - 21) * 25 /
// 75 = 21, and the thumb covers 37 to 58.
ScrollGeom Geometry(const RECT& r, bool vertical, const ScrollData& d) {
  int len = vertical ? r.Height() : r.Width();
  int thick = vertical ? r.Width() : r.Height();
  ScrollGeom g{};
  g.len = len;
  // On a bar shorter than two full arrows, each shrinks to half the length, so they do not overlap
  // and the track does not become negative.
  g.arrow = std::min(thick, len / 2);
  g.track0 = g.arrow;
  g.track1 = len - g.arrow;
  int track = g.track1 - g.track0;
  int range = d.max - d.min + 1;
  // The thumb is to the track as the page is to the range, but at least 8 pixels long. Without a
  // page it is as long as the bar is thick. The product is taken in 64 bits so that large pages do
  // not overflow.
  int thumb = range <= 0 ? track
                         : (d.page ? std::max(8, int(int64_t(track) * d.page / range))
                                   : std::min(track, thick));
  // The 8-pixel minimum, or a page larger than the range, could exceed the track; the cap keeps
  // the thumb between the arrows.
  thumb = std::min(thumb, track);
  // The distance the position can travel, matching the upper limit in ClampScrollPos. When
  // everything fits it is 0 or less, and the thumb then stays at the start without a division by
  // zero.
  int span = range - std::max(1, int(d.page));
  int pos = ClampScrollPos(d, d.pos) - d.min;
  int off = span > 0 ? int(int64_t(track - thumb) * pos / span) : 0;
  g.thumb0 = g.track0 + off;
  g.thumb1 = g.thumb0 + thumb;
  return g;
}
}  // namespace

// Paints from back to front: trough, arrows, thumb. A disabled bar gets inactive arrows and no
// thumb.
void DrawScrollBar(HDC hdc, const RECT& r, bool vertical, const ScrollData& d, bool enabled) {
  ScrollGeom g = Geometry(r, vertical, d);
  // Turns a stretch along the bar into a rectangle across its full thickness, so the code below
  // need not care about direction.
  auto piece = [&](int a, int b) {
    return vertical ? RECT{r.left, r.top + a, r.right, r.top + b}
                    : RECT{r.left + a, r.top, r.left + b, r.bottom};
  };
  FillSolidRect(hdc, r, GetSysColor(COLOR_SCROLLBAR));
  UINT dis = enabled ? 0 : DFCS_INACTIVE;
  RECT a1 = piece(0, g.arrow), a2 = piece(g.len - g.arrow, g.len);
  DrawFrameControl(hdc, &a1, DFC_SCROLL, (vertical ? DFCS_SCROLLUP : DFCS_SCROLLLEFT) | dis);
  DrawFrameControl(hdc, &a2, DFC_SCROLL, (vertical ? DFCS_SCROLLDOWN : DFCS_SCROLLRIGHT) | dis);
  if (enabled && g.thumb1 > g.thumb0) {
    RECT t = piece(g.thumb0, g.thumb1);
    FillSolidRect(hdc, t, GetSysColor(COLOR_BTNFACE));
    DrawEdge(hdc, &t, EDGE_RAISED, BF_RECT);
  }
}

// Maps a point to the scroll request that a click there stands for. A miss is -1 because SB_LINEUP
// is itself 0. Horizontal bars get the vertical names, whose values are the same in Win32. With
// the thumb at 37 to 58 on a bar 116 long, offset 10 is line up, 30 page up, 40 the thumb, 70 page
// down and 100 line down.
int ScrollHitTest(const RECT& r, bool vertical, const ScrollData& d, POINT pt) {
  if (!PtInRect(&r, pt)) return -1;
  ScrollGeom g = Geometry(r, vertical, d);
  int at = vertical ? pt.y - r.top : pt.x - r.left;
  if (at < g.arrow) return int(SB_LINEUP);
  if (at >= g.len - g.arrow) return int(SB_LINEDOWN);
  if (at < g.thumb0) return int(SB_PAGEUP);
  if (at >= g.thumb1) return int(SB_PAGEDOWN);
  return int(SB_THUMBTRACK);
}

// Paints what lies outside the client area: menu bar, border, scroll bars and the corner between
// them. The flag is cleared before the early returns, so a window without a frame also counts as
// done.
void DrawNonClient(Window* w) {
  w->nc_dirty = false;
  RECT in = NcInsets(w);
  if (!in.left && !in.top && !in.right && !in.bottom) return;
  HDC hdc = MakeWindowDc(w, nullptr, true);
  if (!hdc) return;
  RECT wr{0, 0, w->rect.Width(), w->rect.Height()};
  if (!w->parent && w->menu) PaintMenuBar(w, hdc);
  if (w->parent) {
    if (w->ex_style & WS_EX_CLIENTEDGE) {
      RECT r = wr;
      DrawEdge(hdc, &r, EDGE_SUNKEN, BF_RECT);
    } else if (w->ex_style & WS_EX_STATICEDGE) {
      Draw3dRect(hdc, wr, GetSysColor(COLOR_BTNSHADOW), GetSysColor(COLOR_BTNHIGHLIGHT));
    } else if (w->style & WS_BORDER) {
      FrameRect(hdc, &wr, GetSysColorBrush(COLOR_WINDOWFRAME));
    }
  }
  // The left inset serves as the border width, since the scroll bars take their room at the right
  // and bottom. A child's bars sit inside that border.
  int b = w->parent ? in.left : 0;
  bool enabled = !(w->style & WS_DISABLED);
  if (w->style & WS_VSCROLL) {
    // When both bars are present, each stops short of the other. ClickFrameScrollBar computes the
    // same rectangles, so a change to this layout must be made there too or clicks will miss what
    // is drawn.
    RECT r{wr.right - b - GetSystemMetrics(SM_CXVSCROLL), b, wr.right - b,
           wr.bottom - b - ((w->style & WS_HSCROLL) ? GetSystemMetrics(SM_CYHSCROLL) : 0)};
    DrawScrollBar(hdc, r, true, w->vscroll, enabled);
  }
  if (w->style & WS_HSCROLL) {
    RECT r{b, wr.bottom - b - GetSystemMetrics(SM_CYHSCROLL),
           wr.right - b - ((w->style & WS_VSCROLL) ? GetSystemMetrics(SM_CXVSCROLL) : 0),
           wr.bottom - b};
    DrawScrollBar(hdc, r, false, w->hscroll, enabled);
    if (w->style & WS_VSCROLL) {
      // Neither bar covers the square where the two would meet, so it is filled here.
      RECT corner{r.right, r.top, wr.right - b, r.bottom};
      FillSolidRect(hdc, corner, GetSysColor(COLOR_BTNFACE));
    }
  }
  ReleaseDC(w->handle, hdc);
}

// Paints one invalid window per round and then searches again from the root, because a paint
// handler may destroy, show or invalidate windows and make a saved list stale. A hidden window is
// skipped together with its children. The round limit ends the loop when a handler keeps
// invalidating its own window.
void PaintPending(HWND root) {
  for (int guard = 0; guard < 10000; ++guard) {
    std::vector<HWND> stack{root};
    HWND found = nullptr;
    while (!stack.empty() && !found) {
      HWND h = stack.back();
      stack.pop_back();
      Window* w = Get(h);
      if (!w || !(w->style & WS_VISIBLE)) continue;
      if (w->nc_dirty) DrawNonClient(w);
      if (w->invalid && !cairo_region_is_empty(w->invalid)) {
        found = h;
        break;
      }
      // Pushed last to first, so the first child is popped and painted first and later ones draw
      // over it. HitTest relies on the same order when it asks the last child first.
      for (auto it = w->children.rbegin(); it != w->children.rend(); ++it) stack.push_back(*it);
    }
    if (!found) return;
    // Dispatched at once instead of queued, so the paint has run before the next search begins.
    MSG m{found, WM_PAINT, 0, 0, GetTickCount(), {}};
    DispatchMessage(&m);
  }
}

// A caller with a larger notification structure passes its embedded header; with null a local one
// is used. That one lives only until the send returns, so the parent must not keep the pointer.
// The result is the parent's answer, or 0 without a parent.
LRESULT SendNotify(HWND hwnd, UINT code, NMHDR* hdr) {
  NMHDR local;
  if (!hdr) hdr = &local;
  hdr->hwndFrom = hwnd;
  hdr->idFrom = UINT_PTR(GetDlgCtrlID(hwnd));
  hdr->code = code;
  HWND parent = GetParent(hwnd);
  return parent ? SendMessage(parent, WM_NOTIFY, hdr->idFrom, reinterpret_cast<LPARAM>(hdr)) : 0;
}

// The control id travels in the low word and the code in the high word: id 100 with code 2 arrives
// as wParam 0x00020064.
void SendCommandToParent(HWND hwnd, UINT code) {
  HWND parent = GetParent(hwnd);
  if (parent)
    SendMessage(parent, WM_COMMAND, MAKEWPARAM(unsigned(GetDlgCtrlID(hwnd)), code),
                reinterpret_cast<LPARAM>(hwnd));
}

// The parent may set text colours on hdc and return a brush. An answer of 0 falls back to
// DefWindowProc, which sets the system colours on the same hdc and so replaces colours a parent
// set while returning 0.
HBRUSH ControlColors(HWND hwnd, HDC hdc, UINT msg) {
  HWND parent = GetParent(hwnd);
  LRESULT r = parent ? SendMessage(parent, msg, reinterpret_cast<WPARAM>(hdc),
                                   reinterpret_cast<LPARAM>(hwnd))
                     : 0;
  if (!r)
    r = DefWindowProc(hwnd, msg, reinterpret_cast<WPARAM>(hdc), reinterpret_cast<LPARAM>(hwnd));
  return reinterpret_cast<HBRUSH>(r);
}

namespace {

// One disabled ancestor is enough to refuse input, so disabling a parent also stops the controls
// inside it.
bool EnabledChain(const Window* w) {
  for (; w; w = w->parent ? Get(w->parent) : nullptr)
    if (w->style & WS_DISABLED) return false;
  return true;
}

// The deepest window at a point (client coordinates of `from`) that takes mouse input. Each
// window under the point is asked through its current procedure, so a subclassed control
// answers for itself; one that answers HTTRANSPARENT lets the window below it have the point.
HWND HitTest(HWND from, POINT pt, POINT* local) {
  Window* w = Get(from);
  if (!w) return nullptr;
  // A copy, because the WM_NCHITTEST handlers called in the loop may create or destroy children
  // and change the list being walked.
  const std::vector<HWND> children = w->children;
  for (auto it = children.rbegin(); it != children.rend(); ++it) {
    Window* c = Get(*it);
    if (!c || !(c->style & WS_VISIBLE)) continue;
    if (pt.x < c->rect.left || pt.x >= c->rect.right || pt.y < c->rect.top ||
        pt.y >= c->rect.bottom)
      continue;
    POINT screen{pt.x, pt.y};
    ClientToScreen(from, &screen);
    // Screen coordinates go out as two 16-bit halves. The mask drops the sign extension of
    // negative values: -5 is packed as 0xFFFB and read back as a signed word.
    const LRESULT code = SendMessage(
        *it, WM_NCHITTEST, 0, MAKELPARAM(unsigned(screen.x) & 0xFFFF, unsigned(screen.y) & 0xFFFF));
    if (code == HTTRANSPARENT || code == HTNOWHERE) continue;
    // The handler may have destroyed the child, so the pointer is fetched anew before use.
    c = Get(*it);
    if (!c) continue;
    RECT in = NcInsets(c);
    POINT cp{pt.x - c->rect.left - in.left, pt.y - c->rect.top - in.top};
    RECT cr;
    GetClientRect(*it, &cr);
    // The point is on the child's frame, so the search ends with coordinates outside its client
    // rectangle: a child at x 10 with an inset of 2 turns 11 into -1. RouteMouse recognises a
    // frame click by this.
    if (!PtInRect(&cr, cp)) {
      *local = cp;
      return *it;
    }
    return HitTest(*it, cp, local);
  }
  *local = pt;
  return from;
}

}  // namespace

// The point counts from the window's outer corner, frame included. True means that a bar was hit,
// even if nothing scrolls.
bool ClickFrameScrollBar(HWND h, POINT at) {
  Window* w = Get(h);
  if (!w) return false;
  RECT in = NcInsets(w);
  int b = w->parent ? in.left : 0;
  int code = -1;
  UINT msg = WM_VSCROLL;
  if (w->style & WS_VSCROLL) {
    RECT sr{w->rect.Width() - b - GetSystemMetrics(SM_CXVSCROLL), b, w->rect.Width() - b,
            w->rect.Height() - b - ((w->style & WS_HSCROLL) ? GetSystemMetrics(SM_CYHSCROLL) : 0)};
    code = ScrollHitTest(sr, true, w->vscroll, at);
  }
  if (code < 0 && (w->style & WS_HSCROLL)) {
    RECT sr{b, w->rect.Height() - b - GetSystemMetrics(SM_CYHSCROLL),
            w->rect.Width() - b - ((w->style & WS_VSCROLL) ? GetSystemMetrics(SM_CXVSCROLL) : 0),
            w->rect.Height() - b};
    code = ScrollHitTest(sr, false, w->hscroll, at);
    msg = WM_HSCROLL;
  }
  if (code < 0) return false;
  // Dragging the thumb is not followed; a click on it scrolls nothing.
  if (code != int(SB_THUMBTRACK)) {
    // Posted as a pair: the scroll request, then the notice that scrolling has ended, which Win32
    // handlers expect after a click.
    PostMessage(h, msg, WPARAM(code), 0);
    PostMessage(h, msg, SB_ENDSCROLL, 0);
  }
  return true;
}

// Sends WM_NCHITTEST to windows under the point, so their procedures run. When no child takes the
// point the answer is root itself, even for a point outside it.
HWND WindowAtPoint(HWND root, POINT root_client) {
  POINT local;
  return HitTest(root, root_client, &local);
}

// Takes a point in root's client coordinates. A capturing window gets the message wherever the
// pointer is; otherwise HitTest finds the target. A target that is disabled, or has a disabled
// ancestor, gets no message.
void RouteMouse(HWND root, POINT pt, UINT msg, WPARAM keys) {
  auto r = Find(root);
  if (!r) return;
  ThreadQueue& q = *r->queue;
  HWND target = q.capture;
  POINT local = pt;
  if (target && IsWindow(target)) {
    // Goes by way of the screen into the capturing window's coordinates, which may be negative or
    // past its size while the user drags outside it.
    POINT o{0, 0};
    ClientToScreen(root, &o);
    POINT s{pt.x + o.x, pt.y + o.y};
    ScreenToClient(target, &s);
    local = s;
  } else {
    target = HitTest(root, pt, &local);
  }
  Window* w = Get(target);
  if (!w) return;
  if (!EnabledChain(w)) {
    MessageBeep(0);
    return;
  }
  RECT cr;
  GetClientRect(target, &cr);
  // With capture the frame test is skipped, so drags and releases outside the client area still
  // reach the window.
  if (!PtInRect(&cr, local) && !q.capture) {
    // In the frame: the window's own scroll bars.
    if (msg != WM_LBUTTONDOWN && msg != WM_LBUTTONDBLCLK) return;
    RECT in = NcInsets(w);
    // Adds the insets back to get coordinates from the window's corner, the system in which
    // DrawNonClient places the bars.
    POINT wp{local.x + in.left, local.y + in.top};
    if (!w->parent && w->menu && wp.y >= 0 && wp.y < kMenuBarHeight) {
      int item = MenuBarItemAt(w->menu, wp.x);
      if (item >= 0) PostMessage(target, WM_SYSCOMMAND, SC_MOUSEMENU, LPARAM(item));
      return;
    }
    ClickFrameScrollBar(target, wp);
    return;
  }
  // A class that did not ask for double clicks sees the second press as another single one, so no
  // press is lost in fast clicking.
  if (msg == WM_LBUTTONDBLCLK && !(w->cls->wc.style & CS_DBLCLKS)) msg = WM_LBUTTONDOWN;
  if (msg == WM_MOUSEWHEEL) {
    // The wheel goes to the focus window before the one under the pointer, and carries screen
    // coordinates where the other mouse messages carry client ones.
    HWND f = q.focus && IsWindow(q.focus) ? q.focus : target;
    POINT s = pt;
    ClientToScreen(root, &s);
    PostMessage(f, msg, keys, MAKELPARAM(unsigned(s.x), unsigned(s.y)));
    return;
  }
  PostMessage(target, msg, keys, MAKELPARAM(unsigned(local.x), unsigned(local.y)));
}

namespace {
// Held keys by virtual key code, written by TakeKeyMessage and read by GetKeyState. The table is
// shared by the whole process, and its entries are atomic so that no lock is needed.
std::atomic<bool> g_key_down[256];
}  // namespace

// Records whether the key is held, then gives an ordinary key message its system form while Alt is
// down. With Alt held, WM_KEYDOWN for F becomes WM_SYSKEYDOWN, which IsDialogMessage tries against
// labels and DefWindowProc passes on for the menu bar. Alt itself keeps its ordinary message.
void TakeKeyMessage(MSG* m) {
  const UINT msg = m->message;
  if (msg != WM_KEYDOWN && msg != WM_KEYUP && msg != WM_SYSKEYDOWN && msg != WM_SYSKEYUP) return;
  const WPARAM vk = m->wParam;
  if (vk < 256) g_key_down[vk] = msg == WM_KEYDOWN || msg == WM_SYSKEYDOWN;
  // With Alt held, and for F10, keys go to the system: the menu bar and the window's commands.
  bool system = (g_key_down[VK_MENU] && vk != VK_MENU) || vk == VK_F1 + 9;
  if (system && msg == WM_KEYDOWN) m->message = WM_SYSKEYDOWN;
  if (system && msg == WM_KEYUP) m->message = WM_SYSKEYUP;
}

// Prefers the focus window, then the active window, then the root of the window given, passing
// over handles that no longer name a window.
void RouteKey(HWND any, UINT msg, WPARAM wParam, LPARAM lParam) {
  auto w = Find(any);
  if (!w) return;
  HWND f = w->queue->focus;
  if (!f || !IsWindow(f))
    f = w->queue->active && IsWindow(w->queue->active) ? w->queue->active : RootOf(any);
  // A window disabled under a modal box or chooser takes no keys, as it takes no clicks: they go
  // to the active window where that takes them, else nowhere (the held keys still count).
  if (!IsWindowEnabled(RootOf(f))) {
    HWND active = w->queue->active;
    if (!active || !IsWindow(active) || !IsWindowEnabled(active)) {
      // The message is dropped but its key state is still recorded; otherwise GetKeyState would go
      // on reporting a key whose release was dropped here.
      MSG m{f, msg, wParam, lParam, 0, {}};
      TakeKeyMessage(&m);
      return;
    }
    f = active;
  }
  PostMessage(f, msg, wParam, lParam);
}

}  // namespace detail

using namespace detail;

// Reports the held state in the high bit, which makes the result negative. The low toggle bit of
// Win32 is not set, and codes outside 0 to 255 count as released.
SHORT GetKeyState(int vk) {
  return vk >= 0 && vk < 256 && g_key_down[vk] ? SHORT(0x8000) : SHORT(0);
}

// The last stop for messages that nobody else answered. A message without a case gives 0, as does
// a handle that names no window.
LRESULT DefWindowProc(HWND hwnd, UINT msg, WPARAM wParam, LPARAM lParam) {
  Window* w = Get(hwnd);
  if (!w) return 0;
  switch (msg) {
    case WM_PAINT: {
      // Beginning and ending a paint marks the window as painted even though nothing is drawn.
      // Without it PaintPending would find the same window invalid again and again.
      PAINTSTRUCT ps;
      BeginPaint(hwnd, &ps);
      EndPaint(hwnd, &ps);
      return 0;
    }
    case WM_ERASEBKGND: {
      HBRUSH b = w->cls->wc.hbrBackground;
      if (!b) return 0;
      RECT r;
      GetClientRect(hwnd, &r);
      FillRect(reinterpret_cast<HDC>(wParam), &r, b);
      return 1;
    }
    case WM_PRINTCLIENT:
      return 0;
    case WM_NCHITTEST:
      return HTCLIENT;
    case WM_CLOSE:
      DestroyWindow(hwnd);
      return 0;
    case WM_SYSKEYDOWN: {
      HWND root = RootOf(hwnd);
      Window* r = Get(root);
      // This code only arrives with Alt held, or for F10. VK_F1 + 3 is F4 and closes; F10 sends 0,
      // which opens the first menu, while a letter or digit is sent on to be matched against the
      // menu bar.
      if (wParam == VK_F1 + 3) {
        PostMessage(root, WM_SYSCOMMAND, SC_CLOSE, 0);
      } else if (r && r->menu && (wParam == VK_F1 + 9 || (wParam >= '0' && wParam <= 'Z'))) {
        PostMessage(root, WM_SYSCOMMAND, SC_KEYMENU, LPARAM(wParam == VK_F1 + 9 ? 0 : wParam));
      }
      return 0;
    }
    case WM_SYSKEYUP:
      return 0;
    case WM_SYSCOMMAND:
      // Win32 reserves the low four bits of this wParam, so they are masked off before comparing.
      if ((wParam & 0xFFF0) == SC_MOUSEMENU || (wParam & 0xFFF0) == SC_KEYMENU) {
        HWND root = RootOf(hwnd);
        Window* r = Get(root);
        if (!r || !r->menu) return 0;
        int item = (wParam & 0xFFF0) == SC_MOUSEMENU ? int(lParam)
                   : lParam                          ? MenuBarItemForKey(r->menu, UINT(lParam))
                                                     : 0;
        if (item >= 0) OpenMenuBarItem(root, item);
        return 0;
      }
      if ((wParam & 0xFFF0) == SC_CLOSE) {
        HWND root = RootOf(hwnd);
        Window* r = Get(root);
        // A disabled Close item blocks Alt+F4 and input::CloseBox as well, since both arrive here
        // as SC_CLOSE.
        if (r && r->sysmenu && !MenuItemEnabled(r->sysmenu, UINT(SC_CLOSE))) return 0;
        SendMessage(root, WM_CLOSE, 0, 0);
      }
      return 0;
    case WM_SETTEXT: {
      w->text = lParam ? reinterpret_cast<const char*>(lParam) : "";
      if (w->top && w->top->backend == Backend::X11) x11::SetTitle(w);
      InvalidateRect(hwnd, nullptr, TRUE);
      return TRUE;
    }
    case WM_GETTEXT: {
      if (!wParam || !lParam) return 0;
      // The size in wParam includes the terminator: "Hello" with size 4 gives "Hel" and returns 3.
      // The zero test above keeps the subtraction from wrapping.
      size_t n = std::min(w->text.size(), size_t(wParam) - 1);
      std::memcpy(reinterpret_cast<char*>(lParam), w->text.data(), n);
      reinterpret_cast<char*>(lParam)[n] = 0;
      return LRESULT(n);
    }
    case WM_GETTEXTLENGTH:
      return LRESULT(w->text.size());
    case WM_SETFONT:
      w->font = reinterpret_cast<HFONT>(wParam);
      if (LOWORD(uintptr_t(lParam))) InvalidateRect(hwnd, nullptr, TRUE);
      return 0;
    case WM_GETFONT:
      return reinterpret_cast<LRESULT>(w->font);
    case WM_CTLCOLOREDIT:
    case WM_CTLCOLORLISTBOX:
      // Colours for the text go onto the caller's device context, while the returned brush is for
      // filling the background. ControlColors passes both on to the control.
      SetTextColor(reinterpret_cast<HDC>(wParam), GetSysColor(COLOR_WINDOWTEXT));
      SetBkColor(reinterpret_cast<HDC>(wParam), GetSysColor(COLOR_WINDOW));
      return reinterpret_cast<LRESULT>(GetSysColorBrush(COLOR_WINDOW));
    case WM_CTLCOLORMSGBOX:
    case WM_CTLCOLORBTN:
    case WM_CTLCOLORDLG:
    case WM_CTLCOLORSCROLLBAR:
    case WM_CTLCOLORSTATIC:
      SetTextColor(reinterpret_cast<HDC>(wParam), GetSysColor(COLOR_BTNTEXT));
      SetBkColor(reinterpret_cast<HDC>(wParam), GetSysColor(COLOR_BTNFACE));
      return reinterpret_cast<LRESULT>(GetSysColorBrush(COLOR_BTNFACE));
    case WM_KEYDOWN:
      // F1 starts as WM_HELP at this window; if unanswered, it climbs from parent to parent
      // through the case below.
      if (wParam == VK_F1) {
        HELPINFO hi;
        hi.iContextType = HELPINFO_WINDOW;
        hi.iCtrlId = GetDlgCtrlID(hwnd);
        hi.hItemHandle = hwnd;
        GetCursorPos(&hi.MousePos);
        SendMessage(hwnd, WM_HELP, 0, reinterpret_cast<LPARAM>(&hi));
      }
      return 0;
    case WM_HELP:
    case WM_CONTEXTMENU:
    case WM_MOUSEWHEEL:
      if (w->parent) return SendMessage(w->parent, msg, wParam, lParam);
      return 0;
    case WM_RBUTTONUP: {
      // The incoming point is in client coordinates, but WM_CONTEXTMENU carries screen
      // coordinates.
      POINT p{GET_X_LPARAM(lParam), GET_Y_LPARAM(lParam)};
      ClientToScreen(hwnd, &p);
      SendMessage(hwnd, WM_CONTEXTMENU, reinterpret_cast<WPARAM>(hwnd),
                  MAKELPARAM(unsigned(p.x), unsigned(p.y)));
      return 0;
    }
    case WM_SETCURSOR:
      // Leaves the wait cursor alone, so moving the mouse over a window during long work does not
      // replace it.
      if (w->cls->wc.hCursor && !IsWaitCursorShown()) SetCursor(w->cls->wc.hCursor);
      return 0;
    case WM_MOUSEACTIVATE:
      return 1;
    case WM_GETDLGCODE:
      return 0;
    case WM_SETREDRAW:
      w->redraw = wParam != 0;
      return 0;
  }
  return 0;
}

// Changes the fields named in fMask and returns the position actually stored. With range 0 to 99
// and page 25, asking for 90 stores 75. For SB_CTL the window is itself the scroll bar and handles
// the request.
int SetScrollInfo(HWND hwnd, int bar, const SCROLLINFO* info, BOOL redraw) {
  if (!info) return 0;
  if (bar == SB_CTL)
    return int(
        SendMessage(hwnd, SBM_SETSCROLLINFO, WPARAM(redraw), reinterpret_cast<LPARAM>(info)));
  Window* w = Get(hwnd);
  if (!w) return 0;
  ScrollData& d = bar == SB_VERT ? w->vscroll : w->hscroll;
  // A maximum below the minimum is raised to it, which leaves a range of one position.
  if (info->fMask & SIF_RANGE) d.min = info->nMin, d.max = std::max(info->nMin, info->nMax);
  if (info->fMask & SIF_PAGE) d.page = info->nPage;
  if (info->fMask & SIF_POS) d.pos = info->nPos;
  // Done even when no position was given, because a smaller range or larger page can leave the old
  // one past the end.
  d.pos = ClampScrollPos(d, d.pos);
  if (redraw) w->nc_dirty = true, w->queue->Wake();
  return d.pos;
}

// Writes the fields named in fMask and leaves the others as they were, so the caller must set the
// mask before the call.
BOOL GetScrollInfo(HWND hwnd, int bar, SCROLLINFO* info) {
  if (!info) return FALSE;
  if (bar == SB_CTL)
    return SendMessage(hwnd, SBM_GETSCROLLINFO, 0, reinterpret_cast<LPARAM>(info)) ? TRUE : FALSE;
  Window* w = Get(hwnd);
  if (!w) return FALSE;
  const ScrollData& d = bar == SB_VERT ? w->vscroll : w->hscroll;
  if (info->fMask & SIF_RANGE) info->nMin = d.min, info->nMax = d.max;
  if (info->fMask & SIF_PAGE) info->nPage = d.page;
  if (info->fMask & SIF_POS) info->nPos = d.pos;
  if (info->fMask & SIF_TRACKPOS) info->nTrackPos = d.track;
  return TRUE;
}

// The old position is read before the write, because SetScrollInfo returns the new one.
int SetScrollPos(HWND hwnd, int bar, int pos, BOOL redraw) {
  SCROLLINFO si;
  si.fMask = SIF_POS;
  GetScrollInfo(hwnd, bar, &si);
  int old = si.nPos;
  si.nPos = pos;
  SetScrollInfo(hwnd, bar, &si, redraw);
  return old;
}

int GetScrollPos(HWND hwnd, int bar) {
  SCROLLINFO si;
  si.fMask = SIF_POS;
  return GetScrollInfo(hwnd, bar, &si) ? si.nPos : 0;
}

BOOL SetScrollRange(HWND hwnd, int bar, int min, int max, BOOL redraw) {
  SCROLLINFO si;
  si.fMask = SIF_RANGE;
  si.nMin = min;
  si.nMax = max;
  SetScrollInfo(hwnd, bar, &si, redraw);
  return TRUE;
}

// Either pointer may be null. On failure neither output is written.
BOOL GetScrollRange(HWND hwnd, int bar, int* min, int* max) {
  SCROLLINFO si;
  si.fMask = SIF_RANGE;
  if (!GetScrollInfo(hwnd, bar, &si)) return FALSE;
  if (min) *min = si.nMin;
  if (max) *max = si.nMax;
  return TRUE;
}

BOOL ShowScrollBar(HWND hwnd, int bar, BOOL show) {
  Window* w = Get(hwnd);
  if (!w) return FALSE;
  DWORD bits = bar == SB_VERT ? WS_VSCROLL : bar == SB_HORZ ? WS_HSCROLL : 0;
  if (bar == SB_CTL) return ShowWindow(hwnd, show ? SW_SHOW : SW_HIDE), TRUE;
  DWORD old = w->style;
  w->style = show ? (w->style | bits) : (w->style & ~bits);
  // A bar takes room from the client area, so the contents must be laid out again. Acting on a
  // real change alone also lets a WM_SIZE handler ask for the same state again without endless
  // recursion.
  if (old != w->style) {
    InvalidateTree(hwnd);
    RECT cr;
    GetClientRect(hwnd, &cr);
    CallProc(hwnd, WM_SIZE, SIZE_RESTORED, MAKELPARAM(unsigned(cr.right), unsigned(cr.bottom)));
  }
  return TRUE;
}

// Cursors.
namespace {
// Process-wide state: the current cursor, the nesting depth of wait cursors, and the cursor to
// restore when that depth returns to 0.
std::atomic<uintptr_t> g_cursor{32512};
std::atomic<int> g_wait{0};
std::atomic<uintptr_t> g_before_wait{32512};
}  // namespace

// The handle is the resource id itself, so nothing is loaded or needs freeing, and CursorId can
// turn it back into a number. A name given as text has no id and yields null.
HCURSOR LoadCursor(HINSTANCE, const char* name) {
  if (!IS_INTRESOURCE(name)) return nullptr;
  return reinterpret_cast<HCURSOR>(reinterpret_cast<uintptr_t>(name));
}

// The exchange stores the new cursor and fetches the old one in one step, and the display is told
// only about a real change.
HCURSOR SetCursor(HCURSOR cursor) {
  uintptr_t old = g_cursor.exchange(reinterpret_cast<uintptr_t>(cursor));
  if (old != reinterpret_cast<uintptr_t>(cursor))
    x11::SetCursorShape(int(reinterpret_cast<uintptr_t>(cursor)));
  return reinterpret_cast<HCURSOR>(old);
}

HCURSOR GetCursor() {
  return reinterpret_cast<HCURSOR>(g_cursor.load());
}
int CursorId(HCURSOR cursor) {
  return int(reinterpret_cast<uintptr_t>(cursor) & 0xFFFF);
}

BOOL GetCursorPos(POINT* pt) {
  if (!pt) return FALSE;
  *pt = {};
  return TRUE;
}

// Calls nest: the first saves the current cursor and shows the wait cursor, later ones just count.
// Each call needs its own EndWaitCursor.
void BeginWaitCursor() {
  if (g_wait++ == 0)
    g_before_wait = reinterpret_cast<uintptr_t>(SetCursor(LoadCursor(nullptr, IDC_WAIT)));
}

void EndWaitCursor() {
  // Lowers the count but not below zero. An unmatched call that took it to -1 would keep the next
  // BeginWaitCursor from seeing 0 and showing the cursor. prev holds the value before the
  // decrement, so the call going from 1 to 0 restores the saved cursor.
  int prev = g_wait.load();
  while (prev > 0 && !g_wait.compare_exchange_weak(prev, prev - 1)) {
  }
  if (prev == 1) SetCursor(reinterpret_cast<HCURSOR>(g_before_wait.load()));
}

bool IsWaitCursorShown() {
  return g_wait.load() > 0;
}

// Dropped files.
namespace {
// What an HDROP points to: made by CreateDropHandle, owned by whoever holds the handle, and freed
// by DragFinish.
struct DropData {
  std::vector<std::string> files;
  POINT pt;
};
}  // namespace

void DragAcceptFiles(HWND hwnd, BOOL accept) {
  Window* w = Get(hwnd);
  if (!w) return;
  if (accept)
    w->ex_style |= WS_EX_ACCEPTFILES;
  else
    w->ex_style &= ~WS_EX_ACCEPTFILES;
}

// Index 0xFFFFFFFF returns the number of files. Without a buffer the result is the path's length,
// so the caller needs one byte more for the terminator. Otherwise the path is copied, cut to size
// - 1 bytes if need be. An index past the list gives 0.
UINT DragQueryFile(HDROP drop, UINT index, char* buffer, UINT size) {
  auto* d = reinterpret_cast<DropData*>(drop);
  if (!d) return 0;
  if (index == 0xFFFFFFFF) return UINT(d->files.size());
  if (index >= d->files.size()) return 0;
  const std::string& f = d->files[index];
  if (!buffer || size == 0) return UINT(f.size());
  size_t n = std::min(f.size(), size_t(size) - 1);
  std::memcpy(buffer, f.data(), n);
  buffer[n] = 0;
  return UINT(n);
}

BOOL DragQueryPoint(HDROP drop, POINT* pt) {
  auto* d = reinterpret_cast<DropData*>(drop);
  if (!d || !pt) return FALSE;
  *pt = d->pt;
  return TRUE;
}

HDROP CreateDropHandle(const std::vector<std::string>& paths, POINT client_pt) {
  return reinterpret_cast<HDROP>(new DropData{paths, client_pt});
}

// The handle is dead after this call and must not be used or finished again; null does nothing.
void DragFinish(HDROP drop) {
  delete reinterpret_cast<DropData*>(drop);
}

// Input.
namespace input {
namespace {
// The helpers take client coordinates of hwnd, while RouteMouse wants the root's. Hit testing then
// starts afresh, so another control lying over that point gets the click.
POINT ToRoot(HWND hwnd, int x, int y, HWND* root) {
  *root = RootOf(hwnd);
  POINT p{x, y};
  MapWindowPoints(hwnd, *root, &p, 1);
  return p;
}
}  // namespace

void MouseDown(HWND hwnd, int x, int y, bool right) {
  HWND root;
  POINT p = ToRoot(hwnd, x, y, &root);
  RouteMouse(root, p, right ? WM_RBUTTONDOWN : WM_LBUTTONDOWN, right ? MK_RBUTTON : MK_LBUTTON);
}
void MouseUp(HWND hwnd, int x, int y, bool right) {
  HWND root;
  POINT p = ToRoot(hwnd, x, y, &root);
  RouteMouse(root, p, right ? WM_RBUTTONUP : WM_LBUTTONUP, 0);
}
void MouseMove(HWND hwnd, int x, int y) {
  HWND root;
  POINT p = ToRoot(hwnd, x, y, &root);
  RouteMouse(root, p, WM_MOUSEMOVE, 0);
}
void Click(HWND hwnd, int x, int y) {
  MouseDown(hwnd, x, y);
  MouseUp(hwnd, x, y);
}
// Follows the Win32 order of press, release, double click, release. RouteMouse turns the third
// into a plain press for classes without CS_DBLCLKS.
void DoubleClick(HWND hwnd, int x, int y) {
  Click(hwnd, x, y);
  HWND root;
  POINT p = ToRoot(hwnd, x, y, &root);
  RouteMouse(root, p, WM_LBUTTONDBLCLK, MK_LBUTTON);
  MouseUp(hwnd, x, y);
}
void ClickWindow(HWND hwnd) {
  RECT r;
  GetClientRect(hwnd, &r);
  Click(hwnd, r.right / 2, r.bottom / 2);
}
void Wheel(HWND hwnd, int x, int y, int delta) {
  HWND root;
  POINT p = ToRoot(hwnd, x, y, &root);
  // The signed delta sits in the high word: -120 is stored as 0xFF88 and must be read back as a
  // signed 16-bit value.
  RouteMouse(root, p, WM_MOUSEWHEEL, MAKEWPARAM(0, unsigned(delta)));
}
void Key(HWND any, UINT vk) {
  RouteKey(any, WM_KEYDOWN, vk, 1);
  // Repeat count 1 with the two top bits set, the Win32 marks of a key that was down and is now
  // released.
  RouteKey(any, WM_KEYUP, vk, LPARAM(0xC0000001u));
}
void KeyDown(HWND any, UINT vk) {
  RouteKey(any, WM_KEYDOWN, vk, 1);
}
void KeyUp(HWND any, UINT vk) {
  RouteKey(any, WM_KEYUP, vk, LPARAM(0xC0000001u));
}
void Type(HWND any, const std::string& text) {
  // Routes characters without key presses, one message per byte, so a multi-byte UTF-8 character
  // arrives in pieces. The unsigned type keeps bytes above 127 from becoming negative.
  for (unsigned char c : text) RouteKey(any, WM_CHAR, c, 1);
}
void DropFiles(HWND hwnd, const std::vector<std::string>& paths, int x, int y) {
  HWND root;
  POINT p = ToRoot(hwnd, x, y, &root);
  FileOffer offer;
  DropOfferedFiles(&offer, root, p, paths);
}
void CloseBox(HWND top) {
  PostMessage(RootOf(top), WM_SYSCOMMAND, SC_CLOSE, 0);
}
}  // namespace input

// Snapshots.
bool Snapshot::SavePng(const std::string& path) const {
  if (width <= 0 || height <= 0) return false;
  cairo_surface_t* s = cairo_image_surface_create(CAIRO_FORMAT_RGB24, width, height);
  cairo_surface_flush(s);
  unsigned char* data = cairo_image_surface_get_data(s);
  int stride = cairo_image_surface_get_stride(s);
  // Copied row by row, because cairo may pad its rows to stride bytes while pixels holds width
  // values per row without gaps.
  for (int y = 0; y < height; ++y)
    std::memcpy(data + size_t(y) * size_t(stride), pixels.data() + size_t(y) * size_t(width),
                size_t(width) * 4);
  // Cairo has to be told that its memory was written directly before it uses the surface again.
  cairo_surface_mark_dirty(s);
  bool ok = cairo_surface_write_to_png(s, path.c_str()) == CAIRO_STATUS_SUCCESS;
  cairo_surface_destroy(s);
  return ok;
}

// Copies the window's share, frame included, out of its root's surface. The result is an empty
// snapshot if the window is gone or its root has no surface data.
Snapshot TakeSnapshot(HWND hwnd) {
  Snapshot snap;
  auto w = Find(hwnd);
  if (!w) return snap;
  HWND root = RootOf(hwnd);
  Window* r = Get(root);
  if (!r || !r->top) return snap;
  // Painting runs window procedures, which belong to the queue's own thread. Called from another
  // thread, this copies what was painted last.
  if (w->queue == CurrentQueuePtr()) {
    PaintPending(root);
  }
  EnsureSurface(r);
  cairo_surface_t* s = r->top->surface;
  cairo_surface_flush(s);
  POINT o{0, 0};
  if (w->parent) {
    // Steps back from the client origin by the insets, so the picture starts at the outer corner
    // of the child's frame.
    o = ClientOriginInTop(w.get());
    RECT in = NcInsets(w.get());
    o.x -= in.left;
    o.y -= in.top;
  }
  int sw = cairo_image_surface_get_width(s), sh = cairo_image_surface_get_height(s);
  snap.width = std::clamp(int(w->rect.Width()), 0, std::max(0, sw - o.x));
  snap.height = std::clamp(int(w->rect.Height()), 0, std::max(0, sh - o.y));
  snap.pixels.resize(size_t(snap.width) * size_t(snap.height));
  const unsigned char* data = cairo_image_surface_get_data(s);
  int stride = cairo_image_surface_get_stride(s);
  for (int y = 0; y < snap.height; ++y) {
    auto* row = reinterpret_cast<const uint32_t*>(data + size_t(y + o.y) * size_t(stride));
    for (int x = 0; x < snap.width; ++x)
      snap.pixels[size_t(y) * size_t(snap.width) + size_t(x)] = row[x + o.x] & 0xFFFFFF;
  }
  return snap;
}

// Reads from the display instead of the window's own surface. The order matters: paint, flush to
// the display, then read, or older contents could come back.
Snapshot TakeDisplaySnapshot(HWND top) {
  Snapshot snap;
  Window* w = Get(RootOf(top));
  if (!w || !w->top || w->top->backend != Backend::X11) return snap;
  PaintPending(w->handle);
  x11::FlushThread(*w->queue);
  x11::ReadBack(w, &snap);
  return snap;
}

Snapshot TakeScreenSnapshot() {
  Snapshot snap;
  std::vector<HWND> tops;
  {
    // The list is copied and the lock released before painting, so no paint handler runs while the
    // lock is held.
    std::lock_guard lock(G().m);
    tops = G().tops;
  }
  // What this thread has painted goes to the display first.
  for (HWND t : tops)
    if (const auto w = Find(t); w && w->queue.get() == &CurrentQueue()) PaintPending(t);
  x11::FlushThread(CurrentQueue());
  x11::ReadScreen(&snap);
  return snap;
}

bool SaveWindowPng(HWND hwnd, const std::string& path) {
  return TakeSnapshot(hwnd).SavePng(path);
}

}  // namespace win
