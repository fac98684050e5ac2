// Windows, classes, the per-thread queues and the message loop.
//
// A window lives in a global table keyed by its handle value, so a stale handle from another
// thread finds nothing instead of freed memory. Each thread that creates windows gets a queue;
// posting only takes that queue's lock and wakes its eventfd, which is what makes PostMessage
// safe from worker threads and lets the X11 backend wait on the same poll.
#include <dlfcn.h>
#include <poll.h>
#include <sys/eventfd.h>
#include <unistd.h>

#include <algorithm>
#include <cstring>

#include "internal.h"
#include "win/controls.h"
#include "win/dialogs.h"

namespace win {
namespace detail {

// The function-local static is built at the first call, under the language's own guard, so threads
// and static constructors may all call this without setting anything up first.
Globals& G() {
  static Globals* g = new Globals;  // never freed: windows may outlive static destruction order
  return *g;
}

// The eventfd is a counter: each wake adds to it and one read sets it back to zero, so a burst of
// wakes costs a single pass through poll.
ThreadQueue::ThreadQueue() : tid(std::this_thread::get_id()) {
  efd = eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK);
}
ThreadQueue::~ThreadQueue() {
  if (efd >= 0) close(efd);
}
// Works from any thread and takes no lock. A wake that comes before the owner reaches poll is not
// lost: the counter stays above zero and the next Wait returns at once.
void ThreadQueue::Wake() {
  uint64_t one = 1;
  [[maybe_unused]] ssize_t n = write(efd, &one, sizeof one);
}
// Returns on a wake, on X11 input or when the time is up (-1 means no limit), without saying
// which. Callers must look at their own state again after it.
void ThreadQueue::Wait(int timeout_ms) {
  pollfd fds[2] = {{efd, POLLIN, 0}, {-1, POLLIN, 0}};
  int n = 1;
  // Only a thread that owns X11 windows listens to the X connection. For the others n stays 1 and
  // poll does not look at the second slot.
  if (x11_windows > 0 && x11::Fd() >= 0) {
    fds[1].fd = x11::Fd();
    n = 2;
    // Events a reply's wait read in (a flush of the windows syncs) are not on the socket any
    // more: they are handled at once instead of when something else wakes the thread.
    if (x11::HasQueuedEvents()) timeout_ms = 0;
  }
  // Clears the wake counter only. Input on the X socket is left there, so the caller has to go
  // through x11::Pump, as PeekInternal does.
  if (poll(fds, nfds_t(n), timeout_ms) > 0 && (fds[0].revents & POLLIN)) {
    uint64_t v;
    [[maybe_unused]] ssize_t r = read(efd, &v, sizeof v);
  }
}

namespace {

// Result and flag are set under the sender's queue lock, because SendMessage reads the flag under
// that same lock. The wake follows, so the sender finds the flag set when it looks again.
void CompleteSent(const std::shared_ptr<SentMessage>& sm, LRESULT result) {
  {
    std::lock_guard lock(sm->sender->m);
    sm->result = result;
    sm->done = true;
  }
  sm->sender->Wake();
}

// Ends a thread's queue: answers what still waits on it and forgets its windows without
// calling into code that may already be gone.
struct QueueHolder {
  std::shared_ptr<ThreadQueue> q;
  // Runs at thread exit, as the holder is thread_local. Clearing alive and taking the sent list
  // happen under one lock: a sender either got its message in and is answered 0 below, or sees
  // alive false and gives up itself.
  ~QueueHolder() {
    if (!q) return;
    std::deque<std::shared_ptr<SentMessage>> pending;
    {
      std::lock_guard lock(q->m);
      q->alive = false;
      pending.swap(q->sent);
    }
    // Done after q->m is released, so that this thread does not hold its own queue's lock while
    // taking the sender's.
    for (auto& sm : pending) CompleteSent(sm, 0);
    // Declared outside the locked block: it keeps the windows alive after they leave the table, so
    // their destructors and the X11 calls run without G().m held.
    std::vector<std::shared_ptr<Window>> gone;
    {
      std::lock_guard lock(G().m);
      for (auto it = G().windows.begin(); it != G().windows.end();) {
        if (it->second->queue == q) {
          it->second->destroyed = true;
          gone.push_back(it->second);
          it = G().windows.erase(it);
        } else {
          ++it;
        }
      }
      // Must follow the loop above, since a handle is dropped here when the table no longer has an
      // entry for it.
      auto& tops = G().tops;
      tops.erase(std::remove_if(
                     tops.begin(), tops.end(),
                     [](HWND h) { return G().windows.count(reinterpret_cast<uintptr_t>(h)) == 0; }),
                 tops.end());
    }
    for (auto& w : gone)
      if (w->top && w->top->backend == Backend::X11) x11::DestroyFor(w.get());
  }
};
thread_local QueueHolder t_queue;

}  // namespace

// A thread gets its queue at its first call here, so merely asking for the current queue creates
// one, eventfd included.
std::shared_ptr<ThreadQueue> CurrentQueuePtr() {
  if (!t_queue.q) t_queue.q = std::make_shared<ThreadQueue>();
  return t_queue.q;
}

// Runs when the last shared_ptr goes, which can be well after the window left the table if some
// caller still holds what Find returned.
Window::~Window() {
  if (invalid) cairo_region_destroy(invalid);
  if (top) {
    x11::DestroySurface(top->xsurface);
    if (top->surface) cairo_surface_destroy(top->surface);
  }
}

// The pointer is copied under the lock, so the caller's window cannot be freed while it is in use,
// though it may be destroyed as a window. Takes G().m itself; code already holding that lock looks
// in G().windows directly.
std::shared_ptr<Window> Find(HWND hwnd) {
  if (!hwnd) return nullptr;
  std::lock_guard lock(G().m);
  auto it = G().windows.find(reinterpret_cast<uintptr_t>(hwnd));
  if (it == G().windows.end() || it->second->destroyed) return nullptr;
  return it->second;
}

// The raw pointer keeps nothing alive. It is good only while the window stays in the table or
// someone else holds it; use Find where a called procedure might destroy the window.
Window* Get(HWND hwnd) {
  return Find(hwnd).get();
}

// Follows parent links, not owners, so an owned pop-up is its own root. If a parent is no longer
// in the table, the last window reached is returned; an unknown handle gives null.
HWND RootOf(HWND hwnd) {
  auto w = Find(hwnd);
  while (w && w->parent) {
    auto p = Find(w->parent);
    if (!p) break;
    w = p;
  }
  return w ? w->handle : nullptr;
}

// The four fields are widths to take off each side, not a rectangle. A child with WS_EX_CLIENTEDGE
// and WS_VSCROLL gets 2, 2, 2 + 16 = 18 and 2, so at 100 wide its client area is 80 wide. The
// client edge wins over a plain border, and a menu counts only for a window without a parent.
RECT NcInsets(const Window* w) {
  RECT r;
  if (w->parent) {
    int b = 0;
    if (w->ex_style & WS_EX_CLIENTEDGE)
      b = 2;
    else if ((w->style & WS_BORDER) || (w->ex_style & WS_EX_STATICEDGE))
      b = 1;
    r = {b, b, b, b};
  } else if (w->menu) {
    r.top += kMenuBarHeight;
  }
  if (w->style & WS_VSCROLL) r.right += GetSystemMetrics(SM_CXVSCROLL);
  if (w->style & WS_HSCROLL) r.bottom += GetSystemMetrics(SM_CYHSCROLL);
  return r;
}

// Adds up the offsets from the top-level window down, since a child's rect is relative to its
// parent's client area. With a menu bar of height H, a child at (10, 20) with a 2-pixel edge has
// its client origin at (12, H + 22).
POINT ClientOriginInTop(const Window* w) {
  RECT in = NcInsets(w);
  POINT p{in.left, in.top};
  if (!w->parent) return p;
  auto parent = Find(w->parent);
  if (!parent) return p;
  POINT pp = ClientOriginInTop(parent.get());
  return {pp.x + w->rect.left + in.left, pp.y + w->rect.top + in.top};
}

// WS_VISIBLE alone says only what the window itself asked for. Here the whole parent chain must
// have it and the top-level window must not be minimized; a broken chain counts as hidden.
bool IsShown(const Window* w) {
  while (w) {
    if (!(w->style & WS_VISIBLE)) return false;
    if (!w->parent) return !w->iconic;
    w = Get(w->parent);
  }
  return false;
}

// The region is in the top-level surface's coordinates, not the client's, and belongs to the
// caller, who must destroy it. Overlapping siblings are not taken out.
cairo_region_t* VisibleClientRegion(const Window* w, bool clip_children) {
  POINT o = ClientOriginInTop(w);
  RECT in = NcInsets(w);
  cairo_rectangle_int_t r{o.x, o.y, std::max(0, int(w->rect.Width() - in.left - in.right)),
                          std::max(0, int(w->rect.Height() - in.top - in.bottom))};
  cairo_region_t* rgn = cairo_region_create_rectangle(&r);
  // Each ancestor's client area cuts the region further, so a child reaching past its parent's
  // edge cannot draw over the parent's border or beyond it.
  for (const Window* a = w->parent ? Get(w->parent) : nullptr; a;
       a = a->parent ? Get(a->parent) : nullptr) {
    POINT ao = ClientOriginInTop(a);
    RECT ain = NcInsets(a);
    cairo_rectangle_int_t ar{ao.x, ao.y, std::max(0, int(a->rect.Width() - ain.left - ain.right)),
                             std::max(0, int(a->rect.Height() - ain.top - ain.bottom))};
    cairo_region_intersect_rectangle(rgn, &ar);
  }
  // Visible children are cut out with their full rectangles, borders included. Those rectangles
  // are relative to this client area, so adding o is enough.
  if (clip_children) {
    for (HWND c : w->children) {
      Window* cw = Get(c);
      if (!cw || !(cw->style & WS_VISIBLE)) continue;
      cairo_rectangle_int_t cr{o.x + cw->rect.left, o.y + cw->rect.top,
                               std::max(0, int(cw->rect.Width())),
                               std::max(0, int(cw->rect.Height()))};
      cairo_region_subtract_rectangle(rgn, &cr);
    }
  }
  return rgn;
}

// Keeps the backing image as large as the top-level window, at least 1 by 1 even when the window
// is empty. With the size unchanged it returns early and the picture stays as it is.
void EnsureSurface(Window* w) {
  if (!w->top) return;
  int cx = std::max(1, int(w->rect.Width())), cy = std::max(1, int(w->rect.Height()));
  cairo_surface_t* s = w->top->surface;
  if (s && cairo_image_surface_get_width(s) == cx && cairo_image_surface_get_height(s) == cy)
    return;
  cairo_surface_t* n = cairo_image_surface_create(CAIRO_FORMAT_RGB24, cx, cy);
  cairo_t* cr = cairo_create(n);
  cairo_set_source_rgb(cr, 1, 1, 1);
  cairo_paint(cr);
  // The old picture is copied to the top left corner over white, so after growing only the new
  // strip is blank until the windows paint again.
  if (s) {
    cairo_set_source_surface(cr, s, 0, 0);
    cairo_paint(cr);
    cairo_surface_destroy(s);
  }
  cairo_destroy(cr);
  w->top->surface = n;
}

// Marks borders as well as client areas, through the whole subtree, hidden windows included. The
// child list is copied so that the walk does not depend on it staying unchanged.
void InvalidateTree(HWND hwnd) {
  InvalidateRect(hwnd, nullptr, TRUE);
  if (Window* w = Get(hwnd)) {
    w->nc_dirty = true;
    for (HWND c : std::vector<HWND>(w->children)) InvalidateTree(c);
  }
}

// Runs the procedure on the calling thread, whichever thread owns the window. Holding w across the
// call keeps the Window object alive even if the procedure destroys it; a window already gone
// answers 0.
LRESULT CallProc(HWND hwnd, UINT msg, WPARAM wParam, LPARAM lParam) {
  auto w = Find(hwnd);
  if (!w || !w->proc) return 0;
  return w->proc(hwnd, msg, wParam, lParam);
}

namespace {

std::string Lower(const char* s) {
  std::string r = s ? s : "";
  // The cast matters: tolower is undefined for negative char values, which bytes above 127 can be.
  for (auto& c : r) c = char(std::tolower(static_cast<unsigned char>(c)));
  return r;
}

// An exact instance match wins, otherwise the last entry. Module classes go in at the front and
// built-in ones at the back, so a caller from another module gets the built-in class if there is
// one. The built-in classes must be registered before this is called.
std::shared_ptr<WindowClassInfo> FindClass(const char* name, HINSTANCE instance) {
  std::lock_guard lock(G().m);
  auto it = G().classes.find(Lower(name));
  if (it == G().classes.end() || it->second.empty()) return nullptr;
  for (auto& c : it->second)
    if (c->wc.hInstance == instance) return c;
  return it->second.back();
}

// in_send is a count, not a flag, because a procedure that sends to another thread may handle
// further incoming messages while it waits. The sender is answered even if the window is gone,
// with 0.
void HandleSent(const std::shared_ptr<SentMessage>& sm) {
  ThreadQueue& q = CurrentQueue();
  ++q.in_send;
  LRESULT r = CallProc(sm->hwnd, sm->msg, sm->wParam, sm->lParam);
  --q.in_send;
  CompleteSent(sm, r);
}

// Answers every message other threads are waiting on.
void DrainSent(ThreadQueue& q) {
  // The lock is let go before each message is handled, as the procedure may itself post or send.
  // The list is read afresh each time round, so messages that arrive meanwhile are answered too.
  for (;;) {
    std::shared_ptr<SentMessage> sm;
    {
      std::lock_guard lock(q.m);
      if (q.sent.empty()) return;
      sm = q.sent.front();
      q.sent.pop_front();
    }
    HandleSent(sm);
  }
}

// A window filter also lets its descendants through, and a range of 0 to 0 means no range.
// PeekInternal calls this with the queue's lock held and IsChild takes G().m, so the order is
// queue lock first; taking them the other way round could deadlock.
bool Matches(const MSG& m, HWND hwnd, UINT min, UINT max) {
  if (hwnd && m.hwnd != hwnd && !IsChild(hwnd, m.hwnd)) return false;
  if (min == 0 && max == 0) return true;
  return m.message >= min && m.message <= max;
}

// Searches depth first and tests a window before its children, so parents paint before what lies
// on them. A hidden window, or one of another queue, ends the search of its branch.
HWND FindInvalid(HWND hwnd, ThreadQueue* q) {
  // Held: the top windows looked at include other threads', which may be destroyed meanwhile.
  const std::shared_ptr<Window> w = Find(hwnd);
  if (!w || w->queue.get() != q || !(w->style & WS_VISIBLE)) return nullptr;
  // Borders have no message of their own: they are drawn here, during the search, so even a peek
  // that removes nothing can draw.
  if (w->nc_dirty) DrawNonClient(w.get());
  if (w->invalid && !cairo_region_is_empty(w->invalid)) return hwnd;
  for (HWND c : w->children)
    if (HWND f = FindInvalid(c, q)) return f;
  return nullptr;
}

HWND NextPaint(ThreadQueue& q, HWND filter) {
  // Copied so that G().m is free during the search, which looks windows up and may draw.
  std::vector<HWND> tops;
  {
    std::lock_guard lock(G().m);
    tops = G().tops;
  }
  for (HWND t : tops) {
    if (HWND f = FindInvalid(t, &q)) {
      if (!filter || f == filter || IsChild(filter, f)) return f;
    }
  }
  return nullptr;
}

DWORD Now() {
  return GetTickCount();
}

// One step of the queue: sent messages first, then posted ones, the quit request, painting
// and finally timers, which come only when nothing else waits.
bool PeekInternal(MSG* out, HWND hwnd, UINT min, UINT max, bool remove) {
  ThreadQueue& q = CurrentQueue();
  // Other threads are blocked on these, so they are answered whatever filter the caller gave.
  DrainSent(q);
  // Comes before the posted list is scanned, so anything the pump posts can be returned in this
  // same step.
  if (q.x11_windows > 0) {
    x11::Pump();
    WriteTreeDumpIfAsked(false);
  }
  {
    std::lock_guard lock(q.m);
    for (auto it = q.posted.begin(); it != q.posted.end(); ++it) {
      if (!Matches(*it, hwnd, min, max)) continue;
      *out = *it;
      if (remove) {
        q.posted.erase(it);
        TakeKeyMessage(out);
      }
      return true;
    }
    // Quit is a flag, not a queued message: it is reported only once no posted message matches,
    // and only to a caller with no window filter. A peek without removal leaves it set.
    if (q.quit && !hwnd) {
      *out = MSG{};
      out->message = WM_QUIT;
      out->wParam = WPARAM(q.quit_code);
      if (remove) q.quit = false;
      return true;
    }
  }
  bool want_paint = (min == 0 && max == 0) || (WM_PAINT >= min && WM_PAINT <= max);
  if (want_paint) {
    // WM_PAINT is made up on the spot from the invalid region and is never stored. The remove flag
    // does not affect it: it comes back until the region is emptied, by painting, ValidateRect or
    // DispatchMessage.
    if (HWND p = NextPaint(q, hwnd)) {
      *out = MSG{p, WM_PAINT, 0, 0, Now(), {}};
      return true;
    }
  }
  bool want_timer = (min == 0 && max == 0) || (WM_TIMER >= min && WM_TIMER <= max);
  if (want_timer) {
    std::lock_guard lock(q.m);
    auto now = Clock::now();
    // The first due timer in list order is taken, not the one longest overdue.
    for (auto& t : q.timers) {
      if (t.due > now) continue;
      if (hwnd && t.hwnd != hwnd && !IsChild(hwnd, t.hwnd)) continue;
      *out = MSG{t.hwnd, WM_TIMER, t.id, reinterpret_cast<LPARAM>(t.proc), Now(), {}};
      // Counted from now, not from the missed time, so late ticks do not pile up. A 100 ms timer
      // due at 0 but fetched at 350 fires once and is next due at 450. Without removal it stays
      // due.
      if (remove) t.due = now + std::chrono::milliseconds(t.interval_ms);
      return true;
    }
  }
  // Reached only when there is nothing to return. Drawing is flushed first, so a dump written now
  // describes what has been sent to the screen.
  if (q.x11_windows > 0) {
    x11::FlushThread(q);
    WriteTreeDumpIfAsked(true);
  }
  return false;
}

// Gives poll its timeout: -1 for no timers, 0 for one already due. The cast rounds down, so 1 is
// added: with 2.4 ms left it returns 3, where 2 would wake the thread too early and make it go
// round again.
int NextTimerTimeout(ThreadQueue& q) {
  std::lock_guard lock(q.m);
  if (q.timers.empty()) return -1;
  auto now = Clock::now();
  auto next = q.timers.front().due;
  for (auto& t : q.timers) next = std::min(next, t.due);
  if (next <= now) return 0;
  return int(std::chrono::duration_cast<std::chrono::milliseconds>(next - now).count()) + 1;
}

}  // namespace

// Goes to the back of the list for its name, which is where FindClass falls back to when no
// instance matches.
void RegisterBuiltinClass(const char* name, WNDPROC proc, UINT style, HBRUSH background,
                          HCURSOR cursor) {
  auto info = std::make_shared<WindowClassInfo>();
  info->name = name;
  info->builtin = true;
  info->wc.style = style | CS_GLOBALCLASS;
  info->wc.lpfnWndProc = proc;
  info->wc.hbrBackground = background;
  info->wc.hCursor = cursor;
  std::lock_guard lock(G().m);
  G().classes[Lower(name)].push_back(info);
}

}  // namespace detail

using namespace detail;

namespace {
// Call it before taking G().m, as RegisterBuiltinClass takes that lock itself.
void EnsureBuiltins() {
  static std::once_flag once;
  std::call_once(once, [] { RegisterBuiltinClasses(); });
}
}  // namespace

// An HINSTANCE here is the address at which an executable or shared library is loaded, so any
// address inside it leads to the same handle.
HINSTANCE ModuleFromAddress(const void* address) {
  Dl_info info{};
  if (dladdr(address, &info) && info.dli_fbase) return static_cast<HINSTANCE>(info.dli_fbase);
  return nullptr;
}

HINSTANCE GetModuleHandle(const char* name) {
  if (!name) {
    // The program itself: the object that holds main's caller's image.
    static HINSTANCE self = [] {
      // main is found only if the program exports it to the dynamic linker. Otherwise the object
      // holding GetTickCount, which is the one with this code, stands for the program.
      void* h = dlopen(nullptr, RTLD_LAZY);
      void* sym = h ? dlsym(h, "main") : nullptr;
      return sym ? ModuleFromAddress(sym)
                 : ModuleFromAddress(reinterpret_cast<void*>(&GetTickCount));
    }();
    return self;
  }
  // RTLD_NOLOAD only finds a library that is already loaded, so asking for a handle never loads
  // one. What dlopen returns is not an HINSTANCE; a symbol's address is turned into one below.
  void* h = dlopen(name, RTLD_LAZY | RTLD_NOLOAD);
  if (!h) return nullptr;
  void* sym = dlsym(h, "_init");
  HINSTANCE r = sym ? ModuleFromAddress(sym) : nullptr;
  // Gives back the reference dlopen added, without which the library could not be unloaded later.
  // The returned base address does not keep it loaded.
  dlclose(h);
  return r;
}

// Returns 0 if the name or procedure is missing, or if the same instance already has a class of
// that name in any letter case. A built-in class of the same name is no obstacle.
ATOM RegisterClass(const WNDCLASS& wc) {
  EnsureBuiltins();
  if (!wc.lpszClassName || !wc.lpfnWndProc) return 0;
  std::lock_guard lock(G().m);
  auto& list = G().classes[Lower(wc.lpszClassName)];
  for (auto& c : list)
    if (!c->builtin && c->wc.hInstance == wc.hInstance) return 0;
  auto info = std::make_shared<WindowClassInfo>();
  info->wc = wc;
  info->name = wc.lpszClassName;
  // The name has been copied, and the caller's strings may not outlive the call, so no pointer to
  // them is kept. GetClassInfo fills the name in again.
  info->wc.lpszClassName = nullptr;
  info->wc.lpszMenuName = nullptr;
  // A module's class comes before the built-in one of the same name.
  list.insert(list.begin(), info);
  // Guarded by G().m, still held here.
  static ATOM next = 0xC100;
  return next++;
}

// Takes out module classes only, never built-in ones. Windows already made keep working, as each
// holds its class itself. The list may be left empty, which FindClass allows for.
BOOL UnregisterClass(const char* class_name, HINSTANCE instance) {
  std::lock_guard lock(G().m);
  auto it = G().classes.find(Lower(class_name));
  if (it == G().classes.end()) return FALSE;
  auto& list = it->second;
  for (auto c = list.begin(); c != list.end(); ++c) {
    if (!(*c)->builtin && (*c)->wc.hInstance == instance) {
      list.erase(c);
      return TRUE;
    }
  }
  return FALSE;
}

BOOL GetClassInfo(HINSTANCE instance, const char* class_name, WNDCLASS* out) {
  EnsureBuiltins();
  auto c = FindClass(class_name, instance);
  if (!c) return FALSE;
  if (out) {
    *out = c->wc;
    // Points at the caller's own string, so it is good only as long as that is.
    out->lpszClassName = class_name;
  }
  return TRUE;
}

std::string GetClassName(HWND hwnd) {
  auto w = Find(hwnd);
  return w ? w->cls->name : std::string();
}

namespace {
thread_local CreationHook t_creation_hook = nullptr;
thread_local void* t_creation_context = nullptr;
}  // namespace

// Works once and for this thread only: the next window made here passes its handle to the hook
// before WM_CREATE, early enough to prepare it before its procedure runs.
void SetNextCreationHook(CreationHook hook, void* context) {
  t_creation_hook = hook;
  t_creation_context = context;
}

// The order of steps is relied on: the window enters the table, gets its surface, meets the hook,
// then receives WM_CREATE and WM_SIZE, and is shown last. So the procedure can use its handle from
// the first message and has laid itself out before anything is shown.
HWND CreateWindowEx(DWORD ex_style, const char* class_name, const char* text, DWORD style, int x,
                    int y, int cx, int cy, HWND parent, HMENU menu_or_id, HINSTANCE instance,
                    void* param) {
  EnsureBuiltins();
  auto cls = FindClass(class_name, instance);
  if (!cls) return nullptr;
  auto parent_w = Find(parent);
  if ((style & WS_CHILD) && !parent_w) return nullptr;
  // When x or cx holds this value the pair is replaced as a whole; the y or cy given with it is
  // ignored.
  constexpr int kDefault = int(0x80000000);
  if (x == kDefault) x = 100, y = 100;
  if (cx == kDefault) cx = 640, cy = 480;

  auto w = std::make_shared<Window>();
  w->cls = cls;
  w->proc = cls->wc.lpfnWndProc;
  // Held back until the end: ShowWindow does nothing when the visibility already matches, so with
  // the bit set here the window would never be put on the screen.
  w->style = style & ~WS_VISIBLE;
  w->ex_style = ex_style;
  w->text = text ? text : "";
  w->instance = instance;
  w->queue = CurrentQueuePtr();
  w->rect = {x, y, x + std::max(0, cx), y + std::max(0, cy)};
  // The same argument is a control id for a child and a menu for any other window. A parent given
  // to a non-child becomes its owner, raised to its top-level window.
  if (style & WS_CHILD) {
    w->parent = parent;
    w->ctrl_id = reinterpret_cast<UINT_PTR>(menu_or_id);
  } else {
    w->owner = parent ? RootOf(parent) : nullptr;
    w->menu = menu_or_id;
    w->top = std::make_unique<TopLevel>();
    w->sysmenu = MakeSystemMenu();
  }
  {
    // The table entry and the place in the parent's or top-level list are made under one lock, so
    // another thread does not see one without the other. next_id only moves forward here, so a new
    // window does not take a destroyed one's handle.
    std::lock_guard lock(G().m);
    w->handle = reinterpret_cast<HWND>(G().next_id);
    G().next_id += 4;
    G().windows[reinterpret_cast<uintptr_t>(w->handle)] = w;
    if (parent_w && (style & WS_CHILD))
      parent_w->children.push_back(w->handle);
    else
      G().tops.push_back(w->handle);
  }
  HWND h = w->handle;
  if (w->top) {
    EnsureSurface(w.get());
    if (DefaultBackend() == Backend::X11 && x11::CreateFor(w.get())) {
      w->top->backend = Backend::X11;
      // This count decides whether the thread pumps and polls the X connection; FinishDestroy
      // takes it down again.
      ++w->queue->x11_windows;
    }
  }
  if (CreationHook hook = t_creation_hook) {
    // Cleared before the call, so windows created from within the hook or WM_CREATE do not set it
    // off again.
    t_creation_hook = nullptr;
    hook(h, t_creation_context);
  }
  // Carries the caller's values, with the default position and size already filled in. The style
  // still has WS_VISIBLE, although the window itself does not yet.
  CREATESTRUCT cs;
  cs.lpCreateParams = param;
  cs.hInstance = instance;
  cs.hMenu = menu_or_id;
  cs.hwndParent = parent;
  cs.x = x, cs.y = y, cs.cx = cx, cs.cy = cy;
  cs.style = LONG(style);
  cs.lpszName = text;
  cs.lpszClass = class_name;
  cs.dwExStyle = ex_style;
  if (CallProc(h, WM_CREATE, 0, reinterpret_cast<LPARAM>(&cs)) == -1) {
    DestroyWindow(h);
    return nullptr;
  }
  // The procedure may have destroyed the window during WM_CREATE without returning -1.
  if (!IsWindow(h)) return nullptr;
  if (Window* made = Get(h); made && made->top) {
    // Made smaller than its minimum, a top-level window opens at that minimum.
    SetWindowPos(h, nullptr, 0, 0, made->rect.Width(), made->rect.Height(),
                 SWP_NOMOVE | SWP_NOZORDER | SWP_NOACTIVATE);
  }
  RECT cr;
  GetClientRect(h, &cr);
  // Sent even if SetWindowPos above has just sent one, so each new window hears its size at least
  // once. Width is in the low word and height in the high word.
  CallProc(h, WM_SIZE, SIZE_RESTORED, MAKELPARAM(unsigned(cr.right), unsigned(cr.bottom)));
  if (style & WS_VISIBLE) ShowWindow(h, SW_SHOW);
  return h;
}

BOOL IsWindow(HWND hwnd) {
  return Find(hwnd) != nullptr;
}

// True at any depth. A window is not its own child, and ownership does not count.
BOOL IsChild(HWND parent, HWND hwnd) {
  auto w = Find(hwnd);
  while (w && w->parent) {
    if (w->parent == parent) return TRUE;
    w = Find(w->parent);
  }
  return FALSE;
}

namespace {
// WM_DESTROY goes from the top down, so a parent can still reach its children when it gets it. The
// window is looked up after the call, since the procedure may have removed it.
void SendDestroy(HWND h) {
  CallProc(h, WM_DESTROY, 0, 0);
  auto w = Find(h);
  if (!w) return;
  for (HWND c : std::vector<HWND>(w->children)) SendDestroy(c);
}
// WM_NCDESTROY goes from the bottom up, and the handle leaves the table only afterwards, so the
// procedure can still free what it keeps by handle.
void FinishDestroy(HWND h) {
  auto w = Find(h);
  if (!w) return;
  for (HWND c : std::vector<HWND>(w->children)) FinishDestroy(c);
  CallProc(h, WM_NCDESTROY, 0, 0);
  ThreadQueue& q = *w->queue;
  {
    std::lock_guard lock(q.m);
    // Without this, PeekInternal would go on producing WM_TIMER for a dead handle. Messages
    // already posted may stay: CallProc ignores a handle it cannot find.
    q.timers.erase(std::remove_if(q.timers.begin(), q.timers.end(),
                                  [h](const Timer& t) { return t.hwnd == h; }),
                   q.timers.end());
  }
  // These are bare handles, cleared so that GetFocus and the like do not hand out a window that is
  // gone.
  if (q.focus == h) q.focus = nullptr;
  if (q.capture == h) q.capture = nullptr;
  if (q.active == h) q.active = nullptr;
  if (w->top && w->top->backend == Backend::X11) {
    x11::DestroyFor(w.get());
    --q.x11_windows;
  }
  if (w->sysmenu) DestroyMenuTree(w->sysmenu);
  // w was declared before this lock and so is released after it: the Window's destructor does not
  // run with G().m held. The destroyed flag is for those who still hold the object.
  std::lock_guard lock(G().m);
  w->destroyed = true;
  if (w->parent) {
    if (auto p = G().windows.find(reinterpret_cast<uintptr_t>(w->parent)); p != G().windows.end()) {
      auto& ch = p->second->children;
      ch.erase(std::remove(ch.begin(), ch.end(), h), ch.end());
    }
  } else {
    auto& tops = G().tops;
    tops.erase(std::remove(tops.begin(), tops.end(), h), tops.end());
  }
  G().windows.erase(reinterpret_cast<uintptr_t>(h));
}
}  // namespace

// Only the thread that owns the window may destroy it; a call from another one gets FALSE and
// changes nothing.
BOOL DestroyWindow(HWND hwnd) {
  auto w = Find(hwnd);
  if (!w || w->queue != CurrentQueuePtr()) return FALSE;
  // Owned pop-ups go first, as they would with their owner.
  std::vector<HWND> owned;
  {
    std::lock_guard lock(G().m);
    for (HWND t : G().tops)
      if (auto tw = G().windows.find(reinterpret_cast<uintptr_t>(t));
          tw != G().windows.end() && tw->second->owner == hwnd)
        owned.push_back(t);
  }
  // The handles were gathered first because this call takes G().m itself. It recurses, so pop-ups
  // owned by pop-ups go too.
  for (HWND o : owned) DestroyWindow(o);
  // Hiding first repaints the parent's area, drops the focus from the subtree and sends
  // WM_SHOWWINDOW while the window is still whole.
  if (w->style & WS_VISIBLE) ShowWindow(hwnd, SW_HIDE);
  SendDestroy(hwnd);
  FinishDestroy(hwnd);
  return TRUE;
}

LRESULT CallWindowProc(WNDPROC proc, HWND hwnd, UINT msg, WPARAM wParam, LPARAM lParam) {
  return proc ? proc(hwnd, msg, wParam, lParam) : 0;
}

// On the owner's thread this is a plain call that overtakes anything posted. From another thread
// it blocks until the owner answers, so pointers in lParam to the sender's locals stay valid
// throughout. A missing window or an ended thread gives 0.
LRESULT SendMessage(HWND hwnd, UINT msg, WPARAM wParam, LPARAM lParam) {
  auto w = Find(hwnd);
  if (!w) return 0;
  auto me = CurrentQueuePtr();
  if (w->queue == me) return w->proc ? w->proc(hwnd, msg, wParam, lParam) : 0;
  auto sm = std::make_shared<SentMessage>();
  sm->hwnd = hwnd;
  sm->msg = msg;
  sm->wParam = wParam;
  sm->lParam = lParam;
  sm->sender = me;
  {
    // alive is tested under the lock with which the owner's exit clears it, so a message is never
    // left in a list that nobody will answer.
    std::lock_guard lock(w->queue->m);
    if (!w->queue->alive) return 0;
    w->queue->sent.push_back(sm);
  }
  w->queue->Wake();
  // While waiting, this thread still answers what others send it, so two threads sending to
  // each other cannot lock up.
  for (;;) {
    std::shared_ptr<SentMessage> incoming;
    {
      std::lock_guard lock(me->m);
      // If the answer comes after this test but before the wait, its wake is still in the eventfd
      // and Wait returns at once.
      if (sm->done) break;
      if (!me->sent.empty()) {
        incoming = me->sent.front();
        me->sent.pop_front();
      }
    }
    if (incoming) {
      HandleSent(incoming);
      continue;
    }
    me->Wait(-1);
  }
  return sm->result;
}

// Returns before the message is handled, so anything lParam points to must outlive this call.
// Without a window the message goes to the caller's own queue.
BOOL PostMessage(HWND hwnd, UINT msg, WPARAM wParam, LPARAM lParam) {
  if (!hwnd) return PostThreadMessage(msg, wParam, lParam);
  auto w = Find(hwnd);
  if (!w) return FALSE;
  {
    std::lock_guard lock(w->queue->m);
    if (!w->queue->alive) return FALSE;
    w->queue->posted.push_back(MSG{hwnd, msg, wParam, lParam, GetTickCount(), {}});
  }
  w->queue->Wake();
  return TRUE;
}

BOOL PostThreadMessage(UINT msg, WPARAM wParam, LPARAM lParam) {
  ThreadQueue& q = CurrentQueue();
  {
    std::lock_guard lock(q.m);
    q.posted.push_back(MSG{nullptr, msg, wParam, lParam, GetTickCount(), {}});
  }
  q.Wake();
  return TRUE;
}

// Messages already posted are still delivered before the quit. A second call before then only
// replaces the exit code.
void PostQuitMessage(int exit_code) {
  ThreadQueue& q = CurrentQueue();
  {
    std::lock_guard lock(q.m);
    q.quit = true;
    q.quit_code = exit_code;
  }
  q.Wake();
}

BOOL InSendMessage() {
  return CurrentQueue().in_send > 0;
}

BOOL PeekMessage(MSG* msg, HWND hwnd, UINT min, UINT max, UINT remove) {
  return PeekInternal(msg, hwnd, min, max, remove & PM_REMOVE) ? TRUE : FALSE;
}

// Blocks for no longer than the nearest timer allows and peeks again after each wait, so a wake
// that brought nothing for this filter does no harm.
BOOL GetMessage(MSG* msg, HWND hwnd, UINT min, UINT max) {
  ThreadQueue& q = CurrentQueue();
  while (!PeekInternal(msg, hwnd, min, max, true)) q.Wait(NextTimerTimeout(q));
  return msg->message == WM_QUIT ? FALSE : TRUE;
}

// Removes nothing: the message is still there for the next peek. FALSE means the wait ended
// without one.
BOOL WaitMessage(int timeout_ms) {
  ThreadQueue& q = CurrentQueue();
  MSG m;
  if (PeekInternal(&m, nullptr, 0, 0, false)) return TRUE;
  int t = NextTimerTimeout(q);
  // The shorter limit wins, with -1 as no limit: a timer due in 20 against a timeout of 50 gives
  // 20, and no timer gives 50.
  if (timeout_ms >= 0 && (t < 0 || t > timeout_ms)) t = timeout_ms;
  q.Wait(t);
  return PeekInternal(&m, nullptr, 0, 0, false) ? TRUE : FALSE;
}

BOOL TranslateMessage(const MSG* msg) {
  if (msg->message != WM_KEYDOWN) return FALSE;
  // Printable characters come as their own WM_CHAR; only the control keys are made here.
  char c = 0;
  switch (msg->wParam) {
    case VK_RETURN:
      c = '\r';
      break;
    case VK_ESCAPE:
      c = 27;
      break;
    case VK_TAB:
      c = '\t';
      break;
    case VK_BACK:
      c = '\b';
      break;
    default:
      return FALSE;
  }
  ThreadQueue& q = CurrentQueue();
  {
    std::lock_guard lock(q.m);
    // Put at the front so the character follows its key press directly, ahead of anything already
    // waiting. The caller is the queue's own thread, so no wake is needed.
    q.posted.push_front(MSG{msg->hwnd, WM_CHAR, WPARAM(c), msg->lParam, msg->time, msg->pt});
  }
  return TRUE;
}

LRESULT DispatchMessage(const MSG* msg) {
  // A timer with its own function bypasses the window procedure, so it also works without a
  // window. That is why this comes before the test for a null handle.
  if (msg->message == WM_TIMER && msg->lParam) {
    reinterpret_cast<TIMERPROC>(msg->lParam)(msg->hwnd, WM_TIMER, msg->wParam, GetTickCount());
    return 0;
  }
  if (!msg->hwnd) return 0;
  // wParam holds a function and lParam its argument. Posting such a message runs that function on
  // the thread that dispatches the window's messages; its procedure does not see it.
  if (msg->message == kRunOnWindowThread) {
    reinterpret_cast<WindowThreadCall>(msg->wParam)(msg->hwnd, msg->lParam);
    return 0;
  }
  LRESULT r = CallProc(msg->hwnd, msg->message, msg->wParam, msg->lParam);
  if (msg->message == WM_PAINT) {
    // A procedure that does not paint must not get WM_PAINT forever.
    if (Window* w = Get(msg->hwnd); w && w->invalid) {
      cairo_region_destroy(w->invalid);
      w->invalid = nullptr;
    }
  }
  return r;
}

void PumpMessages() {
  MSG m;
  while (PeekMessage(&m, nullptr, 0, 0, PM_REMOVE)) {
    if (m.message == WM_QUIT) {
      // The quit was taken off the queue by this inner loop, so it is set again for the outer loop
      // to end on.
      PostQuitMessage(int(m.wParam));
      break;
    }
    TranslateMessage(&m);
    DispatchMessage(&m);
  }
}

// The same name, in any letter case, gives the same number throughout the process, which lets
// separate parts of the program agree on a message. Returns 0 for an empty name or when the range
// is used up.
UINT RegisterWindowMessage(const char* name) {
  if (!name || !*name) return 0;
  std::lock_guard lock(G().m);
  std::string key = Lower(name);
  auto it = G().registered.find(key);
  if (it != G().registered.end()) return it->second;
  if (G().next_registered > WM_REGISTERED_LAST) return 0;
  UINT v = G().next_registered++;
  G().registered[key] = v;
  return v;
}

// The timer goes on the queue of the window's own thread, whoever calls. An interval of 0 is
// raised to 1 ms, as a timer due again at once would never let the queue run idle.
UINT_PTR SetTimer(HWND hwnd, UINT_PTR id, UINT elapse_ms, TIMERPROC proc) {
  std::shared_ptr<ThreadQueue> q;
  if (hwnd) {
    auto w = Find(hwnd);
    if (!w) return 0;
    q = w->queue;
  } else {
    q = CurrentQueuePtr();
  }
  elapse_ms = std::max<UINT>(elapse_ms, 1);
  std::lock_guard lock(q->m);
  if (!hwnd) {
    // A timer with neither window nor id gets a fresh id; the caller needs the returned value to
    // stop it.
    static std::atomic<UINT_PTR> next{0x7F00};
    if (id == 0) id = next++;
  }
  auto due = Clock::now() + std::chrono::milliseconds(elapse_ms);
  // The same window and id restart the existing timer with the new interval and function instead
  // of adding a second one.
  for (auto& t : q->timers) {
    if (t.hwnd == hwnd && t.id == id) {
      t.interval_ms = elapse_ms;
      t.proc = proc;
      t.due = due;
      return hwnd ? (id ? id : 1) : id;
    }
  }
  q->timers.push_back(Timer{hwnd, id, elapse_ms, proc, due});
  // If another thread set the timer, the owner may be asleep with a timeout worked out before it
  // existed.
  q->Wake();
  // 0 would mean failure, so a window's timer with id 0 reports 1. It is still kept, and must be
  // stopped, under 0.
  return hwnd ? (id ? id : 1) : id;
}

// Ticks are made from this list when asked for and never queued, so once this returns no WM_TIMER
// for the timer is left waiting.
BOOL KillTimer(HWND hwnd, UINT_PTR id) {
  std::shared_ptr<ThreadQueue> q;
  if (hwnd) {
    auto w = Find(hwnd);
    if (!w) return FALSE;
    q = w->queue;
  } else {
    q = CurrentQueuePtr();
  }
  std::lock_guard lock(q->m);
  auto it = std::find_if(q->timers.begin(), q->timers.end(),
                         [&](const Timer& t) { return t.hwnd == hwnd && t.id == id; });
  if (it == q->timers.end()) return FALSE;
  q->timers.erase(it);
  return TRUE;
}

// Milliseconds since the first call, starting at 1000, so only differences between two values mean
// anything.
DWORD GetTickCount() {
  static const auto start = Clock::now();
  return DWORD(std::chrono::duration_cast<std::chrono::milliseconds>(Clock::now() - start).count() +
               1000);
}

HWND GetParent(HWND hwnd) {
  auto w = Find(hwnd);
  if (!w) return nullptr;
  return w->parent ? w->parent : w->owner;
}

// Works only on a window that already has a parent. The rect is kept as it is and now counts from
// the new parent's client area; the window ends up last, that is topmost, among its new siblings.
HWND SetParent(HWND hwnd, HWND parent) {
  auto w = Find(hwnd);
  auto p = Find(parent);
  if (!w || !w->parent || !p) return nullptr;
  HWND old = w->parent;
  {
    std::lock_guard lock(G().m);
    if (auto op = G().windows.find(reinterpret_cast<uintptr_t>(old)); op != G().windows.end()) {
      auto& ch = op->second->children;
      ch.erase(std::remove(ch.begin(), ch.end(), hwnd), ch.end());
    }
    p->children.push_back(hwnd);
    w->parent = parent;
  }
  InvalidateTree(RootOf(parent));
  return old;
}

// Sibling lists run from the bottom of the z-order to the top, so GW_HWNDNEXT moves upwards and
// GW_HWNDLAST is the topmost window.
HWND GetWindow(HWND hwnd, UINT cmd) {
  auto w = Find(hwnd);
  if (!w) return nullptr;
  if (cmd == GW_CHILD) return w->children.empty() ? nullptr : w->children.front();
  if (cmd == GW_OWNER) return w->owner;
  std::vector<HWND> sib;
  if (w->parent) {
    auto p = Find(w->parent);
    if (!p) return nullptr;
    sib = p->children;
  } else {
    std::lock_guard lock(G().m);
    sib = G().tops;
  }
  auto it = std::find(sib.begin(), sib.end(), hwnd);
  switch (cmd) {
    case GW_HWNDFIRST:
      return sib.empty() ? nullptr : sib.front();
    case GW_HWNDLAST:
      return sib.empty() ? nullptr : sib.back();
    case GW_HWNDNEXT:
      return (it == sib.end() || it + 1 == sib.end()) ? nullptr : *(it + 1);
    case GW_HWNDPREV:
      return (it == sib.end() || it == sib.begin()) ? nullptr : *(it - 1);
  }
  return nullptr;
}

// Unlike GetParent, GA_PARENT does not fall back to the owner. Any other flag gives the top-level
// window.
HWND GetAncestor(HWND hwnd, UINT flags) {
  auto w = Find(hwnd);
  if (!w) return nullptr;
  if (flags == GA_PARENT) return w->parent;
  return RootOf(hwnd);
}

HWND GetTopWindow(HWND hwnd) {
  return GetWindow(hwnd, GW_CHILD);
}

namespace {
// Looks at direct children only and returns the first match in list order, so with duplicate ids
// the lowest in the z-order is found.
HWND FindById(HWND parent, int id) {
  auto w = Find(parent);
  if (!w) return nullptr;
  for (HWND c : w->children) {
    auto cw = Find(c);
    if (cw && int(cw->ctrl_id) == id) return c;
  }
  return nullptr;
}
}  // namespace

HWND GetDlgItem(HWND dialog, int id) {
  return FindById(dialog, id);
}

int GetDlgCtrlID(HWND hwnd) {
  auto w = Find(hwnd);
  return w && w->parent ? int(w->ctrl_id) : 0;
}

// A null argument matches anything. The class is compared without regard to case, the caption
// exactly, and the caption is read without sending the owner a message.
HWND FindWindow(const char* class_name, const char* text) {
  std::vector<HWND> tops;
  {
    std::lock_guard lock(G().m);
    tops = G().tops;
  }
  for (HWND t : tops) {
    auto w = Find(t);
    if (!w) continue;
    if (class_name && Lower(class_name) != Lower(w->cls->name.c_str())) continue;
    if (text && w->text != text) continue;
    return t;
  }
  return nullptr;
}

LONG_PTR GetWindowLongPtr(HWND hwnd, int index) {
  auto w = Find(hwnd);
  if (!w) return 0;
  switch (index) {
    case GWLP_WNDPROC:
      return reinterpret_cast<LONG_PTR>(w->proc);
    case GWLP_HINSTANCE:
      return reinterpret_cast<LONG_PTR>(w->instance);
    case GWLP_HWNDPARENT:
      return reinterpret_cast<LONG_PTR>(w->parent ? w->parent : w->owner);
    case GWLP_ID:
      return LONG_PTR(w->ctrl_id);
    case GWL_STYLE:
      return LONG_PTR(w->style);
    case GWL_EXSTYLE:
      return LONG_PTR(w->ex_style);
    case GWLP_USERDATA:
      return w->user_data;
  }
  // An index with no meaning of its own reads as 0 until it has been set.
  auto it = w->extra.find(index);
  return it == w->extra.end() ? 0 : it->second;
}

LONG_PTR SetWindowLongPtr(HWND hwnd, int index, LONG_PTR value) {
  auto w = Find(hwnd);
  if (!w) return 0;
  LONG_PTR old = GetWindowLongPtr(hwnd, index);
  switch (index) {
    case GWLP_WNDPROC:
      w->proc = reinterpret_cast<WNDPROC>(value);
      break;
    case GWLP_ID:
      w->ctrl_id = UINT_PTR(value);
      break;
    case GWL_STYLE: {
      // The visible bit stays as it was whatever the new value says: showing also has to repaint
      // and tell X11, which is ShowWindow's work.
      bool vis = w->style & WS_VISIBLE;
      w->style = DWORD(value);
      if (vis)
        w->style |= WS_VISIBLE;
      else
        w->style &= ~WS_VISIBLE;
      w->nc_dirty = true;
      break;
    }
    case GWL_EXSTYLE:
      w->ex_style = DWORD(value);
      break;
    case GWLP_USERDATA:
      w->user_data = value;
      break;
    case GWLP_HWNDPARENT:
      // Changes the owner only; a child gets a new parent through SetParent.
      w->owner = reinterpret_cast<HWND>(value);
      break;
    default:
      w->extra[index] = value;
  }
  return old;
}

// Only the pointer is stored. Neither replacing it nor destroying the window frees what it points
// to, so the caller must.
BOOL SetProp(HWND hwnd, const char* name, void* value) {
  auto w = Find(hwnd);
  if (!w || !name) return FALSE;
  w->props[name] = value;
  return TRUE;
}
void* GetProp(HWND hwnd, const char* name) {
  auto w = Find(hwnd);
  if (!w || !name) return nullptr;
  auto it = w->props.find(name);
  return it == w->props.end() ? nullptr : it->second;
}
void* RemoveProp(HWND hwnd, const char* name) {
  auto w = Find(hwnd);
  if (!w || !name) return nullptr;
  auto it = w->props.find(name);
  if (it == w->props.end()) return nullptr;
  void* v = it->second;
  w->props.erase(it);
  return v;
}

BOOL SetWindowText(HWND hwnd, const char* text) {
  return SendMessage(hwnd, WM_SETTEXT, 0, reinterpret_cast<LPARAM>(text ? text : "")) ? TRUE
                                                                                      : FALSE;
}

// Asks for the length, then the text, with one byte more for the terminator: length 5 makes a
// buffer of 6. The clamp keeps the result within 0 to 5 if the text changes between the two
// messages or the procedure returns an odd count.
std::string GetWindowText(HWND hwnd) {
  int n = int(SendMessage(hwnd, WM_GETTEXTLENGTH, 0, 0));
  std::string s(size_t(std::max(0, n)) + 1, '\0');
  int got =
      int(SendMessage(hwnd, WM_GETTEXT, WPARAM(s.size()), reinterpret_cast<LPARAM>(s.data())));
  s.resize(size_t(std::clamp(got, 0, n)));
  return s;
}

int GetWindowText(HWND hwnd, char* buffer, int size) {
  if (!buffer || size <= 0) return 0;
  return int(SendMessage(hwnd, WM_GETTEXT, WPARAM(size), reinterpret_cast<LPARAM>(buffer)));
}

int GetWindowTextLength(HWND hwnd) {
  return int(SendMessage(hwnd, WM_GETTEXTLENGTH, 0, 0));
}

namespace {
// A child's rect is already in its parent's client coordinates, so it can be passed on as it is.
void InvalidateParentArea(Window* w) {
  if (w->parent) {
    RECT r = w->rect;
    InvalidateRect(w->parent, &r, TRUE);
  }
}
}  // namespace

namespace {
// A window manager keeps a window no smaller than it can be laid out only when told so, before
// the window is mapped; without one the window takes its least size back itself.
void PublishLeastSize(HWND hwnd, Window* w) {
  if (!w->top || w->top->backend != Backend::X11 || (w->style & WS_POPUP)) return;
  MINMAXINFO mmi{};
  CallProc(hwnd, WM_GETMINMAXINFO, 0, reinterpret_cast<LPARAM>(&mmi));
  if (mmi.ptMinTrackSize.x > 0 || mmi.ptMinTrackSize.y > 0)
    x11::SetLeastSize(w, mmi.ptMinTrackSize.x, mmi.ptMinTrackSize.y);
}
}  // namespace

BOOL ShowWindow(HWND hwnd, int cmd) {
  auto w = Find(hwnd);
  if (!w) return FALSE;
  if (!w->parent) {
    // A minimized window keeps WS_VISIBLE and is marked iconic instead; IsShown looks at both.
    const bool minimize =
        cmd == SW_MINIMIZE || cmd == SW_SHOWMINIMIZED || cmd == SW_SHOWMINNOACTIVE;
    if (minimize || (w->iconic && cmd != SW_HIDE)) {
      const bool was = (w->style & WS_VISIBLE) != 0;
      w->iconic = minimize;
      w->style |= WS_VISIBLE;
      if (w->top && w->top->backend == Backend::X11) {
        if (minimize) {
          x11::Iconify(w.get());
        } else {
          PublishLeastSize(hwnd, w.get());
          x11::Show(w.get(), true);
        }
      }
      if (!minimize) InvalidateTree(hwnd);
      if (!was) CallProc(hwnd, WM_SHOWWINDOW, TRUE, 0);
      // A restore ends here with zoomed untouched, so a window maximized and then minimized comes
      // back maximized; a second SW_RESTORE returns it to its normal rectangle. Other show
      // commands go on to the size steps below.
      if (minimize || cmd == SW_RESTORE) return was;
    }
    if (cmd == SW_SHOWMAXIMIZED && !w->zoomed) {
      // Set first, so the window's own size handlers already see it maximized.
      w->normal = w->rect;
      w->zoomed = true;
      SetWindowPos(hwnd, nullptr, 0, 0, GetSystemMetrics(SM_CXSCREEN),
                   GetSystemMetrics(SM_CYSCREEN), SWP_NOZORDER);
    } else if ((cmd == SW_RESTORE || cmd == SW_SHOWNORMAL) && w->zoomed) {
      // Cleared first, so SetWindowPos applies the least size again and WM_SIZE says restored.
      w->zoomed = false;
      RECT n = w->normal;
      SetWindowPos(hwnd, nullptr, n.left, n.top, n.Width(), n.Height(), SWP_NOZORDER);
    }
  }
  bool was = w->style & WS_VISIBLE;
  bool show = cmd != SW_HIDE;
  if (was == show) return was;
  if (show) {
    w->style |= WS_VISIBLE;
    InvalidateTree(hwnd);
  } else {
    w->style &= ~WS_VISIBLE;
    InvalidateParentArea(w.get());
    auto& q = *w->queue;
    // Focus inside the hidden subtree is just dropped, with no WM_KILLFOCUS.
    if (q.focus == hwnd || IsChild(hwnd, q.focus)) q.focus = nullptr;
  }
  if (w->top && w->top->backend == Backend::X11) {
    if (show) PublishLeastSize(hwnd, w.get());
    x11::Show(w.get(), show);
  }
  CallProc(hwnd, WM_SHOWWINDOW, show, 0);
  return was;
}

BOOL IsZoomed(HWND hwnd) {
  auto w = Find(hwnd);
  return w && !w->parent && w->zoomed ? TRUE : FALSE;
}

BOOL IsIconic(HWND hwnd) {
  auto w = Find(hwnd);
  return w && !w->parent && w->iconic ? TRUE : FALSE;
}

BOOL IsWindowVisible(HWND hwnd) {
  auto w = Find(hwnd);
  return w && IsShown(w.get()) ? TRUE : FALSE;
}

// Returns whether the window was disabled before, not whether the call worked.
BOOL EnableWindow(HWND hwnd, BOOL enable) {
  auto w = Find(hwnd);
  if (!w) return FALSE;
  bool was_disabled = w->style & WS_DISABLED;
  if (was_disabled == !enable) return was_disabled;
  if (enable)
    w->style &= ~WS_DISABLED;
  else
    w->style |= WS_DISABLED;
  if (!enable && w->queue->focus == hwnd) SetFocus(nullptr);
  CallProc(hwnd, WM_ENABLE, enable ? 1 : 0, 0);
  InvalidateRect(hwnd, nullptr, TRUE);
  return was_disabled;
}

BOOL IsWindowEnabled(HWND hwnd) {
  auto w = Find(hwnd);
  return w && !(w->style & WS_DISABLED) ? TRUE : FALSE;
}

namespace {
// Painted rectangles are kept in the top-level surface's coordinates, so a moved window's
// descendants need the same shift although their own rects did not change.
void ShiftPainted(Window* w, int dx, int dy) {
  for (PaintedText& t : w->painted) OffsetRect(&t.rect, dx, dy);
  std::vector<HWND> kids;
  {
    std::lock_guard lock(G().m);
    kids = w->children;
  }
  for (HWND c : kids)
    if (auto child = Find(c); child && !child->top) ShiftPainted(child.get(), dx, dy);
}
}  // namespace

BOOL SetWindowPos(HWND hwnd, HWND after, int x, int y, int cx, int cy, UINT flags) {
  auto w = Find(hwnd);
  if (!w) return FALSE;
  RECT old = w->rect;
  RECT r = old;
  // The move comes first with the old size, and the size is then measured from the new corner.
  // From (10, 10, 110, 60), a move to (20, 30) gives (20, 30, 120, 80).
  if (!(flags & SWP_NOMOVE)) r = {x, y, x + old.Width(), y + old.Height()};
  if (!(flags & SWP_NOSIZE)) r.right = r.left + std::max(0, cx), r.bottom = r.top + std::max(0, cy);
  if (!(flags & SWP_NOSIZE) && w->top && !w->zoomed) {
    // A top-level window is never smaller than it says it can be.
    MINMAXINFO mmi{};
    CallProc(hwnd, WM_GETMINMAXINFO, 0, reinterpret_cast<LPARAM>(&mmi));
    // Grows from the left edge: asked to be 200 wide at left 50 with a least width of 300, the
    // window gets right = 350. An axis left at 0 has no minimum.
    if (mmi.ptMinTrackSize.x > 0) r.right = r.left + std::max(r.Width(), mmi.ptMinTrackSize.x);
    if (mmi.ptMinTrackSize.y > 0) r.bottom = r.top + std::max(r.Height(), mmi.ptMinTrackSize.y);
  }
  // Only children are reordered. The list runs from bottom to top, so the window goes just after,
  // that is above, the one named; if that is not a sibling, it goes on top.
  if (!(flags & SWP_NOZORDER) && w->parent) {
    auto p = Find(w->parent);
    if (p) {
      std::lock_guard lock(G().m);
      auto& ch = p->children;
      ch.erase(std::remove(ch.begin(), ch.end(), hwnd), ch.end());
      if (after == HWND_BOTTOM)
        ch.insert(ch.begin(), hwnd);
      else if (after == HWND_TOP)
        ch.push_back(hwnd);
      else {
        auto it = std::find(ch.begin(), ch.end(), after);
        ch.insert(it == ch.end() ? ch.end() : it + 1, hwnd);
      }
    }
  }
  bool moved = r.left != old.left || r.top != old.top;
  bool sized = r.Width() != old.Width() || r.Height() != old.Height();
  if (moved || sized) {
    // The place the child leaves must be repainted by its parent; the new place is marked by
    // InvalidateTree below.
    if (w->parent && w->style & WS_VISIBLE) InvalidateRect(w->parent, &old, TRUE);
    w->rect = r;
    // What a child and its own children drew moves with them on the surface, until they draw
    // again: the dump's records of it follow.
    if (moved && !w->top) ShiftPainted(w.get(), r.left - old.left, r.top - old.top);
    // The surface gets its new size before any message goes out, so a handler that paints at once
    // draws on an image that fits.
    if (w->top) {
      EnsureSurface(w.get());
      if (w->top->backend == Backend::X11) x11::Move(w.get());
    }
    if (!(flags & SWP_NOREDRAW)) InvalidateTree(hwnd);
    if (moved) CallProc(hwnd, WM_MOVE, 0, MAKELPARAM(unsigned(r.left), unsigned(r.top)));
    if (sized) {
      RECT cr;
      GetClientRect(hwnd, &cr);
      CallProc(hwnd, WM_SIZE, w->zoomed ? SIZE_MAXIMIZED : SIZE_RESTORED,
               MAKELPARAM(unsigned(cr.right), unsigned(cr.bottom)));
    }
  }
  if (flags & SWP_SHOWWINDOW) ShowWindow(hwnd, SW_SHOW);
  if (flags & SWP_HIDEWINDOW) ShowWindow(hwnd, SW_HIDE);
  return TRUE;
}

BOOL MoveWindow(HWND hwnd, int x, int y, int cx, int cy, BOOL repaint) {
  return SetWindowPos(hwnd, nullptr, x, y, cx, cy, SWP_NOZORDER | (repaint ? 0 : SWP_NOREDRAW));
}

// A top-level rect is already in screen coordinates, while a child's has to be mapped through its
// parent's client area.
BOOL GetWindowRect(HWND hwnd, RECT* rect) {
  auto w = Find(hwnd);
  if (!w || !rect) return FALSE;
  if (!w->parent) {
    *rect = w->rect;
    return TRUE;
  }
  POINT p{w->rect.left, w->rect.top};
  ClientToScreen(w->parent, &p);
  *rect = {p.x, p.y, p.x + w->rect.Width(), p.y + w->rect.Height()};
  return TRUE;
}

BOOL GetClientRect(HWND hwnd, RECT* rect) {
  auto w = Find(hwnd);
  if (!w || !rect) return FALSE;
  RECT in = NcInsets(w.get());
  *rect = {0, 0, std::max(0, int(w->rect.Width() - in.left - in.right)),
           std::max(0, int(w->rect.Height() - in.top - in.bottom))};
  return TRUE;
}

// Example: with the top-level window at (100, 50) and a client origin of (12, 40) inside it, the
// point (3, 4) becomes (115, 94).
BOOL ClientToScreen(HWND hwnd, POINT* pt) {
  auto w = Find(hwnd);
  if (!w || !pt) return FALSE;
  POINT o = ClientOriginInTop(w.get());
  HWND root = RootOf(hwnd);
  auto r = Find(root);
  pt->x += o.x + r->rect.left;
  pt->y += o.y + r->rect.top;
  return TRUE;
}

BOOL ScreenToClient(HWND hwnd, POINT* pt) {
  POINT o{0, 0};
  if (!ClientToScreen(hwnd, &o)) return FALSE;
  pt->x -= o.x;
  pt->y -= o.y;
  return TRUE;
}

// A null handle stands for the screen and adds nothing. With origins at (100, 50) and (30, 20)
// each point moves by (70, 30), and that shift is also the packed return value.
int MapWindowPoints(HWND from, HWND to, POINT* points, UINT count) {
  POINT a{0, 0}, b{0, 0};
  if (from) ClientToScreen(from, &a);
  if (to) ClientToScreen(to, &b);
  for (UINT i = 0; i < count; ++i) {
    points[i].x += a.x - b.x;
    points[i].y += a.y - b.y;
  }
  return MAKELPARAM(unsigned(a.x - b.x), unsigned(a.y - b.y));
}

// Goes from the last child to the first, so the topmost one under the point wins. The point is in
// the parent's client coordinates and right and bottom edges do not belong to a window; disabled
// children are found too.
HWND ChildWindowFromPoint(HWND parent, POINT pt) {
  auto w = Find(parent);
  if (!w) return nullptr;
  for (auto it = w->children.rbegin(); it != w->children.rend(); ++it) {
    auto c = Find(*it);
    if (c && (c->style & WS_VISIBLE) && pt.x >= c->rect.left && pt.x < c->rect.right &&
        pt.y >= c->rect.top && pt.y < c->rect.bottom)
      return *it;
  }
  RECT cr;
  GetClientRect(parent, &cr);
  return PtInRect(&cr, pt) ? parent : nullptr;
}

HWND WindowFromPoint(POINT screen) {
  std::vector<HWND> tops;
  {
    std::lock_guard lock(G().m);
    tops = G().tops;
  }
  for (auto it = tops.rbegin(); it != tops.rend(); ++it) {
    auto w = Find(*it);
    if (!w || !(w->style & WS_VISIBLE)) continue;
    if (screen.x < w->rect.left || screen.x >= w->rect.right || screen.y < w->rect.top ||
        screen.y >= w->rect.bottom)
      continue;
    HWND cur = *it;
    for (;;) {
      POINT p = screen;
      ScreenToClient(cur, &p);
      HWND c = ChildWindowFromPoint(cur, p);
      // Null means the point is on the window's border or menu bar, outside its client area; the
      // window is still the one hit.
      if (!c || c == cur) return cur;
      cur = c;
    }
  }
  return nullptr;
}

BOOL AdjustWindowRectEx(RECT* rect, DWORD, BOOL, DWORD) {
  // Top-level windows here have no drawn frame: the window and client rectangles agree.
  return rect ? TRUE : FALSE;
}

// The region is in client coordinates and gathers areas until painted. A rectangle wholly outside
// leaves it empty, which the paint search skips. A request to erase is never taken back by a later
// call without one.
BOOL InvalidateRect(HWND hwnd, const RECT* rect, BOOL erase) {
  auto w = Find(hwnd);
  if (!w) return FALSE;
  RECT cr;
  GetClientRect(hwnd, &cr);
  RECT r = cr;
  if (rect) IntersectRect(&r, rect, &cr);
  if (!w->invalid) w->invalid = cairo_region_create();
  if (r.right > r.left && r.bottom > r.top) {
    cairo_rectangle_int_t ir{r.left, r.top, r.Width(), r.Height()};
    cairo_region_union_rectangle(w->invalid, &ir);
  }
  if (erase) w->erase = true;
  w->queue->Wake();
  return TRUE;
}

BOOL ValidateRect(HWND hwnd, const RECT* rect) {
  auto w = Find(hwnd);
  if (!w) return FALSE;
  if (!w->invalid) return TRUE;
  if (!rect) {
    cairo_region_destroy(w->invalid);
    w->invalid = nullptr;
  } else {
    cairo_rectangle_int_t ir{rect->left, rect->top, std::max(0, int(rect->right - rect->left)),
                             std::max(0, int(rect->bottom - rect->top))};
    cairo_region_subtract_rectangle(w->invalid, &ir);
  }
  return TRUE;
}

BOOL GetUpdateRect(HWND hwnd, RECT* rect, BOOL) {
  auto w = Find(hwnd);
  if (!w || !w->invalid || cairo_region_is_empty(w->invalid)) {
    if (rect) *rect = {};
    return FALSE;
  }
  cairo_rectangle_int_t e;
  cairo_region_get_extents(w->invalid, &e);
  if (rect) *rect = {e.x, e.y, e.x + e.width, e.y + e.height};
  return TRUE;
}

namespace {
// Paints at once without going through the queue. It uses DispatchMessage, which drops what is
// left of the region, so the same area does not come again as a queued WM_PAINT.
void PaintNow(HWND hwnd, bool children) {
  auto w = Find(hwnd);
  if (!w || !IsShown(w.get())) return;
  if (w->nc_dirty) DrawNonClient(w.get());
  if (w->invalid && !cairo_region_is_empty(w->invalid)) {
    MSG m{hwnd, WM_PAINT, 0, 0, GetTickCount(), {}};
    DispatchMessage(&m);
  }
  if (children)
    for (HWND c : std::vector<HWND>(w->children)) PaintNow(c, true);
}
}  // namespace

BOOL UpdateWindow(HWND hwnd) {
  PaintNow(hwnd, false);
  return TRUE;
}

BOOL RedrawWindow(HWND hwnd, const RECT* rect, HRGN, UINT flags) {
  if (!IsWindow(hwnd)) return FALSE;
  if (flags & RDW_INVALIDATE) {
    // With all children the whole area is marked and the rectangle is ignored. Painting at once
    // comes last, so it covers what the other flags marked.
    if (flags & RDW_ALLCHILDREN)
      InvalidateTree(hwnd);
    else
      InvalidateRect(hwnd, rect, (flags & RDW_ERASE) ? TRUE : FALSE);
  }
  if (flags & RDW_FRAME)
    if (Window* w = Get(hwnd)) w->nc_dirty = true;
  if (flags & RDW_UPDATENOW) PaintNow(hwnd, flags & RDW_ALLCHILDREN);
  return TRUE;
}

HWND SetFocus(HWND hwnd) {
  ThreadQueue& q = CurrentQueue();
  HWND old = q.focus;
  if (hwnd == old) return old;
  if (hwnd) {
    auto w = Find(hwnd);
    if (!w || w->queue.get() != &q) return nullptr;
  }
  // Set before either message, so a handler asking GetFocus sees the new state.
  q.focus = hwnd;
  if (old && IsWindow(old)) CallProc(old, WM_KILLFOCUS, reinterpret_cast<WPARAM>(hwnd), 0);
  // The WM_KILLFOCUS handler may have moved the focus elsewhere; the window then no longer has it
  // and is not told that it does.
  if (hwnd && q.focus == hwnd) CallProc(hwnd, WM_SETFOCUS, reinterpret_cast<WPARAM>(old), 0);
  return old;
}

HWND GetFocus() {
  return CurrentQueue().focus;
}

HWND SetCapture(HWND hwnd) {
  ThreadQueue& q = CurrentQueue();
  HWND old = q.capture;
  q.capture = hwnd;
  return old;
}

BOOL ReleaseCapture() {
  ThreadQueue& q = CurrentQueue();
  HWND old = q.capture;
  // Cleared before the message goes out, so the handler finds no capture and may take a new one.
  q.capture = nullptr;
  if (old) CallProc(old, WM_CAPTURECHANGED, 0, 0);
  return TRUE;
}

HWND GetCapture() {
  return CurrentQueue().capture;
}

// Activation belongs to top-level windows, so a child stands for its root. The old one hears of it
// first, each gets the other's handle in lParam, and moving within one top-level window sends
// nothing.
HWND SetActiveWindow(HWND hwnd) {
  ThreadQueue& q = CurrentQueue();
  HWND old = q.active;
  q.active = RootOf(hwnd);
  if (old != q.active) {
    if (old) CallProc(old, WM_ACTIVATE, 0, reinterpret_cast<LPARAM>(q.active));
    if (q.active) CallProc(q.active, WM_ACTIVATE, 1, reinterpret_cast<LPARAM>(old));
  }
  return old;
}

HWND GetActiveWindow() {
  return CurrentQueue().active;
}
BOOL SetForegroundWindow(HWND hwnd) {
  SetActiveWindow(hwnd);
  return TRUE;
}
HWND GetForegroundWindow() {
  return GetActiveWindow();
}
HWND GetDesktopWindow() {
  return nullptr;
}

int GetSystemMetrics(int index) {
  switch (index) {
    case SM_CXSCREEN:
    case SM_CYSCREEN: {
      int cx = 1920, cy = 1080;  // without a display: a common desktop
      x11::ScreenSize(&cx, &cy);
      return index == SM_CXSCREEN ? cx : cy;
    }
    case SM_CYMENU:
      return kMenuBarHeight;
    case SM_CXVSCROLL:
    case SM_CYHSCROLL:
    case SM_CYVSCROLL:
    case SM_CXHSCROLL:
      return 16;
    case SM_CYCAPTION:
      return 20;
    case SM_CXBORDER:
    case SM_CYBORDER:
      return 1;
    case SM_CXEDGE:
    case SM_CYEDGE:
      return 2;
  }
  return 0;
}

BOOL MessageBeep(UINT) {
  return TRUE;
}

}  // namespace win
