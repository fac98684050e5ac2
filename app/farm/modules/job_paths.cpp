// Network forms of a job's file names and the submitting machine and user.
#include "tv3farm/job_paths.h"

#include <pwd.h>
#include <stdlib.h>
#include <unistd.h>

#include <climits>
#include <cstdio>
#include <cstring>
#include <fstream>
#include <sstream>

#include "platform/registry.h"
#include "tv3farm/farm_wire.h"

namespace tv3farm {

namespace {

using dacontainer::CDAKey;
using dacontainer::CDAKeyPtr;

// Turns local Linux paths into the names by which other machines reach the same files, and writes
// them into a job's key tree. ParseMountInfo reads a mount table, decoding its octal escapes with
// Unescape. MapToNetworkPath resolves links, picks the deepest mount that holds the path and joins
// that mount's source with the remainder. StampJobPaths walks the sources and destinations and
// passes their keys to StampSource or StampTargetPath, which store the names that could be formed.
// The mount table travels as a JobPathEnvironment argument, so one snapshot serves a whole job.
std::string Unescape(const std::string& field) {
  std::string out;
  for (size_t i = 0; i < field.size(); ++i) {
    // Three octal digits must follow the backslash inside the field; otherwise the character is
    // copied through unchanged.
    if (field[i] == '\\' && i + 3 < field.size() + 0 && field[i + 1] >= '0' &&
        field[i + 1] <= '3' && field[i + 2] >= '0' && field[i + 2] <= '7' && field[i + 3] >= '0' &&
        field[i + 3] <= '7') {
      // A first digit of at most 3 keeps the value within a byte: \040 gives 0 * 64 + 4 * 8 + 0 =
      // 32, a space.
      out.push_back(
          char((field[i + 1] - '0') * 64 + (field[i + 2] - '0') * 8 + (field[i + 3] - '0')));
      i += 3;
    } else {
      out.push_back(field[i]);
    }
  }
  return out;
}

bool IsCifs(const std::string& t) {
  return t == "cifs" || t == "smb3" || t == "smbfs";
}
bool IsNfs(const std::string& t) {
  return t == "nfs" || t == "nfs4";
}

// The rest of `path` below `mount`, or false when the mount does not hold it.
bool Below(const std::string& path, const std::string& mount, std::string* rest) {
  if (path.empty() || path[0] != '/') return false;  // an empty or relative name has no mount
  // The root mount already ends in its slash, so the boundary test further down would look at
  // path[1] and refuse /home.
  if (mount == "/") {
    *rest = path.substr(1);
    return true;
  }
  if (path.compare(0, mount.size(), mount) != 0) return false;
  if (path.size() == mount.size()) {
    rest->clear();
    return true;
  }
  // The prefix must end at a whole component: /mnt/data holds /mnt/data/a, with a as the rest, but
  // not /mnt/database.
  if (path[mount.size()] != '/') return false;
  *rest = path.substr(mount.size() + 1);
  return true;
}

// Tests write access by creating a uniquely named file and removing it, so a read-only mount or a
// refusal by the remote server shows up too. mkstemp fills in the six X characters in place and
// therefore needs a mutable string.
bool FolderTakesAFile(const std::string& folder) {
  std::string name = folder + "/cdtXXXXXX";
  const int fd = mkstemp(name.data());
  if (fd < 0) return false;
  close(fd);
  unlink(name.c_str());
  return true;
}

void StampSource(CDAKey* key, const JobPathEnvironment& env) {
  char name[260];
  if (key->GetString("Filename", name, sizeof name, nullptr) < 0 || !IsUncResolutionAllowed())
    return;
  char out[1040];
  if (MapToNetworkPath(out, sizeof out, name, false, false, env))
    key->SetString("FullUnmappedFilename", out);
  if (MapToNetworkPath(out, sizeof out, name, true, false, env))
    key->SetString("FullUNCFilename", out);
}

// A null parent gives a null child, so a chain of lookups needs just one test at its end.
CDAKeyPtr Child(CDAKey* key, const std::string& name) {
  return key ? CDAKeyPtr(key->OpenChild(name.c_str()), false) : CDAKeyPtr();
}

}  // namespace

std::vector<MountEntry> ParseMountInfo(const std::string& text) {
  std::vector<MountEntry> mounts;
  std::istringstream lines(text);
  std::string line;
  while (std::getline(lines, line)) {
    std::istringstream fields(line);
    std::vector<std::string> f;
    std::string w;
    while (fields >> w) f.push_back(w);
    // id parent major:minor root mount-point options [optional...] - type source options
    size_t dash = 0;
    // The number of optional fields varies, so the separator is searched for, starting after the
    // six fixed fields.
    for (size_t i = 6; i < f.size(); ++i) {
      if (f[i] == "-") {
        dash = i;
        break;
      }
    }
    // A line without a separator, or without both a type and a source after it, is skipped.
    if (f.size() < 7 || dash == 0 || dash + 2 >= f.size()) continue;
    mounts.push_back({Unescape(f[4]), f[dash + 1], Unescape(f[dash + 2])});
  }
  return mounts;
}

JobPathEnvironment JobPathEnvironment::System() {
  JobPathEnvironment env;
  std::ifstream in("/proc/self/mountinfo");
  std::stringstream text;
  text << in.rdbuf();
  env.mounts = ParseMountInfo(text.str());
  return env;
}

// Falls back to the given text when the path is relative or realpath fails, for instance because
// the file does not exist yet.
std::string ResolveLinkTarget(const std::string& path) {
  char resolved[PATH_MAX];
  if (!path.empty() && path[0] == '/' && realpath(path.c_str(), resolved)) return resolved;
  return path;
}

bool MapToNetworkPath(char* out, int out_size, const char* path, bool, bool test_writable,
                      const JobPathEnvironment& env) {
  if (!out || out_size <= 0 || !path) return false;
  const std::string local = ResolveLinkTarget(path);
  // The mount that holds the path is the last one listed of the deepest mount point.
  const MountEntry* best = nullptr;
  std::string rest;
  for (const MountEntry& m : env.mounts) {
    std::string r;
    if (!Below(local, m.mount_point, &r)) continue;
    // Lengths can be compared because each candidate is a prefix of the same path: for /mnt/a/f,
    // /mnt/a with 6 characters beats /mnt with 4.
    if (!best || m.mount_point.size() >= best->mount_point.size()) {
      best = &m;
      rest = r;
    }
  }
  if (!best) return false;
  std::string network;
  if (IsCifs(best->fs_type)) {
    // The source //server/share with the rest a/b becomes \\server\share\a\b. Trailing separators
    // are dropped before the join, which adds one itself.
    network = best->source;
    for (char& c : network) c = c == '/' ? '\\' : c;
    while (network.size() > 2 && network.back() == '\\') network.pop_back();
    if (!rest.empty()) network += "\\" + rest;
    for (char& c : network) c = c == '/' ? '\\' : c;
  } else if (IsNfs(best->fs_type)) {
    // server:/export with the rest a/b gives server:/export/a/b; a source that already ends in a
    // slash gets no second one.
    network = best->source;
    if (!rest.empty()) network += (network.back() == '/' ? "" : "/") + rest;
  } else {
    return false;  // a local file system: no network form
  }
  // Placed after the file system test, so no probe file is made on a local disk.
  if (test_writable && !FolderTakesAFile(local)) return false;
  if (network.size() + 1 > size_t(out_size)) return false;
  std::memcpy(out, network.c_str(), network.size() + 1);
  return true;
}

// The buffer must hold 520 bytes, the limit given to snprintf here and in GetLoggedOnUserName.
bool GetWorkstationName(char* out) {
  char name[HOST_NAME_MAX + 1] = {};
  if (gethostname(name, sizeof name - 1) != 0 || !name[0]) return false;
  snprintf(out, 520, "%s", name);
  return true;
}

// The result is true even when no name was found and the buffer is untouched, so StampTargetPath
// empties the buffer first and tests it afterwards.
bool GetLoggedOnUserName(char* out) {
  const passwd* pw = getpwuid(getuid());
  if (pw && pw->pw_name && *pw->pw_name) snprintf(out, 520, "%s", pw->pw_name);
  return true;
}

// A missing value reads as 0, which allows the mapping; another number forbids it. The key is
// created before the read, so merely asking can change the registry.
bool IsUncResolutionAllowed() {
  using platform::registry::Root;
  platform::registry::CreateKey(Root::LocalMachine, std::string(kOrbiqKey) + "\\");
  return platform::registry::GetDword(Root::LocalMachine, kOrbiqKey, "DontResolveWatchJobToUNC")
             .value_or(0) == 0;
}

// Each value is stored independently, so a lookup that fails leaves out just its own entry.
void StampTargetPath(CDAKey* key, const char* path, const JobPathEnvironment& env) {
  key->SetString("VNT_P_Path", path);
  char text[520];
  if (GetWorkstationName(text)) key->SetString("CreatorMachine", text);
  text[0] = 0;
  if (GetLoggedOnUserName(text) && text[0]) key->SetString("CreatorUser", text);
  if (MapToNetworkPath(text, sizeof text, path, false, true, env))
    key->SetString("FullUnmappedPath", text);
  if (MapToNetworkPath(text, sizeof text, path, true, true, env))
    key->SetString("FullUNCPath", text);
}

void StampJobPaths(CDAKey* root, const JobPathEnvironment& env) {
  if (!root) return;
  if (CDAKeyPtr sources = Child(root, "Sources")) {
    // Modules are numbered from 0 without gaps; the first missing number ends the walk.
    for (int n = 0;; ++n) {
      CDAKeyPtr module = Child(sources.get(), "Module_" + std::to_string(n));
      if (!module) break;
      // A module with a SourceModules key stands for several files, so its parts are stamped
      // instead of the module itself.
      CDAKeyPtr multi = Child(Child(module.get(), "ModuleData").get(), "SourceModules");
      if (multi) {
        for (int m = 0;; ++m) {
          CDAKeyPtr part = Child(multi.get(), "MultiSrcModule_" + std::to_string(m));
          if (!part) break;
          StampSource(part.get(), env);
        }
      } else {
        StampSource(module.get(), env);
      }
    }
  }
  if (CDAKeyPtr targets = Child(root, "Destinations")) {
    for (int n = 0;; ++n) {
      CDAKeyPtr module = Child(targets.get(), "Module_" + std::to_string(n));
      if (!module) break;
      char path[512];
      CDAKeyPtr data = Child(module.get(), "ModuleData");
      // The path may sit in ModuleData or on the module itself; the new values go beside wherever
      // it was found.
      if (data && data->GetString("VNT_P_Path", path, sizeof path, nullptr) >= 0)
        StampTargetPath(data.get(), path, env);
      else if (module->GetString("VNT_P_Path", path, sizeof path, nullptr) >= 0)
        StampTargetPath(module.get(), path, env);
    }
  }
}

}  // namespace tv3farm
