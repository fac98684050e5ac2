// The program's single path for messages: boxes, engine errors and the log file, honouring
// "/Nouser" (no box is shown; each is answered yes or OK) and "/Log" (texts go to the file).
#pragma once

#include <cstdint>
#include <functional>
#include <string>

#include "tv3app/engine_abi.h"
#include "win/types.h"

namespace tv3app {

class MessageOutput {
 public:
  // Fetches the engine's error record for a status; false when none comes.
  using ErrorInfoSource = std::function<bool(int status, VNTErrorInfo* info)>;
  // Runs before the process ends on a fatal engine error (saves what must not be lost).
  using FatalHandler = std::function<void()>;
  // Ends the process; tests replace it.
  using Terminator = std::function<void()>;

  uint32_t flags = 0;        // the start-up flag word
  bool initialised = false;  // from then on boxes are the skinned ones
  win::HWND main_window = nullptr;
  // No display and no "/Nouser": nobody can see a box, so its text goes to standard error.
  bool no_display = false;

  void SetLogFile(const std::string& path) { log_path_ = path; }
  const std::string& LogFile() const { return log_path_; }
  void SetErrorInfoSource(ErrorInfoSource source) { error_source_ = std::move(source); }
  void SetFatalHandler(FatalHandler handler) { fatal_ = std::move(handler); }
  void SetTerminator(Terminator t) { terminate_ = std::move(t); }

  // The box's answer: under "/Nouser" 6 (yes) for yes/no boxes, 1 (OK) otherwise.
  int ShowMessage(const std::string& text, win::UINT type = 0, win::HWND owner = nullptr);
  int MessageBoxRes(uint32_t string_id, win::UINT type = 0, win::HWND owner = nullptr);
  // 0 passes untouched; otherwise the engine's record is shown when it comes. Returns status.
  int ReportStatus(int status);
  void ShowErrorInfo(const VNTErrorInfo& info);
  // The text of a record as shown: message, then module name and information when present.
  static std::string ErrorInfoText(const VNTErrorInfo& info);

  // Appends a line to the log file; every failure is swallowed. Nothing without "/Log".
  void WriteLog(const std::string& text) const;
  void LogError(const std::string& text) const { WriteLog("Error: " + text); }
  // "Starting Veltrane Transvue 3 <weekday>, <day> <month>, <year>, <time>".
  static std::string StartLine();

  // True when an engine error said the program must end (the run's exit status).
  bool HadError() const { return had_error_; }
  void NoteError() { had_error_ = true; }
  // A box was answered for a user who is not there, or a line the log could not take:
  // standard error took its text.
  bool HadUnseenMessage() const { return unseen_message_; }

 private:
  std::string log_path_;
  ErrorInfoSource error_source_;
  FatalHandler fatal_;
  Terminator terminate_;
  bool had_error_ = false;
  mutable bool unseen_message_ = false;
  mutable bool log_failed_ = false;  // said once on standard error
};

// The process's message output.
MessageOutput& Messages();

}  // namespace tv3app
