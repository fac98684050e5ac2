// The program on a desktop as a person uses it: the real Transvue3 on its own X server, driven
// only through that server. Files are dragged in by a small XDND source of the test's own, the
// file chooser is worked with XTest keys, and what the program did is read from its window
// tree and from the project it saves.
#include <gtest/gtest.h>

#include <algorithm>
#include <cctype>
#include <chrono>
#include <csignal>
#include <cstdio>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <functional>
#include <thread>

#include "e2e_support.h"
#include "tv3test/support.h"
#include "tv3test/xdriver.h"
#include "win/backend.h"

// Last: its macros ("None", "Bool", "Status") would change the names of what comes before.
// clang-format off
#include <X11/Xlib.h>
#include <X11/XKBlib.h>
#include <X11/Xatom.h>
#include <X11/Xutil.h>
#include <X11/extensions/XTest.h>
#include <X11/keysym.h>
// clang-format on

namespace {

namespace fs = std::filesystem;
using Clock = std::chrono::steady_clock;

// Polls until the condition holds or the time is up.
bool WaitFor(const std::function<bool()>& done, int ms = 15000) {
  const auto end = Clock::now() + std::chrono::milliseconds(ms);
  while (Clock::now() < end) {
    if (done()) return true;
    std::this_thread::sleep_for(std::chrono::milliseconds(50));
  }
  return done();
}

// The test's own connection to the server: windows found by title, XTest input, and a drag
// source speaking XDND.
class Desk {
 public:
  // A window that goes between being listed and being asked about fails that request alone
  // (its call's result says so); Xlib's own handler would end the test.
  explicit Desk(const std::string& display) {
    XSetErrorHandler([](Display*, XErrorEvent*) { return 0; });
    dpy_ = XOpenDisplay(display.c_str());
  }
  ~Desk() {
    if (dpy_) XCloseDisplay(dpy_);
  }
  bool ok() const { return dpy_ != nullptr; }
  Display* dpy() const { return dpy_; }

  // A mapped top-level window whose title contains the text (0 when none).
  Window Find(const std::string& title, Window except = 0) {
    Window root = DefaultRootWindow(dpy_), parent, *kids = nullptr;
    unsigned n = 0;
    Window found = 0;
    if (!XQueryTree(dpy_, root, &root, &parent, &kids, &n)) return 0;
    for (unsigned i = n; i-- > 0 && !found;) {
      XWindowAttributes a;
      if (kids[i] == except || !XGetWindowAttributes(dpy_, kids[i], &a) ||
          a.map_state != IsViewable)
        continue;
      if (Title(kids[i]).find(title) != std::string::npos) found = kids[i];
    }
    if (kids) XFree(kids);
    return found;
  }
  std::string Title(Window w) {
    XTextProperty p;
    std::string out;
    if (XGetWMName(dpy_, w, &p) && p.value) {
      out.assign(reinterpret_cast<char*>(p.value), p.nitems);
      XFree(p.value);
    }
    return out;
  }
  // The window's top-left corner on the screen and its size.
  bool Place(Window w, int* x, int* y, int* cx = nullptr, int* cy = nullptr) {
    XWindowAttributes a;
    Window child;
    if (!XGetWindowAttributes(dpy_, w, &a)) return false;
    XTranslateCoordinates(dpy_, w, DefaultRootWindow(dpy_), 0, 0, x, y, &child);
    if (cx) *cx = a.width;
    if (cy) *cy = a.height;
    return true;
  }

  void Focus(Window w) {
    XSetInputFocus(dpy_, w, RevertToPointerRoot, CurrentTime);
    XSync(dpy_, False);
  }
  void Click(int x, int y) {
    XTestFakeMotionEvent(dpy_, -1, x, y, CurrentTime);
    XTestFakeButtonEvent(dpy_, 1, True, CurrentTime);
    XTestFakeButtonEvent(dpy_, 1, False, CurrentTime);
    XSync(dpy_, False);
  }
  void Move(int x, int y) {
    XTestFakeMotionEvent(dpy_, -1, x, y, CurrentTime);
    XSync(dpy_, False);
  }
  // A key with modifiers held (keysym names: "Control_L", "Return", "l").
  void Key(KeySym ks, std::initializer_list<KeySym> held = {}) {
    for (KeySym h : held) XTestFakeKeyEvent(dpy_, XKeysymToKeycode(dpy_, h), True, CurrentTime);
    const KeyCode code = XKeysymToKeycode(dpy_, ks);
    // A character on the shifted level is typed with Shift.
    const bool shift = XkbKeycodeToKeysym(dpy_, code, 0, 0) != ks;
    if (shift) XTestFakeKeyEvent(dpy_, XKeysymToKeycode(dpy_, XK_Shift_L), True, CurrentTime);
    XTestFakeKeyEvent(dpy_, code, True, CurrentTime);
    XTestFakeKeyEvent(dpy_, code, False, CurrentTime);
    if (shift) XTestFakeKeyEvent(dpy_, XKeysymToKeycode(dpy_, XK_Shift_L), False, CurrentTime);
    for (auto it = held.end(); it != held.begin();) {
      --it;
      XTestFakeKeyEvent(dpy_, XKeysymToKeycode(dpy_, *it), False, CurrentTime);
    }
    XSync(dpy_, False);
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
  }
  void Type(const std::string& text) {
    for (unsigned char c : text) {
      KeySym ks = c == '/'   ? XK_slash
                  : c == '.' ? XK_period
                  : c == '-' ? XK_minus
                  : c == '_' ? XK_underscore
                  : c == ' ' ? XK_space
                             : KeySym(c);
      Key(ks);
    }
  }

  // The window's pixels as the screen shows them (menus and popups over it too), cut to the
  // screen; null when it is gone.
  XImage* Image(Window w, int* cx, int* cy) {
    int x = 0, y = 0;
    if (!Place(w, &x, &y, cx, cy)) return nullptr;
    const int sx = DisplayWidth(dpy_, 0), sy = DisplayHeight(dpy_, 0);
    x = std::clamp(x, 0, sx - 1);
    y = std::clamp(y, 0, sy - 1);
    *cx = std::min(*cx, sx - x);
    *cy = std::min(*cy, sy - y);
    if (*cx <= 0 || *cy <= 0) return nullptr;
    return XGetImage(dpy_, DefaultRootWindow(dpy_), x, y, unsigned(*cx), unsigned(*cy), AllPlanes,
                     ZPixmap);
  }
  std::vector<char> Grab(Window w) {
    int cx = 0, cy = 0;
    XImage* img = Image(w, &cx, &cy);
    if (!img) return {};
    std::vector<char> out(img->data, img->data + size_t(img->bytes_per_line) * size_t(cy));
    XDestroyImage(img);
    return out;
  }

  // Waits until the window's drawing has settled: the same pixels over several grabs in a
  // row, so the program has worked through the keys given so far. With before set, the
  // pixels must first differ from it, so a program that has not yet begun on the keys does
  // not pass for one that is done. False when that does not happen by the deadline.
  bool Settle(Window w, Clock::time_point deadline, const std::vector<char>* before = nullptr) {
    constexpr int kSameGrabs = 6;
    std::vector<char> last = Grab(w);
    bool changed = !before;
    int same = 0;
    while (Clock::now() < deadline) {
      std::this_thread::sleep_for(std::chrono::milliseconds(100));
      std::vector<char> now = Grab(w);
      if (now.empty()) return false;
      if (!changed) changed = now != *before;
      same = now == last ? same + 1 : 0;
      last = std::move(now);
      if (changed && same >= kSameGrabs - 1) return true;
    }
    return false;
  }

  // Rows of the window in the theme's selection colour (a strong blue), counted among rows
  // top..bottom: those with a stretch of it wider than a focus ring's side. The column x (when
  // not negative) counts pixels on that column only.
  int SelectedRows(Window w, int top, int bottom, int x = -1) {
    int cx = 0, cy = 0;
    XImage* img = Image(w, &cx, &cy);
    if (!img || x >= cx) {
      if (img) XDestroyImage(img);
      return -1;
    }
    const auto blue = [&](int px, int py) {
      const unsigned long p = XGetPixel(img, px, py);
      const int r = int(p >> 16 & 0xFF), g = int(p >> 8 & 0xFF), b = int(p & 0xFF);
      return b >= 0xB0 && b > r + 0x50 && b > g + 0x20;
    };
    int rows = 0;
    for (int y = std::max(top, 0); y < std::min(bottom, cy); ++y) {
      int run = 0;
      bool wide = false;
      for (int px = x < 0 ? 0 : x; px < (x < 0 ? cx : x + 1) && !wide; ++px) {
        run = blue(px, y) ? run + 1 : 0;
        wide = run >= (x < 0 ? 40 : 1);
      }
      rows += wide;
    }
    XDestroyImage(img);
    return rows;
  }

  // Waits until the text field near the window's top has taken every key typed into it:
  // Shift+Home, given after them, shows the whole text selected only once they are done; End
  // then clears that again.
  bool TypedIn(Window w, Clock::time_point deadline) {
    constexpr int kBand = 50, kTextRows = 10;
    Key(XK_Home, {XK_Shift_L});
    if (!WaitFor([&] { return SelectedRows(w, 0, kBand) >= kTextRows; }, Remaining(deadline)))
      return false;
    Key(XK_End);
    return WaitFor([&] { return SelectedRows(w, 0, kBand) < kTextRows; }, Remaining(deadline));
  }

  static int Remaining(Clock::time_point deadline) {
    return int(std::max<long>(
        0, std::chrono::duration_cast<std::chrono::milliseconds>(deadline - Clock::now()).count()));
  }

  // Closes the chooser with Escape, as a person gives up on it; whether it went.
  bool Cancel(const std::string& title, Window frame) {
    for (int i = 0; i < 5; ++i) {
      const Window w = Find(title, frame);
      if (!w) return true;
      Focus(w);
      Key(XK_Escape);
      if (WaitFor([&] { return Find(title, frame) == 0; }, 2000)) return true;
    }
    return Find(title, frame) == 0;
  }

  // The whole screen as a PNG in the build's snapshot folder, for a person to look at.
  void Shot(const std::string& name) {
    const int cx = DisplayWidth(dpy_, 0), cy = DisplayHeight(dpy_, 0);
    XImage* img = XGetImage(dpy_, DefaultRootWindow(dpy_), 0, 0, unsigned(cx), unsigned(cy),
                            AllPlanes, ZPixmap);
    if (!img) return;
    win::Snapshot snap;
    snap.width = cx;
    snap.height = cy;
    snap.pixels.resize(size_t(cx) * size_t(cy));
    for (int y = 0; y < cy; ++y)
      for (int x = 0; x < cx; ++x)
        snap.pixels[size_t(y) * size_t(cx) + size_t(x)] = uint32_t(XGetPixel(img, x, y)) & 0xFFFFFF;
    XDestroyImage(img);
    const std::string folder = std::string(E2E_BUILD_DIR) + "/e2e-snapshots";
    fs::create_directories(folder);
    snap.SavePng(folder + "/desktop-" + name + ".png");
  }

  // Drags the paths as a URI list onto the window at a screen point and drops them. Returns
  // whether the target accepted the drop and said it took the files.
  // With piece set, a list longer than it is sent in pieces of that size (INCR), as a source
  // does when the list is longer than the server takes in one request.
  // With stall_after set, the source stops answering after that many pieces, as a source
  // that hangs does.
  bool DragFiles(Window target, int x, int y, const std::string& uri_list, std::string* why,
                 size_t piece = 0, int stall_after = -1) {
    auto atom = [this](const char* n) { return XInternAtom(dpy_, n, False); };
    const Atom aware = atom("XdndAware"), enter = atom("XdndEnter"), pos = atom("XdndPosition"),
               status = atom("XdndStatus"), drop = atom("XdndDrop"),
               finished = atom("XdndFinished"), selection = atom("XdndSelection"),
               copy = atom("XdndActionCopy"), uri = atom("text/uri-list");
    Atom type;
    int format;
    unsigned long count, rest;
    unsigned char* data = nullptr;
    long version = 0;
    if (XGetWindowProperty(dpy_, target, aware, 0, 1, False, XA_ATOM, &type, &format, &count, &rest,
                           &data) == Success &&
        data && count == 1)
      version = *reinterpret_cast<long*>(data);
    if (data) XFree(data);
    if (version < 5) {
      *why = "the window does not take part in XDND version 5 (XdndAware " +
             std::to_string(version) + ")";
      return false;
    }
    Window source = XCreateSimpleWindow(dpy_, DefaultRootWindow(dpy_), 0, 0, 1, 1, 0, 0, 0);
    XSetSelectionOwner(dpy_, selection, source, CurrentTime);
    auto send = [&](Atom what, long l1, long l2, long l3, long l4) {
      XEvent e{};
      e.xclient.type = ClientMessage;
      e.xclient.window = target;
      e.xclient.message_type = what;
      e.xclient.format = 32;
      e.xclient.data.l[0] = long(source);
      e.xclient.data.l[1] = l1;
      e.xclient.data.l[2] = l2;
      e.xclient.data.l[3] = l3;
      e.xclient.data.l[4] = l4;
      XSendEvent(dpy_, target, False, NoEventMask, &e);
      XFlush(dpy_);
    };
    const Atom incr = atom("INCR");
    struct {
      Window window;
      Atom property;
      size_t sent;
      bool on;
    } sending{0, 0, 0, false};
    pieces_sent_ = 0;
    // Waits for a message to the source, answering requests for the data meanwhile.
    auto await = [&](Atom what, XClientMessageEvent* got) {
      // A loaded machine can take its time over a list in many pieces.
      const auto end = Clock::now() + std::chrono::seconds(piece ? 30 : 10);
      while (Clock::now() < end) {
        while (XPending(dpy_)) {
          XEvent e;
          XNextEvent(dpy_, &e);
          if (e.type == ClientMessage && e.xclient.message_type == what) {
            *got = e.xclient;
            return true;
          }
          if (e.type == SelectionRequest) {
            const XSelectionRequestEvent& r = e.xselectionrequest;
            XEvent reply{};
            reply.xselection.type = SelectionNotify;
            reply.xselection.requestor = r.requestor;
            reply.xselection.selection = r.selection;
            reply.xselection.target = r.target;
            reply.xselection.time = r.time;
            reply.xselection.property = None;
            if (r.target == uri && r.property != None && piece && uri_list.size() > piece) {
              // In pieces: the property first holds the length; each time the requestor
              // deletes it, the next piece, and last an empty one.
              XSelectInput(dpy_, r.requestor, PropertyChangeMask);
              const long length = long(uri_list.size());
              XChangeProperty(dpy_, r.requestor, r.property, incr, 32, PropModeReplace,
                              reinterpret_cast<const unsigned char*>(&length), 1);
              sending = {r.requestor, r.property, 0, true};
              reply.xselection.property = r.property;
            } else if (r.target == uri && r.property != None) {
              XChangeProperty(dpy_, r.requestor, r.property, uri, 8, PropModeReplace,
                              reinterpret_cast<const unsigned char*>(uri_list.data()),
                              int(uri_list.size()));
              reply.xselection.property = r.property;
            }
            XSendEvent(dpy_, r.requestor, False, NoEventMask, &reply);
            XFlush(dpy_);
          }
          if (e.type == PropertyNotify && sending.on && e.xproperty.window == sending.window &&
              e.xproperty.atom == sending.property && e.xproperty.state == PropertyDelete &&
              pieces_sent_ != stall_after) {
            const size_t n = std::min(piece, uri_list.size() - sending.sent);
            XChangeProperty(dpy_, sending.window, sending.property, uri, 8, PropModeReplace,
                            reinterpret_cast<const unsigned char*>(uri_list.data() + sending.sent),
                            int(n));
            XFlush(dpy_);
            sending.sent += n;
            ++pieces_sent_;
            if (n == 0) sending.on = false;
          }
        }
        std::this_thread::sleep_for(std::chrono::milliseconds(10));
      }
      return false;
    };
    bool taken = false;
    XClientMessageEvent reply{};
    send(enter, 5L << 24, long(uri), 0, 0);
    send(pos, 0, (long(x) << 16) | long(y), CurrentTime, long(copy));
    if (!await(status, &reply)) {
      *why = "no XdndStatus came back";
    } else if (!(reply.data.l[1] & 1) || Atom(reply.data.l[4]) != copy) {
      *why = "the window refused the files at that point";
      send(atom("XdndLeave"), 0, 0, 0, 0);
    } else {
      send(drop, 0, CurrentTime, 0, 0);
      if (!await(finished, &reply))
        *why = "no XdndFinished came back";
      else if (!(reply.data.l[1] & 1))
        *why = "the drop was not taken";
      else
        taken = true;
    }
    XDestroyWindow(dpy_, source);
    XFlush(dpy_);
    return taken;
  }

  // The pieces the last drag sent in pieces, the empty last one with them.
  int pieces_sent() const { return pieces_sent_; }

 private:
  Display* dpy_;
  int pieces_sent_ = 0;
};

// A file URI as a file manager writes it: every byte but the unreserved ones escaped.
std::string FileUri(const std::string& path) {
  std::string out = "file://";
  for (unsigned char c : path) {
    if (std::isalnum(c) || std::strchr("/-._~", c)) {
      out += char(c);
    } else {
      char hex[4];
      std::snprintf(hex, sizeof hex, "%%%02X", c);
      out += hex;
    }
  }
  return out;
}

class DesktopE2E : public e2e::ProgramTest {
 protected:
  void SetUp() override {
    e2e::ProgramTest::SetUp();
    if (IsSkipped()) return;
#ifndef E2E_PROGRAM
    GTEST_SKIP() << "the program is not built";
#endif
    media_ = e2e::TsMp2At48k(2);
    ASSERT_FALSE(media_.empty());
    fs::create_directories(files_.File("clips"));
    // Names a URI must escape, and an order that sorting by name would change.
    first_ = files_.File("clips/second take 100%.ts");
    second_ = files_.File("clips/a_first.ts");
    fs::copy_file(media_, first_);
    fs::copy_file(media_, second_);
    std::vector<std::string> env = {
        "PATH=/usr/bin:/bin",    "HOME=" + home_.path(), "XDG_CONFIG_HOME=" + home_.File("config"),
        "TMPDIR=" + dir_.path(), "GTK_USE_PORTAL=0",     "NO_AT_BRIDGE=1"};
    // A steady caret and no animations: the chooser's pixels stand still once GTK is idle,
    // which is what the checks wait for between keys.
    fs::create_directories(home_.File("config/gtk-3.0"));
    std::ofstream(home_.File("config/gtk-3.0/settings.ini"))
        << "[Settings]\ngtk-cursor-blink=false\ngtk-enable-animations=false\n";
    for (const char* name : {"ASAN_OPTIONS", "UBSAN_OPTIONS", "LSAN_OPTIONS"})
      if (const char* v = getenv(name)) env.push_back(std::string(name) + "=" + v);
#ifdef E2E_PROGRAM
    // Started from the folder of the clips, as from a shell in it.
    program_ = std::make_unique<tv3test::ProgramUnderX>(std::vector<std::string>{E2E_PROGRAM}, env,
                                                        files_.File("clips"));
#endif
    if (!program_->ok()) GTEST_SKIP() << program_->why();
    desk_ = std::make_unique<Desk>(program_->display());
    ASSERT_TRUE(desk_->ok());
    // The source page is up once the engine has loaded: its list and its Add button show.
    const tv3test::WindowDump dump = program_->WaitFor(
        [](const tv3test::WindowDump& d) {
          const tv3test::DumpedWindow* add = d.VisibleText("Add");
          return d.Visible(kSourceList) && add && add->enabled;
        },
        std::chrono::milliseconds(30000));
    ASSERT_TRUE(dump.Visible(kSourceList)) << dump.Describe() << program_->Errors();
    // The desk's drops and clicks go where the start-up picture may still stand.
    program_->AwaitStartUp();
    ASSERT_TRUE(WaitFor([&] { return (frame_ = desk_->Find("Transvue 3")) != 0; }));
  }

  // The source list's rows as shown, top to bottom: the file names its paint drew.
  std::vector<std::string> ShownSources(const tv3test::WindowDump& d) {
    std::vector<std::pair<int, std::string>> rows;
    if (const tv3test::DumpedWindow* list = d.Visible(kSourceList))
      for (const std::string& path : {first_, second_})
        if (const tv3test::PaintedText* p = list->Painted(fs::path(path).filename().string(), true))
          rows.emplace_back(p->rect.top, fs::path(path).filename().string());
    std::sort(rows.begin(), rows.end());
    std::vector<std::string> names;
    for (auto& r : rows) names.push_back(r.second);
    return names;
  }

  // Saves the project through the File menu's "Save project as..." in the desktop's chooser,
  // typing the name as given; the saved project's text.
  std::string SaveAs(const std::string& typed, const std::string& expected_file) {
    // Each step waits for the chooser to show it has taken the keys before the next; a try
    // that goes wrong is cancelled and the chooser opened afresh, never typed into again.
    const auto deadline = Clock::now() + std::chrono::seconds(40);
    bool written = false;
    std::string tries;
    for (int attempt = 0; attempt < 3 && !written && Clock::now() < deadline; ++attempt) {
      if (!desk_->Cancel("Save", frame_)) {
        ADD_FAILURE() << "the save chooser of a failed try did not close\n" << tries;
        break;
      }
      desk_->Focus(frame_);
      desk_->Key(XK_f, {XK_Alt_L});
      desk_->Key(XK_a);
      Window chooser = 0;
      if (!WaitFor([&] { return (chooser = desk_->Find("Save", frame_)) != 0; })) {
        tries += "no save chooser opened\n";
        continue;
      }
      const auto step = [&] { return std::min(deadline, Clock::now() + std::chrono::seconds(20)); };
      if (!desk_->Settle(chooser, step())) {
        GaveUp(&tries, "save", "the chooser settling");
        continue;
      }
      int x = 0, y = 0, cx = 0, cy = 0;
      desk_->Place(chooser, &x, &y, &cx, &cy);
      desk_->Move(x + cx / 2, y + cy / 2);
      desk_->Focus(chooser);
      // The name field has the focus: select what it offers and type over it.
      desk_->Key(XK_a, {XK_Control_L});
      if (!desk_->Settle(chooser, step())) {
        GaveUp(&tries, "save", "the name selected");
        continue;
      }
      const std::vector<char> before = desk_->Grab(chooser);
      desk_->Type(typed);
      if (!desk_->TypedIn(chooser, step())) {
        GaveUp(&tries, "save", "the typed name");
        continue;
      }
      if (!desk_->Settle(chooser, step(), &before)) {
        GaveUp(&tries, "save", "the typed name settling");
        continue;
      }
      desk_->Shot("save-chooser");
      desk_->Key(XK_Return);
      written = WaitFor([&] { return fs::exists(expected_file); }, 5000);
      if (!written) GaveUp(&tries, "save", "the file written");
    }
    if (!written && !WaitFor([&] { return fs::exists(expected_file); }, 2000)) {
      ADD_FAILURE() << expected_file << " was not written\n" << tries;
      return {};
    }
    std::this_thread::sleep_for(std::chrono::milliseconds(300));
    return e2e::ReadText(expected_file);
  }

  // Notes where a try of the chooser gave up, with a snapshot of the screen then.
  bool GaveUp(std::string* tries, const std::string& chooser, const std::string& at) {
    const std::string shot = chooser + "-gave-up-" + std::to_string(++gave_up_);
    desk_->Shot(shot);
    *tries += "a try gave up waiting for " + at + " (snapshot desktop-" + shot + ".png)\n";
    return false;
  }

  // The deadline of the next wait of a try.
  using Step = std::function<Clock::time_point()>;
  // Opens the chooser with Add and has `pick` select files in it (false: the try gave up), then
  // takes them with Return; the list then shows the two clips. Each key waits for the chooser to
  // show it has taken the ones before; a try that goes wrong is cancelled and the chooser opened
  // afresh, never typed into again.
  void ChooseInAdd(
      const std::string& shot,
      const std::function<bool(Window, int cx, int cy, const Step&, std::string*)>& pick) {
    const tv3test::ScreenRect add = program_->Dump().VisibleText("Add")->rect;
    const auto deadline = Clock::now() + std::chrono::seconds(40);
    bool opened = false, closed = false;
    std::string tries;
    for (int attempt = 0; attempt < 3 && !closed && Clock::now() < deadline; ++attempt) {
      ASSERT_TRUE(desk_->Cancel("Open", frame_)) << "the chooser of a failed try did not close\n"
                                                 << tries;
      desk_->Click(add.CenterX(), add.CenterY());
      Window chooser = 0;
      if (!WaitFor([&] { return (chooser = desk_->Find("Open", frame_)) != 0; })) {
        tries += "no chooser opened\n";
        continue;
      }
      opened = true;
      const Step step = [&] { return std::min(deadline, Clock::now() + std::chrono::seconds(20)); };
      if (!desk_->Settle(chooser, step())) {
        GaveUp(&tries, "open", "the chooser settling");
        continue;
      }
      int x = 0, y = 0, cx = 0, cy = 0;
      desk_->Place(chooser, &x, &y, &cx, &cy);
      desk_->Move(x + cx / 2, y + cy / 2);
      desk_->Focus(chooser);
      if (!pick(chooser, cx, cy, step, &tries)) continue;
      if (!desk_->Settle(chooser, step())) {
        GaveUp(&tries, "open", "the selection settling");
        continue;
      }
      desk_->Shot(shot);
      desk_->Key(XK_Return);
      closed = WaitFor([&] { return desk_->Find("Open", frame_) == 0; }, 5000);
      if (!closed) GaveUp(&tries, "open", "the chooser closing");
    }
    ASSERT_TRUE(opened) << "no chooser opened for Add";
    ASSERT_TRUE(closed) << "the chooser stayed\n" << tries;
    // The sources load in the background; the list shows both once they have.
    const tv3test::WindowDump shown =
        program_->WaitFor([&](const tv3test::WindowDump& d) { return ShownSources(d).size() == 2; },
                          std::chrono::milliseconds(15000));
    EXPECT_EQ(ShownSources(shown).size(), 2u) << shown.Describe();
  }

  // Drags both files onto the list in one drop; the list shows them in that order.
  void DropBothOn(const tv3test::ScreenRect& list) {
    const std::string uris = FileUri(first_) + "\r\n" + FileUri(second_) + "\r\n";
    std::string why;
    ASSERT_TRUE(desk_->DragFiles(frame_, list.CenterX(), list.CenterY(), uris, &why)) << why;
    const std::vector<std::string> in_order = {fs::path(first_).filename().string(),
                                               fs::path(second_).filename().string()};
    const tv3test::WindowDump shown =
        program_->WaitFor([&](const tv3test::WindowDump& d) { return ShownSources(d) == in_order; },
                          std::chrono::milliseconds(15000));
    EXPECT_EQ(ShownSources(shown), in_order) << shown.Describe();
  }

  // Both sources are in the project, first_ before second_.
  void ExpectBothInOrder(const std::string& project) {
    // The project names its sources relative to its own folder.
    const size_t a = project.find("\"clips/" + fs::path(first_).filename().string() + "\""),
                 b = project.find("\"clips/" + fs::path(second_).filename().string() + "\"");
    ASSERT_NE(a, std::string::npos) << project;
    ASSERT_NE(b, std::string::npos) << project;
    EXPECT_LT(a, b) << project;
  }

  static constexpr long kSourceList = 1007;
  tv3test::TempDir home_, files_;
  std::unique_ptr<tv3test::ProgramUnderX> program_;
  std::unique_ptr<Desk> desk_;
  Window frame_ = 0;
  int gave_up_ = 0;
  std::string media_, first_, second_;
};

TEST_F(DesktopE2E, TwoFilesDroppedOnTheSourceListAreAddedInTheirOrder) {
  const tv3test::ScreenRect list = program_->Dump().Visible(kSourceList)->rect;
  desk_->Shot("before-drop");
  DropBothOn(list);
  if (HasFatalFailure()) return;
  desk_->Shot("after-drop");
  const std::string project = SaveAs(files_.File("proj1"), files_.File("proj1.TVP"));
  ExpectBothInOrder(project);
  EXPECT_FALSE(fs::exists(files_.File("proj1")));
}

// A list of many files is longer than a source puts in one property: it comes in pieces, and
// every file is added, in the list's order.
TEST_F(DesktopE2E, AListOfManyFilesSentInPiecesIsAddedWhole) {
  constexpr int kFiles = 24;
  std::vector<std::string> names;
  std::string uris;
  for (int i = 0; i < kFiles; ++i) {
    // Long names, so the list runs to several pieces; numbered backwards, so that an order
    // by name would differ from the list's.
    char name[160];
    std::snprintf(name, sizeof name,
                  "clips/take %02d of a long evening recording at the harbour with several "
                  "cameras and one sound desk.ts",
                  kFiles - i);
    const std::string path = files_.File(name);
    fs::create_hard_link(media_, path);
    names.push_back(fs::path(path).filename().string());
    uris += FileUri(path) + "\r\n";
  }
  constexpr size_t kPiece = 1024;
  ASSERT_GT(uris.size(), 3 * kPiece);
  const tv3test::ScreenRect list = program_->Dump().Visible(kSourceList)->rect;
  std::string why;
  ASSERT_TRUE(desk_->DragFiles(frame_, list.CenterX(), list.CenterY(), uris, &why, kPiece)) << why;
  EXPECT_GT(desk_->pieces_sent(), 3);
  const std::string count = "Sources: " + std::to_string(kFiles);
  const tv3test::WindowDump shown =
      program_->WaitFor([&](const tv3test::WindowDump& d) { return d.PaintedBy(count) != nullptr; },
                        std::chrono::milliseconds(30000));
  EXPECT_TRUE(shown.PaintedBy(count)) << shown.Describe();
  desk_->Shot("after-long-drop");
  // The job the program keeps on its way out holds every file, in the list's order.
  program_->Stop(std::chrono::seconds(10));
  const std::string kept =
      e2e::ReadText(home_.File(".local/state/transvue3/Transvue 3AutoSave.TVP"));
  size_t at = 0;
  for (const std::string& n : names) {
    const size_t found = kept.find(n, at);
    ASSERT_NE(found, std::string::npos) << n << "\n" << kept;
    at = found;
  }
}

// A source that stops sending its list half-way is given up after a wait, with the drop
// refused and nothing added; the next drag is taken as usual.
TEST_F(DesktopE2E, AListThatStopsComingIsGivenUpAndTheNextDropIsTaken) {
  std::string uris;
  while (uris.size() < 4096) uris += FileUri(first_) + "\r\n";
  const tv3test::ScreenRect list = program_->Dump().Visible(kSourceList)->rect;
  std::string why;
  const auto start = Clock::now();
  EXPECT_FALSE(
      desk_->DragFiles(frame_, list.CenterX(), list.CenterY(), uris, &why, 1024, /*stall=*/2));
  const auto waited = Clock::now() - start;
  EXPECT_EQ(why, "the drop was not taken");
  EXPECT_EQ(desk_->pieces_sent(), 2);
  EXPECT_LT(waited, std::chrono::seconds(20));
  EXPECT_TRUE(ShownSources(program_->Dump()).empty());
  DropBothOn(list);
}

TEST_F(DesktopE2E, ChooserOfAddSourceTakesEveryFileOfAFolder) {
  ChooseInAdd(
      "open-chooser", [&](Window chooser, int cx, int cy, const Step& step, std::string* tries) {
        desk_->Key(XK_l, {XK_Control_L});
        if (!desk_->Settle(chooser, step())) return GaveUp(tries, "open", "the location field");
        std::vector<char> before = desk_->Grab(chooser);
        desk_->Type(files_.File("clips") + "/");
        // The chooser completes what is typed as it comes; Return only once it has it all.
        if (!desk_->TypedIn(chooser, step())) return GaveUp(tries, "open", "the typed path");
        if (!desk_->Settle(chooser, step(), &before))
          return GaveUp(tries, "open", "the typed path settling");
        desk_->Key(XK_Return);
        // The folder has loaded once its first file shows selected, one row on a column of the
        // list; Ctrl+A then selects the second too.
        const int column = cx * 3 / 5;
        int one = 0;
        if (!WaitFor([&] { return (one = desk_->SelectedRows(chooser, 60, cy, column)) > 8; },
                     Desk::Remaining(step())))
          return GaveUp(tries, "open", "the folder loading");
        if (!desk_->Settle(chooser, step())) return GaveUp(tries, "open", "the folder settling");
        one = desk_->SelectedRows(chooser, 60, cy, column);
        desk_->Key(XK_a, {XK_Control_L});
        if (!WaitFor([&] { return desk_->SelectedRows(chooser, 60, cy, column) >= 2 * one - 2; },
                     Desk::Remaining(step())))
          return GaveUp(tries, "open", "every file selected");
        return true;
      });
  if (HasFatalFailure()) return;
  const std::string project = SaveAs(files_.File("proj2"), files_.File("proj2.TVP"));
  EXPECT_NE(project.find(fs::path(first_).filename().string()), std::string::npos) << project;
  EXPECT_NE(project.find(fs::path(second_).filename().string()), std::string::npos) << project;
}

// A window manager is told what the program's windows need: the main window's least size, so it
// is never made smaller than its layout, and the chooser's owner, so the chooser opens over the
// main window and stays above it. Neither was said.
TEST_F(DesktopE2E, TheWindowManagerIsToldTheLeastSizeAndTheChoosersOwner) {
  XSizeHints hints{};
  long supplied = 0;
  ASSERT_TRUE(XGetWMNormalHints(desk_->dpy(), frame_, &hints, &supplied));
  ASSERT_TRUE(hints.flags & PMinSize) << "no least size";
  EXPECT_EQ(hints.min_width, 780);
  EXPECT_EQ(hints.min_height, 580);
  const tv3test::ScreenRect add = program_->Dump().VisibleText("Add")->rect;
  desk_->Click(add.CenterX(), add.CenterY());
  Window chooser = 0;
  ASSERT_TRUE(WaitFor([&] { return (chooser = desk_->Find("Open", frame_)) != 0; }));
  Window owner = 0;
  EXPECT_TRUE(XGetTransientForHint(desk_->dpy(), chooser, &owner));
  EXPECT_EQ(owner, frame_) << "the chooser is not the main window's transient";
  EXPECT_TRUE(desk_->Cancel("Open", frame_));
}

// While the chooser is up, the main window under it takes no keys: the space bar given to it (as
// a person clicks it, and the desktop gives it the keyboard) no longer presses the Add button
// that opened the chooser, which opened a second one.
TEST_F(DesktopE2E, KeysOnTheMainWindowUnderTheChooserPressNothing) {
  const tv3test::ScreenRect add = program_->Dump().VisibleText("Add")->rect;
  desk_->Click(add.CenterX(), add.CenterY());
  Window chooser = 0;
  ASSERT_TRUE(WaitFor([&] { return (chooser = desk_->Find("Open", frame_)) != 0; }));
  desk_->Move(add.CenterX(), add.CenterY());
  desk_->Focus(frame_);
  desk_->Key(XK_space);
  desk_->Key(XK_Return);
  EXPECT_FALSE(WaitFor([&] { return desk_->Find("Open", chooser) != 0; }, 2000))
      << "a second chooser opened";
  EXPECT_TRUE(desk_->Cancel("Open", frame_));
  EXPECT_TRUE(desk_->Cancel("Open", frame_));
  // The window takes its keys again once the chooser has gone.
  ASSERT_TRUE(program_->Running());
  desk_->Focus(frame_);
  desk_->Key(XK_space);
  EXPECT_TRUE(WaitFor([&] { return (chooser = desk_->Find("Open", frame_)) != 0; }))
      << "the Add button took no key after the chooser";
  EXPECT_TRUE(desk_->Cancel("Open", frame_));
}

// A signal that asks the program to end ends it while the chooser is up, as it does when the
// program is idle: the chooser goes as if cancelled. It used to stay, and the program with it.
TEST_F(DesktopE2E, ASignalEndsTheProgramWhileTheChooserIsUp) {
  const tv3test::ScreenRect add = program_->Dump().VisibleText("Add")->rect;
  desk_->Click(add.CenterX(), add.CenterY());
  ASSERT_TRUE(WaitFor([&] { return desk_->Find("Open", frame_) != 0; }));
  ASSERT_EQ(kill(program_->pid(), SIGTERM), 0);
  EXPECT_EQ(program_->Wait(std::chrono::milliseconds(8000)), 128 + SIGTERM)
      << "the program stayed with its chooser\n"
      << program_->Errors();
}

// With no folder remembered, the chooser opens in the program's current folder: its files are
// there to be picked at once.
TEST_F(DesktopE2E, ChooserOfAddSourceFirstOpensInTheCurrentFolder) {
  ChooseInAdd("open-chooser-current-folder",
              [&](Window chooser, int cx, int cy, const Step& step, std::string* tries) {
                // Nothing typed: the list shown is the folder's, and Ctrl+A takes both of its
                // files.
                desk_->Key(XK_a, {XK_Control_L});
                if (!WaitFor([&] { return desk_->SelectedRows(chooser, 60, cy, cx * 3 / 5) > 8; },
                             Desk::Remaining(step())))
                  return GaveUp(tries, "open", "the folder's files selected");
                return true;
              });
}

}  // namespace
