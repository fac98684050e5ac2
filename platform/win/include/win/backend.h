// Where windows appear: headless (every top-level window is drawn into an off-screen surface;
// used by tests and by runs without a user) or X11 (a real window on a display). The backend
// is chosen per top-level window when it is created, from the current default.
//
// Also here: input as a user would give it (clicks, keys, dropped files), which both backends
// feed through the same queue, and snapshots of what a window shows.
#pragma once

#include <cstdint>
#include <functional>
#include <string>
#include <vector>

#include "win/types.h"

namespace win {

enum class Backend { Headless, X11 };

// Opens the display (null: $DISPLAY) and makes X11 the default for new top-level windows.
// False, with headless kept, when no display can be opened.
bool UseX11(const char* display = nullptr);
void UseHeadless();
// For a run nobody sees: text is measured by its font's size alone and not drawn, so the font
// library is never started.
void UseFontlessText();
Backend DefaultBackend();
Backend WindowBackend(HWND top_level);
// Closes the display once no X11 window is left; for tests that start their own server.
void CloseX11();

// What a top-level window (or the part of it a child covers) shows, as 0x00RRGGBB words.
struct Snapshot {
  int width = 0;
  int height = 0;
  std::vector<uint32_t> pixels;
  uint32_t At(int x, int y) const { return pixels[size_t(y) * size_t(width) + size_t(x)]; }
  bool SavePng(const std::string& path) const;
};
// Paints what is pending for the window's thread first; from the off-screen surface.
Snapshot TakeSnapshot(HWND hwnd);
// Read back from the X server (X11 windows only; empty otherwise).
Snapshot TakeDisplaySnapshot(HWND top_level);
// The whole X screen as the user sees it, every window on it (empty without a display).
Snapshot TakeScreenSnapshot();
bool SaveWindowPng(HWND hwnd, const std::string& path);

// Input as a user gives it; coordinates in the target window's client area. The events go
// through the queue of the window's thread, to the window under the point (or the capture).
namespace input {
void MouseDown(HWND hwnd, int x, int y, bool right = false);
void MouseUp(HWND hwnd, int x, int y, bool right = false);
void MouseMove(HWND hwnd, int x, int y);
void Click(HWND hwnd, int x, int y);
void DoubleClick(HWND hwnd, int x, int y);
// Clicks the middle of a window (a control).
void ClickWindow(HWND hwnd);
void Wheel(HWND hwnd, int x, int y, int delta);
// Key pressed and released on the focus window of the thread that owns hwnd.
void Key(HWND any_window_of_thread, UINT vk);
// One half of a key stroke: for held keys (Ctrl, Alt) around others.
void KeyDown(HWND any_window_of_thread, UINT vk);
void KeyUp(HWND any_window_of_thread, UINT vk);
void Type(HWND any_window_of_thread, const std::string& text);
void DropFiles(HWND hwnd, const std::vector<std::string>& paths, int x, int y);
// The window's close box (the system menu's Close).
void CloseBox(HWND top_level);
}  // namespace input

// Answers for the modal pieces that wait for a user. Headless runs use these; by default a
// message box is answered with its default button (OK or Yes), file and colour dialogs are
// cancelled and pop-up menus are dismissed. Every message box is reported to the observer.
struct MessageBoxRequest {
  HWND owner = nullptr;
  std::string text;
  std::string caption;
  UINT type = 0;
};
using MessageBoxAnswer = std::function<int(const MessageBoxRequest&)>;
void SetMessageBoxAnswer(MessageBoxAnswer answer);  // null: default answers
using MessageBoxObserver = std::function<void(const MessageBoxRequest&, int result)>;
void SetMessageBoxObserver(MessageBoxObserver observer);

struct FileDialogRequest {
  enum Kind { Open, Save, Folder } kind = Open;
  std::string title;
  std::string filter;
  std::string initial;
  bool multi = false;
};
// Returns the chosen paths; empty: cancelled.
using FileDialogAnswer = std::function<std::vector<std::string>(const FileDialogRequest&)>;
void SetFileDialogAnswer(FileDialogAnswer answer);
// Returns the chosen colour, or -1 for cancel.
using ColorDialogAnswer = std::function<int64_t(uint32_t initial)>;
void SetColorDialogAnswer(ColorDialogAnswer answer);
// Returns the chosen menu command (0: dismissed).
using PopupMenuAnswer = std::function<UINT(HMENU menu)>;
void SetPopupMenuAnswer(PopupMenuAnswer answer);

}  // namespace win
