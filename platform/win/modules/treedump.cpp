// The window-tree dump: with TRANSVUE_WINDOW_DUMP naming a file, SIGUSR1 asks the program to
// write every window there (class, caption, the texts its paint drew, screen rectangle,
// visibility, enabled state, focus and current selection). It is written once the UI thread
// has nothing left to do, so what it says is what the screen shows; a test driving the
// program through the X server reads it back.
#include <fcntl.h>
#include <signal.h>
#include <strings.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>

#include "internal.h"
#include "win/controls.h"

namespace win::detail {

namespace {

int g_pipe[2] = {-1, -1};
std::string g_path;
std::atomic<bool> g_asked{false};
std::atomic<int64_t> g_asked_at{0};  // steady clock, ms
// The queue that writes the asked dump: the one with the most shown top-level windows.
std::atomic<ThreadQueue*> g_writer{nullptr};

void OnSignal(int) {
  const char one = 1;
  [[maybe_unused]] ssize_t n = write(g_pipe[1], &one, 1);
}

// Hands each request to the UI thread that shows the most, and wakes it.
void Watch() {
  char c;
  while (read(g_pipe[0], &c, 1) > 0 || errno == EINTR) {
    std::map<std::shared_ptr<ThreadQueue>, int> shown;
    std::shared_ptr<ThreadQueue> best;
    {
      std::lock_guard lock(G().m);
      for (HWND t : G().tops) {
        auto it = G().windows.find(reinterpret_cast<uintptr_t>(t));
        if (it == G().windows.end() || it->second->destroyed || !it->second->top) continue;
        const auto& q = it->second->queue;
        if (!q || !q->alive || q->x11_windows == 0) continue;
        shown[q] += it->second->top->mapped ? 1000 : 1;
      }
      for (const auto& [q, n] : shown)
        if (!best || n > shown[best]) best = q;
      if (best) {
        g_writer = best.get();
        g_asked_at =
            std::chrono::duration_cast<std::chrono::milliseconds>(Clock::now().time_since_epoch())
                .count();
        g_asked = true;
        best->Wake();
      }
    }
  }
}

// Tabs, line ends and backslashes escaped, so a record stays one line of tab-separated fields.
std::string Escape(std::string_view s) {
  std::string out;
  out.reserve(s.size());
  for (char c : s) {
    switch (c) {
      case '\t':
        out += "\\t";
        break;
      case '\n':
        out += "\\n";
        break;
      case '\r':
        out += "\\r";
        break;
      case '\\':
        out += "\\\\";
        break;
      case '|':
        out += "\\|";
        break;
      default:
        out += c;
    }
  }
  return out;
}

std::string Rect(const RECT& r) {
  return std::to_string(r.left) + "," + std::to_string(r.top) + "," + std::to_string(r.right) +
         "," + std::to_string(r.bottom);
}

std::string ClassOf(const Window* w) {
  return w->cls ? w->cls->name : std::string();
}

bool Is(const std::string& a, const char* b) {
  return strcasecmp(a.c_str(), b) == 0;
}

// The selection as the class keeps it; empty for classes without one.
std::string Selection(HWND h, const std::string& cls, std::string* sel_text) {
  if (Is(cls, WC_LISTBOX)) {
    LRESULT i = SendMessage(h, LB_GETCURSEL, 0, 0);
    if (i >= 0) {
      std::string t(size_t(std::max<LRESULT>(0, SendMessage(h, LB_GETTEXTLEN, WPARAM(i), 0))),
                    '\0');
      SendMessage(h, LB_GETTEXT, WPARAM(i), reinterpret_cast<LPARAM>(t.data()));
      *sel_text = t.c_str();
    }
    return std::to_string(i);
  }
  if (Is(cls, WC_COMBOBOX)) {
    LRESULT i = SendMessage(h, CB_GETCURSEL, 0, 0);
    if (i >= 0) {
      std::string t(size_t(std::max<LRESULT>(0, SendMessage(h, CB_GETLBTEXTLEN, WPARAM(i), 0))) + 1,
                    '\0');
      SendMessage(h, CB_GETLBTEXT, WPARAM(i), reinterpret_cast<LPARAM>(t.data()));
      *sel_text = t.c_str();
    }
    return std::to_string(i) + (SendMessage(h, CB_GETDROPPEDSTATE, 0, 0) ? ",dropped" : "");
  }
  if (Is(cls, WC_EDIT)) {
    DWORD a = 0, b = 0;
    SendMessage(h, EM_GETSEL, reinterpret_cast<WPARAM>(&a), reinterpret_cast<LPARAM>(&b));
    return std::to_string(a) + "," + std::to_string(b);
  }
  if (Is(cls, WC_TREEVIEW)) {
    // The caret item: 1 and its label, or -1 when nothing is selected.
    auto item = reinterpret_cast<HTREEITEM>(SendMessage(h, TVM_GETNEXTITEM, TVGN_CARET, 0));
    if (!item) return "-1";
    *sel_text = TreeItemText(h, item);
    return "1";
  }
  if (Is(cls, WC_TABCONTROL)) return std::to_string(SendMessage(h, TCM_GETCURSEL, 0, 0));
  if (Is(cls, WC_BUTTON)) return std::to_string(SendMessage(h, BM_GETCHECK, 0, 0));
  if (Is(cls, TRACKBAR_CLASS)) return std::to_string(SendMessage(h, TBM_GETPOS, 0, 0));
  if (Is(cls, PROGRESS_CLASS)) return std::to_string(SendMessage(h, PBM_GETPOS, 0, 0));
  return {};
}

// The control's windowless parts, when it has any, as windows under it.
void DumpItems(FILE* f, HWND h, const std::string& cls, int depth) {
  static const UINT ask = RegisterWindowMessage(kDumpItemsMessage);
  std::vector<DumpItem> items;
  if (!SendMessage(h, ask, 0, reinterpret_cast<LPARAM>(&items))) return;
  for (const DumpItem& item : items) {
    POINT a{item.rect.left, item.rect.top}, b{item.rect.right, item.rect.bottom};
    ClientToScreen(h, &a);
    ClientToScreen(h, &b);
    std::fprintf(f,
                 "window\thwnd=0\tparent=%#lx\tdepth=%d\tid=%ld\tclass=%s.item\ttext=%s\trect=%s"
                 "\tvisible=1\tenabled=%d\tfocus=0\tstyle=0\tsel=%d\tseltext=\tpainted=\n",
                 static_cast<unsigned long>(reinterpret_cast<uintptr_t>(h)), depth + 1, item.id,
                 Escape(cls).c_str(), Escape(item.text).c_str(),
                 Rect(RECT{a.x, a.y, b.x, b.y}).c_str(), item.enabled ? 1 : 0,
                 item.selected ? 1 : 0);
  }
}

void DumpWindow(FILE* f, const std::shared_ptr<Window>& w, int depth, HWND focus) {
  if (!w || w->destroyed) return;
  HWND h = w->handle;
  RECT r{};
  GetWindowRect(h, &r);
  const std::string cls = ClassOf(w.get());
  std::string sel, sel_text;
  if (w->queue.get() == CurrentQueuePtr().get()) sel = Selection(h, cls, &sel_text);
  // The top-level window's surface lies at its screen position.
  POINT top_origin{0, 0};
  if (auto root = Find(RootOf(h))) top_origin = {root->rect.left, root->rect.top};
  std::fprintf(f, "window\thwnd=%#lx\tparent=%#lx\tdepth=%d\tid=%ld\tclass=%s\ttext=%s\trect=%s",
               static_cast<unsigned long>(reinterpret_cast<uintptr_t>(h)),
               static_cast<unsigned long>(reinterpret_cast<uintptr_t>(w->parent)), depth,
               static_cast<long>(w->ctrl_id), Escape(cls).c_str(), Escape(w->text).c_str(),
               Rect(r).c_str());
  std::fprintf(f, "\tvisible=%d\tenabled=%d\tfocus=%d\tstyle=%#lx", IsShown(w.get()) ? 1 : 0,
               (w->style & WS_DISABLED) ? 0 : 1, h == focus ? 1 : 0,
               static_cast<unsigned long>(w->style));
  if (!sel.empty()) std::fprintf(f, "\tsel=%s\tseltext=%s", sel.c_str(), Escape(sel_text).c_str());
  std::string texts;
  for (const PaintedText& t : w->painted) {
    RECT s = t.rect;
    s.left += top_origin.x, s.right += top_origin.x;
    s.top += top_origin.y, s.bottom += top_origin.y;
    if (!texts.empty()) texts += '|';
    texts += Escape(t.text) + "@" + Rect(s);
  }
  std::fprintf(f, "\tpainted=%s\n", texts.c_str());
  if (w->queue.get() == CurrentQueuePtr().get() && IsShown(w.get())) DumpItems(f, h, cls, depth);
  std::vector<HWND> kids;
  {
    std::lock_guard lock(G().m);
    kids = w->children;
  }
  for (HWND k : kids) DumpWindow(f, Find(k), depth + 1, focus);
}

}  // namespace

void ArmTreeDump() {
  static std::once_flag once;
  std::call_once(once, [] {
    const char* path = std::getenv("TRANSVUE_WINDOW_DUMP");
    if (!path || !*path || pipe2(g_pipe, O_CLOEXEC) != 0) return;
    g_path = path;
    std::thread(Watch).detach();
    struct sigaction sa {};
    sa.sa_handler = OnSignal;
    sigemptyset(&sa.sa_mask);
    sa.sa_flags = SA_RESTART;
    sigaction(SIGUSR1, &sa, nullptr);
  });
}

void WriteTreeDumpIfAsked(bool idle) {
  if (!g_asked || g_writer.load() != CurrentQueuePtr().get()) return;
  // A thread that never runs out of work (a timer due again before its handler is done)
  // still answers, a little later.
  if (!idle &&
      std::chrono::duration_cast<std::chrono::milliseconds>(Clock::now().time_since_epoch())
                  .count() -
              g_asked_at <
          250)
    return;
  g_asked = false;
  const std::string part = g_path + ".part";
  FILE* f = std::fopen(part.c_str(), "w");
  if (!f) return;
  std::vector<HWND> tops;
  {
    std::lock_guard lock(G().m);
    tops = G().tops;
  }
  const HWND focus = CurrentQueue().focus;
  int sx = 0, sy = 0;
  x11::ScreenSize(&sx, &sy);
  std::fprintf(f, "screen\t%d\t%d\n", sx, sy);
  for (HWND t : tops) DumpWindow(f, Find(t), 0, focus);
  std::fprintf(f, "end\n");
  std::fclose(f);
  // Whole or not at all for the reader.
  std::rename(part.c_str(), g_path.c_str());
}

}  // namespace win::detail
