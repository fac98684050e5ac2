// A program run as a person uses it: on an X server of its own (Xvfb), driven only through
// that server with XTest (pointer moves, clicks and keys at screen coordinates), and read back
// from the window-tree dump the program writes on SIGUSR1 (TRANSVUE_WINDOW_DUMP) and from
// screen snapshots.
#pragma once

#include <sys/types.h>

#include <chrono>
#include <functional>
#include <memory>
#include <string>
#include <vector>

#include "tv3test/support.h"

namespace tv3test {

struct ScreenRect {
  int left = 0, top = 0, right = 0, bottom = 0;
  int Width() const { return right - left; }
  int Height() const { return bottom - top; }
  int CenterX() const { return (left + right) / 2; }
  int CenterY() const { return (top + bottom) / 2; }
  bool Empty() const { return right <= left || bottom <= top; }
};

struct PaintedText {
  std::string text;
  ScreenRect rect;
};

// One window of the dump, as the program saw it.
struct DumpedWindow {
  unsigned long hwnd = 0, parent = 0;
  int depth = 0;
  long id = 0;
  std::string cls, text;
  ScreenRect rect;
  bool visible = false, enabled = false, focus = false;
  unsigned long style = 0;
  std::string sel, seltext;  // the class's selection; empty for classes without one
  std::vector<PaintedText> painted;

  // The painted text equal to text (or, with part, holding it); null when none.
  const PaintedText* Painted(const std::string& text, bool part = false) const;
  std::string Describe() const;
};

struct WindowDump {
  int screen_width = 0, screen_height = 0;
  std::vector<DumpedWindow> windows;  // in tree order, parents first

  // The first window matching; null when none.
  const DumpedWindow* Find(const std::function<bool(const DumpedWindow&)>& match) const;
  std::vector<const DumpedWindow*> All(const std::function<bool(const DumpedWindow&)>& match) const;
  // A visible window by control id (and class, when given).
  const DumpedWindow* Visible(long id, const std::string& cls = "") const;
  // A visible window by caption (and class, when given).
  const DumpedWindow* VisibleText(const std::string& text, const std::string& cls = "") const;
  // The window whose shown painting drew the text (the innermost visible one); null when none.
  const DumpedWindow* PaintedBy(const std::string& text, const PaintedText** where = nullptr,
                                bool part = false) const;
  const DumpedWindow* Parent(const DumpedWindow& w) const;
  std::string Describe() const;
};

// Parses a dump file's text; false on a text that is not a whole dump.
bool ParseWindowDump(const std::string& text, WindowDump* out);

class ProgramUnderX {
 public:
  // Starts Xvfb at the screen size, then argv with exactly env (plus DISPLAY and the dump's
  // file) in folder cwd. ok() tells whether both run.
  ProgramUnderX(const std::vector<std::string>& argv, const std::vector<std::string>& env,
                const std::string& cwd, const std::string& screen = "1280x1024x24");
  ~ProgramUnderX();
  ProgramUnderX(const ProgramUnderX&) = delete;
  ProgramUnderX& operator=(const ProgramUnderX&) = delete;

  bool ok() const { return ok_; }
  const std::string& why() const { return why_; }
  const std::string& display() const { return server_.display(); }
  pid_t pid() const { return pid_; }
  bool Running();
  // SIGTERM, then SIGKILL after the limit; the exit status (128 + signal when killed).
  int Stop(std::chrono::milliseconds limit = std::chrono::milliseconds(3000));
  int Wait(std::chrono::milliseconds limit);
  // The program's standard error so far.
  std::string Errors() const;

  // Until the program's start-up picture has gone (at most 30 s), once: it stands topmost
  // over the frame for a while after start. The input calls below wait so before the first.
  void AwaitStartUp();
  // Input through the server, each followed by a round trip so the server has taken it.
  void Move(int x, int y);
  void Click(int x, int y, int button = 1);
  void DoubleClick(int x, int y);
  void Press(int button);
  void Release(int button);
  void Drag(int x0, int y0, int x1, int y1);
  // A key by keysym name with modifiers: "BackSpace", "ctrl+a", "shift+End", "alt+F4".
  void Key(const std::string& combo);
  // Text as typed keys (printable ASCII; shift where the key map wants it).
  void Type(const std::string& text);

  // Gives the shown top-level window of that title a new size through the server, as a
  // window manager does when a person drags its frame; false when no such window shows.
  bool Resize(const std::string& title, int width, int height);

  // The window tree now (after the program has gone idle); empty dump on failure.
  WindowDump Dump(std::chrono::milliseconds limit = std::chrono::milliseconds(5000));
  // Dumps until match holds or the limit passes; the last dump either way.
  WindowDump WaitFor(const std::function<bool(const WindowDump&)>& match,
                     std::chrono::milliseconds limit = std::chrono::milliseconds(5000));
  // The whole screen as a PNG file.
  bool Snapshot(const std::string& png_path);

 private:
  void Sync();
  // Whether a window of the program is mapped on the screen.
  bool Shows();

  Xvfb server_;
  TempDir dir_;
  std::string dump_path_, err_path_;
  pid_t pid_ = -1;
  bool ok_ = false;
  bool shown_ = false;
  bool started_up_ = false;
  std::string why_;
  struct Connection;
  std::unique_ptr<Connection> x_;
};

}  // namespace tv3test
