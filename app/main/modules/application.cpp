// Start-up sequence and argument passes of the main program.
#include "tv3app/application.h"

#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <filesystem>

#include "platform/debug_output.h"
#include "tv3app/message_output.h"
#include "tv3app/registry_key.h"
#include "tv3app/strings.h"
#include "tv3app/vnt_kernel.h"
#include "win/backend.h"
#include "win/dialogs.h"

namespace tv3app {

namespace {

// "/Targetdir": the folder is made, and taken only when it can become the current folder.
bool UsableFolder(const std::string& dir) {
  std::error_code ec;
  std::filesystem::create_directories(dir, ec);
  char old[4096];
  if (!getcwd(old, sizeof(old))) return false;
  if (chdir(dir.c_str()) != 0) return false;
  if (chdir(old) != 0) return false;
  return true;
}

std::string WithTrailingSeparator(std::string dir) {
  if (dir.empty() || (dir.back() != '/' && dir.back() != '\\')) dir += '/';
  return dir;
}

}  // namespace

StartupResult RunArgumentPasses(const std::vector<std::string>& args, uint32_t* flags,
                                const std::string& mapping_name, StartupHost& host,
                                const PathExists& exists) {
  StartupResult result;
  MessageOutput& out = Messages();

  // Project pass: the first project that opens; later ones are ignored.
  for (const std::string& raw : args) {
    std::string arg = NormaliseArgument(raw);
    if (IsProjectArgument(arg) && host.OpenProject(arg)) break;
  }

  // Action pass.
  for (const std::string& raw : args) {
    std::string arg = NormaliseArgument(raw);
    switch (ClassifyArgument(arg, exists)) {
      case ArgKind::Project:
      case ArgKind::Wizard:
      case ArgKind::Flag:
      case ArgKind::Log:  // taken in the flag pass
        break;
      case ArgKind::Plugin: {
        platform::Guid id;
        if (!ParseSwitchClassId(arg, "/Plugin", &id)) {
          out.MessageBoxRes(IDS_PLUGIN_FAILED);
          result.proceed = false;
          return result;
        }
        if (!host.HasEngine()) break;
        if (!(*flags & AF_PARAMEXMMF) || host.AddPluginSource(id, mapping_name) != 0) {
          out.MessageBoxRes(IDS_PLUGIN_FAILED);
          result.proceed = false;
          return result;
        }
        break;
      }
      case ArgKind::Droplet: {
        platform::Guid id;
        if (!ParseSwitchClassId(arg, "/Droplet", &id)) {
          out.MessageBoxRes(IDS_DROPLET_FAILED);
          result.proceed = false;
          return result;
        }
        if (host.HasEngine() && host.LoadDroplet(id) != 0) {
          out.MessageBoxRes(IDS_DROPLET_FAILED);
          result.proceed = false;
          return result;
        }
        break;
      }
      case ArgKind::TargetDir: {
        std::string dir = SwitchValue(arg, "/Targetdir");
        if (!dir.empty() && UsableFolder(dir)) {
          result.target_dir = WithTrailingSeparator(dir);
          if (host.HasEngine()) host.SetDefaultTargetDir(dir);
        } else {
          *flags &= ~uint32_t(AF_TARGETDIR);
        }
        break;
      }
      case ArgKind::BadSwitch:
        out.ShowMessage("Error in command line: " + arg, win::MB_OK);
        break;
      case ArgKind::Source:
        if (host.HasEngine()) host.AddSourceFile(arg);
        break;
    }
  }
  return result;
}

bool LoadEngine(win::HWND frame, uint32_t flags, JobManager** job_manager) {
  *job_manager = nullptr;
  std::string key_path = std::string(kCommonKey) + "\\";
  platform::DebugOutput(key_path);
  CRegistryKey key;
  // Without the common key the program runs without an engine.
  if (!key.Open(platform::registry::Root::LocalMachine, kCommonKey, CRegistryKey::kRead))
    return true;
  std::string name = key.ReadString("KernelDLL", "VNTKRNL.DLL");
  if (name.size() > 260) name.resize(260);
  VNTKernel& kernel = Kernel();
  if (kernel.Load(name) != 0) {
    Messages().MessageBoxRes(IDS_ENGINE_MISSING);
    return false;
  }
  JobManager* jm = nullptr;
  int status = kernel.CreateJobMgr(&jm, frame, kNotifyMessageName, kClientCodeMainProgram);
  if (status == 0 && jm) {
    *job_manager = jm;
    (void)flags;  // the engine is made silent by the caller, which knows the job manager
    return true;
  }
  VNTErrorInfo info;
  ClearErrorInfo(&info);
  if (kernel.GetErrorInfo(status, &info) == 0)
    Messages().ShowErrorInfo(info);
  else
    Messages().MessageBoxRes(IDS_ENGINE_MISSING);
  return false;
}

}  // namespace tv3app
