// The program's skinned controls and dialog helpers over the SUI entry shim: buttons and
// scroll bars of the skin's window classes when the skin is active, plain ones otherwise.
#pragma once

#include "win/mfc.h"

namespace sui {

// Whether the skin is active for a style: cached once the skin said yes.
bool IsSkinActive(win::DWORD style = 0);
// Forgets the cached answer (tests that load and unload the skin).
void ResetSkinActive();

class CSUIButton : public win::mfc::CButton {
 public:
  using win::mfc::CButton::Create;
  win::BOOL Create(const char* caption, win::DWORD style, const win::RECT& rect,
                   win::mfc::CWnd* parent, win::UINT id);
};

class CSUIScrollBar : public win::mfc::CScrollBar {
 public:
  using win::mfc::CScrollBar::Create;
  win::BOOL Create(win::DWORD style, const win::RECT& rect, win::mfc::CWnd* parent, win::UINT id);
};

win::BOOL CreateSkinnedButton(CSUIButton* button, const char* caption, win::DWORD style,
                              const win::RECT* rect, win::mfc::CWnd* parent, win::UINT id);
win::BOOL CreateSkinnedScrollBar(CSUIScrollBar* bar, win::DWORD style, const win::RECT* rect,
                                 win::mfc::CWnd* parent, win::UINT id);

// Enables or greys the system menu's close item and tells a skinned caption to follow.
void EnableCloseCommand(win::HWND window, win::BOOL enable);

}  // namespace sui
