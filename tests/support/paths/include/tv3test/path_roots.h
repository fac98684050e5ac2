// How tv3test/paths.h finds its folders, apart from the program's own location and environment.
#pragma once

#include <string>

namespace tv3test {

enum class PathRoot { kBuild, kSource, kMedia };

// The folder: its variable (TV3_BUILD_DIR, TV3_SOURCE_DIR, TV3_MEDIA_DIR, as CTest sets them)
// when set, else taken from the build tree. That tree is TV3_BUILD_DIR, else the nearest folder
// above `program` with a CMakeCache.txt; the source and media folders are what its cache says.
// Empty when there is no answer.
std::string FindPathRoot(PathRoot root, const std::string& program);

// Same, but a missing folder ends the program with a message that says how to name it.
std::string PathRootOrDie(PathRoot root, const std::string& program);

// root/relative; "" and "." name root itself.
std::string JoinPath(const std::string& root, const char* relative);

}  // namespace tv3test
