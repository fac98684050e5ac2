// Helpers shared by the built-in controls.
#pragma once

#include "internal.h"
#include "win/controls.h"
#include "win/dialogs.h"

namespace win::detail {

// The control's state, made on first use and owned by its window.
template <class T>
T* StateOf(HWND h) {
  Window* w = Get(h);
  if (!w) {
    static thread_local T scratch;
    return &scratch;
  }
  if (!w->control) w->control = std::make_unique<T>();
  return static_cast<T*>(w->control.get());
}

inline void DrawBitmapAt(HDC hdc, HBITMAP bmp, int x, int y) {
  BITMAP b;
  if (!GetObject(bmp, sizeof b, &b)) return;
  HDC mem = CreateCompatibleDC(hdc);
  HGDIOBJ old = SelectObject(mem, bmp);
  BitBlt(hdc, x, y, b.bmWidth, b.bmHeight, mem, 0, 0, SRCCOPY);
  SelectObject(mem, old);
  DeleteDC(mem);
}

inline void DrawBitmapCentered(HDC hdc, HBITMAP bmp, const RECT& r) {
  BITMAP b;
  if (!GetObject(bmp, sizeof b, &b)) return;
  DrawBitmapAt(hdc, bmp, r.left + (r.Width() - b.bmWidth) / 2,
               r.top + (r.Height() - b.bmHeight) / 2);
}

// Where a control's notifications go: its parent, or the combo box that owns its list.
// A vertical scroll-bar request applied to the first visible row of a list `vis` rows high;
// false for requests that do not move it.
inline bool ScrollTopRow(WPARAM wp, int vis, int& top) {
  switch (LOWORD(wp)) {
    case SB_LINEUP:
      --top;
      return true;
    case SB_LINEDOWN:
      ++top;
      return true;
    case SB_PAGEUP:
      top -= vis;
      return true;
    case SB_PAGEDOWN:
      top += vis;
      return true;
    case SB_THUMBTRACK:
    case SB_THUMBPOSITION:
      top = HIWORD(wp);
      return true;
    default:
      return false;
  }
}

inline HWND NotifyTarget(HWND h) {
  if (void* owner = GetProp(h, "tv3.combo")) return static_cast<HWND>(owner);
  return GetParent(h);
}

void RegisterBasicControls();
void RegisterListControls();
void RegisterCommonControls();
void RegisterDialogClass();

}  // namespace win::detail
