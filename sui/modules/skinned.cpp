// Skinned controls: the skin's window classes when it is active, the plain ones otherwise.
#include "sui/skinned.h"

#include <atomic>

#include "sui/sui.h"

using namespace win;

namespace sui {

namespace {
// Set only after the controls have started successfully, so a negative answer is worked out again
// on the next call.
std::atomic<bool> g_active{false};
}

bool IsSkinActive(DWORD style) {
  if (g_active) return true;
  // Version 0 is the fallback's answer. The fallback initialiser returns 1 when no library loads,
  // so without this test a missing skin would count as active.
  if (SUIGetVersion() == 0) return false;
  bool active = SUIInitControls(style) != 0;
  if (active) g_active = true;
  return active;
}

// Makes the next IsSkinActive ask again instead of returning the remembered yes.
void ResetSkinActive() {
  g_active = false;
}

BOOL CSUIButton::Create(const char* caption, DWORD style, const RECT& rect, mfc::CWnd* parent,
                        UINT id) {
  const char* cls = IsSkinActive() ? "SUIButton" : WC_BUTTON;
  return mfc::CWnd::Create(cls, caption, style, rect, parent, id);
}

BOOL CSUIScrollBar::Create(DWORD style, const RECT& rect, mfc::CWnd* parent, UINT id) {
  const char* cls = IsSkinActive() ? "SUIScrollBar" : WC_SCROLLBAR;
  return mfc::CWnd::Create(cls, "", style, rect, parent, id);
}

BOOL CreateSkinnedButton(CSUIButton* button, const char* caption, DWORD style, const RECT* rect,
                         mfc::CWnd* parent, UINT id) {
  if (!button || !rect) return FALSE;
  return button->Create(caption, style, *rect, parent, id);
}

BOOL CreateSkinnedScrollBar(CSUIScrollBar* bar, DWORD style, const RECT* rect, mfc::CWnd* parent,
                            UINT id) {
  if (!bar || !rect) return FALSE;
  return bar->Create(style, *rect, parent, id);
}

void EnableCloseCommand(HWND window, BOOL enable) {
  // FALSE asks for the window's own menu copy, where TRUE would reset it. A window without a
  // system menu still gets the message below.
  if (HMENU menu = GetSystemMenu(window, FALSE))
    EnableMenuItem(menu, 61536, MF_BYCOMMAND | (enable ? MF_ENABLED : MF_GRAYED));
  _SUIWindowControlMessage(window, 10, 0, enable);
}

}  // namespace sui
