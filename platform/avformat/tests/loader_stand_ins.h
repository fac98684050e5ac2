// What the loaders' tests share: the process's mapped files, and whether a library is taken
// for installed with stand-ins of it in the loader's path.
#pragma once

#include <gtest/gtest.h>
#include <stdlib.h>

#include <filesystem>
#include <fstream>
#include <functional>
#include <string>

#include "tv3test/support.h"

namespace loadertest {

// The file of a mapped library whose name holds `name`, from the process's map; empty when
// none is mapped.
inline std::string MappedFile(const std::string& name) {
  std::ifstream maps("/proc/self/maps");
  std::string line;
  while (std::getline(maps, line)) {
    const size_t at = line.find('/');
    if (at != std::string::npos && line.find(name, at) != std::string::npos) return line.substr(at);
  }
  return {};
}

// `installed` asked with each stand-in of the library `soname` (the real file beside the
// loaded libavutil, another library, cut copies, none) in LD_LIBRARY_PATH, behind a folder
// without it; the library is still not mapped after each answer.
inline void ExpectStandInsAnswer(const std::string& soname,
                                 const std::function<bool()>& installed) {
  const std::string avutil = MappedFile("libavutil.so.");
  ASSERT_FALSE(avutil.empty());
  const std::filesystem::path real = std::filesystem::path(avutil).parent_path() / soname;
  ASSERT_TRUE(std::filesystem::exists(real));
  const std::string stem = soname.substr(0, soname.find('.'));
  tv3test::TempDir dir;
  const std::filesystem::path other = dir.File("other");
  std::filesystem::create_directories(other);
  struct Stand {
    const char* what;
    std::filesystem::path stand_in;  // copied under the library's name into LD_LIBRARY_PATH
    uintmax_t length;                // of it, 0 for all
    bool installed;
  } stands[] = {
      {"the library itself", real, 0, true},
      {"another library without its entry points", avutil, 0, false},
      {"a cut copy", real, 4096, false},
      {"an empty file", real, 1, false},
      {"nothing in the path: the one beside libavutil", {}, 0, true},
  };
  for (const Stand& c : stands) {
    SCOPED_TRACE(c.what);
    const std::filesystem::path libs = dir.File(std::string("libs-") + std::to_string(&c - stands));
    std::filesystem::create_directories(libs);
    if (!c.stand_in.empty()) {
      std::filesystem::copy_file(c.stand_in, libs / soname);
      if (c.length) std::filesystem::resize_file(libs / soname, c.length);
    }
    // A folder without it comes first: the first that has it is the one taken.
    setenv("LD_LIBRARY_PATH", (other.string() + "::" + libs.string()).c_str(), 1);
    EXPECT_EQ(installed(), c.installed);
    unsetenv("LD_LIBRARY_PATH");
    EXPECT_EQ(MappedFile(stem), "") << "loaded to learn whether it is there";
  }
}

}  // namespace loadertest
