// Shell, file-dialog, help and timecode helpers of the main program.
#include "tv3farm/shell_utils.h"

#include <gio/gio.h>
#include <limits.h>
#include <spawn.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cmath>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <thread>

#include "win/dialogs.h"
#include "win/dragdrop.h"
#include "win/gdi.h"
#include "win/resources.h"
#include "win/window.h"

// Gathers the desktop services the program needs: folder and file choosers, shortcut targets, file
// properties over D-Bus, help pages, starting other programs, timecode arithmetic and sliding
// windows. Most functions stand alone and report failure through their return value. Paths handed
// out in character buffers go through CopyString, whose null result marks a text that did not fit.
// Help pages share one piece of state: after the opener fails to start, ShowHelpTopic refuses
// further requests until ResetHelpState is called.
extern char** environ;

namespace tv3farm {

namespace {

// Length of both slide animations in milliseconds.
constexpr win::DWORD kSlideMs = 250;

// Set when the opener cannot be started, so that later help requests fail at once with the same
// message. A missing page does not set it.
std::atomic<bool> g_help_failed{false};

// An unset and an empty HOME are treated alike; both give the root folder.
std::string Home() {
  const char* home = getenv("HOME");
  return home && *home ? home : "/";
}

}  // namespace

std::string BrowseForFolder(win::HWND owner, const std::string& start) {
  char path[260];
  CopyString(path, start.c_str(), sizeof path);  // a longer start is shortened
  win::BROWSEINFO bi;
  bi.hwndOwner = owner;
  bi.lpszTitle = "Choose a folder";
  bi.initial = path;
  bi.ulFlags = win::BIF_RETURNONLYFSDIRS | win::BIF_NEWDIALOGSTYLE;
  // The same buffer carries the start folder in and the chosen folder out. Cancelling gives an
  // empty string.
  if (!win::BrowseForFolder(bi, path, sizeof path)) return {};
  return path;
}

// Tries the environment, then the user's user-dirs.dirs file, then a Desktop folder in the home
// folder, and last the home folder itself. The first that applies wins.
bool GetDesktopFolder(std::string* out) {
  // A relative path in the variable is ignored and the search goes on.
  if (const char* env = getenv("XDG_DESKTOP_DIR"); env && env[0] == '/') {
    *out = env;
    return true;
  }
  const char* config = getenv("XDG_CONFIG_HOME");
  const std::string dirs =
      (config && *config ? std::string(config) : Home() + "/.config") + "/user-dirs.dirs";
  std::ifstream in(dirs);
  std::string line;
  while (std::getline(in, line)) {
    const std::string key = "XDG_DESKTOP_DIR=\"";
    // The prefix test comes first, so back() is not reached on an empty line. Lines without a
    // closing quote are skipped.
    if (line.compare(0, key.size(), key) != 0 || line.back() != '"') continue;
    std::string value = line.substr(key.size(), line.size() - key.size() - 1);
    // The file may name the folder relative to the home folder: with HOME=/home/u, "$HOME/Desktop"
    // becomes "/home/u/Desktop". No other variable is expanded.
    if (value.compare(0, 5, "$HOME") == 0) value = Home() + value.substr(5);
    *out = value;
    return true;
  }
  const std::string desktop = Home() + "/Desktop";
  *out = IsFolderAccessible(desktop) ? desktop : Home();
  return true;
}

// Only the two desktop folders are supported. The caller's buffer must hold 260 bytes, and on
// failure a non-null buffer is left as an empty string.
win::BOOL GetShellFolderPath(int folder, char* out) {
  if (!out) return FALSE;
  out[0] = 0;
  if (folder != CSIDL_DESKTOP && folder != CSIDL_DESKTOPDIRECTORY) return FALSE;
  std::string path;
  if (!GetDesktopFolder(&path) || path.empty()) return FALSE;
  // A shortened path would name a different place, so one that does not fit is a failure, not a
  // partial result.
  if (!CopyString(out, path.c_str(), 260)) {
    out[0] = 0;
    return FALSE;
  }
  return TRUE;
}

namespace {
// The local file a desktop entry of type Link points to; empty when it is no such entry.
std::string DesktopLinkTarget(const std::string& file) {
  std::ifstream in(file);
  std::string line, type, url;
  bool in_entry = false;
  while (std::getline(in, line)) {
    // Files written with CR LF line ends would otherwise leave a carriage return on the type and
    // the address.
    if (!line.empty() && line.back() == '\r') line.pop_back();
    if (!line.empty() && line[0] == '[') {
      // Keys count only inside this group; another group, such as an action, may have keys of the
      // same name.
      in_entry = line == "[Desktop Entry]";
      continue;
    }
    if (!in_entry) continue;
    if (line.rfind("Type=", 0) == 0) type = line.substr(5);
    if (line.rfind("URL=", 0) == 0) url = line.substr(4);
  }
  if (type != "Link" || url.empty()) return {};
  // A plain absolute path is accepted as it stands; anything else is read as a URI list that must
  // give exactly one local path.
  if (url[0] == '/') return url;
  const std::vector<std::string> paths = win::PathsFromUriList(url);
  return paths.size() == 1 ? paths[0] : std::string();
}
}  // namespace

// Accepts a symbolic link or a desktop entry of type Link and writes the final path to target,
// which must hold 260 bytes. Returns 0 on success. On failure a non-null target is left empty.
int32_t ResolveShortcut(win::HWND, const char* shortcut, char* target) {
  if (!target) return kShortcutFailed;
  target[0] = 0;
  if (!shortcut || !*shortcut) return kShortcutFailed;
  struct stat st;
  // lstat looks at the link itself; stat would follow it and the symbolic-link case could not be
  // told apart.
  if (lstat(shortcut, &st) != 0) return kShortcutFailed;
  std::string found;
  if (S_ISLNK(st.st_mode)) {
    // The link's own path is enough, because realpath below follows it.
    found = shortcut;
  } else if (S_ISREG(st.st_mode)) {
    found = DesktopLinkTarget(shortcut);
    if (found.empty()) return kShortcutFailed;
  } else {
    return kShortcutFailed;
  }
  // The target in full, every link on the way followed; one that leads nowhere fails.
  char resolved[PATH_MAX];
  if (!realpath(found.c_str(), resolved) || !CopyString(target, resolved, 260)) {
    target[0] = 0;
    return kShortcutFailed;
  }
  return 0;
}

// Asks a running file manager over the session bus to show its properties window. Returns FALSE if
// there is no bus, no file manager on it, or the call fails.
win::BOOL ShowShellProperties(win::HWND, const std::string& path) {
  if (path.empty()) return FALSE;
  std::error_code ec;
  // The path has to be absolute, because a file URI cannot be built from a relative one.
  const std::string full = std::filesystem::absolute(path, ec).string();
  if (ec) return FALSE;
  // The session bus the desktop announces; none is ever started for this.
  std::string address;
  if (const char* env = getenv("DBUS_SESSION_BUS_ADDRESS"); env && *env) {
    address = env;
  } else if (const char* run = getenv("XDG_RUNTIME_DIR"); run && *run) {
    struct stat st;
    const std::string socket = std::string(run) + "/bus";
    // Only an existing socket is used, so a missing bus is noticed here without a connection
    // attempt.
    if (stat(socket.c_str(), &st) == 0 && S_ISSOCK(st.st_mode)) address = "unix:path=" + socket;
  }
  if (address.empty()) return FALSE;
  GError* error = nullptr;
  // A connection of its own, closed again: the call is rare, and the bus may change.
  GDBusConnection* bus = g_dbus_connection_new_for_address_sync(
      address.c_str(),
      GDBusConnectionFlags(G_DBUS_CONNECTION_FLAGS_AUTHENTICATION_CLIENT |
                           G_DBUS_CONNECTION_FLAGS_MESSAGE_BUS_CONNECTION),
      nullptr, nullptr, &error);
  if (!bus) {
    g_clear_error(&error);
    return FALSE;
  }
  constexpr const char* kName = "org.freedesktop.FileManager1";
  bool ok = false;
  // Asks first whether a file manager owns the name, with a limit of 2 seconds, so that the real
  // call is not made without a receiver.
  GVariant* owned = g_dbus_connection_call_sync(
      bus, "org.freedesktop.DBus", "/org/freedesktop/DBus", "org.freedesktop.DBus", "NameHasOwner",
      g_variant_new("(s)", kName), G_VARIANT_TYPE("(b)"), G_DBUS_CALL_FLAGS_NONE, 2000, nullptr,
      &error);
  gboolean has_owner = FALSE;
  if (owned) {
    g_variant_get(owned, "(b)", &has_owner);
    g_variant_unref(owned);
  }
  // The error slot is used again below and has to be empty before the next call.
  g_clear_error(&error);
  gchar* uri = has_owner ? g_filename_to_uri(full.c_str(), nullptr, nullptr) : nullptr;
  if (uri) {
    const gchar* uris[] = {uri, nullptr};
    // The reply matters only as a sign of success. NO_AUTO_START keeps the bus from launching a
    // file manager, and the wait is limited to 5 seconds.
    GVariant* reply = g_dbus_connection_call_sync(
        bus, kName, "/org/freedesktop/FileManager1", kName, "ShowItemProperties",
        g_variant_new("(^ass)", uris, ""), nullptr, G_DBUS_CALL_FLAGS_NO_AUTO_START, 5000, nullptr,
        &error);
    ok = reply != nullptr;
    if (reply) g_variant_unref(reply);
    g_clear_error(&error);
    g_free(uri);
  }
  // Reached whether or not the request worked, since the connection belongs to this call alone.
  g_dbus_connection_close_sync(bus, nullptr, nullptr);
  g_object_unref(bus);
  return ok ? TRUE : FALSE;
}

namespace {
constexpr const char* kHelpPopupClass = "Stlm.HelpPopup";
constexpr int kHelpPopupWidth = 280, kHelpPopupMargin = 6;

// Paints the window text as a help note and closes the window on a click, a key or the loss of
// focus or mouse capture. The text is kept as the window's title, so no further data has to be
// stored.
win::LRESULT HelpPopupProc(win::HWND h, win::UINT msg, win::WPARAM wp, win::LPARAM lp) {
  using namespace win;
  switch (msg) {
    case WM_PAINT: {
      PAINTSTRUCT ps;
      HDC dc = BeginPaint(h, &ps);
      RECT r;
      GetClientRect(h, &r);
      FillSolidRect(dc, r, RGB(255, 255, 225));
      SetBkMode(dc, TRANSPARENT);
      SetTextColor(dc, RGB(0, 0, 0));
      SelectObject(dc, GetStockObject(DEFAULT_GUI_FONT));
      // The same margin is used when ShowHelpPopup computes the size; the two must agree or the
      // text would wrap differently from what was measured.
      InflateRect(&r, -kHelpPopupMargin, -kHelpPopupMargin);
      DrawText(dc, GetWindowText(h), &r, DT_LEFT | DT_WORDBREAK | DT_NOPREFIX);
      EndPaint(h, &ps);
      return 0;
    }
    case WM_LBUTTONDOWN:
    case WM_RBUTTONDOWN:
    case WM_KEYDOWN:
    case WM_SYSKEYDOWN:
    case WM_KILLFOCUS:
      DestroyWindow(h);
      return 0;
    case WM_CAPTURECHANGED:
      // lp names the window that receives the capture; the popup goes only when that is another
      // window.
      if (reinterpret_cast<HWND>(lp) != h) DestroyWindow(h);
      return 0;
  }
  return DefWindowProc(h, msg, wp, lp);
}
}  // namespace

// Shows a string resource in a small popup near the given point. Returns null when the string is
// empty or the window cannot be created.
win::HWND ShowHelpPopup(win::HWND caller, const char*, unsigned string_id, int x, int y) {
  using namespace win;
  const std::string text = LoadString(ThisModule(), string_id);
  if (text.empty()) return nullptr;
  // The static initialiser runs once, so the window class is registered on the first popup only.
  static const bool registered = [] {
    WNDCLASS wc;
    wc.lpfnWndProc = HelpPopupProc;
    wc.lpszClassName = kHelpPopupClass;
    wc.hCursor = LoadCursor(nullptr, IDC_ARROW);
    RegisterClass(wc);
    return true;
  }();
  (void)registered;
  // Sized to the text, wrapped at a readable width, and kept on the screen.
  HDC dc = GetDC(nullptr);
  SelectObject(dc, GetStockObject(DEFAULT_GUI_FONT));
  // DT_CALCRECT draws nothing; it adjusts this rectangle to the height, and if needed the width,
  // of the wrapped text.
  RECT r{0, 0, kHelpPopupWidth, 0};
  DrawText(dc, text, &r, DT_LEFT | DT_WORDBREAK | DT_NOPREFIX | DT_CALCRECT);
  ReleaseDC(nullptr, dc);
  // Adds the margin on both sides and 2 pixels for the border: text 200 wide gives 200 + 12 + 2 =
  // 214.
  const int cx = int(r.right) + 2 * kHelpPopupMargin + 2,
            cy = int(r.bottom) + 2 * kHelpPopupMargin + 2;
  const int sx = GetSystemMetrics(SM_CXSCREEN), sy = GetSystemMetrics(SM_CYSCREEN);
  // The lower limit is applied last, so a popup larger than the screen starts at 0 and keeps its
  // beginning visible.
  x = std::max(0, std::min(x, sx - cx));
  y = std::max(0, std::min(y, sy - cy));
  HWND popup = CreateWindowEx(WS_EX_TOPMOST, kHelpPopupClass, text.c_str(), WS_POPUP | WS_BORDER, x,
                              y, cx, cy, caller, nullptr, nullptr, nullptr);
  if (!popup) return nullptr;
  SetWindowPos(popup, HWND_TOP, 0, 0, 0, 0, SWP_NOMOVE | SWP_NOSIZE | SWP_SHOWWINDOW);
  SetFocus(popup);
  // With the capture held, a click elsewhere also reaches the popup and closes it. Focus does the
  // same for keys.
  SetCapture(popup);
  return popup;
}

CMultiFileDialog::CMultiFileDialog(bool open, const std::string& default_extension,
                                   const std::string& file_name, uint32_t flags,
                                   const std::string& filter, win::HWND parent)
    : open_(open),
      extension_(default_extension),
      file_name_(file_name),
      filter_(filter),
      flags_(flags),
      parent_(parent) {}

// Splits what the file dialog left in its buffer. One selected file is a single full path. Several
// files are a folder followed by bare names, each ended by a zero byte, with an empty name at the
// end: "/a", "x", "y" gives "/a/x" and "/a/y".
std::vector<std::string> CMultiFileDialog::SplitSelection(const char* buffer, size_t size,
                                                          bool multi) {
  std::vector<std::string> out;
  const size_t first = strnlen(buffer, size);
  if (first == 0) return out;
  const std::string head(buffer, first);
  // No second string means that the first one is already a complete path, even in multi-select
  // mode.
  if (!multi || first + 1 >= size || buffer[first + 1] == 0) {
    out.push_back(head);
    return out;
  }
  for (size_t at = first + 1; at < size && buffer[at];) {
    const size_t n = strnlen(buffer + at, size - at);
    // The root folder already ends in a slash and must not get a second one.
    out.push_back(head + (head.back() == '/' ? "" : "/") + std::string(buffer + at, n));
    at += n + 1;
  }
  return out;
}

// Returns 1 when files were chosen and 2 otherwise, the values of IDOK and IDCANCEL. Results of an
// earlier run are cleared first, so a cancelled dialog leaves none.
int CMultiFileDialog::DoModal() {
  results_.clear();
  // Several names share this one buffer, so it is far larger than a single path needs.
  std::vector<char> buffer(64000, 0);
  std::string folder, name = file_name_;
  const size_t slash = file_name_.find_last_of("/\\");
  if (slash != std::string::npos) {
    folder = file_name_.substr(0, slash);
    name = file_name_.substr(slash + 1);
  }
  CopyString(buffer.data(), name.c_str(), unsigned(buffer.size()));
  std::string filter = filter_;
  // Filters are written with bars, as in "Text|*.txt|", but the dialog wants zero bytes between
  // the parts and an empty string at the end. The extra zero and the string's own terminator
  // provide that end.
  for (char& c : filter) c = c == '|' ? '\0' : c;
  filter.push_back('\0');
  win::OPENFILENAME ofn;
  ofn.hwndOwner = parent_;
  ofn.lpstrFilter = filter.c_str();
  ofn.nFilterIndex = 1;
  ofn.lpstrFile = buffer.data();
  ofn.nMaxFile = win::DWORD(buffer.size());
  ofn.lpstrInitialDir = folder.empty() ? nullptr : folder.c_str();
  ofn.lpstrDefExt = extension_.empty() ? nullptr : extension_.c_str();
  ofn.Flags = flags_;
  const bool chosen = open_ ? win::GetOpenFileName(&ofn) : win::GetSaveFileName(&ofn);
  if (!chosen) return 2;
  results_ = SplitSelection(buffer.data(), buffer.size(), (flags_ & kAllowMultiSelect) != 0);
  return 1;
}

// Finds the help folder relative to the running program, so an installation can be moved as a
// whole: /opt/t/bin/app gives /opt/t/bin/../share/transvue3/help. Empty when the program's path
// cannot be read.
std::string InstalledHelpFolder() {
  char exe[4096];
  // readlink adds no terminating zero, so the string is built from the returned length.
  const ssize_t n = readlink("/proc/self/exe", exe, sizeof exe - 1);
  if (n <= 0) return {};
  std::string path(exe, size_t(n));
  const size_t slash = path.find_last_of('/');
  return slash == std::string::npos ? std::string()
                                    : path.substr(0, slash) + "/../share/transvue3/help";
}

bool ShowHelpTopic(const std::string& help_folder, int topic, std::string* error) {
  auto fail = [error](std::string why) {
    if (error) *error = std::move(why);
    return false;
  };
  if (g_help_failed) return fail("No web browser could be started to show the help.");
  std::string page = help_folder + "/" + std::to_string(topic) + ".htm";
  // Tries the .htm page first, then .html.
  if (!FileExists(page)) page += "l";
  if (!FileExists(page))
    return fail("The help page " + std::to_string(topic) + " cannot be found in " +
                (help_folder.empty() ? std::string("the help folder") : help_folder) + ".");
  std::string program = "xdg-open";
  char* argv[] = {program.data(), page.data(), nullptr};
  pid_t pid;
  posix_spawn_file_actions_t actions;
  posix_spawn_file_actions_init(&actions);
  // The opener gets standard input, output and error only, so a browser it starts does not hold
  // this program's files open.
  posix_spawn_file_actions_addclosefrom_np(&actions, 3);
  const int rc = posix_spawnp(&pid, program.c_str(), &actions, nullptr, argv, environ);
  posix_spawn_file_actions_destroy(&actions);
  if (rc != 0) {
    g_help_failed = true;
    return fail("No web browser could be started to show the help.");
  }
  // The opener hands the page to the browser and ends; it is not left behind.
  int status;
  // Collects the opener so that no zombie process remains. Its exit status is not looked at: true
  // means that it was started, not that the page appeared.
  waitpid(pid, &status, 0);
  return true;
}

// Starts a program without waiting for it, looking the name up in PATH when it has no slash. True
// means that it was started; how it ends is not reported.
bool StartProgram(const std::vector<std::string>& argv) {
  if (argv.empty() || argv[0].empty()) return false;
  std::vector<std::string> args = argv;
  std::vector<char*> pointers;
  // The pointers refer into args, which must not change or go away before the spawn call.
  for (std::string& a : args) pointers.push_back(a.data());
  pointers.push_back(nullptr);
  pid_t pid;
  posix_spawn_file_actions_t actions;
  posix_spawn_file_actions_init(&actions);
  posix_spawn_file_actions_addclosefrom_np(&actions, 3);
  const int rc = posix_spawnp(&pid, args[0].c_str(), &actions, nullptr, pointers.data(), environ);
  posix_spawn_file_actions_destroy(&actions);
  if (rc != 0) return false;
  // A player may run as long as the user watches: the page does not wait for it.
  std::thread([pid] {
    int status;
    waitpid(pid, &status, 0);
  }).detach();
  return true;
}

std::vector<std::string> OpenerCommand(const std::string& path) {
  std::error_code ec;
  std::filesystem::path full = std::filesystem::absolute(path, ec);
  // If the absolute path cannot be formed, the path is passed on as given.
  return {"xdg-open", ec ? path : full.string()};
}

void ResetHelpState() {
  g_help_failed = false;
}

// Copies with a guaranteed terminating zero. A text that does not fit is shortened to size - 1
// bytes and null is returned, so callers can either accept the short form or treat it as an error.
// With size 4, "abcd" leaves "abc" and returns null.
char* CopyString(char* dst, const char* src, unsigned size) {
  if (!dst || !src || size == 0) return nullptr;
  const size_t n = strnlen(src, size);
  if (n < size) {
    std::memcpy(dst, src, n + 1);
    return dst;
  }
  std::memcpy(dst, src, size - 1);
  dst[size - 1] = 0;
  return nullptr;
}

bool IsFolderAccessible(const std::string& path) {
  struct stat st;
  // Execute permission on a folder is the right to enter it; being able to list it is not tested.
  return stat(path.c_str(), &st) == 0 && S_ISDIR(st.st_mode) && access(path.c_str(), X_OK) == 0;
}

bool FileExists(const std::string& path) {
  struct stat st;
  return !path.empty() && stat(path.c_str(), &st) == 0;
}

// Reads up to four fields and aligns them to the right, so short input means the smallest units:
// "10:05" is 10 seconds and 5 frames. Returns 0, or 6 for a null argument. A field without digits
// counts as 0.
int ParseTimecode(const char* text, TimecodeFields* out) {
  if (!text || !out) return 6;
  int32_t values[4] = {};
  int count = 0;
  char last = 0;
  const char* rest = text;
  while (count < 4) {
    while (*rest == ' ') ++rest;
    if (!*rest) break;
    const char* end = strchr(rest, ':');
    // A semicolon separates only when no colon is left ahead, as before the frames in
    // "01:00:00;02".
    if (!end) end = strchr(rest, ';');
    if (!end) end = rest + strlen(rest);
    // The number at the field's start: a sign, then digits.
    const char* p = rest;
    bool negative = false;
    if (p < end && (*p == '+' || *p == '-')) negative = *p++ == '-';
    int64_t v = 0;
    while (p < end && *p >= '0' && *p <= '9' && v < 1000000000) v = v * 10 + (*p++ - '0');
    values[count++] = int32_t(negative ? -v : v);
    if (!*end) break;
    last = *end;
    rest = end + 1;
  }
  *out = TimecodeFields{};
  int32_t* fields[4] = {&out->hours, &out->minutes, &out->seconds, &out->frames};
  // With two values the first goes to index 2 (seconds) and the second to index 3 (frames).
  for (int i = 0; i < count; ++i) *fields[4 - count + i] = values[i];
  out->drop_frame = last == ';';
  return 0;
}

// Gives 0 for unusable arguments, which a caller cannot tell from the timecode zero.
uint32_t TimecodeToFrames(const char* text, unsigned num, unsigned den, int mode) {
  if (!text || num == 0 || den == 0) return 0;
  TimecodeFields f;
  if (ParseTimecode(text, &f) != 0) return 0;
  return TimecodeFieldsToFrames(&f, num, den, mode);
}

uint32_t TimecodeFieldsToFrames(const TimecodeFields* f, unsigned num, unsigned den, int mode) {
  if (!f || num == 0 || den == 0) return 0;
  // Any mode outside 1 to 3 means choose from the rate and the separator. A fractional rate with a
  // drop-frame timecode gives mode 3 at 29.97 and mode 2 at others: 30000/1001 yields 2997,
  // 60000/1001 yields 5994. Everything else is mode 1.
  if (mode <= 0 || mode > 3) {
    if (den != 1 && f->drop_frame)
      mode = uint64_t(num) * 100 / den == 2997 ? 3 : 2;
    else
      mode = 1;
  }
  const int64_t s = int64_t(f->seconds) + (int64_t(f->minutes) + int64_t(f->hours) * 60) * 60;
  int64_t frames = f->frames;
  int64_t result;
  switch (mode) {
    case 1:
      // Counts with the rate rounded up to a whole number: 30000/1001 counts as 30, so 10 seconds
      // are 300 frames.
      result = frames + s * int64_t((uint64_t(den) + num - 1) / den);
      break;
    case 2:
      // Uses the true rate and rounds the frames of the full seconds up: 60 seconds at 30000/1001
      // are 1798.2, so 1799.
      result = frames + int64_t(std::ceil(double(s) * num / den));
      break;
    default: {
      const int64_t m = s / 60;
      // Frame numbers 0 and 1 do not exist at the start of a minute, except each tenth.
      // 00:01:00;00 is treated as frame 1 and gives 1 + 1800 - 2 = 1799, the same as 00:00:59;29.
      if ((frames + 30 * s) % 1800 == 0 && m % 10 != 0) frames = 1;
      // Two numbers are dropped per minute but not in each tenth one: ten minutes are 18000 - 20 +
      // 2 = 17982 frames.
      result = frames + 30 * s - 2 * m + 2 * (m / 10);
      break;
    }
  }
  return uint32_t(result);
}

using namespace win;

// Moves the window up to its place and blocks the caller while it slides. The position follows
// elapsed time rather than a step count, so a slow machine shows fewer steps instead of a longer
// slide.
BOOL ShowWindowAnimated(HWND window, const RECT& rect, BOOL animate) {
  if (!IsWindow(window)) return FALSE;
  const int cx = rect.right - rect.left, cy = rect.bottom - rect.top;
  SetWindowPos(window, nullptr, rect.left, rect.top, 0, 0, SWP_NOZORDER | SWP_SHOWWINDOW);
  if (animate) {
    const DWORD start = GetTickCount();
    for (DWORD elapsed = 0; elapsed < kSlideMs; elapsed = GetTickCount() - start) {
      const int y = int(double(cy) * (1.0 - double(elapsed) / kSlideMs));
      // Stops before the window would rise above its final position; with a height of 200 and a
      // top of 50 that happens after about 190 ms.
      if (y < rect.top) break;
      SetWindowPos(window, nullptr, rect.left, y, cx, cy, SWP_NOZORDER);
      UpdateWindow(window);
      std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
  }
  // Sets the exact final rectangle, wherever the timed loop ended and also when no animation was
  // asked for.
  SetWindowPos(window, nullptr, rect.left, rect.top, cx, cy, SWP_NOZORDER | SWP_SHOWWINDOW);
  return TRUE;
}

BOOL SlideWindowDown(HWND window, const RECT& rect) {
  if (!IsWindow(window)) return FALSE;
  const int cx = rect.right - rect.left, cy = rect.bottom - rect.top;
  const DWORD start = GetTickCount();
  for (DWORD elapsed = 0; elapsed < kSlideMs; elapsed = GetTickCount() - start) {
    // Starts at rect.top and moves down by the window's height over the full time: with height 100
    // and top 10, y is 50 after 100 ms.
    const int y = int(elapsed) * cy / int(kSlideMs) + rect.top;
    if (y > cy) break;
    SetWindowPos(window, nullptr, 15, y, cx, cy, SWP_NOZORDER | SWP_NOACTIVATE);
    // The moving window uncovers parts of its parent, which are redrawn at once because no
    // messages are handled during the loop.
    if (HWND parent = GetParent(window)) UpdateWindow(parent);
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }
  return TRUE;
}

int GetIconTitleFontHeight() {
  return 12;
}

}  // namespace tv3farm
