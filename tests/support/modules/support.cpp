/*
 * Runs outside tools and captures what they print, makes media files once and shares them between
 * test processes, and hands out scratch folders, environment overrides and a virtual display that
 * destructors undo. A media request goes from the lock through a temporary name and Run to a
 * rename, so a file under its final name is complete. Scratch folders are also entered in one
 * process-wide table with the id of their maker, which the destructor and an exit handler both
 * consult under its mutex. The ffprobe and ffmpeg readers are built on Run and parse its captured
 * text.
 */
#include "tv3test/support.h"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <poll.h>
#include <signal.h>
#include <spawn.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <map>
#include <mutex>
#include <sstream>
#include <thread>

#include "tv3test/path_roots.h"

extern char** environ;

namespace tv3test {
namespace fs = std::filesystem;

std::string MediaDir() {
  const char* d = std::getenv("TV3_MEDIA_DIR");
  // A variable that is set but empty counts as unset; media paths would otherwise start at the
  // file system's root.
  std::string dir = (d && *d) ? d : "/tmp/tv3-media";
  fs::create_directories(dir);
  return dir;
}

// Reads until every copy of the pipe's write end is closed. With no string to fill it still reads,
// since a child would block on a full pipe.
static void Drain(int fd, std::string* into) {
  char buf[65536];
  while (true) {
    ssize_t n = ::read(fd, buf, sizeof buf);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) break;
    if (into) into->append(buf, static_cast<size_t>(n));
  }
}

// Starts the child with both outputs on pipes, empties the two at the same time, and waits for the
// child only after both have ended.
int Run(const std::vector<std::string>& argv, std::string* out, std::string* err) {
  if (argv.empty()) return -1;
  int outp[2] = {-1, -1}, errp[2] = {-1, -1};
  // Close-on-exec keeps these ends out of children that other threads start, which would hold a
  // pipe open and delay its end. The dup2 copies at 1 and 2 do not carry the flag and so reach the
  // child.
  if (::pipe2(outp, O_CLOEXEC) != 0 || ::pipe2(errp, O_CLOEXEC) != 0) return -1;
  posix_spawn_file_actions_t fa;
  posix_spawn_file_actions_init(&fa);
  posix_spawn_file_actions_adddup2(&fa, outp[1], 1);
  posix_spawn_file_actions_adddup2(&fa, errp[1], 2);
  // An empty standard input keeps a tool from waiting on the terminal.
  posix_spawn_file_actions_addopen(&fa, 0, "/dev/null", O_RDONLY, 0);
  std::vector<char*> args;
  for (const auto& a : argv) args.push_back(const_cast<char*>(a.c_str()));
  args.push_back(nullptr);
  pid_t pid = 0;
  int rc = posix_spawnp(&pid, argv[0].c_str(), &fa, nullptr, args.data(), environ);
  // The parent's own write ends must be closed before draining: while one is open, read never
  // reports the end and Drain would not return.
  posix_spawn_file_actions_destroy(&fa);
  ::close(outp[1]);
  ::close(errp[1]);
  if (rc != 0) {
    ::close(outp[0]);
    ::close(errp[0]);
    return -1;
  }
  std::string errbuf;
  // Reading one pipe to its end before the other could hang: a child blocked on a full error pipe
  // never closes its standard output.
  std::thread errthread([&] { Drain(errp[0], err ? err : &errbuf); });
  Drain(outp[0], out);
  errthread.join();
  ::close(outp[0]);
  ::close(errp[0]);
  int status = 0;
  while (::waitpid(pid, &status, 0) < 0 && errno == EINTR) {
  }
  // A child ended by a signal has no exit status and gives -1, like one that never started.
  return WIFEXITED(status) ? WEXITSTATUS(status) : -1;
}

namespace {
// Serialises the makers of one file across processes; a finished file appears by rename.
class FileLock {
 public:
  explicit FileLock(const std::string& path) {
    // The lock is on a file of its own because the real one does not exist until the rename.
    // Close-on-exec keeps a spawned ffmpeg from holding the lock after its maker is gone.
    fd_ = ::open((path + ".lock").c_str(), O_RDWR | O_CREAT | O_CLOEXEC, 0644);
    if (fd_ >= 0) ::flock(fd_, LOCK_EX);
  }
  ~FileLock() {
    if (fd_ >= 0) ::close(fd_);
  }

 private:
  int fd_ = -1;
};

// The name stays in the target's folder, so the rename never crosses file systems, and process id
// and counter keep makers apart. The extension is repeated at the end because ffmpeg picks the
// container by it: a.mp4 becomes a.mp4.part123_0.mp4.
std::string TempName(const std::string& path) {
  static std::atomic<int> n{0};
  std::string ext = fs::path(path).extension().string();
  return path + ".part" + std::to_string(::getpid()) + "_" + std::to_string(n++) + ext;
}
}  // namespace

namespace {
// Media are kept by name; the arguments beside them show when two tests give one name to
// different media, which would otherwise make each test's result depend on the order.
std::string JoinArgs(const std::vector<std::string>& args) {
  // A newline after each argument keeps {"a", "b"} ("a\nb\n") apart from {"ab"} ("ab\n").
  std::string joined;
  for (const std::string& a : args) joined += a + "\n";
  return joined;
}
// Written whole or not at all: a run stopped half-way (or a full disk) must not leave a short
// list that every later run reads as other arguments.
void WriteArgs(const std::string& side, const std::string& args) {
  const std::string tmp = TempName(side);
  if (WriteFile(tmp, args.data(), args.size())) {
    std::error_code ec;
    fs::rename(tmp, side, ec);
  }
  std::error_code ec;
  // After a successful rename there is nothing left here to remove; after a failure this clears
  // the partial file.
  fs::remove(tmp, ec);
}
// Callers hold the FileLock of `path`, so no other maker is writing the list meanwhile.
void CheckSameArgs(const std::string& path, const std::string& name, const std::string& args) {
  const std::string side = path + ".args";
  std::error_code ec;
  // Media with no list, or an empty one, take the present arguments as theirs without a
  // comparison.
  if (!fs::exists(side) || fs::file_size(side, ec) == 0) {
    WriteArgs(side, args);
    return;
  }
  std::vector<uint8_t> had = ReadFile(side);
  if (std::string(had.begin(), had.end()) != args)
    ADD_FAILURE() << "the test media " << name << " was made with other ffmpeg arguments:\n"
                  << std::string(had.begin(), had.end()) << "-- now asked with:\n"
                  << args;
}
}  // namespace

std::string EnsureMedia(const std::string& name, const std::vector<std::string>& ffmpeg_args) {
  std::string path = MediaDir() + "/" + name;
  const std::string args = JoinArgs(ffmpeg_args);
  // No lock is needed to trust a file that exists, as it arrives by rename; the lock here guards
  // the list of arguments.
  if (fs::exists(path)) {
    FileLock lock(path);
    CheckSameArgs(path, name, args);
    return path;
  }
  FileLock lock(path);
  // Another process may have made the file while this one waited for the lock.
  if (fs::exists(path)) {
    CheckSameArgs(path, name, args);
    return path;
  }
  std::string tmp = TempName(path);
  std::vector<std::string> argv = {"ffmpeg",    "-y",    "-hide_banner",
                                   "-loglevel", "error", "-nostdin"};
  argv.insert(argv.end(), ffmpeg_args.begin(), ffmpeg_args.end());
  // One encoder thread: the encoders' output depends on their thread count, and the media must
  // be the same on every machine, whatever its number of cores.
  argv.insert(argv.end(), {"-threads", "1"});
  // The output name comes last: ffmpeg applies options to the file that follows them, so -threads
  // reaches the encoder and not an input's decoder.
  argv.push_back(tmp);
  std::string err;
  int rc = Run(argv, nullptr, &err);
  if (rc != 0) {
    ADD_FAILURE() << "ffmpeg failed making " << name << " (" << rc << "): " << err;
    fs::remove(tmp);
    return "";
  }
  // The list goes first, so new media never appear without it. A run stopped between the two steps
  // leaves only a list, which the next maker replaces.
  WriteArgs(path + ".args", args);
  fs::rename(tmp, path);
  return path;
}

// Looks, locks and looks again as EnsureMedia does, but keeps no record of the maker: the name
// alone identifies the content, so each name must belong to one maker.
std::string EnsureFile(const std::string& name, bool (*make)(const std::string& path)) {
  std::string path = MediaDir() + "/" + name;
  if (fs::exists(path)) return path;
  FileLock lock(path);
  if (fs::exists(path)) return path;
  std::string tmp = TempName(path);
  if (!make(tmp)) {
    ADD_FAILURE() << "could not make " << name;
    fs::remove(tmp);
    return "";
  }
  fs::rename(tmp, path);
  return path;
}

// A file that cannot be opened gives an empty vector, the same as an empty file.
std::vector<uint8_t> ReadFile(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  return std::vector<uint8_t>((std::istreambuf_iterator<char>(in)),
                              std::istreambuf_iterator<char>());
}

bool WriteFile(const std::string& path, const void* data, size_t size) {
  std::ofstream out(path, std::ios::binary | std::ios::trunc);
  out.write(static_cast<const char*>(data), static_cast<std::streamsize>(size));
  return static_cast<bool>(out);
}

uint64_t BytesReadSoFar() {
  std::ifstream io("/proc/self/io");
  std::string key;
  uint64_t value = 0;
  // Each line is a name with its colon and a number, so the key compared below includes the colon.
  while (io >> key >> value)
    if (key == "rchar:") return value;
  return 0;
}

bool DropFromPageCache(const std::string& path) {
  const int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
  if (fd < 0) return false;
  // The sync must come first, because the advice drops only pages already written back. A length
  // of 0 means up to the end of the file.
  const bool dropped = ::fdatasync(fd) == 0 && ::posix_fadvise(fd, 0, 0, POSIX_FADV_DONTNEED) == 0;
  ::close(fd);
  return dropped;
}

// SHA-256 (FIPS 180-4), kept here so tests need no crypto library.
namespace {
// Good for one message: any number of Update calls, then Final once, which pads through Update and
// so changes the state.
struct Sha256Ctx {
  uint32_t h[8] = {0x6a09e667, 0xbb67ae85, 0x3c6ef372, 0xa54ff53a,
                   0x510e527f, 0x9b05688c, 0x1f83d9ab, 0x5be0cd19};
  uint64_t bits = 0;
  uint8_t block[64];
  // Bytes waiting in `block`; below 64 whenever Update returns.
  size_t used = 0;

  // n must lie between 1 and 31, as a shift by 32 is undefined; the calls here use 2 to 25.
  static uint32_t Rotr(uint32_t x, int n) { return (x >> n) | (x << (32 - n)); }
  void Compress(const uint8_t* p) {
    static const uint32_t k[64] = {
        0x428a2f98, 0x71374491, 0xb5c0fbcf, 0xe9b5dba5, 0x3956c25b, 0x59f111f1, 0x923f82a4,
        0xab1c5ed5, 0xd807aa98, 0x12835b01, 0x243185be, 0x550c7dc3, 0x72be5d74, 0x80deb1fe,
        0x9bdc06a7, 0xc19bf174, 0xe49b69c1, 0xefbe4786, 0x0fc19dc6, 0x240ca1cc, 0x2de92c6f,
        0x4a7484aa, 0x5cb0a9dc, 0x76f988da, 0x983e5152, 0xa831c66d, 0xb00327c8, 0xbf597fc7,
        0xc6e00bf3, 0xd5a79147, 0x06ca6351, 0x14292967, 0x27b70a85, 0x2e1b2138, 0x4d2c6dfc,
        0x53380d13, 0x650a7354, 0x766a0abb, 0x81c2c92e, 0x92722c85, 0xa2bfe8a1, 0xa81a664b,
        0xc24b8b70, 0xc76c51a3, 0xd192e819, 0xd6990624, 0xf40e3585, 0x106aa070, 0x19a4c116,
        0x1e376c08, 0x2748774c, 0x34b0bcb5, 0x391c0cb3, 0x4ed8aa4a, 0x5b9cca4f, 0x682e6ff3,
        0x748f82ee, 0x78a5636f, 0x84c87814, 0x8cc70208, 0x90befffa, 0xa4506ceb, 0xbef9a3f7,
        0xc67178f2};
    uint32_t w[64];
    // Words are assembled from bytes, highest first, so the result does not depend on the
    // machine's byte order.
    for (int i = 0; i < 16; ++i)
      w[i] = (uint32_t(p[4 * i]) << 24) | (uint32_t(p[4 * i + 1]) << 16) |
             (uint32_t(p[4 * i + 2]) << 8) | uint32_t(p[4 * i + 3]);
    for (int i = 16; i < 64; ++i) {
      uint32_t s0 = Rotr(w[i - 15], 7) ^ Rotr(w[i - 15], 18) ^ (w[i - 15] >> 3);
      uint32_t s1 = Rotr(w[i - 2], 17) ^ Rotr(w[i - 2], 19) ^ (w[i - 2] >> 10);
      w[i] = w[i - 16] + s0 + w[i - 7] + s1;
    }
    uint32_t a = h[0], b = h[1], c = h[2], d = h[3], e = h[4], f = h[5], g = h[6], hh = h[7];
    for (int i = 0; i < 64; ++i) {
      uint32_t t1 =
          hh + (Rotr(e, 6) ^ Rotr(e, 11) ^ Rotr(e, 25)) + ((e & f) ^ (~e & g)) + k[i] + w[i];
      uint32_t t2 = (Rotr(a, 2) ^ Rotr(a, 13) ^ Rotr(a, 22)) + ((a & b) ^ (a & c) ^ (b & c));
      // The order matters: each variable takes its neighbour's old value, and e must use d before
      // d is overwritten.
      hh = g;
      g = f;
      f = e;
      e = d + t1;
      d = c;
      c = b;
      b = a;
      a = t1 + t2;
    }
    h[0] += a;
    h[1] += b;
    h[2] += c;
    h[3] += d;
    h[4] += e;
    h[5] += f;
    h[6] += g;
    h[7] += hh;
  }
  // Gathers input into 64-byte blocks. 100 bytes into an empty context fill and compress one block
  // and leave 36 waiting; a size of 0 never touches the pointer.
  void Update(const uint8_t* p, size_t n) {
    bits += uint64_t(n) * 8;
    while (n) {
      size_t take = std::min(n, 64 - used);
      std::memcpy(block + used, p, take);
      used += take;
      p += take;
      n -= take;
      if (used == 64) {
        Compress(block);
        used = 0;
      }
    }
  }
  std::string Final() {
    // Saved before padding, because Update counts the padding bytes too.
    uint64_t total = bits;
    uint8_t pad = 0x80;
    Update(&pad, 1);
    // Zeros run until 8 bytes remain for the length. A 3-byte message gets 0x80 and 52 zeros; a
    // 60-byte one has no room left, so 3 zeros finish its block and 56 more start another.
    uint8_t zero = 0;
    while (used != 56) Update(&zero, 1);
    uint8_t len[8];
    for (int i = 0; i < 8; ++i) len[i] = uint8_t(total >> (56 - 8 * i));
    Update(len, 8);
    char hex[65];
    // Each call writes 8 digits and a null that the next overwrites; the last null lands in
    // hex[64], hence 65 bytes.
    for (int i = 0; i < 8; ++i) std::snprintf(hex + 8 * i, 9, "%08x", h[i]);
    return std::string(hex, 64);
  }
};
}  // namespace

std::string Sha256(const void* data, size_t size) {
  Sha256Ctx c;
  c.Update(static_cast<const uint8_t*>(data), size);
  return c.Final();
}

std::string Sha256File(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  Sha256Ctx c;
  std::vector<char> buf(1 << 20);
  // The final short read ends the loop only after its gcount() bytes are hashed. A file that
  // cannot be opened gives the hash of no data.
  while (in) {
    in.read(buf.data(), static_cast<std::streamsize>(buf.size()));
    c.Update(reinterpret_cast<const uint8_t*>(buf.data()), static_cast<size_t>(in.gcount()));
  }
  return c.Final();
}

bool PinToFirstCore(const cpu_set_t& all) {
  int first = 0;
  while (first < CPU_SETSIZE && !CPU_ISSET(first, &all)) ++first;
  if (first == CPU_SETSIZE) return false;
  cpu_set_t one;
  CPU_ZERO(&one);
  CPU_SET(first, &one);
  return sched_setaffinity(0, sizeof one, &one) == 0;
}

pid_t EndedProcessId() {
  const pid_t child = fork();
  // _exit skips the exit handlers copied from the parent, RemoveLiveFolders among them.
  if (child == 0) _exit(0);
  EXPECT_GT(child, 0);
  // Guarded because after a failed fork waitpid(-1) would wait for any child at all.
  if (child > 0) waitpid(child, nullptr, 0);
  return child;
}

double StreamEndByHeaders(const std::string& path, const std::string& which) {
  std::string out;
  if (Run({"ffprobe", "-v", "error", "-select_streams", which, "-show_entries",
           "packet=pts_time,duration_time", "-of", "csv=p=0", path},
          &out) != 0)
    return -1;
  // Keeps the largest end, not the last line's, since packets can come out of display order:
  // "0.12,0.04" followed by "0.04,0.04" gives 0.16. With no usable line the result stays -1.
  double end = -1;
  size_t at = 0;
  while (at < out.size()) {
    size_t nl = out.find('\n', at);
    if (nl == std::string::npos) nl = out.size();
    double pts = 0, dur = 0;
    // One number is enough: a line without a readable duration counts as 0 long, and one without a
    // time stamp is skipped.
    if (std::sscanf(out.substr(at, nl - at).c_str(), "%lf,%lf", &pts, &dur) >= 1)
      end = std::max(end, pts + dur);
    at = nl + 1;
  }
  return end;
}

std::vector<uint8_t> FfmpegFramesPackedFrom420(const std::string& path,
                                               const std::vector<std::string>& map) {
  TempDir dir;
  const std::string out = dir.File("ref.yuv");
  std::string size;
  std::vector<std::string> probe = {"ffprobe",
                                    "-v",
                                    "error",
                                    "-select_streams",
                                    "v:0",
                                    "-show_entries",
                                    "stream=width,height",
                                    "-of",
                                    "csv=p=0",
                                    path};
  if (Run(probe, &size) != 0) return {};
  int w = 0, h = 0;
  if (std::sscanf(size.c_str(), "%d,%d", &w, &h) != 2 || w <= 0 || h <= 0) return {};
  std::vector<std::string> argv = {"ffmpeg", "-v", "error", "-threads", "1", "-i", path};
  argv.insert(argv.end(), map.begin(), map.end());
  argv.insert(argv.end(), {"-pix_fmt", "yuv420p", "-f", "rawvideo", out});
  if (Run(argv) != 0) return {};
  const std::vector<uint8_t> planar = ReadFile(out);
  // Chroma sizes round up, so a width of 5 has 3 chroma samples. A 640x480 picture takes 307200 +
  // 2 * 76800 = 460800 bytes.
  const size_t cw = size_t(w + 1) / 2, ch = size_t(h + 1) / 2;
  const size_t frame = size_t(w) * size_t(h) + 2 * cw * ch;
  // Interlaced pictures take each line's chroma from its own field.
  std::string flags;
  if (Run({"ffprobe", "-v", "error", "-select_streams", "v:0", "-show_entries",
           "frame=interlaced_frame", "-of", "csv=p=0", path},
          &flags) != 0)
    return {};
  std::vector<bool> interlaced;  // a line a picture, its first field the flag
  for (size_t at = 0; at < flags.size();) {
    const size_t end = std::min(flags.find('\n', at), flags.size());
    if (flags[at] == '0' || flags[at] == '1') interlaced.push_back(flags[at] == '1');
    at = end + 1;
  }
  // There must be exactly one flag for each decoded picture; otherwise a picture could be packed
  // by another's flag, or the index below run past the end.
  if (interlaced.size() != planar.size() / frame) return {};
  std::vector<uint8_t> packed;
  packed.reserve(planar.size() / frame * size_t(w) * size_t(h) * 2);
  for (size_t f = 0, i = 0; f + frame <= planar.size(); f += frame, ++i) {
    const uint8_t* y = planar.data() + f;
    const uint8_t* u = y + size_t(w) * size_t(h);
    const uint8_t* v = u + cw * ch;
    for (size_t r = 0; r < size_t(h); ++r) {
      const size_t c = interlaced[i] ? std::min((r / 4) * 2 + r % 2, ch - 1) : r / 2;
      for (size_t x = 0; x < size_t(w); x += 2) {
        packed.push_back(y[r * size_t(w) + x]);
        packed.push_back(u[c * cw + x / 2]);
        // An odd width has no second sample in its last pair; 0 fills the place so that each group
        // keeps 4 bytes.
        packed.push_back(x + 1 < size_t(w) ? y[r * size_t(w) + x + 1] : 0);
        packed.push_back(v[c * cw + x / 2]);
      }
    }
  }
  return packed;
}

namespace {

// The folders this process made and has not removed yet, by the process that made each: one
// that ends by exit() without unwinding (a death test's child) removes its own as it goes, and
// a forked child never removes its parent's.
struct LiveFolders {
  std::mutex mutex;
  std::map<std::string, pid_t> made;
};
LiveFolders& Live() {
  static auto* live = new LiveFolders;  // outlives every static folder
  return *live;
}
// Runs at exit. Emptying the table makes the destructor of a static TempDir that goes later find
// no entry and do nothing.
void RemoveLiveFolders() {
  LiveFolders& live = Live();
  std::lock_guard<std::mutex> lock(live.mutex);
  for (const auto& [path, owner] : live.made) {
    std::error_code ec;
    if (owner == ::getpid()) fs::remove_all(path, ec);
  }
  live.made.clear();
}

}  // namespace

TempDir::TempDir(Where where) {
  // Below the build tree (named by CTest, else found from the program's place), where the test
  // command clears what a killed test leaves; the system's folder only when asked or outside
  // any tree.
  const std::string tree =
      where == Where::kBuildTree ? FindPathRoot(PathRoot::kBuild, "/proc/self/exe") : "";
  std::string base = !tree.empty() ? tree + "/tmp" : fs::temp_directory_path().string();
  fs::create_directories(base);
  std::string tmpl = base + "/tv3test.XXXXXX";
  // mkdtemp writes the chosen name over the X's, so it needs a writable, null-ended copy.
  std::vector<char> t(tmpl.begin(), tmpl.end());
  t.push_back('\0');
  // On failure path_ stays empty, which the destructor takes as nothing to remove.
  if (!::mkdtemp(t.data())) return;
  path_ = t.data();
  static std::once_flag registered;
  std::call_once(registered, [] { std::atexit(RemoveLiveFolders); });
  LiveFolders& live = Live();
  std::lock_guard<std::mutex> lock(live.mutex);
  live.made[path_] = ::getpid();
}

TempDir::~TempDir() {
  if (path_.empty()) return;
  LiveFolders& live = Live();
  std::lock_guard<std::mutex> lock(live.mutex);
  const auto it = live.made.find(path_);
  // No entry means the exit handler has already dealt with the folder; another owner means this is
  // a forked child's copy of the object.
  if (it == live.made.end() || it->second != ::getpid()) return;
  live.made.erase(it);
  std::error_code ec;
  fs::remove_all(path_, ec);
}

// dir_ is built before this body runs and removed after the destructor's body, so the variables
// never name a folder already gone. The environment belongs to the whole process: nested objects
// must end in reverse order to restore it. The had_ flags tell a variable set to "" from an unset
// one.
ScopedRegistry::ScopedRegistry() {
  if (const char* s = std::getenv("TRANSVUE_SYSTEM_DIR")) {
    had_system_ = true;
    old_system_ = s;
  }
  if (const char* s = std::getenv("XDG_CONFIG_HOME")) {
    had_xdg_ = true;
    old_xdg_ = s;
  }
  if (const char* s = std::getenv("XDG_STATE_HOME")) {
    had_state_ = true;
    old_state_ = s;
  }
  ::setenv("TRANSVUE_SYSTEM_DIR", (dir_.path() + "/system").c_str(), 1);
  ::setenv("XDG_CONFIG_HOME", (dir_.path() + "/user").c_str(), 1);
  // The program's own state (its autosave copy) stays out of the user's home too.
  ::setenv("XDG_STATE_HOME", (dir_.path() + "/state").c_str(), 1);
}

ScopedRegistry::~ScopedRegistry() {
  if (had_system_)
    ::setenv("TRANSVUE_SYSTEM_DIR", old_system_.c_str(), 1);
  else
    ::unsetenv("TRANSVUE_SYSTEM_DIR");
  if (had_xdg_)
    ::setenv("XDG_CONFIG_HOME", old_xdg_.c_str(), 1);
  else
    ::unsetenv("XDG_CONFIG_HOME");
  if (had_state_)
    ::setenv("XDG_STATE_HOME", old_state_.c_str(), 1);
  else
    ::unsetenv("XDG_STATE_HOME");
}

Xvfb::Xvfb(const std::string& screen) {
  int fds[2];
  if (::pipe(fds) != 0) return;
  // The server picks a free display itself and writes its number and a newline to descriptor 3,
  // where the write end is placed below.
  std::vector<std::string> args = {"Xvfb", "-displayfd", "3",         "-screen",
                                   "0",    screen,       "-nolisten", "tcp"};
  std::vector<char*> argv;
  for (auto& a : args) argv.push_back(a.data());
  argv.push_back(nullptr);
  posix_spawn_file_actions_t fa;
  posix_spawn_file_actions_init(&fa);
  posix_spawn_file_actions_adddup2(&fa, fds[1], 3);
  posix_spawn_file_actions_addopen(&fa, 1, "/dev/null", O_WRONLY, 0);
  posix_spawn_file_actions_addopen(&fa, 2, "/dev/null", O_WRONLY, 0);
  pid_t pid;
  int rc = posix_spawnp(&pid, "Xvfb", &fa, nullptr, argv.data(), environ);
  // The parent's write end is closed next, so a server that dies early shows as the end of the
  // pipe.
  posix_spawn_file_actions_destroy(&fa);
  ::close(fds[1]);
  if (rc != 0) {
    ::close(fds[0]);
    return;
  }
  std::string number;
  char c;
  // The 5000 ms limit applies to each byte, not to the whole number. The loop also stops at the
  // newline, which is left out, and at the end of the pipe.
  pollfd pfd{fds[0], POLLIN, 0};
  while (::poll(&pfd, 1, 5000) > 0 && ::read(fds[0], &c, 1) == 1 && c != '\n') number += c;
  ::close(fds[0]);
  // Without a number the server is stopped and reaped here, and pid_ stays -1 so that ok() is
  // false.
  if (number.empty()) {
    ::kill(pid, SIGTERM);
    ::waitpid(pid, nullptr, 0);
    return;
  }
  pid_ = pid;
  display_ = ":" + number;
}

// Waiting after the signal leaves no zombie and ensures the server has ended before the test goes
// on.
Xvfb::~Xvfb() {
  if (pid_ > 0) {
    ::kill(pid_, SIGTERM);
    ::waitpid(pid_, nullptr, 0);
  }
}

}  // namespace tv3test
