// A worker reads the controller's pictures where they lie: the record naming one is checked
// against its section, and only this user's sections of mode 0600 and of the named size are
// mapped.
#include "qvipc/shared_pictures.h"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/mman.h>
#include <sys/stat.h>
#include <unistd.h>

#include <atomic>
#include <cstring>
#include <string>
#include <vector>

#include "peer_process.h"
#include "qvipc/outproc_channel.h"
#include "qvipc/outproc_records.h"
#include "qvipc/shared_section.h"
#include "tv3test/support.h"
#include "vntkrnl/shared_pictures.h"

using namespace qvgridenc::detail;
using namespace qvipctest;

namespace {

// A section as the engine makes one for process `pid`, removed when the test ends.
class PictureSection {
 public:
  // The section is created with 0600 and O_EXCL, so a leftover of the same name fails the test
  // instead of being reused. The constructor closes its descriptor at the end; from then on only
  // the name keeps the section, until the destructor unlinks it.
  PictureSection(uint64_t serial, size_t size, mode_t mode = 0600, pid_t pid = getpid())
      : name_("/" + SharedPictureSectionName(unsigned(geteuid()), pid, serial)) {
    const int fd = shm_open(name_.c_str(), O_RDWR | O_CREAT | O_EXCL, 0600);
    EXPECT_GE(fd, 0) << name_;
    // The umask can take bits from the mode shm_open is given but has no say over fchmod, so a
    // section meant to be 0644 really is open to others.
    EXPECT_EQ(fchmod(fd, mode), 0);
    EXPECT_EQ(ftruncate(fd, off_t(size)), 0);
    std::vector<uint8_t> bytes(size);
    // Each byte depends on its index and on the serial, cut to 8 bits, so a reader can tell a
    // wrong offset, and mostly a wrong section, from the right one. With a serial ending in 0x01,
    // byte 100 is 701 mod 256 = 189.
    for (size_t i = 0; i < size; ++i) bytes[i] = uint8_t(i * 7 + serial);
    EXPECT_EQ(write(fd, bytes.data(), size), ssize_t(size));
    close(fd);
  }
  ~PictureSection() { shm_unlink(name_.c_str()); }

 private:
  std::string name_;
};

// Starting at the process id times 2^20 keeps test programs running side by side from naming the
// same section, as long as each takes fewer than about a million serials.
uint64_t NextSerial() {
  static std::atomic<uint64_t> serial{uint64_t(getpid()) << 20};
  return ++serial;
}

}  // namespace

TEST(SharedPictureRecord, ReaderChecksTheLinesAgainstTheNamedSection) {
  // `at` is where the picture starts in its section and `section` the size the record claims. In
  // the last row, lines times stride plus the start still fits in 64 bits and below the claimed
  // size, so a bounds check alone would accept it; the limit on a picture's size has to refuse it.
  struct Case {
    const char* what;
    uint32_t payload, lines, offset, stride;
    uint64_t at, section;
    bool good;
  } cases[] = {
      {"a picture filling its section", 0, 480, 0, 1440, 0, 480 * 1440, true},
      {"a picture inside its section", 0, 480, 2, 1440, 4096, 4096 + 480 * 1440 + 10, true},
      {"a payload beside the named section", 16, 480, 0, 1440, 0, 480 * 1440, false},
      {"lines past the section's end", 0, 481, 0, 1440, 0, 480 * 1440, false},
      {"a start past the section's end", 0, 1, 0, 2, 100, 99, false},
      {"lines past the end from the start", 0, 480, 0, 1440, 64, 480 * 1440, false},
      {"no stride", 0, 480, 0, 0, 0, 480 * 1440, false},
      {"an odd stride", 0, 480, 0, 1439, 0, 480 * 1440, false},
      {"no line after the offset", 0, 4, 4, 1440, 0, 4 * 1440, false},
      {"a section larger than any picture's", 0, 0xFFFFFFFF, 0, 0xFFFFFFFE, 2, ~uint64_t(0), false},
  };
  for (const Case& c : cases) {
    SharedPictureUnitHeader h;
    h.head.kind = kSharedPictureUnit;
    h.head.header_size = sizeof h;
    h.head.payload_size = c.payload;
    h.line_count = c.lines;
    h.line_offset = c.offset;
    h.stride = c.stride;
    h.serial = 7;
    h.offset = c.at;
    h.section_size = c.section;
    // The bytes are as long as the header says, so the row with a payload is refused for having
    // one and not for being cut short.
    std::vector<uint8_t> bytes(sizeof h + c.payload, 0);
    std::memcpy(bytes.data(), &h, sizeof h);
    auto s =
        qvipc::SharedSection::CreateFreshInstance(UniqueName("shared"), bytes.data(), bytes.size());
    if (c.good) {
      const SourceUnitView v = ReadRingSourceUnit(*s);
      EXPECT_EQ(v.head.kind, kSharedPictureUnit) << c.what;
      EXPECT_EQ(v.shared.serial, 7u) << c.what;
      EXPECT_EQ(v.shared.offset, c.at) << c.what;
      EXPECT_EQ(v.shared.stride, c.stride) << c.what;
    } else {
      EXPECT_THROW(ReadRingSourceUnit(*s), std::runtime_error) << c.what;
    }
  }
}

TEST(SharedPictureMaps, MapsOnlyThisUsersSectionsOfTheNamedSize) {
  const uint64_t good = NextSerial(), open_to_all = NextSerial(), missing = NextSerial(),
                 other_run = NextSerial();
  // The third section does exist, but under the parent's process id, so its refusal below depends
  // on whose section it is.
  PictureSection a(good, 8192), b(open_to_all, 8192, 0644), c(other_run, 8192, 0600, getppid());
  qvipc::SharedPictureMaps maps(getpid());
  const auto bytes = maps.Map(good, 8192);
  ASSERT_TRUE(bytes);
  for (size_t i : {size_t(0), size_t(4095), size_t(8191)})
    EXPECT_EQ(bytes.get()[i], uint8_t(i * 7 + good));
  EXPECT_EQ(maps.Map(good, 8192).get(), bytes.get()) << "mapped once";
  struct Refused {
    const char* what;
    uint64_t serial, size;
  } refused[] = {{"another size than its own", good, 4096},
                 {"another size the first time", NextSerial(), 8192},
                 {"open to other users", open_to_all, 8192},
                 {"not there", missing, 8192},
                 {"no size", good, 0},
                 {"larger than any picture", good, kMostSharedPictureBytes + 1}};
  for (const Refused& r : refused)
    EXPECT_THROW(maps.Map(r.serial, r.size), std::runtime_error) << r.what;
  // The controller names only sections of its own process.
  EXPECT_THROW(maps.Map(other_run, 8192), std::runtime_error);
}

TEST(SharedPictureMaps, KeepsTheRecentlyUsedWithinItsBoundAndHoldersKeepTheirBytes) {
  const uint64_t s1 = NextSerial(), s2 = NextSerial(), s3 = NextSerial();
  PictureSection a(s1, 8192), b(s2, 8192), c(s3, 8192);
  // The bound holds exactly two of the three 8192-byte sections, so mapping a third must drop one.
  qvipc::SharedPictureMaps maps(getpid(), 16384);
  const auto first = maps.Map(s1, 8192);
  maps.Map(s2, 8192);
  maps.Map(s1, 8192);  // now the most recent
  maps.Map(s3, 8192);  // the second goes
  EXPECT_EQ(maps.MappedBytes(), 16384u);
  EXPECT_EQ(maps.Map(s1, 8192).get(), first.get()) << "the recent one stays mapped";
  // The picture a holder still reads stays mapped for it, whatever the bound.
  const auto held = maps.Map(s2, 8192);
  // With room for two, s3 and then s1 push s2 out of the maps, so `held` alone keeps its bytes
  // readable.
  maps.Map(s3, 8192);
  maps.Map(s1, 8192);
  EXPECT_EQ(held.get()[100], uint8_t(100 * 7 + s2));
}

// A grid run that starts removes the picture sections a killed run left, whatever encoders it
// uses; a live process's stay.
TEST(SharedPictureMaps, AStartingGridRunRemovesAKilledRunsSections) {
  const pid_t dead = tv3test::EndedProcessId();
  ASSERT_GT(dead, 0);
  const std::string left = "/" + SharedPictureSectionName(unsigned(geteuid()), dead, 1);
  // Carries the same name as `left`. Its destructor later unlinks a name that should be gone by
  // then, which does no harm as the result is ignored.
  const PictureSection killed(1, 4096, 0600, dead);
  const uint64_t live = NextSerial();
  PictureSection mine(live, 4096);
  RemoveAbandonedGridObjects();
  struct stat st {};
  // Linux shows POSIX shared memory as files under /dev/shm, so stat tells whether a name exists
  // without opening it.
  EXPECT_NE(stat(("/dev/shm" + left).c_str(), &st), 0) << "the killed run's section stays";
  EXPECT_EQ(
      stat(("/dev/shm/" + SharedPictureSectionName(unsigned(geteuid()), getpid(), live)).c_str(),
           &st),
      0)
      << "a live run's section went";
}
