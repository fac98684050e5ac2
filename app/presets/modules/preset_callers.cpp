// The preset dialog as the program opens it.
#include "tv3presets/preset_callers.h"

#include <cstdio>
#include <cstring>

#include "tv3app/message_output.h"
#include "win/window.h"

namespace tv3presets {

namespace {

// Opens the preset dialog on behalf of the main program and carries its results back to the job's
// document. The prompt object turns string ids into message boxes owned by the active window, and
// the document adapter forwards additions, rebuilds, repaints and failures. The target template
// command ties both together for one modal run and remembers the category between runs.
constexpr unsigned kApplyFailed = 61207;

// strnlen stops at the array's size, so a field filled to its last byte with no terminator is
// still read within its bounds.
std::string Bounded(const char* text, size_t size) {
  return std::string(text, strnlen(text, size));
}

}  // namespace

PresetPrompts StandardPresetPrompts() {
  using tv3app::Messages;
  PresetPrompts p;
  p.confirm = [](unsigned id) {
    return Messages().ShowMessage(PresetText(id), win::MB_YESNO | win::MB_ICONQUESTION,
                                  win::GetActiveWindow()) == win::IDYES;
  };
  p.confirm_count = [](unsigned id, int count) {
    return Messages().ShowMessage(FormatPresetText(id, "", count),
                                  win::MB_YESNO | win::MB_ICONQUESTION,
                                  win::GetActiveWindow()) == win::IDYES;
  };
  p.tell = [](unsigned id) {
    Messages().ShowMessage(PresetText(id), win::MB_OK | win::MB_ICONEXCLAMATION,
                           win::GetActiveWindow());
  };
  p.report = [](int status) { Messages().ReportStatus(status); };
  p.say = [](const std::string& text) {
    Messages().ShowMessage(text, win::MB_OK | win::MB_ICONEXCLAMATION, win::GetActiveWindow());
  };
  return p;
}

void DocumentPresets::AddTarget(CVNTDstModule* target) {
  VNTPresetInfo d{};
  // Without a name and description no single item can be added, so the whole list is read again
  // instead; with no document Rebuild does nothing.
  if (!doc_ || !target || target->GetDescription(&d) != 0) return Rebuild();
  doc_->AddTargetItem(target, Bounded(d.name, sizeof d.name),
                      Bounded(d.description, sizeof d.description));
}

void DocumentPresets::Rebuild() {
  if (doc_) doc_->RebuildFromEngine();
}

void DocumentPresets::ReportFailure(int status) {
  tv3app::Messages().ReportStatus(status);
  tv3app::Messages().ShowMessage(PresetText(kApplyFailed), win::MB_OK | win::MB_ICONEXCLAMATION,
                                 win::GetActiveWindow());
}

void DocumentPresets::Repaint() {
  if (frame_) win::InvalidateRect(frame_, nullptr, TRUE);
}

bool ChooseTargetTemplates(win::HWND frame, tv3app::CVantiroDoc* doc, tv3app::AppSetup* setup,
                           PresetPrompts prompts) {
  JobManager* jm = doc ? doc->JobMgr() : nullptr;
  if (!jm) return false;
  tv3farm::CDstTemplateModules modules(jm);
  DocumentPresets target(doc, frame);
  CPresetDialog dialog(&target, "DstPresetDlg", &modules, true, true, std::move(prompts));
  if (setup)
    dialog.SetCategory(
        Bounded(setup->last_template_category, sizeof setup->last_template_category));
  if (dialog.DoModal(frame) != win::IDOK) return false;
  // Reached only after OK, so a cancelled dialog leaves the remembered category as it was.
  // snprintf cuts a longer path to the field and terminates it.
  if (setup)
    snprintf(setup->last_template_category, sizeof setup->last_template_category, "%s",
             dialog.Category().c_str());
  return true;
}

}  // namespace tv3presets
