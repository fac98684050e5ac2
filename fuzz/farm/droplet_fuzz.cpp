// Arbitrary bytes as a launcher image (the icon slot's search) and as a droplet file (its
// trailer and the arguments its record gives).
#include <unistd.h>

#include <cstdint>
#include <cstdio>
#include <cstring>
#include <span>
#include <string>
#include <vector>

#include "droplet/droplet_file.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  droplet::FindIconSlot(std::span<const uint8_t>(data, size));
  char path[] = "/tmp/droplet-fuzz-XXXXXX";
  const int fd = mkstemp(path);
  if (fd < 0) return 0;
  if (write(fd, data, size) == ssize_t(size)) {
    droplet::DropletRecord record;
    if (droplet::ReadSettingsTrailer(path, droplet::kDropletRecordKind, &record, sizeof record) ==
        int(sizeof record)) {
      std::vector<std::string> argv;
      std::string folder;
      droplet::BuildLaunchArguments(record, {"a"}, &argv, &folder);
    }
  }
  close(fd);
  unlink(path);
  return 0;
}
