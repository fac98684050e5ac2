// A modal dialog's message filter sees the keys before the dialog's own keyboard handling.
#include <gtest/gtest.h>

#include <functional>
#include <string>
#include <vector>

#include "win/backend.h"
#include "win/controls.h"
#include "win/dialogs.h"
#include "win/window.h"

using namespace win;

namespace {

constexpr int kEdit = 100;

struct FilterRun {
  std::vector<std::function<void(HWND)>> steps;
  size_t next = 0;
  std::vector<UINT> filtered;  // the key-down messages the filter saw
  int ok = 0;
};
FilterRun* g_run = nullptr;

INT_PTR FilterDialogProc(HWND h, UINT msg, WPARAM wp, LPARAM) {
  FilterRun& run = *g_run;
  switch (msg) {
    case WM_INITDIALOG:
      // Ctrl+E is taken; everything else goes on.
      SetDialogMessageFilter(h, [&run](MSG* m) {
        if (m->message != WM_KEYDOWN) return false;
        run.filtered.push_back(UINT(m->wParam));
        return m->wParam == 'E' && (GetKeyState(VK_CONTROL) & 0x8000);
      });
      SetFocus(GetDlgItem(h, kEdit));
      PostMessage(h, WM_APP, 0, 0);
      return FALSE;
    case WM_APP:
      if (run.next < run.steps.size()) {
        run.steps[run.next++](h);
        PostMessage(h, WM_APP, 0, 0);
      } else {
        EndDialog(h, IDCANCEL);
      }
      return TRUE;
    case WM_COMMAND:
      if (LOWORD(wp) == IDOK) ++run.ok;
      return TRUE;
  }
  return FALSE;
}

TEST(DialogMessageFilter, SeesKeysBeforeTheDialog) {
  UseHeadless();
  DialogTemplate t;
  t.style = WS_POPUP | WS_CAPTION;
  t.cx = 120;
  t.cy = 60;
  t.items.push_back({WC_EDIT, "", kEdit, WS_TABSTOP | WS_BORDER, 0, 5, 5, 100, 12});
  t.items.push_back({WC_BUTTON, "OK", IDOK, WS_TABSTOP | BS_DEFPUSHBUTTON, 0, 60, 40, 50, 14});
  FilterRun run;
  std::string text;
  run.steps = {
      [](HWND h) {
        input::KeyDown(h, VK_CONTROL);
        input::Key(h, 'E');  // taken by the filter: the edit gets nothing
        input::KeyUp(h, VK_CONTROL);
        input::Key(h, VK_RETURN);  // not taken: the dialog's default button
        input::Type(h, "ab");
      },
      [&](HWND h) { text = GetDlgItemText(h, kEdit); },
  };
  g_run = &run;
  DialogBoxIndirectParam(nullptr, &t, nullptr, FilterDialogProc, 0);
  g_run = nullptr;
  EXPECT_EQ(run.filtered, (std::vector<UINT>{VK_CONTROL, 'E', VK_RETURN}));
  EXPECT_EQ(run.ok, 1);
  EXPECT_EQ(text, "ab");
}

}  // namespace
