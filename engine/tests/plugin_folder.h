// The one plug-in folder of the engine test program: the engine reads its folder once per
// process, so every suite shares it. It holds the framework's test source and destination, the
// probe and sink plug-ins, a file that only looks like a module and a module that is no
// plug-in.
#pragma once

#include <unistd.h>

#include <cstdlib>
#include <string>

#include "tv3test/support.h"

namespace enginetest {

inline const std::string& PluginFolder() {
  // Kept for the whole run and removed at its exit: the loaded modules stay mapped without it.
  static tv3test::TempDir folder;
  static const bool made = [] {
    for (const char* m : {VNT_TEST_SOURCE_MODULE, VNT_TEST_DEST_MODULE, VNT_PROBE_MODULE,
                          VNT_SINK_MODULE, VNT_PATTERN_MODULE}) {
      std::string name = std::string(m).substr(std::string(m).rfind('/') + 1);
      if (symlink(m, folder.File(name).c_str()) != 0) std::abort();
    }
    tv3test::WriteFile(folder.File("junk.so"), "not a module", 12);
    if (symlink(VNT_ENGINE_PATH, folder.File("notaplugin.so").c_str()) != 0) std::abort();
    setenv("TRANSVUE_PLUGIN_DIR", folder.path().c_str(), 1);
    setenv("TRANSVUE_CODEC_DIR", "/opt/transvue-test/codecs", 1);
    return true;
  }();
  (void)made;
  return folder.path();
}

}  // namespace enginetest
