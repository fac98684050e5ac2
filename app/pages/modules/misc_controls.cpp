// Bitmap button, animated progress bar, splitter, picture window and dialog tool bar.
#include "tv3pages/misc_controls.h"

#include <algorithm>
#include <functional>
#include <mutex>
#include <vector>

#include "sui/sui.h"
#include "tv3pages/tab_bar.h"

using namespace win;
using namespace win::mfc;

namespace tv3pages {

namespace {
constexpr DWORD kSkin = 4;
constexpr DWORD kPbsVertical = 0x4;
constexpr UINT kTbButtonStructSize = WM_USER + 30;

// Gives the window classes registered here default handling only; what their windows do beyond
// that comes from the message handlers of the C++ classes.
LRESULT PlainProc(HWND h, UINT msg, WPARAM wp, LPARAM lp) {
  return win::DefWindowProc(h, msg, wp, lp);
}

// Sent with WM_NOTIFY, whose receiver first reads lParam as an NMHDR pointer, so hdr has to stay
// the first member.
struct CtrlNotifyRecord {
  NMHDR hdr;
  intptr_t value = 0;
};
}  // namespace

// ---- CBmpButton ---------------------------------------------------------------------------

BOOL CBmpButton::RegisterClass() {
  WNDCLASS existing;
  // A class that is already registered counts as success, so each button can call this before it
  // creates its window.
  if (GetClassInfo(nullptr, kClassName, &existing)) return TRUE;
  // The window class goes on using this brush for as long as it is registered, so the brush is
  // static and not deleted. Its colour is fixed when this line first runs.
  static HBRUSH face = CreateSolidBrush(SUIGetSysColor(COLOR_BTNFACE, kSkin));
  WNDCLASS wc;
  // OnPaint stretches the picture over the client area, so a change of size in either direction
  // has to repaint all of it.
  wc.style = CS_GLOBALCLASS | CS_HREDRAW | CS_VREDRAW;
  wc.lpfnWndProc = &PlainProc;
  wc.hCursor = LoadCursor(nullptr, IDC_ARROW);
  wc.hbrBackground = face;
  wc.lpszClassName = kClassName;
  return win::RegisterClass(wc) != 0;
}

// Both handles are the copies made by LoadBitmaps, so they belong to the button; the caller's
// bitmaps are not touched.
CBmpButton::~CBmpButton() {
  if (normal) DeleteObject(normal);
  if (pressed) DeleteObject(pressed);
}

BOOL CBmpButton::Create(const char* text, DWORD style, const RECT& rect, CWnd* parent, UINT id) {
  if (!RegisterClass()) return FALSE;
  return CWnd::Create(kClassName, text, style | BS_OWNERDRAW, rect, parent, id);
}

int CBmpButton::OnCreate(CREATESTRUCT* cs) {
  ModifyStyle(0, BS_OWNERDRAW);
  return CWnd::OnCreate(cs);
}

void CBmpButton::PreSubclassWindow() {
  ModifyStyle(0, BS_OWNERDRAW);
}

// Makes both copies before it replaces anything, so a failed copy returns FALSE and leaves the
// button with its old pictures. A null pressed_bitmap is allowed and keeps the pressed picture set
// earlier.
BOOL CBmpButton::LoadBitmaps(HBITMAP normal_bitmap, HBITMAP pressed_bitmap) {
  HBITMAP n = CopyBitmap(normal_bitmap);
  if (!n) return FALSE;
  HBITMAP p = nullptr;
  if (pressed_bitmap) {
    p = CopyBitmap(pressed_bitmap);
    if (!p) {
      DeleteObject(n);
      return FALSE;
    }
  }
  if (normal) DeleteObject(normal);
  normal = n;
  if (p) {
    if (pressed) DeleteObject(pressed);
    pressed = p;
  }
  return TRUE;
}

void CBmpButton::SizeToContent() {
  if (!normal) return;
  BITMAP bm;
  GetObject(normal, sizeof(bm), &bm);
  SetWindowPos(nullptr, 0, 0, bm.bmWidth, bm.bmHeight, SWP_NOMOVE | SWP_NOZORDER);
}

// Mouse capture is itself the pressed state; there is no separate flag to keep in step with it.
bool CBmpButton::Pressed() const {
  return m_hWnd && GetCapture() == m_hWnd;
}

// Capture has to go before the repaint, because OnPaint asks Pressed() which picture to draw.
// UpdateWindow makes the change visible at once instead of when the queue next runs dry.
void CBmpButton::Release() {
  if (Pressed()) {
    ReleaseCapture();
    Invalidate(TRUE);
    UpdateWindow();
  }
}

void CBmpButton::OnPaint() {
  CPaintDC dc(this);
  RECT rc;
  GetClientRect(&rc);
  HBITMAP shown = Pressed() ? pressed : normal;
  if (shown) {
    BITMAP bm;
    GetObject(shown, sizeof(bm), &bm);
    HDC mem = CreateCompatibleDC(dc);
    HGDIOBJ old = SelectObject(mem, shown);
    StretchBlt(dc, 0, 0, rc.Width(), rc.Height(), mem, 0, 0, bm.bmWidth, bm.bmHeight, SRCCOPY);
    // The bitmap must be out of the memory DC before that DC is deleted, since GDI will not delete
    // a bitmap that is still selected into one.
    SelectObject(mem, old);
    DeleteDC(mem);
  }
  if (!caption.empty()) {
    HGDIOBJ of = dc.SelectObject(GetStockObject(DEFAULT_GUI_FONT));
    dc.SetBkMode(TRANSPARENT);
    // The text colour depends on the enabled state, which is why WindowProc repaints on WM_ENABLE.
    dc.SetTextColor(IsWindowEnabled() ? 0xFFFFFF : 0xC0C0C0);
    dc.DrawText(caption, &rc, DT_CENTER | DT_VCENTER | DT_SINGLELINE);
    dc.SelectObject(of);
  }
}

void CBmpButton::OnLButtonDown(UINT, POINT) {
  SetCapture(m_hWnd);
  Invalidate(TRUE);
  UpdateWindow();
}

// Capture keeps moves coming from outside the window, and the first one off the button ends the
// press. The edge is drawn in by one pixel: for a 20 by 10 client area the rectangle is 1..19 by
// 1..9, and as PtInRect leaves out the right and bottom edges, x 1 to 18 and y 1 to 8 count as
// inside.
void CBmpButton::OnMouseMove(UINT, POINT pt) {
  if (!Pressed()) return;
  RECT rc;
  GetClientRect(&rc);
  InflateRect(&rc, -1, -1);
  if (!PtInRect(&rc, pt)) Release();
}

// The press ends before the parent is told, so a command handler that opens a dialog does not run
// while the button holds the mouse. The command carries notification code 0 and no window handle,
// so the parent can tell buttons apart only by control id.
void CBmpButton::OnLButtonUp(UINT, POINT) {
  Release();
  if (HWND parent = win::GetParent(m_hWnd))
    win::SendMessage(parent, WM_COMMAND, MAKEWPARAM(unsigned(GetDlgCtrlID()), 0), 0);
}

void CBmpButton::OnRButtonDown(UINT, POINT) {
  Release();
}

void CBmpButton::OnKillFocus(HWND) {
  Release();
}

BOOL CBmpButton::PreTranslateMessage(MSG* msg) {
  if (msg->message == WM_KEYDOWN && msg->wParam == VK_ESCAPE) {
    Release();
    return TRUE;
  }
  return FALSE;
}

LRESULT CBmpButton::WindowProc(UINT msg, WPARAM wParam, LPARAM lParam) {
  // The system sends this when, for example, a message box opens over the window, so a press
  // cannot stay stuck behind it.
  if (msg == WM_CANCELMODE) {
    Release();
    return 0;
  }
  if (msg == WM_ENABLE) {
    Invalidate(TRUE);
    return 0;
  }
  return CWnd::WindowProc(msg, wParam, lParam);
}

// ---- CProgressCtrlEx ----------------------------------------------------------------------

CProgressCtrlEx::CProgressCtrlEx() : backColour(SUIGetSysColor(COLOR_BTNFACE, kSkin)) {}

// OnDestroy clears both handles after deleting them, so this frees only what a control that never
// got that message still holds.
CProgressCtrlEx::~CProgressCtrlEx() {
  if (pattern) DeleteObject(pattern);
  if (clipRegion) DeleteObject(clipRegion);
}

// Reached from both OnCreate and PreSubclassWindow. A second call keeps the loaded pattern, and
// SetTimer with the same id replaces the timer instead of adding one. Without a pattern no timer
// starts and OnPaint uses a solid colour.
void CProgressCtrlEx::SetUp() {
  if (!pattern) pattern = LoadBitmap(ThisModule(), MAKEINTRESOURCE(kPatternBitmap));
  if (pattern) animationTimer = SetTimer(kAnimationTimer, UINT(interval));
}

int CProgressCtrlEx::OnCreate(CREATESTRUCT* cs) {
  int r = CProgressCtrl::OnCreate(cs);
  if (r >= 0) SetUp();
  return r;
}

void CProgressCtrlEx::PreSubclassWindow() {
  SetUp();
}

void CProgressCtrlEx::SetAnimation(int new_interval) {
  interval = new_interval;
  if (!animationTimer) return;  // stopped: only remembered
  KillTimer(kAnimationTimer);
  animationTimer = 0;
  // An interval of 0 leaves the timer stopped.
  if (new_interval) animationTimer = SetTimer(kAnimationTimer, UINT(new_interval));
}

void CProgressCtrlEx::SetBkColor(COLORREF colour) {
  backColour = colour;
  Invalidate(TRUE);
}

// Scales the position to pixels: with a range of 0 to 100, position 25 and a client width of 200,
// the result is 25 * 200 / 100 = 50. An empty or reversed range gives 0, which also avoids
// dividing by zero, and a position outside the range is clamped to the client width.
int CProgressCtrlEx::FilledWidth() const {
  RECT rc;
  GetClientRect(&rc);
  int lo = int(SendMessage(PBM_GETRANGE, TRUE)), hi = int(SendMessage(PBM_GETRANGE, FALSE));
  int pos = GetPos();
  if (hi <= lo) return 0;
  double w = double(pos - lo) * double(rc.Width()) / double(hi - lo);
  return std::clamp(int(w), 0, int(rc.Width()));
}

void CProgressCtrlEx::OnPaint() {
  CPaintDC dc(this);
  if (GetStyle() & kPbsVertical) return;
  RECT rc;
  GetClientRect(&rc);
  const int w = FilledWidth();
  RECT filled{rc.left, rc.top, rc.left + w, rc.bottom};
  if (!pattern) {
    dc.FillSolidRect(filled, SUIGetSysColor(COLOR_ACTIVECAPTION, kSkin));
  } else if (w > 0) {
    int pos = GetPos();
    if (pos != lastPos || !clipRegion) {
      if (clipRegion) DeleteObject(clipRegion);
      clipRegion = CreateRectRgnIndirect(&filled);
      lastPos = pos;
    }
    // The clip must be undone by RestoreDC below; otherwise the final fill, which lies to the
    // right of the clipped part, would not show.
    int saved = dc.SaveDC();
    SelectClipRgn(dc, clipRegion);
    BITMAP bm;
    GetObject(pattern, sizeof(bm), &bm);
    HDC mem = CreateCompatibleDC(dc);
    HGDIOBJ old = SelectObject(mem, pattern);
    // A zero width would keep x from advancing and the loop would not end. Tiles start offset
    // pixels left of the edge: with a 16-pixel pattern and offset 3 they fall at -3, 13, 29 and so
    // on, and the clip region cuts off what reaches past the filled part.
    if (bm.bmWidth > 0)
      for (int x = rc.left - offset; x < filled.right; x += bm.bmWidth)
        StretchBlt(dc, x, rc.top, bm.bmWidth, rc.Height(), mem, 0, 0, bm.bmWidth, bm.bmHeight,
                   SRCCOPY);
    SelectObject(mem, old);
    DeleteDC(mem);
    dc.RestoreDC(saved);
  }
  dc.FillSolidRect(RECT{rc.left + w, rc.top, rc.right, rc.bottom}, backColour);
}

// Works as a one-shot timer: it is stopped, the bar is painted, and only then is it set again, so
// the next interval counts from the end of the painting.
void CProgressCtrlEx::OnTimer(UINT_PTR id) {
  if (id != kAnimationTimer) return;
  KillTimer(kAnimationTimer);
  animationTimer = 0;
  Invalidate(FALSE);
  UpdateWindow();
  if (pattern) {
    BITMAP bm;
    GetObject(pattern, sizeof(bm), &bm);
    // Counting down moves the pattern one pixel to the right per tick, seen at the next paint. For
    // a 16-pixel pattern the offset runs 0, 15, 14 and so on; 15 starts the tiles at -15, which
    // looks the same as starting at 1.
    if (--offset < 0) offset = std::max<int>(0, bm.bmWidth - 1);
    animationTimer = SetTimer(kAnimationTimer, UINT(interval));
  }
}

// Reports the background as erased without drawing, because OnPaint covers the filled and the
// empty part itself; erasing first would make every animation step flicker.
BOOL CProgressCtrlEx::OnEraseBkgnd(HDC) {
  return TRUE;
}

// The timer is stopped while the window still exists. The handles are set to null so that the
// destructor does not delete them again.
void CProgressCtrlEx::OnDestroy() {
  if (animationTimer) KillTimer(kAnimationTimer);
  animationTimer = 0;
  if (pattern) DeleteObject(pattern);
  pattern = nullptr;
  if (clipRegion) DeleteObject(clipRegion);
  clipRegion = nullptr;
  CProgressCtrl::OnDestroy();
}

// ---- CSplitterCtrl ------------------------------------------------------------------------

namespace {
// Gives a window's rectangle in its parent's client coordinates, the ones MoveWindow expects for a
// child. A null or uncreated window gives an empty rectangle, and a window without a parent stays
// in screen coordinates.
RECT RectInParent(CWnd* w) {
  RECT r{};
  if (!w || !w->m_hWnd) return r;
  w->GetWindowRect(&r);
  if (HWND p = win::GetParent(w->m_hWnd)) {
    POINT a{r.left, r.top}, b{r.right, r.bottom};
    win::ScreenToClient(p, &a);
    win::ScreenToClient(p, &b);
    r = RECT{a.x, a.y, b.x, b.y};
  }
  return r;
}
}  // namespace

// Takes the area spanned by both panes as bounds and puts a bar 4 pixels thick into it;
// orientation 1 sets the panes side by side. With panes from x 0 to 100 and 100 to 300, bounds is
// 300 wide, a negative position becomes 150 and the bar covers 150 to 154. Attaching the panes
// then fits them to the bar: 0 to 150 and 154 to 300.
BOOL CSplitterCtrl::Create(DWORD style, CWnd* parent, UINT id, CWnd* pane1, CWnd* pane2,
                           int new_orientation, int position) {
  orientation = new_orientation;
  bounds = RECT{};
  if (parent && pane1 && pane2) {
    RECT a = RectInParent(pane1), b = RectInParent(pane2);
    if (orientation == 1)
      bounds = RECT{a.left, std::min(a.top, b.top), b.right, std::max(a.bottom, b.bottom)};
    else
      bounds = RECT{std::min(a.left, b.left), a.top, std::max(a.right, b.right), b.bottom};
  }
  if (position < 0) position = orientation == 1 ? bounds.Width() / 2 : bounds.Height() / 2;
  RECT bar =
      orientation == 1
          ? RECT{bounds.left + position, bounds.top, bounds.left + position + 4, bounds.bottom}
          : RECT{bounds.left, bounds.top + position, bounds.right, bounds.top + position + 4};
  // The cursor belongs to the window class, so each direction needs a class of its own. The static
  // initialisers register each of them once, however many splitters are created.
  static const char* cls_we = [] {
    WNDCLASS wc;
    wc.style = CS_HREDRAW | CS_VREDRAW;
    wc.lpfnWndProc = &PlainProc;
    wc.hCursor = LoadCursor(nullptr, IDC_SIZEWE);
    wc.lpszClassName = "#tv3splitter.we";
    win::RegisterClass(wc);
    return "#tv3splitter.we";
  }();
  static const char* cls_ns = [] {
    WNDCLASS wc;
    wc.style = CS_HREDRAW | CS_VREDRAW;
    wc.lpfnWndProc = &PlainProc;
    wc.hCursor = LoadCursor(nullptr, IDC_SIZENS);
    wc.lpszClassName = "#tv3splitter.ns";
    win::RegisterClass(wc);
    return "#tv3splitter.ns";
  }();
  if (!CWnd::Create(orientation == 1 ? cls_we : cls_ns, "", style | WS_CHILD, bar, parent, id))
    return FALSE;
  if (orientation == 1)
    AttachLeftRight(pane1, pane2);
  else
    AttachTopBottom(pane1, pane2);
  return TRUE;
}

RECT CSplitterCtrl::BarInParent() const {
  return RectInParent(const_cast<CSplitterCtrl*>(this));
}

// Reads where the bar is now and moves only the pane edges that touch it; the outer edges stay.
// With the bar at 150 to 154 and the right pane ending at 300, that pane starts at 154 and is 146
// wide. A pane pushed past its outer edge gets size 0, not a negative one. Nothing moves unless
// both panes of the current orientation are set.
void CSplitterCtrl::FollowPanes() {
  RECT bar = BarInParent();
  if (orientation == 1 && leftPane && rightPane) {
    RECT l = RectInParent(leftPane), r = RectInParent(rightPane);
    leftPane->MoveWindow(l.left, l.top, std::max<int>(0, bar.left - l.left), l.Height(), TRUE);
    rightPane->MoveWindow(bar.right, r.top, std::max<int>(0, r.right - bar.right), r.Height(),
                          TRUE);
  } else if (orientation == 2 && topPane && bottomPane) {
    RECT t = RectInParent(topPane), b = RectInParent(bottomPane);
    topPane->MoveWindow(t.left, t.top, t.Width(), std::max<int>(0, bar.top - t.top), TRUE);
    bottomPane->MoveWindow(b.left, bar.bottom, b.Width(), std::max<int>(0, b.bottom - bar.bottom),
                           TRUE);
  }
}

void CSplitterCtrl::AttachLeftRight(CWnd* left, CWnd* right) {
  orientation = 1;
  leftPane = left;
  rightPane = right;
  FollowPanes();
}

void CSplitterCtrl::AttachTopBottom(CWnd* top, CWnd* bottom) {
  orientation = 2;
  topPane = top;
  bottomPane = bottom;
  FollowPanes();
}

// Measures from the near edge of bounds, as SetPosition does, so a value read here can be handed
// back to it. Returns -1 without a window or a parent.
int CSplitterCtrl::GetPosition() const {
  if (!m_hWnd || !win::GetParent(m_hWnd)) return -1;
  RECT bar = BarInParent();
  return orientation == 1 ? bar.left - bounds.left : bar.top - bounds.top;
}

// Places the bar at the given distance and lets the panes follow at once. The minimum sizes
// minNear and minFar are applied by Move, not here. Across its direction of travel the bar is
// stretched to span both panes as they stand now.
BOOL CSplitterCtrl::SetPosition(int position) {
  if (position < 0 || !m_hWnd || !win::GetParent(m_hWnd)) return FALSE;
  RECT extent{};
  CWnd* a = orientation == 1 ? leftPane : topPane;
  CWnd* b = orientation == 1 ? rightPane : bottomPane;
  RECT ra = RectInParent(a), rb = RectInParent(b);
  if (orientation == 1) {
    int top = std::min(ra.top, rb.top), bottom = std::max(ra.bottom, rb.bottom);
    MoveWindow(bounds.left + position, top, 4, bottom - top, TRUE);
  } else {
    int left = std::min(ra.left, rb.left), right = std::max(ra.right, rb.right);
    MoveWindow(left, bounds.top + position, right - left, 4, TRUE);
  }
  (void)extent;
  FollowPanes();
  return TRUE;
}

// The record lives on the stack and SendMessage returns only when the parent is done, so a handler
// has to copy whatever it wants to keep.
void CSplitterCtrl::NotifyParent(UINT code, intptr_t value) {
  HWND parent = win::GetParent(m_hWnd);
  if (!parent) return;
  CtrlNotifyRecord n;
  n.hdr.hwndFrom = m_hWnd;
  n.hdr.idFrom = UINT_PTR(GetDlgCtrlID());
  n.hdr.code = code;
  n.value = value;
  win::SendMessage(parent, WM_NOTIFY, WPARAM(GetDlgCtrlID()), reinterpret_cast<LPARAM>(&n));
}

void CSplitterCtrl::OnLButtonDown(UINT, POINT pt) {
  if (dragging) return;
  // The parent hears of the drag before the bar's rectangle is read, so a handler that moves the
  // bar at this point still gives the drag a correct start.
  NotifyParent(kDragBegin, 0);
  RECT wr;
  GetWindowRect(&wr);
  if (IsRectEmpty(&wr)) return;
  dragStart = pt;
  dragging = TRUE;
  // With the focus here, Escape key messages are addressed to the bar and losing the focus cancels
  // through OnKillFocus. Capture keeps the moves coming once the pointer leaves the narrow bar.
  SetFocus();
  SetCapture(m_hWnd);
  // Cancel returns the bar to startRect, and Move measures each step from it, so rounding or
  // clamping in one step does not carry over to the next.
  startRect = lastRect = BarInParent();
  Invalidate(TRUE);
}

// Takes the pointer relative to where the bar stood at the press. With bounds from 0 to 300,
// minNear 50, a start at 150 to 154 and dragStart.x 2, an x of -120 shifts the bar by -122 to 28,
// which is then pushed back to 50. While apply is false only the bar moves; the panes follow on
// the final call.
void CSplitterCtrl::Move(int x, int y, bool apply) {
  RECT r = startRect;
  if (orientation == 1)
    OffsetRect(&r, x - dragStart.x, 0);
  else
    OffsetRect(&r, 0, y - dragStart.y);
  if (!apply && EqualRect(&r, &lastRect)) return;
  if (orientation == 1) {
    if (r.left < bounds.left + minNear)
      OffsetRect(&r, bounds.left + minNear - r.left, 0);
    else if (r.right > bounds.right - minFar)
      OffsetRect(&r, bounds.right - minFar - r.right, 0);
  } else {
    if (r.top < bounds.top + minNear)
      OffsetRect(&r, 0, bounds.top + minNear - r.top);
    else if (r.bottom > bounds.bottom - minFar)
      OffsetRect(&r, 0, bounds.bottom - minFar - r.bottom);
  }
  lastRect = r;
  MoveWindow(r, TRUE);
  if (apply) {
    FollowPanes();
    // Panes of the other orientation may be unset, hence the null check on each of the four.
    for (CWnd* p : {leftPane, rightPane, topPane, bottomPane})
      if (p && p->m_hWnd) p->Invalidate(TRUE);
  }
}

void CSplitterCtrl::OnMouseMove(UINT, POINT pt) {
  if (!dragging) return;
  // The point is the bar's own; the bar has moved since the press.
  RECT now = BarInParent();
  // Converts the point back to the bar's place at the press. If the bar went from 150 to 170 and
  // the pointer is at 5 within it, the result is 5 + 170 - 150 = 25; with a press at 2, Move
  // shifts the bar 23 from its start.
  POINT p{pt.x + now.left - startRect.left, pt.y + now.top - startRect.top};
  Move(p.x, p.y, false);
}

// Does nothing without a drag, so every path that might interrupt one can call it. The panes need
// no restoring because they have not followed the bar yet. The parent is told last, when the old
// state is back.
void CSplitterCtrl::Cancel() {
  if (!dragging) return;
  MoveWindow(startRect, TRUE);
  lastRect = startRect;
  if (GetCapture() == m_hWnd) ReleaseCapture();
  dragging = FALSE;
  Invalidate(TRUE);
  NotifyParent(kDragCancel, 0);
}

void CSplitterCtrl::End(POINT pt) {
  if (GetCapture() == m_hWnd) ReleaseCapture();
  Move(pt.x, pt.y, true);
  dragging = FALSE;
  Invalidate(TRUE);
  RECT bar = BarInParent();
  // The value is a pointer to a local rectangle in parent coordinates, valid only while the parent
  // handles the notification.
  NotifyParent(kDragEnd, reinterpret_cast<intptr_t>(&bar));
}

void CSplitterCtrl::OnLButtonUp(UINT, POINT pt) {
  if (!dragging) return;
  RECT now = BarInParent();
  POINT p{pt.x + now.left - startRect.left, pt.y + now.top - startRect.top};
  RECT would = startRect;
  if (orientation == 1)
    OffsetRect(&would, p.x - dragStart.x, 0);
  else
    OffsetRect(&would, 0, p.y - dragStart.y);
  // A release with no net travel along the drag direction counts as a cancel, so the parent gets
  // kDragCancel instead of kDragEnd and the panes are not laid out again.
  if (EqualRect(&would, &startRect))
    Cancel();
  else
    End(p);
}

void CSplitterCtrl::OnRButtonDown(UINT, POINT) {
  Cancel();
}

void CSplitterCtrl::OnKillFocus(HWND) {
  Cancel();
}

BOOL CSplitterCtrl::PreTranslateMessage(MSG* msg) {
  // Escape is taken only during a drag; at other times it passes on, so a dialog can still close
  // on it.
  if (dragging && msg->message == WM_KEYDOWN && msg->wParam == VK_ESCAPE) {
    Cancel();
    return TRUE;
  }
  return FALSE;
}

LRESULT CSplitterCtrl::WindowProc(UINT msg, WPARAM wParam, LPARAM lParam) {
  if (msg == WM_CANCELMODE) {
    Cancel();
    return 0;
  }
  return CWnd::WindowProc(msg, wParam, lParam);
}

void CSplitterCtrl::OnPaint() {
  CPaintDC dc(this);
  RECT rc;
  GetClientRect(&rc);
  // Asks the parent for a background as a static control would, so the bar blends with the dialog.
  // The brush stays the parent's and must not be deleted here.
  HBRUSH brush = nullptr;
  if (HWND parent = win::GetParent(m_hWnd))
    brush = reinterpret_cast<HBRUSH>(win::SendMessage(parent, WM_CTLCOLORSTATIC,
                                                      reinterpret_cast<WPARAM>(dc.m_hDC),
                                                      reinterpret_cast<LPARAM>(m_hWnd)));
  if (brush)
    dc.FillRect(rc, brush);
  else
    dc.FillSolidRect(rc, GetBkColor(dc));
  // Each odd row starts one pixel further right, which gives a chequered pattern. The Invalidate
  // calls at the start and end of a drag make it appear and vanish.
  if (dragging) {
    // A halftone drag bar.
    for (int y = rc.top; y < rc.bottom; ++y)
      for (int x = rc.left + (y & 1); x < rc.right; x += 2) SetPixel(dc, x, y, 0x808080);
  }
}

// ---- CScreenStatic ------------------------------------------------------------------------

void CScreenStatic::SetHook(VNTPlayerHook hook, void* context) {
  // Hook and context change together under the lock, so WindowProc cannot pair a new hook with an
  // old context.
  std::lock_guard guard(lock_);
  hook_ = hook;
  context_ = context;
}

LRESULT CScreenStatic::WindowProc(UINT msg, WPARAM wParam, LPARAM lParam) {
  VNTPlayerHook hook;
  void* context;
  {
    // The pair is copied out and the hook runs without the lock, so it may itself call SetHook. A
    // call already under way can outlast a change of hook, so the old context has to stay valid
    // until that call returns.
    std::lock_guard guard(lock_);
    hook = hook_;
    context = context_;
  }
  if (hook && hook(msg, wParam, lParam, context) == 2) {
    // The player reached its end: stop, back to the start, play.
    if (HWND parent = win::GetParent(m_hWnd)) {
      // Each SendMessage returns only after the parent has handled it, so the three commands take
      // effect in this order. The message that set this off still goes on to CStatic below.
      win::SendMessage(parent, WM_COMMAND, kStop, 0);
      win::SendMessage(parent, WM_COMMAND, kToStart, 0);
      win::SendMessage(parent, WM_COMMAND, kPlay, 0);
    }
  }
  return CStatic::WindowProc(msg, wParam, lParam);
}

// ---- CDialogToolBarCtrl -------------------------------------------------------------------

CDialogToolBarCtrl::~CDialogToolBarCtrl() {
  // The window goes first, so that the control is not left holding handles to deleted bitmaps.
  DestroyWindow();
  for (HBITMAP b : bitmaps_) DeleteObject(b);
}

BOOL CDialogToolBarCtrl::Create(DWORD style, const RECT& rect, CWnd* parent, UINT id) {
  return CWnd::Create(TOOLBARCLASSNAME, "", style, rect, parent, id);
}

void CDialogToolBarCtrl::PreSubclassWindow() {
  SendMessage(kTbButtonStructSize, 20);
}

int CDialogToolBarCtrl::AddBitmap(int count, UINT bitmap) {
  HBITMAP source = LoadBitmap(ThisModule(), MAKEINTRESOURCE(int(bitmap)));
  // Without its picture a button shows its text.
  if (!source) return -1;
  int first = next_bitmap_;
  {
    // Black, the skin's shadow, grey and white take the system's button colours.
    int cx = 0, cy = 0;
    std::basic_string<uint32_t> px;
    if (GetBitmapPixels(source, &cx, &cy, &px)) {
      // COLORREF keeps red in the low byte, while the pixels here keep it in bits 16 to 23. The
      // colour 0x302010 therefore becomes 0x102030.
      auto rgb = [](COLORREF c) {
        return uint32_t(GetRValue(c)) << 16 | uint32_t(GetGValue(c)) << 8 | uint32_t(GetBValue(c));
      };
      const uint32_t from[4] = {0x000000, rgb(SUIGetColor(5, kSkin)), 0xC0C0C0, 0xFFFFFF};
      const uint32_t to[4] = {rgb(GetSysColor(COLOR_BTNTEXT)), rgb(GetSysColor(COLOR_BTNSHADOW)),
                              rgb(GetSysColor(COLOR_BTNFACE)),
                              rgb(GetSysColor(COLOR_BTNHIGHLIGHT))};
      for (auto& p : px)
        for (int i = 0; i < 4; ++i)
          if ((p & 0xFFFFFF) == from[i]) {
            p = to[i];
            // Stopping at the first match keeps a replaced colour from being replaced again, for
            // example when the system's text colour equals a later entry of from.
            break;
          }
      HBITMAP mapped = CreateBitmap32(cx, cy, px.data());
      // The bar owns the recoloured copy until the destructor deletes it.
      bitmaps_.push_back(mapped);
      first = int(SendMessage(TB_ADDBITMAP, WPARAM(count), reinterpret_cast<LPARAM>(mapped)));
    }
  }
  next_bitmap_ += count;
  return first;
}

void CDialogToolBarCtrl::AddButton(int command, UINT bitmap, BYTE state, BYTE style) {
  TBBUTTON b;
  b.idCommand = command;
  b.fsState = state;
  b.fsStyle = style;
  // A separator shows no picture, so its picture id is ignored and nothing is loaded for it.
  b.iBitmap = style == TBSTYLE_SEP ? 0 : AddBitmap(1, bitmap);
  SendMessage(TB_ADDBUTTONS, 1, reinterpret_cast<LPARAM>(&b));
}

int CDialogToolBarCtrl::ButtonCount() const {
  return int(SendMessage(TB_BUTTONCOUNT));
}

// Adds up the buttons along the bar and takes the other dimension from the last one. Three buttons
// of 24 by 22 give 72 by 22 in a horizontal bar and 24 by 66 in a vertical one; a bar without
// buttons gives 0 by 0.
SIZE CDialogToolBarCtrl::GetIdealSize() const {
  SIZE s{};
  const bool vertical = GetStyle() & 0x80;  // CCS_VERT
  int n = ButtonCount();
  RECT r{};
  for (int i = 0; i < n; ++i) {
    SendMessage(TB_GETITEMRECT, WPARAM(i), reinterpret_cast<LPARAM>(&r));
    if (vertical)
      s.cy += r.Height();
    else
      s.cx += r.Width();
  }
  if (vertical)
    s.cx = r.Width();
  else
    s.cy = r.Height();
  return s;
}

void CDialogToolBarCtrl::SizeToButtons() {
  SIZE s = GetIdealSize();
  SetWindowPos(nullptr, 0, 0, s.cx, s.cy, SWP_NOMOVE | SWP_NOZORDER);
}

namespace {

// A small canvas for drawing button pictures in code. Its grey ground and black strokes are two of
// the colours that AddBitmap replaces, so the pictures take on the system's button face and text
// colours. The drawing methods do not check bounds, so coordinates must lie within w and h.
struct Glyph {
  int w = kPictureWidth, h = kPictureHeight;
  // The size is computed from w and h, so those two must stay declared before px.
  std::vector<uint32_t> px = std::vector<uint32_t>(size_t(w * h), 0xC0C0C0);
  Glyph() = default;
  Glyph(int width, int height) : w(width), h(height), px(size_t(w * h), 0xC0C0C0) {}
  // The ends x1 and y1 are exclusive: Bar(9, 11) fills columns 9 and 10, by default in rows 8 to
  // 19.
  void Bar(int x0, int x1, int y0 = 8, int y1 = 20) {
    for (int y = y0; y < y1; ++y)
      for (int x = x0; x < x1; ++x) px[size_t(y * w + x)] = 0;
  }
  // A triangle pointing right (or left) with its base at x0 and its tip at x1, rows 8 to 19.
  void Arrow(int x0, int x1, bool right) {
    // Draws one column per step, shrinking towards the tip. Arrow(10, 20, true) fills rows 8 to 19
    // at column 10, rows 11 to 16 at column 15 and the single row 14 at column 20, so unlike in
    // Bar the column x1 is included. Pointing left, the base is at x1 and the tip at x0.
    const int mid = 14, half = 6, len = x1 - x0;
    for (int i = 0; i <= len; ++i) {
      const int hh = half * (len - i) / std::max(1, len);
      const int x = right ? x0 + i : x1 - i;
      for (int y = mid - hh; y < mid + hh || (hh == 0 && y == mid); ++y) px[size_t(y * w + x)] = 0;
    }
  }
  // A rectangle's outline.
  void Frame(int x0, int x1, int y0, int y1) {
    Bar(x0, x1, y0, y0 + 1);
    Bar(x0, x1, y1 - 1, y1);
    Bar(x0, x0 + 1, y0, y1);
    Bar(x1 - 1, x1, y0, y1);
  }
};

}  // namespace

void RegisterTransportPictures() {
  static std::once_flag once;
  // Each picture is drawn and registered once per process, under the ids that AddBitmap later
  // loads from the same module.
  std::call_once(once, [] {
    auto add = [](UINT id, const std::function<void(Glyph&)>& draw) {
      Glyph g;
      draw(g);
      RegisterBitmapResource(ThisModule(), int(id),
                             CreateBitmap32(kPictureWidth, kPictureHeight, g.px.data()));
    };
    add(kPlayPicture, [](Glyph& g) { g.Arrow(10, 20, true); });
    add(kStopPicture, [](Glyph& g) { g.Bar(9, 20, 9, 20); });
    add(kNextPicture, [](Glyph& g) {
      g.Arrow(9, 17, true);
      g.Bar(18, 20);
    });
    add(kPreviousPicture, [](Glyph& g) {
      g.Bar(9, 11);
      g.Arrow(12, 20, false);
    });
    add(kJumpBackPicture, [](Glyph& g) {
      g.Bar(5, 7);
      g.Arrow(8, 15, false);
      g.Arrow(15, 22, false);
    });
    add(kJumpForwardPicture, [](Glyph& g) {
      g.Arrow(7, 14, true);
      g.Arrow(14, 21, true);
      g.Bar(22, 24);
    });
    add(kShuttleBackPicture, [](Glyph& g) {
      g.Arrow(6, 14, false);
      g.Arrow(14, 22, false);
    });
    add(kShuttleForwardPicture, [](Glyph& g) {
      g.Arrow(7, 15, true);
      g.Arrow(15, 23, true);
    });
  });
}

void RegisterZoomPictures() {
  static std::once_flag once;
  std::call_once(once, [] {
    auto add = [](UINT id, const std::function<void(Glyph&)>& draw) {
      Glyph g(kZoomPictureWidth, kZoomPictureHeight);
      draw(g);
      RegisterBitmapResource(ThisModule(), int(id), CreateBitmap32(g.w, g.h, g.px.data()));
    };
    // A magnifier's glass with a plus or a minus, the whole frame, and one to one.
    auto glass = [](Glyph& g) {
      g.Frame(2, 11, 1, 10);
      g.Bar(10, 12, 10, 12);
      g.Bar(12, 14, 12, 14);
    };
    // Capturing by reference is enough here, because add calls the drawing function before it
    // returns.
    add(kZoomInPicture, [&](Glyph& g) {
      glass(g);
      // The glass spans columns 2 to 10 and rows 1 to 9, so its centre is column 6, row 5, where
      // the two strokes of the plus cross.
      g.Bar(4, 9, 5, 6);
      g.Bar(6, 7, 3, 8);
    });
    add(kZoomOutPicture, [&](Glyph& g) {
      glass(g);
      g.Bar(4, 9, 5, 6);
    });
    add(kZoomFitPicture, [](Glyph& g) {
      g.Frame(1, 15, 2, 13);
      g.Frame(4, 12, 5, 10);
    });
    add(kZoomOnePicture, [](Glyph& g) {
      g.Bar(3, 5, 3, 12);
      g.Bar(7, 9, 5, 7);
      g.Bar(7, 9, 9, 11);
      g.Bar(11, 13, 3, 12);
    });
    // Two pictures, one beside the other over one above the other.
    add(kLayoutPicture, [](Glyph& g) {
      g.Frame(1, 7, 1, 6);
      g.Frame(9, 15, 1, 6);
      g.Frame(5, 11, 8, 11);
      g.Frame(5, 11, 11, 14);
    });
  });
}

// Replaces a placeholder control of the page with a tool bar that takes over its rectangle and its
// id. Returns false, changing nothing, if the placeholder is missing or the bar already has a
// window. If creating the bar fails, the placeholder is already gone.
bool MakePictureBar(CDialogToolBarCtrl& bar, CWnd* page, UINT place_id,
                    const std::vector<std::pair<UINT, UINT>>& buttons, SIZE picture, SIZE button) {
  CWnd* place = page->GetDlgItem(int(place_id));
  if (!place || bar.m_hWnd) return false;
  RECT r;
  place->GetWindowRect(&r);
  page->ScreenToClient(&r);
  // The rectangle has to be read before this. Removing the placeholder before the bar is created
  // keeps two children from sharing one id.
  place->DestroyWindow();
  // AddButton loads its pictures by id, so both sets have to be registered before the first button
  // is added.
  RegisterTransportPictures();
  RegisterZoomPictures();
  if (!bar.Create(
          WS_CHILD | WS_VISIBLE | TBSTYLE_FLAT | TBSTYLE_TOOLTIPS | CCS_NODIVIDER | CCS_NORESIZE, r,
          page, place_id))
    return false;
  // The tool bar needs its picture size before any bitmap is added, so both sizes are set ahead of
  // the buttons.
  bar.SendMessage(TB_SETBITMAPSIZE, 0, MAKELPARAM(picture.cx, picture.cy));
  bar.SendMessage(TB_SETBUTTONSIZE, 0, MAKELPARAM(button.cx, button.cy));
  // Command 0 marks a separator, whose picture id is then unused. Inside the loop, picture is the
  // button's picture id and hides the size parameter of the same name.
  for (auto [command, picture] : buttons)
    bar.AddButton(int(command), picture, TBSTATE_ENABLED,
                  command ? BYTE(TBSTYLE_BUTTON) : BYTE(TBSTYLE_SEP));
  // CCS_NORESIZE stops the control from choosing its own size, so it is fitted here, once all
  // buttons are in and their rectangles are known.
  bar.SizeToButtons();
  return true;
}

}  // namespace tv3pages
