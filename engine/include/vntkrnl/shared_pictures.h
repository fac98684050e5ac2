// Picture sample bytes in shared memory, an export of our own beside the engine's entry
// points: a destination that hands its pictures to worker processes turns them on and asks
// where each picture lies; a worker opens the section by its name, read only.
#pragma once

#include <sys/types.h>

#include <cstdint>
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
