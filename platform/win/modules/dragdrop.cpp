// The drag loop: a hidden window of the dragging thread takes the mouse capture and the focus
// for the drag, finds the registered target under the pointer and tells it what happens.
#include "win/dragdrop.h"

#include <strings.h>
#include <unistd.h>

#include <cctype>
#include <cstring>
#include <mutex>
#include <string_view>

#include "internal.h"
#include "platform/strings.h"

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
  const DataObject* data = nullptr;
  DropSource* source = nullptr;
  DWORD allowed = DROPEFFECT_NONE;
  HWND over = nullptr;
  DropTarget* target = nullptr;
  DWORD effect = DROPEFFECT_NONE;
  HRESULT result = S_OK;
  bool done = false;
  // Over another program's window, and the files offered to it there.
  bool outside = false;
  std::string uri_list;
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
  // Off this program's windows, files are offered to the program whose window is there.
  if (!under && !d->uri_list.empty()) {
    d->outside = true;
    d->effect = detail::x11::DragOutOver(d->uri_list, screen) & d->allowed;
  } else if (d->outside) {
    d->outside = false;
    detail::x11::DragOutLeave();
  }
  d->source->GiveFeedback(d->effect);
}

void Finish(Drag* d, HRESULT r, POINT screen) {
  if (d->done) return;
  d->done = true;
  d->result = r;
  if (d->outside) {
    d->outside = false;
    d->effect = r == DRAGDROP_S_DROP ? detail::x11::DragOutDrop() & d->allowed : DROPEFFECT_NONE;
    if (r != DRAGDROP_S_DROP) detail::x11::DragOutLeave();
    return;
  }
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
  Drag d;
  d.data = &data;
  d.source = source ? source : &plain;
  d.allowed = allowed;
  if (const std::string* files = data.Get(CF_HDROP))
    d.uri_list = UriListOfPaths(FileListPaths(*files));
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
    // Pointer input is addressed as it is read: what was read before the drag began (the
    // moves after the one that began it, the button's release) went to the window under the
    // pointer, and the drag would never hear the button go up. It takes that input too.
    const bool pointer = m.message >= WM_MOUSEMOVE && m.message <= WM_MBUTTONUP;
    if (pointer && m.hwnd != helper && IsWindow(m.hwnd)) {
      POINT p{GET_X_LPARAM(m.lParam), GET_Y_LPARAM(m.lParam)};
      ClientToScreen(m.hwnd, &p);
      ScreenToClient(helper, &p);
      m.hwnd = helper;
      m.lParam = MAKELPARAM(unsigned(p.x), unsigned(p.y));
    }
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

std::string FileListBytes(const std::vector<std::string>& paths) {
  std::string out;
  for (const std::string& p : paths) {
    out += p;
    out += '\0';
  }
  out += '\0';
  return out;
}

std::vector<std::string> FileListPaths(const std::string& bytes) {
  std::vector<std::string> out;
  size_t at = 0;
  while (at < bytes.size()) {
    size_t end = bytes.find('\0', at);
    if (end == std::string::npos) end = bytes.size();
    if (end == at) break;
    out.push_back(bytes.substr(at, end - at));
    at = end + 1;
  }
  return out;
}

namespace {
// The path of one file URI; empty for another scheme, a remote host or a bad escape.
std::string PathOfFileUri(std::string_view uri) {
  constexpr std::string_view scheme = "file:";
  if (uri.size() < scheme.size() || strncasecmp(uri.data(), scheme.data(), scheme.size()) != 0)
    return {};
  uri.remove_prefix(scheme.size());
  if (uri.substr(0, 2) == "//") {
    uri.remove_prefix(2);
    const size_t slash = uri.find('/');
    if (slash == std::string_view::npos) return {};
    const std::string_view host = uri.substr(0, slash);
    char self[256] = {};
    gethostname(self, sizeof self - 1);
    if (!host.empty() && strncasecmp(host.data(), "localhost", host.size()) != 0 &&
        host != std::string_view(self))
      return {};
    uri.remove_prefix(slash);
  }
  if (uri.empty() || uri[0] != '/') return {};
  std::string path;
  for (size_t i = 0; i < uri.size(); ++i) {
    if (uri[i] != '%') {
      path += uri[i];
      continue;
    }
    const int hi = i + 2 < uri.size() ? platform::HexDigit(uri[i + 1]) : -1;
    const int lo = hi >= 0 ? platform::HexDigit(uri[i + 2]) : -1;
    // A NUL would cut the path short where it is handed on.
    if (lo < 0 || (hi == 0 && lo == 0)) return {};
    path += char(hi * 16 + lo);
    i += 2;
  }
  return path;
}
}  // namespace

std::vector<std::string> PathsFromUriList(const std::string& uri_list) {
  std::vector<std::string> out;
  size_t at = 0;
  while (at < uri_list.size()) {
    size_t end = uri_list.find('\n', at);
    if (end == std::string::npos) end = uri_list.size();
    std::string_view line(uri_list.data() + at, end - at);
    at = end + 1;
    while (!line.empty() && (line.back() == '\r' || line.back() == ' ')) line.remove_suffix(1);
    if (line.empty() || line[0] == '#') continue;
    std::string path = PathOfFileUri(line);
    if (!path.empty()) out.push_back(std::move(path));
  }
  return out;
}

std::string UriListOfPaths(const std::vector<std::string>& paths) {
  static const char* hex = "0123456789ABCDEF";
  std::string out;
  for (const std::string& p : paths) {
    if (p.empty() || p[0] != '/') continue;
    out += "file://";
    for (unsigned char c : p) {
      // Letters, digits and the marks a path may keep stand as they are; the rest is escaped.
      if (std::isalnum(c) || strchr("/-._~!$&'()*+,;=:@", c)) {
        out += char(c);
      } else {
        out += '%';
        out += hex[c >> 4];
        out += hex[c & 15];
      }
    }
    out += "\r\n";
  }
  return out;
}

namespace detail {

namespace {
// The receiver of dropped files at or above a window: its registered target, else the nearest
// window that takes WM_DROPFILES.
HWND FileReceiver(HWND under, DropTarget** target) {
  *target = nullptr;
  for (HWND h = under; h; h = GetAncestor(h, GA_PARENT)) {
    {
      std::lock_guard lock(g_targets_mutex);
      auto it = Targets().find(h);
      if (it != Targets().end()) {
        *target = it->second;
        return h;
      }
    }
    if (Window* w = Get(h); w && (w->ex_style & WS_EX_ACCEPTFILES)) return h;
  }
  return nullptr;
}

DataObject Files(const std::vector<std::string>& paths) {
  DataObject data;
  data.Set(CF_HDROP, FileListBytes(paths));
  return data;
}
}  // namespace

void LeaveOfferedFiles(FileOffer* o) {
  if (o->target && IsWindow(o->over)) o->target->OnDragLeave(o->over);
  *o = FileOffer{};
}

DWORD OfferFilesOver(FileOffer* o, HWND root, POINT root_client, DWORD keys) {
  // A window behind a modal dialog takes nothing.
  HWND under = IsWindowEnabled(root) ? WindowAtPoint(root, root_client) : nullptr;
  DropTarget* target = nullptr;
  HWND receiver = under ? FileReceiver(under, &target) : nullptr;
  POINT screen = root_client;
  ClientToScreen(root, &screen);
  // The paths come only with the drop; until then the offer says what kind of data it is.
  const DataObject data = Files({});
  if (receiver != o->over) {
    LeaveOfferedFiles(o);
    o->over = receiver;
    o->target = target;
    if (target)
      return o->effect = target->OnDragEnter(receiver, data, keys, screen) & DROPEFFECT_COPY;
  } else if (target) {
    return o->effect = target->OnDragOver(receiver, data, keys, screen) & DROPEFFECT_COPY;
  }
  return o->effect = receiver ? DROPEFFECT_COPY : DROPEFFECT_NONE;
}

DWORD DropOfferedFiles(FileOffer* o, HWND root, POINT root_client,
                       const std::vector<std::string>& paths) {
  OfferFilesOver(o, root, root_client, 0);
  const FileOffer at = *o;
  *o = FileOffer{};
  if (!at.over || at.effect == DROPEFFECT_NONE || paths.empty()) {
    if (at.target && IsWindow(at.over)) at.target->OnDragLeave(at.over);
    return DROPEFFECT_NONE;
  }
  POINT screen = root_client;
  ClientToScreen(root, &screen);
  if (at.target)
    return at.target->OnDrop(at.over, Files(paths), at.effect, screen) & DROPEFFECT_COPY;
  POINT local = screen;
  ScreenToClient(at.over, &local);
  HDROP d = CreateDropHandle(paths, local);
  if (!PostMessage(at.over, WM_DROPFILES, reinterpret_cast<WPARAM>(d), 0)) {
    DragFinish(d);
    return DROPEFFECT_NONE;
  }
  return DROPEFFECT_COPY;
}

}  // namespace detail

}  // namespace win
