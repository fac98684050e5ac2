// Windows, window classes, the per-thread message queue, timers, focus and capture.
//
// Every window belongs to the thread that created it. SendMessage to a window of another thread
// is carried to that thread and waits for the answer (the waiting thread still answers messages
// sent to it meanwhile); PostMessage may be called from any thread. Painting is queued: a window
// with an invalid area gets WM_PAINT once its thread's queue holds nothing else.
#pragma once

#include <string>

#include "win/messages.h"

namespace win {

struct WNDCLASS {
  UINT style = 0;
  WNDPROC lpfnWndProc = nullptr;
  int cbClsExtra = 0;
  int cbWndExtra = 0;
  HINSTANCE hInstance = nullptr;
  HICON hIcon = nullptr;
  HCURSOR hCursor = nullptr;
  HBRUSH hbrBackground = nullptr;
  const char* lpszMenuName = nullptr;
  const char* lpszClassName = nullptr;
};

// The module a piece of code lives in (the program or a loaded module), used to find its
// resources. Hidden so every shared object answers with itself.
HINSTANCE ModuleFromAddress(const void* address);
__attribute__((visibility("hidden"))) inline HINSTANCE ThisModule() {
  static const char anchor = 0;
  return ModuleFromAddress(&anchor);
}
HINSTANCE GetModuleHandle(const char* name);

ATOM RegisterClass(const WNDCLASS& wc);
BOOL UnregisterClass(const char* class_name, HINSTANCE instance);
BOOL GetClassInfo(HINSTANCE instance, const char* class_name, WNDCLASS* out);
std::string GetClassName(HWND hwnd);

HWND CreateWindowEx(DWORD ex_style, const char* class_name, const char* text, DWORD style, int x,
                    int y, int cx, int cy, HWND parent, HMENU menu_or_id, HINSTANCE instance,
                    void* param);
inline HWND CreateWindow(const char* class_name, const char* text, DWORD style, int x, int y,
                         int cx, int cy, HWND parent, HMENU menu_or_id, HINSTANCE instance,
                         void* param) {
  return CreateWindowEx(0, class_name, text, style, x, y, cx, cy, parent, menu_or_id, instance,
                        param);
}
BOOL DestroyWindow(HWND hwnd);
// Called on the creating thread for the next window it makes, before that window gets any
// message, so a class library can attach its object to it from the first message on.
using CreationHook = void (*)(HWND hwnd, void* context);
void SetNextCreationHook(CreationHook hook, void* context);
BOOL IsWindow(HWND hwnd);
BOOL IsChild(HWND parent, HWND hwnd);

LRESULT DefWindowProc(HWND hwnd, UINT msg, WPARAM wParam, LPARAM lParam);
LRESULT CallWindowProc(WNDPROC proc, HWND hwnd, UINT msg, WPARAM wParam, LPARAM lParam);

LRESULT SendMessage(HWND hwnd, UINT msg, WPARAM wParam = 0, LPARAM lParam = 0);
BOOL PostMessage(HWND hwnd, UINT msg, WPARAM wParam = 0, LPARAM lParam = 0);
// Posts to the calling thread's own queue (hwnd null in the message).
BOOL PostThreadMessage(UINT msg, WPARAM wParam, LPARAM lParam);
void PostQuitMessage(int exit_code);
// True while the current window procedure runs for a message sent from another thread.
BOOL InSendMessage();

BOOL GetMessage(MSG* msg, HWND hwnd, UINT min = 0, UINT max = 0);
inline constexpr UINT PM_NOREMOVE = 0;
inline constexpr UINT PM_REMOVE = 1;
BOOL PeekMessage(MSG* msg, HWND hwnd, UINT min, UINT max, UINT remove);
BOOL TranslateMessage(const MSG* msg);
LRESULT DispatchMessage(const MSG* msg);
// Waits until the queue has something or the time (milliseconds) passes.
BOOL WaitMessage(int timeout_ms = -1);
// Handles everything queued for the calling thread, painting included, without waiting.
void PumpMessages();

UINT RegisterWindowMessage(const char* name);

// The parts a control draws without windows of their own (the buttons of a button bar), as
// the window-tree dump lists them: under the control, each as a window of the control's
// class with ".item" appended. The control answers the message named kDumpItemsMessage
// (lParam: a std::vector<DumpItem>* to fill) with TRUE.
struct DumpItem {
  long id = 0;
  std::string text;
  RECT rect{};  // in the control's client area
  bool enabled = true;
  bool selected = false;
};
inline constexpr const char* kDumpItemsMessage = "tv3.dump.items";

UINT_PTR SetTimer(HWND hwnd, UINT_PTR id, UINT elapse_ms, TIMERPROC proc);
BOOL KillTimer(HWND hwnd, UINT_PTR id);
DWORD GetTickCount();

HWND GetParent(HWND hwnd);
HWND SetParent(HWND hwnd, HWND parent);
HWND GetWindow(HWND hwnd, UINT cmd);
inline constexpr UINT GW_HWNDFIRST = 0;
inline constexpr UINT GW_HWNDLAST = 1;
inline constexpr UINT GW_HWNDNEXT = 2;
inline constexpr UINT GW_HWNDPREV = 3;
inline constexpr UINT GW_OWNER = 4;
inline constexpr UINT GW_CHILD = 5;
HWND GetAncestor(HWND hwnd, UINT flags);
inline constexpr UINT GA_PARENT = 1;
inline constexpr UINT GA_ROOT = 2;
HWND GetTopWindow(HWND hwnd);
HWND GetDlgItem(HWND dialog, int id);
int GetDlgCtrlID(HWND hwnd);
HWND FindWindow(const char* class_name, const char* text);

LONG_PTR GetWindowLongPtr(HWND hwnd, int index);
LONG_PTR SetWindowLongPtr(HWND hwnd, int index, LONG_PTR value);
inline LONG GetWindowLong(HWND hwnd, int index) {
  return LONG(GetWindowLongPtr(hwnd, index));
}
inline LONG SetWindowLong(HWND hwnd, int index, LONG value) {
  return LONG(SetWindowLongPtr(hwnd, index, value));
}
BOOL SetProp(HWND hwnd, const char* name, void* value);
void* GetProp(HWND hwnd, const char* name);
void* RemoveProp(HWND hwnd, const char* name);

BOOL SetWindowText(HWND hwnd, const char* text);
std::string GetWindowText(HWND hwnd);
int GetWindowText(HWND hwnd, char* buffer, int size);
int GetWindowTextLength(HWND hwnd);

BOOL ShowWindow(HWND hwnd, int cmd);
BOOL IsWindowVisible(HWND hwnd);
// A top-level window shown maximized (SW_SHOWMAXIMIZED) covers the screen until SW_RESTORE.
BOOL IsZoomed(HWND hwnd);
BOOL IsIconic(HWND hwnd);
BOOL EnableWindow(HWND hwnd, BOOL enable);
BOOL IsWindowEnabled(HWND hwnd);
BOOL MoveWindow(HWND hwnd, int x, int y, int cx, int cy, BOOL repaint);
BOOL SetWindowPos(HWND hwnd, HWND after, int x, int y, int cx, int cy, UINT flags);
// Window rectangle: on the screen for every window, as on the platform.
BOOL GetWindowRect(HWND hwnd, RECT* rect);
BOOL GetClientRect(HWND hwnd, RECT* rect);
BOOL ClientToScreen(HWND hwnd, POINT* pt);
BOOL ScreenToClient(HWND hwnd, POINT* pt);
int MapWindowPoints(HWND from, HWND to, POINT* points, UINT count);
HWND WindowFromPoint(POINT screen_pt);
HWND ChildWindowFromPoint(HWND parent, POINT client_pt);
BOOL AdjustWindowRectEx(RECT* rect, DWORD style, BOOL menu, DWORD ex_style);

BOOL InvalidateRect(HWND hwnd, const RECT* rect, BOOL erase);
BOOL ValidateRect(HWND hwnd, const RECT* rect);
BOOL UpdateWindow(HWND hwnd);
BOOL GetUpdateRect(HWND hwnd, RECT* rect, BOOL erase);
inline constexpr UINT RDW_INVALIDATE = 0x0001;
inline constexpr UINT RDW_ERASE = 0x0004;
inline constexpr UINT RDW_ALLCHILDREN = 0x0080;
inline constexpr UINT RDW_UPDATENOW = 0x0100;
inline constexpr UINT RDW_FRAME = 0x0400;
BOOL RedrawWindow(HWND hwnd, const RECT* rect, HRGN region, UINT flags);

HWND SetFocus(HWND hwnd);
HWND GetFocus();
HWND SetCapture(HWND hwnd);
BOOL ReleaseCapture();
HWND GetCapture();
HWND SetActiveWindow(HWND hwnd);
HWND GetActiveWindow();
BOOL SetForegroundWindow(HWND hwnd);
HWND GetForegroundWindow();
HWND GetDesktopWindow();
// Whether a key is held: the high bit set while down. Follows the key messages as they are
// routed to the windows.
SHORT GetKeyState(int vk);
// The clipboard's text: the display's CLIPBOARD selection under X11, a process-wide text
// otherwise. Setting makes this program the selection's owner until another takes it.
bool SetClipboardText(const std::string& text);
std::string GetClipboardText();

// Screen and system metrics of the layer's neutral look; the screen is the display's when an
// X display is open.
inline constexpr int SM_CXSCREEN = 0;
inline constexpr int SM_CYSCREEN = 1;
inline constexpr int SM_CXVSCROLL = 2;
inline constexpr int SM_CYHSCROLL = 3;
inline constexpr int SM_CYCAPTION = 4;
inline constexpr int SM_CXBORDER = 5;
inline constexpr int SM_CYBORDER = 6;
inline constexpr int SM_CYVSCROLL = 20;
inline constexpr int SM_CXHSCROLL = 21;
inline constexpr int SM_CYMENU = 15;
inline constexpr int SM_CXEDGE = 45;
inline constexpr int SM_CYEDGE = 46;
int GetSystemMetrics(int index);

// Cursors, including the wait cursor shown during long operations.
inline const char* const IDC_ARROW = MAKEINTRESOURCE(32512);
inline const char* const IDC_IBEAM = MAKEINTRESOURCE(32513);
inline const char* const IDC_WAIT = MAKEINTRESOURCE(32514);
inline const char* const IDC_CROSS = MAKEINTRESOURCE(32515);
inline const char* const IDC_SIZEWE = MAKEINTRESOURCE(32644);
inline const char* const IDC_SIZENS = MAKEINTRESOURCE(32645);
inline const char* const IDC_NO = MAKEINTRESOURCE(32648);
inline const char* const IDC_HAND = MAKEINTRESOURCE(32649);
HCURSOR LoadCursor(HINSTANCE instance, const char* name);
HCURSOR SetCursor(HCURSOR cursor);
HCURSOR GetCursor();
// The standard cursor number a handle stands for (0 when none).
int CursorId(HCURSOR cursor);
BOOL GetCursorPos(POINT* pt);
// Counted wait cursor: shown while at least one caller is inside a long operation.
void BeginWaitCursor();
void EndWaitCursor();
bool IsWaitCursorShown();

// Dropped files.
void DragAcceptFiles(HWND hwnd, BOOL accept);
UINT DragQueryFile(HDROP drop, UINT index, char* buffer, UINT size);
BOOL DragQueryPoint(HDROP drop, POINT* pt);
void DragFinish(HDROP drop);

// Beep when an action is refused.
BOOL MessageBeep(UINT type);

}  // namespace win
