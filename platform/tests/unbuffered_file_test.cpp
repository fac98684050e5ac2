#include "platform/unbuffered_file.h"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <numeric>

#include "tv3test/support.h"

namespace {
struct Aligned {
  explicit Aligned(size_t n) { EXPECT_EQ(posix_memalign(&p, 4096, n), 0); }
  ~Aligned() { free(p); }
  void* p = nullptr;
};
}  // namespace

class UnbufferedFileModes : public ::testing::TestWithParam<bool> {
 protected:
  void SetUp() override { platform::UnbufferedFile::ForceBufferedForTesting(GetParam()); }
  void TearDown() override { platform::UnbufferedFile::ForceBufferedForTesting(false); }
};

TEST_P(UnbufferedFileModes, ReadsWholeSectorsAndShortTail) {
  tv3test::TempDir dir;
  std::vector<uint8_t> data(10000);
  std::iota(data.begin(), data.end(), 0);
  ASSERT_TRUE(tv3test::WriteFile(dir.File("f"), data.data(), data.size()));
  platform::UnbufferedFile f;
  ASSERT_EQ(f.Open(dir.File("f")), 0);
  if (GetParam()) {
    EXPECT_FALSE(f.IsDirect());
  }
  Aligned buf(16384);
  EXPECT_EQ(f.ReadAt(buf.p, 16384, 0), 10000);
  EXPECT_EQ(std::memcmp(buf.p, data.data(), data.size()), 0);
  EXPECT_EQ(f.ReadAt(buf.p, 4096, 8192), 10000 - 8192);
  EXPECT_EQ(f.ReadAt(buf.p, 4096, 16384), 0);
  EXPECT_EQ(f.Size(), 10000);
}

INSTANTIATE_TEST_SUITE_P(DirectAndBuffered, UnbufferedFileModes, ::testing::Bool());

// Whether direct reads work is asked of the device once a file, not at every open: each asks
// the disk, and a graph opens its file again at every activation.
TEST(UnbufferedFile, DirectReadsAreProbedOnceAFile) {
  tv3test::TempDir dir;
  std::vector<uint8_t> data(20000, 7);
  for (const char* name : {"a", "b"})
    ASSERT_TRUE(tv3test::WriteFile(dir.File(name), data.data(), data.size()));
  platform::UnbufferedFile first;
  ASSERT_EQ(first.Open(dir.File("a")), 0);
  if (!first.IsDirect()) GTEST_SKIP() << "the file system here refuses direct reads";
  for (const char* name : {"a", "b"}) {
    SCOPED_TRACE(name);
    std::vector<uint64_t> read;
    for (int i = 0; i < 3; ++i) {
      platform::UnbufferedFile f;
      const uint64_t before = tv3test::BytesReadSoFar();
      ASSERT_EQ(f.Open(dir.File(name)), 0);
      read.push_back(tv3test::BytesReadSoFar() - before);
      EXPECT_TRUE(f.IsDirect());
      Aligned buf(20480);
      EXPECT_EQ(f.ReadAt(buf.p, 20480, 0), 20000);
      EXPECT_EQ(std::memcmp(buf.p, data.data(), data.size()), 0);
    }
    // "a" was probed by the first open above; "b" is another file, probed at its first open.
    EXPECT_EQ(read[0] >= 4096, std::string(name) == "b") << read[0];
    EXPECT_LT(read[1], 4096u);
    EXPECT_LT(read[2], 4096u);
  }
}

// A range the page cache holds is copied from there, one it does not is read from the device,
// and both give the file's bytes; the census counts only the pages the file has.
TEST(UnbufferedFile, RangesInThePageCacheAreCopiedFromThere) {
  tv3test::TempDir dir;
  std::vector<uint8_t> data(300000);
  for (size_t i = 0; i < data.size(); ++i) data[i] = static_cast<uint8_t>(i * 13 + (i >> 8));
  const std::string path = dir.File("f");
  ASSERT_TRUE(tv3test::WriteFile(path, data.data(), data.size()));
  platform::UnbufferedFile f;
  ASSERT_EQ(f.Open(path), 0);
  if (!f.IsDirect()) GTEST_SKIP() << "the file system here refuses direct reads";
  Aligned buf(1 << 19);
  const auto check = [&](uint64_t offset, uint32_t n) {
    const int64_t want = std::min<int64_t>(n, int64_t(data.size()) - int64_t(offset));
    ASSERT_EQ(f.ReadAt(buf.p, n, offset), want);
    EXPECT_EQ(std::memcmp(buf.p, data.data() + offset, size_t(want)), 0);
  };
  // Just written: cached, up to and past the end of the file.
  if (!f.IsCached(0, 4096)) GTEST_SKIP() << "this kernel does not tell what its cache holds";
  EXPECT_TRUE(f.IsCached(0, 1 << 19));
  check(0, 1 << 19);
  check(4096 * 70, 65536);
  ASSERT_TRUE(tv3test::DropFromPageCache(path));
  EXPECT_FALSE(f.IsCached(0, 1 << 19));
  EXPECT_FALSE(f.IsCached(4096 * 70, 4096));
  check(0, 1 << 19);  // direct: the cache stays as it was
  EXPECT_FALSE(f.IsCached(4096, 4096));
  check(4096 * 70, 65536);
  EXPECT_FALSE(f.IsCached(0, 0));
  EXPECT_FALSE(f.IsCached(data.size(), 4096));

  // A range with a few pages missing still counts as cached (the read brings them in); one
  // with more missing than one in eight does not.
  const auto cache_pages = [&](int count) {
    const int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
    ASSERT_GE(fd, 0);
    ::posix_fadvise(fd, 0, 0, POSIX_FADV_RANDOM);  // exactly the pages read, no read-ahead
    char page[4096];
    for (int i = 0; i < count; ++i) ASSERT_EQ(::pread(fd, page, 4096, off_t(i) * 4096), 4096);
    ::close(fd);
  };
  for (const auto& [pages, cached] :
       {std::pair{63, true}, std::pair{57, true}, std::pair{55, false}, std::pair{1, false}}) {
    SCOPED_TRACE(pages);
    ASSERT_TRUE(tv3test::DropFromPageCache(path));
    cache_pages(pages);
    EXPECT_EQ(f.IsCached(0, 64 * 4096), cached);
    EXPECT_TRUE(f.IsCached(0, 4096));
    check(0, 64 * 4096);
  }
}

TEST(UnbufferedFile, RefusesMissingFilesAndDirectories) {
  tv3test::TempDir dir;
  platform::UnbufferedFile f;
  EXPECT_EQ(f.Open(dir.File("missing")), ENOENT);
  EXPECT_EQ(f.Open(dir.path()), EISDIR);
  EXPECT_TRUE(f.NotRegular());
  EXPECT_FALSE(f.IsOpen());
}
