// The program's run: start-up, the main frame, the argument passes, the conversion driven by
// the engine's notifications (which the frame receives), and the exit status.
#include <unistd.h>

#include <atomic>
#include <csignal>
#include <cstdio>
#include <cstdlib>

#include "avlog/avlog.h"
#include "platform/power.h"
#include "platform/strings.h"
#include "tv3app/application.h"
#include "tv3app/conversion_control.h"
#include "tv3app/document.h"
#include "tv3app/engine_host.h"
#include "tv3app/frame_logic.h"
#include "tv3app/main_frame.h"
#include "tv3app/message_output.h"
#include "tv3app/plugin_exchange.h"
#include "tv3app/registry_key.h"
#include "tv3app/stop_signals.h"
#include "tv3app/strings.h"
#include "tv3app/vnt_kernel.h"
#include "tv3farm/droplet_dialog.h"
#include "tv3farm/farm_link.h"
#include "tv3farm/queue.h"
#include "tv3farm/queue_dialogs.h"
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
constexpr win::UINT kCommandCreateDroplet = 32798;
// Posted by the signal watcher: the job stops as the stop command stops it, and the program
// ends.
constexpr win::UINT kCommandSignalStop = 0xE5F0;

struct RunState {
  ConversionControl* conversion = nullptr;
  CVantiroDoc* doc = nullptr;
  JobManager* job_manager = nullptr;
  std::string mapping;
  tv3farm::QueueRunOptions queue;
  bool start_pending = false;  // "/Start": the convert page's arrival starts the conversion
};

// Plug-in mode's queue command: the host's timeline source leaves the job, and the job goes
// back as text through the shared block.
void HandBackToHost(RunState& run) {
  JobManager* jm = run.job_manager;
  if (!jm) return;
  if (CVNTSrcModule* host_source = jm->GetSource(0)) {
    // The views let go of the source before the engine frees it, and then show the job as
    // the engine holds it.
    if (run.doc) run.doc->RemoveSource(host_source);
    Messages().ReportStatus(jm->RemoveSource(host_source));
    if (run.doc) run.doc->RebuildFromEngine();
  }
  char* text = nullptr;
  if (Messages().ReportStatus(jm->ExportProject(&text, 0, FALSE)) == 0 && text) {
    const HostResult written = WriteHostResult(run.mapping, text);
    if (written != HostResult::Written) {
      Messages().LogError(platform::Format(
          "the job could not be handed back to the host: %s",
          written == HostResult::TooLong ? "it does not fit the shared block"
                                         : ("there is no shared block " + run.mapping).c_str()));
      Messages().NoteError();
    }
    free(text);
  }
}

// The Queue command: the job goes to the render farm; what did not go is said. Started with
// "/Queue" it goes at once; otherwise the user fills in the queue dialog first.
bool QueueToFarm(const RunState& run, CMainFrame& main_frame) {
  const win::HWND frame = main_frame.m_hWnd;
  auto tell = [](const std::string& text) { Messages().ShowMessage(text); };
  if (!run.queue.started_with_queue) {
    // The main window's shortcuts work in the dialogs too.
    auto shortcuts = [&main_frame](const win::MSG* m) { return main_frame.TranslateShortcut(m); };
    auto autosave = [&main_frame] { main_frame.SaveAutosave(); };
    if (run.job_manager->GetTargetCount() > 0) {
      tv3farm::CMainQueue dialog(run.job_manager, run.queue, tell);
      dialog.SetShortcuts(shortcuts);
      dialog.SetAutosave(autosave);
      dialog.DoModal(frame);
    } else {
      tv3farm::CMainQueueDrop dialog(run.job_manager, tell);
      dialog.SetShortcuts(shortcuts);
      dialog.SetAutosave(autosave);
      dialog.DoModal(frame);
    }
    return true;
  }
  main_frame.SaveAutosave();  // the job is kept here before it goes
  int32_t result = 0;
  const tv3farm::FarmOutcome outcome =
      tv3farm::RunQueueCommand(run.job_manager, run.queue, &result);
  if (outcome == tv3farm::FarmOutcome::Submitted) return true;
  tell(tv3farm::OutcomeMessage(outcome, result));
  Messages().NoteError();  // the run's exit status says so
  return true;
}

// The create-droplet command: the droplet dialog, its questions through the program's boxes.
void CreateDroplet(JobManager* jm, win::HWND frame) {
  const std::string folder = CVantiroCfgMgr::ProgramFolder();
  char self[4096];
  const ssize_t n = readlink("/proc/self/exe", self, sizeof self - 1);
  const std::string program = n > 0 ? std::string(self, size_t(n)) : std::string();
  tv3farm::DropletPrompts prompts{[](uint32_t id) {
                                    return Messages().ShowMessage(
                                               tv3farm::DropletText(id),
                                               win::MB_YESNO | win::MB_ICONQUESTION) == win::IDYES;
                                  },
                                  [](const std::string& text) { Messages().ShowMessage(text); }};
  tv3farm::CDropletDialog dialog(jm, program, folder + "/../share/transvue3/help", prompts);
  dialog.DoModal(frame);
}

// The add-source worker's engine calls.
class JobManagerAdder : public SourceAdder {
 public:
  explicit JobManagerAdder(JobManager* jm) : jm_(jm) {}
  int GetSourceCount() override { return jm_->GetSourceCount(); }
  int AddSourceFile(const std::string& path, win::HWND window, win::UINT message) override {
    CVNTSrcModule* source = nullptr;
    return jm_->AddSourceFile(path.c_str(), &source, window, message);
  }
  bool GetErrorInfo(int status, VNTErrorInfo* info) override {
    return JobErrorInfo(jm_, status, info);
  }

 private:
  JobManager* jm_;
};

// The frame's view of the job manager.
class JobManagerFrameEngine : public FrameEngine {
 public:
  explicit JobManagerFrameEngine(JobManager* jm) : jm_(jm), adder_(jm) {}
  SourceAdder* Adder() override { return &adder_; }
  std::vector<std::string> SourceFileTypes() override { return jm_->GetSourceFileTypes(); }
  bool AddDocumentSource(CVantiroDoc* doc, int index) override {
    return doc->AddSourceItem(jm_->GetSource(index));
  }
  int OpenProject(const std::string& path) override { return jm_->OpenProject(path.c_str()); }
  int SaveProject(const std::string& path) override { return jm_->SaveProject(path.c_str()); }
  bool OnlyWarnings(int status) override {
    VNTErrorInfo info;
    ClearErrorInfo(&info);
    return JobErrorInfo(jm_, status, &info) && (info.flags & VNT_EI_WARNING);
  }
  bool StitchSources() override { return jm_->GetStitchSources() != 0; }
  bool CanQueueJobs() override { return jm_->CanQueueJobs() != 0; }
  bool DropBoxSubmitBlocked() override { return jm_->IsDropBoxSubmitBlocked() != 0; }

 private:
  JobManager* jm_;
  JobManagerAdder adder_;
};

// The start-up passes through the engine, with projects opened by the frame.
class FrameStartupHost : public JobManagerHost {
 public:
  FrameStartupHost(JobManager* jm, CMainFrame* frame) : JobManagerHost(jm), frame_(frame) {}
  bool OpenProject(const std::string& path) override {
    return frame_->OpenProject(path, TRUE) != 0;
  }

 private:
  CMainFrame* frame_;
};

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
  if ((pass.flags & AF_NOUSER) || !win::UseX11()) win::UseHeadless();
  // Without a user nothing is shown: the font library need not start.
  if (pass.flags & AF_NOUSER) win::UseFontlessText();
  out.no_display = !(pass.flags & AF_NOUSER) && win::DefaultBackend() != win::Backend::X11;
  // A file grown past the size limit fails its write (EFBIG), which the target reports as a
  // full disk, and standard error read by a pipe that has gone fails its write (EPIPE):
  // neither kills the program with its outputs half written.
  signal(SIGXFSZ, SIG_IGN);
  signal(SIGPIPE, SIG_IGN);
  // A stop asked for by signal is kept from here on; it is acted on once the frame is there.
  StopSignals signals;
  // The log is taken before any project opens, so the passes' messages reach it. A log that
  // cannot be written ends the run: its messages would be lost.
  if (pass.flags & AF_LOG) {
    std::string problem =
        IsUtf8Name(pass.log_path) ? LogFileProblem(pass.log_path) : "it is not UTF-8 text";
    if (!problem.empty()) {
      const std::string text = platform::Format(LoadText(IDS_LOG_UNUSABLE).c_str(),
                                                ShownName(pass.log_path).c_str(), problem.c_str());
      out.flags &= ~uint32_t(AF_LOG);
      if (!(pass.flags & AF_NOUSER) && !out.no_display) out.ShowMessage(text, win::MB_OK);
      fprintf(stderr, "%s\n", text.c_str());
      return 1;
    }
    out.SetLogFile(pass.log_path);
    out.WriteLog(MessageOutput::StartLine());
    // The FFmpeg libraries' warnings go into it, not onto standard error.
    avlog::SetSink([](const std::string& line) { Messages().WriteLog(line); });
  }

  AppSetup setup = LoadSetup();
  out.SetFatalHandler([&setup] { SaveSetup(setup); });

  RunState run;
  run.mapping = pass.mapping_name;
  CVantiroDoc doc;
  // The farm's drop boxes are looked up once; a job without targets can go to one of them.
  if (!(pass.flags & AF_PLUGIN)) doc.SetDropBoxes(tv3farm::HasFarmDropBoxes(nullptr));
  run.doc = &doc;
  CMainFrame main_frame(&doc, &setup, pass.flags);
  // The splash only where a user sees it.
  main_frame.CreateFrame(!(pass.flags & AF_NOUSER) && win::DefaultBackend() == win::Backend::X11);
  main_frame.SetQuitOnDestroy(true);
  win::HWND frame = main_frame.m_hWnd;
  out.main_window = frame;

  JobManager* job_manager = nullptr;
  if (!LoadEngine(frame, pass.flags, &job_manager)) {
    SaveSetup(setup);
    main_frame.DestroyWindow();
    out.main_window = nullptr;
    return 1;
  }
  run.job_manager = job_manager;
  main_frame.SetCreateDone();
  // Without an engine nothing can convert, load a droplet or take the host's job.
  if (!job_manager && (pass.flags & (AF_START | AF_WIZARD | AF_DROPLET | AF_PLUGIN))) {
    out.MessageBoxRes(IDS_ENGINE_MISSING);
    SaveSetup(setup);
    main_frame.DestroyWindow();
    out.main_window = nullptr;
    return 1;
  }
  JobManagerFrameEngine frame_engine(job_manager);
  doc.SetJobManager(job_manager);
  if (job_manager) {
    main_frame.SetEngine(&frame_engine);
    // A fatal error keeps the user's job: settings and the autosave go first.
    out.SetFatalHandler([&setup, &main_frame] {
      SaveSetup(setup);
      main_frame.SaveAutosave();
    });
    if (pass.flags & (AF_LOG | AF_NOUSER)) job_manager->SetSilent(TRUE);
    out.SetErrorInfoSource([job_manager](int status, VNTErrorInfo* info) {
      return JobErrorInfo(job_manager, status, info);
    });
  }

  bool wizard = (pass.flags & AF_WIZARD) && !(pass.flags & AF_PLUGIN);
  if (wizard && !HasWizardRunner())
    out.ShowMessage(platform::Format(LoadText(IDS_NOT_AVAILABLE_YET).c_str(), "/Wiz"));
  // A run that ends before the job starts keeps the settings and lets the engine go.
  auto leave_early = [&](int code) {
    SaveSetup(setup);
    main_frame.DestroyWindow();
    out.main_window = nullptr;
    doc.SetJobManager(nullptr);
    delete job_manager;
    return code;
  };
  // Nobody could answer the wizard: the run ends at once, saying why.
  const bool display = win::DefaultBackend() == win::Backend::X11;
  if (wizard && ((pass.flags & AF_NOUSER) || !display)) {
    const std::string text =
        platform::Format(LoadText(IDS_WIZARD_NEEDS_USER).c_str(),
                         (pass.flags & AF_NOUSER) ? "/Nouser leaves none"
                                                  : "there is no display (DISPLAY is not set)");
    out.LogError(text);
    fprintf(stderr, "%s\n", text.c_str());
    return leave_early(1);
  }

  uint32_t flags = pass.flags;
  NoEngineHost no_engine;
  FrameStartupHost engine_host(job_manager, &main_frame);
  StartupHost& host = job_manager ? static_cast<StartupHost&>(engine_host) : no_engine;
  StartupResult result =
      RunArgumentPasses(args, &flags, pass.mapping_name, host, &FileSystemPathExists);
  out.flags = flags;
  main_frame.ShowJob();  // sources named on the command line are listed at once
  // The wizard takes one source: with more the user may open the full program instead.
  if (wizard && result.proceed && job_manager && job_manager->GetSourceCount() > 1) {
    if (out.ShowMessage(LoadText(IDS_WIZARD_ONE_SOURCE), win::MB_YESNO | win::MB_ICONQUESTION) !=
        win::IDYES) {
      return leave_early(0);
    }
    wizard = false;
    flags &= ~uint32_t(AF_WIZARD);
  }
  // Without a display nobody would close the program after a conversion (a droplet's run,
  // whose command line has no "/Closeapp"): it closes as if told to, asking nothing.
  if (!display && (flags & AF_START)) flags |= AF_CLOSEAPP;
  out.flags = flags;
  main_frame.SetFlags(flags);
  // The frame comes up minimized while the wizard runs; the wizard restores it for the full
  // program.
  const bool wizard_runs = wizard && HasWizardRunner() && result.proceed;
  if (wizard_runs) win::PostMessage(frame, win::WM_COMMAND, ID_WIZARD, 0);

  int exit_code = result.proceed && !result.refused ? 0 : 1;
  bool conversion_wanted = false;
  if (result.proceed) {
    out.initialised = true;
    JobManagerConversion engine(job_manager);
    ConversionEvents events;
    events.post_exit = [frame] { win::PostMessage(frame, win::WM_COMMAND, kCommandExit, 0); };
    // logind powers the machine off if the user may; a refusal is the run's failure.
    events.power_off = [] {
      std::string why;
      if (platform::PowerOff(&why)) {
        Messages().WriteLog("The machine is being powered off.");
        return;
      }
      Messages().WriteLog("The machine cannot be powered off: " + why);
      Messages().NoteError();
    };
    // Without a user nobody would close the program after the conversion: it ends then.
    bool end_after = (flags & AF_NOUSER) != 0;
    events.converting_changed = [frame, end_after, &main_frame](bool converting) {
      main_frame.SetConverting(converting);
      if (!converting && end_after) win::PostMessage(frame, win::WM_COMMAND, kCommandExit, 0);
    };
    events.autosave = [&main_frame] { main_frame.SaveAutosave(); };
    ConversionControl conversion(engine, out, events);
    run.conversion = job_manager ? &conversion : nullptr;
    main_frame.SetConversion(run.conversion);
    main_frame.SetNotifyHandler(
        win::RegisterWindowMessage(kNotifyMessageName), [&run](uint32_t code, win::LPARAM lp) {
          if (run.conversion) run.conversion->OnNotify(code, lp, CConvertEstimator::NowTick());
        });
    main_frame.SetCommandHandler([&run, frame, &main_frame](win::UINT id) {
      switch (id) {
        case kCommandSignalStop:
          run.start_pending = false;
          if (run.conversion && run.conversion->Converting()) run.conversion->Stop();
          win::PostQuitMessage(0);  // no question: the program was asked to end
          return true;
        case kCommandExit:
          win::PostQuitMessage(0);
          return true;
        case kCommandConvert:
          if (run.start_pending && run.conversion) {
            run.start_pending = false;
            run.conversion->Start(CConvertEstimator::NowTick());
          }
          return true;
        case ID_STOP_CONVERSION:
          // The stop command (also the answer Yes when the window closes while converting).
          if (run.conversion && run.conversion->Converting()) {
            Messages().WriteLog("Conversion stopped by the user");
            Messages().NoteError();
            run.conversion->Stop();
          }
          return true;
        case kCommandCreateDroplet:
          if (run.job_manager) CreateDroplet(run.job_manager, frame);
          return true;
        case kCommandQueue:
          if (run.mapping.empty()) return run.job_manager && QueueToFarm(run, main_frame);
          HandBackToHost(run);
          win::PostMessage(frame, win::WM_COMMAND, kCommandExit, 0);
          return true;
        default:
          return false;
      }
    });
    if (job_manager) {
      conversion.Initialise();
      job_manager->SetNotifyWindow(frame, kNotifyMessageName);
    }
    // From here a signal stops the job; one that came during start-up ends the run before
    // the conversion starts.
    std::atomic<bool> announced{false};
    auto announce = [&out, &announced](int signal) {
      if (announced.exchange(true)) return;
      const std::string text =
          platform::Format(LoadText(IDS_STOPPED_BY_SIGNAL).c_str(), StopSignals::Name(signal));
      out.WriteLog(text);
      fprintf(stderr, "%s\n", text.c_str());
    };
    signals.OnSignal([&announce, frame](int signal) {
      announce(signal);
      win::PostMessage(frame, win::WM_COMMAND, kCommandSignalStop, 0);
    });
    if (int signal = signals.Received()) announce(signal);
    main_frame.UpdateStatusBar();
    bool loop = false;
    run.queue = {(flags & AF_QUEUE) != 0, result.target_dir};
    if ((flags & AF_QUEUE) && !(flags & AF_PARAMEXMMF) && job_manager) {
      // "/Queue": the job goes to the farm at once and the program ends.
      QueueToFarm(run, main_frame);
    } else if ((flags & AF_QUEUE) && (flags & AF_PARAMEXMMF) && job_manager) {
      win::PostMessage(frame, win::WM_COMMAND, kCommandQueue, 0);
      loop = true;
    } else if ((flags & AF_START) && job_manager && !signals.Received()) {
      // Only the start flag starts: a droplet's own action says whether it converts.
      conversion_wanted = true;
      run.start_pending = true;
      win::PostMessage(frame, win::WM_COMMAND, kCommandConvert, 0);
      loop = true;
    } else if (!(flags & AF_NOUSER) && win::DefaultBackend() == win::Backend::X11) {
      loop = true;  // a user is there: run until the window is closed
    }
    if (!(flags & AF_NOUSER))
      main_frame.ShowWindow(wizard_runs       ? win::SW_SHOWMINIMIZED
                            : setup.maximized ? win::SW_SHOWMAXIMIZED
                                              : win::SW_SHOW);
    if (loop && !signals.Received()) {
      win::MSG msg;
      // The windows' own objects see each message first (a property list makes the row of a
      // clicked control current); keys become characters as they are dispatched. Idle, the
      // status bar's counts follow whatever changed the job meanwhile.
      for (;;) {
        if (!win::PeekMessage(&msg, nullptr, 0, 0, win::PM_NOREMOVE)) main_frame.UpdateStatusBar();
        if (win::GetMessage(&msg, nullptr, 0, 0) <= 0) break;
        if (main_frame.TranslateShortcut(&msg) || win::mfc::WalkPreTranslateTree(&msg)) continue;
        win::TranslateMessage(&msg);
        win::DispatchMessage(&msg);
      }
    }
    signals.OnSignal(nullptr);
    // Closed while converting: the job stops as the stop command stops it, and says so.
    if (conversion.Converting()) conversion.Stop();
    if (job_manager) job_manager->SetNotifyWindow(nullptr, nullptr);
    main_frame.SetNotifyHandler(0, nullptr);
    main_frame.SetCommandHandler(nullptr);
    main_frame.SetConversion(nullptr);
    if (out.HadError() || conversion.EndedEarly() || out.HadUnseenMessage()) exit_code = 1;
    if (conversion_wanted && !conversion.FinishedNormally()) exit_code = 1;
  }
  if (int signal = signals.Received()) exit_code = 128 + signal;
  // The frame's end writes the autosave, while the engine is still there.
  main_frame.DestroyWindow();
  SaveSetup(setup);
  out.main_window = nullptr;
  doc.SetJobManager(nullptr);
  delete job_manager;  // while the engine module is still loaded
  return exit_code;
}

}  // namespace tv3app
