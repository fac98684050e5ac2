// The program's command line: start-up flags, switch matching and the usage text. Droplets,
// the host export modules and scripts drive the program through these switches.
#pragma once

#include <cstdint>
#include <functional>
#include <string>
#include <string_view>
#include <vector>

#include "platform/guid.h"

namespace tv3app {

// Start-up flag word (`m_dwFlags`).
enum : uint32_t {
  AF_PLUGIN = 0x1,
  AF_DROPLET = 0x2,
  AF_WIZARD = 0x4,
  AF_WIZARD_STARTED = 0x8,
  AF_START = 0x10,
  AF_SHUTDOWN = 0x20,
  AF_LOG = 0x40,
  AF_TARGETDIR = 0x80,
  AF_PARAMEXMMF = 0x100,
  AF_QUEUE = 0x200,
  AF_CLOSEAPP = 0x400,
  AF_NOUSER = 0x2000,
};

inline constexpr const char* kProductName = "Transvue 3";
inline constexpr const char* kProgramName = "Transvue3";
inline constexpr const char* kApplicationName = "Veltrane Transvue 3";
inline constexpr const char* kVersionText = "03.05.91.00";

// True when the argument's first characters, as many as the switch has, equal the switch
// ignoring case: "/LOG:x", "/Logx" and "/log" all match "/Log".
bool MatchSwitch(std::string_view arg, std::string_view sw);
// The text after the switch and exactly one more character (whatever it is); empty when the
// argument is not longer than that.
std::string SwitchValue(std::string_view arg, std::string_view sw);
// "{XXXXXXXX-XXXX-XXXX-XXXX-XXXXXXXXXXXX}" (any case) directly after the switch.
bool ParseClassId(std::string_view text, platform::Guid* out);
bool ParseSwitchClassId(std::string_view arg, std::string_view sw, platform::Guid* out);
// Ends in "TVP" or "mpf" (any case): a project file.
bool IsProjectArgument(std::string_view arg);
// A shortcut (name ending in "lnk", any case) that is a symbolic link becomes the path it
// points to; anything else, or a link that does not resolve, is returned unchanged.
std::string NormaliseArgument(const std::string& arg);
bool IsShortcutName(std::string_view arg);

// The text "/?" prints, as one string.
std::string UsageText();

// Tells whether an argument names an existing file or folder. On this system paths start
// with "/" too, so such an argument is never read as a switch.
using PathExists = std::function<bool(const std::string&)>;
bool FileSystemPathExists(const std::string& path);
// A project named on the command line: a switch whose value ends so (/Targetdir:out.TVP) is
// still the switch, unless a file of that name is there.
bool NamesProject(const std::string& arg, const PathExists& exists);

// The flag pass over the arguments after the program name. The log file and the mapping
// name are taken here, before any project is opened, so that every message of the later
// passes can reach the log.
struct FlagPass {
  uint32_t flags = 0;
  bool usage = false;  // "/?" seen: print the usage and end
  std::string log_path;
  std::string mapping_name;
};
FlagPass RunFlagPass(const std::vector<std::string>& args, const PathExists& exists);

// How the action pass treats one (normalised) argument.
enum class ArgKind {
  Project,    // handled by the project pass
  Wizard,     // "/Wiz"
  Plugin,     // "/Plugin{class id}"
  Droplet,    // "/Droplet{class id}"
  Flag,       // "/Start", "/Shutdown", "/Queue", "/Closeapp", "/Nouser", "/ParamExMMF"
  Log,        // "/Log"
  TargetDir,  // "/Targetdir"
  BadSwitch,  // any other argument starting with "/" or "-" that names nothing
  Source,     // a source file
};
ArgKind ClassifyArgument(const std::string& arg, const PathExists& exists);

}  // namespace tv3app
