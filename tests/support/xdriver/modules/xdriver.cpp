#include "tv3test/xdriver.h"

#include <X11/XKBlib.h>
#include <X11/Xlib.h>
#include <X11/Xutil.h>
#include <X11/extensions/XTest.h>
#include <cairo.h>
#include <fcntl.h>
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cctype>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <thread>

namespace tv3test {

namespace fs = std::filesystem;

namespace {

std::string Unescape(std::string_view s) {
  std::string out;
  for (size_t i = 0; i < s.size(); ++i) {
    if (s[i] != '\\' || i + 1 == s.size()) {
      out += s[i];
      continue;
    }
    const char c = s[++i];
    out += c == 't' ? '\t' : c == 'n' ? '\n' : c == 'r' ? '\r' : c;
  }
  return out;
}

// Splits at sep where it is not escaped.
std::vector<std::string> Split(std::string_view s, char sep) {
  std::vector<std::string> parts(1);
  for (size_t i = 0; i < s.size(); ++i) {
    if (s[i] == '\\' && i + 1 < s.size()) {
      parts.back() += s[i];
      parts.back() += s[++i];
    } else if (s[i] == sep) {
      parts.emplace_back();
    } else {
      parts.back() += s[i];
    }
  }
  return parts;
}

ScreenRect ParseRect(const std::string& s) {
  ScreenRect r;
  std::sscanf(s.c_str(), "%d,%d,%d,%d", &r.left, &r.top, &r.right, &r.bottom);
  return r;
}

std::string ReadAll(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  std::stringstream ss;
  ss << in.rdbuf();
  return ss.str();
}

}  // namespace

const PaintedText* DumpedWindow::Painted(const std::string& t, bool part) const {
  for (const PaintedText& p : painted)
    if (part ? p.text.find(t) != std::string::npos : p.text == t) return &p;
  return nullptr;
}

std::string DumpedWindow::Describe() const {
  std::ostringstream o;
  o << std::string(size_t(depth) * 2, ' ') << cls << " id=" << id << " \"" << text << "\" ["
    << rect.left << "," << rect.top << " " << rect.Width() << "x" << rect.Height() << "]"
    << (visible ? "" : " hidden") << (enabled ? "" : " disabled") << (focus ? " focus" : "");
  if (!sel.empty()) o << " sel=" << sel << " \"" << seltext << "\"";
  if (!painted.empty()) {
    o << " painted:";
    for (const PaintedText& p : painted) o << " \"" << p.text << "\"";
  }
  return o.str();
}

const DumpedWindow* WindowDump::Find(const std::function<bool(const DumpedWindow&)>& m) const {
  for (const DumpedWindow& w : windows)
    if (m(w)) return &w;
  return nullptr;
}

std::vector<const DumpedWindow*> WindowDump::All(
    const std::function<bool(const DumpedWindow&)>& m) const {
  std::vector<const DumpedWindow*> out;
  for (const DumpedWindow& w : windows)
    if (m(w)) out.push_back(&w);
  return out;
}

const DumpedWindow* WindowDump::Visible(long id, const std::string& cls) const {
  return Find([&](const DumpedWindow& w) {
    return w.visible && w.id == id && (cls.empty() || strcasecmp(cls.c_str(), w.cls.c_str()) == 0);
  });
}

const DumpedWindow* WindowDump::VisibleText(const std::string& text, const std::string& cls) const {
  return Find([&](const DumpedWindow& w) {
    return w.visible && w.text == text &&
           (cls.empty() || strcasecmp(cls.c_str(), w.cls.c_str()) == 0);
  });
}

const DumpedWindow* WindowDump::PaintedBy(const std::string& text, const PaintedText** where,
                                          bool part) const {
  const DumpedWindow* found = nullptr;
  for (const DumpedWindow& w : windows) {
    if (!w.visible) continue;
    if (const PaintedText* p = w.Painted(text, part)) {
      found = &w;
      if (where) *where = p;
    }
  }
  return found;
}

const DumpedWindow* WindowDump::Parent(const DumpedWindow& w) const {
  if (!w.parent) return nullptr;
  return Find([&w](const DumpedWindow& p) { return p.hwnd == w.parent; });
}

std::string WindowDump::Describe() const {
  std::string s;
  for (const DumpedWindow& w : windows) s += w.Describe() + "\n";
  return s;
}

bool ParseWindowDump(const std::string& text, WindowDump* out) {
  *out = {};
  std::istringstream in(text);
  std::string line;
  bool ended = false;
  while (std::getline(in, line)) {
    if (line == "end") {
      ended = true;
      break;
    }
    std::vector<std::string> fields = Split(line, '\t');
    if (fields[0] == "screen" && fields.size() >= 3) {
      out->screen_width = std::atoi(fields[1].c_str());
      out->screen_height = std::atoi(fields[2].c_str());
      continue;
    }
    if (fields[0] != "window") continue;
    DumpedWindow w;
    for (size_t i = 1; i < fields.size(); ++i) {
      const size_t eq = fields[i].find('=');
      if (eq == std::string::npos) continue;
      const std::string key = fields[i].substr(0, eq), value = fields[i].substr(eq + 1);
      if (key == "hwnd")
        w.hwnd = std::strtoul(value.c_str(), nullptr, 0);
      else if (key == "parent")
        w.parent = std::strtoul(value.c_str(), nullptr, 0);
      else if (key == "depth")
        w.depth = std::atoi(value.c_str());
      else if (key == "id")
        w.id = std::atol(value.c_str());
      else if (key == "class")
        w.cls = Unescape(value);
      else if (key == "text")
        w.text = Unescape(value);
      else if (key == "rect")
        w.rect = ParseRect(value);
      else if (key == "visible")
        w.visible = value == "1";
      else if (key == "enabled")
        w.enabled = value == "1";
      else if (key == "focus")
        w.focus = value == "1";
      else if (key == "style")
        w.style = std::strtoul(value.c_str(), nullptr, 0);
      else if (key == "sel")
        w.sel = value;
      else if (key == "seltext")
        w.seltext = Unescape(value);
      else if (key == "painted" && !value.empty())
        for (const std::string& item : Split(value, '|')) {
          const size_t at = item.rfind('@');
          if (at == std::string::npos) continue;
          w.painted.push_back({Unescape(item.substr(0, at)), ParseRect(item.substr(at + 1))});
        }
    }
    out->windows.push_back(std::move(w));
  }
  return ended;
}

struct ProgramUnderX::Connection {
  Display* dpy = nullptr;
  ~Connection() {
    if (dpy) XCloseDisplay(dpy);
  }
};

ProgramUnderX::ProgramUnderX(const std::vector<std::string>& argv,
                             const std::vector<std::string>& env, const std::string& cwd,
                             const std::string& screen)
    : server_(screen), x_(std::make_unique<Connection>()) {
  if (!server_.ok()) {
    why_ = "no X server could be started";
    return;
  }
  // A window the program closes between the driver listing it and asking about it is an error
  // of the request, which the asking call's result already tells; Xlib's own handler would end
  // the test.
  XSetErrorHandler([](Display*, XErrorEvent*) { return 0; });
  x_->dpy = XOpenDisplay(server_.display().c_str());
  int ev, er, major, minor;
  if (!x_->dpy || !XTestQueryExtension(x_->dpy, &ev, &er, &major, &minor)) {
    why_ = "the X server has no XTest";
    return;
  }
  dump_path_ = dir_.File("windows.txt");
  err_path_ = dir_.File("stderr.txt");
  std::vector<std::string> full = env;
  full.push_back("DISPLAY=" + server_.display());
  full.push_back("TRANSVUE_WINDOW_DUMP=" + dump_path_);
  posix_spawn_file_actions_t fa;
  posix_spawn_file_actions_init(&fa);
  posix_spawn_file_actions_addopen(&fa, 0, "/dev/null", O_RDONLY, 0);
  posix_spawn_file_actions_addopen(&fa, 1, "/dev/null", O_WRONLY, 0);
  posix_spawn_file_actions_addopen(&fa, 2, err_path_.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
  posix_spawn_file_actions_addchdir_np(&fa, cwd.c_str());
  std::vector<char*> args, envp;
  for (const auto& a : argv) args.push_back(const_cast<char*>(a.c_str()));
  args.push_back(nullptr);
  for (const auto& e : full) envp.push_back(const_cast<char*>(e.c_str()));
  envp.push_back(nullptr);
  if (posix_spawn(&pid_, argv[0].c_str(), &fa, nullptr, args.data(), envp.data()) != 0) {
    pid_ = -1;
    why_ = "cannot start " + argv[0];
  }
  posix_spawn_file_actions_destroy(&fa);
  ok_ = pid_ > 0;
}

ProgramUnderX::~ProgramUnderX() {
  if (pid_ > 0) Stop(std::chrono::milliseconds(1000));
}

bool ProgramUnderX::Running() {
  if (pid_ <= 0) return false;
  int st = 0;
  if (waitpid(pid_, &st, WNOHANG) == pid_) {
    pid_ = -1;
    return false;
  }
  return true;
}

int ProgramUnderX::Wait(std::chrono::milliseconds limit) {
  const auto end = std::chrono::steady_clock::now() + limit;
  while (pid_ > 0) {
    int st = 0;
    const pid_t r = waitpid(pid_, &st, WNOHANG);
    if (r == pid_) {
      pid_ = -1;
      return WIFEXITED(st) ? WEXITSTATUS(st) : 128 + WTERMSIG(st);
    }
    if (std::chrono::steady_clock::now() > end) return -1;
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }
  return -1;
}

int ProgramUnderX::Stop(std::chrono::milliseconds limit) {
  if (pid_ <= 0) return -1;
  kill(pid_, SIGTERM);
  int rc = Wait(limit);
  if (rc < 0 && pid_ > 0) {
    kill(pid_, SIGKILL);
    rc = Wait(std::chrono::milliseconds(5000));
  }
  return rc;
}

std::string ProgramUnderX::Errors() const {
  return ReadAll(err_path_);
}

void ProgramUnderX::Sync() {
  XSync(x_->dpy, False);
}

void ProgramUnderX::AwaitStartUp() {
  if (started_up_) return;
  started_up_ = true;
  // A person waits for the start-up picture to go before working the window: it stands
  // topmost over the frame for about a second after the frame is made (longer on a busy
  // machine), and what is pressed or dropped where it stands is its own.
  const auto end = std::chrono::steady_clock::now() + std::chrono::seconds(30);
  for (;;) {
    const WindowDump d = Dump();
    if (d.windows.empty() ||
        !d.Find([](const DumpedWindow& w) { return w.visible && w.cls == "Transvue3Splash"; }))
      return;
    if (std::chrono::steady_clock::now() > end || !Running()) return;
    std::this_thread::sleep_for(std::chrono::milliseconds(50));
  }
}

void ProgramUnderX::Move(int x, int y) {
  if (!x_->dpy) return;
  AwaitStartUp();
  XTestFakeMotionEvent(x_->dpy, DefaultScreen(x_->dpy), x, y, CurrentTime);
  Sync();
}

void ProgramUnderX::Press(int button) {
  if (!x_->dpy) return;
  AwaitStartUp();
  XTestFakeButtonEvent(x_->dpy, unsigned(button), True, CurrentTime);
  Sync();
}

void ProgramUnderX::Release(int button) {
  if (!x_->dpy) return;
  AwaitStartUp();
  XTestFakeButtonEvent(x_->dpy, unsigned(button), False, CurrentTime);
  Sync();
}

void ProgramUnderX::Click(int x, int y, int button) {
  Move(x, y);
  Press(button);
  Release(button);
}

void ProgramUnderX::DoubleClick(int x, int y) {
  Click(x, y);
  Press(1);
  Release(1);
}

void ProgramUnderX::Drag(int x0, int y0, int x1, int y1) {
  Move(x0, y0);
  Press(1);
  Move((x0 + x1) / 2, (y0 + y1) / 2);
  Move(x1, y1);
  Release(1);
}

void ProgramUnderX::Key(const std::string& combo) {
  if (!x_->dpy) return;
  AwaitStartUp();
  std::vector<std::string> parts = Split(combo, '+');
  std::vector<KeyCode> held;
  for (size_t i = 0; i + 1 < parts.size(); ++i) {
    std::string m = parts[i];
    for (char& c : m) c = char(std::tolower(static_cast<unsigned char>(c)));
    const char* name = m == "ctrl" ? "Control_L" : m == "shift" ? "Shift_L" : "Alt_L";
    held.push_back(XKeysymToKeycode(x_->dpy, XStringToKeysym(name)));
  }
  KeySym ks = XStringToKeysym(parts.back().c_str());
  if (ks == NoSymbol && parts.back().size() == 1)
    ks = KeySym(static_cast<unsigned char>(parts.back()[0]));
  const KeyCode kc = XKeysymToKeycode(x_->dpy, ks);
  // An upper-case letter or a shifted sign needs the shift key.
  if (kc && XkbKeycodeToKeysym(x_->dpy, kc, 0, 0) != ks &&
      XkbKeycodeToKeysym(x_->dpy, kc, 0, 1) == ks)
    held.push_back(XKeysymToKeycode(x_->dpy, XStringToKeysym("Shift_L")));
  for (KeyCode k : held) XTestFakeKeyEvent(x_->dpy, k, True, CurrentTime);
  if (kc) {
    XTestFakeKeyEvent(x_->dpy, kc, True, CurrentTime);
    XTestFakeKeyEvent(x_->dpy, kc, False, CurrentTime);
  }
  for (auto it = held.rbegin(); it != held.rend(); ++it)
    XTestFakeKeyEvent(x_->dpy, *it, False, CurrentTime);
  Sync();
}

void ProgramUnderX::Type(const std::string& text) {
  for (char c : text) {
    if (c == ' ')
      Key("space");
    else if (c == '\n')
      Key("Return");
    else
      Key(std::string(1, c));
  }
}

bool ProgramUnderX::Resize(const std::string& title, int width, int height) {
  if (!x_->dpy || width <= 0 || height <= 0) return false;
  AwaitStartUp();
  ::Window root, parent, *kids = nullptr;
  unsigned n = 0;
  bool done = false;
  if (XQueryTree(x_->dpy, DefaultRootWindow(x_->dpy), &root, &parent, &kids, &n)) {
    for (unsigned i = 0; i < n && !done; ++i) {
      XWindowAttributes a;
      char* name = nullptr;
      if (!XGetWindowAttributes(x_->dpy, kids[i], &a) || a.map_state != IsViewable) continue;
      if (XFetchName(x_->dpy, kids[i], &name) && name) {
        if (title == name) {
          XResizeWindow(x_->dpy, kids[i], unsigned(width), unsigned(height));
          done = true;
        }
        XFree(name);
      }
    }
    if (kids) XFree(kids);
  }
  Sync();
  return done;
}

bool ProgramUnderX::Shows() {
  if (!x_->dpy) return false;
  ::Window root, parent, *kids = nullptr;
  unsigned n = 0;
  bool any = false;
  if (XQueryTree(x_->dpy, DefaultRootWindow(x_->dpy), &root, &parent, &kids, &n)) {
    for (unsigned i = 0; i < n && !any; ++i) {
      XWindowAttributes a;
      any = XGetWindowAttributes(x_->dpy, kids[i], &a) && a.map_state == IsViewable;
    }
    if (kids) XFree(kids);
  }
  return any;
}

WindowDump ProgramUnderX::Dump(std::chrono::milliseconds limit) {
  WindowDump d;
  if (pid_ <= 0) return d;
  const auto end = std::chrono::steady_clock::now() + limit;
  // The program answers the signal once it shows a window; before, the signal would end it.
  while (!shown_) {
    shown_ = Shows();
    if (shown_ || !Running() || std::chrono::steady_clock::now() > end) break;
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
  }
  if (!shown_) return d;
  Sync();
  std::error_code ec;
  fs::remove(dump_path_, ec);
  kill(pid_, SIGUSR1);
  while (std::chrono::steady_clock::now() < end) {
    if (fs::exists(dump_path_) && ParseWindowDump(ReadAll(dump_path_), &d)) return d;
    if (!Running()) break;
    std::this_thread::sleep_for(std::chrono::milliseconds(5));
  }
  return WindowDump{};
}

WindowDump ProgramUnderX::WaitFor(const std::function<bool(const WindowDump&)>& match,
                                  std::chrono::milliseconds limit) {
  const auto end = std::chrono::steady_clock::now() + limit;
  WindowDump d;
  for (;;) {
    d = Dump();
    if (match(d) || std::chrono::steady_clock::now() > end || !Running()) return d;
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
  }
}

bool ProgramUnderX::Snapshot(const std::string& png_path) {
  if (!x_->dpy) return false;
  Display* dpy = x_->dpy;
  const int scr = DefaultScreen(dpy);
  const int cx = DisplayWidth(dpy, scr), cy = DisplayHeight(dpy, scr);
  XImage* img =
      XGetImage(dpy, RootWindow(dpy, scr), 0, 0, unsigned(cx), unsigned(cy), AllPlanes, ZPixmap);
  if (!img) return false;
  cairo_surface_t* s = cairo_image_surface_create(CAIRO_FORMAT_RGB24, cx, cy);
  unsigned char* data = cairo_image_surface_get_data(s);
  const int stride = cairo_image_surface_get_stride(s);
  for (int y = 0; y < cy; ++y)
    for (int x = 0; x < cx; ++x)
      reinterpret_cast<uint32_t*>(data + size_t(y) * size_t(stride))[x] =
          uint32_t(XGetPixel(img, x, y)) & 0xFFFFFF;
  XDestroyImage(img);
  cairo_surface_mark_dirty(s);
  const bool ok = cairo_surface_write_to_png(s, png_path.c_str()) == CAIRO_STATUS_SUCCESS;
  cairo_surface_destroy(s);
  return ok;
}

}  // namespace tv3test
