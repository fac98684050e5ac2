// The options dialog.
#include "tv3pages/option_dialogs.h"

#include "tv3app/registry_key.h"
#include "win/controls.h"

using namespace win;
using namespace win::mfc;

namespace tv3pages {

namespace {
// Where each box's value lives: a field of the settings record or a module value.
struct OptionPlace {
  UINT id;
  int32_t tv3app::AppSetup::*field;
  int index;   // in no_confirm_delete, -1 for a plain field
  int module;  // module value, 0 for none
};
constexpr OptionPlace kPlaces[] = {
    {CDlgOption::IDC_ANIMATE, &tv3app::AppSetup::animate_pages, -1, 0},
    {CDlgOption::IDC_ASK_SAVE, &tv3app::AppSetup::ask_save_on_exit, -1, 0},
    {CDlgOption::IDC_NO_CONFIRM_FILTERS, nullptr, 0, 0},
    {CDlgOption::IDC_NO_CONFIRM_SOURCES, nullptr, 1, 0},
    {CDlgOption::IDC_NO_CONFIRM_TARGETS, nullptr, 2, 0},
    {CDlgOption::IDC_NO_SOUND, nullptr, -1, tv3app::CVantiroCfgMgr::kNoSoundAtEnd},
    {CDlgOption::IDC_ADVANCED, nullptr, -1, tv3app::CVantiroCfgMgr::kAdvancedInBasicView},
};

int32_t* FieldOf(tv3app::AppSetup* setup, const OptionPlace& p) {
  if (p.field) return &(setup->*p.field);
  if (p.index >= 0) return &setup->no_confirm_delete[p.index];
  return nullptr;
}
}  // namespace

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
    const bool on = field ? *field != 0 : tv3app::CVantiroCfgMgr::GetValue(p.module, 0) != 0;
    CheckDlgButton(int(p.id), on ? BST_CHECKED : BST_UNCHECKED);
  }
  if (CWnd* apply = GetDlgItem(IDC_APPLY)) apply->EnableWindow(FALSE);
  return TRUE;
}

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
  Apply();
  CSUIDialog::OnOK();
}

BOOL CDlgOption::OnCommand(WPARAM wParam, LPARAM lParam) {
  const UINT id = UINT(wParam & 0xFFFF);
  if (id == IDC_APPLY) {
    Apply();
    return TRUE;
  }
  if (id >= IDC_ANIMATE && id <= IDC_ADVANCED) {
    if (CWnd* apply = GetDlgItem(IDC_APPLY)) apply->EnableWindow(TRUE);
    return TRUE;
  }
  return CSUIDialog::OnCommand(wParam, lParam);
}

}  // namespace tv3pages
