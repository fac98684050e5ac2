// Image lists over bitmaps of the drawing layer.
#include "win/imagelist.h"

#include <algorithm>
#include <mutex>
#include <set>
#include <vector>

#include "internal.h"

namespace win {

namespace {

// Keeps lists of equally sized pictures cut from bitmaps, plus the state of a single image drag. A
// list's handle is its address, which L() looks up in a mutex-guarded set before it is
// dereferenced, so a handle not in the set yields a failure value. Add cuts a strip into bitmaps
// the list owns, Draw blits one of them, and Destroy releases them with the list. The drag calls
// draw nothing: they record position and visibility in g_drag, which ImageList_DragState reads
// back.
struct ImageList {
  int cx, cy;
  bool masked;
  std::vector<HBITMAP> images;  // one bitmap per picture, owned
  // Runs parallel to images: masks[i] is the colour left undrawn in images[i] when masked is set,
  // so both must grow together.
  std::vector<COLORREF> masks;
};

std::mutex g_mutex;
std::set<ImageList*>& Live() {
  static auto* s = new std::set<ImageList*>;
  return *s;
}
ImageList* L(HIMAGELIST h) {
  auto* l = reinterpret_cast<ImageList*>(h);
  std::lock_guard lock(g_mutex);
  return Live().count(l) ? l : nullptr;
}

struct DragImage {
  bool active = false;
  bool shown = false;
  POINT at;
} g_drag;

}  // namespace

HIMAGELIST ImageList_Create(int cx, int cy, UINT flags, int, int) {
  if (cx <= 0 || cy <= 0) return nullptr;
  auto* l = new ImageList{cx, cy, (flags & ILC_MASK) != 0, {}, {}};
  std::lock_guard lock(g_mutex);
  Live().insert(l);
  return reinterpret_cast<HIMAGELIST>(l);
}

BOOL ImageList_Destroy(HIMAGELIST list) {
  ImageList* l = L(list);
  if (!l) return FALSE;
  for (HBITMAP b : l->images) DeleteObject(b);
  {
    std::lock_guard lock(g_mutex);
    Live().erase(l);
  }
  delete l;
  return TRUE;
}

int ImageList_Add(HIMAGELIST list, HBITMAP bitmap, COLORREF mask_color) {
  ImageList* l = L(list);
  int w = 0, h = 0;
  std::basic_string<uint32_t> px;
  if (!l || !GetBitmapPixels(bitmap, &w, &h, &px) || w < l->cx || h < l->cy) return -1;
  int first = int(l->images.size());
  std::vector<uint32_t> piece(size_t(l->cx) * size_t(l->cy));
  // Whole pictures only: with cx 16, a bitmap 40 wide gives pieces at 0 and 16, and the last 8
  // columns are dropped. Rows below cy are ignored too.
  for (int n = 0; n + l->cx <= w; n += l->cx) {
    for (int y = 0; y < l->cy; ++y)
      for (int x = 0; x < l->cx; ++x)
        piece[size_t(y) * size_t(l->cx) + size_t(x)] = px[size_t(y) * size_t(w) + size_t(n + x)];
    l->images.push_back(CreateBitmap32(l->cx, l->cy, piece.data()));
    l->masks.push_back(mask_color);
  }
  return first;
}

int ImageList_GetImageCount(HIMAGELIST list) {
  ImageList* l = L(list);
  return l ? int(l->images.size()) : 0;
}

BOOL ImageList_GetIconSize(HIMAGELIST list, int* cx, int* cy) {
  ImageList* l = L(list);
  if (!l) return FALSE;
  if (cx) *cx = l->cx;
  if (cy) *cy = l->cy;
  return TRUE;
}

BOOL ImageList_Draw(HIMAGELIST list, int index, HDC hdc, int x, int y, UINT) {
  ImageList* l = L(list);
  if (!l || index < 0 || index >= int(l->images.size())) return FALSE;
  HDC mem = CreateCompatibleDC(hdc);
  HGDIOBJ old = SelectObject(mem, l->images[size_t(index)]);
  BOOL ok = l->masked ? TransparentBlt(hdc, x, y, l->cx, l->cy, mem, 0, 0, l->cx, l->cy,
                                       l->masks[size_t(index)])
                      : BitBlt(hdc, x, y, l->cx, l->cy, mem, 0, 0, SRCCOPY);
  SelectObject(mem, old);
  DeleteDC(mem);
  return ok;
}

BOOL ImageList_BeginDrag(HIMAGELIST list, int index, int, int) {
  if (!L(list) || index < 0 || index >= ImageList_GetImageCount(list)) return FALSE;
  // A drag starts hidden; DragEnter or DragShowNolock makes it shown.
  g_drag = DragImage{true, false, {}};
  return TRUE;
}
BOOL ImageList_DragEnter(HWND, int x, int y) {
  if (!g_drag.active) return FALSE;
  g_drag.shown = true;
  g_drag.at = {x, y};
  return TRUE;
}
BOOL ImageList_DragMove(int x, int y) {
  if (!g_drag.active) return FALSE;
  g_drag.at = {x, y};
  return TRUE;
}
BOOL ImageList_DragShowNolock(BOOL show) {
  if (!g_drag.active) return FALSE;
  g_drag.shown = show != 0;
  return TRUE;
}
// Only hides the image: the drag stays active, so a later DragEnter can show it again.
BOOL ImageList_DragLeave(HWND) {
  g_drag.shown = false;
  return TRUE;
}
void ImageList_EndDrag() {
  g_drag = DragImage{};
}
bool ImageList_DragState(bool* shown, POINT* at) {
  if (shown) *shown = g_drag.shown;
  if (at) *at = g_drag.at;
  return g_drag.active;
}

}  // namespace win
