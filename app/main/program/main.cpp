// Transvue3: the main program.
#include "tv3app/application.h"
#include "tv3pages/main_pages.h"
#include "tv3pages/option_dialogs.h"
#include "tv3pages/page_dialogs.h"
#include "tv3presets/preset_callers.h"

int main(int argc, char** argv) {
  // The controls' window classes exist before any dialog template names them.
  tv3pages::RegisterControlClasses();
  // The main view shows the source and target pages.
  tv3app::SetPageMaker(tv3pages::MakeMainPage);
  tv3app::SetOptionsRunner([](tv3app::CMainFrame* frame, tv3app::AppSetup* setup) {
    tv3pages::CDlgOption(setup, frame).DoModal();
  });
  tv3app::SetAddTargetRunner(
      [](tv3app::CMainFrame* frame, tv3app::CVantiroDoc* doc, tv3app::AppSetup* setup) {
        return tv3presets::ChooseTargetTemplates(frame->m_hWnd, doc, setup);
      });
  return tv3app::RunApplication(argc, argv);
}
