// Shared inner state of the window layer: windows, queues, device contexts.
#pragma once

#include <cairo.h>
#include <pango/pangocairo.h>

#include <atomic>
#include <chrono>
#include <deque>
#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <unordered_map>
#include <vector>

#include "win/backend.h"
#include "win/dragdrop.h"
#include "win/gdi.h"
#include "win/window.h"

namespace win::detail {

using Clock = std::chrono::steady_clock;

struct ThreadQueue;

struct SentMessage {
  HWND hwnd = nullptr;
  UINT msg = 0;
  WPARAM wParam = 0;
  LPARAM lParam = 0;
  LRESULT result = 0;
  bool done = false;  // under the sender's lock
  std::shared_ptr<ThreadQueue> sender;
};

struct Timer {
  HWND hwnd = nullptr;
  UINT_PTR id = 0;
  UINT interval_ms = 0;
  TIMERPROC proc = nullptr;
  Clock::time_point due;
};

struct ThreadQueue {
  ThreadQueue();
  ~ThreadQueue();
  void Wake();
  // Waits for a wake-up (or X input) at most timeout_ms (-1: no limit).
  void Wait(int timeout_ms);

  std::mutex m;
  std::deque<MSG> posted;
  std::deque<std::shared_ptr<SentMessage>> sent;
  std::vector<Timer> timers;
  bool quit = false;
  int quit_code = 0;
  bool alive = true;
  int efd = -1;
  std::thread::id tid;
  // Touched only by the owning thread.
  HWND focus = nullptr;
  HWND capture = nullptr;
  HWND active = nullptr;
  int in_send = 0;
  int x11_windows = 0;
};

std::shared_ptr<ThreadQueue> CurrentQueuePtr();
inline ThreadQueue& CurrentQueue() {
  return *CurrentQueuePtr();
}

struct ScrollData {
  int min = 0;
  int max = 100;
  UINT page = 0;
  int pos = 0;
  int track = 0;
};

// State of a built-in control, owned by its window.
struct ControlState {
  virtual ~ControlState() = default;
};

struct TopLevel {
  cairo_surface_t* surface = nullptr;
  Backend backend = Backend::Headless;
  unsigned long xwin = 0;
  cairo_surface_t* xsurface = nullptr;
  bool dirty = false;
  bool mapped = false;
};

// A text a window's painting drew, where it drew it (in its top-level window's surface).
struct PaintedText {
  std::string text;
  RECT rect;
};

struct WindowClassInfo {
  WNDCLASS wc;
  std::string name;
  bool builtin = false;
};

struct Window {
  HWND handle = nullptr;
  std::shared_ptr<WindowClassInfo> cls;
  WNDPROC proc = nullptr;
  DWORD style = 0;
  DWORD ex_style = 0;
  UINT_PTR ctrl_id = 0;
  HWND parent = nullptr;
  HWND owner = nullptr;
  std::vector<HWND> children;
  RECT rect;  // in the parent's client area; on the screen for top-level windows
  std::string text;
  HFONT font = nullptr;
  HINSTANCE instance = nullptr;
  LONG_PTR user_data = 0;
  std::map<int, LONG_PTR> extra;
  std::map<std::string, void*> props;
  std::shared_ptr<ThreadQueue> queue;
  cairo_region_t* invalid = nullptr;  // client coordinates
  bool erase = false;
  bool nc_dirty = false;
  bool destroyed = false;
  bool redraw = true;
  std::unique_ptr<ControlState> control;
  ScrollData hscroll, vscroll;
  std::unique_ptr<TopLevel> top;
  HMENU menu = nullptr;
  HMENU sysmenu = nullptr;
  bool close_enabled = true;
  int menubar_hot = -1;  // the menu bar item whose menu is open
  bool zoomed = false;   // maximized; `normal` is the rectangle to restore
  bool iconic = false;   // minimized: off the screen until restored or shown again
  RECT normal;
  std::vector<PaintedText> painted;  // what its paint drew last, for the window-tree dump

  ~Window();
};

struct Globals {
  std::recursive_mutex m;
  std::unordered_map<uintptr_t, std::shared_ptr<Window>> windows;
  std::vector<HWND> tops;
  uintptr_t next_id = 0x10010;
  std::map<std::string, std::vector<std::shared_ptr<WindowClassInfo>>> classes;
  std::map<std::string, UINT> registered;
  UINT next_registered = WM_REGISTERED_FIRST;
};
Globals& G();

std::shared_ptr<Window> Find(HWND hwnd);
// The window, for use on its own thread (null when gone).
Window* Get(HWND hwnd);
HWND RootOf(HWND hwnd);
RECT NcInsets(const Window* w);
// Client origin of a window in its top-level window's surface.
POINT ClientOriginInTop(const Window* w);
// Client area left visible by the ancestors, less the visible children, in surface pixels.
cairo_region_t* VisibleClientRegion(const Window* w, bool clip_children = true);
bool IsShown(const Window* w);
void InvalidateTree(HWND hwnd);
void DrawNonClient(Window* w);
// Delivers a message to a window procedure on this thread.
LRESULT CallProc(HWND hwnd, UINT msg, WPARAM wParam, LPARAM lParam);
void EnsureSurface(Window* w);

// Device contexts.
struct Dc {
  HWND hwnd = nullptr;
  cairo_surface_t* surface = nullptr;  // not owned
  cairo_t* cr = nullptr;
  POINT origin;                         // device position of logical (0,0), without the viewport
  POINT viewport;                       // SetViewportOrgEx
  cairo_region_t* base_clip = nullptr;  // device pixels, owned; null: whole surface
  cairo_region_t* user_clip = nullptr;  // device pixels, owned; null: none
  HPEN pen = nullptr;
  HBRUSH brush = nullptr;
  HFONT font = nullptr;
  HBITMAP bitmap = nullptr;
  COLORREF text_color = 0;
  COLORREF bk_color = 0xFFFFFF;
  int bk_mode = OPAQUE;
  POINT cur;
  bool memory = false;
  bool window_dc = false;
  struct Saved {
    POINT viewport;
    cairo_region_t* user_clip;
    HPEN pen;
    HBRUSH brush;
    HFONT font;
    COLORREF text_color, bk_color;
    int bk_mode;
  };
  std::vector<Saved> saved;
};
Dc* ToDc(HDC hdc);
HDC MakeWindowDc(Window* w, cairo_region_t* clip_client_or_null, bool include_nc);
void ApplyClip(Dc* dc);

// GDI objects.
struct GdiObject {
  enum Kind { Pen, Brush, Font, Bitmap, Region } kind = Brush;
  bool stock = false;
  COLORREF color = 0;
  int pen_style = PS_SOLID;
  int width = 1;
  bool null_brush = false;
  LOGFONT lf;
  PangoFontDescription* desc = nullptr;
  cairo_surface_t* bitmap = nullptr;
  // The texts drawn into a bitmap, in its pixels; they go with its picture when it is copied.
  std::vector<PaintedText> texts;
  cairo_region_t* rgn = nullptr;
  ~GdiObject();
};
GdiObject* ToGdi(HGDIOBJ h);
// The font a window draws with (its own, else the default GUI font).
HFONT WindowFont(HWND hwnd);
PangoLayout* MakeLayout(HDC hdc, std::string_view text);
cairo_surface_t* BitmapSurface(HBITMAP bmp);

// Built-in controls and dialog defaults.
void RegisterBuiltinClasses();
void RegisterBuiltinClass(const char* name, WNDPROC proc, UINT style, HBRUSH background,
                          HCURSOR cursor = nullptr);
LRESULT SendNotify(HWND hwnd, UINT code, NMHDR* hdr = nullptr);
void SendCommandToParent(HWND hwnd, UINT code);
// Colours and brush a control asks its parent for (WM_CTLCOLOR...), applied to the DC.
HBRUSH ControlColors(HWND hwnd, HDC hdc, UINT ctlcolor_msg);

// Menus.
void DestroyMenuTree(HMENU menu);
HMENU MakeSystemMenu();
bool MenuItemEnabled(HMENU menu, UINT cmd);
// The menu bar of a top-level window: a band of this height above its client area.
inline constexpr int kMenuBarHeight = 20;
// The items' places in the band (window coordinates) and the item at an x (-1: none).
std::vector<RECT> MenuBarItemRects(HMENU menu);
int MenuBarItemAt(HMENU menu, int x);
// The item whose mnemonic ("&F") is the key, -1 when none.
int MenuBarItemForKey(HMENU menu, UINT vk);
// The upper-case letter or digit after a single "&" in a label; 0 when none.
UINT MnemonicOf(const std::string& text);
void PaintMenuBar(Window* w, HDC hdc);
// Opens the menu of a menu bar item below it and carries out the command chosen.
void OpenMenuBarItem(HWND root, int index);

// A call made on a window's own thread: posted to the window with the function in wParam and
// its argument in lParam, and run by DispatchMessage instead of reaching the procedure. The
// number lies in the system's range, which no procedure of the program uses.
inline constexpr UINT kRunOnWindowThread = 0x03F0;
using WindowThreadCall = void (*)(HWND hwnd, LPARAM arg);

// The X11 backend.
namespace x11 {
bool Available();
int Fd();
// Whether events already read from the connection wait in the client's queue: polling the
// connection would not see them (any request that waits for a reply reads what has come).
bool HasQueuedEvents();
bool CreateFor(Window* w);
void DestroyFor(Window* w);
// Releases a window's display surface (a no-op for null).
void DestroySurface(cairo_surface_t* surface);
void Show(Window* w, bool show);
// Minimizes a top-level window; with no window manager to do it, it is unmapped.
void Iconify(Window* w);
void SetTitle(Window* w);
// Tells the window manager the least size a resizable top-level window can take.
void SetLeastSize(Window* w, int cx, int cy);
void Move(Window* w);
void SetCursorShape(int cursor_id);
// Reads pending X events and turns them into queued input.
void Pump();
// Copies the painted surfaces of this thread's windows to the display.
void FlushThread(ThreadQueue& q);
bool ReadBack(Window* w, Snapshot* out);
bool ReadScreen(Snapshot* out);
// The display's screen size; false without a display.
bool ScreenSize(int* cx, int* cy);
// The name of the open display ("" without one).
std::string DisplayName();
// The CLIPBOARD selection; false (or nothing read) without a display.
bool SetClipboard(const std::string& text);
bool GetClipboard(std::string* text);
// Files dragged out over another program's window (XDND): the effect its last answer allows
// (copy or none); the drop, which waits briefly for that answer; leaving without a drop.
DWORD DragOutOver(const std::string& uri_list, POINT screen);
DWORD DragOutDrop();
void DragOutLeave();
}  // namespace x11

// The desktop's file chooser on the display; false when it cannot be shown (the caller then
// asks with its own prompt). The chosen paths go to out (none when cancelled).
bool DesktopFileChooser(const FileDialogRequest& req, HWND owner, std::vector<std::string>* out);

// Scroll bars, drawn in a window's frame or as the scroll bar control.
void DrawScrollBar(HDC hdc, const RECT& r, bool vertical, const ScrollData& d, bool enabled);
// SB_LINEUP, SB_LINEDOWN, SB_PAGEUP, SB_PAGEDOWN or SB_THUMBTRACK for a point; -1: none.
int ScrollHitTest(const RECT& r, bool vertical, const ScrollData& d, POINT pt);
int ClampScrollPos(const ScrollData& d, int pos);
// A left click at a point of a window's frame (window coordinates, frame included) on one of
// its own scroll bars: posts the scroll it asks for. False when the point is on neither bar.
bool ClickFrameScrollBar(HWND h, POINT at);
// Paints everything of a top-level window that waits for painting.
void PaintPending(HWND root);

// The window-tree dump asked for by signal: armed by UseX11 when the environment names a
// file; written by the UI thread once its queue has gone idle (or, busy, after a while).
void ArmTreeDump();
void WriteTreeDumpIfAsked(bool idle);
// Painted texts: a paint begins (forgetting what it covers) and ends; a text is drawn.
void PaintBegins(Window* w, const RECT& client_rect);
void PaintEnds(Window* w);
void RecordText(Dc* dc, std::string_view text, RECT logical);

// Input routing shared by the headless input calls and the X11 events.
void RouteMouse(HWND root, POINT root_client, UINT msg, WPARAM keys);
void RouteKey(HWND any, UINT msg, WPARAM wParam, LPARAM lParam);
// The deepest window at a point of a top-level window's client area that takes the mouse.
HWND WindowAtPoint(HWND root, POINT root_client);

// Files offered by a drag from outside the program over one top-level window: the receiver
// under the pointer (a registered drop target, or a window that takes WM_DROPFILES) and the
// effect it last answered.
struct FileOffer {
  HWND over = nullptr;
  DropTarget* target = nullptr;
  DWORD effect = 0;
};
DWORD OfferFilesOver(FileOffer* offer, HWND root, POINT root_client, DWORD keys);
// Hands the paths to the receiver at the point; the effect taken (DROPEFFECT_NONE: refused).
DWORD DropOfferedFiles(FileOffer* offer, HWND root, POINT root_client,
                       const std::vector<std::string>& paths);
void LeaveOfferedFiles(FileOffer* offer);

// A key message leaving the queue: the held keys follow it, and with Alt held (or for F10)
// it becomes a system key message.
void TakeKeyMessage(MSG* msg);

}  // namespace win::detail
