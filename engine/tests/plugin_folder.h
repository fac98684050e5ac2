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
  static tv3test::TempDir* folder = [] {
    auto* dir = new tv3test::TempDir;  // kept for the whole run: the modules stay mapped
    for (const char* m : {VNT_TEST_SOURCE_MODULE, VNT_TEST_DEST_MODULE, VNT_PROBE_MODULE,
                          VNT_SINK_MODULE, VNT_PATTERN_MODULE}) {
      std::string name = std::string(m).substr(std::string(m).rfind('/') + 1);
      if (symlink(m, dir->File(name).c_str()) != 0) std::abort();
    }
    tv3test::WriteFile(dir->File("junk.so"), "not a module", 12);
    if (symlink(VNT_ENGINE_PATH, dir->File("notaplugin.so").c_str()) != 0) std::abort();
    setenv("TRANSVUE_PLUGIN_DIR", dir->path().c_str(), 1);
    setenv("TRANSVUE_CODEC_DIR", "/opt/transvue-test/codecs", 1);
    return dir;
  }();
  return folder->path();
}

}  // namespace enginetest
