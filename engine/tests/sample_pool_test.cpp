// The engine's host samples come from a bounded pool: given-back buffers are handed out again,
// and a holder that never gives its samples back is refused before the process grows without
// limit.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/mman.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cstdio>
#include <cstring>
#include <memory>
#include <string>
#include <vector>

#include "engine_module.h"
#include "platform/module_loader.h"
#include "tv3test/support.h"
#include "vntkrnl/shared_pictures.h"
#include "vntkrnl/vntkrnl.h"

namespace {

// Resident size of this process in bytes.
size_t ResidentBytes() {
  FILE* f = std::fopen("/proc/self/statm", "r");
  if (!f) return 0;
  unsigned long pages = 0, resident = 0;
  const int n = std::fscanf(f, "%lu %lu", &pages, &resident);
  std::fclose(f);
  return n == 2 ? resident * 4096 : 0;
}

TPIStreamFormat Video(uint32_t pixel_type, int32_t width, int32_t height) {
  TPIStreamFormat f;
  f.Init(0);
  f.video.SetPixelType(pixel_type);
  f.video.width = width;
  f.video.height = height;
  return f;
}

TPIStreamFormat Audio(uint32_t channels, uint32_t bits, uint32_t count) {
  TPIStreamFormat f;
  f.Init(1);
  f.audio.sample_type = 1;
  f.audio.sample_rate = 48000;
  f.audio.channels = channels;
  f.audio.bits_per_sample = bits;
  f.audio.sample_count = count;
  return f;
}

uint8_t* Bytes(TPISample* s, size_t* size) {
  TPISampleBuffer* b = s->GetBuffer();
  if (s->stream_kind == 0) {
    *size = size_t(b->stride) * size_t(b->height);
    return b->data;
  }
  *size = b->audio_bytes;
  return b->audio_data;
}

class SamplePool : public ::testing::Test {
 protected:
  void SetUp() override {
    ASSERT_NO_FATAL_FAILURE(enginetest::LoadEngine(module_));
    allocate_ = module_->Function<VNTAllocateSampleFn>("AllocateSampleMFC");
    release_ = module_->Function<VNTReleaseSampleFn>("ReleaseSampleMFC");
    ASSERT_TRUE(allocate_ && release_);
  }
  void TearDown() override {
    for (TPISample* s : held_) release_(s);
  }
  TPISample* Take(const TPIStreamFormat& f) {
    TPISample* s = nullptr;
    if (allocate_(&s, &f) != 0) return nullptr;
    held_.push_back(s);
    return s;
  }
  void Give(TPISample* s) {
    held_.erase(std::find(held_.begin(), held_.end(), s));
    EXPECT_EQ(release_(s), 0);
  }

  std::unique_ptr<platform::LoadedModule> module_;
  VNTAllocateSampleFn allocate_ = nullptr;
  VNTReleaseSampleFn release_ = nullptr;
  std::vector<TPISample*> held_;
};

TEST_F(SamplePool, GivenBackBufferIsHandedOutAgainWithFreshAttributes) {
  const struct {
    const char* name;
    TPIStreamFormat format;
  } cases[] = {
      {"1080-line YUY2", Video(TPI_PIXEL_YUY2, 1920, 1080)},
      {"480-line BGRA", Video(TPI_PIXEL_BGRA32, 720, 480)},
      {"odd-width BGR", Video(TPI_PIXEL_BGR24, 353, 17)},
      {"8 x 32-bit sound", Audio(8, 32, 1602)},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    TPISample* first = Take(c.format);
    ASSERT_NE(first, nullptr);
    size_t size = 0;
    uint8_t* bytes = Bytes(first, &size);
    ASSERT_NE(bytes, nullptr);
    std::memset(bytes, 0x5A, size);
    first->start = 1234;
    first->GetBuffer()->field_order = 2;
    first->GetBuffer()->sample_count = 7;
    Give(first);

    TPISample* again = Take(c.format);
    ASSERT_NE(again, nullptr);
    size_t again_size = 0;
    EXPECT_EQ(Bytes(again, &again_size), bytes);
    EXPECT_EQ(again_size, size);
    // The buffer is reused, the record is not: nothing of the earlier sample's attributes.
    EXPECT_EQ(again->refs.load(), 1);
    EXPECT_EQ(again->start, 0);
    EXPECT_EQ(again->annotations.Find(u"vntMarkerName"), nullptr);
    if (c.format.kind == 0)
      EXPECT_EQ(again->GetBuffer()->field_order, 0u);
    else
      EXPECT_EQ(again->GetBuffer()->sample_count, 0u);
    Give(again);
  }
}

TEST_F(SamplePool, HolderThatNeverGivesBackIsRefusedBeforeMemoryRunsAway) {
  const TPIStreamFormat f = Video(TPI_PIXEL_YUY2, 1920, 1080);
  const size_t before = ResidentBytes();
  ASSERT_GT(before, 0u);
  size_t peak = before;
  bool refused = false;
  int taken = 0;
  // 800 MB of pictures if nothing stopped it.
  for (int i = 0; i < 200 && !refused; ++i) {
    TPISample* s = Take(f);
    if (!s) {
      refused = true;
      break;
    }
    ++taken;
    size_t size = 0;
    uint8_t* bytes = Bytes(s, &size);
    std::memset(bytes, i & 0xFF, size);  // as a producer writes every byte
    peak = std::max(peak, ResidentBytes());
  }
  EXPECT_TRUE(refused);
  EXPECT_GT(taken, 16);  // a job's queues hold this many and more
  EXPECT_LT(peak - before, size_t{600} << 20);
  // Once the holder gives its samples back, allocation works again.
  for (TPISample* s : std::vector<TPISample*>(held_)) Give(s);
  EXPECT_NE(Take(f), nullptr);
}

TEST_F(SamplePool, BoundCountsBytesNotSamples) {
  // Two of the largest pictures fill the bound; a third waits until one is given back.
  TPIStreamFormat huge = Video(TPI_PIXEL_BGRA32, 8192, 8192);  // 256 MB
  TPISample* a = Take(huge);
  ASSERT_NE(a, nullptr);
  TPISample* b = Take(huge);
  ASSERT_NE(b, nullptr);
  EXPECT_EQ(Take(huge), nullptr);
  Give(b);
  EXPECT_NE(Take(huge), nullptr);
}

}  // namespace

// Pictures made while a destination asks for shared ones lie in sections its worker processes
// can open: this user's, mode 0600, named after the process and a serial. Sound and small
// pictures stay in the engine's own memory, and a section goes when its buffer is freed.
TEST_F(SamplePool, SharedPicturesLieInSectionsOfThisUserAlone) {
  auto use = module_->Function<VNTUseSharedPicturesFn>("VNTUseSharedPictures");
  auto locate = module_->Function<VNTLocateSharedPictureFn>("VNTLocateSharedPicture");
  ASSERT_TRUE(use && locate);
  // A section a killed run left is removed once this process makes its first.
  const pid_t dead = tv3test::EndedProcessId();
  ASSERT_GT(dead, 0);
  const std::string left = "/" + SharedPictureSectionName(unsigned(geteuid()), dead, 1);
  const int fd = shm_open(left.c_str(), O_RDWR | O_CREAT, 0600);
  ASSERT_GE(fd, 0);
  close(fd);

  use(1);
  struct Case {
    const char* name;
    TPIStreamFormat format;
    bool shared;
  } cases[] = {
      {"480-line YUY2", Video(TPI_PIXEL_YUY2, 720, 480), true},
      {"1080-line YUY2", Video(TPI_PIXEL_YUY2, 1920, 1080), true},
      {"a small picture", Video(TPI_PIXEL_YUY2, 64, 48), false},
      {"a second of 8 x 32-bit sound", Audio(8, 32, 48000), false},
  };
  std::vector<std::string> names;
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    TPISample* s = Take(c.format);
    ASSERT_NE(s, nullptr);
    size_t size = 0;
    uint8_t* bytes = Bytes(s, &size);
    uint64_t serial = 0, offset = 0, section = 0;
    ASSERT_EQ(locate(bytes + 8, &serial, &offset, &section), c.shared ? 1 : 0);
    if (!c.shared) continue;
    EXPECT_EQ(offset, 8u);
    EXPECT_GE(section, size);
    const std::string name =
        "/dev/shm/" + SharedPictureSectionName(unsigned(geteuid()), getpid(), serial);
    struct stat st {};
    ASSERT_EQ(stat(name.c_str(), &st), 0) << name;
    EXPECT_EQ(st.st_uid, geteuid());
    EXPECT_EQ(st.st_mode & 07777, 0600u);
    EXPECT_EQ(uint64_t(st.st_size), section);
    EXPECT_EQ(locate(bytes + section, &serial, &offset, &section), 0) << "past its end";
    names.push_back(name);
  }
  struct stat st {};
  EXPECT_NE(stat(("/dev/shm" + left).c_str(), &st), 0) << "the dead run's section stays";

  // Turned off, the next picture of a size no buffer is kept for is the engine's own again.
  use(0);
  TPISample* own = Take(Video(TPI_PIXEL_YUY2, 720, 576));
  ASSERT_NE(own, nullptr);
  size_t size = 0;
  uint64_t serial = 0, offset = 0, section = 0;
  EXPECT_EQ(locate(Bytes(own, &size), &serial, &offset, &section), 0);
  // Buffers of another size given back fill what the pool keeps, and the shared ones make room:
  // their sections go with them.
  for (TPISample* s : std::vector<TPISample*>(held_)) Give(s);
  std::vector<TPISample*> large;
  for (int i = 0; i < 13; ++i) large.push_back(Take(Video(TPI_PIXEL_BGRA32, 1920, 1080)));
  for (TPISample* s : large) {
    ASSERT_NE(s, nullptr);
    Give(s);
  }
  for (const std::string& name : names) EXPECT_NE(stat(name.c_str(), &st), 0) << name;
}
