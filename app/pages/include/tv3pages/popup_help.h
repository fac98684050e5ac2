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

}  // namespace tv3pages
