// Dialogs from templates driven as a user would: clicks, keys, timer ticks, EndDialog.
#include <gtest/gtest.h>

#include <functional>
#include <string>
#include <vector>

#include "win/backend.h"
#include "win/controls.h"
#include "win/dialogs.h"
#include "win/gdi.h"
#include "win/window.h"

using namespace win;

namespace {

// Drives dialogs, message boxes, choosers and menus through simulated input and window messages,
// then checks what they report back. Most dialog tests share one template, run either as resource
// 500, which the fixture registers, or straight from memory. The procedures of the scripted modal
// dialogs find their test's record through a global pointer, so it must be set before the dialog
// opens and is cleared afterwards. Those dialogs advance themselves, by a timer or by a WM_APP
// message posted to themselves, so that the modal loop runs between steps. The message box,
// chooser and popup tests replace the missing user with answer hooks, which they reset at the end.
enum Id {
  kEdit = 100,
  kCheck,
  kRadio1,
  kRadio2,
  kCombo,
  kList,
  kSlider,
  kProgress,
  kTab,
  kTree,
  kSpin,
  kBuddy,
  kStatic
};

// Item order is part of the contract: it sets the tab order, gives the edit the first focus and
// decides which radio buttons form a group. Inserting or moving an item changes the focus
// sequences the tests expect.
DialogTemplate TestTemplate() {
  DialogTemplate t;
  t.style = WS_POPUP | WS_CAPTION | WS_SYSMENU;
  t.caption = "Settings";
  t.cx = 300;
  t.cy = 200;
  // Callers pass no value for the field between the style and the position; it is 0 for every
  // item.
  auto add = [&](const char* cls, const char* text, int id, DWORD style, int x, int y, int cx,
                 int cy) {
    t.items.push_back({cls, text, id, style, 0, x, y, cx, cy});
  };
  add(WC_EDIT, "start", kEdit, WS_TABSTOP | WS_BORDER | ES_AUTOHSCROLL, 5, 5, 80, 12);
  add(WC_BUTTON, "Check", kCheck, WS_TABSTOP | BS_AUTOCHECKBOX, 5, 20, 60, 10);
  // WS_GROUP here opens the radio group and WS_GROUP on the combo box closes it, so the two
  // buttons exclude each other and the arrow keys stay between them. The second button has no
  // WS_TABSTOP: Tab enters the group here and leaves it for the combo box.
  add(WC_BUTTON, "One", kRadio1, WS_TABSTOP | WS_GROUP | BS_AUTORADIOBUTTON, 5, 32, 40, 10);
  add(WC_BUTTON, "Two", kRadio2, BS_AUTORADIOBUTTON, 50, 32, 40, 10);
  add(WC_COMBOBOX, "", kCombo, WS_TABSTOP | WS_GROUP | CBS_DROPDOWNLIST, 5, 46, 80, 12);
  add(WC_LISTBOX, "", kList, WS_TABSTOP | WS_BORDER | LBS_NOTIFY, 100, 5, 80, 40);
  add(TRACKBAR_CLASS, "", kSlider, WS_TABSTOP, 100, 50, 80, 14);
  add(PROGRESS_CLASS, "", kProgress, 0, 100, 68, 80, 8);
  add(WC_TABCONTROL, "", kTab, WS_TABSTOP, 190, 5, 100, 40);
  add(WC_TREEVIEW, "", kTree, WS_TABSTOP | WS_BORDER | TVS_HASBUTTONS | TVS_LINESATROOT, 190, 50,
      100, 60);
  add(WC_EDIT, "", kBuddy, WS_BORDER, 5, 80, 40, 12);
  // UDS_SETBUDDYINT makes the spin control write its position as text into its buddy. The style
  // alone names no buddy; the tests attach the edit with UDM_SETBUDDY.
  add(UPDOWN_CLASS, "", kSpin, UDS_SETBUDDYINT, 46, 80, 10, 12);
  add(WC_STATIC, "Label", kStatic, SS_LEFT, 5, 100, 60, 10);
  add(WC_BUTTON, "OK", IDOK, WS_TABSTOP | BS_DEFPUSHBUTTON, 190, 180, 50, 14);
  add(WC_BUTTON, "Cancel", IDCANCEL, WS_TABSTOP, 245, 180, 50, 14);
  return t;
}

// One notification flattened to three numbers whose meaning depends on msg: control id and
// notification code for WM_COMMAND and WM_NOTIFY, control id and scroll request for the scroll
// messages, timer id and 0 for WM_TIMER.
struct Event {
  UINT msg;
  int id;
  int code;
  // Comparing whole vectors of events in EXPECT_EQ relies on this operator.
  bool operator==(const Event& o) const { return msg == o.msg && id == o.id && code == o.code; }
};
// Used by the test library to print a mismatch. The message goes out in hex, and std::dec follows
// at once so that the id and code, and whatever is streamed later, stay decimal.
[[maybe_unused]] std::ostream& operator<<(std::ostream& os, const Event& e) {
  return os << "{" << std::hex << e.msg << std::dec << ", " << e.id << ", " << e.code << "}";
}

// Holds what the dialog procedure saw and what it read from the controls. The numeric results
// start at -1, a value the test expects nowhere, so a control that was not read back shows up as a
// failure.
struct Script {
  std::vector<Event> events;
  // Stays false while WM_INITDIALOG fills the controls, so notifications caused by the setup do
  // not enter the event list.
  bool recording = false;
  int ticks = 0;
  // Read back when OK is pressed.
  std::string edit, combo_text, buddy, label;
  int check = -1, radio1 = -1, radio2 = -1, combo = -1, list = -1, slider = -1, progress = -1,
      tab = -1, spin = -1;
  std::string tree_selection;
};
// The dialog is opened with a parameter of 0, so this pointer is the procedure's link to the
// running test.
Script* g_run = nullptr;

// Centre of a control, in its parent's client area.
POINT CentreIn(HWND c, HWND parent, int dx = 0, int dy = 0) {
  RECT r;
  // The window rectangle is in screen coordinates, so the centre is worked out there and converted
  // last. A control from 10 to 50 across gives x = 30 plus dx before the conversion.
  GetWindowRect(c, &r);
  POINT p{(r.left + r.right) / 2 + dx, (r.top + r.bottom) / 2 + dy};
  ScreenToClient(parent, &p);
  return p;
}

// The point is in the dialog's client area and the click is handed to the dialog; the control
// lying under the point is the one that reacts.
void ClickAt(HWND dlg, POINT p) {
  input::Click(dlg, p.x, p.y);
}

// Runs in three phases: WM_INITDIALOG fills the controls, two timer ticks play the user, and the
// OK click reads the values back and ends the dialog. The other messages are recorded on the way.
INT_PTR TestDialogProc(HWND h, UINT msg, WPARAM wp, LPARAM lp) {
  Script& run = *g_run;
  switch (msg) {
    case WM_INITDIALOG: {
      // The combo box and the list box get the same strings in the same order, so index 1 is beta
      // and index 2 is gamma in both.
      for (const char* s : {"alpha", "beta", "gamma"}) {
        SendDlgItemMessage(h, kCombo, CB_ADDSTRING, 0, reinterpret_cast<LPARAM>(s));
        SendDlgItemMessage(h, kList, LB_ADDSTRING, 0, reinterpret_cast<LPARAM>(s));
      }
      SendDlgItemMessage(h, kCombo, CB_SETCURSEL, 0, 0);
      // The range packs minimum 0 and maximum 100 into one parameter. With position 10 and a page
      // of 25, a single page step to the right lands on 35.
      SendDlgItemMessage(h, kSlider, TBM_SETRANGE, TRUE, MAKELPARAM(0, 100));
      SendDlgItemMessage(h, kSlider, TBM_SETPOS, TRUE, 10);
      SendDlgItemMessage(h, kSlider, TBM_SETPAGESIZE, 0, 25);
      SendDlgItemMessage(h, kProgress, PBM_SETRANGE32, 0, 200);
      SendDlgItemMessage(h, kProgress, PBM_SETPOS, 40, 0);
      for (const char* s : {"Video", "Audio"}) {
        TCITEM ti;
        ti.mask = TCIF_TEXT;
        ti.pszText = const_cast<char*>(s);
        // Index 9 lies past the end, so each tab is appended: Video becomes 0 and Audio 1.
        SendDlgItemMessage(h, kTab, TCM_INSERTITEM, 9, reinterpret_cast<LPARAM>(&ti));
      }
      TVINSERTSTRUCT is;
      is.hParent = TVI_ROOT;
      is.hInsertAfter = TVI_LAST;
      is.item.mask = TVIF_TEXT;
      is.item.pszText = const_cast<char*>("Filters");
      auto root = reinterpret_cast<HTREEITEM>(
          SendDlgItemMessage(h, kTree, TVM_INSERTITEM, 0, reinterpret_cast<LPARAM>(&is)));
      // The same structure is reused for the child; just the parent and the text change, while the
      // mask and the insert position carry over from the root item.
      is.hParent = root;
      is.item.pszText = const_cast<char*>("Scaler");
      auto child = reinterpret_cast<HTREEITEM>(
          SendDlgItemMessage(h, kTree, TVM_INSERTITEM, 0, reinterpret_cast<LPARAM>(&is)));
      SendDlgItemMessage(h, kTree, TVM_SELECTITEM, TVGN_CARET, reinterpret_cast<LPARAM>(child));
      HWND spin = GetDlgItem(h, kSpin);
      // Buddy, range, position is the order that matters: with the edit attached and 0 to 10 in
      // force, setting 3 also writes "3" into the edit.
      SendMessage(spin, UDM_SETBUDDY, reinterpret_cast<WPARAM>(GetDlgItem(h, kBuddy)), 0);
      SendMessage(spin, UDM_SETRANGE32, 0, 10);
      SendMessage(spin, UDM_SETPOS32, 0, 3);
      SetTimer(h, 1, 5, nullptr);
      // Switched on as the last step of the setup, so the first recorded event is the focus change
      // that follows. Returning TRUE leaves the choice of the first focus to the dialog.
      run.recording = true;
      return TRUE;
    }
    case WM_TIMER: {
      // Ticks are recorded without looking at the recording flag, since the timer is started in
      // the same handler that switches recording on.
      run.events.push_back({WM_TIMER, int(wp), 0});
      ++run.ticks;
      // The first tick does everything up to opening the combo box. Choosing from the dropped list
      // waits for the second tick, so the modal loop runs in between.
      if (run.ticks == 1) {
        ClickAt(h, CentreIn(GetDlgItem(h, kCheck), h));
        ClickAt(h, CentreIn(GetDlgItem(h, kRadio2), h));
        ClickAt(h, CentreIn(GetDlgItem(h, kEdit), h));
        // The click may put the caret anywhere in "start", so End moves it behind the last letter.
        // Typing "xy" and one backspace then leave "startx".
        input::Key(h, VK_END);
        input::Type(h, "xy");
        input::Key(h, VK_BACK);
        RECT ir;
        // The item rectangle is in the list's own client coordinates, so the click goes to the
        // list itself and not through the dialog. Row 1 is beta.
        SendDlgItemMessage(h, kList, LB_GETITEMRECT, 1, reinterpret_cast<LPARAM>(&ir));
        input::Click(GetDlgItem(h, kList), 5, (ir.top + ir.bottom) / 2);
        RECT tr;
        SendDlgItemMessage(h, kTab, TCM_GETITEMRECT, 1, reinterpret_cast<LPARAM>(&tr));
        input::Click(GetDlgItem(h, kTab), (tr.left + tr.right) / 2, (tr.top + tr.bottom) / 2);
        RECT sr;
        GetClientRect(GetDlgItem(h, kSlider), &sr);
        // Three pixels from the right edge is well past the thumb, which sits at 10 of 100. The
        // click therefore pages forward, from 10 to 35, instead of grabbing the thumb.
        input::Click(GetDlgItem(h, kSlider), sr.right - 3, sr.bottom / 2);
        // A point near the top hits the upper arrow, which raises the position from 3 to 4 and
        // rewrites the buddy text.
        input::Click(GetDlgItem(h, kSpin), 3, 2);
        ClickAt(h, CentreIn(GetDlgItem(h, kCombo), h));
      } else if (run.ticks == 2) {
        // The combo box's list is down now: pick its third item.
        int ih = int(SendDlgItemMessage(h, kCombo, CB_GETITEMHEIGHT, 0, 0));
        RECT cr;
        GetWindowRect(GetDlgItem(h, kCombo), &cr);
        // The list starts one pixel below the field. Skipping two rows and half of the third hits
        // the third item: with rows 16 high, the point is 1 + 32 + 8 = 41 pixels below the field.
        POINT p{cr.left + 10, cr.bottom + 1 + 2 * ih + ih / 2};
        ScreenToClient(h, &p);
        ClickAt(h, p);
        // Enter presses the default button, OK, whose WM_COMMAND reads the values and ends the
        // dialog.
        input::Key(h, VK_RETURN);
        // Stops the timer so that no third tick joins the events; the expected list holds exactly
        // two.
        KillTimer(h, 1);
      }
      return TRUE;
    }
    case WM_COMMAND:
      // Recorded before it is acted on, which is why the OK click itself appears as the last
      // expected event.
      if (run.recording) run.events.push_back({WM_COMMAND, LOWORD(wp), HIWORD(wp)});
      if (LOWORD(wp) == IDOK && HIWORD(wp) == BN_CLICKED) {
        // The values are read here, ahead of EndDialog, because the controls do not outlive the
        // dialog.
        run.edit = GetDlgItemText(h, kEdit);
        run.check = int(IsDlgButtonChecked(h, kCheck));
        run.radio1 = int(IsDlgButtonChecked(h, kRadio1));
        run.radio2 = int(IsDlgButtonChecked(h, kRadio2));
        run.combo = int(SendDlgItemMessage(h, kCombo, CB_GETCURSEL, 0, 0));
        run.combo_text = GetDlgItemText(h, kCombo);
        run.list = int(SendDlgItemMessage(h, kList, LB_GETCURSEL, 0, 0));
        run.slider = int(SendDlgItemMessage(h, kSlider, TBM_GETPOS, 0, 0));
        run.progress = int(SendDlgItemMessage(h, kProgress, PBM_GETPOS, 0, 0));
        run.tab = int(SendDlgItemMessage(h, kTab, TCM_GETCURSEL, 0, 0));
        run.spin = int(SendDlgItemMessage(h, kSpin, UDM_GETPOS32, 0, 0));
        run.buddy = GetDlgItemText(h, kBuddy);
        run.label = GetDlgItemText(h, kStatic);
        auto sel = reinterpret_cast<HTREEITEM>(
            SendDlgItemMessage(h, kTree, TVM_GETNEXTITEM, TVGN_CARET, 0));
        run.tree_selection = TreeItemText(GetDlgItem(h, kTree), sel);
        // The result 77 is neither IDOK nor IDCANCEL, so the test can tell that this branch ended
        // the dialog.
        EndDialog(h, 77);
      } else if (LOWORD(wp) == IDCANCEL) {
        EndDialog(h, IDCANCEL);
      }
      return TRUE;
    case WM_NOTIFY: {
      auto* hdr = reinterpret_cast<NMHDR*>(lp);
      if (run.recording) run.events.push_back({WM_NOTIFY, int(hdr->idFrom), int(hdr->code)});
      // FALSE leaves the notification's result at its default of 0, which lets the change go
      // ahead. A nonzero result would veto it for TCN_SELCHANGING and UDN_DELTAPOS.
      return FALSE;
    }
    case WM_HSCROLL:
    case WM_VSCROLL:
      // For control scrolling lParam carries the control's handle, from which the id is taken. The
      // low word of wParam is the request; a thumb position in the high word is dropped.
      if (run.recording)
        run.events.push_back({msg, GetDlgCtrlID(reinterpret_cast<HWND>(lp)), LOWORD(wp)});
      return TRUE;
  }
  return FALSE;
}

// Points the global at this test's own record and registers the shared template under id 500
// before each test. The pointer is cleared afterwards because the record goes away with the
// fixture.
class DialogTest : public ::testing::Test {
 protected:
  void SetUp() override {
    g_run = &run_;
    RegisterDialogTemplate(ThisModule(), 500, TestTemplate());
  }
  void TearDown() override { g_run = nullptr; }
  Script run_;
};

TEST_F(DialogTest, ScriptedUserGivesTheNotificationSequenceAndValues) {
  INT_PTR r = DialogBoxParam(ThisModule(), MAKEINTRESOURCE(500), nullptr, TestDialogProc, 0);
  EXPECT_EQ(r, 77);
  // The comparison covers order and count, so one extra or missing notification fails it. Each of
  // the two typed letters and the backspace gives an EN_UPDATE and EN_CHANGE pair, and the list
  // box keeps the focus until both tab notifications have been sent.
  std::vector<Event> want = {
      {WM_COMMAND, kEdit, int(EN_SETFOCUS)},  // the dialog focuses its first tab stop
      {WM_TIMER, 1, 0},
      {WM_COMMAND, kEdit, int(EN_KILLFOCUS)},  // focus was on the first tab stop
      {WM_COMMAND, kCheck, int(BN_CLICKED)},
      {WM_COMMAND, kRadio2, int(BN_CLICKED)},
      {WM_COMMAND, kEdit, int(EN_SETFOCUS)},
      {WM_COMMAND, kEdit, int(EN_UPDATE)},
      {WM_COMMAND, kEdit, int(EN_CHANGE)},
      {WM_COMMAND, kEdit, int(EN_UPDATE)},
      {WM_COMMAND, kEdit, int(EN_CHANGE)},
      {WM_COMMAND, kEdit, int(EN_UPDATE)},  // backspace
      {WM_COMMAND, kEdit, int(EN_CHANGE)},
      {WM_COMMAND, kEdit, int(EN_KILLFOCUS)},
      {WM_COMMAND, kList, int(LBN_SETFOCUS)},
      {WM_COMMAND, kList, int(LBN_SELCHANGE)},
      {WM_NOTIFY, kTab, int(TCN_SELCHANGING)},
      {WM_NOTIFY, kTab, int(TCN_SELCHANGE)},
      {WM_COMMAND, kList, int(LBN_KILLFOCUS)},
      {WM_HSCROLL, kSlider, int(TB_PAGEDOWN)},
      {WM_HSCROLL, kSlider, int(TB_ENDTRACK)},
      {WM_NOTIFY, kSpin, int(UDN_DELTAPOS)},
      {WM_COMMAND, kBuddy, int(EN_UPDATE)},
      {WM_COMMAND, kBuddy, int(EN_CHANGE)},
      {WM_VSCROLL, kSpin, int(SB_THUMBPOSITION)},
      {WM_VSCROLL, kSpin, int(SB_ENDSCROLL)},
      {WM_COMMAND, kCombo, int(CBN_SETFOCUS)},
      {WM_COMMAND, kCombo, int(CBN_DROPDOWN)},
      {WM_TIMER, 1, 0},
      {WM_COMMAND, kCombo, int(CBN_SELCHANGE)},
      {WM_COMMAND, kCombo, int(CBN_CLOSEUP)},
      {WM_COMMAND, IDOK, int(BN_CLICKED)},
  };
  EXPECT_EQ(run_.events, want);
  EXPECT_EQ(run_.edit, "startx");
  EXPECT_EQ(run_.check, 1);
  EXPECT_EQ(run_.radio1, 0);
  EXPECT_EQ(run_.radio2, 1);
  EXPECT_EQ(run_.combo, 2);
  EXPECT_EQ(run_.combo_text, "gamma");
  EXPECT_EQ(run_.list, 1);
  EXPECT_EQ(run_.slider, 35);
  // The script does not touch the progress bar, so this is still the position set in
  // WM_INITDIALOG.
  EXPECT_EQ(run_.progress, 40);
  EXPECT_EQ(run_.tab, 1);
  EXPECT_EQ(run_.spin, 4);
  EXPECT_EQ(run_.buddy, "4");
  EXPECT_EQ(run_.label, "Label");
  EXPECT_EQ(run_.tree_selection, "Scaler");
}

// Posts itself one message, answers it with a single key press and ends with the id of whichever
// button that key clicked. The dialog result thus names the button behind the key.
INT_PTR KeysOnlyProc(HWND h, UINT msg, WPARAM wp, LPARAM) {
  if (msg == WM_INITDIALOG) {
    PostMessage(h, WM_APP, 0, 0);
    return TRUE;
  }
  if (msg == WM_APP) {
    // The dialog's user slot selects the key. It is 0 unless a wrapper has filled it, and 0 means
    // Escape.
    input::Key(h,
               UINT(GetWindowLongPtr(h, DWLP_USER) ? GetWindowLongPtr(h, DWLP_USER) : VK_ESCAPE));
    return TRUE;
  }
  if (msg == WM_COMMAND && HIWORD(wp) == BN_CLICKED) {
    EndDialog(h, LOWORD(wp));
    return TRUE;
  }
  return FALSE;
}

INT_PTR EnterProc(HWND h, UINT msg, WPARAM wp, LPARAM lp) {
  // Stored before the shared procedure posts WM_APP, so the slot is filled by the time the key is
  // chosen.
  if (msg == WM_INITDIALOG) SetWindowLongPtr(h, DWLP_USER, VK_RETURN);
  return KeysOnlyProc(h, msg, wp, lp);
}

TEST_F(DialogTest, EnterAndEscapePressTheDefaultAndCancelButtons) {
  EXPECT_EQ(DialogBoxParam(ThisModule(), MAKEINTRESOURCE(500), nullptr, KeysOnlyProc, 0), IDCANCEL);
  EXPECT_EQ(DialogBoxParam(ThisModule(), MAKEINTRESOURCE(500), nullptr, EnterProc, 0), IDOK);
  // An unknown template is an error, not a crash.
  EXPECT_EQ(DialogBoxParam(ThisModule(), MAKEINTRESOURCE(501), nullptr, EnterProc, 0), -1);
}

// Accepts the default focus and handles nothing else. A dialog using it adds no strings to its
// controls and stays open until it is destroyed.
INT_PTR NothingProc(HWND, UINT msg, WPARAM, LPARAM) {
  return msg == WM_INITDIALOG;
}

// Each control type: a value set through its messages comes back through them.
TEST_F(DialogTest, ValuesRoundTripThroughEveryControlType) {
  // A modeless dialog returns at once, so the test talks to the controls by direct messages and
  // runs no message loop.
  HWND dlg = CreateDialogParam(ThisModule(), MAKEINTRESOURCE(500), nullptr, NothingProc, 0);
  ASSERT_TRUE(dlg);
  auto item = [&](int id) { return GetDlgItem(dlg, id); };
  // Every value is turned into a string so that one loop can compare all control types. The cases
  // share one dialog and run in order, so what one sets, such as the edit's length limit, is still
  // there for the next.
  struct Case {
    const char* name;
    std::function<void()> set;
    std::function<std::string()> get;
    std::string want;
  };
  std::vector<Case> cases = {
      {"edit text", [&] { SetDlgItemText(dlg, kEdit, "Clip 01"); },
       [&] { return GetDlgItemText(dlg, kEdit); }, "Clip 01"},
      {"edit number", [&] { SetDlgItemInt(dlg, kEdit, UINT(-25), TRUE); },
       [&] {
         BOOL ok;
         int v = int(GetDlgItemInt(dlg, kEdit, &ok, TRUE));
         // A trailing "!" marks a failed conversion, so a wrong number and a refused one look
         // different in the failure output.
         return std::to_string(v) + (ok ? "" : "!");
       },
       "-25"},
      {"edit limit stops typing",
       [&] {
         // With a limit of 3 and the caret behind "ab", the letter c still fits and d is refused,
         // which leaves "abc".
         SendMessage(item(kEdit), EM_LIMITTEXT, 3, 0);
         SetDlgItemText(dlg, kEdit, "ab");
         SendMessage(item(kEdit), EM_SETSEL, 2, 2);
         for (char c : {'c', 'd'}) SendMessage(item(kEdit), WM_CHAR, WPARAM(c), 0);
       },
       [&] { return GetDlgItemText(dlg, kEdit); }, "abc"},
      {"check", [&] { CheckDlgButton(dlg, kCheck, BST_CHECKED); },
       [&] { return std::to_string(IsDlgButtonChecked(dlg, kCheck)); }, "1"},
      {"radio group", [&] { CheckRadioButton(dlg, kRadio1, kRadio2, kRadio2); },
       [&] {
         // Both states are joined so that the first button being cleared is checked along with the
         // second being set.
         return std::to_string(IsDlgButtonChecked(dlg, kRadio1)) +
                std::to_string(IsDlgButtonChecked(dlg, kRadio2));
       },
       "01"},
      {"combo",
       [&] {
         SendMessage(item(kCombo), CB_ADDSTRING, 0, reinterpret_cast<LPARAM>("PAL"));
         SendMessage(item(kCombo), CB_ADDSTRING, 0, reinterpret_cast<LPARAM>("NTSC"));
         SendMessage(item(kCombo), CB_SETITEMDATA, 1, 59940);
         // Searching from -1 starts at the first item, and the match is a prefix without regard to
         // case, so "nt" finds NTSC at index 1. The combo box began empty, which makes PAL index
         // 0.
         SendMessage(item(kCombo), CB_SELECTSTRING, WPARAM(-1), reinterpret_cast<LPARAM>("nt"));
       },
       [&] {
         int sel = int(SendMessage(item(kCombo), CB_GETCURSEL, 0, 0));
         return GetWindowText(item(kCombo)) + "/" +
                std::to_string(SendMessage(item(kCombo), CB_GETITEMDATA, WPARAM(sel), 0));
       },
       "NTSC/59940"},
      {"list multi",
       [&] {
         // LBS_SORT turns c, a, b into a, b, c, so selecting rows 0 and 2 gives "ac". The list is
         // a child of the dialog with id 900, by which the reading half finds it again.
         HWND lb = CreateWindowEx(0, WC_LISTBOX, "", WS_CHILD | LBS_MULTIPLESEL | LBS_SORT, 0, 0,
                                  50, 50, dlg, reinterpret_cast<HMENU>(900), nullptr, nullptr);
         for (const char* s : {"c", "a", "b"})
           SendMessage(lb, LB_ADDSTRING, 0, reinterpret_cast<LPARAM>(s));
         SendMessage(lb, LB_SETSEL, TRUE, 0);
         SendMessage(lb, LB_SETSEL, TRUE, 2);
       },
       [&] {
         HWND lb = item(900);
         int sel[4] = {};
         int n = int(SendMessage(lb, LB_GETSELITEMS, 4, reinterpret_cast<LPARAM>(sel)));
         std::string out;
         for (int i = 0; i < n; ++i) {
           char buf[8];
           SendMessage(lb, LB_GETTEXT, WPARAM(sel[i]), reinterpret_cast<LPARAM>(buf));
           out += buf;
         }
         return out;
       },
       "ac"},
      {"list scroll bar",
       [&] {
         HWND lb = CreateWindowEx(0, WC_LISTBOX, "", WS_CHILD, 0, 0, 50, 50, dlg,
                                  reinterpret_cast<HMENU>(902), nullptr, nullptr);
         for (int i = 0; i < 20; ++i)
           SendMessage(lb, LB_ADDSTRING, 0, reinterpret_cast<LPARAM>("row"));
         // Four rows high, so a page is four rows and the last top row is 16.
         const int ih = int(SendMessage(lb, LB_GETITEMHEIGHT, 0, 0));
         SetWindowPos(lb, nullptr, 0, 0, 50, 4 * ih, SWP_NOZORDER | SWP_NOMOVE);
       },
       [&] {
         HWND lb = item(902);
         std::string out;
         // Starting from row 0: a line down gives 1, a page down 5, the thumb 9, a line up 8.
         // SB_ENDSCROLL leaves 8, a page up gives 4, tracking to 30 stops at the last top row 16,
         // and a page up and two lines up give 12, 11 and 10.
         for (WPARAM wp : {WPARAM(SB_LINEDOWN), WPARAM(SB_PAGEDOWN),
                           MAKEWPARAM(SB_THUMBPOSITION, 9), WPARAM(SB_LINEUP), WPARAM(SB_ENDSCROLL),
                           WPARAM(SB_PAGEUP), MAKEWPARAM(SB_THUMBTRACK, 30), WPARAM(SB_PAGEUP),
                           WPARAM(SB_LINEUP), WPARAM(SB_LINEUP)}) {
           SendMessage(lb, WM_VSCROLL, wp, 0);
           out += std::to_string(SendMessage(lb, LB_GETTOPINDEX, 0, 0)) + " ";
         }
         return out;
       },
       "1 5 9 8 8 4 16 12 11 10 "},
      {"slider clamps",
       [&] {
         // The range is set first, so asking for 80 stops at its upper end, 50.
         SendMessage(item(kSlider), TBM_SETRANGE, TRUE, MAKELPARAM(0, 50));
         SendMessage(item(kSlider), TBM_SETPOS, TRUE, 80);
       },
       [&] { return std::to_string(SendMessage(item(kSlider), TBM_GETPOS, 0, 0)); }, "50"},
      {"progress steps",
       [&] {
         SendMessage(item(kProgress), PBM_SETRANGE32, 0, 100);
         SendMessage(item(kProgress), PBM_SETPOS, 95, 0);
         SendMessage(item(kProgress), PBM_SETSTEP, 10, 0);
         // Stepping by 10 from 95 would reach 105; past the maximum of 100 the bar wraps round to
         // 5.
         SendMessage(item(kProgress), PBM_STEPIT, 0, 0);
       },
       [&] { return std::to_string(SendMessage(item(kProgress), PBM_GETPOS, 0, 0)); }, "5"},
      {"tab",
       [&] {
         TCITEM ti;
         ti.mask = TCIF_TEXT | TCIF_PARAM;
         ti.pszText = const_cast<char*>("General");
         ti.lParam = 11;
         SendMessage(item(kTab), TCM_INSERTITEM, 0, reinterpret_cast<LPARAM>(&ti));
         ti.pszText = const_cast<char*>("Advanced");
         ti.lParam = 22;
         SendMessage(item(kTab), TCM_INSERTITEM, 1, reinterpret_cast<LPARAM>(&ti));
         SendMessage(item(kTab), TCM_SETCURSEL, 1, 0);
       },
       [&] {
         TCITEM ti;
         char buf[32];
         // The mask names the fields to fill, and cchTextMax bounds the text copied into the
         // buffer. Tab 1 is selected, so the result is "Advanced" followed by its 22.
         ti.mask = TCIF_TEXT | TCIF_PARAM;
         ti.pszText = buf;
         ti.cchTextMax = 32;
         int cur = int(SendMessage(item(kTab), TCM_GETCURSEL, 0, 0));
         SendMessage(item(kTab), TCM_GETITEM, WPARAM(cur), reinterpret_cast<LPARAM>(&ti));
         return std::string(buf) + std::to_string(ti.lParam);
       },
       "Advanced22"},
      {"tree",
       [&] {
         TVINSERTSTRUCT is;
         is.hParent = TVI_ROOT;
         // Sorted insertion puts "a" ahead of "b" although it is added second, so the first root
         // item carries the parameter 1.
         is.hInsertAfter = TVI_SORT;
         is.item.mask = TVIF_TEXT | TVIF_PARAM;
         for (auto [t, p] : {std::pair{"b", 2}, std::pair{"a", 1}}) {
           is.item.pszText = const_cast<char*>(t);
           is.item.lParam = p;
           SendMessage(item(kTree), TVM_INSERTITEM, 0, reinterpret_cast<LPARAM>(&is));
         }
       },
       [&] {
         auto first =
             reinterpret_cast<HTREEITEM>(SendMessage(item(kTree), TVM_GETNEXTITEM, TVGN_ROOT, 0));
         TVITEM it;
         it.mask = TVIF_PARAM;
         it.hItem = first;
         SendMessage(item(kTree), TVM_GETITEM, 0, reinterpret_cast<LPARAM>(&it));
         return std::to_string(it.lParam) + "/" +
                std::to_string(SendMessage(item(kTree), TVM_GETCOUNT, 0, 0));
       },
       "1/2"},
      {"spin",
       [&] {
         SendMessage(item(kSpin), UDM_SETBUDDY, reinterpret_cast<WPARAM>(item(kBuddy)), 0);
         SendMessage(item(kSpin), UDM_SETRANGE32, 0, 99);
         // 123 is above the range and becomes 99, both in the control's position and in the text
         // it writes to its buddy.
         SendMessage(item(kSpin), UDM_SETPOS32, 0, 123);
       },
       [&] {
         return GetDlgItemText(dlg, kBuddy) + "/" +
                std::to_string(SendMessage(item(kSpin), UDM_GETPOS32, 0, 0));
       },
       "99/99"},
      {"static", [&] { SetDlgItemText(dlg, kStatic, "Frames: 25"); },
       [&] { return GetDlgItemText(dlg, kStatic); }, "Frames: 25"},
      {"status bar",
       [&] {
         HWND sb = CreateWindowEx(0, STATUSCLASSNAME, "", WS_CHILD | WS_VISIBLE, 0, 0, 0, 0, dlg,
                                  reinterpret_cast<HMENU>(901), nullptr, nullptr);
         // Each number is the right edge of a part, and -1 runs the last part to the end of the
         // bar.
         int parts[] = {100, -1};
         SendMessage(sb, SB_SETPARTS, 2, reinterpret_cast<LPARAM>(parts));
         SendMessage(sb, SB_SETTEXT, 1, reinterpret_cast<LPARAM>("Encoding"));
       },
       [&] {
         char buf[32] = {};
         SendMessage(item(901), SB_GETTEXT, 1, reinterpret_cast<LPARAM>(buf));
         RECT dr, sr;
         GetClientRect(dlg, &dr);
         GetWindowRect(item(901), &sr);
         // The bar is created with no size and has to place itself. It counts as docked when its
         // bottom edge, converted to the dialog's coordinates, meets the bottom of the client
         // area.
         POINT p{sr.left, sr.bottom};
         ScreenToClient(dlg, &p);
         return std::string(buf) + (p.y == dr.bottom ? " docked" : " loose");
       },
       "Encoding docked"},
  };
  for (auto& c : cases) {
    c.set();
    EXPECT_EQ(c.get(), c.want) << c.name;
  }
  DestroyWindow(dlg);
}

// A combo whose last item is chosen drops a list that starts at the first item: a click on
// its top row picks that item, not the chosen one with blank rows below it.
TEST_F(DialogTest, DroppedListShowsEveryItemFromTheFirst) {
  HWND dlg = CreateDialogParam(ThisModule(), MAKEINTRESOURCE(500), nullptr, NothingProc, 0);
  ASSERT_TRUE(dlg);
  HWND combo = CreateWindowEx(0, WC_COMBOBOX, "", WS_CHILD | WS_VISIBLE | CBS_DROPDOWNLIST, 10, 10,
                              120, 200, dlg, reinterpret_cast<HMENU>(904), nullptr, nullptr);
  ASSERT_TRUE(combo);
  for (const char* t : {"MPEG Audio", "VOB-PCM", "Dolby AC-3"})
    SendMessage(combo, CB_ADDSTRING, 0, reinterpret_cast<LPARAM>(t));
  // The last item is chosen before the list drops, so a list that opened scrolled to the selection
  // would have a different item in its top row.
  SendMessage(combo, CB_SETCURSEL, 2, 0);
  SendMessage(combo, CB_SHOWDROPDOWN, TRUE, 0);
  ASSERT_TRUE(SendMessage(combo, CB_GETDROPPEDSTATE, 0, 0));
  RECT field;
  GetClientRect(combo, &field);
  const int row = int(SendMessage(combo, CB_GETITEMHEIGHT, 0, 0));
  // The list lies just below the field; its first row is half a row further down.
  const LPARAM at = MAKELPARAM(20, unsigned(field.bottom + 1 + row / 2));
  // The mouse messages go to the combo box itself, which handles clicks on its dropped list in its
  // own client coordinates. With a field 20 high and rows of 16, y is 20 + 1 + 8 = 29, inside the
  // first row.
  SendMessage(combo, WM_LBUTTONDOWN, MK_LBUTTON, at);
  SendMessage(combo, WM_LBUTTONUP, 0, at);
  EXPECT_EQ(SendMessage(combo, CB_GETCURSEL, 0, 0), 0);
  EXPECT_EQ(GetWindowText(combo), "MPEG Audio");
  EXPECT_FALSE(SendMessage(combo, CB_GETDROPPEDSTATE, 0, 0));
  DestroyWindow(dlg);
}

TEST(MessageBoxTest, HeadlessAnswersTheDefaultButtonAndReportsIt) {
  std::vector<std::pair<std::string, int>> seen;
  // The observer is told the request and the answer given. It holds a reference to a local vector,
  // so it has to be removed before the test returns.
  SetMessageBoxObserver([&](const MessageBoxRequest& r, int result) {
    seen.push_back({r.text, result});
  });
  struct {
    UINT type;
    int want;
  } cases[] = {
      {MB_OK, IDOK},
      {MB_YESNO, IDYES},
      {MB_YESNO | MB_DEFBUTTON2, IDNO},
      {MB_YESNOCANCEL | MB_DEFBUTTON3, IDCANCEL},
      {MB_RETRYCANCEL, IDRETRY},
  };
  for (auto& c : cases)
    EXPECT_EQ(MessageBox(nullptr, "Overwrite?", "Transvue", c.type), c.want) << c.type;
  // One report per box is expected; the count is asserted first because the next line reads
  // element 0.
  ASSERT_EQ(seen.size(), std::size(cases));
  EXPECT_EQ(seen[0].first, "Overwrite?");
  // An answer hook takes precedence over the default button: plain MB_YESNO gave IDYES above and
  // gives IDNO now.
  SetMessageBoxAnswer([](const MessageBoxRequest&) { return IDNO; });
  EXPECT_EQ(MessageBox(nullptr, "x", "y", MB_YESNO), IDNO);
  SetMessageBoxAnswer(nullptr);
  SetMessageBoxObserver(nullptr);
}

TEST(ChooserTest, FileDialogsFillTheCallersBufferOrRefuse) {
  // The hook stands in for the user, returning two paths for an open request and one path for any
  // other kind.
  SetFileDialogAnswer([](const FileDialogRequest& r) {
    if (r.kind == FileDialogRequest::Open)
      return std::vector<std::string>{"/media/a.mpg", "/media/b.mpg"};
    return std::vector<std::string>{"/tmp/out.vob"};
  });
  char buf[64] = {};
  OPENFILENAME ofn;
  ofn.lpstrFile = buf;
  ofn.nMaxFile = sizeof buf;
  ofn.Flags = OFN_ALLOWMULTISELECT;
  ASSERT_TRUE(GetOpenFileName(&ofn));
  // Several files come back as the folder and then each bare name, all ending in a zero, with one
  // more zero to close the list. "/media" and its zero take 7 bytes, "a.mpg" ends before 13,
  // "b.mpg" before 19, and the closing zero is at 19.
  EXPECT_EQ(std::string(buf), "/media");
  EXPECT_EQ(std::string(buf + 7), "a.mpg");
  EXPECT_EQ(std::string(buf + 13), "b.mpg");
  EXPECT_EQ(buf[19], '\0');
  // Too small a buffer is refused, not overrun.
  char small[8] = {};
  // Eight bytes hold "/media" and its zero but not the names after it.
  ofn.lpstrFile = small;
  ofn.nMaxFile = sizeof small;
  EXPECT_FALSE(GetOpenFileName(&ofn));
  ofn.lpstrFile = buf;
  ofn.nMaxFile = sizeof buf;
  ofn.Flags = 0;
  ASSERT_TRUE(GetSaveFileName(&ofn));
  EXPECT_EQ(std::string(buf), "/tmp/out.vob");
  // Both offsets count characters from the start of the full path: in "/tmp/out.vob" the name
  // begins at 5 and the extension, after its dot, at 9.
  EXPECT_EQ(ofn.nFileOffset, 5);
  EXPECT_EQ(ofn.nFileExtension, 9);
  // A file that must exist but does not.
  ofn.Flags = OFN_FILEMUSTEXIST;
  EXPECT_FALSE(GetOpenFileName(&ofn));
  SetFileDialogAnswer(nullptr);
  EXPECT_FALSE(GetOpenFileName(&ofn));  // headless, nobody to choose
}

TEST(ChooserTest, SavedNameGetsTheDefaultExtensionAndFilesOfSeveralFoldersShareOne) {
  std::vector<std::string> answer;
  // The hook reads the variable anew at each call, so assigning it is enough to choose what the
  // next dialog returns.
  SetFileDialogAnswer([&](const FileDialogRequest&) { return answer; });
  char buf[128] = {};
  OPENFILENAME ofn;
  ofn.lpstrFile = buf;
  ofn.nMaxFile = sizeof buf;
  // Given without a dot and added just where the file name has no extension of its own. An
  // existing ".tvp" is kept as typed, and the dot in the folder "my.project" does not count as
  // one.
  ofn.lpstrDefExt = "TVP";
  struct Case {
    const char* typed;
    const char* saved;
  } cases[] = {
      {"/p/proj1", "/p/proj1.TVP"},
      {"/p/proj1.tvp", "/p/proj1.tvp"},
      {"/p/my.project/proj1", "/p/my.project/proj1.TVP"},
  };
  for (const Case& c : cases) {
    answer = {c.typed};
    ASSERT_TRUE(GetSaveFileName(&ofn));
    EXPECT_STREQ(buf, c.saved);
  }
  // Picked from the chooser's recent files: the names are given from the shared folder.
  answer = {"/media/day1/a.mpg", "/media/day2/b.mpg"};
  ofn.Flags = OFN_ALLOWMULTISELECT;
  ASSERT_TRUE(GetOpenFileName(&ofn));
  // The folder returned is the deepest one both files share, and the names keep the rest of their
  // paths. "/media" takes 7 bytes with its zero and "day1/a.mpg" 11 more, so the second name
  // starts at 18.
  EXPECT_EQ(std::string(buf), "/media");
  EXPECT_EQ(std::string(buf + 7), "day1/a.mpg");
  EXPECT_EQ(std::string(buf + 18), "day2/b.mpg");
  EXPECT_EQ(ofn.nFileOffset, 7);
  answer = {"/a.mpg", "/b/c.mpg"};
  ASSERT_TRUE(GetOpenFileName(&ofn));
  // With nothing but the root in common the folder is "/", which takes 2 bytes with its zero. The
  // names then start at 2 and 8 and have no leading slash.
  EXPECT_EQ(std::string(buf), "/");
  EXPECT_EQ(std::string(buf + 2), "a.mpg");
  EXPECT_EQ(std::string(buf + 8), "b/c.mpg");
  SetFileDialogAnswer(nullptr);
}

TEST(MenuTest, SystemCloseCanBeDisabledAndPopupsAnswer) {
  WNDCLASS wc;
  wc.lpfnWndProc = DefWindowProc;
  wc.lpszClassName = "MenuTestWindow";
  RegisterClass(wc);
  HWND w = CreateWindowEx(0, "MenuTestWindow", "m", WS_OVERLAPPEDWINDOW | WS_VISIBLE, 0, 0, 100,
                          100, nullptr, nullptr, nullptr, nullptr);
  // Graying the system menu's Close item also disables the close box. The messages are pumped
  // before the check so that a close still waiting in the queue would take effect.
  EnableMenuItem(GetSystemMenu(w, FALSE), UINT(SC_CLOSE), MF_BYCOMMAND | MF_GRAYED);
  input::CloseBox(w);
  PumpMessages();
  EXPECT_TRUE(IsWindow(w));
  EnableMenuItem(GetSystemMenu(w, FALSE), UINT(SC_CLOSE), MF_BYCOMMAND | MF_ENABLED);
  // With Close enabled again the request reaches DefWindowProc, which destroys the window.
  input::CloseBox(w);
  PumpMessages();
  EXPECT_FALSE(IsWindow(w));

  HMENU m = CreatePopupMenu();
  AppendMenu(m, MF_STRING, 10, "Remove");
  AppendMenu(m, MF_STRING | MF_GRAYED, 11, "Rename");
  // TPM_RETURNCMD makes the result the chosen item's id, and 0 means no choice. That is the
  // outcome here, with no answer hook set.
  EXPECT_EQ(TrackPopupMenu(m, TPM_RETURNCMD, 0, 0, 0, nullptr, nullptr), 0);
  SetPopupMenuAnswer([](HMENU) { return 10u; });
  EXPECT_EQ(TrackPopupMenu(m, TPM_RETURNCMD, 0, 0, 0, nullptr, nullptr), 10);
  SetPopupMenuAnswer([](HMENU) { return 11u; });
  EXPECT_EQ(TrackPopupMenu(m, TPM_RETURNCMD, 0, 0, 0, nullptr, nullptr), 0);  // grayed
  SetPopupMenuAnswer(nullptr);
  // The popup belongs to no window, so it has to be destroyed explicitly.
  DestroyMenu(m);
}

}  // namespace

namespace {

struct KeyLog {
  std::vector<int> focus;
  int help_id = 0;
  int radio2 = -1;
};
KeyLog* g_keys = nullptr;

// The step number travels in wParam, and each step but the last posts the next one. Steps 0 to 3
// press a key, and step 4 reads the radio button and ends the dialog.
INT_PTR KeyboardProc(HWND h, UINT msg, WPARAM wp, LPARAM lp) {
  switch (msg) {
    case WM_INITDIALOG:
      EnableWindow(GetDlgItem(h, kCheck), FALSE);  // skipped by Tab
      PostMessage(h, WM_APP, 0, 0);
      return TRUE;
    case WM_APP: {
      int step = int(wp);
      // Taken before the step's own key, so each entry shows where the previous step left the
      // focus; the first is the initial focus.
      g_keys->focus.push_back(GetDlgCtrlID(GetFocus()));
      if (step == 0 || step == 2) {
        input::Key(h, VK_TAB);
      } else if (step == 1) {
        input::Key(h, VK_RIGHT);  // within the radio group: moves and checks
      } else if (step == 3) {
        input::Key(h, VK_F1);
      } else {
        g_keys->radio2 = int(IsDlgButtonChecked(h, kRadio2));
        EndDialog(h, IDOK);
        return TRUE;
      }
      PostMessage(h, WM_APP, wp + 1, 0);
      return TRUE;
    }
    case WM_HELP:
      // The help request names the control it is about, which shows that F1 was tied to the
      // focused control and not to the dialog.
      g_keys->help_id = reinterpret_cast<HELPINFO*>(lp)->iCtrlId;
      return TRUE;
  }
  return FALSE;
}

TEST_F(DialogTest, KeyboardMovesFocusAndAsksForHelp) {
  KeyLog log;
  g_keys = &log;
  DialogTemplate t = TestTemplate();
  EXPECT_EQ(DialogBoxIndirectParam(ThisModule(), &t, nullptr, KeyboardProc, 0), IDOK);
  // Tab passes the disabled check box; the arrow moves within the radio group and checks;
  // Tab from there goes on to the next tab stop; F1 asks for help on the focused control.
  EXPECT_EQ(log.focus, (std::vector<int>{kEdit, kRadio1, kRadio2, kCombo, kCombo}));
  EXPECT_EQ(log.radio2, 1);
  EXPECT_EQ(log.help_id, kCombo);
  g_keys = nullptr;
}

// The letter after a label's "&": alone it reaches its control only where the focus takes no
// typing, with Alt anywhere; a label's letter moves on to the control after it.
struct MnemonicRun {
  std::vector<int> focus;
  int kept = -1;
  std::string typed;
};
MnemonicRun* g_mnemonic = nullptr;
constexpr int kName = 301, kKeep = 302;

// Steps 0 to 3 each press keys and post the next step; step 4 posts nothing, because its key is
// expected to end the dialog. The focus is recorded at the start of each step, so it shows the
// effect of the step before.
INT_PTR MnemonicProc(HWND h, UINT msg, WPARAM wp, LPARAM) {
  if (msg == WM_INITDIALOG) {
    PostMessage(h, WM_APP, 0, 0);
    return TRUE;
  }
  if (msg == WM_APP) {
    const int step = int(wp);
    g_mnemonic->focus.push_back(GetDlgCtrlID(GetFocus()));
    if (step == 0) {
      input::Key(h, 'K');  // into the name: typed, not the check box
      // The text is expected to end up as a single "k", so between them the key press and the
      // typed letter enter it just once.
      input::Type(h, "k");
    } else if (step == 1) {
      // Alt is held down around the letter, so the same K that was plain input in the edit now
      // moves the focus to the check box and ticks it.
      input::KeyDown(h, VK_MENU);
      input::Key(h, 'K');
      input::KeyUp(h, VK_MENU);
    } else if (step == 2) {
      // The focus is on the check box, so the bare letter works without Alt. It belongs to the
      // label, which passes the focus on to the edit.
      input::Key(h, 'N');
    } else if (step == 3) {
      g_mnemonic->kept = int(IsDlgButtonChecked(h, kKeep));
      g_mnemonic->typed = GetDlgItemText(h, kName);
      input::Key(h, VK_TAB);  // onto the check box, where a letter is no typing
    } else {
      input::Key(h, 'D');
      return TRUE;
    }
    PostMessage(h, WM_APP, wp + 1, 0);
    return TRUE;
  }
  // The check box sends BN_CLICKED too, so the ids are tested as well; otherwise ticking it would
  // end the dialog early.
  if (msg == WM_COMMAND && HIWORD(wp) == BN_CLICKED &&
      (LOWORD(wp) == IDYES || LOWORD(wp) == IDNO)) {
    EndDialog(h, LOWORD(wp));
    return TRUE;
  }
  return FALSE;
}

TEST_F(DialogTest, LabelLettersReachTheirControls) {
  MnemonicRun run;
  g_mnemonic = &run;
  DialogTemplate t;
  t.style = WS_POPUP | WS_CAPTION | WS_SYSMENU;
  t.caption = "Letters";
  t.cx = 200;
  t.cy = 80;
  // The label must stand directly before the edit, since its letter goes to the control that
  // follows it.
  t.items.push_back({WC_STATIC, "&Name:", IDC_STATIC, SS_LEFT, 0, 5, 7, 30, 10});
  t.items.push_back(
      {WC_EDIT, "", kName, WS_TABSTOP | WS_BORDER | ES_AUTOHSCROLL, 0, 40, 5, 80, 12});
  t.items.push_back({WC_BUTTON, "&Keep", kKeep, WS_TABSTOP | BS_AUTOCHECKBOX, 0, 5, 22, 60, 10});
  t.items.push_back({WC_BUTTON, "&Save", IDYES, WS_TABSTOP | BS_DEFPUSHBUTTON, 0, 40, 60, 50, 14});
  t.items.push_back({WC_BUTTON, "&Discard", IDNO, WS_TABSTOP, 0, 95, 60, 50, 14});
  EXPECT_EQ(DialogBoxIndirectParam(ThisModule(), &t, nullptr, MnemonicProc, 0), IDNO);
  EXPECT_EQ(run.focus, (std::vector<int>{kName, kName, kKeep, kName, kKeep}));
  EXPECT_EQ(run.kept, 1);
  EXPECT_EQ(run.typed, "k");
  g_mnemonic = nullptr;
}

// A report box opened while a question box is up (both owned by the frame) gives the keyboard
// back to the question when it goes, not to the disabled frame: Tab then moves within it.
struct NestedRun {
  HWND frame = nullptr, outer = nullptr;
  HWND active_after = nullptr;
  int focus_after = -1, focus_after_tab = -1;
};
NestedRun* g_nested = nullptr;

// Closes itself by a posted message rather than during WM_INITDIALOG, so the box is opened and its
// loop runs before it goes away.
INT_PTR InnerProc(HWND h, UINT msg, WPARAM, LPARAM) {
  if (msg == WM_INITDIALOG) {
    PostMessage(h, WM_APP, 0, 0);
    return TRUE;
  }
  if (msg == WM_APP) {
    EndDialog(h, IDOK);
    return TRUE;
  }
  return FALSE;
}

INT_PTR OuterProc(HWND h, UINT msg, WPARAM wp, LPARAM) {
  if (msg == WM_INITDIALOG) {
    g_nested->outer = h;
    PostMessage(h, WM_APP, 0, 0);
    return TRUE;
  }
  if (msg == WM_APP && wp == 0) {
    DialogTemplate inner = TestTemplate();
    // This call does not return until the inner box has closed, so the lines after it see the
    // state just after the handover. The owner passed is the frame, which the outer box has
    // already disabled, and not the outer box itself.
    DialogBoxIndirectParam(ThisModule(), &inner, g_nested->frame, InnerProc, 0);
    g_nested->active_after = GetActiveWindow();
    g_nested->focus_after = GetDlgCtrlID(GetFocus());
    input::Key(h, VK_TAB);
    // The focus after Tab is read in a further message, which gives the dialog's loop a turn
    // first.
    PostMessage(h, WM_APP, 1, 0);
    return TRUE;
  }
  if (msg == WM_APP) {
    g_nested->focus_after_tab = GetDlgCtrlID(GetFocus());
    EndDialog(h, IDOK);
    return TRUE;
  }
  return FALSE;
}

TEST_F(DialogTest, ABoxOverAQuestionGivesTheKeyboardBack) {
  NestedRun run;
  g_nested = &run;
  WNDCLASS wc{};
  wc.lpfnWndProc = DefWindowProc;
  wc.lpszClassName = "NestedTestFrame";
  RegisterClass(wc);
  run.frame = CreateWindowEx(0, "NestedTestFrame", "f", WS_OVERLAPPEDWINDOW | WS_VISIBLE, 0, 0, 200,
                             200, nullptr, nullptr, nullptr, nullptr);
  ASSERT_NE(run.frame, nullptr);
  DialogTemplate t = TestTemplate();
  EXPECT_EQ(DialogBoxIndirectParam(ThisModule(), &t, run.frame, OuterProc, 0), IDOK);
  EXPECT_EQ(run.active_after, run.outer);
  EXPECT_EQ(run.focus_after, kEdit);
  EXPECT_NE(run.focus_after_tab, kEdit);
  // An id of 0 would mean that the focus was lost or sat on a window without an id, so this check
  // adds that Tab reached a real control.
  EXPECT_NE(run.focus_after_tab, 0);
  // Each modal box disables its owner while it runs, and here two shared one frame. It must be
  // usable again once the outer one has closed.
  EXPECT_TRUE(IsWindowEnabled(run.frame));
  DestroyWindow(run.frame);
  g_nested = nullptr;
}

}  // namespace
