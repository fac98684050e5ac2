// The pop-up help of the pages' controls: a page's table of control ids and help topics, and
// the text of the control's topic shown at a screen point (closed by a click or a key).
#pragma once

#include <span>

#include "win/types.h"

namespace tv3pages {

struct HelpTopic {
  int control;
  unsigned topic;  // the string with the pop-up's text
};

inline constexpr const char* kPopupHelpFile = "Transvue3_tt.chm";

std::span<const HelpTopic> SourcePageHelp();
std::span<const HelpTopic> TargetPageHelp();
std::span<const HelpTopic> ConversionPageHelp();
// The control's topic in the table; 0 when it has none.
unsigned HelpTopicOf(std::span<const HelpTopic> table, int control);

// Shows the pop-up of the page's control at the point; its window, or null when the control
// has no topic in the table.
win::HWND ShowControlPopupHelp(win::HWND page, win::HWND control, win::POINT at,
                               std::span<const HelpTopic> table);

// The page's help topic in the browser (the tool view's Help); when it cannot be shown, the
// reason in a message box over the page.
void ShowPageHelp(win::HWND page, int topic);
inline constexpr int kSourceHelpTopic = 601, kTargetHelpTopic = 605, kConversionHelpTopic = 609;
// The topic while a settings page of tab 0..2 (setup, video filters, audio filters) is open
// follows the page's own; with none open (tab -1), the page's.
constexpr int SettingsHelpTopic(int page_topic, int open_tab) {
  return open_tab >= 0 && open_tab <= 2 ? page_topic + 1 + open_tab : page_topic;
}

}  // namespace tv3pages
