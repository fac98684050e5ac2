// Helpers shared by the test programs: running tools (ffmpeg, ffprobe) without a shell,
// media made once per build into the build folder, scratch folders, and a private registry.
#pragma once

#include <sched.h>
#include <sys/types.h>

#include <cstdint>
#include <string>
#include <vector>

namespace tv3test {

// Folder for generated media (TV3_MEDIA_DIR, set by CTest), created when missing.
std::string MediaDir();

// Runs argv[0] (looked up in PATH) with the arguments; returns its exit status, or -1 when it
// could not be started. Standard output is captured into out when given; standard error is
// captured into err when given, else discarded.
int Run(const std::vector<std::string>& argv, std::string* out = nullptr,
        std::string* err = nullptr);

// Returns MediaDir()/name, first making it with `ffmpeg -y -hide_banner -loglevel error
// <args...> <path>` when it does not exist yet. Safe when several test programs ask at once.
// Fails the calling test (and returns "") when ffmpeg fails.
std::string EnsureMedia(const std::string& name, const std::vector<std::string>& ffmpeg_args);

// Same, with any maker: `make(path)` must write the file at path and return true.
std::string EnsureFile(const std::string& name, bool (*make)(const std::string& path));

// Whole-file helpers.
std::vector<uint8_t> ReadFile(const std::string& path);
bool WriteFile(const std::string& path, const void* data, size_t size);
// Bytes this process has read so far (the kernel's count of every read, from the page cache
// or the device); reading the count itself adds about a hundred.
uint64_t BytesReadSoFar();
// The id of a process that has ended (a child of this one, already reaped): what a killed
// run's leftovers are named after.
pid_t EndedProcessId();
// Keeps this thread (and the threads it starts from then on) to the first core of `all`;
// false where the system refuses.
bool PinToFirstCore(const cpu_set_t& all);
// Writes the file's data to the disk and drops it from the page cache, so that reads of it
// go to the device; false where the system would not.
bool DropFromPageCache(const std::string& path);
std::string Sha256(const void* data, size_t size);
std::string Sha256File(const std::string& path);

// ffmpeg's decode of every picture of `path` (with `map`, ffmpeg's stream choice) as 4:2:0,
// packed into 4:2:2 YUYV the way the H.264 decoder library packs it: each chroma line serves
// the two picture lines beside it, of its own field in the pictures ffprobe calls interlaced.
// Empty when ffmpeg fails.
std::vector<uint8_t> FfmpegFramesPackedFrom420(const std::string& path,
                                               const std::vector<std::string>& map);

// Where the last packet of stream `which` (ffprobe's stream choice, "a:0") ends on the file's
// timeline, in seconds, as its headers time it: time stamp plus duration. -1 when ffprobe fails.
double StreamEndByHeaders(const std::string& path, const std::string& which);

// A fresh folder, removed with its contents when the object goes: under the build tree's tmp/,
// or, for what must lie outside the tree (an installed copy), in the system's folder.
class TempDir {
 public:
  enum class Where { kBuildTree, kSystem };
  explicit TempDir(Where where = Where::kBuildTree);
  ~TempDir();
  TempDir(const TempDir&) = delete;
  TempDir& operator=(const TempDir&) = delete;
  const std::string& path() const { return path_; }
  std::string File(const std::string& name) const { return path_ + "/" + name; }

 private:
  std::string path_;
};

// Points the registry store at a scratch folder for the lifetime of the object, so tests
// never read or change the user's real settings (nor the program's state in the home).
class ScopedRegistry {
 public:
  ScopedRegistry();
  ~ScopedRegistry();

 private:
  TempDir dir_;
  std::string old_system_, old_xdg_, old_state_;
  bool had_system_ = false, had_xdg_ = false, had_state_ = false;
};

// A virtual X server (Xvfb) for one test: it picks a free display and reports its number;
// `ok()` is false when it cannot be started, and the test then skips.
class Xvfb {
 public:
  explicit Xvfb(const std::string& screen = "640x480x24");
  ~Xvfb();
  Xvfb(const Xvfb&) = delete;
  Xvfb& operator=(const Xvfb&) = delete;
  bool ok() const { return pid_ > 0; }
  const std::string& display() const { return display_; }

 private:
  int pid_ = -1;
  std::string display_;
};

}  // namespace tv3test
