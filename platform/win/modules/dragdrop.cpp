// The drag loop: a hidden window of the dragging thread takes the mouse capture and the focus
// for the drag, finds the registered target under the pointer and tells it what happens.
#include "win/dragdrop.h"

#include <mutex>

#include "internal.h"

namespace win {

namespace {

std::mutex g_targets_mutex;
std::map<HWND, DropTarget*>& Targets() {
  static auto* m = new std::map<HWND, DropTarget*>;
  return *m;
}

DropTarget* TargetFor(HWND hwnd, HWND* owner) {
  std::lock_guard lock(g_targets_mutex);
  for (HWND h = hwnd; h; h = GetAncestor(h, GA_PARENT)) {
    auto it = Targets().find(h);
    if (it != Targets().end() && IsWindow(h)) {
      *owner = h;
      return it->second;
    }
  }
  *owner = nullptr;
  return nullptr;
}

struct Drag {
  const DataObject* data;
  DropSource* source;
  DWORD allowed;
  HWND over = nullptr;
  DropTarget* target = nullptr;
  DWORD effect = DROPEFFECT_NONE;
  HRESULT result = S_OK;
  bool done = false;
};

POINT ScreenPoint(HWND helper, LPARAM lp) {
  POINT p{GET_X_LPARAM(lp), GET_Y_LPARAM(lp)};
  ClientToScreen(helper, &p);
  return p;
}

void Track(Drag* d, POINT screen, DWORD keys) {
  HWND under = WindowFromPoint(screen);
  HWND owner = nullptr;
  DropTarget* t = under ? TargetFor(under, &owner) : nullptr;
  if (owner != d->over) {
    if (d->target && IsWindow(d->over)) d->target->OnDragLeave(d->over);
    d->over = owner;
    d->target = t;
    d->effect = t ? t->OnDragEnter(owner, *d->data, keys, screen) & d->allowed : DROPEFFECT_NONE;
  } else if (t) {
    d->effect = t->OnDragOver(owner, *d->data, keys, screen) & d->allowed;
  }
  d->source->GiveFeedback(d->effect);
}

void Finish(Drag* d, HRESULT r, POINT screen) {
  if (d->done) return;
  d->done = true;
  d->result = r;
  if (r == DRAGDROP_S_DROP && d->target && d->effect != DROPEFFECT_NONE && IsWindow(d->over)) {
    d->effect = d->target->OnDrop(d->over, *d->data, d->effect, screen) & d->allowed;
  } else {
    if (d->target && IsWindow(d->over)) d->target->OnDragLeave(d->over);
    d->effect = DROPEFFECT_NONE;
    if (r == DRAGDROP_S_DROP) d->result = DRAGDROP_S_DROP;
  }
}

LRESULT DragProc(HWND h, UINT msg, WPARAM wp, LPARAM lp) {
  auto* d = static_cast<Drag*>(GetProp(h, "tv3.drag"));
  if (!d) return DefWindowProc(h, msg, wp, lp);
  switch (msg) {
    case WM_MOUSEMOVE: {
      DWORD keys = DWORD(wp) | MK_LBUTTON;
      HRESULT r = d->source->QueryContinueDrag(FALSE, keys);
      if (r != S_OK) {
        Finish(d, r, ScreenPoint(h, lp));
        return 0;
      }
      Track(d, ScreenPoint(h, lp), keys);
      return 0;
    }
    case WM_LBUTTONUP: {
      POINT p = ScreenPoint(h, lp);
      Track(d, p, DWORD(wp));
      Finish(d, d->source->QueryContinueDrag(FALSE, DWORD(wp) & ~MK_LBUTTON), p);
      return 0;
    }
    case WM_KEYDOWN:
      if (wp == VK_ESCAPE) Finish(d, d->source->QueryContinueDrag(TRUE, MK_LBUTTON), POINT{});
      return 0;
    case WM_CAPTURECHANGED:
      Finish(d, DRAGDROP_S_CANCEL, POINT{});
      return 0;
  }
  return DefWindowProc(h, msg, wp, lp);
}

}  // namespace

HRESULT DropSource::QueryContinueDrag(BOOL escape, DWORD keys) {
  if (escape) return DRAGDROP_S_CANCEL;
  if (!(keys & MK_LBUTTON)) return DRAGDROP_S_DROP;
  return S_OK;
}

UINT RegisterClipboardFormat(const char* name) {
  // The platform keeps formats and registered messages in one range of numbers.
  return RegisterWindowMessage(name);
}

BOOL RegisterDragDrop(HWND hwnd, DropTarget* target) {
  if (!IsWindow(hwnd) || !target) return FALSE;
  std::lock_guard lock(g_targets_mutex);
  return Targets().emplace(hwnd, target).second ? TRUE : FALSE;
}

BOOL RevokeDragDrop(HWND hwnd) {
  std::lock_guard lock(g_targets_mutex);
  return Targets().erase(hwnd) ? TRUE : FALSE;
}

HRESULT DoDragDrop(const DataObject& data, DropSource* source, DWORD allowed, DWORD* effect) {
  DropSource plain;
  Drag d{&data, source ? source : &plain, allowed};
  static const char* cls = [] {
    WNDCLASS wc;
    wc.lpfnWndProc = DragProc;
    wc.lpszClassName = "#tv3drag";
    RegisterClass(wc);
    return "#tv3drag";
  }();
  // Hidden, at the screen's origin, so its client points are screen points.
  HWND helper =
      CreateWindowEx(0, cls, "", WS_POPUP, 0, 0, 1, 1, nullptr, nullptr, nullptr, nullptr);
  if (!helper) return DRAGDROP_S_CANCEL;
  SetProp(helper, "tv3.drag", &d);
  HWND old_capture = SetCapture(helper);
  HWND old_focus = SetFocus(helper);
  MSG m;
  while (!d.done) {
    if (!GetMessage(&m, nullptr)) {
      PostQuitMessage(int(m.wParam));
      Finish(&d, DRAGDROP_S_CANCEL, POINT{});
      break;
    }
    // Keys go to the drag, wherever the focus was.
    if (m.message == WM_KEYDOWN) m.hwnd = helper;
    TranslateMessage(&m);
    DispatchMessage(&m);
  }
  RemoveProp(helper, "tv3.drag");
  if (GetCapture() == helper) SetCapture(old_capture);
  DestroyWindow(helper);
  if (old_focus && IsWindow(old_focus)) SetFocus(old_focus);
  if (effect) *effect = d.effect;
  return d.result;
}

}  // namespace win
