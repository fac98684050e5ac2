// Decisions of the main frame that do not need its windows: keyboard shortcuts, dropped
// projects, the recent-projects menu, the status bar's length text, page switches and the
// question before the document closes.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

#include "tv3app/app_setup.h"
#include "win/types.h"

namespace tv3app {

// Frame commands.
enum : win::UINT {
  ID_PAGE_SOURCES = 1559,
  ID_PAGE_TARGETS = 1561,
  ID_PAGE_CONVERT = 1562,
  ID_QUEUE = 1889,
  ID_APP_OPTIONS = 32775,
  ID_FILE_MRU_FIRST = 1836,
  ID_WIZARD = 32795,
  ID_APP_EXIT = 57665,
};

// View hints announced to all views.
enum : intptr_t {
  HINT_SOURCES_CHANGED = 4097,
  HINT_TARGETS_CHANGED = 4100,
  HINT_SOURCE_ADDED = 4102,
  HINT_CLOSE_SETUP = 4103,
  HINT_SHOW_SOURCES = 4105,
  HINT_SHOW_TARGETS = 4106,
  HINT_SHOW_CONVERT = 4107,
  HINT_CONVERSION_STARTED = 4108,
  HINT_CONVERSION_ENDED = 4109,
  HINT_ACTIVATED = 4110,
  HINT_PAGE_TITLE = 4111,
  HINT_COLORS = 4112,
  HINT_CLEARING = 4114,
  HINT_HELP = 4115,
  HINT_REBUILD_SOURCES = 4118,
  HINT_REBUILD_TARGETS = 4119,
  HINT_MAY_CLOSE = 4120,
};

// Ctrl+E, Ctrl+O, Ctrl+R (not in plug-in mode), Ctrl+T on a key press, unless Shift, Ctrl and
// Alt are all held; 0 for anything else.
win::UINT ShortcutCommand(win::UINT msg, win::UINT vk, bool shift, bool ctrl, bool alt,
                          bool plugin_mode);

// The first dropped name ending in "TVP" (any case); -1 when none.
int FirstDroppedProject(const std::vector<std::string>& paths);

// The status bar's job length: "%d:%02d:%02d", "--:--:--" for an unknown length.
std::string JobLengthText(int64_t ticks);

// The recent-projects submenu: a single grayed "none" (command 0) when the first entry is
// empty, else "&<n> <path>" for each non-empty entry with command 1836 + index.
struct MenuItem {
  win::UINT command;
  std::string text;
};
std::vector<MenuItem> RecentMenu(const AppSetup& setup);

// A page switch: the hint that shows it and the id of its title.
struct PageSwitch {
  intptr_t hint;
  uint32_t title_id;
};
bool PageSwitchFor(win::UINT command, PageSwitch* out);

// Whether the question "save this project?" is asked before the document closes.
bool AskBeforeClose(uint32_t flags, bool has_items, bool ask_setting);

}  // namespace tv3app
