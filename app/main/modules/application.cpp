// Start-up sequence and argument passes of the main program.
#include "tv3app/application.h"

#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstring>
#include <filesystem>

#include "platform/debug_output.h"
#include "platform/strings.h"
#include "platform/text.h"
#include "tv3app/message_output.h"
#include "tv3app/registry_key.h"
#include "tv3app/strings.h"
#include "tv3app/vnt_kernel.h"
#include "win/backend.h"
#include "win/dialogs.h"

namespace tv3app {

namespace {

// The longest folder the engine and the targets carry, with its separator and terminator.
constexpr size_t kMaxFolder = 260;

std::string WithTrailingSeparator(std::string dir) {
  if (dir.empty() || (dir.back() != '/' && dir.back() != '\\')) dir += '/';
  return dir;
}

}  // namespace

std::string TargetFolderProblem(const std::string& dir, std::string* absolute) {
  namespace fs = std::filesystem;
  std::error_code ec;
  // A relative folder is taken from the current folder, as a shell user means it.
  std::string full = fs::absolute(fs::path(dir), ec).lexically_normal().string();
  if (ec) return ec.message();
  while (full.size() > 1 && full.back() == '/') full.pop_back();
  if (full.size() + 2 > kMaxFolder) return "the name is too long";
  std::error_code probe;
  if (fs::exists(full, probe) && !fs::is_directory(full, probe)) return "it is not a folder";
  fs::create_directories(full, ec);
  if (!fs::is_directory(full, probe)) return ec ? ec.message() : "it is not a folder";
  // The target writes into it: a folder it cannot write ends the run before any source is read.
  if (access(full.c_str(), W_OK | X_OK) != 0) return strerror(errno);
  char old[4096];
  if (!getcwd(old, sizeof(old))) return strerror(errno);
  if (chdir(full.c_str()) != 0) return strerror(errno);
  if (chdir(old) != 0) return strerror(errno);
  *absolute = full;
  return "";
}

std::string LogFileProblem(const std::string& path) {
  FILE* f = fopen(path.c_str(), "a");
  if (!f) return strerror(errno);
  fclose(f);
  return "";
}

bool IsUtf8Name(const std::string& name) {
  return platform::text::Utf8ToUtf16(name).has_value();
}

std::string ShownName(const std::string& name) {
  std::string shown;
  for (size_t i = 0; i < name.size();) {
    const unsigned char lead = static_cast<unsigned char>(name[i]);
    const size_t n = lead < 0x80 ? 1 : lead >= 0xF0 ? 4 : lead >= 0xE0 ? 3 : lead >= 0xC0 ? 2 : 0;
    if (n > 0 && i + n <= name.size() && IsUtf8Name(name.substr(i, n))) {
      shown += name.substr(i, n);
      i += n;
    } else {
      shown += '?';
      ++i;
    }
  }
  return shown;
}

StartupResult RunArgumentPasses(const std::vector<std::string>& args, uint32_t* flags,
                                const std::string& mapping_name, StartupHost& host,
                                const PathExists& exists) {
  StartupResult result;
  MessageOutput& out = Messages();

  // A name that is not UTF-8 text would reach the file system changed: it is refused.
  auto carried = [&](const std::string& name) {
    if (IsUtf8Name(name)) return true;
    out.ShowMessage(platform::Format(LoadText(IDS_NAME_NOT_UTF8).c_str(), ShownName(name).c_str()),
                    win::MB_OK);
    result.refused = true;
    return false;
  };

  // Project pass: the first project that opens; later ones are ignored.
  for (const std::string& raw : args) {
    std::string arg = NormaliseArgument(raw);
    if (!NamesProject(arg, exists) || !carried(arg)) continue;
    if (host.OpenProject(arg)) break;
    result.refused = true;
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
        // A folder that cannot take the output ends the run before anything is converted:
        // the job would otherwise write somewhere the user did not ask for.
        std::string dir = SwitchValue(arg, "/Targetdir");
        std::string full, problem;
        if (dir.empty())
          problem = "no folder follows the switch";
        else if (!IsUtf8Name(dir))
          problem = "it is not UTF-8 text";
        else
          problem = TargetFolderProblem(dir, &full);
        if (problem.empty() && host.HasEngine() && host.SetDefaultTargetDir(full) != 0)
          problem = "the engine does not take it";
        if (!problem.empty()) {
          *flags &= ~uint32_t(AF_TARGETDIR);
          // An empty name is shown as one, not as a gap in the sentence.
          out.ShowMessage(
              platform::Format(LoadText(IDS_TARGETDIR_UNUSABLE).c_str(),
                               dir.empty() ? "\"\"" : ShownName(dir).c_str(), problem.c_str()),
              win::MB_OK);
          result.proceed = false;
          return result;
        }
        result.target_dir = WithTrailingSeparator(full);
        break;
      }
      case ArgKind::BadSwitch:
        out.ShowMessage("Error in command line: " + ShownName(arg), win::MB_OK);
        break;
      case ArgKind::Source:
        if (!carried(arg)) break;
        if (!host.HasEngine() || host.AddSourceFile(arg) != 0) result.refused = true;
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
