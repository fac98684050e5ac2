// Adding sources on a worker thread while the progress dialog runs: the worker posts its
// progress to the dialog as commands, failures are collected and listed at the end.
#pragma once

#include <atomic>
#include <chrono>
#include <functional>
#include <mutex>
#include <string>
#include <utility>
#include <vector>

#include "tv3app/engine_abi.h"
#include "win/types.h"

namespace tv3app {

// Commands the worker posts to the progress dialog.
enum : win::UINT {
  ID_SOURCE_ADDED = 1978,    // lParam: engine index of the new source
  ID_SOURCE_COUNTER = 1979,  // lParam: count * 65536 + current number (from 1)
  ID_SOURCE_TEXT = 1980,     // show the progress text
  ID_SOURCES_DONE = 1981,    // the dialog closes
};
inline constexpr win::UINT kSourceProgressMessage = 2304;

// Shared between the frame, its progress dialog and the worker.
struct AddSourceState {
  std::atomic<bool> ready{false};   // the dialog is up
  std::atomic<bool> cancel{false};  // the user stopped, or the dialog went away
  void SetText(const std::string& text) {
    std::lock_guard<std::mutex> g(lock);
    progress_text = text;
  }
  std::string Text() {
    std::lock_guard<std::mutex> g(lock);
    return progress_text;
  }

 private:
  std::mutex lock;
  std::string progress_text;
};

// The engine calls the worker makes.
class SourceAdder {
 public:
  virtual ~SourceAdder() = default;
  virtual int GetSourceCount() = 0;
  virtual int AddSourceFile(const std::string& path, win::HWND progress_window,
                            win::UINT progress_message) = 0;
  virtual bool GetErrorInfo(int status, VNTErrorInfo* info) = 0;
};

using PostCommand = std::function<void(win::UINT command, win::LPARAM lparam)>;
using SourceError = std::pair<std::string, std::string>;  // path, text

// An empty path succeeds without doing anything; on success *index is the source's index.
bool AddSourceFileTask(SourceAdder& engine, const std::string& path, std::string* error, int* index,
                       win::HWND progress_window, win::UINT progress_message);

struct AddSourcesJob {
  std::vector<std::string> files;
  win::HWND dialog = nullptr;
  std::chrono::milliseconds poll{100};
  int polls = 100;  // how long to wait for the dialog
};
struct AddSourcesResult {
  std::vector<SourceError> errors;
  std::string last_source;  // the last file added, for the next dialog
  int added = 0;
};
// The worker's body (run on its own thread by the frame, which joins it).
AddSourcesResult AddSourceFiles(SourceAdder& engine, AddSourceState& state,
                                const AddSourcesJob& job, const PostCommand& post);

}  // namespace tv3app
