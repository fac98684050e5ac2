// The program's options dialog: page animation, the save question on exit, the end sound, the
// advanced settings on the main pages and the three delete confirmations. The configuration
// dialog: every setting of one target in a window of its own.
#pragma once

#include "sui/dialogs.h"
#include "tv3app/app_setup.h"
#include "tv3pages/ctrl_list.h"
#include "tv3pages/edit_controls.h"
#include "win/dialogs.h"

class JobManager;
class CVNTDstModule;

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
  // The template the dialog is made from.
  const win::DialogTemplate& OwnTemplate() const { return template_; }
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

// The settings of one target in a resizable window: the property list over the help box. It
// owns the engine's own dialogs while it is open, reopens where it was left (unless that place
// is off the desktop now) and cannot be made smaller than it first was.
class CDlgConfig : public sui::CSUIDialog {
 public:
  enum : win::UINT {
    IDC_PLACEHOLDER = 1812,
    IDC_PROPERTIES = 1842,
    IDC_HELP_BOX = 1845,
    IDC_ICON = 1835,
    ID_CLEAR_OWNER = 1804,
  };
  // all_properties: module setting 6, the main pages show every property.
  CDlgConfig(tv3app::AppSetup* setup, JobManager* jm, CVNTDstModule* target, bool all_properties,
             win::mfc::CWnd* parent);
  win::BOOL CreateModeless(win::mfc::CWnd* parent) { return CreateIndirect(&template_, parent); }
  win::BOOL OnInitDialog() override;
  void OnSize(win::UINT type, int cx, int cy) override;
  void OnGetMinMaxInfo(win::MINMAXINFO* info) override;
  win::BOOL OnCommand(win::WPARAM wParam, win::LPARAM lParam) override;
  win::BOOL OnNotify(win::WPARAM wParam, win::LPARAM lParam, win::LRESULT* result) override;
  void OnDestroy() override;
  void LoadProperties(win::BOOL no_redraw);
  CDstCtrlList properties;
  CReadonlyEdit helpBox;
  win::SIZE MinimumSize() const { return min_size_; }

 private:
  tv3app::AppSetup* setup_;
  JobManager* jm_;
  CVNTDstModule* target_;
  bool all_;
  win::DialogTemplate template_;
  win::SIZE first_client_{0, 0};
  win::SIZE min_size_{0, 0};
  // Distances from the right and bottom edges, taken once.
  int close_right_ = 0, close_bottom_ = 0, help_bottom_ = 0, help_right_ = 0, help_h_ = 0;
  int list_right_ = 0, list_bottom_ = 0;
};

}  // namespace tv3pages
