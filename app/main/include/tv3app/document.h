// The document: the program's mirror of the engine's job for display (one item per source
// and target, each with its filters) and the project path. Projects are written and read by
// the engine; the document announces every change to the views with numbered hints.
#pragma once

#include <list>
#include <string>

#include "tv3app/doc_rows.h"
#include "win/mfc.h"

class CVNTSrcModule;
class CVNTDstModule;
class CVNTFltModule;
class JobManager;

namespace tv3app {

// One filter of a source or target: exactly one of the two pointers is set.
struct CFltInfoItem {
  CVNTFltModule* video = nullptr;
  CVNTFltModule* audio = nullptr;
  CVNTFltModule* Filter() const { return video ? video : audio; }
};

struct CSrcDocModule {
  SourceRow row;
  CVNTSrcModule* source = nullptr;
  int64_t modified_time = 0;  // of the file as the item was made, in nanoseconds
  std::list<CFltInfoItem> filters;
  // The slider position the previews of this source start from.
  int preview_position = 0;
};

struct CDstDocModule {
  std::string name, description;
  CVNTDstModule* target = nullptr;
  std::list<CFltInfoItem> filters;
  // Where its settings page was left: the tree item's texts and the list's scroll position.
  std::string setup_path, setup_name;
  int setup_scroll_x = 0, setup_scroll_y = 0;
};

class CVantiroDoc : public win::mfc::CDocument {
 public:
  explicit CVantiroDoc(JobManager* jm = nullptr) : jm_(jm) {}
  void SetJobManager(JobManager* jm) { jm_ = jm; }
  // Whether the render farm has drop boxes; asked once, when the program makes its document.
  bool DropBoxes() const { return drop_boxes_; }
  void SetDropBoxes(bool has) { drop_boxes_ = has; }
  JobManager* JobMgr() const { return jm_; }

  // Reads the source's row from the engine; false without a source or an engine.
  bool AddSourceItem(CVNTSrcModule* source);
  // The same with a row already made (the engine is not asked).
  bool AddSourceItem(CVNTSrcModule* source, SourceRow row);
  bool AddTargetItem(CVNTDstModule* target, const std::string& name,
                     const std::string& description);
  bool AddFilterItem(CVNTSrcModule* source, CVNTFltModule* filter, bool video);
  bool AddFilterItem(CVNTDstModule* target, CVNTFltModule* filter, bool video);

  // Without a filter the whole item goes; with one, only that filter.
  bool RemoveSource(CVNTSrcModule* source, CVNTFltModule* filter = nullptr);
  bool RemoveTarget(CVNTDstModule* target, CVNTFltModule* filter = nullptr);
  bool MoveSource(CVNTSrcModule* source, int new_index);
  // new_index counts only filters of the same kind: 0 first, else after the new_index-th.
  bool MoveSourceFilter(CVNTSrcModule* source, CVNTFltModule* filter, int new_index);
  bool MoveTargetFilter(CVNTDstModule* target, CVNTFltModule* filter, int new_index);

  int64_t GetJobLength() const;
  void NewProject();
  bool RebuildFromEngine();

  const std::list<CSrcDocModule>& Sources() const { return sources_; }
  const std::list<CDstDocModule>& Targets() const { return targets_; }
  const std::string& ProjectPath() const { return project_path_; }
  void SetProjectPath(const std::string& p) { project_path_ = p; }

 private:
  void Hint(intptr_t hint) { UpdateAllViews(nullptr, hint, nullptr); }
  JobManager* jm_;
  bool drop_boxes_ = false;
  std::list<CSrcDocModule> sources_;
  std::list<CDstDocModule> targets_;
  std::string project_path_;
};

// Moves a filter within its list; the index counts filters of its own kind only.
bool MoveFilter(std::list<CFltInfoItem>* filters, CVNTFltModule* filter, int new_index);

}  // namespace tv3app
