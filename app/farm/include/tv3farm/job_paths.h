// Farm job paths: a job carried out on another machine needs the network forms of its local
// file names. Paths on CIFS and NFS mounts (from /proc/self/mountinfo) have one; other paths
// get no stamp. Target paths also carry the submitting machine and user.
#pragma once

#include <string>
#include <vector>

#include "dacontainer/dakey.h"

namespace tv3farm {

struct MountEntry {
  std::string mount_point;  // local folder
  std::string fs_type;      // "cifs", "smb3", "nfs", "nfs4", ...
  std::string source;       // "//server/share", "server:/export"
};
// The mounts of a mountinfo text (octal escapes decoded).
std::vector<MountEntry> ParseMountInfo(const std::string& text);

// Where the network names come from; tests give their own.
struct JobPathEnvironment {
  std::vector<MountEntry> mounts;  // default: /proc/self/mountinfo
  static JobPathEnvironment System();
};

// A symbolic link (of any name) is followed to its target; other paths are copied.
std::string ResolveLinkTarget(const std::string& path);
// The network form of a path on a network mount: "\\server\share\rest" for CIFS,
// "server:/export/rest" for NFS. With `test_writable` the folder must take a file. False when
// there is none or it is longer than `out_size` - 1 bytes.
bool MapToNetworkPath(char* out, int out_size, const char* path, bool search_shares,
                      bool test_writable, const JobPathEnvironment& env);
bool GetWorkstationName(char* out);   // 520 bytes
bool GetLoggedOnUserName(char* out);  // 520 bytes; empty leaves out untouched
// "DontResolveWatchJobToUNC" under the Orbiq key, missing or 0: source names are stamped.
bool IsUncResolutionAllowed();

void StampTargetPath(dacontainer::CDAKey* key, const char* path, const JobPathEnvironment& env);
void StampJobPaths(dacontainer::CDAKey* root, const JobPathEnvironment& env);

}  // namespace tv3farm
