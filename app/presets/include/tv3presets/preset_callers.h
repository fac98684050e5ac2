// The program's side of the preset dialog: its questions through the program's message
// boxes, the job's document told of what presets changed, and the main window's add-target
// command (the target templates).
#pragma once

#include "tv3app/app_setup.h"
#include "tv3app/document.h"
#include "tv3farm/presets.h"
#include "tv3presets/preset_dialog.h"

namespace tv3presets {

// Questions and messages in the program's boxes, engine failures through its status report.
PresetPrompts StandardPresetPrompts();

// The document of the job: a single new target is added to it, else it is read again.
class DocumentPresets : public tv3farm::PresetDocument {
 public:
  explicit DocumentPresets(tv3app::CVantiroDoc* doc, win::HWND frame = nullptr)
      : doc_(doc), frame_(frame) {}
  void AddTarget(CVNTDstModule* target) override;
  void AddFilter(CVNTFltModule*) override { Rebuild(); }
  void Rebuild() override;
  void ReportFailure(int status) override;
  void Repaint() override;

 private:
  tv3app::CVantiroDoc* doc_;
  win::HWND frame_;
};

// The target templates dialog in its choosing role, from the category last used (kept in the
// settings afterwards). True when the user chose templates (the targets are then added).
bool ChooseTargetTemplates(win::HWND frame, tv3app::CVantiroDoc* doc, tv3app::AppSetup* setup,
                           PresetPrompts prompts = StandardPresetPrompts());

}  // namespace tv3presets
