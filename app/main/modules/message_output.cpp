// Message boxes, engine errors and the log file.
#include "tv3app/message_output.h"

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <ctime>
#include <mutex>

#include "platform/strings.h"
#include "sui/sui.h"
#include "tv3app/command_line.h"
#include "tv3app/strings.h"
#include "win/dialogs.h"
#include "win/messages.h"

namespace tv3app {

int MessageOutput::ShowMessage(const std::string& text, win::UINT type, win::HWND owner) {
  if (flags & AF_NOUSER) {
    // Without a log the box's text would reach nobody: standard error takes it.
    if (flags & AF_LOG)
      WriteLog(text);
    else
      fprintf(stderr, "%s\n", text.c_str());
    return (type & win::MB_YESNO) ? 6 : 1;
  }
  if (no_display) {
    if (flags & AF_LOG) WriteLog(text);
    fprintf(stderr, "%s\n", text.c_str());
    unseen_message_ = true;
    return (type & win::MB_YESNO) ? 6 : 1;
  }
  std::string caption = LoadText(IDS_APP_TITLE);
  if (!owner) owner = main_window;
  // While a modal dialog holds the main window disabled, a box owned by that window would
  // leave the dialog usable under it: the dialog owns the box.
  if (owner == main_window && owner && !win::IsWindowEnabled(owner))
    if (win::HWND active = win::GetActiveWindow()) owner = active;
  if (!initialised) return win::MessageBox(owner, text.c_str(), caption.c_str(), type);
  return SUIMessageBox(owner, text.c_str(), caption.c_str(), type);
}

int MessageOutput::MessageBoxRes(uint32_t string_id, win::UINT type, win::HWND owner) {
  return ShowMessage(LoadText(string_id), type, owner);
}

int MessageOutput::ReportStatus(int status) {
  if (status == 0) return 0;
  VNTErrorInfo info;
  ClearErrorInfo(&info);
  if (error_source_ && error_source_(status, &info)) ShowErrorInfo(info);
  return status;
}

std::string MessageOutput::ErrorInfoText(const VNTErrorInfo& info) {
  auto field = [](const char* f, size_t n) { return std::string(f, strnlen(f, n)); };
  std::string text = field(info.message, sizeof(info.message));
  std::string name = field(info.module, sizeof(info.module));
  std::string more = field(info.moduleInfo, sizeof(info.moduleInfo));
  if (!name.empty()) text += "\n\n" + LoadText(IDS_MODULE) + ": " + name;
  if (!more.empty()) text += "\n" + LoadText(IDS_MODULE_INFO) + ": " + more;
  return text;
}

void MessageOutput::ShowErrorInfo(const VNTErrorInfo& info) {
  if (!(info.flags & VNT_EI_NOTEXT)) {
    std::string text = ErrorInfoText(info);
    if (flags & (AF_LOG | AF_NOUSER)) {
      LogError(text);
      // Standard error takes it where nobody sees a box, or where no log does.
      const bool unseen = no_display && !(flags & AF_NOUSER);
      if (unseen || !(flags & AF_LOG)) fprintf(stderr, "Error: %s\n", text.c_str());
      if (unseen) unseen_message_ = true;
    } else {
      ShowMessage(text, win::MB_OK);
    }
  }
  if (info.flags & VNT_EI_FATAL) {
    had_error_ = true;
    if (main_window && (flags & (AF_LOG | AF_NOUSER)))
      LogError(std::string("Fatal: exiting ") + kApplicationName);
    // Settings and the autosave copy are kept before the process ends at once.
    if (fatal_) fatal_();
    if (terminate_)
      terminate_();
    else
      std::_Exit(EXIT_FAILURE);
  }
}

void MessageOutput::WriteLog(const std::string& text) const {
  if (log_path_.empty()) return;
  // The libraries' coder threads write lines too: one whole line at a time.
  static std::mutex mutex;
  std::lock_guard<std::mutex> lock(mutex);
  FILE* f = fopen(log_path_.c_str(), "a");
  int error = f ? 0 : errno;
  if (f) {
    if (fputs(text.c_str(), f) < 0 || fputc('\n', f) == EOF) error = errno;
    if (fclose(f) != 0 && !error) error = errno;
  }
  if (!error) return;
  // A full disk, say: the line reaches standard error instead, and the run does not end as
  // though everything had been said.
  if (!log_failed_)
    fprintf(stderr, "%s\n",
            platform::Format(LoadText(IDS_LOG_UNUSABLE).c_str(), log_path_.c_str(), strerror(error))
                .c_str());
  log_failed_ = true;
  unseen_message_ = true;
  fprintf(stderr, "%s\n", text.c_str());
}

std::string MessageOutput::StartLine() {
  time_t now = time(nullptr);
  struct tm local;
  localtime_r(&now, &local);
  char buf[128];
  std::string fmt = std::string("Starting ") + kApplicationName + " %A, %d %B, %Y, %H:%M:%S";
  if (strftime(buf, sizeof(buf), fmt.c_str(), &local) == 0) return fmt;
  return buf;
}

MessageOutput& Messages() {
  static MessageOutput output;
  return output;
}

}  // namespace tv3app
