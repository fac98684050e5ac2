// The target pages' preset dialog.
#include "tv3presets/target_preset_runner.h"

#include "vntkrnl/objects.h"

namespace tv3presets {

// Applies or saves as request.apply says. True needs IDOK, and when applying also a chosen preset
// with a name; saving leaves request.chosen alone.
bool RunTargetPresetDialog(tv3pages::TargetPresetRequest& request, const PresetPrompts& prompts,
                           const std::function<win::INT_PTR(CPresetDialog&, win::HWND)>& run) {
  if (!request.jm || !request.target) return false;
  VNTPresetInfo d{};
  // Nonzero is a failure. The modules below need the target class from the description, so no
  // dialog is shown without it.
  if (request.target->GetDescription(&d) != 0) return false;
  tv3farm::CDstPresetModules modules(request.jm, request.target, d.target_class);
  tv3farm::PresetDocument doc;
  // The dialog is given pointers to doc and modules, so both are declared before it and destroyed
  // after it.
  CPresetDialog dialog(&doc, "DstPresetDlg", &modules, request.apply, false, prompts);
  if (!request.apply) {
    dialog.SetTitleText(request.proposed_name);
    dialog.SetBasedOnText(request.based_on);
  }
  // A given run replaces the modal loop and must return the dialog's result code.
  const win::INT_PTR result = run ? run(dialog, request.parent) : dialog.DoModal(request.parent);
  if (result != win::IDOK) return false;
  if (!request.apply) return true;
  request.chosen = modules.Chosen();
  return request.chosen.name[0] != '\0';
}

// Saves whatever request.apply says, and needs no target.
bool RunTemplateSaveDialog(tv3pages::TargetPresetRequest& request, const PresetPrompts& prompts,
                           const std::function<win::INT_PTR(CPresetDialog&, win::HWND)>& run) {
  if (!request.jm) return false;
  tv3farm::CDstTemplateModules modules(request.jm);
  tv3farm::PresetDocument doc;
  CPresetDialog dialog(&doc, "DstPresetDlg", &modules, false, true, prompts);
  dialog.SetTitleText(request.proposed_name);
  dialog.SetBasedOnText(request.based_on);
  const win::INT_PTR result = run ? run(dialog, request.parent) : dialog.DoModal(request.parent);
  return result == win::IDOK;
}

}  // namespace tv3presets
