// The program's run: start-up, then (until the frame and the conversion page are here) the
// engine-less passes, and the exit status.
#include <cstdio>

#include "platform/strings.h"
#include "tv3app/application.h"
#include "tv3app/message_output.h"
#include "tv3app/strings.h"
#include "tv3app/vnt_kernel.h"
#include "win/backend.h"

namespace tv3app {

namespace {

// Arguments act on the engine only once its job manager is bound; until then the passes see
// no engine and every engine step is skipped.
class NoEngineHost : public StartupHost {
 public:
  bool HasEngine() const override { return false; }
  bool OpenProject(const std::string&) override { return false; }
  int AddSourceFile(const std::string&) override { return kStatusFailed; }
  int SetDefaultTargetDir(const std::string&) override { return kStatusFailed; }
  int AddPluginSource(const platform::Guid&, const std::string&) override { return kStatusFailed; }
  int LoadDroplet(const platform::Guid&) override { return kStatusFailed; }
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
  if (pass.flags & AF_LOG) {
    out.SetLogFile(pass.log_path);
    out.WriteLog(MessageOutput::StartLine());
  }
  if ((pass.flags & AF_NOUSER) || !win::UseX11()) win::UseHeadless();

  AppSetup setup = LoadSetup();
  out.SetFatalHandler([&setup] { SaveSetup(setup); });

  JobManager* job_manager = nullptr;
  if (!LoadEngine(nullptr, pass.flags, &job_manager)) {
    SaveSetup(setup);
    return 1;
  }

  if ((pass.flags & (AF_WIZARD | AF_QUEUE)) && !(pass.flags & AF_PLUGIN)) {
    out.ShowMessage(platform::Format(LoadText(IDS_NOT_AVAILABLE_YET).c_str(),
                                     (pass.flags & AF_WIZARD) ? "/Wiz" : "/Queue"));
  }

  NoEngineHost host;
  uint32_t flags = pass.flags;
  StartupResult result =
      RunArgumentPasses(args, &flags, pass.mapping_name, host, &FileSystemPathExists);
  out.flags = flags;
  out.initialised = result.proceed;
  SaveSetup(setup);
  return result.proceed && !out.HadError() ? 0 : 1;
}

}  // namespace tv3app
