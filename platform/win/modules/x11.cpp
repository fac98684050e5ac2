// The X11 backend: each top-level window gets an X window; painting still goes into the
// window's off-screen surface, which is copied to the display when its thread runs out of
// messages. X input becomes the same queued input the headless calls make.
#include <X11/Xatom.h>
#include <X11/Xlib.h>
#include <X11/Xutil.h>
#include <X11/cursorfont.h>
#include <X11/keysym.h>
#include <cairo-xlib.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <memory>
#include <mutex>

#include "internal.h"

namespace win {
namespace detail {
namespace x11 {

namespace {

// Guards g_by_xwin and g_count, and is held while UseX11 opens and CloseX11 closes the display.
// DragOutOver takes it through ByXWin while it holds the display lock, so code working on live
// windows must not wait for the display lock while holding this one.
std::mutex g_mutex;
Display* g_dpy = nullptr;
Atom g_wm_delete = 0;
Atom g_wm_protocols = 0;

// Files dragged in from other programs (XDND, version 5): this program is a drop target on
// every top-level window, for "text/uri-list".
constexpr long kXdndVersion = 5;
// The order of the fields is part of the contract: UseX11 fills the struct with a positional list,
// so a field added or moved here needs the same change there.
struct XdndAtoms {
  Atom aware, enter, position, status, leave, drop, finished, selection, type_list, action_copy,
      uri_list, property, incr;
};
// A list sent in pieces larger than this is refused: no file manager's list comes near it.
constexpr size_t kMaxUriList = size_t(64) << 20;
XdndAtoms g_xdnd{};
// Kept apart from the connection: UseHeadless changes this value and leaves the display open for
// the windows that still use it.
std::atomic<Backend> g_default{Backend::Headless};
// Set while a move reported by the server is applied: it must not go back to the server.
thread_local bool g_from_server = false;
// Filled by CreateFor and emptied by DestroyFor; Pump finds the window an event belongs to through
// it.
std::map<unsigned long, HWND> g_by_xwin;
// X windows alive now. CloseX11 keeps the connection open until this is back to zero.
int g_count = 0;

// The last left press, from which Pump recognises a double click. Window 0 and the position far
// outside keep an empty memo from matching a real press.
struct ClickMemo {
  Time time = 0;
  int x = -100, y = -100;
  unsigned long win = 0;
};
ClickMemo g_last_click;

// The CLIPBOARD selection this program owns: an unmapped window of its own holds it.
::Window g_clip_win = 0;
// The X server does not store the text, it passes requests on to the owner. The text therefore has
// to stay here for as long as the selection is owned.
std::string g_clip_text;
// Cleared by Pump when another client takes the selection, and checked again with the server in
// GetClipboard.
bool g_clip_owned = false;
Atom g_clipboard = 0, g_utf8 = 0, g_targets = 0, g_clip_prop = 0;

// Files dragged out to another program (XDND source): the window offered them, its version,
// and whether its last status took them. The selection holds the URI list until the next drag.
struct Outgoing {
  ::Window target = 0;
  // The lower of the target's version and kXdndVersion, as sent in the enter message.
  long version = 0;
  // Bit 0 of the target's last status message, stored by Pump. It goes back to false when the
  // target changes, so one window's answer does not count for the next.
  bool accepted = false;
  bool finished = false;
  // Stays true after the drop or leave has cleared target, because a target asks for the list
  // after it was told of the drop.
  bool owned = false;
  std::string uri_list;
};
Outgoing g_out;

// Makes the hidden window on first use, with the display lock held by the caller. It owns the
// clipboard and is also the source window of outgoing drags. The atoms set here are what
// AnswerSelectionRequest compares with, so this must run before either selection is claimed.
void EnsureClipWindow() {
  if (g_clip_win) return;
  g_clip_win = XCreateSimpleWindow(g_dpy, DefaultRootWindow(g_dpy), -10, -10, 1, 1, 0, 0, 0);
  g_clipboard = XInternAtom(g_dpy, "CLIPBOARD", False);
  g_utf8 = XInternAtom(g_dpy, "UTF8_STRING", False);
  g_targets = XInternAtom(g_dpy, "TARGETS", False);
  g_clip_prop = XInternAtom(g_dpy, "TV3_CLIPBOARD", False);
}

// Answers another client's request for the selection we own (under the display lock).
void AnswerSelectionRequest(const XSelectionRequestEvent& rq) {
  XSelectionEvent ev{};
  ev.type = SelectionNotify;
  ev.display = rq.display;
  ev.requestor = rq.requestor;
  ev.selection = rq.selection;
  ev.target = rq.target;
  ev.time = rq.time;
  // None tells the requestor that it was refused. It stays so unless one of the branches below has
  // written the data.
  ev.property = None;
  // Old clients may leave the property empty; by the ICCCM convention the target atom then names
  // the property to write.
  const Atom property = rq.property != None ? rq.property : rq.target;
  // The drag selection and the clipboard have their own owner flags, so a paste elsewhere can be
  // served while a drag is going on, and losing one does not stop the other.
  if (g_out.owned && rq.selection == g_xdnd.selection) {
    if (rq.target == g_targets) {
      // Xlib takes format 32 data as an array of long, whatever the width on the wire. Atom has
      // that size, so the array can be passed as it is.
      Atom offered[] = {g_targets, g_xdnd.uri_list};
      XChangeProperty(g_dpy, rq.requestor, property, XA_ATOM, 32, PropModeReplace,
                      reinterpret_cast<unsigned char*>(offered), 2);
      ev.property = property;
    } else if (rq.target == g_xdnd.uri_list) {
      XChangeProperty(g_dpy, rq.requestor, property, g_xdnd.uri_list, 8, PropModeReplace,
                      reinterpret_cast<const unsigned char*>(g_out.uri_list.data()),
                      int(g_out.uri_list.size()));
      ev.property = property;
    }
  } else if (g_clip_owned && rq.selection == g_clipboard) {
    if (rq.target == g_targets) {
      Atom offered[] = {g_targets, g_utf8, XA_STRING};
      XChangeProperty(g_dpy, rq.requestor, property, XA_ATOM, 32, PropModeReplace,
                      reinterpret_cast<unsigned char*>(offered), 3);
      ev.property = property;
    } else if (rq.target == g_utf8 || rq.target == XA_STRING ||
               rq.target == XInternAtom(g_dpy, "TEXT", False)) {
      // A request for STRING gets its own type back; UTF8_STRING and TEXT are both answered with
      // the type UTF8_STRING.
      XChangeProperty(g_dpy, rq.requestor, property, rq.target == XA_STRING ? XA_STRING : g_utf8, 8,
                      PropModeReplace, reinterpret_cast<const unsigned char*>(g_clip_text.data()),
                      int(g_clip_text.size()));
      ev.property = property;
    }
  }
  // Sent for a refusal too: the requestor waits for this event and would otherwise run into its
  // own time limit.
  XSendEvent(g_dpy, rq.requestor, False, 0, reinterpret_cast<XEvent*>(&ev));
  XFlush(g_dpy);
}

// Gives nullptr for an X window that is not in the map, such as another program's. Pump skips such
// events, and DragOutOver uses the result to tell its own windows from foreign ones.
HWND ByXWin(unsigned long xw) {
  std::lock_guard lock(g_mutex);
  auto it = g_by_xwin.find(xw);
  return it == g_by_xwin.end() ? nullptr : it->second;
}

// Both cases of a letter give the capital's code: XK_c is 2 past XK_a, so the result is 'A' + 2 =
// 'C'. The result 0 means no key code; Pump then sends no key message but may still send the
// character.
UINT VkFromKeysym(KeySym ks) {
  if (ks >= XK_a && ks <= XK_z) return UINT('A' + (ks - XK_a));
  if (ks >= XK_A && ks <= XK_Z) return UINT('A' + (ks - XK_A));
  // Covers the plain digits. With Shift held the keysym is the shifted sign, which falls through
  // to 0 and arrives as WM_CHAR alone.
  if (ks >= XK_0 && ks <= XK_9) return UINT('0' + (ks - XK_0));
  if (ks >= XK_F1 && ks <= XK_F12) return UINT(VK_F1 + (ks - XK_F1));
  switch (ks) {
    case XK_BackSpace:
      return VK_BACK;
    // Shift+Tab usually arrives as ISO_Left_Tab, so both must give VK_TAB for walking backwards to
    // work.
    case XK_Tab:
    case XK_ISO_Left_Tab:
      return VK_TAB;
    case XK_Return:
    case XK_KP_Enter:
      return VK_RETURN;
    case XK_Escape:
      return VK_ESCAPE;
    case XK_space:
      return VK_SPACE;
    case XK_Prior:
      return VK_PRIOR;
    case XK_Next:
      return VK_NEXT;
    case XK_End:
      return VK_END;
    case XK_Home:
      return VK_HOME;
    case XK_Left:
      return VK_LEFT;
    case XK_Up:
      return VK_UP;
    case XK_Right:
      return VK_RIGHT;
    case XK_Down:
      return VK_DOWN;
    case XK_Insert:
      return VK_INSERT;
    case XK_Delete:
      return VK_DELETE;
    case XK_Shift_L:
    case XK_Shift_R:
      return VK_SHIFT;
    case XK_Control_L:
    case XK_Control_R:
      return VK_CONTROL;
    case XK_Alt_L:
    case XK_Alt_R:
    case XK_Meta_L:
    case XK_Meta_R:
      return VK_MENU;
  }
  return 0;
}

// X reports the state as it was just before the event, so a button is missing from the state of
// its own press; the ButtonPress case in Pump adds it.
WPARAM Keys(unsigned state) {
  WPARAM k = 0;
  if (state & Button1Mask) k |= MK_LBUTTON;
  if (state & Button3Mask) k |= MK_RBUTTON;
  if (state & ShiftMask) k |= MK_SHIFT;
  if (state & ControlMask) k |= MK_CONTROL;
  return k;
}

}  // namespace

bool Available() {
  return g_dpy != nullptr;
}
int Fd() {
  return g_dpy ? ConnectionNumber(g_dpy) : -1;
}

// Tells of events Xlib has already read from the socket into its own queue. Those no longer make
// Fd() readable, so a thread that waits on the descriptor alone would sleep while they lie there.
// QueuedAlready neither reads nor flushes.
bool HasQueuedEvents() {
  if (!g_dpy) return false;
  XLockDisplay(g_dpy);
  const bool queued = XEventsQueued(g_dpy, QueuedAlready) > 0;
  XUnlockDisplay(g_dpy);
  return queued;
}

// Needs w->top to be set already, as its fields are filled here. The window is created unmapped
// and appears on the display with Show. With no display it returns false and leaves w untouched.
bool CreateFor(Window* w) {
  if (!g_dpy) return false;
  XLockDisplay(g_dpy);
  int scr = DefaultScreen(g_dpy);
  // X refuses a width or height of zero with an error, so an empty rectangle becomes a window of 1
  // by 1.
  unsigned cx = unsigned(std::max(1, int(w->rect.Width()))),
           cy = unsigned(std::max(1, int(w->rect.Height())));
  ::Window xw = XCreateSimpleWindow(g_dpy, RootWindow(g_dpy, scr), w->rect.left, w->rect.top, cx,
                                    cy, 0, BlackPixel(g_dpy, scr), WhitePixel(g_dpy, scr));
  // Pump depends on this mask: StructureNotifyMask brings the ConfigureNotify events, and
  // PropertyChangeMask announces the pieces of a long dropped list.
  XSelectInput(g_dpy, xw,
               ExposureMask | ButtonPressMask | ButtonReleaseMask | PointerMotionMask |
                   KeyPressMask | KeyReleaseMask | StructureNotifyMask | PropertyChangeMask);
  // With this protocol the window manager's close button sends a message, which Pump turns into
  // SC_CLOSE. Without it the manager may cut the whole connection.
  XSetWMProtocols(g_dpy, xw, &g_wm_delete, 1);
  // A long and not an int, because Xlib reads format 32 data as longs.
  const long version = kXdndVersion;
  XChangeProperty(g_dpy, xw, g_xdnd.aware, XA_ATOM, 32, PropModeReplace,
                  reinterpret_cast<const unsigned char*>(&version), 1);
  XStoreName(g_dpy, xw, w->text.c_str());
  if (w->style & WS_POPUP) {
    // Pop-ups keep the size they are given.
    XSizeHints* hints = XAllocSizeHints();
    // Equal least and greatest sizes are how a window manager is told that the window cannot be
    // resized.
    hints->flags = PPosition | PSize | PMinSize | PMaxSize;
    hints->x = w->rect.left, hints->y = w->rect.top;
    hints->width = hints->min_width = hints->max_width = int(cx);
    hints->height = hints->min_height = hints->max_height = int(cy);
    XSetWMNormalHints(g_dpy, xw, hints);
    XFree(hints);
  }
  ArmTreeDump();
  w->top->xwin = xw;
  w->top->xsurface =
      cairo_xlib_surface_create(g_dpy, xw, DefaultVisual(g_dpy, scr), int(cx), int(cy));
  XUnlockDisplay(g_dpy);
  std::lock_guard lock(g_mutex);
  // From here on Pump can match events to this window.
  g_by_xwin[xw] = w->handle;
  ++g_count;
  return true;
}

// Cairo takes its device lock and then the display's (to detach shared memory, say); a flush
// takes them in the other order under XLockDisplay. Every call on a display surface therefore
// runs under the display lock first, on whatever thread, so the order is always the same.
void DestroySurface(cairo_surface_t* surface) {
  if (!surface) return;
  // With the display closed there is no lock to take, so the surface is released directly.
  if (!g_dpy) {
    cairo_surface_destroy(surface);
    return;
  }
  XLockDisplay(g_dpy);
  cairo_surface_destroy(surface);
  XUnlockDisplay(g_dpy);
}

// The surface goes before the window it draws on. A second call does nothing, as xwin is 0 by
// then.
void DestroyFor(Window* w) {
  if (!g_dpy || !w->top || !w->top->xwin) return;
  DestroySurface(w->top->xsurface);
  w->top->xsurface = nullptr;
  XLockDisplay(g_dpy);
  XDestroyWindow(g_dpy, w->top->xwin);
  XFlush(g_dpy);
  XUnlockDisplay(g_dpy);
  std::lock_guard lock(g_mutex);
  // Must come before xwin is cleared, since xwin is the key of the entry.
  g_by_xwin.erase(w->top->xwin);
  w->top->xwin = 0;
  --g_count;
}

void Show(Window* w, bool show) {
  if (!g_dpy || !w->top || !w->top->xwin) return;
  XLockDisplay(g_dpy);
  if (show)
    XMapRaised(g_dpy, w->top->xwin);
  else
    XUnmapWindow(g_dpy, w->top->xwin);
  XFlush(g_dpy);
  XUnlockDisplay(g_dpy);
  // FlushThread skips windows that are not mapped. Marking the window dirty as well makes the next
  // flush copy the full surface, as the server may not have kept the old contents.
  w->top->mapped = show;
  w->top->dirty = true;
}

// XIconifyWindow just sends a request to the window manager. A manager owns the selection WM_S
// followed by the screen number, so WM_S0 on screen 0; if nobody owns it, nobody would act on the
// request and the window is unmapped here instead.
void Iconify(Window* w) {
  if (!g_dpy || !w->top || !w->top->xwin) return;
  XLockDisplay(g_dpy);
  const int scr = DefaultScreen(g_dpy);
  XIconifyWindow(g_dpy, w->top->xwin, scr);
  const std::string manager = "WM_S" + std::to_string(scr);
  if (XGetSelectionOwner(g_dpy, XInternAtom(g_dpy, manager.c_str(), False)) == None)
    XUnmapWindow(g_dpy, w->top->xwin);
  XFlush(g_dpy);
  XUnlockDisplay(g_dpy);
  w->top->mapped = false;
}

// Leaves pop-ups alone: setting the hints replaces the earlier ones, which would lose the fixed
// size CreateFor gave them. Sizes below 1 are raised to 1.
void SetLeastSize(Window* w, int cx, int cy) {
  if (!g_dpy || !w->top || !w->top->xwin || (w->style & WS_POPUP)) return;
  XLockDisplay(g_dpy);
  XSizeHints* hints = XAllocSizeHints();
  hints->flags = PMinSize;
  hints->min_width = std::max(1, cx);
  hints->min_height = std::max(1, cy);
  XSetWMNormalHints(g_dpy, w->top->xwin, hints);
  XFree(hints);
  XFlush(g_dpy);
  XUnlockDisplay(g_dpy);
}

void SetTitle(Window* w) {
  if (!g_dpy || !w->top || !w->top->xwin) return;
  XLockDisplay(g_dpy);
  XStoreName(g_dpy, w->top->xwin, w->text.c_str());
  XFlush(g_dpy);
  XUnlockDisplay(g_dpy);
}

void Move(Window* w) {
  if (!g_dpy || !w->top || !w->top->xwin) return;
  // The server already has this geometry. Sending it back would bring another ConfigureNotify and
  // could set the two sides chasing each other, so here just the surface is brought up to date.
  if (g_from_server) {
    XLockDisplay(g_dpy);
    if (w->top->xsurface)
      cairo_xlib_surface_set_size(w->top->xsurface, std::max(1, int(w->rect.Width())),
                                  std::max(1, int(w->rect.Height())));
    XUnlockDisplay(g_dpy);
    w->top->dirty = true;
    return;
  }
  XLockDisplay(g_dpy);
  XMoveResizeWindow(g_dpy, w->top->xwin, w->rect.left, w->rect.top,
                    unsigned(std::max(1, int(w->rect.Width()))),
                    unsigned(std::max(1, int(w->rect.Height()))));
  // Cairo does not follow the size of an X window by itself; with the old size, painting into the
  // enlarged part would be clipped.
  if (w->top->xsurface)
    cairo_xlib_surface_set_size(w->top->xsurface, std::max(1, int(w->rect.Width())),
                                std::max(1, int(w->rect.Height())));
  XUnlockDisplay(g_dpy);
  w->top->dirty = true;
}

// Sets the shape on every window in the map, not just the one under the pointer. An id without a
// case of its own gets the arrow.
void SetCursorShape(int id) {
  if (!g_dpy) return;
  unsigned shape = XC_left_ptr;
  switch (id) {
    case 32513:
      shape = XC_xterm;
      break;
    case 32514:
      shape = XC_watch;
      break;
    case 32515:
      shape = XC_crosshair;
      break;
    case 32644:
      shape = XC_sb_h_double_arrow;
      break;
    case 32645:
      shape = XC_sb_v_double_arrow;
      break;
    case 32648:
      shape = XC_X_cursor;
      break;
    case 32649:
      shape = XC_hand2;
      break;
  }
  // The handles are copied out first, so that g_mutex is free again before the display lock is
  // taken.
  std::vector<unsigned long> wins;
  {
    std::lock_guard lock(g_mutex);
    for (auto& [xw, h] : g_by_xwin) wins.push_back(xw);
  }
  XLockDisplay(g_dpy);
  Cursor c = XCreateFontCursor(g_dpy, shape);
  for (auto xw : wins) XDefineCursor(g_dpy, xw, c);
  // The server keeps the cursor for as long as a window uses it; this gives up just our own
  // handle.
  XFreeCursor(g_dpy, c);
  XFlush(g_dpy);
  XUnlockDisplay(g_dpy);
}

namespace {

// One drag at a time comes in: the state of the current one, touched on the thread of the
// window it is over.
struct Incoming {
  ::Window source = 0;
  // Messages for any other top-level window are ignored until a new enter message changes this.
  HWND top = nullptr;
  bool files = false;  // the source offers a URI list
  POINT at{};          // the last position, in the top-level window's client area
  // Set from the drop message until Finished. While it is set the list is on its way and further
  // position messages are ignored, so the drop point cannot shift.
  bool dropping = false;
  // A list too long for one property comes in pieces (INCR): what has come so far.
  bool pieces = false;
  // Grows by one piece at a time up to kMaxUriList; unused when the list arrives in a single
  // property.
  std::string list;
  FileOffer offer;
};
Incoming g_in;

// One X event on its way from Pump to the window's thread. With is_selection set, selection holds
// the data; with is_piece set, neither member does; otherwise client is the message. OnXdnd frees
// it.
struct XdndEvent {
  XClientMessageEvent client;
  XSelectionEvent selection;
  bool is_selection = false;
  bool is_piece = false;  // the data property has a new value
};

// The first value names our window, by which the source knows who is answering. If the top-level
// window is gone, nothing is sent.
void SendToSource(::Window source, Atom type, long l1, long l2, long l3, long l4, HWND top) {
  Window* w = Get(top);
  if (!w || !w->top) return;
  XEvent ev{};
  ev.xclient.type = ClientMessage;
  ev.xclient.display = g_dpy;
  ev.xclient.window = source;
  ev.xclient.message_type = type;
  ev.xclient.format = 32;
  ev.xclient.data.l[0] = long(w->top->xwin);
  ev.xclient.data.l[1] = l1;
  ev.xclient.data.l[2] = l2;
  ev.xclient.data.l[3] = l3;
  ev.xclient.data.l[4] = l4;
  XLockDisplay(g_dpy);
  XSendEvent(g_dpy, source, False, NoEventMask, &ev);
  XFlush(g_dpy);
  XUnlockDisplay(g_dpy);
}

// A drop whose list stops coming (a source that hangs or quits between pieces) is given up
// after this long without news, so that it holds up neither the window nor the next drag.
constexpr UINT kDropWaitMs = 5000;
constexpr UINT_PTR kDropWaitTimer = 0x58444E44;  // "XDND": no id of the program's own

// Ends a drop: stops the timer, tells the source the result and resets g_in. Callers must have
// left or dropped the offer before, since the reset clears it, and the message must go out before
// the reset because it needs g_in.source.
void Finished(HWND top, bool taken) {
  KillTimer(top, kDropWaitTimer);
  SendToSource(g_in.source, g_xdnd.finished, taken ? 1 : 0, taken ? long(g_xdnd.action_copy) : 0, 0,
               0, top);
  g_in = Incoming{};
}

void DropWaitedTooLong(HWND top, UINT, UINT_PTR, DWORD) {
  KillTimer(top, kDropWaitTimer);
  // A tick may still come after the drop has ended or for a window that is no longer the target;
  // it must not end a different drag.
  if (!g_in.dropping || g_in.top != top) return;
  LeaveOfferedFiles(&g_in.offer);
  Finished(top, false);
}

// Starts, or starts again, the wait for the next part of the drop.
void AwaitDropData(HWND top) {
  // Setting a timer with the same id restarts it, so the limit runs from the last piece and not
  // from the start of the drop. A long list that keeps coming is not cut short.
  SetTimer(top, kDropWaitTimer, kDropWaitMs, &DropWaitedTooLong);
}

bool OffersUriList(const XClientMessageEvent& e) {
  std::vector<Atom> types;
  // Bit 0 of this value says that the list of types is on the source window; otherwise up to three
  // types are in the message itself, with unused places zero.
  if (e.data.l[1] & 1) {
    // More than three types: the source lists them on its window.
    Atom actual;
    int format;
    unsigned long count, rest;
    unsigned char* data = nullptr;
    XLockDisplay(g_dpy);
    if (XGetWindowProperty(g_dpy, ::Window(e.data.l[0]), g_xdnd.type_list, 0, 1024, False, XA_ATOM,
                           &actual, &format, &count, &rest, &data) == Success &&
        data && format == 32)
      types.assign(reinterpret_cast<Atom*>(data), reinterpret_cast<Atom*>(data) + count);
    if (data) XFree(data);
    XUnlockDisplay(g_dpy);
  } else {
    for (int i = 2; i < 5; ++i)
      if (e.data.l[i]) types.push_back(Atom(e.data.l[i]));
  }
  return std::find(types.begin(), types.end(), g_xdnd.uri_list) != types.end();
}

// Reads the property whole and deletes it (for a list in pieces, the delete asks for the next
// piece); *type gets its type, None when the window has no such property.
std::string ReadSelection(HWND top, Atom property, Atom* type) {
  // Reads in parts of up to 65536 units of four bytes, that is 256 KiB. The result is empty if the
  // window is gone, the property is None or a read fails.
  Window* w = Get(top);
  std::string out;
  *type = None;
  if (!w || !w->top || property == None) return out;
  XLockDisplay(g_dpy);
  long offset = 0;
  for (;;) {
    Atom actual;
    int format;
    unsigned long count, rest;
    unsigned char* data = nullptr;
    if (XGetWindowProperty(g_dpy, w->top->xwin, property, offset, 65536, False, AnyPropertyType,
                           &actual, &format, &count, &rest, &data) != Success) {
      // A failure midway drops what was read before, so a cut-off list is not taken for a whole
      // one.
      out.clear();
      break;
    }
    // The first part decides the type. An INCR marker has format 32, so it leaves the text empty
    // and ends the loop, and the caller sees it by this type.
    if (offset == 0) *type = actual;
    if (data && format == 8) out.append(reinterpret_cast<char*>(data), count);
    if (data) XFree(data);
    if (format != 8 || rest == 0) break;
    // Offsets count units of four bytes: after a full part of 262144 bytes the next read starts at
    // 65536.
    offset += long(count / 4);
  }
  // Deleted after the last part and not during the reads, because the delete is the signal for the
  // owner to send more.
  if (*type != None) XDeleteProperty(g_dpy, w->top->xwin, property);
  XFlush(g_dpy);
  XUnlockDisplay(g_dpy);
  return out;
}

void DropList(HWND top, const std::string& list) {
  // Taking the files may run a while (a question to answer): the list is whole by now.
  KillTimer(top, kDropWaitTimer);
  const std::vector<std::string> paths = PathsFromUriList(list);
  // Uses the position of the last position message, as the drop message carries none. The source
  // gets its answer after the files were handled, so it learns the real result.
  const DWORD effect = DropOfferedFiles(&g_in.offer, top, g_in.at, paths);
  Finished(top, effect != DROPEFFECT_NONE);
}

// Runs on the window's thread and carries an incoming drag through its states: enter, positions,
// then leave or drop, and after a drop the list, whole or in pieces. g_in holds the state between
// calls.
void OnXdnd(HWND top, LPARAM arg) {
  // Takes over the event that PostXdnd allocated, so it is freed on every way out.
  std::unique_ptr<XdndEvent> e(reinterpret_cast<XdndEvent*>(arg));
  Window* w = Get(top);
  if (!w || !w->top) return;
  if (e->is_selection) {
    // Ignores an answer that comes after the drop was given up, or a second one while pieces are
    // being collected.
    if (!g_in.dropping || g_in.pieces || g_in.top != top) return;
    Atom type = None;
    // If the source refused, the property is None and the drop goes on with an empty list.
    const std::string list = ReadSelection(top, e->selection.property, &type);
    if (type == g_xdnd.incr) {
      // The source sends the list in pieces: deleting the property asked for the first; each
      // new value is the next, and an empty one ends the list.
      g_in.pieces = true;
      AwaitDropData(top);
      return;
    }
    DropList(top, list);
    return;
  }
  if (e->is_piece) {
    // The first value of the property raises this event too, before it is known whether pieces
    // will follow; the selection event deals with that value.
    if (!g_in.dropping || !g_in.pieces || g_in.top != top) return;
    Atom type = None;
    const std::string piece = ReadSelection(top, g_xdnd.property, &type);
    if (type == None) return;  // already read: the event of a value taken before
    if (!piece.empty()) {
      // Checked before the piece is added, so the collected list never grows past the limit.
      if (g_in.list.size() + piece.size() > kMaxUriList) {
        LeaveOfferedFiles(&g_in.offer);
        Finished(top, false);
        return;
      }
      g_in.list += piece;
      AwaitDropData(top);
      return;
    }
    // Moved out of g_in because Finished resets g_in while DropList still holds a reference to the
    // list.
    const std::string list = std::move(g_in.list);
    DropList(top, list);
    return;
  }
  const XClientMessageEvent& c = e->client;
  const ::Window source = ::Window(c.data.l[0]);
  if (c.message_type == g_xdnd.enter) {
    // A new drag replaces one that never ended properly. The old offer has to be left first, or
    // the window would go on showing it.
    if (g_in.top && IsWindow(g_in.top)) {
      KillTimer(g_in.top, kDropWaitTimer);
      LeaveOfferedFiles(&g_in.offer);
    }
    g_in = Incoming{};
    g_in.source = source;
    g_in.top = top;
    // The protocol version is in the top byte: 0x05000001 gives 5, with bit 0 being the flag for
    // more types. Sources below version 3 are treated as offering no files.
    g_in.files = (c.data.l[1] >> 24) >= 3 && OffersUriList(c);
    return;
  }
  // Late messages of an earlier source, or for another window, must not touch the current drag.
  if (source != g_in.source || top != g_in.top) return;
  if (c.message_type == g_xdnd.position) {
    if (g_in.dropping) return;
    // The screen position is packed as x in the upper and y in the lower 16 bits, both signed.
    // 0x0064FFF6 gives x = 100 and y = -10; without the cast to short, y would be 65526.
    POINT p{int(short((c.data.l[2] >> 16) & 0xFFFF)), int(short(c.data.l[2] & 0xFFFF))};
    ScreenToClient(top, &p);
    g_in.at = p;
    // The status answer carries two bits: 1 accepts the drop, 2 asks for further position
    // messages. So 3 is sent for an accepted position and 2 for a refused one.
    const DWORD effect =
        g_in.files ? OfferFilesOver(&g_in.offer, top, p, MK_LBUTTON) : DROPEFFECT_NONE;
    // No rectangle to stay quiet in: every move is reported, as the target changes with it.
    SendToSource(source, g_xdnd.status, effect ? 1 | 2 : 2, 0, 0,
                 effect ? long(g_xdnd.action_copy) : 0, top);
  } else if (c.message_type == g_xdnd.leave) {
    LeaveOfferedFiles(&g_in.offer);
    g_in = Incoming{};
  } else if (c.message_type == g_xdnd.drop) {
    // A source may drop although the last status refused it. It is still told that the drop is
    // over, so that it does not wait.
    if (!g_in.files || g_in.offer.effect == DROPEFFECT_NONE) {
      LeaveOfferedFiles(&g_in.offer);
      Finished(top, false);
      return;
    }
    // Set before the list is requested, because OnXdnd throws away the answer unless a drop is
    // under way.
    g_in.dropping = true;
    AwaitDropData(top);
    XLockDisplay(g_dpy);
    // The list arrives later as a SelectionNotify event, which Pump posts back to OnXdnd. The
    // request uses the time given in the drop message, which lets the source match it to this
    // drop.
    XConvertSelection(g_dpy, g_xdnd.selection, g_xdnd.uri_list, g_xdnd.property, w->top->xwin,
                      Time(c.data.l[2]));
    XFlush(g_dpy);
    XUnlockDisplay(g_dpy);
  }
}

// Pump may run on a thread other than the window's, while g_in belongs to the window's thread, so
// the event is posted. The message owns it once posted; if posting fails it is freed here.
void PostXdnd(HWND top, XdndEvent* e) {
  if (!PostMessage(top, kRunOnWindowThread, reinterpret_cast<WPARAM>(&OnXdnd),
                   reinterpret_cast<LPARAM>(e)))
    delete e;
}

}  // namespace

// Takes events one at a time until none are left. The display lock covers reading an event and
// answering selections, but is released before input is routed, since handlers may run long or
// call back into this backend.
void Pump() {
  if (!g_dpy) return;
  for (;;) {
    XEvent ev;
    XLockDisplay(g_dpy);
    // XNextEvent blocks on an empty queue, and here it would do so with the display lock held.
    if (!XPending(g_dpy)) {
      XUnlockDisplay(g_dpy);
      return;
    }
    XNextEvent(g_dpy, &ev);
    // Selection requests go to the hidden window, which is not in g_by_xwin, so they have to be
    // handled before the lookup below.
    if (ev.type == SelectionRequest) {
      AnswerSelectionRequest(ev.xselectionrequest);
      XUnlockDisplay(g_dpy);
      continue;
    }
    if (ev.type == ClientMessage && g_clip_win && ev.xclient.window == g_clip_win) {
      // Answers of the program our files are dragged over.
      if (::Window(ev.xclient.data.l[0]) == g_out.target) {
        if (ev.xclient.message_type == g_xdnd.status) g_out.accepted = ev.xclient.data.l[1] & 1;
        if (ev.xclient.message_type == g_xdnd.finished) g_out.finished = true;
      }
      XUnlockDisplay(g_dpy);
      continue;
    }
    // Another client has taken a selection. The kept text or list stays in memory but is no longer
    // offered.
    if (ev.type == SelectionClear) {
      if (ev.xselectionclear.selection == g_clipboard) g_clip_owned = false;
      if (ev.xselectionclear.selection == g_xdnd.selection) g_out.owned = false;
      XUnlockDisplay(g_dpy);
      continue;
    }
    // The text and keysym are looked up while the lock is still held, and used further down after
    // it is released.
    char chars[8] = {};
    KeySym ks = 0;
    int nchars = 0;
    if (ev.type == KeyPress)
      nchars = XLookupString(&ev.xkey, chars, sizeof chars, &ks, nullptr);
    else if (ev.type == KeyRelease)
      XLookupString(&ev.xkey, chars, sizeof chars, &ks, nullptr);
    XUnlockDisplay(g_dpy);
    HWND h = ByXWin(ev.xany.window);
    Window* w = Get(h);
    // The window may be gone while its last events were still queued.
    if (!w || !w->top) continue;
    // X reports window coordinates; the routing takes them in the client area, below the
    // menu bar.
    const RECT in = NcInsets(w);
    // With an inset of 20 at the top, a click at (5, 30) in the window becomes (5, 10) in the
    // client area. Points on the menu bar get a negative y.
    auto client = [&in](int x, int y) { return POINT{x - in.left, y - in.top}; };
    switch (ev.type) {
      case Expose:
        w->top->dirty = true;
        // The copying is done by FlushThread on the window's own thread, which may be asleep.
        w->queue->Wake();
        break;
      case ButtonPress: {
        POINT p = client(ev.xbutton.x, ev.xbutton.y);
        // X reports a wheel step as a press of button 4 (up) or 5 (down). Their releases are
        // ignored in the ButtonRelease case.
        if (ev.xbutton.button == 4 || ev.xbutton.button == 5) {
          RouteMouse(h, p, WM_MOUSEWHEEL,
                     MAKEWPARAM(unsigned(Keys(ev.xbutton.state)),
                                unsigned(ev.xbutton.button == 4 ? WHEEL_DELTA : -WHEEL_DELTA)));
          break;
        }
        bool right = ev.xbutton.button == 3;
        UINT msg = right ? WM_RBUTTONDOWN : WM_LBUTTONDOWN;
        // A double click is a second left press in the same window, less than 400 ms later and
        // less than 4 pixels away in both directions. Presses at 1000 and 1350 ms in one spot
        // count; at 1000 and 1400 they do not.
        if (!right && ev.xbutton.window == g_last_click.win &&
            ev.xbutton.time - g_last_click.time < 400 &&
            std::abs(ev.xbutton.x - g_last_click.x) < 4 &&
            std::abs(ev.xbutton.y - g_last_click.y) < 4) {
          msg = WM_LBUTTONDBLCLK;
          // Forgetting the press makes a third quick click a plain one instead of a second double
          // click.
          g_last_click = {};
        } else if (!right) {
          g_last_click = {ev.xbutton.time, ev.xbutton.x, ev.xbutton.y, ev.xbutton.window};
        }
        RouteMouse(h, p, msg, Keys(ev.xbutton.state) | (right ? MK_RBUTTON : MK_LBUTTON));
        break;
      }
      case ButtonRelease:
        if (ev.xbutton.button == 1 || ev.xbutton.button == 3)
          RouteMouse(h, client(ev.xbutton.x, ev.xbutton.y),
                     ev.xbutton.button == 3 ? WM_RBUTTONUP : WM_LBUTTONUP, Keys(ev.xbutton.state));
        break;
      case MotionNotify:
        RouteMouse(h, client(ev.xmotion.x, ev.xmotion.y), WM_MOUSEMOVE, Keys(ev.xmotion.state));
        break;
      case KeyPress: {
        UINT vk = VkFromKeysym(ks);
        if (vk) RouteKey(h, WM_KEYDOWN, vk, 1);
        if (ev.xkey.state & (ControlMask | Mod1Mask)) break;  // a shortcut, not text
        // Lets through one printable character. Enter, Tab, Backspace and Delete give codes below
        // 32 or 127 and are sent as key messages alone. The cast keeps Latin-1 letters such as
        // 0xE9 from turning negative.
        if (nchars == 1 && static_cast<unsigned char>(chars[0]) >= 32 && chars[0] != 127)
          RouteKey(h, WM_CHAR, static_cast<unsigned char>(chars[0]), 1);
        break;
      }
      case KeyRelease: {
        UINT vk = VkFromKeysym(ks);
        if (vk) RouteKey(h, WM_KEYUP, vk, LPARAM(0xC0000001u));
        break;
      }
      case ConfigureNotify: {
        // g_from_server is per thread, so SetWindowPos must lead to Move on this same thread for
        // the mark to be seen; hence the check for the window's own queue.
        if (w->queue != CurrentQueuePtr()) break;
        // Where the window stands on the screen, whether or not a window manager framed it.
        int x = ev.xconfigure.x, y = ev.xconfigure.y;
        // An event sent by the window manager already has screen coordinates. One from the server
        // is relative to the parent, which may be the manager's frame, and has to be translated.
        if (!ev.xconfigure.send_event) {
          ::Window child;
          XLockDisplay(g_dpy);
          XTranslateCoordinates(g_dpy, ev.xconfigure.window,
                                RootWindow(g_dpy, DefaultScreen(g_dpy)), 0, 0, &x, &y, &child);
          XUnlockDisplay(g_dpy);
        }
        UINT flags = SWP_NOZORDER;
        if (x == w->rect.left && y == w->rect.top) flags |= SWP_NOMOVE;
        if (ev.xconfigure.width == w->rect.Width() && ev.xconfigure.height == w->rect.Height())
          flags |= SWP_NOSIZE;
        // When neither place nor size differs there is nothing to apply. This is where the echo of
        // our own Move ends.
        if ((flags & (SWP_NOMOVE | SWP_NOSIZE)) != (SWP_NOMOVE | SWP_NOSIZE)) {
          g_from_server = true;
          SetWindowPos(h, nullptr, x, y, ev.xconfigure.width, ev.xconfigure.height, flags);
          g_from_server = false;
          // Made smaller than the window can be, it takes its least size back rather than
          // showing its layout cut off.
          if (w->rect.Width() != ev.xconfigure.width || w->rect.Height() != ev.xconfigure.height)
            Move(w);
        }
        break;
      }
      case ClientMessage:
        if (ev.xclient.message_type == g_xdnd.enter || ev.xclient.message_type == g_xdnd.position ||
            ev.xclient.message_type == g_xdnd.leave || ev.xclient.message_type == g_xdnd.drop) {
          PostXdnd(h, new XdndEvent{ev.xclient, {}, false});
          break;
        }
        // The window is not destroyed here; the close goes through the window's message queue like
        // any other command.
        if (Atom(ev.xclient.data.l[0]) == g_wm_delete) PostMessage(h, WM_SYSCOMMAND, SC_CLOSE, 0);
        break;
      case SelectionNotify:
        // Answers about the clipboard go to the hidden window and are picked up by GetClipboard
        // itself.
        if (ev.xselection.selection == g_xdnd.selection)
          PostXdnd(h, new XdndEvent{{}, ev.xselection, true});
        break;
      case PropertyNotify:
        // Deleting the property raises this event too, with another state, and must not count as a
        // new piece.
        if (ev.xproperty.atom == g_xdnd.property && ev.xproperty.state == PropertyNewValue)
          PostXdnd(h, new XdndEvent{{}, {}, false, true});
        break;
    }
  }
}

namespace {
// The XDND-aware window under a point of the screen (a top-level window or one inside it),
// with its version; 0 for none. Called under the display lock.
::Window AwareWindowAt(POINT screen, long* version) {
  // Goes down from the root one child at a time, because a window manager usually wraps a
  // program's window in a frame: the frame is asked first, then the window in it. The first window
  // with the property wins.
  const ::Window root = DefaultRootWindow(g_dpy);
  ::Window w = root;
  // A limit on the depth, so that a very deep tree cannot hold the display lock for long.
  for (int depth = 0; depth < 16; ++depth) {
    int wx = 0, wy = 0;
    ::Window child = 0;
    if (!XTranslateCoordinates(g_dpy, root, w, screen.x, screen.y, &wx, &wy, &child)) return 0;
    if (w != root) {
      Atom actual;
      int format;
      unsigned long count, rest;
      unsigned char* data = nullptr;
      if (XGetWindowProperty(g_dpy, w, g_xdnd.aware, 0, 1, False, XA_ATOM, &actual, &format, &count,
                             &rest, &data) == Success &&
          data && count == 1 && format == 32) {
        *version = long(*reinterpret_cast<Atom*>(data));
        XFree(data);
        return w;
      }
      if (data) XFree(data);
    }
    if (!child) return 0;
    w = child;
  }
  return 0;
}

// Names the hidden window as the source, so the target's answers arrive there and Pump can tell
// them from messages to a top-level window. The caller holds the display lock.
void SendToTarget(::Window target, Atom type, long l1, long l2, long l3, long l4) {
  XEvent ev{};
  ev.xclient.type = ClientMessage;
  ev.xclient.display = g_dpy;
  ev.xclient.window = target;
  ev.xclient.message_type = type;
  ev.xclient.format = 32;
  ev.xclient.data.l[0] = long(g_clip_win);
  ev.xclient.data.l[1] = l1;
  ev.xclient.data.l[2] = l2;
  ev.xclient.data.l[3] = l3;
  ev.xclient.data.l[4] = l4;
  XSendEvent(g_dpy, target, False, NoEventMask, &ev);
  XFlush(g_dpy);
}
}  // namespace

// To be called again as the pointer moves. The result is the target's last known answer, so the
// first call over a new window gives DROPEFFECT_NONE; its status comes in later through Pump.
DWORD DragOutOver(const std::string& uri_list, POINT screen) {
  if (!g_dpy || uri_list.empty()) return DROPEFFECT_NONE;
  XLockDisplay(g_dpy);
  EnsureClipWindow();
  long version = 0;
  ::Window target = AwareWindowAt(screen, &version);
  // Our own windows take drops through their own targets, not through the server.
  if (target && ByXWin(target)) target = 0;
  // The old target is told to leave before the new one is entered. Answers from the old one are
  // ignored from here on, as Pump compares them with g_out.target.
  if (target != g_out.target) {
    if (g_out.target) SendToTarget(g_out.target, g_xdnd.leave, 0, 0, 0, 0);
    g_out.target = target;
    g_out.accepted = false;
    g_out.finished = false;
    if (target) {
      g_out.version = std::min(version, kXdndVersion);
      g_out.uri_list = uri_list;
      // Claimed before the enter message goes out, as the target may ask for the list as soon as
      // it hears of the drag.
      XSetSelectionOwner(g_dpy, g_xdnd.selection, g_clip_win, CurrentTime);
      g_out.owned = true;
      // The version goes into the top byte, so 5 becomes 0x05000000. Bit 0 stays clear because the
      // single type fits in the message.
      SendToTarget(target, g_xdnd.enter, g_out.version << 24, long(g_xdnd.uri_list), 0, 0);
    }
  }
  // Sent even when the target has not changed, as it may accept in one place and refuse in
  // another. The mask on y keeps the sign bits of a negative y out of the half that holds x.
  if (target)
    SendToTarget(target, g_xdnd.position, 0, long(screen.x) << 16 | (long(screen.y) & 0xFFFF),
                 CurrentTime, long(g_xdnd.action_copy));
  const bool accepted = target && g_out.accepted;
  XUnlockDisplay(g_dpy);
  return accepted ? DROPEFFECT_COPY : DROPEFFECT_NONE;
}

// Ends the drag with a drop if the target accepts, otherwise with a leave. The result says that
// the target agreed to take the files, not that it has read them yet.
DWORD DragOutDrop() {
  if (!g_dpy || !g_out.target) return DROPEFFECT_NONE;
  // The answer to the last position may still be on its way.
  for (int i = 0; i < 40 && !g_out.accepted; ++i) {
    // Reads the answer into g_out.accepted, but also routes other waiting input. The 40 rounds of
    // 5 ms wait about 200 ms at most, apart from the pumping itself.
    Pump();
    usleep(5000);
  }
  XLockDisplay(g_dpy);
  const bool accepted = g_out.accepted;
  SendToTarget(g_out.target, accepted ? g_xdnd.drop : g_xdnd.leave, 0, CurrentTime, 0, 0);
  // The list and the selection are kept, as the target asks for them after this.
  g_out.target = 0;
  XUnlockDisplay(g_dpy);
  return accepted ? DROPEFFECT_COPY : DROPEFFECT_NONE;
}

void DragOutLeave() {
  if (!g_dpy || !g_out.target) return;
  XLockDisplay(g_dpy);
  SendToTarget(g_out.target, g_xdnd.leave, 0, 0, 0, 0);
  g_out.target = 0;
  XUnlockDisplay(g_dpy);
}

// Copies the changed, visible windows of one thread to the display. Windows of other queues are
// left for their own threads, so a surface is not read while its owner is painting it.
void FlushThread(ThreadQueue& q) {
  if (!g_dpy) return;
  std::vector<HWND> tops;
  {
    // The list is copied so that the global lock is not held during the painting.
    std::lock_guard lock(G().m);
    tops = G().tops;
  }
  bool any = false;
  for (HWND t : tops) {
    // Held, not borrowed: a window of another thread (the splash screen's) may be destroyed
    // while this one looks at it.
    const std::shared_ptr<Window> w = Find(t);
    if (!w || w->queue.get() != &q || !w->top || !w->top->xsurface || !w->top->dirty ||
        !w->top->mapped)
      continue;
    // Cleared before the copy: a mark set while copying then leads to another flush instead of
    // being lost.
    w->top->dirty = false;
    cairo_surface_flush(w->top->surface);
    XLockDisplay(g_dpy);
    cairo_t* cr = cairo_create(w->top->xsurface);
    // Replaces the pixels on the display instead of blending over what was there before.
    cairo_set_operator(cr, CAIRO_OPERATOR_SOURCE);
    cairo_set_source_surface(cr, w->top->surface, 0, 0);
    cairo_paint(cr);
    cairo_destroy(cr);
    cairo_surface_flush(w->top->xsurface);
    XUnlockDisplay(g_dpy);
    any = true;
  }
  // One round trip after the last window instead of one for each; when it returns, the server has
  // handled the copies.
  if (any) {
    XLockDisplay(g_dpy);
    XSync(g_dpy, False);
    XUnlockDisplay(g_dpy);
  }
}

namespace {
bool ReadDrawable(::Window xw, int cx, int cy, Snapshot* out) {
  XLockDisplay(g_dpy);
  // Has the server finish earlier drawing first, so the image shows it.
  XSync(g_dpy, False);
  XImage* img = XGetImage(g_dpy, xw, 0, 0, unsigned(cx), unsigned(cy), AllPlanes, ZPixmap);
  XUnlockDisplay(g_dpy);
  if (!img) return false;
  out->width = cx;
  out->height = cy;
  out->pixels.resize(size_t(cx) * size_t(cy));
  // Counts the zero bits below a colour mask: 0xFF0000 gives 16. With the usual masks the pixel
  // 0x336699 then splits into 0x33, 0x66 and 0x99. An empty mask gives 0 instead of looping
  // forever.
  auto shift = [](unsigned long mask) {
    int s = 0;
    while (mask && !(mask & 1)) mask >>= 1, ++s;
    return s;
  };
  int rs = shift(img->red_mask), gs = shift(img->green_mask), bs = shift(img->blue_mask);
  for (int y = 0; y < cy; ++y)
    for (int x = 0; x < cx; ++x) {
      unsigned long p = XGetPixel(img, x, y);
      uint32_t r = uint32_t((p & img->red_mask) >> rs) & 0xFF,
               g = uint32_t((p & img->green_mask) >> gs) & 0xFF,
               b = uint32_t((p & img->blue_mask) >> bs) & 0xFF;
      // Stored row by row as 0x00RRGGBB, whatever order the display's own masks have.
      out->pixels[size_t(y) * size_t(cx) + size_t(x)] = (r << 16) | (g << 8) | b;
    }
  XDestroyImage(img);
  return true;
}
}  // namespace

// Reads the X window and not the off-screen surface, so changes that were not flushed yet are
// missing from the picture.
bool ReadBack(Window* w, Snapshot* out) {
  if (!g_dpy || !w->top || !w->top->xwin) return false;
  return ReadDrawable(w->top->xwin, std::max(1, int(w->rect.Width())),
                      std::max(1, int(w->rect.Height())), out);
}

bool ScreenSize(int* cx, int* cy) {
  if (!g_dpy) return false;
  XLockDisplay(g_dpy);
  int scr = DefaultScreen(g_dpy);
  *cx = DisplayWidth(g_dpy, scr);
  *cy = DisplayHeight(g_dpy, scr);
  XUnlockDisplay(g_dpy);
  return true;
}

std::string DisplayName() {
  return g_dpy ? DisplayString(g_dpy) : "";
}

bool SetClipboard(const std::string& text) {
  if (!g_dpy) return false;
  XLockDisplay(g_dpy);
  EnsureClipWindow();
  // Stored before the selection is claimed, so that a request arriving at once finds the new text.
  g_clip_text = text;
  XSetSelectionOwner(g_dpy, g_clipboard, g_clip_win, CurrentTime);
  // XSetSelectionOwner reports no failure, so the server is asked who the owner is now.
  g_clip_owned = XGetSelectionOwner(g_dpy, g_clipboard) == g_clip_win;
  XFlush(g_dpy);
  XUnlockDisplay(g_dpy);
  return g_clip_owned;
}

// Returns true with an empty text when the clipboard has no owner or the owner refuses, and false
// when there is no display or no answer in time.
bool GetClipboard(std::string* text) {
  if (!g_dpy) return false;
  XLockDisplay(g_dpy);
  EnsureClipWindow();
  // Asked of the server: another program may have taken the selection since.
  g_clip_owned = g_clip_owned && XGetSelectionOwner(g_dpy, g_clipboard) == g_clip_win;
  // Our own text is handed over directly. Asking for it through the server would need Pump to
  // answer while this function waits.
  if (g_clip_owned) {
    *text = g_clip_text;
    XUnlockDisplay(g_dpy);
    return true;
  }
  if (XGetSelectionOwner(g_dpy, g_clipboard) == None) {
    XUnlockDisplay(g_dpy);
    text->clear();
    return true;
  }
  // Removes what an earlier answer may have left, so that it cannot be read as the new one.
  XDeleteProperty(g_dpy, g_clip_win, g_clip_prop);
  XConvertSelection(g_dpy, g_clipboard, g_utf8, g_clip_prop, g_clip_win, CurrentTime);
  XFlush(g_dpy);
  // The owner answers with SelectionNotify; an owner that does not answer within a second
  // gives nothing.
  XEvent ev;
  bool got = false;
  for (int i = 0; i < 100 && !got; ++i) {
    // Takes just this one kind of event for the hidden window and leaves the others queued for
    // Pump.
    if (XCheckTypedWindowEvent(g_dpy, g_clip_win, SelectionNotify, &ev)) {
      got = true;
      break;
    }
    // The lock is released during the pause, so other threads can go on using the display.
    XUnlockDisplay(g_dpy);
    usleep(10000);
    XLockDisplay(g_dpy);
  }
  text->clear();
  // A property of None means the owner cannot give the text as UTF-8; the text stays empty.
  if (got && ev.xselection.property != None) {
    Atom type;
    int format;
    unsigned long n = 0, left = 0;
    unsigned char* data = nullptr;
    if (XGetWindowProperty(g_dpy, g_clip_win, g_clip_prop, 0, 1 << 20, True, AnyPropertyType, &type,
                           &format, &n, &left, &data) == Success &&
        data) {
      if (format == 8) text->assign(reinterpret_cast<char*>(data), n);
      XFree(data);
    }
  }
  XUnlockDisplay(g_dpy);
  return got;
}

bool ReadScreen(Snapshot* out) {
  int cx, cy;
  if (!ScreenSize(&cx, &cy)) return false;
  XLockDisplay(g_dpy);
  ::Window root = RootWindow(g_dpy, DefaultScreen(g_dpy));
  XUnlockDisplay(g_dpy);
  return ReadDrawable(root, cx, cy, out);
}

}  // namespace x11
}  // namespace detail

using namespace detail;

// Opens the display once; later calls keep the open connection whatever name they pass, and just
// make X11 the default again. If the display cannot be opened, it returns false and the default
// stays as it was.
bool UseX11(const char* display) {
  {
    std::lock_guard lock(x11::g_mutex);
    if (!x11::g_dpy) {
      static std::once_flag once;
      // Must come before any other Xlib call, as XLockDisplay has no effect without it.
      std::call_once(once, [] { XInitThreads(); });
      x11::g_dpy = XOpenDisplay(display);
      if (!x11::g_dpy) return false;
      x11::g_wm_delete = XInternAtom(x11::g_dpy, "WM_DELETE_WINDOW", False);
      x11::g_wm_protocols = XInternAtom(x11::g_dpy, "WM_PROTOCOLS", False);
      auto atom = [](const char* name) { return XInternAtom(x11::g_dpy, name, False); };
      // Listed in the order of the fields of XdndAtoms.
      x11::g_xdnd = {atom("XdndAware"),     atom("XdndEnter"),
                     atom("XdndPosition"),  atom("XdndStatus"),
                     atom("XdndLeave"),     atom("XdndDrop"),
                     atom("XdndFinished"),  atom("XdndSelection"),
                     atom("XdndTypeList"),  atom("XdndActionCopy"),
                     atom("text/uri-list"), atom("TV3_XDND_DATA"),
                     atom("INCR")};
    }
  }
  x11::g_default = Backend::X11;
  return true;
}

namespace {
// Guards the text below, which serves as the clipboard when X11 is not in use.
std::mutex g_local_clip_mutex;
std::string g_local_clip;
}  // namespace

bool SetClipboardText(const std::string& text) {
  // The text goes to one place or the other: under X11 the local copy is left as it was.
  if (x11::Available() && DefaultBackend() == Backend::X11) return x11::SetClipboard(text);
  std::lock_guard lock(g_local_clip_mutex);
  g_local_clip = text;
  return true;
}

std::string GetClipboardText() {
  std::string text;
  // If the X owner does not answer in time, the local text is returned instead.
  if (x11::Available() && DefaultBackend() == Backend::X11 && x11::GetClipboard(&text)) return text;
  std::lock_guard lock(g_local_clip_mutex);
  return g_local_clip;
}

void UseHeadless() {
  x11::g_default = Backend::Headless;
}
Backend DefaultBackend() {
  return x11::g_default.load();
}

// Asks the window itself and not the default, because windows made before a switch keep their
// backend. A missing window counts as headless.
Backend WindowBackend(HWND top) {
  Window* w = Get(RootOf(top));
  return w && w->top ? w->top->backend : Backend::Headless;
}

// New windows become headless in any case, but the connection stays open while an X window is
// alive, since its surface and events still depend on it.
void CloseX11() {
  std::lock_guard lock(x11::g_mutex);
  x11::g_default = Backend::Headless;
  if (x11::g_dpy && x11::g_count == 0) {
    XCloseDisplay(x11::g_dpy);
    x11::g_dpy = nullptr;
  }
}

}  // namespace win
