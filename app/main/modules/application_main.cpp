// The program's run: start-up, the argument passes, the conversion driven by the engine's
// notifications, and the exit status. Until the main frame is here a plain top-level window
// receives the notifications.
#include <cstdio>
#include <cstdlib>

#include "platform/strings.h"
#include "tv3app/application.h"
#include "tv3app/conversion_control.h"
#include "tv3app/engine_host.h"
#include "tv3app/message_output.h"
#include "tv3app/plugin_exchange.h"
#include "tv3app/strings.h"
#include "tv3app/vnt_kernel.h"
#include "vntkrnl/vntkrnl.h"
#include "win/backend.h"
#include "win/window.h"

namespace tv3app {

namespace {

// Without an engine every engine step of the passes is skipped.
class NoEngineHost : public StartupHost {
 public:
  bool HasEngine() const override { return false; }
  bool OpenProject(const std::string&) override { return false; }
  int AddSourceFile(const std::string&) override { return kStatusFailed; }
  int SetDefaultTargetDir(const std::string&) override { return kStatusFailed; }
  int AddPluginSource(const platform::Guid&, const std::string&) override { return kStatusFailed; }
  int LoadDroplet(const platform::Guid&) override { return kStatusFailed; }
};

constexpr win::UINT kCommandExit = 57665;
constexpr win::UINT kCommandConvert = 1562;
constexpr win::UINT kCommandQueue = 1889;

struct RunState {
  win::UINT notify_message = 0;
  ConversionControl* conversion = nullptr;
  JobManager* job_manager = nullptr;
  std::string mapping;
};
RunState* g_run = nullptr;  // UI thread only

// Plug-in mode's queue command: the host's timeline source leaves the job, and the job goes
// back as text through the shared block.
void HandBackToHost(RunState& run) {
  JobManager* jm = run.job_manager;
  if (!jm) return;
  if (CVNTSrcModule* host_source = jm->GetSource(0)) jm->RemoveSource(host_source);
  char* text = nullptr;
  if (Messages().ReportStatus(jm->ExportProject(&text, 0, FALSE)) == 0 && text) {
    if (WriteHostResult(run.mapping, text) != HostResult::Written)
      Messages().LogError("the job could not be handed back to the host");
    free(text);
  }
}

win::LRESULT NotifyProc(win::HWND hwnd, win::UINT msg, win::WPARAM wParam, win::LPARAM lParam) {
  RunState* run = g_run;
  if (run && run->notify_message != 0 && msg == run->notify_message) {
    if (run->conversion)
      run->conversion->OnNotify(uint32_t(wParam), lParam, CConvertEstimator::NowTick());
    return 1;
  }
  if (run && msg == win::WM_COMMAND) {
    switch (win::UINT(wParam & 0xFFFF)) {
      case kCommandExit:
        win::PostQuitMessage(0);
        return 0;
      case kCommandConvert:
        if (run->conversion) run->conversion->Start(CConvertEstimator::NowTick());
        return 0;
      case kCommandQueue:
        HandBackToHost(*run);
        win::PostMessage(hwnd, win::WM_COMMAND, kCommandExit, 0);
        return 0;
    }
  }
  return win::DefWindowProc(hwnd, msg, wParam, lParam);
}

win::HWND CreateNotifyWindow() {
  win::WNDCLASS wc;
  wc.lpfnWndProc = &NotifyProc;
  wc.hInstance = win::ThisModule();
  wc.lpszClassName = "Transvue3Frame";
  win::RegisterClass(wc);
  return win::CreateWindowEx(0, "Transvue3Frame", kProductName, win::WS_OVERLAPPEDWINDOW, 0, 0, 720,
                             480, nullptr, nullptr, wc.hInstance, nullptr);
}

}  // namespace

int RunApplication(int argc, char** argv) {
  std::vector<std::string> args(argv + (argc > 0 ? 1 : 0), argv + argc);
  MessageOutput& out = Messages();

  FlagPass pass = RunFlagPass(args, &FileSystemPathExists);
  if (pass.usage) {
    fputs(UsageText().c_str(), stdout);
    return 0;
  }
  out.flags = pass.flags;
  // The log is taken before any project opens, so the passes' messages reach it.
  if (pass.flags & AF_LOG) {
    out.SetLogFile(pass.log_path);
    out.WriteLog(MessageOutput::StartLine());
  }
  if ((pass.flags & AF_NOUSER) || !win::UseX11()) win::UseHeadless();

  AppSetup setup = LoadSetup();
  out.SetFatalHandler([&setup] { SaveSetup(setup); });

  RunState run;
  run.mapping = pass.mapping_name;
  run.notify_message = win::RegisterWindowMessage(kNotifyMessageName);
  win::HWND frame = CreateNotifyWindow();
  out.main_window = frame;

  JobManager* job_manager = nullptr;
  if (!LoadEngine(frame, pass.flags, &job_manager)) {
    SaveSetup(setup);
    if (frame) win::DestroyWindow(frame);
    out.main_window = nullptr;
    return 1;
  }
  run.job_manager = job_manager;
  if (job_manager) {
    if (pass.flags & (AF_LOG | AF_NOUSER)) job_manager->SetSilent(TRUE);
    out.SetErrorInfoSource([job_manager](int status, VNTErrorInfo* info) {
      return JobErrorInfo(job_manager, status, info);
    });
  }

  if ((pass.flags & AF_WIZARD) && !(pass.flags & AF_PLUGIN))
    out.ShowMessage(platform::Format(LoadText(IDS_NOT_AVAILABLE_YET).c_str(), "/Wiz"));
  if ((pass.flags & AF_QUEUE) && !(pass.flags & AF_PARAMEXMMF))
    out.ShowMessage(platform::Format(LoadText(IDS_NOT_AVAILABLE_YET).c_str(), "/Queue"));

  uint32_t flags = pass.flags;
  NoEngineHost no_engine;
  JobManagerHost engine_host(job_manager);
  StartupHost& host = job_manager ? static_cast<StartupHost&>(engine_host) : no_engine;
  StartupResult result =
      RunArgumentPasses(args, &flags, pass.mapping_name, host, &FileSystemPathExists);
  out.flags = flags;

  int exit_code = result.proceed ? 0 : 1;
  if (result.proceed) {
    out.initialised = true;
    JobManagerConversion engine(job_manager);
    ConversionEvents events;
    events.post_exit = [frame] { win::PostMessage(frame, win::WM_COMMAND, kCommandExit, 0); };
    // Powering the machine off is left to the operator's own scripts here.
    events.power_off = [] { Messages().WriteLog("Shutdown requested: not done on this system"); };
    // Without a user nobody would close the program after the conversion: it ends then.
    if (flags & AF_NOUSER)
      events.converting_changed = [frame](bool converting) {
        if (!converting) win::PostMessage(frame, win::WM_COMMAND, kCommandExit, 0);
      };
    ConversionControl conversion(engine, out, events);
    run.conversion = job_manager ? &conversion : nullptr;
    g_run = &run;
    if (job_manager) {
      conversion.Initialise();
      job_manager->SetNotifyWindow(frame, kNotifyMessageName);
    }
    bool loop = false;
    if ((flags & AF_QUEUE) && (flags & AF_PARAMEXMMF) && job_manager) {
      win::PostMessage(frame, win::WM_COMMAND, kCommandQueue, 0);
      loop = true;
    } else if ((flags & (AF_START | AF_DROPLET)) && job_manager) {
      win::PostMessage(frame, win::WM_COMMAND, kCommandConvert, 0);
      loop = true;
    } else if (!(flags & AF_NOUSER) && win::DefaultBackend() == win::Backend::X11) {
      loop = true;  // a user is there: run until the window is closed
    }
    if (loop) {
      win::MSG msg;
      while (win::GetMessage(&msg, nullptr, 0, 0) > 0) win::DispatchMessage(&msg);
    }
    if (job_manager) job_manager->SetNotifyWindow(nullptr, nullptr);
    g_run = nullptr;
    if (out.HadError()) exit_code = 1;
  }
  SaveSetup(setup);
  if (frame) win::DestroyWindow(frame);
  out.main_window = nullptr;
  delete job_manager;  // while the engine module is still loaded
  return exit_code;
}

}  // namespace tv3app
