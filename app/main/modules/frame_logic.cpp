// Main frame decisions.
#include "tv3app/frame_logic.h"

#include "platform/strings.h"
#include "tv3app/command_line.h"
#include "tv3app/strings.h"
#include "win/messages.h"

namespace tv3app {

// Holds the main frame's decisions as functions that keep no state of their own: which command a
// key gives, which dropped file is a project, what a menu or a length shows, and whether to ask
// before closing. The frame calls them and carries out the answer. ShortcutCommand returns 0 when
// the key means nothing here.
win::UINT ShortcutCommand(win::UINT msg, win::UINT vk, bool shift, bool ctrl, bool alt,
                          bool plugin_mode) {
  if (msg != win::WM_KEYDOWN || (shift && ctrl && alt) || !ctrl) return 0;
  switch (vk) {
    case 'E':
      return ID_PAGE_CONVERT;
    case 'O':
      return ID_APP_OPTIONS;
    case 'R':
      return plugin_mode ? 0u : win::UINT(ID_PAGE_SOURCES);
    case 'T':
      return ID_PAGE_TARGETS;
  }
  return 0;
}

int FirstDroppedProject(const std::vector<std::string>& paths) {
  for (size_t i = 0; i < paths.size(); ++i) {
    const std::string& p = paths[i];
    // Compares the last three characters without regard to case; the size test comes first because
    // the subtraction would wrap on a shorter name.
    if (p.size() >= 3 && platform::EqualsNoCase(p.substr(p.size() - 3), "TVP")) return int(i);
  }
  return -1;
}

std::string JobLengthText(int64_t ticks) {
  // 27000 ticks make a millisecond: 99225000000 ticks are 3675 seconds, shown as 1:01:15.
  int64_t ms = ticks / 27000;
  if (ms == -1 || ticks < 0) return "--:--:--";
  int64_t s = ms / 1000;
  return platform::Format("%d:%02d:%02d", int(s / 3600), int(s / 60 % 60), int(s % 60));
}

std::vector<MenuItem> RecentMenu(const AppSetup& setup) {
  std::vector<MenuItem> items;
  // An empty slot 0 counts as an empty list; command 0 marks the placeholder, which the frame
  // greys.
  if (GetRecent(setup, 0).empty()) {
    items.push_back({0, "none"});
    return items;
  }
  for (int i = 0; i < kRecentCount; ++i) {
    std::string p = GetRecent(setup, i);
    if (!p.empty())
      items.push_back({win::UINT(ID_FILE_MRU_FIRST + i), platform::Format("&%d %s", i, p.c_str())});
  }
  return items;
}

bool PageSwitchFor(win::UINT command, PageSwitch* out) {
  switch (command) {
    case ID_PAGE_SOURCES:
      *out = {HINT_SHOW_SOURCES, IDS_PAGE_SOURCES};
      return true;
    case ID_PAGE_TARGETS:
      *out = {HINT_SHOW_TARGETS, IDS_PAGE_TARGETS};
      return true;
    case ID_PAGE_CONVERT:
      *out = {HINT_SHOW_CONVERT, IDS_PAGE_CONVERT};
      return true;
  }
  return false;
}

bool AskBeforeClose(uint32_t flags, bool has_items, bool ask_setting) {
  // One of these flags is enough to suppress the question.
  const uint32_t kNoQuestion = AF_PLUGIN | AF_WIZARD_STARTED | AF_SHUTDOWN | AF_PARAMEXMMF |
                               AF_QUEUE | AF_CLOSEAPP | AF_NOUSER;
  return !(flags & kNoQuestion) && has_items && ask_setting;
}

}  // namespace tv3app
