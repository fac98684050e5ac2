// The tool view's buttons kept in step with the job and the conversion.
#pragma once

#include <cstdint>

namespace tv3app {

struct JobFacts {
  bool plugin_mode = false;
  bool has_engine = false;
  int sources = 0;
  int targets = 0;
  bool can_queue = false;         // JobManager::CanQueueJobs
  bool drop_boxes = false;        // the document's drop-box flag
  bool drop_box_blocked = false;  // JobManager::IsDropBoxSubmitBlocked
};

struct ToolViewState {
  bool sources_item = true, targets_item = true, convert_item = true;
  bool queue_button = true;
  bool commands_enabled = true;  // the frame's flag
  uint32_t queue_caption = 0;    // string id
};

ToolViewState InitialToolView(bool plugin_mode);
void OnListsChanged(ToolViewState* s, const JobFacts& job);     // hints 4097, 4100
void OnConversionStarted(ToolViewState* s);                     // hint 4108
void OnConversionEnded(ToolViewState* s, const JobFacts& job);  // hint 4109

}  // namespace tv3app
