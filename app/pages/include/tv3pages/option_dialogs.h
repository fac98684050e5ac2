// The program's options dialog: page animation, the save question on exit, the end sound, the
// advanced settings on the main pages and the three delete confirmations.
#pragma once

#include "sui/dialogs.h"
#include "tv3app/app_setup.h"
#include "win/dialogs.h"

namespace tv3pages {

class CDlgOption : public sui::CSUIDialog {
 public:
  enum : win::UINT {
    IDC_ANIMATE = 1831,
    IDC_ASK_SAVE = 1832,
    IDC_NO_CONFIRM_FILTERS = 1833,
    IDC_NO_CONFIRM_SOURCES = 1834,
    IDC_NO_CONFIRM_TARGETS = 1835,
    IDC_NO_SOUND = 1836,
    IDC_ADVANCED = 1837,
    IDC_APPLY = 4,
  };
  // The settings record is the program's; module values go to the registry.
  CDlgOption(tv3app::AppSetup* setup, win::mfc::CWnd* parent);
  // Modeless, over a page (the program runs it with DoModal).
  win::BOOL CreateModeless(win::mfc::CWnd* parent) { return CreateIndirect(&template_, parent); }
  win::BOOL OnInitDialog() override;
  void OnOK() override;
  win::BOOL OnCommand(win::WPARAM wParam, win::LPARAM lParam) override;
  // Writes every box's state; Apply is greyed again.
  void Apply();

 private:
  tv3app::AppSetup* setup_;
  win::DialogTemplate template_;
};

}  // namespace tv3pages
