// The target pages' preset dialog: presets of one target's class, chosen to apply or saved
// from the target's settings, in the preset dialog under the registry name "DstPresetDlg".
#pragma once

#include "tv3pages/page_services.h"
#include "tv3presets/preset_dialog.h"

namespace tv3presets {

// Runs the dialog for the request; true when a preset was chosen (its record in
// request.chosen) or saved. run stands in for the dialog's modal loop in tests.
bool RunTargetPresetDialog(
    tv3pages::TargetPresetRequest& request, const PresetPrompts& prompts,
    const std::function<win::INT_PTR(CPresetDialog&, win::HWND)>& run = nullptr);

// Save configuration of the target page: all of the job's targets as a new template, in the
// template dialog under "DstPresetDlg"; true when it was saved.
bool RunTemplateSaveDialog(
    tv3pages::TargetPresetRequest& request, const PresetPrompts& prompts,
    const std::function<win::INT_PTR(CPresetDialog&, win::HWND)>& run = nullptr);

}  // namespace tv3presets
