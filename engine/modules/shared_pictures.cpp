#include "shared_pictures.h"

#include <fcntl.h>
#include <sys/mman.h>
#include <sys/stat.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <map>
#include <mutex>
#include <string>

#include "platform/shared_memory.h"
#include "vntkrnl/shared_pictures.h"

namespace vntkrnl::detail {

namespace {

std::atomic<bool> g_wanted{false};
// Never destroyed: the sample pool gives its buffers back here while the module unloads.
std::mutex& g_mutex = *new std::mutex;
struct Section {
  uint64_t serial;
  size_t size;
};
// By start address, under g_mutex.
std::map<const uint8_t*, Section>& Sections() {
  static auto* sections = new std::map<const uint8_t*, Section>;
  return *sections;
}
// Sections alive: while there are none, nothing need be looked up.
std::atomic<size_t> g_alive{0};
uint64_t g_next_serial = 1;  // under g_mutex
bool g_swept = false;        // under g_mutex

// What the pictures leave free in /dev/shm: the workers' own sections (rings and results, some
// 5 MB each) are made there too, and a worker that cannot make them fails its segments, where a
// picture in the engine's own memory only costs a copy.
constexpr uint64_t kRoomLeftForWorkers = uint64_t{64} << 20;

bool RoomFor(size_t size) {
  const auto room = platform::SharedMemoryRoom();
  return !room || *room >= size + kRoomLeftForWorkers;  // unknown: the reservation decides
}

}  // namespace

void SetSharedPictures(bool on) {
  g_wanted = on;
}

bool SharedPicturesWanted() {
  return g_wanted;
}

uint8_t* MakeSharedPicture(size_t size) {
  if (size == 0) return nullptr;
  uint64_t serial = 0;
  {
    std::lock_guard<std::mutex> lock(g_mutex);
    if (!g_swept) {
      g_swept = true;
      RemoveDeadRunsSharedPictures();
    }
    if (!RoomFor(size)) return nullptr;
    serial = g_next_serial++;
  }
  const std::string name = "/" + SharedPictureSectionName(unsigned(geteuid()), getpid(), serial);
  const int fd = shm_open(name.c_str(), O_RDWR | O_CREAT | O_EXCL, 0600);
  if (fd < 0) return nullptr;
  void* p = MAP_FAILED;
  // The mode is exactly 0600 whatever the umask: the workers refuse any other. The pages are
  // reserved here: on a full shared-memory folder a write into a mapping that has none kills the
  // program, where a refused reservation only means ordinary memory instead.
  if (fchmod(fd, 0600) == 0 && ftruncate(fd, off_t(size)) == 0 &&
      posix_fallocate(fd, 0, off_t(size)) == 0)
    p = mmap(nullptr, size, PROT_READ | PROT_WRITE, MAP_SHARED | MAP_POPULATE, fd, 0);
  close(fd);
  if (p == MAP_FAILED) {
    shm_unlink(name.c_str());
    return nullptr;
  }
  auto* bytes = static_cast<uint8_t*>(p);
  std::lock_guard<std::mutex> lock(g_mutex);
  Sections()[bytes] = {serial, size};
  g_alive.fetch_add(1);
  return bytes;
}

bool FreeSharedPicture(uint8_t* p) {
  if (g_alive.load() == 0) return false;
  Section s{};
  {
    std::lock_guard<std::mutex> lock(g_mutex);
    auto it = Sections().find(p);
    if (it == Sections().end()) return false;
    s = it->second;
    Sections().erase(it);
    g_alive.fetch_sub(1);
  }
  munmap(p, s.size);
  shm_unlink(("/" + SharedPictureSectionName(unsigned(geteuid()), getpid(), s.serial)).c_str());
  return true;
}

bool IsSharedPicture(const void* p) {
  if (g_alive.load() == 0) return false;
  std::lock_guard<std::mutex> lock(g_mutex);
  return Sections().count(static_cast<const uint8_t*>(p)) != 0;
}

bool LocateSharedPicture(const void* p, uint64_t* serial, uint64_t* offset, uint64_t* size) {
  if (g_alive.load() == 0) return false;
  const auto* at = static_cast<const uint8_t*>(p);
  std::lock_guard<std::mutex> lock(g_mutex);
  auto& sections = Sections();
  auto it = sections.upper_bound(at);
  if (it == sections.begin()) return false;
  --it;
  const size_t into = size_t(at - it->first);
  if (into >= it->second.size) return false;
  *serial = it->second.serial;
  *offset = into;
  *size = it->second.size;
  return true;
}

}  // namespace vntkrnl::detail
