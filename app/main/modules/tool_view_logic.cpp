// Tool view button states.
#include "tv3app/tool_view_logic.h"

#include "tv3app/strings.h"

namespace tv3app {

// Works out which tool view items are enabled at the start, when the lists change and around a
// conversion, changing only the state passed in.
ToolViewState InitialToolView(bool plugin_mode) {
  ToolViewState s;
  s.convert_item = false;
  s.queue_button = false;
  if (plugin_mode) s.sources_item = false;
  s.queue_caption = plugin_mode ? IDS_SETTINGS_BACK : IDS_QUEUE;
  return s;
}

void OnListsChanged(ToolViewState* s, const JobFacts& j) {
  const bool both = j.sources > 0 && j.targets > 0;
  s->convert_item = both && !j.plugin_mode;
  if (!j.has_engine) {
    s->queue_button = both;
  } else if (!j.plugin_mode && !j.can_queue) {
    s->queue_button = false;
  } else {
    // An open drop box can stand in for a target: 2 sources and no targets still enable the
    // button.
    s->queue_button = j.sources > 0 && (j.targets > 0 || (j.drop_boxes && !j.drop_box_blocked));
  }
}

void OnConversionStarted(ToolViewState* s) {
  s->sources_item = s->targets_item = false;
  s->queue_button = false;
  s->commands_enabled = false;
}

void OnConversionEnded(ToolViewState* s, const JobFacts& j) {
  if (!j.plugin_mode) s->sources_item = true;
  s->targets_item = true;
  // Otherwise the button stays off, as OnConversionStarted left it.
  if (!j.has_engine || j.plugin_mode || j.can_queue) s->queue_button = true;
  s->commands_enabled = true;
}

}  // namespace tv3app
