// The options dialog and the configuration dialog.
#include "tv3pages/option_dialogs.h"

#include <algorithm>

#include "tv3app/registry_key.h"
#include "tv3pages/main_pages.h"
#include "tv3pages/page_services.h"
#include "vntkrnl/job_manager.h"
#include "win/controls.h"
#include "win/gdi.h"
#include "win/window.h"

using namespace win;
using namespace win::mfc;

namespace tv3pages {

namespace {
// Where each box's value lives: a field of the settings record or a module value.
struct OptionPlace {
  // A box whose row has neither a field nor an index from 0 up is kept as a module value, so each
  // row should name exactly one place. The order in which they are tried is set in FieldOf.
  UINT id;
  int32_t tv3app::AppSetup::*field;
  int index;   // in no_confirm_delete, -1 for a plain field
  int module;  // module value, 0 for none
};
// Both OnInitDialog and Apply walk this table, so a box listed here is loaded and saved without
// further code. A new box also needs an item in the constructor's template and an id inside the
// range that OnCommand tests.
constexpr OptionPlace kPlaces[] = {
    {CDlgOption::IDC_ANIMATE, &tv3app::AppSetup::animate_pages, -1, 0},
    {CDlgOption::IDC_ASK_SAVE, &tv3app::AppSetup::ask_save_on_exit, -1, 0},
    {CDlgOption::IDC_NO_CONFIRM_FILTERS, nullptr, 0, 0},
    {CDlgOption::IDC_NO_CONFIRM_SOURCES, nullptr, 1, 0},
    {CDlgOption::IDC_NO_CONFIRM_TARGETS, nullptr, 2, 0},
    {CDlgOption::IDC_NO_SOUND, nullptr, -1, tv3app::CVantiroCfgMgr::kNoSoundAtEnd},
    {CDlgOption::IDC_ADVANCED, nullptr, -1, tv3app::CVantiroCfgMgr::kAdvancedInBasicView},
};

// Gives the address of the int32_t behind a box, with the member pointer tried first and the array
// index second. Null tells the caller to go through CVantiroCfgMgr with p.module instead. For the
// sources box, field is null and index is 1, so the result is &no_confirm_delete[1].
int32_t* FieldOf(tv3app::AppSetup* setup, const OptionPlace& p) {
  if (p.field) return &(setup->*p.field);
  if (p.index >= 0) return &setup->no_confirm_delete[p.index];
  return nullptr;
}
}  // namespace

// The settings record is used without a null check when the dialog opens and when it saves, so it
// must exist and outlive the dialog. The base class is built before template_, so only the
// member's address is available at that moment; the contents follow in the body.
CDlgOption::CDlgOption(tv3app::AppSetup* setup, CWnd* parent)
    : CSUIDialog(&template_, parent), setup_(setup) {
  template_.style = WS_POPUP | WS_CAPTION | DS_MODALFRAME | DS_CENTER;
  template_.caption = "Options";
  template_.cx = 240;
  template_.cy = 150;
  const DWORD box = BS_AUTOCHECKBOX | WS_TABSTOP;
  template_.items = {
      {WC_BUTTON, "Animate the pages", int(IDC_ANIMATE), box, 0, 8, 8, 224, 10},
      {WC_BUTTON, "Ask to save the project on exit", int(IDC_ASK_SAVE), box, 0, 8, 22, 224, 10},
      {WC_BUTTON, "No sound at the end of a conversion", int(IDC_NO_SOUND), box, 0, 8, 36, 224, 10},
      {WC_BUTTON, "Show advanced settings on the main pages", int(IDC_ADVANCED), box, 0, 8, 50, 224,
       10},
      {WC_BUTTON, "No confirmation when deleting filters", int(IDC_NO_CONFIRM_FILTERS), box, 0, 8,
       64, 224, 10},
      {WC_BUTTON, "No confirmation when deleting sources", int(IDC_NO_CONFIRM_SOURCES), box, 0, 8,
       78, 224, 10},
      {WC_BUTTON, "No confirmation when deleting targets", int(IDC_NO_CONFIRM_TARGETS), box, 0, 8,
       92, 224, 10},
      {WC_BUTTON, "OK", IDOK, BS_DEFPUSHBUTTON | WS_TABSTOP, 0, 70, 130, 50, 14},
      {WC_BUTTON, "Cancel", IDCANCEL, BS_PUSHBUTTON | WS_TABSTOP, 0, 126, 130, 50, 14},
      {WC_BUTTON, "Apply", int(IDC_APPLY), BS_PUSHBUTTON | WS_TABSTOP | WS_DISABLED, 0, 182, 130,
       50, 14},
  };
}

BOOL CDlgOption::OnInitDialog() {
  CSUIDialog::OnInitDialog();
  for (const OptionPlace& p : kPlaces) {
    const int32_t* field = FieldOf(setup_, p);
    // Any nonzero stored value counts as ticked. Since Apply writes back just 0 or 1, a stored 5
    // shows as ticked and becomes 1 on the next save.
    const bool on = field ? *field != 0 : tv3app::CVantiroCfgMgr::GetValue(p.module, 0) != 0;
    CheckDlgButton(int(p.id), on ? BST_CHECKED : BST_UNCHECKED);
  }
  if (CWnd* apply = GetDlgItem(IDC_APPLY)) apply->EnableWindow(FALSE);
  return TRUE;
}

// Writes the state of each box straight into the settings record or the module values, without
// waiting for OK. Apply is then greyed again, because boxes and stored values agree once more.
void CDlgOption::Apply() {
  for (const OptionPlace& p : kPlaces) {
    const int value = IsDlgButtonChecked(int(p.id)) == BST_CHECKED ? 1 : 0;
    if (int32_t* field = FieldOf(setup_, p))
      *field = value;
    else
      tv3app::CVantiroCfgMgr::SetValue(p.module, uint32_t(value));
  }
  if (CWnd* apply = GetDlgItem(IDC_APPLY)) apply->EnableWindow(FALSE);
}

void CDlgOption::OnOK() {
  // The boxes have to be read while the dialog's controls still exist, so saving comes before the
  // base class closes the dialog.
  Apply();
  CSUIDialog::OnOK();
}

BOOL CDlgOption::OnCommand(WPARAM wParam, LPARAM lParam) {
  const UINT id = UINT(wParam & 0xFFFF);
  if (id == IDC_APPLY) {
    Apply();
    return TRUE;
  }
  // Any command from an id in this range enables Apply, without comparing the box with its stored
  // value. Ticking a box and clearing it again therefore leaves Apply enabled. A box with an id
  // outside the range would still be saved by OK, but would not enable the button.
  if (id >= IDC_ANIMATE && id <= IDC_ADVANCED) {
    if (CWnd* apply = GetDlgItem(IDC_APPLY)) apply->EnableWindow(TRUE);
    return TRUE;
  }
  return CSUIDialog::OnCommand(wParam, lParam);
}

// ---- the configuration dialog

CDlgConfig::CDlgConfig(tv3app::AppSetup* setup, JobManager* jm, CVNTDstModule* target,
                       bool all_properties, CWnd* parent)
    : CSUIDialog(&template_, parent),
      setup_(setup),
      jm_(jm),
      target_(target),
      all_(all_properties) {
  template_.style = WS_POPUP | WS_CAPTION | WS_THICKFRAME | WS_SYSMENU | DS_CENTER;
  template_.caption = "Settings";
  template_.cx = 300;
  template_.cy = 240;
  template_.items = {
      {WC_STATIC, "Description:", -1, SS_LEFT, 0, 6, 170, 200, 10},
      {WC_STATIC, "", int(IDC_PLACEHOLDER), SS_LEFT, 0, 6, 6, 288, 160, false},
      {WC_EDIT, "", int(IDC_HELP_BOX), ES_MULTILINE | ES_READONLY | WS_BORDER, 0, 6, 182, 288, 30},
      {WC_BUTTON, "Close", IDOK, BS_DEFPUSHBUTTON | WS_TABSTOP, 0, 244, 220, 50, 14},
      {WC_BUTTON, "Help", 9, BS_PUSHBUTTON | WS_TABSTOP, 0, 188, 220, 50, 14, false},
  };
}

// The order matters here: the template's layout is measured first, then the property list is
// created in the placeholder's rectangle, and the saved window position is restored last. That
// final MoveWindow can trigger OnSize, which needs the measured distances.
BOOL CDlgConfig::OnInitDialog() {
  CSUIDialog::OnInitDialog();
  // The engine's own dialogs belong to this one while it is open.
  if (jm_) jm_->SetOwnerWindow(m_hWnd);
  helpBox.SubclassDlgItem(IDC_HELP_BOX, this);
  RECT rc{}, wr{};
  GetClientRect(&rc);
  GetWindowRect(&wr);
  // A nonzero first_client_.cx is also the sign for OnSize that measuring has begun; the window's
  // opening size becomes the smallest size the user can drag it to.
  first_client_ = SIZE{rc.right - rc.left, rc.bottom - rc.top};
  min_size_ = SIZE{wr.right - wr.left, wr.bottom - wr.top};
  // Gives a control's rectangle in the dialog's client coordinates, or an all-zero rectangle when
  // the control is absent.
  auto place_of = [&](int id) {
    RECT r{};
    if (CWnd* w = GetDlgItem(id)) {
      w->GetWindowRect(&r);
      ScreenToClient(&r);
    }
    return r;
  };
  const RECT close = place_of(IDOK), help = place_of(IDC_HELP_BOX),
             list = place_of(IDC_PLACEHOLDER);
  // Distances are kept from the right and bottom edges of the client area. If that area is 400
  // wide and the button starts at 320, close_right_ is 80; at a width of 500, OnSize puts the
  // button at 500 - 80 = 420.
  close_right_ = rc.right - close.left;
  close_bottom_ = rc.bottom - close.top;
  help_right_ = rc.right - help.right;
  help_bottom_ = rc.bottom - help.top;
  help_h_ = help.bottom - help.top;
  list_right_ = rc.right - list.right;
  list_bottom_ = rc.bottom - list.bottom;
  if (!properties.Create(WS_CHILD | WS_VISIBLE | WS_CLIPCHILDREN | WS_BORDER | WS_TABSTOP, list,
                         this, IDC_PROPERTIES)) {
    EndDialog(-1);
    return FALSE;
  }
  properties.emptyText = "No parameters.";
  LoadProperties(FALSE);
  // Back where it was left, unless that place no longer touches the desktop.
  if (setup_) {
    const tv3app::SetupRect& s = setup_->page_rect2;
    RECT kept{s.left, s.top, s.right, s.bottom}, common{};
    const RECT desk{0, 0, GetSystemMetrics(SM_CXSCREEN), GetSystemMetrics(SM_CYSCREEN)};
    // An empty or reversed rectangle is ignored, and the dialog then stays where DS_CENTER put it.
    // On a screen 1920 wide, a saved span from 1900 to 2200 still overlaps by 20 pixels and is
    // used, while one starting at 1920 is not.
    if (kept.right > kept.left && kept.bottom > kept.top && IntersectRect(&common, &kept, &desk))
      MoveWindow(kept.left, kept.top, kept.right - kept.left, kept.bottom - kept.top, TRUE);
  }
  return TRUE;
}

void CDlgConfig::LoadProperties(BOOL no_redraw) {
  properties.Load(target_, no_redraw, all_ ? -1 : 1, nullptr);
}

void CDlgConfig::OnGetMinMaxInfo(MINMAXINFO* info) {
  // Both sizes are zero until OnInitDialog has measured the window; until then the system's own
  // limits stay in force.
  if (min_size_.cx > 0 && min_size_.cy > 0) {
    info->ptMinTrackSize.x = min_size_.cx;
    info->ptMinTrackSize.y = min_size_.cy;
  }
}

void CDlgConfig::OnSize(UINT type, int cx, int cy) {
  CSUIDialog::OnSize(type, cx, cy);
  // Size messages can arrive while the dialog is still being created, before any distance is
  // known. Placing controls then would use zero distances.
  if (!first_client_.cx) return;
  if (CWnd* b = GetDlgItem(IDOK)) {
    RECT r{};
    b->GetWindowRect(&r);
    b->MoveWindow(cx - close_right_, cy - close_bottom_, r.right - r.left, r.bottom - r.top, TRUE);
  }
  if (CWnd* h = GetDlgItem(IDC_HELP_BOX)) {
    RECT r{};
    h->GetWindowRect(&r);
    ScreenToClient(&r);
    // The help box keeps its left edge and height and takes up the change in width. The floor of
    // 10 keeps the width from reaching zero or going negative in a very narrow window.
    h->MoveWindow(r.left, cy - help_bottom_, std::max(10, cx - help_right_ - int(r.left)), help_h_,
                  TRUE);
  }
  if (properties.m_hWnd) {
    RECT r{};
    properties.GetWindowRect(&r);
    ScreenToClient(&r);
    properties.MoveWindow(r.left, r.top, std::max(10, cx - list_right_ - int(r.left)),
                          std::max(10, cy - list_bottom_ - int(r.top)), TRUE);
  }
}

BOOL CDlgConfig::OnCommand(WPARAM wParam, LPARAM lParam) {
  // Undoes the SetOwnerWindow call of OnInitDialog, so the job manager no longer refers to this
  // dialog's window.
  if (LOWORD(wParam) == ID_CLEAR_OWNER) {
    if (jm_) jm_->SetOwnerWindow(nullptr);
    return TRUE;
  }
  return CSUIDialog::OnCommand(wParam, lParam);
}

BOOL CDlgConfig::OnNotify(WPARAM wParam, LPARAM lParam, LRESULT* result) {
  auto* n = reinterpret_cast<CTRLLIST_NOTIFY*>(lParam);
  // Other controls send notifications with other structures behind the header, so nothing past hdr
  // is used until the id matches.
  if (n && n->hdr.idFrom == IDC_PROPERTIES) {
    // The shared handler gets two callbacks: one reloads the list with this dialog's own target
    // and mode, the other puts a help text into the box below the list.
    list_page::PropertyNotice(
        properties, *n, [this] { LoadProperties(FALSE); },
        [this](const char* help) { helpBox.SetText(help); });
    *result = 0;
    return TRUE;
  }
  return CSUIDialog::OnNotify(wParam, lParam, result);
}

void CDlgConfig::OnDestroy() {
  properties.ScrollToPosition(POINT{0, 0});
  properties.Clear();
  if (setup_) {
    // The window still exists at this point, so its rectangle can be read. It is stored in screen
    // coordinates, the form in which OnInitDialog passes it back to MoveWindow.
    RECT r{};
    GetWindowRect(&r);
    setup_->page_rect2 = tv3app::SetupRect{r.left, r.top, r.right, r.bottom};
  }
  CSUIDialog::OnDestroy();
}

}  // namespace tv3pages
