// Picture sample bytes in shared memory, an export of our own beside the engine's entry
// points: a destination that hands its pictures to worker processes turns them on and asks
// where each picture lies; a worker opens the section by its name, read only.
#pragma once

#include <dirent.h>
#include <signal.h>
#include <sys/mman.h>
#include <sys/types.h>
#include <unistd.h>

#include <cerrno>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <string>

// "VNTUseSharedPictures": 1 on, 0 off, for the picture samples made from then on; 0.
using VNTUseSharedPicturesFn = int (*)(int on);
// "VNTLocateSharedPicture": 1 when `bytes` lie in such a section, with its serial, the offset
// of `bytes` in it and its size; else 0.
using VNTLocateSharedPictureFn = int (*)(const void* bytes, uint64_t* serial, uint64_t* offset,
                                         uint64_t* size);

constexpr const char* kSharedPictureNamePrefix = "GRID_PICTURE_";

// The name under /dev/shm of section `serial` of process `pid`, user `uid`.
inline std::string SharedPictureSectionName(unsigned uid, pid_t pid, uint64_t serial) {
  return "tv3-" + std::to_string(uid) + "-" + kSharedPictureNamePrefix + std::to_string(pid) + "_" +
         std::to_string(serial);
}

// Removes this user's sections of runs that died before removing them: nobody can read them
// any more. Every grid run calls it as it starts, whatever its encoders.
inline void RemoveDeadRunsSharedPictures() {
  const std::string start = "tv3-" + std::to_string(geteuid()) + "-" + kSharedPictureNamePrefix;
  DIR* dir = opendir("/dev/shm");
  if (!dir) return;
  while (dirent* entry = readdir(dir)) {
    const char* name = entry->d_name;
    if (std::strncmp(name, start.c_str(), start.size()) != 0) continue;
    const long pid = std::strtol(name + start.size(), nullptr, 10);
    if (pid <= 0 || pid == getpid() || kill(pid_t(pid), 0) == 0 || errno == EPERM) continue;
    shm_unlink(("/" + std::string(name)).c_str());
  }
  closedir(dir);
}
