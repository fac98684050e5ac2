// The document mirror of the engine's job.
#include "tv3app/document.h"

#include <sys/stat.h>

#include <algorithm>
#include <cstring>
#include <iterator>

#include "tv3app/frame_logic.h"
#include "vntkrnl/vntkrnl.h"

namespace tv3app {

// new_index counts only filters of the same kind, although video and other filters share one list.
// Moving V1 to 1 in V1 A1 V2 V3 gives A1 V2 V1 V3: V1 lands behind the first remaining video
// filter, and A1 keeps its place among its own kind.
bool MoveFilter(std::list<CFltInfoItem>* filters, CVNTFltModule* filter, int new_index) {
  auto it = std::find_if(filters->begin(), filters->end(),
                         [&](const CFltInfoItem& f) { return f.Filter() == filter; });
  if (it == filters->end() || new_index < 0) return false;
  const bool video = it->video != nullptr;
  // The node itself moves: the filter pages' rows and tree items point at the items.
  std::list<CFltInfoItem> moved;
  // From here the item lives in the local list, so every path below has to splice it back;
  // otherwise it would be destroyed on return.
  moved.splice(moved.begin(), *filters, it);
  if (new_index == 0) {
    filters->splice(filters->begin(), moved);
    return true;
  }
  int seen = 0;
  for (auto pos = filters->begin(); pos != filters->end(); ++pos) {
    if ((pos->video != nullptr) == video && ++seen == new_index) {
      filters->splice(std::next(pos), moved);
      return true;
    }
  }
  filters->splice(filters->end(), moved);  // callers pass an index below the count; keep it
  return true;
}

// Builds the row from what the engine reports and leaves the adding to the overload below. It
// needs the job manager, because the drop-frame option decides how the length is written.
bool CVantiroDoc::AddSourceItem(CVNTSrcModule* source) {
  if (!source || !jm_) return false;
  int drop = jm_->GetOption(VNT_OPT_DROPFRAME);
  const SourceFacts facts = ReadSourceFacts(source);
  if (!AddSourceItem(source, MakeSourceRow(facts, drop != 0))) return false;
  // The file's modification time as the item is made: the source page sorts by it.
  struct stat st {};
  // Seconds and nanoseconds are joined into one number, so files written within the same second
  // still sort apart. If stat fails, the item stays in the list and its time is left as created.
  if (stat(facts.name.c_str(), &st) == 0)
    sources_.back().modified_time = int64_t(st.st_mtim.tv_sec) * 1000000000 + st.st_mtim.tv_nsec;
  return true;
}

bool CVantiroDoc::AddSourceItem(CVNTSrcModule* source, SourceRow row) {
  if (!source) return false;
  CSrcDocModule item;
  item.row = std::move(row);
  item.source = source;
  sources_.push_back(std::move(item));
  SetModifiedFlag(TRUE);
  return true;
}

bool CVantiroDoc::AddTargetItem(CVNTDstModule* target, const std::string& name,
                                const std::string& description) {
  if (!target) return false;
  CDstDocModule item;
  item.name = name;
  item.description = description;
  item.target = target;
  targets_.push_back(std::move(item));
  SetModifiedFlag(TRUE);
  return true;
}

bool CVantiroDoc::AddFilterItem(CVNTSrcModule* source, CVNTFltModule* filter, bool video) {
  for (auto& s : sources_)
    if (s.source == source) {
      // Exactly one of the two pointers is set, and MoveFilter later tells the kinds apart by it.
      // The filter goes to the end of the list; false means the source is not in the document.
      s.filters.push_back(video ? CFltInfoItem{filter, nullptr} : CFltInfoItem{nullptr, filter});
      return true;
    }
  return false;
}

bool CVantiroDoc::AddFilterItem(CVNTDstModule* target, CVNTFltModule* filter, bool video) {
  for (auto& t : targets_)
    if (t.target == target) {
      t.filters.push_back(video ? CFltInfoItem{filter, nullptr} : CFltInfoItem{nullptr, filter});
      return true;
    }
  return false;
}

// With a null filter the source itself goes, together with its filter items; otherwise only that
// filter is taken from it. False means that one of the two was not found, and nothing has changed.
bool CVantiroDoc::RemoveSource(CVNTSrcModule* source, CVNTFltModule* filter) {
  for (auto it = sources_.begin(); it != sources_.end(); ++it) {
    if (it->source != source) continue;
    if (!filter) {
      // A settings page over the item closes while the item is still there to store into.
      Hint(HINT_CLOSE_SETUP);
      sources_.erase(it);
      // Every view lets go of the item now, before the engine frees the source it showed.
      Hint(HINT_SOURCES_CHANGED);
      Hint(HINT_SOURCE_ADDED);
      // Returns at once, because the erase has made the loop's iterator invalid.
      return true;
    }
    auto f = std::find_if(it->filters.begin(), it->filters.end(),
                          [&](const CFltInfoItem& x) { return x.Filter() == filter; });
    if (f == it->filters.end()) return false;
    it->filters.erase(f);
    return true;
  }
  return false;
}

// Works like RemoveSource: a null filter removes the whole target. Here too the setup page closes
// before the erase and the views are told after it.
bool CVantiroDoc::RemoveTarget(CVNTDstModule* target, CVNTFltModule* filter) {
  for (auto it = targets_.begin(); it != targets_.end(); ++it) {
    if (it->target != target) continue;
    if (!filter) {
      Hint(HINT_CLOSE_SETUP);
      targets_.erase(it);
      Hint(HINT_TARGETS_CHANGED);
      return true;
    }
    auto f = std::find_if(it->filters.begin(), it->filters.end(),
                          [&](const CFltInfoItem& x) { return x.Filter() == filter; });
    if (f == it->filters.end()) return false;
    it->filters.erase(f);
    return true;
  }
  return false;
}

// new_index is the position after the move, because the item is taken out before counting: A moved
// to 1 in A B C gives B A C. An index past the end puts it last; a negative one is refused before
// anything moves.
bool CVantiroDoc::MoveSource(CVNTSrcModule* source, int new_index) {
  auto it = std::find_if(sources_.begin(), sources_.end(),
                         [&](const CSrcDocModule& s) { return s.source == source; });
  if (it == sources_.end() || new_index < 0) return false;
  // The node itself moves: the source list's rows point at the items.
  std::list<CSrcDocModule> moved;
  moved.splice(moved.begin(), sources_, it);
  auto pos = sources_.begin();
  std::advance(pos, std::min<size_t>(size_t(new_index), sources_.size()));
  sources_.splice(pos, moved);
  return true;
}

// The index follows MoveFilter's rule, counted among filters of the same kind within this source.
bool CVantiroDoc::MoveSourceFilter(CVNTSrcModule* source, CVNTFltModule* filter, int new_index) {
  for (auto& s : sources_)
    if (s.source == source) return MoveFilter(&s.filters, filter, new_index);
  return false;
}

bool CVantiroDoc::MoveTargetFilter(CVNTDstModule* target, CVNTFltModule* filter, int new_index) {
  for (auto& t : targets_)
    if (t.target == target) return MoveFilter(&t.filters, filter, new_index);
  return false;
}

int64_t CVantiroDoc::GetJobLength() const {
  return jm_ ? jm_->GetJobLength() : 0;
}

// The order matters to the views: setup pages close and the clearing is announced while the items
// still exist, then each list is emptied and its change announced at once, so that no view goes on
// holding an erased item. Without a job manager the document's own lists are still cleared.
void CVantiroDoc::NewProject() {
  Hint(HINT_CLOSE_SETUP);
  Hint(HINT_CLEARING);
  if (jm_) jm_->ClearProject();
  sources_.clear();
  Hint(HINT_SOURCES_CHANGED);
  targets_.clear();
  Hint(HINT_TARGETS_CHANGED);
  Hint(HINT_REBUILD_SOURCES);
  Hint(HINT_REBUILD_TARGETS);
  project_path_.clear();
}

// Discards the lists and reads them again from the engine in its own order. The items are new
// nodes, so pointers to the old ones are void. Adding them sets the modified flag, as adding by
// hand does.
bool CVantiroDoc::RebuildFromEngine() {
  if (!jm_) return false;
  Hint(HINT_REBUILD_SOURCES);
  Hint(HINT_REBUILD_TARGETS);
  sources_.clear();
  Hint(HINT_SOURCES_CHANGED);
  targets_.clear();
  Hint(HINT_TARGETS_CHANGED);
  // The engine gives no count here; a null module marks the end of the list.
  for (int i = 0;; ++i) {
    CVNTSrcModule* s = jm_->GetSource(i);
    if (!s || !AddSourceItem(s)) break;
  }
  for (int i = 0;; ++i) {
    CVNTDstModule* t = jm_->GetTarget(i);
    if (!t) break;
    VNTPresetInfo info = {};
    if (t->GetDescription(&info) != 0) break;
    // Name and description are fixed-size fields that may lack a terminator, so their lengths are
    // bounded by the fields.
    if (!AddTargetItem(
            t, std::string(info.name, strnlen(info.name, sizeof(info.name))),
            std::string(info.description, strnlen(info.description, sizeof(info.description)))))
      break;
  }
  // Announced a second time because the views were last told when the lists were empty.
  Hint(HINT_SOURCES_CHANGED);
  Hint(HINT_TARGETS_CHANGED);
  return true;
}

}  // namespace tv3app
