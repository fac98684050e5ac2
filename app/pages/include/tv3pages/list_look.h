// What the owner-drawn lists of the main window share: their two fonts, the icon asked of the
// parent, the selection frames, the empty text and the icons the pages give their rows.
#pragma once

#include <string>

#include "win/mfc.h"

namespace tv3pages {

// The record of a list's request for a row's icon (WM_NOTIFY code 1). The parent stores an
// icon in *icon, or nothing; the list draws it and destroys it. row is the list's record of the
// row, null for lists that do not tell it.
struct ListIconNotify {
  win::NMHDR hdr;
  win::HICON* icon = nullptr;
  void* row = nullptr;
};
inline constexpr win::UINT kNotifyRowIcon = 1;

namespace list_look {

inline constexpr win::COLORREF kSelectedFill = win::RGB(183, 201, 205);
inline constexpr win::COLORREF kUnfinishedFill = win::RGB(192, 192, 192);
inline constexpr int kIconSize = 32;

// The title's extra-bold font and the details' normal one, from the stock user-interface font
// (or at a point size times the icon-title height, for the source list).
struct Fonts {
  win::HFONT bold = nullptr, normal = nullptr;
  int bold_height = 0, normal_height = 0;  // character heights, in pixels
  void Make();
  void MakeAt(int bold_points, int normal_points);
  void Free();
  ~Fonts() { Free(); }
};

// The parent's icon for a row; null when it gives none.
win::HICON AskIcon(win::mfc::CWnd* list, void* row);
// A selected row's three nested frames and a focused row's focus rectangle, over what the row
// drew. inset is how far in the focus rectangle lies.
void SelectionFrames(win::HDC hdc, win::RECT row, unsigned state, bool list_has_focus, int inset);
// The empty text over the client area of a list without rows.
void DrawEmptyText(win::HWND list, const std::string& text);
// The brush of the ground under and below a list's rows, made once into *brush.
win::LRESULT GroundBrush(win::HBRUSH* brush);
// The parent hears a double click on the list at the same place on the screen.
void PassDoubleClick(win::mfc::CWnd* list, win::WPARAM wParam, win::LPARAM lParam);

// Icons drawn in code for the rows: a strip of film for a source, a box with an arrow for a
// target, a written page for a conversion's output.
enum class RowIcon { Source, Target, Output };
win::HICON MakeRowIcon(RowIcon kind);

}  // namespace list_look
}  // namespace tv3pages
