// Basic types of the window layer: handles, geometry, message records. The names follow the
// ones the application code is written against, so that code reads as it always has.
#pragma once

#include <cstddef>
#include <cstdint>

// Other libraries (glib) define these too, with the same values.
#ifndef TRUE
#define TRUE 1
#endif
#ifndef FALSE
#define FALSE 0
#endif

namespace win {

using BOOL = int;
using BYTE = uint8_t;
using WORD = uint16_t;
using SHORT = int16_t;
using DWORD = uint32_t;
using UINT = uint32_t;
using LONG = int32_t;
using WPARAM = uintptr_t;
using LPARAM = intptr_t;
using LRESULT = intptr_t;
using LONG_PTR = intptr_t;
using UINT_PTR = uintptr_t;
using INT_PTR = intptr_t;
using DWORD_PTR = uintptr_t;
using COLORREF = uint32_t;
using ATOM = uint16_t;

// Opaque handle tags; the values are looked up in the layer's tables, never dereferenced.
struct WindowTag;
struct DcTag;
struct GdiTag;
struct MenuTag;
struct ModuleTag;
struct CursorTag;
struct DropTag;
struct TreeItemTag;
struct ImageListTag;

using HWND = WindowTag*;
using HDC = DcTag*;
using HGDIOBJ = GdiTag*;
using HPEN = HGDIOBJ;
using HBRUSH = HGDIOBJ;
using HFONT = HGDIOBJ;
using HBITMAP = HGDIOBJ;
using HRGN = HGDIOBJ;
using HMENU = MenuTag*;
using HINSTANCE = const ModuleTag*;
using HMODULE = HINSTANCE;
using HCURSOR = CursorTag*;
using HICON = CursorTag*;
using HDROP = DropTag*;
using HTREEITEM = TreeItemTag*;
using HIMAGELIST = ImageListTag*;

struct POINT {
  LONG x = 0;
  LONG y = 0;
};
struct SIZE {
  LONG cx = 0;
  LONG cy = 0;
};
struct RECT {
  LONG left = 0;
  LONG top = 0;
  LONG right = 0;
  LONG bottom = 0;
  LONG Width() const { return right - left; }
  LONG Height() const { return bottom - top; }
};

struct MSG {
  HWND hwnd = nullptr;
  UINT message = 0;
  WPARAM wParam = 0;
  LPARAM lParam = 0;
  DWORD time = 0;
  POINT pt;
};

using WNDPROC = LRESULT (*)(HWND, UINT, WPARAM, LPARAM);
using DLGPROC = INT_PTR (*)(HWND, UINT, WPARAM, LPARAM);
using TIMERPROC = void (*)(HWND, UINT, UINT_PTR, DWORD);

constexpr COLORREF RGB(int r, int g, int b) {
  return COLORREF(uint8_t(r)) | (COLORREF(uint8_t(g)) << 8) | (COLORREF(uint8_t(b)) << 16);
}
constexpr int GetRValue(COLORREF c) {
  return int(c & 0xFF);
}
constexpr int GetGValue(COLORREF c) {
  return int((c >> 8) & 0xFF);
}
constexpr int GetBValue(COLORREF c) {
  return int((c >> 16) & 0xFF);
}

constexpr WORD LOWORD(uintptr_t v) {
  return WORD(v & 0xFFFF);
}
constexpr WORD HIWORD(uintptr_t v) {
  return WORD((v >> 16) & 0xFFFF);
}
constexpr WPARAM MAKEWPARAM(unsigned lo, unsigned hi) {
  return WPARAM((lo & 0xFFFF) | ((hi & 0xFFFF) << 16));
}
constexpr LPARAM MAKELPARAM(unsigned lo, unsigned hi) {
  return LPARAM(int32_t((lo & 0xFFFF) | ((hi & 0xFFFF) << 16)));
}
constexpr LRESULT MAKELRESULT(unsigned lo, unsigned hi) {
  return LRESULT(MAKELPARAM(lo, hi));
}
// Signed coordinates packed into an lParam.
constexpr int GET_X_LPARAM(LPARAM l) {
  return int(int16_t(l & 0xFFFF));
}
constexpr int GET_Y_LPARAM(LPARAM l) {
  return int(int16_t((l >> 16) & 0xFFFF));
}

// A resource named by number travels as a small pointer value.
inline const char* MAKEINTRESOURCE(int id) {
  return reinterpret_cast<const char*>(static_cast<uintptr_t>(static_cast<uint16_t>(id)));
}
inline bool IS_INTRESOURCE(const char* p) {
  return (reinterpret_cast<uintptr_t>(p) >> 16) == 0;
}

}  // namespace win
