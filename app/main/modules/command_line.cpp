// Command-line switches: matching as the droplets and export modules spell them, and the
// passes' classification of each argument.
#include "tv3app/command_line.h"

#include <sys/stat.h>

#include <climits>
#include <cstdlib>

#include "platform/strings.h"
#include "tv3farm/shell_utils.h"

namespace tv3app {

namespace {

// Folds ASCII letters only and ignores the locale, so bytes of UTF-8 file names pass through
// unchanged.
char Lower(char c) {
  return (c >= 'A' && c <= 'Z') ? char(c - 'A' + 'a') : c;
}

// The size test comes first because the subtraction in the loop is unsigned and would wrap for an
// argument shorter than the tail.
bool EndsWithNoCase(std::string_view s, std::string_view tail) {
  if (s.size() < tail.size()) return false;
  for (size_t i = 0; i < tail.size(); ++i)
    if (Lower(s[s.size() - tail.size() + i]) != Lower(tail[i])) return false;
  return true;
}

// Reads exactly n digits from pos without checking the length of s, so the caller must have done
// that. Each digit shifts in four bits, which leaves room for 16 digits. On a bad digit *out keeps
// its old value.
bool ParseHex(std::string_view s, size_t pos, size_t n, uint64_t* out) {
  uint64_t v = 0;
  for (size_t i = 0; i < n; ++i) {
    int d = platform::HexDigit(s[pos + i]);
    if (d < 0) return false;
    v = (v << 4) | uint64_t(d);
  }
  *out = v;
  return true;
}

// The flag-pass switches in the order they are tested, with the bit each sets.
struct FlagSwitch {
  const char* name;
  uint32_t bit;
};
// No name here is a prefix of another, so one argument sets at most one bit and the order does not
// change the result. A new entry has to keep to that, because MatchSwitch compares prefixes.
constexpr FlagSwitch kFlagSwitches[] = {
    {"/Wiz", AF_WIZARD},
    {"/Plugin", AF_PLUGIN},
    {"/Droplet", AF_DROPLET},
    {"/Start", AF_START},
    {"/Shutdown", AF_SHUTDOWN},
    {"/Log", AF_LOG},
    {"/ParamExMMF", AF_PARAMEXMMF},
    {"/Targetdir", AF_TARGETDIR},
    {"/Queue", AF_QUEUE},
    {"/Closeapp", AF_CLOSEAPP},
    {"/Nouser", AF_NOUSER},
};

}  // namespace

// A prefix test without regard to case: "/log:run.txt" and "/Logfile" both match "/Log". Whatever
// follows the switch is left to the caller.
bool MatchSwitch(std::string_view arg, std::string_view sw) {
  if (arg.size() < sw.size()) return false;
  for (size_t i = 0; i < sw.size(); ++i)
    if (Lower(arg[i]) != Lower(sw[i])) return false;
  return true;
}

// Skips one character after the switch, whatever it is, and returns the rest. "/Log:a" gives "a";
// "/Log:" and "/Log" both give an empty string, so callers cannot tell a missing value from an
// empty one.
std::string SwitchValue(std::string_view arg, std::string_view sw) {
  if (!MatchSwitch(arg, sw) || arg.size() <= sw.size() + 1) return {};
  return std::string(arg.substr(sw.size() + 1));
}

// Works on fixed positions: braces at 0 and 37, dashes at 9, 14, 19 and 24. The length test covers
// every index read below. Text after the closing brace is accepted, and *out is written only once
// all the digits have parsed.
bool ParseClassId(std::string_view s, platform::Guid* out) {
  // {8-4-4-4-12}
  if (s.size() < 38 || s[0] != '{' || s[37] != '}') return false;
  if (s[9] != '-' || s[14] != '-' || s[19] != '-' || s[24] != '-') return false;
  uint64_t v = 0;
  platform::Guid g;
  if (!ParseHex(s, 1, 8, &v)) return false;
  g.data1 = uint32_t(v);
  if (!ParseHex(s, 10, 4, &v)) return false;
  g.data2 = uint16_t(v);
  if (!ParseHex(s, 15, 4, &v)) return false;
  g.data3 = uint16_t(v);
  // The last two groups fill data4 byte by byte in the order written: two bytes from the group at
  // 20, then six from the group at 25.
  for (int i = 0; i < 2; ++i) {
    if (!ParseHex(s, 20 + 2 * size_t(i), 2, &v)) return false;
    g.data4[i] = uint8_t(v);
  }
  for (int i = 0; i < 6; ++i) {
    if (!ParseHex(s, 25 + 2 * size_t(i), 2, &v)) return false;
    g.data4[2 + i] = uint8_t(v);
  }
  *out = g;
  return true;
}

// Unlike SwitchValue this skips no separator: the brace must follow sw directly, so a colon has to
// be part of sw.
bool ParseSwitchClassId(std::string_view arg, std::string_view sw, platform::Guid* out) {
  if (!MatchSwitch(arg, sw)) return false;
  return ParseClassId(arg.substr(sw.size()), out);
}

bool IsProjectArgument(std::string_view arg) {
  return EndsWithNoCase(arg, "TVP") || EndsWithNoCase(arg, "mpf");
}

// Decides between a project path and a switch whose value merely ends like one. "/Log:run.tvp" is
// no project unless a file of exactly that name exists, while "run.tvp" counts as one even when it
// is absent, so that it can be reported as a project.
bool NamesProject(const std::string& arg, const PathExists& exists) {
  if (!IsProjectArgument(arg)) return false;
  if (exists && exists(arg)) return true;
  for (const FlagSwitch& sw : kFlagSwitches)
    if (MatchSwitch(arg, sw.name)) return false;
  return true;
}

bool IsShortcutName(std::string_view arg) {
  // The desktop's own links are entries named ".desktop".
  return EndsWithNoCase(arg, "lnk") || EndsWithNoCase(arg, ".desktop");
}

// Replaces a shortcut by its target, so that the tests that follow see the real file's name. If
// the link cannot be resolved, the argument stays as it was given.
std::string NormaliseArgument(const std::string& arg) {
  if (!IsShortcutName(arg)) return arg;
  char target[260];
  if (tv3farm::ResolveShortcut(nullptr, arg.c_str(), target) != 0) return arg;
  return target;
}

std::string UsageText() {
  std::string t;
  t += "\n";
  t += platform::Format("%s ver.%s/n", kProductName, kVersionText);
  t += "\n";
  t += platform::Format(
      "%s.exe [/Start] [/Closeapp] [/Shutdown] [/Queue] [/Log:<logfile>] [/Targetdir:<dir>] "
      "[project file] [source files]",
      kProgramName);
  t += "\n";
  t += platform::Format(
      "    /Start             starts %s if at least one valid source and target is loaded\n",
      kProductName);
  t += platform::Format("    /Closeapp          closes %s after conversion\n", kProductName);
  t += "    /Shutdown          shutdown the PC after conversion\n";
  t += platform::Format(
      "    /Queue             queue to job manager instead of converting within %s\n",
      kProductName);
  t += "    /Log:<logfile>     dump output to specified log file. Message\n";
  t += "                       boxes are suppressed and always answered with OK\n";
  t += "    /Targetdir:<dir>   write target fikes to specified folder\n";
  t += "\n";
  t += "    project file       a project file\n";
  t += "    source files       additional source file(s)\n";
  t += "\n";
  return t;
}

// Directories count as existing too, since only the success of stat matters.
bool FileSystemPathExists(const std::string& path) {
  struct stat st;
  return !path.empty() && stat(path.c_str(), &st) == 0;
}

FlagPass RunFlagPass(const std::vector<std::string>& args, const PathExists& exists) {
  FlagPass pass;
  for (const std::string& raw : args) {
    const std::string arg = NormaliseArgument(raw);
    // An existing path is never read as a switch, even when it starts like one; absolute paths
    // begin with the same slash.
    if (exists && exists(arg)) continue;
    for (const FlagSwitch& sw : kFlagSwitches)
      if (MatchSwitch(arg, sw.name)) pass.flags |= sw.bit;
    if (MatchSwitch(arg, "/Log")) {
      // The last "/Log" decides; one without a file leaves logging off.
      pass.log_path = SwitchValue(arg, "/Log");
    }
    if (MatchSwitch(arg, "/ParamExMMF")) pass.mapping_name = SwitchValue(arg, "/ParamExMMF");
    // Usage ends the pass at once, so arguments after "/?" are not looked at.
    if (MatchSwitch(arg, "/?")) {
      pass.usage = true;
      return pass;
    }
  }
  // The table loop sets these two bits on the bare switch name. They are taken back here, after
  // the last argument, because only then is it known whether a value remains: "/Log:a" followed by
  // "/Log" ends with logging off.
  if (pass.log_path.empty()) pass.flags &= ~uint32_t(AF_LOG);
  if (pass.mapping_name.empty()) pass.flags &= ~uint32_t(AF_PARAMEXMMF);
  return pass;
}

// The order of the tests is the rule: project names first, then existing files, then known
// switches, and only then the guess between a missing path and a mistyped switch.
ArgKind ClassifyArgument(const std::string& arg, const PathExists& exists) {
  if (NamesProject(arg, exists)) return ArgKind::Project;
  if (exists && exists(arg)) return ArgKind::Source;
  if (MatchSwitch(arg, "/Wiz")) return ArgKind::Wizard;
  if (MatchSwitch(arg, "/Plugin")) return ArgKind::Plugin;
  if (MatchSwitch(arg, "/Droplet")) return ArgKind::Droplet;
  if (MatchSwitch(arg, "/Start") || MatchSwitch(arg, "/Shutdown") || MatchSwitch(arg, "/Queue") ||
      MatchSwitch(arg, "/Closeapp"))
    return ArgKind::Flag;
  if (MatchSwitch(arg, "/Log")) return ArgKind::Log;
  if (MatchSwitch(arg, "/Nouser") || MatchSwitch(arg, "/ParamExMMF")) return ArgKind::Flag;
  if (MatchSwitch(arg, "/Targetdir")) return ArgKind::TargetDir;
  // A path that is not there is still a path: the source is refused by name, and the run
  // fails, rather than the argument passing for a mistyped switch.
  if (!arg.empty() && arg[0] == '/' &&
      (arg.find('/', 1) != std::string::npos ||
       (arg.find('.') != std::string::npos && arg.find_first_of(":=") == std::string::npos)))
    return ArgKind::Source;
  // What gets here has no second slash, and any dot comes with a colon or an equals sign. "/Foo"
  // and "/Foo:1.5" are bad switches, while "/clip.avi" and "/media/clip" were taken as sources
  // above. A leading dash always ends here unless the file exists or the name is a project's.
  if (!arg.empty() && (arg[0] == '/' || arg[0] == '-')) return ArgKind::BadSwitch;
  return ArgKind::Source;
}

}  // namespace tv3app
