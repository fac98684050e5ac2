// Transvue3: the main program.
#include "filter_presets.h"
#include "tv3app/application.h"
#include "tv3pages/main_pages.h"
#include "tv3pages/option_dialogs.h"
#include "tv3pages/page_dialogs.h"
#include "tv3pages/wizard.h"

int main(int argc, char** argv) {
  // The controls' window classes exist before any dialog template names them.
  tv3pages::RegisterControlClasses();
  // The main view shows the source and target pages.
  tv3app::SetPageMaker(tv3pages::MakeMainPage);
  tv3app::SetOptionsRunner([](tv3app::CMainFrame* frame, tv3app::AppSetup* setup) {
    tv3pages::CDlgOption(setup, frame).DoModal();
  });
  // "/Wiz" runs the wizard over the job; sources from elsewhere leave its source page out.
  tv3app::SetWizardRunner([](tv3app::CMainFrame* frame, tv3app::CVantiroDoc* doc, uint32_t flags) {
    const bool no_source_page = (flags & (tv3app::AF_PLUGIN | 0x1000)) != 0;
    return tv3pages::RunWizard(doc ? doc->JobMgr() : nullptr, doc, frame, no_source_page);
  });
  // The filter pages choose and save filters through the preset dialog.
  tv3app::InstallFilterPresetRunner();
  return tv3app::RunApplication(argc, argv);
}
