// The add-source worker.
#include "tv3app/add_sources.h"

#include <thread>

#include "tv3app/command_line.h"
#include "tv3app/strings.h"

namespace tv3app {

// Returns true with *index set, or false with *error filled; a refused path never reaches the
// engine.
bool AddSourceFileTask(SourceAdder& engine, const std::string& path, std::string* error, int* index,
                       win::HWND progress_window, win::UINT progress_message) {
  if (path.empty()) return true;
  // A source field holds 259 characters: a longer path is refused, never cut.
  if (path.size() >= 260) {
    *error = "The path is longer than 259 characters.";
    return false;
  }
  // The count before the add becomes the new source's index, as a source joins at the end: with 3
  // sources listed, the new one gets index 3.
  int count = engine.GetSourceCount();
  int status = engine.AddSourceFile(path, progress_window, progress_message);
  if (status == 0) {
    *index = count;
    return true;
  }
  VNTErrorInfo info;
  ClearErrorInfo(&info);
  if (engine.GetErrorInfo(status, &info))
    *error = (info.flags & VNT_EI_NOTEXT) ? LoadText(IDS_CANNOT_READ_FILE) : info.message;
  else
    *error = LoadText(IDS_CANNOT_READ_FILE);
  return false;
}

AddSourcesResult AddSourceFiles(SourceAdder& engine, AddSourceState& state,
                                const AddSourcesJob& job, const PostCommand& post) {
  AddSourcesResult result;
  int waited = 0;
  while (!state.ready && waited < job.polls) {
    std::this_thread::sleep_for(job.poll);
    ++waited;
  }
  // The wait ends after job.polls sleeps at most; the done message is still posted, with nothing
  // added.
  if (!state.ready) {
    post(ID_SOURCES_DONE, 0);
    return result;
  }
  const int count = int(job.files.size());
  for (int i = 0; i < count && !state.cancel; ++i) {
    // The total sits above the low 16 bits and the 1-based position in them: file 2 of 5 gives 5 *
    // 65536 + 2 = 327682.
    post(ID_SOURCE_COUNTER, win::LPARAM(count) * 65536 + (i + 1));
    std::string path = job.files[i];
    if (IsShortcutName(path)) {
      std::string resolved = NormaliseArgument(path);
      // A shortcut that leads nowhere is skipped without an entry in the list.
      if (resolved == path) continue;
      path = resolved;
    }
    // The message carries no text, so the path must be in the shared state before it is posted.
    state.SetText(path);
    post(ID_SOURCE_TEXT, 0);
    std::string error;
    int index = -1;
    if (AddSourceFileTask(engine, path, &error, &index, job.dialog, kSourceProgressMessage)) {
      post(ID_SOURCE_ADDED, index);
      result.last_source = path;
      ++result.added;
    } else {
      // A failed file is only recorded and the loop goes on.
      result.errors.emplace_back(path, error);
    }
  }
  post(ID_SOURCES_DONE, 0);
  return result;
}

}  // namespace tv3app
