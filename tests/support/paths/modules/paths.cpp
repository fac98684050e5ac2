/*
 * Turns a path relative to the build, source or media folder into an absolute-lifetime C string
 * for the macros. Each request passes through Kept, which joins it to a root that Root looks up on
 * first use and then remembers. The lookup prefers environment variables, then climbs from the
 * running program to a CMake cache and reads the folder there; a root not found ends the program.
 */
#include "tv3test/paths.h"

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <mutex>
#include <set>

#include "tv3test/path_roots.h"

namespace tv3test {
namespace fs = std::filesystem;

namespace {

const char* VariableOf(PathRoot root) {
  switch (root) {
    case PathRoot::kBuild:
      return "TV3_BUILD_DIR";
    case PathRoot::kSource:
      return "TV3_SOURCE_DIR";
    case PathRoot::kMedia:
      return "TV3_MEDIA_DIR";
  }
  return "";
}

std::string Variable(const char* name) {
  const char* v = std::getenv(name);
  return v ? v : "";
}

// The value of `key` in a CMakeCache.txt ("KEY:TYPE=VALUE" lines), or "".
std::string CacheEntry(const fs::path& cache, const std::string& key) {
  std::ifstream in(cache);
  std::string line;
  // The colon must follow the key directly, so TV3_MEDIA_DIR_X:PATH=/m does not answer for
  // TV3_MEDIA_DIR. The value starts after the first '=' and may contain others.
  while (std::getline(in, line)) {
    if (line.size() > key.size() && line.compare(0, key.size(), key) == 0 &&
        line[key.size()] == ':') {
      size_t eq = line.find('=', key.size());
      if (eq != std::string::npos) return line.substr(eq + 1);
    }
  }
  return "";
}

std::string BuildTreeOf(const std::string& program) {
  std::error_code ec;
  // Resolves links, so /proc/self/exe becomes the program's real place and the climb starts in its
  // folder.
  fs::path p = fs::weakly_canonical(program, ec);
  if (ec || p.empty()) return "";
  for (p = p.parent_path(); !p.empty(); p = p.parent_path()) {
    if (fs::is_regular_file(p / "CMakeCache.txt", ec)) return p.string();
    // The root is its own parent, so the loop would never end without this.
    if (p == p.root_path()) break;
  }
  return "";
}

}  // namespace

// A folder's own variable wins even when no build tree can be found. For kBuild an empty result is
// passed on for the caller to handle.
std::string FindPathRoot(PathRoot root, const std::string& program) {
  if (std::string v = Variable(VariableOf(root)); !v.empty()) return v;
  std::string build = Variable("TV3_BUILD_DIR");
  if (build.empty()) build = BuildTreeOf(program);
  if (build.empty() || root == PathRoot::kBuild) return build;
  return CacheEntry(fs::path(build) / "CMakeCache.txt",
                    root == PathRoot::kSource ? "CMAKE_HOME_DIRECTORY" : "TV3_MEDIA_DIR");
}

std::string PathRootOrDie(PathRoot root, const std::string& program) {
  std::string found = FindPathRoot(root, program);
  if (found.empty()) {
    std::fprintf(stderr,
                 "%s is not set and %s is not in a build tree (no CMakeCache.txt above it, or "
                 "no entry for the folder in it); run it through ctest or set %s\n",
                 VariableOf(root), program.c_str(), VariableOf(root));
    std::abort();
  }
  return found;
}

std::string JoinPath(const std::string& root, const char* relative) {
  if (!relative || !*relative || std::strcmp(relative, ".") == 0) return root;
  return root + "/" + relative;
}

namespace {

// Each folder is looked for once, and only when a path below it is asked for.
const std::string& Root(PathRoot root) {
  // Each root has its own static, so a missing folder stops only programs that ask for it.
  // Changing a variable after the first request has no effect.
  switch (root) {
    case PathRoot::kBuild: {
      static const std::string build = PathRootOrDie(PathRoot::kBuild, "/proc/self/exe");
      return build;
    }
    case PathRoot::kSource: {
      static const std::string source = PathRootOrDie(PathRoot::kSource, "/proc/self/exe");
      return source;
    }
    case PathRoot::kMedia:
      break;
  }
  static const std::string media = PathRootOrDie(PathRoot::kMedia, "/proc/self/exe");
  return media;
}

// Each path is made once and kept, so callers may hold its text like a literal's.
const char* Kept(PathRoot root, const char* relative) {
  static std::mutex mutex;
  static std::set<std::string> kept;
  std::string path = JoinPath(Root(root), relative);
  std::lock_guard<std::mutex> lock(mutex);
  // Set nodes do not move and none is erased, so earlier pointers stay valid as paths are added; a
  // repeated path returns the pointer already held.
  return kept.insert(std::move(path)).first->c_str();
}

}  // namespace
}  // namespace tv3test

extern "C" const char* tv3_build_path(const char* relative) {
  return tv3test::Kept(tv3test::PathRoot::kBuild, relative);
}

extern "C" const char* tv3_source_path(const char* relative) {
  return tv3test::Kept(tv3test::PathRoot::kSource, relative);
}

extern "C" const char* tv3_media_path(const char* relative) {
  return tv3test::Kept(tv3test::PathRoot::kMedia, relative);
}
