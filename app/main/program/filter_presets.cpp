// The filter pages' preset dialog: the chosen filter presets are applied to the page's source
// or target and the document gains their filters; a filter is saved as a preset.
#include "filter_presets.h"

#include "tv3app/message_output.h"
#include "tv3farm/presets.h"
#include "tv3pages/filter_pages.h"
#include "tv3presets/preset_dialog.h"

namespace tv3app {

namespace {
// Mirrors what the presets did to the job into the document.
class FilterDocument : public tv3farm::PresetDocument {
 public:
  explicit FilterDocument(const tv3pages::FilterPresetRun& run) : run_(run) {}
  void AddFilter(CVNTFltModule* filter) override {
    if (!run_.doc) return;
    if (run_.source)
      run_.doc->AddFilterItem(run_.source, filter, run_.kind == 0);
    else if (run_.target)
      run_.doc->AddFilterItem(run_.target, filter, run_.kind == 0);
  }
  void Rebuild() override {
    if (run_.doc) run_.doc->RebuildFromEngine();
  }
  void ReportFailure(int status) override { Messages().ReportStatus(status); }

 private:
  const tv3pages::FilterPresetRun& run_;
};
}  // namespace

void InstallFilterPresetRunner() {
  tv3pages::SetFilterPresetRunner([](const tv3pages::FilterPresetRun& run) -> int {
    JobManager* jm = run.doc ? run.doc->JobMgr() : nullptr;
    if (!jm) return win::IDCANCEL;
    std::unique_ptr<tv3farm::CPresetModules> modules;
    if (run.source)
      modules =
          std::make_unique<tv3farm::CSrcFltPresetModules>(jm, run.kind, run.filter, run.source);
    else
      modules =
          std::make_unique<tv3farm::CDstFltPresetModules>(jm, run.kind, run.filter, run.target);
    FilterDocument doc(run);
    tv3presets::PresetPrompts prompts;
    prompts.confirm = [](unsigned) { return true; };
    prompts.tell = [](unsigned) {};
    prompts.report = [](int status) { Messages().ReportStatus(status); };
    tv3presets::CPresetDialog dialog(&doc, run.registryName, modules.get(), !run.save, !run.save,
                                     prompts);
    if (run.save) {
      dialog.SetTitleText(run.title);
      dialog.SetBasedOnText(run.basedOn);
    }
    return int(dialog.DoModal(nullptr));
  });
}

}  // namespace tv3app
