// Small services of the main program's user interface: folder and file choosers, special
// folders, help pages in the system's browser, file and folder tests, a lock, and timecode
// text turned into frame numbers.
#pragma once

#include <cstdint>
#include <mutex>
#include <string>
#include <vector>

#include "win/types.h"

namespace tv3farm {

// The chosen folder, or empty when cancelled; starts at `start`.
std::string BrowseForFolder(win::HWND owner, const std::string& start);

// The user's desktop folder (XDG_DESKTOP_DIR from the environment or user-dirs.dirs, else
// ~/Desktop, else home).
bool GetDesktopFolder(std::string* out);

// The current path of a special folder into out (260 bytes); only the desktop is known here.
inline constexpr int CSIDL_DESKTOP = 0x0000;
inline constexpr int CSIDL_DESKTOPDIRECTORY = 0x0010;
win::BOOL GetShellFolderPath(int folder, char* out);

// The target of a shortcut into target (260 bytes): a symbolic link, or a desktop entry of
// type Link whose URL is a local file. S_OK, or E_FAIL with an empty target.
inline constexpr int32_t kShortcutFailed = int32_t(0x80004005u);
int32_t ResolveShortcut(win::HWND window, const char* shortcut, char* target);

// Asks the desktop's file manager to show the file's properties (the FileManager1 service on
// the session bus); FALSE at once when no file manager owns the name or the call fails.
win::BOOL ShowShellProperties(win::HWND window, const std::string& path);

// The text of a string of the program in a small window at a screen point, above the others;
// a click anywhere or a key closes it. Its window, or null when the string is empty.
win::HWND ShowHelpPopup(win::HWND caller, const char* help_file, unsigned string_id, int x, int y);

// Window placement with a slide: the window rises into `rect` over 250 ms (animate) or is
// placed there at once, and shown; SlideWindowDown moves it down out of `rect` over 250 ms
// without activating it. There is no system animation here, so both move the window.
win::BOOL ShowWindowAnimated(win::HWND window, const win::RECT& rect, win::BOOL animate);
win::BOOL SlideWindowDown(win::HWND window, const win::RECT& rect);
// The height of the icon titles' font; this system has none, so the default 12.
int GetIconTitleFontHeight();

// An open or save dialog that can return several files.
class CMultiFileDialog {
 public:
  static constexpr uint32_t kAllowMultiSelect = 0x200;
  CMultiFileDialog(bool open, const std::string& default_extension, const std::string& file_name,
                   uint32_t flags, const std::string& filter, win::HWND parent);
  // 1 chosen, 2 cancelled or failed.
  int DoModal();
  const std::vector<std::string>& Results() const { return results_; }
  // The result list of a dialog's name buffer (a folder then names, or one path).
  static std::vector<std::string> SplitSelection(const char* buffer, size_t size, bool multi);

 private:
  bool open_;
  std::string extension_, file_name_, filter_;
  uint32_t flags_;
  win::HWND parent_;
  std::vector<std::string> results_;
};

// Help: the pages are HTML files "<topic>.htm" in the help folder, shown with the system's
// browser (xdg-open, started without a shell). False with `error` set when the folder or the
// page is missing or no browser can be started; once no browser could be started, later
// calls give up at once.
inline constexpr int kHelpTopic = 15;
bool ShowHelpTopic(const std::string& help_folder, int topic, std::string* error);
// The help pages of the installed program: share/transvue3/help beside its bin folder.
std::string InstalledHelpFolder();
void ResetHelpState();  // for tests

// Starts a program with its arguments as they stand (no shell reads them) and does not wait
// for it; its end is collected in the background. False when it cannot be started.
bool StartProgram(const std::vector<std::string>& argv);
// The system's opener on a file or folder (xdg-open); the path is made absolute so that it is
// never read as an option.
std::vector<std::string> OpenerCommand(const std::string& path);

char* CopyString(char* dst, const char* src, unsigned size);  // null when src did not fit
bool IsFolderAccessible(const std::string& path);
bool FileExists(const std::string& path);

class CSyncLock {
 public:
  void Init() {}
  void Destroy() {}
  void Lock() { m_.lock(); }
  void Unlock() { m_.unlock(); }

 private:
  std::mutex m_;
};

struct TimecodeFields {
  int32_t hours = 0, minutes = 0, seconds = 0, frames = 0;
  bool drop_frame = false;  // the last field separator was ";"
};
int ParseTimecode(const char* text, TimecodeFields* out);  // 0, or 6 for a null argument
uint32_t TimecodeToFrames(const char* text, unsigned rate_numerator, unsigned rate_denominator,
                          int mode);
uint32_t TimecodeFieldsToFrames(const TimecodeFields* fields, unsigned rate_numerator,
                                unsigned rate_denominator, int mode);

}  // namespace tv3farm
