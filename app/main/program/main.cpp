// Transvue3: the main program.
#include "filter_presets.h"
#include "tv3app/application.h"
#include "tv3app/main_frame.h"
#include "tv3app/message_output.h"
#include "tv3app/registry_key.h"
#include "tv3app/strings.h"
#include "tv3pages/filter_pages.h"
#include "tv3pages/main_pages.h"
#include "tv3pages/option_dialogs.h"
#include "tv3pages/page_dialogs.h"
#include "tv3pages/page_services.h"
#include "tv3pages/preview_dialogs.h"
#include "tv3pages/setup_multi.h"
#include "tv3pages/wizard.h"
#include "tv3presets/preset_callers.h"
#include "tv3presets/target_preset_runner.h"

int main(int argc, char** argv) {
  // The controls' window classes exist before any dialog template names them.
  tv3pages::RegisterControlClasses();
  tv3app::SetPageBarMaker(tv3pages::MakePageButtonBar);
  tv3app::SetToolButtonMaker(tv3pages::MakeToolButton);
  // The main view shows the source and target pages.
#ifdef TV3_CAPTURE_MODE
  // A build of the program for the window checks of capture mode, which nothing in the
  // program turns on: each page made sees the flag.
  tv3app::SetPageMaker(
      [](int hint, win::mfc::CWnd* view, tv3app::CVantiroDoc* doc, tv3app::CMainFrame* frame) {
        if (frame) frame->SetFlags(frame->Flags() | tv3pages::kCaptureModeFlag);
        return tv3pages::MakeMainPage(hint, view, doc, frame);
      });
#else
  tv3app::SetPageMaker(tv3pages::MakeMainPage);
#endif
  tv3app::SetOptionsRunner([](tv3app::CMainFrame* frame, tv3app::AppSetup* setup) {
    tv3pages::CDlgOption(setup, frame).DoModal();
  });
  tv3app::SetAddTargetRunner(
      [](tv3app::CMainFrame* frame, tv3app::CVantiroDoc* doc, tv3app::AppSetup* setup) {
        return tv3presets::ChooseTargetTemplates(frame->m_hWnd, doc, setup);
      });
  // The target settings page's preset dialog, its questions in the program's boxes.
  static const tv3presets::PresetPrompts prompts{
      [](unsigned id) {
        return tv3app::Messages().ShowMessage(tv3app::LoadText(id),
                                              win::MB_YESNO | win::MB_ICONQUESTION) == win::IDYES;
      },
      [](unsigned id) { tv3app::Messages().ShowMessage(tv3app::LoadText(id)); },
      [](int status) { tv3app::Messages().ReportStatus(status); }};
  tv3pages::Services().target_preset_dialog = [](tv3pages::TargetPresetRequest& request) {
    return tv3presets::RunTargetPresetDialog(request, prompts);
  };
  // The target page's Save configuration: all targets as a template.
  tv3pages::Services().template_save_dialog = [](tv3pages::TargetPresetRequest& request) {
    return tv3presets::RunTemplateSaveDialog(request, prompts);
  };
  // Test encode on the target pages: the dialog that picks source, duration and start.
  tv3pages::Services().test_encode = [](tv3app::CVantiroDoc* doc, win::HWND) {
    tv3pages::CTestEncodeDlg(doc, nullptr).DoModal();
  };
  // The failures of one adding of files, shown together in the error list.
  tv3app::SetSourceErrorsRunner(
      [](tv3app::CMainFrame*, const std::vector<tv3app::SourceError>& errors) {
        tv3pages::CErrorList list;
        for (const tv3app::SourceError& e : errors) list.Add(e.first.c_str(), e.second.c_str());
        list.ShowAndClear();
      });
  // "/Wiz" runs the wizard over the job; sources from elsewhere leave its source page out.
  tv3app::SetWizardRunner([](tv3app::CMainFrame* frame, tv3app::CVantiroDoc* doc, uint32_t flags) {
    const bool no_source_page = (flags & (tv3app::AF_PLUGIN | 0x1000)) != 0;
    // The output page's Settings: every setting of the wizard's target in the config dialog.
    JobManager* jm = doc ? doc->JobMgr() : nullptr;
    tv3pages::CWizDst::ConfigureRunner() = [frame, jm](CVNTDstModule* target, win::HWND owner) {
      if (!target) return;
      const bool all =
          tv3app::CVantiroCfgMgr::GetValue(tv3app::CVantiroCfgMgr::kAdvancedInBasicView, 0) != 0;
      tv3pages::CDlgConfig(frame ? frame->Setup() : nullptr, jm, target, all,
                           win::mfc::CWnd::FromHandlePermanent(owner))
          .DoModal();
    };
    return tv3pages::RunWizard(doc ? doc->JobMgr() : nullptr, doc, frame, no_source_page);
  });
  // The settings pages' filter tabs.
  tv3pages::SetFilterPageMaker(
      [](const tv3pages::FilterPageRequest& r) -> std::unique_ptr<tv3pages::CBaseDialog> {
        if (!r.ctx) return nullptr;
        return tv3pages::OpenFilterPage(r.tab, *r.ctx, r.source, r.target, r.page);
      });
  // The filter pages choose and save filters through the preset dialog.
  tv3app::InstallFilterPresetRunner();
  return tv3app::RunApplication(argc, argv);
}
