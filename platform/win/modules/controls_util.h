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
inline HWND NotifyTarget(HWND h) {
  if (void* owner = GetProp(h, "tv3.combo")) return static_cast<HWND>(owner);
  return GetParent(h);
}

void RegisterBasicControls();
void RegisterListControls();
void RegisterCommonControls();
void RegisterDialogClass();

}  // namespace win::detail
