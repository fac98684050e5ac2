// The SUI entry shim every module carries: each call forwards to the skin library when it is
// present and recent enough, and otherwise falls back to the plain window layer, so the user
// interface works unskinned. Each module (program or plug-in) has its own copy and loads the
// skin library for itself.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>

#include "win/controls.h"
#include "win/dialogs.h"
#include "win/gdi.h"
#include "win/window.h"

extern "C" {

win::DWORD SUIGetVersion();
// Prepares the skinned controls for a style (the plug-in entry passes 4). 1 without a skin.
int SUIInitControls(win::DWORD style = 4);
int SUISetStyle(uintptr_t style);
int SUISetDefaultStyle(uintptr_t style);
uintptr_t SUICreateStyle(uintptr_t description);
void SUIReleaseStyle(uintptr_t style);
void SUISysColorChange();
win::HBRUSH SUIDialogColor(win::HDC hdc, win::HWND control, win::UINT ctlcolor);
win::HBRUSH SUIDialogColorEx(win::HDC hdc, win::HWND control, win::UINT ctlcolor);
int SUIMessageBox(win::HWND owner, const char* text, const char* caption, win::UINT type);
int SUIMessageBoxEx(win::HWND owner, const char* text, const char* caption, win::UINT type);
win::INT_PTR SUIDialogBox(win::HINSTANCE instance, const char* name, win::HWND parent,
                          win::DLGPROC proc);
win::INT_PTR SUIDialogBoxEx(win::HINSTANCE instance, const char* name, win::HWND parent,
                            win::DLGPROC proc);
win::INT_PTR SUIDialogBoxParam(win::HINSTANCE instance, const char* name, win::HWND parent,
                               win::DLGPROC proc, win::LPARAM param);
win::INT_PTR SUIDialogBoxParamEx(win::HINSTANCE instance, const char* name, win::HWND parent,
                                 win::DLGPROC proc, win::LPARAM param);
win::INT_PTR SUIDialogBoxIndirect(win::HINSTANCE instance, const win::DialogTemplate* tmpl,
                                  win::HWND parent, win::DLGPROC proc);
win::INT_PTR SUIDialogBoxIndirectEx(win::HINSTANCE instance, const win::DialogTemplate* tmpl,
                                    win::HWND parent, win::DLGPROC proc);
win::INT_PTR SUIDialogBoxIndirectParam(win::HINSTANCE instance, const win::DialogTemplate* tmpl,
                                       win::HWND parent, win::DLGPROC proc, win::LPARAM param);
win::INT_PTR SUIDialogBoxIndirectParamEx(win::HINSTANCE instance, const win::DialogTemplate* tmpl,
                                         win::HWND parent, win::DLGPROC proc, win::LPARAM param);
win::HWND SUICreateDialog(win::HINSTANCE instance, const char* name, win::HWND parent,
                          win::DLGPROC proc);
win::HWND SUICreateDialogEx(win::HINSTANCE instance, const char* name, win::HWND parent,
                            win::DLGPROC proc);
win::HWND SUICreateDialogParam(win::HINSTANCE instance, const char* name, win::HWND parent,
                               win::DLGPROC proc, win::LPARAM param);
win::HWND SUICreateDialogParamEx(win::HINSTANCE instance, const char* name, win::HWND parent,
                                 win::DLGPROC proc, win::LPARAM param);
win::HWND SUICreateDialogIndirect(win::HINSTANCE instance, const win::DialogTemplate* tmpl,
                                  win::HWND parent, win::DLGPROC proc);
win::HWND SUICreateDialogIndirectEx(win::HINSTANCE instance, const win::DialogTemplate* tmpl,
                                    win::HWND parent, win::DLGPROC proc);
win::HWND SUICreateDialogIndirectParam(win::HINSTANCE instance, const win::DialogTemplate* tmpl,
                                       win::HWND parent, win::DLGPROC proc, win::LPARAM param);
win::HWND SUICreateDialogIndirectParamEx(win::HINSTANCE instance, const win::DialogTemplate* tmpl,
                                         win::HWND parent, win::DLGPROC proc, win::LPARAM param);
// Colours by index; the style picks the skin's palette and is ignored without a skin.
win::COLORREF SUIGetSysColor(int index, win::DWORD style);
win::COLORREF SUIGetColor(int index, win::DWORD style);
int SUISetScrollInfo(win::HWND hwnd, int bar, const win::SCROLLINFO* info, win::BOOL redraw);
win::BOOL SUIGetScrollInfo(win::HWND hwnd, int bar, win::SCROLLINFO* info);
win::BOOL SUISetScrollRange(win::HWND hwnd, int bar, int min, int max, win::BOOL redraw);
win::BOOL SUIGetScrollRange(win::HWND hwnd, int bar, int* min, int* max);
int SUISetScrollPos(win::HWND hwnd, int bar, int pos, win::BOOL redraw);
int SUIGetScrollPos(win::HWND hwnd, int bar);
win::BOOL SUIAdjustWindowRectEx(win::RECT* rect, win::DWORD style, win::BOOL menu,
                                win::DWORD ex_style);
int SUISystemMetricsEx(int index);
int SUIGetFrameSizeEx(win::HWND hwnd, int part);
win::BOOL SUIDrawFrameControl(win::HDC hdc, win::RECT* rect, win::UINT type, win::UINT state);
int SUIDraw3DFrame(win::HDC hdc, win::RECT rect, win::UINT flags);
int SUIDrawButton(win::HDC hdc, win::RECT rect, win::UINT state, const char* text);
int SUIDrawText(win::HDC hdc, const char* text, win::RECT rect, win::UINT format);
int SUIDrawBitmap(win::HDC hdc, win::HBITMAP bitmap, win::RECT rect, win::UINT flags);
int SUIDrawIcon(win::HDC hdc, win::HICON icon, win::RECT rect, win::UINT flags);
// Sizes (out null) or patches a dialog template for the skin; 0 without one.
size_t _SUIPatchDialog(const void* tmpl, void* out, const win::DWORD* style_record);
void _SUISetStyleOverride(uintptr_t style);
win::HBITMAP _SUITintBitmap(win::HBITMAP bitmap, win::COLORREF color);
win::LRESULT _SUIWindowControlMessage(win::HWND hwnd, win::UINT code, win::WPARAM wParam,
                                      win::LPARAM lParam);
win::LRESULT _SUIWindowControlMessageDispatch(win::HWND hwnd, win::UINT msg, win::WPARAM wParam,
                                              win::LPARAM lParam, win::LRESULT* result);

}  // extern "C"

namespace sui {

// The file the skin library is loaded from: the shared folder under the common program
// files ($TRANSVUE_COMMON_FILES, else the install prefix's lib folder).
std::string SkinLibraryPath();
// Loads and checks the skin library; true when its functions are in use.
bool LoadSkinLibrary();
// Frees the skin library and restores every fallback (as at module termination).
void UnloadSkinLibrary();
bool SkinLoaded();

}  // namespace sui
