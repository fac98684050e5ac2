/*
 * Tests the FileWriter element by feeding it generated bytes and comparing the file on disk with
 * what was sent. ChunkSource plays the upstream element: it turns queued byte vectors into
 * BytesUnit objects, and GetNextUnit() calls on the writer pull from it until a null unit ends the
 * stream. The writer stages data in a buffer, so a write error can surface later than the pull
 * that brought the bytes. The failure tests provoke real system errors through a held lock,
 * /dev/full and a small tmpfs mount, and check them with ExpectFileError.
 */
#include "qvstream/file_writer.h"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/file.h>
#include <sys/mount.h>
#include <unistd.h>

#include <deque>
#include <filesystem>
#include <functional>
#include <vector>

#include "platform/unbuffered_write_file.h"
#include "qverror/exceptions.h"
#include "tv3test/support.h"

namespace {

class BytesUnit : public qvstream::ContinuousBufferUnit {
 public:
  explicit BytesUnit(std::vector<uint8_t> b) : bytes_(std::move(b)) {}
  // The interface wants a writable pointer from a const method, hence the const_cast. The pointer
  // refers to this unit's own vector, so it is valid only while the unit is alive.
  uint8_t* GetBuffer() const override { return const_cast<uint8_t*>(bytes_.data()); }
  uint32_t GetSize() const override { return static_cast<uint32_t>(bytes_.size()); }

 private:
  std::vector<uint8_t> bytes_;
};

// Hands out the given chunks, then ends.
class ChunkSource : public qvstream::ContinuousBufferSource {
 public:
  void Add(std::vector<uint8_t> b) { chunks_.push_back(std::move(b)); }
  // Adds nothing: the pull chain ends at this source.
  void GetSources(std::vector<qvstream::ElementPtr>&) override {}
  void Activate() override {}
  void Inactivate() override {}
  void NextUnit(boost::intrusive_ptr<qvstream::MediaUnit>& unit) override {
    // Reset first, so that an empty queue returns a null unit, which marks the end of the stream.
    // A chunk is moved out and then popped, so it is delivered once and a second run needs new
    // Add() calls.
    unit.reset();
    if (chunks_.empty()) return;
    unit = new BytesUnit(std::move(chunks_.front()));
    chunks_.pop_front();
  }

 private:
  std::deque<std::vector<uint8_t>> chunks_;
};

// Deterministic filler: the same n and seed give the same bytes. The unsigned 32-bit arithmetic
// wraps, which is well defined, and bits 16 to 23 are taken because the lowest bits of such a
// generator repeat with short periods.
std::vector<uint8_t> Pattern(size_t n, uint32_t seed) {
  std::vector<uint8_t> v(n);
  uint32_t x = seed * 2654435761u + 1;
  for (auto& b : v) {
    x = x * 1103515245u + 12345u;
    b = static_cast<uint8_t>(x >> 16);
  }
  return v;
}

// The writer is returned along with the expected bytes so that a test can still query Impl() after
// the run and decide when to inactivate it.
struct Written {
  boost::intrusive_ptr<qvstream::detail::FileWriter> writer;
  std::vector<uint8_t> expected;
};

// Writes chunks of the given sizes through a writer and pulls it to the end.
Written WriteChunks(const std::string& path, const std::vector<size_t>& sizes) {
  boost::intrusive_ptr<ChunkSource> src(new ChunkSource);
  Written run;
  uint32_t seed = 1;
  for (size_t n : sizes) {
    // Each chunk gets its own seed, so swapped or repeated chunks would show up in the comparison.
    auto c = Pattern(n, seed++);
    run.expected.insert(run.expected.end(), c.begin(), c.end());
    src->Add(std::move(c));
  }
  run.writer = boost::static_pointer_cast<qvstream::detail::FileWriter>(
      qvstream::FileWriter::CreateInstance());
  run.writer->SetFilename(path);
  run.writer->Connect(src);
  // No graph manager takes part here, so activation is done by hand, source before writer.
  src->SafeActivate();
  run.writer->SafeActivate();
  // The last call, the one that returns null, matters too: a tail still in the staging buffer is
  // written during it.
  while (run.writer->GetNextUnit()) {
  }
  return run;
}

TEST(FileWriter, WritesExactlyTheBytesReceived) {
  tv3test::TempDir dir;
  struct Case {
    const char* name;
    std::vector<size_t> sizes;
    bool forced_buffered;
    uint32_t reopens;  // appends through the buffered handle
  };
  // A reopen is expected when direct writing leaves a remainder that does not fill a sector. 4096
  // + 8192 = 12288 bytes fit exactly, so 0; 7 + 1000 + 123457 + 3 = 124467 bytes do not, so 1. In
  // the fallback case the handle is buffered already, so even an uneven total needs no reopen.
  const Case cases[] = {
      {"empty", {}, false, 0},
      {"one byte", {1}, false, 1},
      {"whole sectors", {4096, 8192}, false, 0},
      {"odd chunks", {7, 1000, 123457, 3}, false, 1},
      {"staging buffer plus a tail", {qvstream::FileWriterImpl::kBufferSize, 100}, false, 1},
      {"fallback when direct writes are refused",
       {5000, qvstream::FileWriterImpl::kBufferSize},
       true,
       0},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // The switch is static and not tied to one writer. It is set before the run and cleared after
    // each case, because the next test asserts that writes are direct.
    platform::UnbufferedWriteFile::ForceBufferedForTesting(c.forced_buffered);
    const std::string path = dir.File("sub/deeper/out.bin");
    Written run = WriteChunks(path, c.sizes);
    EXPECT_EQ(run.writer->Impl()->AppendReopens(), c.reopens);
    run.writer->SafeInactivate();
    EXPECT_EQ(tv3test::ReadFile(path), run.expected);
    platform::UnbufferedWriteFile::ForceBufferedForTesting(false);
  }
}

// One unit of 20971520 + 100 bytes separates the two write paths. The first pull fills the staging
// buffer once and writes it directly; the remaining 100 bytes wait until the second pull finds the
// source empty, and then go out through the append handle.
TEST(FileWriter, StagingBufferEdgeOneDirectWriteThenTheTail) {
  tv3test::TempDir dir;
  const std::string path = dir.File("edge.bin");
  boost::intrusive_ptr<ChunkSource> src(new ChunkSource);
  auto bytes = Pattern(20971520 + 100, 9);
  // Added as a copy, since the original bytes are hashed at the end.
  src->Add(bytes);
  auto w = boost::static_pointer_cast<qvstream::detail::FileWriter>(
      qvstream::FileWriter::CreateInstance());
  w->SetFilename(path);
  w->Connect(src);
  src->SafeActivate();
  w->SafeActivate();
  ASSERT_TRUE(w->Impl()->IsDirect()) << "direct writes are expected on the build folder";
  ASSERT_TRUE(w->GetNextUnit());
  EXPECT_EQ(w->Impl()->BufferWrites(), 1u);  // the full 20 MiB, unbuffered
  EXPECT_TRUE(w->Impl()->IsDirect());
  EXPECT_FALSE(w->GetNextUnit());
  EXPECT_EQ(w->Impl()->AppendReopens(), 1u);
  EXPECT_EQ(w->Impl()->BufferWrites(), 2u);
  w->SafeInactivate();
  EXPECT_EQ(std::filesystem::file_size(path), 20971620u);
  EXPECT_EQ(tv3test::Sha256File(path), tv3test::Sha256(bytes.data(), bytes.size()));
}

TEST(FileWriter, ActivationTruncatesAndNeedsAName) {
  tv3test::TempDir dir;
  const std::string path = dir.File("old.bin");
  ASSERT_TRUE(tv3test::WriteFile(path, "previous", 8));
  // An empty size list sends no data, so the file shrinking from 8 bytes to 0 is due to activation
  // alone.
  Written run = WriteChunks(path, {});
  run.writer->SafeInactivate();
  EXPECT_EQ(std::filesystem::file_size(path), 0u);

  auto w = qvstream::FileWriter::CreateInstance();
  try {
    w->Activate();
    FAIL();
  } catch (const std::logic_error& e) {
    EXPECT_STREQ(e.what(),
                 "[FileWriter::Activate] output filename is not set. Forgot to call "
                 "FileWriter::SetFilename()?");
  }
}

// Which exception, with the text every file exception carries.
template <class E>
void ExpectFileError(const std::function<void()>& fn, const std::string& op,
                     const std::string& file, int error) {
  try {
    fn();
    ADD_FAILURE() << "no exception";
  } catch (const E& e) {
    // The catch also accepts classes derived from E; comparing typeid insists on E itself.
    EXPECT_EQ(typeid(e), typeid(E));
    EXPECT_EQ(e.GetFileName(), file);
    // The win32 field carries the errno value. On Linux ENOSPC is 28, so a failed write to
    // /dev/full reads "[FileWriterImpl] WriteFile. filename: /dev/full. win32: 28."
    EXPECT_EQ(e.GetMessage(), "[FileWriterImpl] " + op + ". filename: " + file +
                                  ". win32: " + std::to_string(error) + ".");
    EXPECT_EQ(e.GetSourceFile(), "qvstream\\modules\\NT\\file_writer_impl");
  }
}

TEST(FileWriter, SharingViolationWhenAnotherWriterHoldsTheFile) {
  tv3test::TempDir dir;
  const std::string path = dir.File("held.bin");
  ASSERT_TRUE(tv3test::WriteFile(path, "keep", 4));
  int fd = ::open(path.c_str(), O_RDWR);
  ASSERT_GE(fd, 0);
  // A flock() lock belongs to the open file description, so it conflicts with the writer's own
  // open even though both are in one process.
  ASSERT_EQ(::flock(fd, LOCK_EX), 0);
  auto w = qvstream::FileWriter::CreateInstance();
  w->SetFilename(path);
  ExpectFileError<qverror::FileSharingViolationException>([&] { w->Activate(); }, "CreateFile()",
                                                          path, EWOULDBLOCK);
  ::close(fd);
  // The four old bytes must survive, so the writer may truncate only after it has got the lock.
  EXPECT_EQ(tv3test::ReadFile(path), (std::vector<uint8_t>{'k', 'e', 'e', 'p'}));
}

TEST(FileWriter, DiskFullOnTheDevice) {
  boost::intrusive_ptr<ChunkSource> src(new ChunkSource);
  src->Add(Pattern(100, 3));
  auto fw = qvstream::FileWriter::CreateInstance();
  fw->SetFilename("/dev/full");
  fw->Connect(src);
  src->SafeActivate();
  fw->SafeActivate();
  // The 100 bytes only reach the staging buffer here, so this pull succeeds. The device refuses
  // them on the next pull, when the end of the stream forces the write.
  ASSERT_TRUE(fw->GetNextUnit());
  ExpectFileError<qverror::DiskFullException>([&] { fw->GetNextUnit(); }, "WriteFile", "/dev/full",
                                              ENOSPC);
  fw->SafeInactivate();
}

// A small mount of our own; skipped where mounting is not allowed.
class SmallMount : public ::testing::Test {
 protected:
  void SetUp() override {
    mount_ = dir_.File("mnt");
    std::filesystem::create_directories(mount_);
    if (::mount("tmpfs", mount_.c_str(), "tmpfs", 0, "size=256k") != 0)
      GTEST_SKIP() << "no tmpfs mount can be made here";
    mounted_ = true;
  }
  // Runs even when SetUp() skipped, hence the mounted_ check. MNT_DETACH detaches the mount even
  // if something still uses it, and this happens before dir_ is destroyed.
  void TearDown() override {
    if (mounted_) ::umount2(mount_.c_str(), MNT_DETACH);
  }
  tv3test::TempDir dir_;
  std::string mount_;
  bool mounted_ = false;
};

TEST_F(SmallMount, DiskFullKeepsWhatWasWritten) {
  const std::string path = mount_ + "/full.bin";
  // A 64 KiB buffer makes the writer reach the disk early: 1 MiB gives 16 chunks of 64 KiB, of
  // which a 256 KiB file system can hold at most 4. The setting is static, so it is set again at
  // the end for the tests that follow.
  qvstream::detail::FileWriter::SetBufferSizeForTesting(64 * 1024);
  boost::intrusive_ptr<ChunkSource> src(new ChunkSource);
  std::vector<uint8_t> all = Pattern(1024 * 1024, 5);
  // The chunk size divides the total evenly, so the last range ends exactly at all.end(). A size
  // that did not would run past it.
  for (size_t off = 0; off < all.size(); off += 64 * 1024)
    src->Add(std::vector<uint8_t>(all.begin() + off, all.begin() + off + 64 * 1024));
  auto w = boost::static_pointer_cast<qvstream::detail::FileWriter>(
      qvstream::FileWriter::CreateInstance());
  w->SetFilename(path);
  w->Connect(src);
  src->SafeActivate();
  w->SafeActivate();
  ExpectFileError<qverror::DiskFullException>(
      [&] {
        while (w->GetNextUnit()) {
        }
      },
      "WriteFile", path, ENOSPC);
  w->SafeInactivate();
  qvstream::detail::FileWriter::SetBufferSizeForTesting(0);
  std::vector<uint8_t> got = tv3test::ReadFile(path);
  ASSERT_GT(got.size(), 0u);
  // Also guards the std::equal below, which reads got.size() bytes from all.
  ASSERT_LT(got.size(), all.size());
  EXPECT_TRUE(std::equal(got.begin(), got.end(), all.begin()));
}

TEST_F(SmallMount, ReadOnlyFileSystemIsAccessDenied) {
  const std::string path = mount_ + "/ro.bin";
  ASSERT_TRUE(tv3test::WriteFile(path, "old", 3));
  // The old file has to be written before this remount, since nothing on the mount can change
  // afterwards. Activation then fails with EROFS, which is reported as access denied.
  ASSERT_EQ(::mount(nullptr, mount_.c_str(), nullptr, MS_REMOUNT | MS_RDONLY, nullptr), 0);
  auto w = qvstream::FileWriter::CreateInstance();
  w->SetFilename(path);
  ExpectFileError<qverror::AccessDeniedException>([&] { w->Activate(); }, "CreateFile()", path,
                                                  EROFS);
  EXPECT_EQ(tv3test::ReadFile(path), (std::vector<uint8_t>{'o', 'l', 'd'}));
}

}  // namespace
