// Image lists: rows of equally sized pictures drawn by index (tree icons, drag images).
#pragma once

#include "win/types.h"

namespace win {

inline constexpr UINT ILC_MASK = 0x0001;
inline constexpr UINT ILC_COLOR32 = 0x0020;
inline constexpr UINT ILD_NORMAL = 0x0000;
inline constexpr UINT ILD_TRANSPARENT = 0x0001;
inline constexpr UINT ILD_SELECTED = 0x0004;

HIMAGELIST ImageList_Create(int cx, int cy, UINT flags, int initial, int grow);
BOOL ImageList_Destroy(HIMAGELIST list);
// Adds every picture in the bitmap (its width a multiple of the list's); with ILC_MASK the
// mask colour is left out when drawing. Returns the first new index, -1 on failure.
int ImageList_Add(HIMAGELIST list, HBITMAP bitmap, COLORREF mask_color);
int ImageList_GetImageCount(HIMAGELIST list);
BOOL ImageList_GetIconSize(HIMAGELIST list, int* cx, int* cy);
BOOL ImageList_Draw(HIMAGELIST list, int index, HDC hdc, int x, int y, UINT style);

// The image that follows the pointer in a drag. The drag loop shows the system cursors, so
// these keep only the state the callers ask about.
BOOL ImageList_BeginDrag(HIMAGELIST list, int index, int hot_x, int hot_y);
BOOL ImageList_DragEnter(HWND lock, int x, int y);
BOOL ImageList_DragMove(int x, int y);
BOOL ImageList_DragShowNolock(BOOL show);
BOOL ImageList_DragLeave(HWND lock);
void ImageList_EndDrag();
// Whether a drag image is up and shown, and where.
bool ImageList_DragState(bool* shown, POINT* at);

}  // namespace win
