// The main window's own-drawn lists as a person sees and uses them: the real program on its
// own X server, rows read from the screen and the window tree, rows dragged with the pointer.
#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <functional>
#include <mutex>
#include <thread>

#include "e2e_support.h"
#include "tv3test/support.h"
#include "tv3test/xdriver.h"

// After the test headers: the X headers' macros would clash with their names.
// clang-format off
#include <X11/Xlib.h>
#include <X11/Xatom.h>
// clang-format on

namespace {

namespace fs = std::filesystem;
using std::chrono::milliseconds;

constexpr uint32_t kSelectedFill = 0xB7C9CD;  // red 183, green 201, blue 205
constexpr uint32_t kWhite = 0xFFFFFF;
constexpr uint32_t kUnfinishedFill = 0xC0C0C0;
constexpr int kRow = 50, kTitleX = 42;

// The screen as 0x00RRGGBB words, read back through ffmpeg from the driver's snapshot.
struct Screen {
  int width = 0, height = 0;
  std::string rgb;
  uint32_t At(int x, int y) const {
    const size_t i = (size_t(y) * size_t(width) + size_t(x)) * 3;
    return uint32_t(uint8_t(rgb[i])) << 16 | uint32_t(uint8_t(rgb[i + 1])) << 8 |
           uint8_t(rgb[i + 2]);
  }
};

bool Shoot(tv3test::ProgramUnderX& program, const std::string& png, Screen* out) {
  if (!program.Snapshot(png)) return false;
  out->rgb.clear();
  if (tv3test::Run({"ffmpeg", "-v", "error", "-i", png, "-f", "rawvideo", "-pix_fmt", "rgb24", "-"},
                   &out->rgb) != 0)
    return false;
  out->width = 1280;
  out->height = 1024;
  return out->rgb.size() == size_t(out->width) * size_t(out->height) * 3;
}

// The screen once ready holds on it (a paint may still be on its way), else after two seconds.
Screen ShootWhen(tv3test::ProgramUnderX& program, const std::string& png,
                 const std::function<bool(const Screen&)>& ready) {
  Screen s;
  for (int tries = 0; tries < 20; ++tries) {
    program.Dump();
    if (Shoot(program, png, &s) && ready(s)) break;
    std::this_thread::sleep_for(milliseconds(100));
  }
  return s;
}

std::string Hex(uint32_t c) {
  char t[16];
  snprintf(t, sizeof t, "%06X", c);
  return t;
}

// Another program's window that takes files dropped on it (XDND version 5), on a connection
// and a thread of its own, as a file manager would.
class XdndDropWindow {
 public:
  XdndDropWindow(const std::string& display, int x, int y, int cx, int cy) {
    dpy_ = XOpenDisplay(display.c_str());
    if (!dpy_) return;
    XSetWindowAttributes a{};
    a.override_redirect = True;
    a.background_pixel = 0x808000;
    win_ = XCreateWindow(dpy_, DefaultRootWindow(dpy_), x, y, unsigned(cx), unsigned(cy), 0,
                         CopyFromParent, InputOutput, CopyFromParent,
                         CWOverrideRedirect | CWBackPixel, &a);
    const Atom version = 5;
    XChangeProperty(dpy_, win_, Atom_("XdndAware"), XA_ATOM, 32, PropModeReplace,
                    reinterpret_cast<const unsigned char*>(&version), 1);
    XMapRaised(dpy_, win_);
    XSync(dpy_, False);
    thread_ = std::thread([this] { Serve(); });
  }
  ~XdndDropWindow() {
    stop_ = true;
    if (thread_.joinable()) thread_.join();
    if (dpy_) {
      if (win_) XDestroyWindow(dpy_, win_);
      XCloseDisplay(dpy_);
    }
  }
  bool ok() const { return dpy_ && win_; }
  // The URI list dropped, once it came; empty when none came within the limit.
  std::string Received(milliseconds limit) {
    for (auto end = std::chrono::steady_clock::now() + limit;
         std::chrono::steady_clock::now() < end;) {
      {
        std::lock_guard lock(m_);
        if (!received_.empty()) return received_;
      }
      std::this_thread::sleep_for(milliseconds(20));
    }
    return {};
  }
  bool Entered() const { return entered_; }

 private:
  Atom Atom_(const char* name) { return XInternAtom(dpy_, name, False); }
  void Reply(::Window to, Atom type, long l1, long l4) {
    XEvent e{};
    e.xclient.type = ClientMessage;
    e.xclient.window = to;
    e.xclient.message_type = type;
    e.xclient.format = 32;
    e.xclient.data.l[0] = long(win_);
    e.xclient.data.l[1] = l1;
    e.xclient.data.l[4] = l4;
    if (type == Atom_("XdndFinished")) e.xclient.data.l[2] = long(Atom_("XdndActionCopy"));
    XSendEvent(dpy_, to, False, NoEventMask, &e);
    XFlush(dpy_);
  }
  void Serve() {
    ::Window source = 0;
    while (!stop_) {
      while (XPending(dpy_)) {
        XEvent e;
        XNextEvent(dpy_, &e);
        if (e.type == ClientMessage) {
          const Atom t = e.xclient.message_type;
          if (t == Atom_("XdndEnter")) {
            source = ::Window(e.xclient.data.l[0]);
            entered_ = true;
          } else if (t == Atom_("XdndPosition")) {
            Reply(::Window(e.xclient.data.l[0]), Atom_("XdndStatus"), 1,
                  long(Atom_("XdndActionCopy")));
          } else if (t == Atom_("XdndDrop")) {
            XConvertSelection(dpy_, Atom_("XdndSelection"), Atom_("text/uri-list"),
                              Atom_("DROPPED"), win_, Time(e.xclient.data.l[2]));
            XFlush(dpy_);
          }
        } else if (e.type == SelectionNotify && e.xselection.property != None) {
          Atom type;
          int format;
          unsigned long count, rest;
          unsigned char* data = nullptr;
          std::string got;
          if (XGetWindowProperty(dpy_, win_, e.xselection.property, 0, 65536, True, AnyPropertyType,
                                 &type, &format, &count, &rest, &data) == Success &&
              data && format == 8)
            got.assign(reinterpret_cast<char*>(data), count);
          if (data) XFree(data);
          if (source) Reply(source, Atom_("XdndFinished"), got.empty() ? 0 : 1, 0);
          std::lock_guard lock(m_);
          received_ = got.empty() ? "<empty>" : got;
        }
      }
      std::this_thread::sleep_for(milliseconds(5));
    }
  }
  Display* dpy_ = nullptr;
  ::Window win_ = 0;
  std::atomic<bool> stop_{false}, entered_{false};
  std::mutex m_;
  std::string received_;
  std::thread thread_;
};

class ProgramListsE2E : public e2e::ProgramTest {
 protected:
  void Start(const std::vector<std::string>& args) {
#ifndef E2E_PROGRAM
    GTEST_SKIP() << "the program is not built";
#else
    std::vector<std::string> argv = {E2E_PROGRAM};
    argv.insert(argv.end(), args.begin(), args.end());
    std::vector<std::string> env = {"PATH=/usr/bin:/bin", "HOME=" + home_.path(), "NO_AT_BRIDGE=1"};
    for (const char* name : {"TRANSVUE_SYSTEM_DIR", "XDG_CONFIG_HOME", "ASAN_OPTIONS",
                             "UBSAN_OPTIONS", "LSAN_OPTIONS"})
      if (const char* v = getenv(name)) env.push_back(std::string(name) + "=" + v);
    program_ = std::make_unique<tv3test::ProgramUnderX>(argv, env, dir_.path());
    if (!program_->ok()) GTEST_SKIP() << program_->why();
#endif
  }
  void TearDown() override {
    if (program_) program_->Stop();
    e2e::ProgramTest::TearDown();
  }
  // Where the list drew each of the names, top to bottom.
  static std::vector<std::pair<std::string, tv3test::ScreenRect>> Rows(
      const tv3test::WindowDump& d, long id, const std::vector<std::string>& names) {
    std::vector<std::pair<std::string, tv3test::ScreenRect>> rows;
    if (const tv3test::DumpedWindow* list = d.Visible(id))
      for (const std::string& name : names)
        if (const tv3test::PaintedText* p = list->Painted(name, true))
          rows.emplace_back(name, p->rect);
    std::sort(rows.begin(), rows.end(),
              [](const auto& a, const auto& b) { return a.second.top < b.second.top; });
    return rows;
  }
  // A splitter's bar dragged by the pointer, in eight steps.
  void DragBar(const tv3test::ScreenRect& bar, int dx, int dy) {
    const int x = bar.CenterX(), y = bar.CenterY();
    program_->Move(x, y);
    program_->Press(1);
    for (int i = 1; i <= 8; ++i) {
      program_->Move(x + dx * i / 8, y + dy * i / 8);
      std::this_thread::sleep_for(milliseconds(20));
    }
    program_->Release(1);
  }
  // The setup page opens its source and shows a picture before it is ready: under the
  // sanitizers on a busy machine that has taken longer than 15 s.
  static constexpr milliseconds kSetupPageWait{30000};
  // Advanced... on the source page, once it is enabled: false when it never was.
  bool OpenSourceSettings(tv3test::WindowDump* d) {
    *d = program_->WaitFor(
        [](const tv3test::WindowDump& w) {
          const tv3test::DumpedWindow* b = w.VisibleText("Advanced...");
          return b && b->enabled;
        },
        milliseconds(30000));
    const tv3test::DumpedWindow* advanced = d->VisibleText("Advanced...");
    if (!advanced) return false;
    program_->Click(advanced->rect.CenterX(), advanced->rect.CenterY());
    return true;
  }
  // The picture area shows frame n of the media: ffmpeg's decode of it, scaled to the area's
  // size, is nearer to what the screen shows there than the first frame and n's neighbours are.
  void ExpectShowsFrame(const std::string& media, const tv3test::ScreenRect& area, int n) {
    auto decoded = [&](int i) {
      return e2e::DecodeRgbScaled(media, i, area.Width(), area.Height());
    };
    const std::string wanted = decoded(n);
    ASSERT_FALSE(wanted.empty());
    const std::string others[] = {decoded(0), decoded(n - 1), decoded(n + 1)};
    const std::string png = dir_.File("frame" + std::to_string(n) + ".png");
    std::string seen;
    auto nearest = [&] {
      for (const std::string& o : others)
        if (e2e::MeanDifference(seen, wanted) >= e2e::MeanDifference(seen, o)) return false;
      return true;
    };
    for (int tries = 0; tries < 20; ++tries) {
      program_->Dump();
      if (program_->Snapshot(png))
        seen = e2e::SnapshotRgb(png, area.left, area.top, area.Width(), area.Height());
      if (nearest()) break;
      std::this_thread::sleep_for(milliseconds(100));
    }
    EXPECT_LT(e2e::MeanDifference(seen, wanted), 12.0);
    EXPECT_TRUE(nearest()) << "frame " << n << " differs by " << e2e::MeanDifference(seen, wanted)
                           << ", frames 0, " << n - 1 << " and " << n + 1 << " by "
                           << e2e::MeanDifference(seen, others[0]) << ", "
                           << e2e::MeanDifference(seen, others[1]) << " and "
                           << e2e::MeanDifference(seen, others[2]);
  }
  static std::vector<std::string> Order(const tv3test::WindowDump& d, long id,
                                        const std::vector<std::string>& names) {
    std::vector<std::string> out;
    for (auto& r : Rows(d, id, names)) out.push_back(r.first);
    return out;
  }
  static constexpr long kSourceList = 1007, kTargetList = 1007, kOutputs = 1841,
                        kTargetsPage = 1001, kConvertPage = 1004, kConvert = 1549, kStop = 1552,
                        kPlay = 1554, kOpenFolder = 1557;
  tv3test::TempDir home_;
  std::unique_ptr<tv3test::ProgramUnderX> program_;
};

// The source list draws each row itself: 50 pixels high, the path in bold after the icon, the
// selected row filled; dragging the first row onto the last moves it there, and the engine
// converts in the new order (read back from the copy the program keeps as it ends).
TEST_F(ProgramListsE2E, SourceRowsDrawAsTheyShouldAndADragReordersTheJob) {
  const std::string media = e2e::Ts302m(2);
  ASSERT_FALSE(media.empty());
  fs::create_directories(dir_.File("clips"));
  const std::vector<std::string> given = {"c_take.ts", "a_take.ts", "b_take.ts"};
  std::vector<std::string> args;
  for (const std::string& name : given) {
    fs::copy_file(media, dir_.File("clips/" + name));
    args.push_back(dir_.File("clips/" + name));
  }
  Start(args);
  if (IsSkipped()) return;
  tv3test::WindowDump d = program_->WaitFor(
      [&](const tv3test::WindowDump& w) { return Order(w, kSourceList, given) == given; },
      milliseconds(30000));
  ASSERT_EQ(Order(d, kSourceList, given), given) << d.Describe() << program_->Errors();
  const tv3test::DumpedWindow* list = d.Visible(kSourceList);
  ASSERT_TRUE(list);
  const auto rows = Rows(d, kSourceList, given);
  // Rows one below the other, 50 pixels apart; the titles start after the icon.
  EXPECT_EQ(rows[1].second.top - rows[0].second.top, kRow);
  EXPECT_EQ(rows[2].second.top - rows[1].second.top, kRow);
  const int left = rows[0].second.left - kTitleX, top = rows[0].second.top - 4;
  EXPECT_GE(left, list->rect.left);
  EXPECT_LE(left, list->rect.left + 2);
  // Paint settles, then the screen is read: the first row is selected, the second is not.
  const int quiet_x = list->rect.right - 30, quiet_y = 44;
  Screen s = ShootWhen(*program_, dir_.File("sources.png"), [&](const Screen& sc) {
    return sc.At(quiet_x, top + quiet_y) == kSelectedFill;
  });
  ASSERT_FALSE(s.rgb.empty());
  EXPECT_EQ(Hex(s.At(quiet_x, top + quiet_y)), Hex(kSelectedFill));
  EXPECT_EQ(Hex(s.At(quiet_x, top + kRow + quiet_y)), Hex(kWhite));
  // The icon stands at the row's left, centred in its height: its frames of film are coloured.
  bool icon = false;
  for (int y = top + 9; y < top + 41 && !icon; ++y)
    for (int x = left; x < left + 32 && !icon; ++x) icon = s.At(x, y) == 0x3C78B4;
  EXPECT_TRUE(icon) << "no icon at the row's left";

  // The first row dragged onto the last, slowly, as a hand does.
  const int x = list->rect.left + 120;
  program_->Move(x, rows[0].second.top + 10);
  program_->Press(1);
  for (int y = rows[0].second.top + 14; y <= rows[2].second.top + 10; y += 8) {
    program_->Move(x, y);
    std::this_thread::sleep_for(milliseconds(20));
  }
  program_->Release(1);
  const std::vector<std::string> moved = {"a_take.ts", "b_take.ts", "c_take.ts"};
  d = program_->WaitFor(
      [&](const tv3test::WindowDump& w) { return Order(w, kSourceList, given) == moved; },
      milliseconds(15000));
  ASSERT_EQ(Order(d, kSourceList, given), moved) << d.Describe();
  // The moved row stays selected.
  const tv3test::DumpedWindow* after = d.Visible(kSourceList);
  ASSERT_TRUE(after);
  EXPECT_NE(after->seltext.find("c_take.ts"), std::string::npos) << after->Describe();
  program_->Stop();
  const std::string copy = home_.File(".local/state/transvue3/Transvue 3AutoSave.TVP");
  ASSERT_TRUE(fs::exists(copy));
  const std::string project = e2e::ReadText(copy);
  const size_t a = project.find("a_take.ts"), b = project.find("b_take.ts"),
               c = project.find("c_take.ts");
  ASSERT_NE(a, std::string::npos) << project;
  EXPECT_LT(a, b) << project;
  EXPECT_LT(b, c) << project;
}

// The target list and the conversion list draw their rows the same way: the target's title
// after the icon on the selected fill; an output still being written is grey with the status
// as its last line.
TEST_F(ProgramListsE2E, TargetAndConversionRowsDrawTheirStates) {
#ifdef E2E_SOURCE_DIR
  const std::string media = e2e::Ts302m(12);
  ASSERT_FALSE(media.empty());
  fs::create_directories(dir_.File("out"));
  Start({"/Targetdir:" + dir_.File("out"),
         std::string(E2E_SOURCE_DIR) + "/examples/dvd-program-stream.TVP", media});
  if (IsSkipped()) return;
  auto click = [&](const tv3test::WindowDump& w, long id) {
    const tv3test::DumpedWindow* c = w.Visible(id);
    ASSERT_TRUE(c) << id << "\n" << w.Describe();
    program_->Click(c->rect.CenterX(), c->rect.CenterY());
  };
  auto enabled = [](const tv3test::WindowDump& w, long id) {
    const tv3test::DumpedWindow* c = w.Visible(id);
    return c && c->enabled;
  };
  tv3test::WindowDump d = program_->WaitFor(
      [&](const tv3test::WindowDump& w) { return enabled(w, kTargetsPage); }, milliseconds(30000));
  ASSERT_TRUE(enabled(d, kTargetsPage)) << d.Describe() << program_->Errors();
  click(d, kTargetsPage);
  // The title is the text drawn nearest the row's top.
  auto title_of = [](const tv3test::DumpedWindow* list) -> const tv3test::PaintedText* {
    const tv3test::PaintedText* best = nullptr;
    if (list)
      for (const tv3test::PaintedText& p : list->painted)
        if (!best || p.rect.top < best->rect.top) best = &p;
    return best;
  };
  d = program_->WaitFor(
      [&](const tv3test::WindowDump& w) {
        const tv3test::DumpedWindow* l = w.Visible(kTargetList);
        return l && l->cls == "ListBox" && title_of(l) && l->painted.size() >= 2;
      },
      milliseconds(15000));
  const tv3test::DumpedWindow* targets = d.Visible(kTargetList);
  ASSERT_TRUE(targets && title_of(targets)) << d.Describe();
  const tv3test::PaintedText* title = title_of(targets);
  const int left = title->rect.left - kTitleX, top = title->rect.top - 4;
  EXPECT_GE(left, targets->rect.left) << targets->Describe();
  EXPECT_LE(left, targets->rect.left + 2) << targets->Describe();
  EXPECT_LE(top - targets->rect.top, 2) << targets->Describe();
  Screen s = ShootWhen(*program_, dir_.File("targets.png"), [&](const Screen& sc) {
    return sc.At(targets->rect.right - 30, top + 44) == kSelectedFill;
  });
  ASSERT_FALSE(s.rgb.empty());
  EXPECT_EQ(Hex(s.At(targets->rect.right - 30, top + 44)), Hex(kSelectedFill));
  // Below the only row the list's ground shows.
  EXPECT_NE(Hex(s.At(targets->rect.right - 30, top + kRow + 20)), Hex(kSelectedFill));

  click(d, kConvertPage);
  d = program_->WaitFor([&](const tv3test::WindowDump& w) { return enabled(w, kConvert); },
                        milliseconds(15000));
  click(d, kConvert);
  d = program_->WaitFor(
      [&](const tv3test::WindowDump& w) {
        const tv3test::DumpedWindow* l = w.Visible(kOutputs);
        return enabled(w, kStop) && l && l->Painted("Converting...", true);
      },
      milliseconds(60000));
  const tv3test::DumpedWindow* outputs = d.Visible(kOutputs);
  ASSERT_TRUE(outputs && enabled(d, kStop)) << "the conversion ended before its row showed\n"
                                            << d.Describe();
  const tv3test::PaintedText* status = outputs->Painted("Converting...", true);
  ASSERT_TRUE(status) << outputs->Describe();
  const tv3test::PaintedText* out_title = title_of(outputs);
  ASSERT_TRUE(out_title);
  // The status is the block's last line, under the title.
  EXPECT_GT(status->rect.bottom, out_title->rect.bottom) << outputs->Describe();
  ASSERT_TRUE(Shoot(*program_, dir_.File("converting.png"), &s));
  const int row_top = out_title->rect.top - 4;
  const tv3test::WindowDump now = program_->Dump();
  const tv3test::DumpedWindow* still = now.Visible(kStop);
  const bool stopped_early = still && still->enabled;
  if (stopped_early) {
    EXPECT_EQ(Hex(s.At(outputs->rect.right - 30, row_top + 44)), Hex(kUnfinishedFill));
  }
  click(d, kStop);
  // Stopped, the file is written no more: its row loses the status line and the grey, and as
  // the selected row takes the selection's fill.
  d = program_->WaitFor(
      [&](const tv3test::WindowDump& w) {
        const tv3test::DumpedWindow* l = w.Visible(kOutputs);
        return enabled(w, kConvert) && l && title_of(l) && !l->Painted("Converting...", true);
      },
      milliseconds(30000));
  outputs = d.Visible(kOutputs);
  ASSERT_TRUE(outputs && enabled(d, kConvert)) << d.Describe();
  EXPECT_FALSE(outputs->Painted("Converting...", true)) << outputs->Describe();
  ASSERT_TRUE(title_of(outputs)) << outputs->Describe();
  const int stopped_top = title_of(outputs)->rect.top - 4;
  s = ShootWhen(*program_, dir_.File("stopped.png"), [&](const Screen& sc) {
    return sc.At(outputs->rect.right - 30, stopped_top + 44) == kSelectedFill;
  });
  ASSERT_FALSE(s.rgb.empty());
  EXPECT_EQ(Hex(s.At(outputs->rect.right - 30, stopped_top + 44)), Hex(kSelectedFill));
  // A file the stop cut short is no output: the row says so, and offers nothing to play or to
  // open the folder of.
  if (stopped_early) {
    EXPECT_TRUE(outputs->Painted("Not complete", true)) << outputs->Describe();
    EXPECT_FALSE(enabled(d, kPlay)) << d.Describe();
    EXPECT_FALSE(enabled(d, kOpenFolder)) << d.Describe();
  }
#endif
}

// A source row dragged out of the program onto another program's window gives it the file's
// URI; the file stays where it was and the list keeps its order.
TEST_F(ProgramListsE2E, SourceRowDraggedOutGivesAnotherProgramTheFile) {
  const std::string media = e2e::Ts302m(1);
  ASSERT_FALSE(media.empty());
  fs::create_directories(dir_.File("clips"));
  const std::vector<std::string> given = {"first.ts", "second.ts"};
  std::vector<std::string> args;
  for (const std::string& name : given) {
    fs::copy_file(media, dir_.File("clips/" + name));
    args.push_back(dir_.File("clips/" + name));
  }
  Start(args);
  if (IsSkipped()) return;
  tv3test::WindowDump d = program_->WaitFor(
      [&](const tv3test::WindowDump& w) { return Order(w, kSourceList, given) == given; },
      milliseconds(30000));
  ASSERT_EQ(Order(d, kSourceList, given), given) << d.Describe() << program_->Errors();
  // The other window goes where no window of the program is.
  tv3test::ScreenRect used;
  for (const tv3test::DumpedWindow& w : d.windows) {
    if (w.depth != 0 || !w.visible) continue;
    used = used.Empty()
               ? w.rect
               : tv3test::ScreenRect{
                     std::min(used.left, w.rect.left), std::min(used.top, w.rect.top),
                     std::max(used.right, w.rect.right), std::max(used.bottom, w.rect.bottom)};
  }
  constexpr int kSide = 120;
  int wx = -1, wy = 20;
  if (used.right + kSide + 20 <= d.screen_width)
    wx = used.right + 10;
  else if (used.left >= kSide + 20)
    wx = 10;
  else if (used.bottom + kSide + 20 <= d.screen_height)
    wx = 20, wy = used.bottom + 10;
  if (wx < 0) GTEST_SKIP() << "the program's windows leave no room on the screen";
  XdndDropWindow other(program_->display(), wx, wy, kSide, kSide);
  ASSERT_TRUE(other.ok());
  const auto rows = Rows(d, kSourceList, given);
  const tv3test::DumpedWindow* list = d.Visible(kSourceList);
  ASSERT_TRUE(list && rows.size() == 2);
  const int x0 = list->rect.left + 120, y0 = rows[1].second.top + 10;
  const int x1 = wx + kSide / 2, y1 = wy + kSide / 2;
  program_->Move(x0, y0);
  program_->Press(1);
  for (int i = 1; i <= 20; ++i) {
    program_->Move(x0 + (x1 - x0) * i / 20, y0 + (y1 - y0) * i / 20);
    std::this_thread::sleep_for(milliseconds(30));
  }
  // Held still over the window until it has answered.
  std::this_thread::sleep_for(milliseconds(200));
  program_->Move(x1 + 2, y1 + 2);
  std::this_thread::sleep_for(milliseconds(100));
  program_->Release(1);
  const std::string got = other.Received(milliseconds(10000));
  EXPECT_TRUE(other.Entered());
  EXPECT_EQ(got, "file://" + dir_.File("clips/second.ts") + "\r\n");
  EXPECT_TRUE(fs::exists(dir_.File("clips/second.ts")));
  d = program_->Dump();
  EXPECT_EQ(Order(d, kSourceList, given), given) << d.Describe();
}

// The bars between the source page's panes, dragged with the pointer: the panes on both sides
// follow, and no pane gets smaller than the bar's minimum of 50 pixels.
TEST_F(ProgramListsE2E, SplittersResizeThePanesAndKeepTheirMinimum) {
  const std::string media = e2e::Ts302m(1);
  ASSERT_FALSE(media.empty());
  Start({media});
  if (IsSkipped()) return;
  constexpr long kAcross = 1843, kDown = 1844, kProperties = 1842, kHelp = 1845;
  tv3test::WindowDump d = program_->WaitFor(
      [&](const tv3test::WindowDump& w) {
        const tv3test::DumpedWindow* l = w.Visible(kSourceList);
        return l && !l->painted.empty() && w.Visible(kAcross) && w.Visible(kDown);
      },
      milliseconds(30000));
  ASSERT_TRUE(d.Visible(kAcross) && d.Visible(kDown)) << d.Describe() << program_->Errors();
  auto rect = [](const tv3test::WindowDump& w, long id) {
    const tv3test::DumpedWindow* c = w.Visible(id);
    return c ? c->rect : tv3test::ScreenRect{};
  };
  const tv3test::ScreenRect list0 = rect(d, kSourceList), props0 = rect(d, kProperties),
                            help0 = rect(d, kHelp), across0 = rect(d, kAcross);
  ASSERT_EQ(across0.left, list0.right) << d.Describe();
  ASSERT_EQ(props0.left, across0.right) << d.Describe();

  // Right by 100: the list widens, the right-hand column narrows by as much.
  DragBar(across0, 100, 0);
  d = program_->WaitFor(
      [&](const tv3test::WindowDump& w) { return rect(w, kSourceList).right != list0.right; },
      milliseconds(5000));
  EXPECT_EQ(rect(d, kSourceList).Width(), list0.Width() + 100) << d.Describe();
  EXPECT_EQ(rect(d, kProperties).left, rect(d, kAcross).right);
  EXPECT_EQ(rect(d, kProperties).right, props0.right);
  EXPECT_EQ(rect(d, kHelp).left, rect(d, kAcross).right);
  EXPECT_EQ(rect(d, kDown).left, rect(d, kAcross).right);

  // Far to the left: the list keeps 50 pixels.
  DragBar(rect(d, kAcross), -(list0.Width() + 300), 0);
  d = program_->WaitFor(
      [&](const tv3test::WindowDump& w) { return rect(w, kSourceList).Width() < list0.Width(); },
      milliseconds(5000));
  EXPECT_EQ(rect(d, kSourceList).Width(), 50) << d.Describe();
  EXPECT_EQ(rect(d, kSourceList).left, list0.left);

  // The bar under the property list, up by 60: the help box grows; far down it keeps 50.
  const tv3test::ScreenRect down1 = rect(d, kDown);
  DragBar(down1, 0, -60);
  d = program_->WaitFor(
      [&](const tv3test::WindowDump& w) {
        // The bar follows the pointer at once; the panes once the button is let go.
        return rect(w, kDown).top != down1.top && rect(w, kHelp).top == rect(w, kDown).bottom;
      },
      milliseconds(5000));
  EXPECT_EQ(rect(d, kProperties).Height(), props0.Height() - 60) << d.Describe();
  EXPECT_EQ(rect(d, kHelp).top, rect(d, kDown).bottom);
  EXPECT_EQ(rect(d, kHelp).bottom, help0.bottom);
  DragBar(rect(d, kDown), 0, help0.Height() + 300);
  d = program_->WaitFor(
      [&](const tv3test::WindowDump& w) { return rect(w, kHelp).Height() < help0.Height() + 60; },
      milliseconds(5000));
  EXPECT_EQ(rect(d, kHelp).Height(), 50) << d.Describe();

  // Pressed and let go where it was: nothing moves.
  const tv3test::ScreenRect list1 = rect(d, kSourceList), props1 = rect(d, kProperties);
  DragBar(rect(d, kAcross), 0, 0);
  std::this_thread::sleep_for(milliseconds(300));
  d = program_->Dump();
  EXPECT_EQ(rect(d, kSourceList).right, list1.right);
  EXPECT_EQ(rect(d, kProperties).bottom, props1.bottom);
}

// The source's setup page has its transport tool bar under the picture: at the first frame
// the buttons that would go back are greyed; next frame and jump forward, clicked, move the
// position and the buttons follow it.
// The description box under the property list is the program's read-only text box: its light
// yellow ground, and neither a click nor a key changes its text.
TEST_F(ProgramListsE2E, DescriptionBoxIsReadOnly) {
  const std::string media = e2e::Ts302m(1);
  ASSERT_FALSE(media.empty());
  Start({media});
  if (IsSkipped()) return;
  constexpr long kHelp = 1845;
  tv3test::WindowDump d = program_->WaitFor(
      [&](const tv3test::WindowDump& w) {
        const tv3test::DumpedWindow* h = w.Visible(kHelp);
        return h && !h->text.empty() && w.Visible(kSourceList);
      },
      milliseconds(30000));
  const tv3test::DumpedWindow* help = d.Visible(kHelp);
  ASSERT_TRUE(help) << d.Describe() << program_->Errors();
  const std::string text = help->text;
  const tv3test::ScreenRect box = help->rect;
  Screen s = ShootWhen(*program_, dir_.File("help.png"), [&](const Screen& sc) {
    return sc.At(box.right - 8, box.bottom - 8) == 0xFFFFE1;
  });
  ASSERT_FALSE(s.rgb.empty());
  EXPECT_EQ(Hex(s.At(box.right - 8, box.bottom - 8)), Hex(0xFFFFE1));
  program_->Click(box.CenterX(), box.CenterY());
  program_->Type("xyz");
  program_->Key("BackSpace");
  std::this_thread::sleep_for(milliseconds(300));
  d = program_->Dump();
  ASSERT_TRUE(d.Visible(kHelp));
  EXPECT_EQ(d.Visible(kHelp)->text, text);
}

// The wizard's output page: a file name typed into the save chooser of "Output file..." is the
// file the conversion writes, not a folder for the source's name.
TEST_F(ProgramListsE2E, WizardWritesTheOutputFileNameTyped) {
  const std::string media = e2e::Ts302m(2);
  ASSERT_FALSE(media.empty());
  fs::create_directories(dir_.File("out"));
  fs::copy_file(media, dir_.File("clip.ts"));
  Start({"/Wiz", "/Targetdir:" + dir_.File("out"), dir_.File("clip.ts")});
  if (IsSkipped()) return;
  constexpr long kNext = 101, kTemplates = 1037, kPath = 1871, kOutputFile = 1870, kStart = 1549,
                 kStop = 1552;
  auto button = [](const tv3test::WindowDump& w, long id) {
    const tv3test::DumpedWindow* b = w.Visible(id, "Button");
    return b && b->enabled ? b : nullptr;
  };
  auto press = [&](long id, int ms = 15000) {
    tv3test::WindowDump d = program_->WaitFor(
        [&](const tv3test::WindowDump& w) { return button(w, id) != nullptr; }, milliseconds(ms));
    const tv3test::DumpedWindow* b = button(d, id);
    if (!b) return false;
    program_->Click(b->rect.CenterX(), b->rect.CenterY());
    return true;
  };
  ASSERT_TRUE(press(kNext, 30000)) << program_->Dump().Describe() << program_->Errors();
  tv3test::WindowDump d = program_->WaitFor(
      [](const tv3test::WindowDump& w) {
        const tv3test::DumpedWindow* l = w.Visible(kTemplates);
        return l && !l->painted.empty();
      },
      milliseconds(15000));
  ASSERT_TRUE(press(kNext));
  d = program_->WaitFor(
      [](const tv3test::WindowDump& w) {
        const tv3test::DumpedWindow* p = w.Visible(kPath);
        return p && !p->text.empty();
      },
      milliseconds(15000));
  ASSERT_TRUE(d.Visible(kPath)) << d.Describe();
  const std::string wanted = dir_.File("out/wizard-take.avi");
  Display* dpy = XOpenDisplay(program_->display().c_str());
  ASSERT_TRUE(dpy);
  // The chooser is another program's window as far as the window tree goes: found by its
  // title, given the focus, its name field typed over.
  auto chooser = [&]() -> ::Window {
    ::Window root = DefaultRootWindow(dpy), parent, *kids = nullptr, found = 0;
    unsigned n = 0;
    if (!XQueryTree(dpy, root, &root, &parent, &kids, &n)) return 0;
    for (unsigned i = 0; i < n && !found; ++i) {
      XWindowAttributes a;
      char* name = nullptr;
      if (XGetWindowAttributes(dpy, kids[i], &a) && a.map_state == IsViewable &&
          XFetchName(dpy, kids[i], &name) && name && std::string(name).find("Save") == 0)
        found = kids[i];
      if (name) XFree(name);
    }
    if (kids) XFree(kids);
    return found;
  };
  bool taken = false;
  for (int attempt = 0; attempt < 3 && !taken; ++attempt) {
    if (!chooser()) {
      ASSERT_TRUE(press(kOutputFile));
    }
    ::Window box = 0;
    for (int i = 0; i < 150 && !(box = chooser()); ++i)
      std::this_thread::sleep_for(milliseconds(100));
    ASSERT_NE(box, 0u) << "no save chooser opened";
    const int pause = 600 * (attempt + 1);
    std::this_thread::sleep_for(milliseconds(pause));
    XSetInputFocus(dpy, box, RevertToPointerRoot, CurrentTime);
    XSync(dpy, False);
    program_->Key("ctrl+a");
    program_->Type(wanted);
    std::this_thread::sleep_for(milliseconds(pause));
    program_->Key("Return");
    d = program_->WaitFor(
        [&](const tv3test::WindowDump& w) {
          const tv3test::DumpedWindow* p = w.Visible(kPath);
          return p && p->text == wanted;
        },
        milliseconds(5000));
    taken = d.Visible(kPath) && d.Visible(kPath)->text == wanted;
  }
  XCloseDisplay(dpy);
  ASSERT_TRUE(taken) << d.Describe();
  ASSERT_TRUE(press(kNext));
  ASSERT_TRUE(press(kStart));
  d = program_->WaitFor([&](const tv3test::WindowDump& w) { return button(w, kStop) != nullptr; },
                        milliseconds(30000));
  d = program_->WaitFor(
      [&](const tv3test::WindowDump& w) {
        return button(w, kStart) != nullptr && button(w, kStop) == nullptr;
      },
      milliseconds(120000));
  ASSERT_TRUE(button(d, kStart)) << d.Describe();
  // That file, and nothing named after the source.
  EXPECT_EQ(e2e::FindFiles(dir_.File("out"), ".avi"), std::vector<std::string>{wanted});
  EXPECT_TRUE(fs::is_regular_file(wanted));
  const std::vector<e2e::ProbedStream> streams = e2e::Probe(wanted);
  EXPECT_TRUE(e2e::FirstOf(streams, "video")) << wanted;
}

// The video filter page's zoom buttons show their pictures, and zooming in enables the button
// that shows the whole picture again.
TEST_F(ProgramListsE2E, VideoFilterPageZoomButtonsShowTheirPictures) {
  const std::string media = e2e::Ts302m(1);
  ASSERT_FALSE(media.empty());
  Start({media});
  if (IsSkipped()) return;
  tv3test::WindowDump d;
  ASSERT_TRUE(OpenSourceSettings(&d)) << d.Describe() << program_->Errors();
  const tv3test::PaintedText* tab = nullptr;
  d = program_->WaitFor(
      [&](const tv3test::WindowDump& w) { return w.PaintedBy("Video filters", &tab) != nullptr; },
      kSetupPageWait);
  ASSERT_TRUE(d.PaintedBy("Video filters", &tab) && tab) << d.Describe();
  program_->Click(tab->rect.CenterX(), tab->rect.CenterY());
  auto zoom_bar = [](const tv3test::WindowDump& w) -> const tv3test::DumpedWindow* {
    const tv3test::DumpedWindow* page = w.VisibleText("Details: video filters", "Static");
    if (!page) return nullptr;
    return w.Find([](const tv3test::DumpedWindow& x) {
      return x.visible && x.id == 1877 && x.rect.Width() >= 4 * 23;
    });
  };
  d = program_->WaitFor([&](const tv3test::WindowDump& w) { return zoom_bar(w) != nullptr; },
                        milliseconds(15000));
  const tv3test::DumpedWindow* bar = zoom_bar(d);
  ASSERT_TRUE(bar) << d.Describe();
  const tv3test::ScreenRect r = bar->rect;
  // Each button's picture has ink where its shape is: the glass's rim, the frames, the bars.
  auto inked = [&](const Screen& sc, int i, int x, int y) {
    return sc.At(r.left + 2 + i * 23 + 3 + x, r.top + 6 + y) == 0x000000;
  };
  Screen s = ShootWhen(*program_, dir_.File("zoom.png"), [&](const Screen& sc) {
    return inked(sc, 0, 2, 5) && inked(sc, 1, 2, 5) && !inked(sc, 2, 1, 7) && inked(sc, 3, 3, 6);
  });
  ASSERT_FALSE(s.rgb.empty());
  EXPECT_TRUE(inked(s, 0, 2, 5)) << "zoom in";
  EXPECT_TRUE(inked(s, 0, 6, 3)) << "zoom in's plus";
  EXPECT_TRUE(inked(s, 1, 2, 5)) << "zoom out";
  EXPECT_FALSE(inked(s, 1, 6, 3)) << "zoom out has no plus";
  EXPECT_FALSE(inked(s, 2, 1, 7)) << "the whole picture, already shown";
  EXPECT_TRUE(inked(s, 3, 3, 6)) << "one to one";
  // The page's description box is the read-only box with its light yellow ground.
  const auto boxes =
      d.All([](const tv3test::DumpedWindow& w) { return w.visible && w.id == 1845; });
  EXPECT_FALSE(boxes.empty()) << d.Describe();
  for (const tv3test::DumpedWindow* box : boxes)
    EXPECT_EQ(Hex(s.At(box->rect.right - 8, box->rect.bottom - 8)), Hex(0xFFFFE1))
        << box->Describe();
  program_->Click(r.left + 2 + 11, r.top + 11);
  s = ShootWhen(*program_, dir_.File("zoomed.png"),
                [&](const Screen& sc) { return inked(sc, 2, 1, 7); });
  EXPECT_TRUE(inked(s, 2, 1, 7)) << "the whole picture after zooming in";
}

// Where the bars were left is kept in the program's settings: the page made next, by another
// run of the program, puts them there again.
TEST_F(ProgramListsE2E, SplitterPositionsAreKeptForTheNextRun) {
  const std::string media = e2e::Ts302m(1);
  ASSERT_FALSE(media.empty());
  constexpr long kAcross = 1843, kDown = 1844, kProperties = 1842;
  auto rect = [](const tv3test::WindowDump& w, long id) {
    const tv3test::DumpedWindow* c = w.Visible(id);
    return c ? c->rect : tv3test::ScreenRect{};
  };
  auto shown = [&] {
    return program_->WaitFor(
        [&](const tv3test::WindowDump& w) {
          const tv3test::DumpedWindow* l = w.Visible(kSourceList);
          return l && !l->painted.empty() && w.Visible(kAcross) && w.Visible(kDown);
        },
        milliseconds(30000));
  };
  Start({media});
  if (IsSkipped()) return;
  tv3test::WindowDump d = shown();
  ASSERT_TRUE(d.Visible(kAcross) && d.Visible(kDown)) << d.Describe() << program_->Errors();
  const tv3test::ScreenRect list0 = rect(d, kSourceList), props0 = rect(d, kProperties);
  DragBar(rect(d, kAcross), 90, 0);
  d = program_->WaitFor(
      [&](const tv3test::WindowDump& w) { return rect(w, kSourceList).right != list0.right; },
      milliseconds(5000));
  DragBar(rect(d, kDown), 0, -40);
  d = program_->WaitFor(
      [&](const tv3test::WindowDump& w) {
        return rect(w, kProperties).bottom != props0.bottom &&
               rect(w, kDown).top == rect(w, kProperties).bottom;
      },
      milliseconds(5000));
  const int width = rect(d, kSourceList).Width(), height = rect(d, kProperties).Height();
  ASSERT_EQ(width, list0.Width() + 90) << d.Describe();
  ASSERT_EQ(height, props0.Height() - 40) << d.Describe();
  program_->Stop();

  Start({media});
  if (IsSkipped()) return;
  d = shown();
  ASSERT_TRUE(d.Visible(kAcross)) << d.Describe() << program_->Errors();
  EXPECT_EQ(rect(d, kSourceList).Width(), width) << d.Describe();
  EXPECT_EQ(rect(d, kProperties).Height(), height) << d.Describe();
  EXPECT_EQ(rect(d, kProperties).left, rect(d, kAcross).right);
}

TEST_F(ProgramListsE2E, SetupPageTransportButtonsMoveThePosition) {
  const std::string media = e2e::Ts302m(2);
  ASSERT_FALSE(media.empty());
  Start({media});
  if (IsSkipped()) return;
  constexpr long kPicture = 1021, kToolBar = 1877, kFrameEdit = 1814;
  tv3test::WindowDump d;
  ASSERT_TRUE(OpenSourceSettings(&d)) << d.Describe() << program_->Errors();
  d = program_->WaitFor(
      [](const tv3test::WindowDump& w) {
        const tv3test::DumpedWindow* f = w.Visible(1814);
        return w.Visible(1021) && w.Visible(1877) && f && f->text == "0";
      },
      kSetupPageWait);
  const tv3test::DumpedWindow* bar = d.Visible(kToolBar);
  const tv3test::DumpedWindow* picture = d.Visible(kPicture);
  ASSERT_TRUE(bar && picture) << d.Describe();
  // Six buttons of 34 pixels, centred under the picture.
  EXPECT_GE(bar->rect.Width(), 6 * 34) << bar->Describe();
  EXPECT_GE(bar->rect.top, picture->rect.bottom);
  EXPECT_LE(std::abs(bar->rect.CenterX() - picture->rect.CenterX()), 2) << bar->Describe();
  // A point of each button's picture that its shape covers: black when the button is enabled.
  const int shape_x[6] = {12, 14, 6, 10, 19, 23};
  const tv3test::ScreenRect bar_rect = bar->rect;  // the dump it came from is replaced below
  auto button = [&](int i) {
    return std::pair<int, int>{bar_rect.left + 2 + i * 34 + 2, bar_rect.top + 2 + 2};
  };
  auto inked = [&](const Screen& screen, int i) {
    auto [x, y] = button(i);
    return screen.At(x + shape_x[i], y + 14) == 0x000000;
  };
  auto click = [&](int i) {
    auto [x, y] = button(i);
    program_->Click(x + 15, y + 14);
  };
  // The screen once the buttons show the expected states, or after two seconds as it is.
  const std::string shot = dir_.File("transport.png");
  auto screen_when = [&](const std::vector<std::pair<int, bool>>& states) {
    Screen sc;
    for (int tries = 0; tries < 20; ++tries) {
      program_->Dump();
      if (Shoot(*program_, shot, &sc) &&
          std::all_of(states.begin(), states.end(),
                      [&](const auto& st) { return inked(sc, st.first) == st.second; }))
        break;
      std::this_thread::sleep_for(milliseconds(100));
    }
    return sc;
  };
  Screen s = screen_when({{0, true}, {1, false}, {2, false}, {3, false}, {4, true}, {5, true}});
  ASSERT_FALSE(s.rgb.empty());
  EXPECT_TRUE(inked(s, 0)) << "play";
  EXPECT_FALSE(inked(s, 1)) << "stop";
  EXPECT_FALSE(inked(s, 2)) << "jump backward";
  EXPECT_FALSE(inked(s, 3)) << "previous frame";
  EXPECT_TRUE(inked(s, 4)) << "next frame";
  EXPECT_TRUE(inked(s, 5)) << "jump forward";

  auto frame_shown = [&](const std::string& text) {
    return program_->WaitFor(
        [&](const tv3test::WindowDump& w) {
          const tv3test::DumpedWindow* f = w.Visible(kFrameEdit);
          return f && f->text == text;
        },
        milliseconds(5000));
  };
  click(4);
  d = frame_shown("1");
  ASSERT_EQ(d.Visible(kFrameEdit)->text, "1");
  s = screen_when({{3, true}});
  EXPECT_TRUE(inked(s, 3)) << "previous frame after a step";
  // Jump forward goes to the last frame (no out point is set): two seconds of pictures.
  click(5);
  d = program_->WaitFor(
      [&](const tv3test::WindowDump& w) {
        const tv3test::DumpedWindow* f = w.Visible(kFrameEdit);
        return f && f->text != "1";
      },
      milliseconds(5000));
  ASSERT_TRUE(d.Visible(kFrameEdit));
  const int last = std::atoi(d.Visible(kFrameEdit)->text.c_str());
  EXPECT_GE(last, 45) << d.Visible(kFrameEdit)->Describe();
  EXPECT_LE(last, 60) << d.Visible(kFrameEdit)->Describe();
  s = screen_when({{4, false}, {5, false}, {2, true}});
  EXPECT_FALSE(inked(s, 4)) << "next frame at the last";
  EXPECT_FALSE(inked(s, 5)) << "jump forward at the last";
  EXPECT_TRUE(inked(s, 2)) << "jump backward at the last";
  click(2);
  d = frame_shown("0");
  ASSERT_EQ(d.Visible(kFrameEdit)->text, "0");

  // A frame number typed in: the time follows, and the trimming and clip fields stay in view
  // beside the picture, inside the page.
  const tv3test::DumpedWindow* frame_edit = d.Visible(kFrameEdit);
  program_->Click(frame_edit->rect.CenterX(), frame_edit->rect.CenterY());
  // Keys go where the focus is once the click has been taken.
  program_->WaitFor(
      [&](const tv3test::WindowDump& w) {
        const tv3test::DumpedWindow* f = w.Visible(kFrameEdit);
        return f && f->focus;
      },
      milliseconds(5000));
  program_->Key("End");
  program_->Key("BackSpace");
  program_->Type("12");
  d = program_->WaitFor(
      [](const tv3test::WindowDump& w) {
        const tv3test::DumpedWindow* t = w.Visible(1805);
        return t && t->text.size() >= 2 && t->text.substr(t->text.size() - 2) == "12";
      },
      milliseconds(5000));
  const tv3test::DumpedWindow* time_edit = d.Visible(1805);
  ASSERT_TRUE(time_edit) << d.Describe();
  EXPECT_EQ(time_edit->text.substr(time_edit->text.size() - 2), "12") << time_edit->Describe();
  const tv3test::DumpedWindow* shown = d.Visible(kPicture);
  const tv3test::DumpedWindow* page = shown ? d.Parent(*shown) : nullptr;
  ASSERT_TRUE(shown && page) << d.Describe();
  for (long id : {1027L, 1026L, 1805L, 1814L, 1925L, 1856L, 1928L}) {
    const tv3test::DumpedWindow* c = d.Visible(id);
    ASSERT_TRUE(c) << id << " is not shown\n" << d.Describe();
    EXPECT_GE(c->rect.left, shown->rect.right) << c->Describe();
    EXPECT_LE(c->rect.right, page->rect.right) << c->Describe();
  }
  ExpectShowsFrame(media, shown->rect, 12);
}

}  // namespace

namespace {

// The trimming rows of the source settings page: In, Out and the selection's length, each
// with its label; without an out point the length is not known, with one it counts the
// frames from the in point to the out point, both included.
TEST_F(ProgramListsE2E, TrimmingRowsShowTheSelectionsLengthUnderItsLabel) {
  const std::string media = e2e::Ts302m(2);
  ASSERT_FALSE(media.empty());
  Start({media});
  if (IsSkipped()) return;
  static constexpr long kIn = 1027, kOut = 1026, kFrameEdit = 1814, kInFrame = 1802,
                        kSelectedLabel = 1927, kSelectedTime = 1815, kSelectedFrames = 1810;
  tv3test::WindowDump d;
  ASSERT_TRUE(OpenSourceSettings(&d)) << d.Describe() << program_->Errors();
  d = program_->WaitFor(
      [](const tv3test::WindowDump& w) {
        const tv3test::DumpedWindow* f = w.Visible(kFrameEdit);
        const tv3test::DumpedWindow* l = w.Visible(kSelectedLabel);
        return f && f->text == "0" && w.Visible(kSelectedFrames) && l && l->Painted("Selected");
      },
      kSetupPageWait);
  const tv3test::DumpedWindow* label = d.Visible(kSelectedLabel);
  const tv3test::DumpedWindow* in = d.Visible(kIn, "Button");
  const tv3test::DumpedWindow* time = d.Visible(kSelectedTime);
  ASSERT_TRUE(label && in && time) << d.Describe();
  // The label stands under In and Out, on the row of the values it names.
  EXPECT_TRUE(label->Painted("Selected")) << label->Describe();
  EXPECT_EQ(label->rect.left, in->rect.left) << label->Describe();
  EXPECT_LE(label->rect.right, time->rect.left) << label->Describe();
  EXPECT_EQ(label->rect.top, time->rect.top) << label->Describe();
  EXPECT_EQ(time->text, "N/A");
  EXPECT_EQ(d.Visible(kSelectedFrames)->text, "N/A");

  // A frame typed, then In or Out pressed.
  auto mark = [&](const std::string& frame, long button) {
    const tv3test::DumpedWindow* edit = d.Visible(kFrameEdit);
    ASSERT_TRUE(edit) << d.Describe();
    program_->Click(edit->rect.CenterX(), edit->rect.CenterY());
    program_->WaitFor(
        [](const tv3test::WindowDump& w) {
          const tv3test::DumpedWindow* f = w.Visible(kFrameEdit);
          return f && f->focus;
        },
        milliseconds(5000));
    program_->Key("End");
    for (int i = 0; i < 4; ++i) program_->Key("BackSpace");
    program_->Type(frame);
    d = program_->WaitFor(
        [&](const tv3test::WindowDump& w) {
          const tv3test::DumpedWindow* f = w.Visible(kFrameEdit);
          const tv3test::DumpedWindow* b = w.Visible(button, "Button");
          return f && f->text == frame && b && b->enabled;
        },
        milliseconds(5000));
    const tv3test::DumpedWindow* b = d.Visible(button, "Button");
    ASSERT_TRUE(b && b->enabled) << d.Describe();
    program_->Click(b->rect.CenterX(), b->rect.CenterY());
  };
  mark("12", kIn);
  d = program_->WaitFor(
      [](const tv3test::WindowDump& w) {
        const tv3test::DumpedWindow* f = w.Visible(kInFrame);
        return f && f->text == "12";
      },
      milliseconds(5000));
  ASSERT_EQ(d.Visible(kInFrame)->text, "12") << d.Describe();
  EXPECT_EQ(d.Visible(kSelectedFrames)->text, "N/A") << "no out point yet";
  mark("36", kOut);
  d = program_->WaitFor(
      [](const tv3test::WindowDump& w) {
        const tv3test::DumpedWindow* f = w.Visible(kSelectedFrames);
        return f && f->text != "N/A";
      },
      milliseconds(5000));
  ASSERT_TRUE(d.Visible(kSelectedFrames)) << d.Describe();
  EXPECT_EQ(d.Visible(kSelectedFrames)->text, "25");  // frames 12 to 36
  // Its time: the out point lies at the end of the out frame, so the time of those 25 frames.
  const std::string length = d.Visible(kSelectedTime)->text;
  ASSERT_EQ(length.size(), 11u) << length;
  EXPECT_EQ(length.substr(0, 8), "00:00:00") << length;
  EXPECT_EQ(length.substr(9), "25") << length;
  EXPECT_TRUE(d.Visible(kSelectedLabel)->Painted("Selected"));
}

}  // namespace

namespace {

// A time code typed into the position field moves the source settings page to that frame:
// the frame field follows, and the picture is that frame as ffmpeg decodes it, nearer to it
// than to its neighbours.
TEST_F(ProgramListsE2E, ATypedTimeCodeShowsThatFrame) {
  const std::string media = e2e::Ts302m(2);
  ASSERT_FALSE(media.empty());
  Start({media});
  if (IsSkipped()) return;
  static constexpr long kPicture = 1021, kTimeEdit = 1805, kFrameEdit = 1814;
  tv3test::WindowDump d;
  ASSERT_TRUE(OpenSourceSettings(&d)) << d.Describe() << program_->Errors();
  d = program_->WaitFor(
      [](const tv3test::WindowDump& w) {
        const tv3test::DumpedWindow* t = w.Visible(kTimeEdit);
        const tv3test::DumpedWindow* f = w.Visible(kFrameEdit);
        return w.Visible(kPicture) && t && t->text.size() == 11 && f && f->text == "0";
      },
      kSetupPageWait);
  const tv3test::DumpedWindow* edit = d.Visible(kTimeEdit);
  ASSERT_TRUE(edit && edit->text.size() == 11) << d.Describe();
  // The source's own form: a semicolon before the frames at 29.97 pictures a second.
  const std::string typed = "00:00:00" + edit->text.substr(8, 1) + "20";
  program_->Click(edit->rect.CenterX(), edit->rect.CenterY());
  program_->WaitFor(
      [](const tv3test::WindowDump& w) {
        const tv3test::DumpedWindow* t = w.Visible(kTimeEdit);
        return t && t->focus;
      },
      milliseconds(5000));
  program_->Key("End");
  for (int i = 0; i < 12; ++i) program_->Key("BackSpace");
  program_->Type(typed);
  d = program_->WaitFor(
      [](const tv3test::WindowDump& w) {
        const tv3test::DumpedWindow* f = w.Visible(kFrameEdit);
        return f && f->text == "20";
      },
      milliseconds(5000));
  ASSERT_TRUE(d.Visible(kFrameEdit)) << d.Describe();
  EXPECT_EQ(d.Visible(kFrameEdit)->text, "20") << d.Visible(kTimeEdit)->Describe();
  const tv3test::DumpedWindow* shown = d.Visible(kPicture);
  ASSERT_TRUE(shown) << d.Describe();
  ExpectShowsFrame(media, shown->rect, 20);
}

}  // namespace
