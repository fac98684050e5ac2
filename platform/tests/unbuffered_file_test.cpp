#include "platform/unbuffered_file.h"

#include <gtest/gtest.h>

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

TEST(UnbufferedFile, RefusesMissingFilesAndDirectories) {
  tv3test::TempDir dir;
  platform::UnbufferedFile f;
  EXPECT_EQ(f.Open(dir.File("missing")), ENOENT);
  EXPECT_EQ(f.Open(dir.path()), EISDIR);
  EXPECT_TRUE(f.NotRegular());
  EXPECT_FALSE(f.IsOpen());
}
