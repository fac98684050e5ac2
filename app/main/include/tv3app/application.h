// Start-up of the main program: the flag pass, settings, the log, the engine binding and the
// argument passes. Runs headless under "/Nouser" or without a display.
#pragma once

#include <string>
#include <vector>

#include "platform/guid.h"
#include "tv3app/app_setup.h"
#include "tv3app/command_line.h"
#include "win/types.h"

class JobManager;

namespace tv3app {

// What the argument passes ask of the frame and the engine. The program binds it to the job
// manager; tests bind their own.
class StartupHost {
 public:
  virtual ~StartupHost() = default;
  virtual bool HasEngine() const = 0;
  // The frame's project open with remember; false when it did not open.
  virtual bool OpenProject(const std::string& path) = 0;
  // Engine statuses (0: success), already reported.
  virtual int AddSourceFile(const std::string& path) = 0;
  virtual int SetDefaultTargetDir(const std::string& path) = 0;
  virtual int AddPluginSource(const platform::Guid& class_id, const std::string& mapping) = 0;
  virtual int LoadDroplet(const platform::Guid& class_id) = 0;
};

struct StartupResult {
  bool proceed = true;     // false: the program ends
  std::string target_dir;  // with a trailing separator, when "/Targetdir" took
  // A source or project named on the command line was refused: the run
  // may go on, but it cannot end with success.
  bool refused = false;
};

// Why a "/Targetdir" folder cannot be used, or "" when it can: it is made when missing and must
// become the current folder; `absolute` receives it taken from the current folder.
std::string TargetFolderProblem(const std::string& dir, std::string* absolute);
// Why the "/Log" file cannot be written, or "" when it can (it is created when missing).
std::string LogFileProblem(const std::string& path);
// A name that is not UTF-8 text, shown with its bad bytes as '?': it is never passed on.
bool IsUtf8Name(const std::string& name);
std::string ShownName(const std::string& name);

// The project, mapping and action passes over the arguments after the program name.
StartupResult RunArgumentPasses(const std::vector<std::string>& args, uint32_t* flags,
                                const std::string& mapping_name, StartupHost& host,
                                const PathExists& exists);

// Reads "KernelDLL" under the Common key and loads the engine. True when the program may go
// on: without the Common key it runs with no engine (*job_manager stays null).
bool LoadEngine(win::HWND frame, uint32_t flags, JobManager** job_manager);

// The whole program; returns the process's exit status.
int RunApplication(int argc, char** argv);

}  // namespace tv3app
