// The writer with the launcher image built beside this program.
#include "droplet/droplet_file.h"
#include "droplet/launcher_image.h"

namespace droplet {

int WriteDroplet(const char* path, const DropletSettings* settings) {
  return WriteDropletImage(path, settings, LauncherImage());
}

}  // namespace droplet
