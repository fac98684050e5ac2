#include "qvstream/file_reader.h"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <sched.h>
#include <sys/stat.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <chrono>
#include <stdexcept>
#include <thread>

#include "qverror/exceptions.h"
#include "qvstream/graph_manager.h"
#include "tv3test/support.h"

namespace {
using namespace qvstream;

std::vector<uint8_t> Pattern(size_t n) {
  std::vector<uint8_t> v(n);
  for (size_t i = 0; i < n; ++i) v[i] = static_cast<uint8_t>((i * 7) ^ (i >> 9));
  return v;
}

// Every test runs once reading directly and once on the buffered fallback.
class FileReaderTest : public ::testing::TestWithParam<bool> {
 protected:
  void SetUp() override { platform::UnbufferedFile::ForceBufferedForTesting(GetParam()); }
  void TearDown() override {
    platform::UnbufferedFile::ForceBufferedForTesting(false);
    FileReader::SetSectorSizeForTesting(0);
  }
  boost::intrusive_ptr<detail::FileReader> Open(const std::string& path) {
    boost::intrusive_ptr<detail::FileReader> r(
        static_cast<detail::FileReader*>(FileReader::CreateInstance().get()));
    r->SetFilename(path);
    r->SafeActivate();
    EXPECT_EQ(r->IsDirect(), !GetParam());
    return r;
  }
  std::string Write(const std::string& name, const std::vector<uint8_t>& data) {
    std::string path = dir_.File(name);
    EXPECT_TRUE(tv3test::WriteFile(path, data.data(), data.size()));
    // Read from the device, not copied from the page cache where writing left it.
    if (!GetParam()) {
      EXPECT_TRUE(tv3test::DropFromPageCache(path));
    }
    return path;
  }
  // Writes the file and leaves it in the page cache; false where the kernel cannot say which
  // ranges it holds there (the copy workers' tests skip).
  bool WriteCached(const std::string& path, const std::vector<uint8_t>& data) {
    EXPECT_TRUE(tv3test::WriteFile(path, data.data(), data.size()));
    platform::UnbufferedFile probe;
    EXPECT_EQ(probe.Open(path), 0);
    return !probe.IsDirect() || probe.IsCached(0, uint32_t(data.size()));
  }
  tv3test::TempDir dir_;
};

boost::intrusive_ptr<detail::StreamUnit> Pull(FileReader& r) {
  MediaUnitPtr u;
  r.GetNextUnit(u);
  return boost::intrusive_ptr<detail::StreamUnit>(dynamic_cast<detail::StreamUnit*>(u.get()));
}
std::vector<uint8_t> ReadAll(FileReader& r) {
  std::vector<uint8_t> all;
  while (auto u = Pull(r)) all.insert(all.end(), u->GetBuffer(), u->GetBuffer() + u->GetSize());
  return all;
}
// Reads on from a file cut to `cut` bytes after `delivered` were read: no byte past the cut
// comes out, and the reading ends in the "shorter" error, not a clean end.
void ExpectShrinkError(FileReader& r, const std::string& path, uint64_t delivered, off_t cut) {
  try {
    while (auto u = Pull(r)) {
      delivered += u->GetSize();
      ASSERT_LE(delivered, uint64_t(cut)) << "bytes the file no longer holds";
    }
    ADD_FAILURE() << "a shrunk file must not read as a clean end";
  } catch (const qverror::FileIOException& e) {
    EXPECT_EQ(e.GetFileName(), path);
    EXPECT_NE(e.GetMessage().find("shorter"), std::string::npos) << e.GetMessage();
  }
}
}  // namespace

INSTANTIATE_TEST_SUITE_P(Io, FileReaderTest, ::testing::Values(false, true),
                         [](const auto& info) { return info.param ? "Buffered" : "Direct"; });

TEST_P(FileReaderTest, EndOfFileIsEndOfStream) {
  struct Case {
    size_t size;
    uint32_t sector;
  };
  for (Case c : {Case{1000, 512}, Case{1000, 0}, Case{0, 0}, Case{0x40000, 0},
                 Case{3 * 0x40000 + 4097, 0}, Case{0x40000 + 1, 512}}) {
    SCOPED_TRACE(testing::Message() << "size " << c.size << " sector " << c.sector);
    FileReader::SetSectorSizeForTesting(c.sector);
    auto data = Pattern(c.size);
    auto r = Open(Write("f.bin", data));
    EXPECT_EQ(r->GetSize(), c.size);
    EXPECT_TRUE(r->QueryCapability());
    std::vector<uint8_t> got;
    size_t units = 0;
    while (auto u = Pull(*r)) {
      ++units;
      EXPECT_EQ(reinterpret_cast<uintptr_t>(u->GetBlock()) % 4096, 0u);
      EXPECT_LE(u->GetSize(), detail::FileReader::kUnitSize);
      got.insert(got.end(), u->GetBuffer(), u->GetBuffer() + u->GetSize());
    }
    EXPECT_EQ(units, (c.size + 0x3FFFF) / 0x40000);
    EXPECT_EQ(got, data);
    // No rewind: a consumer that keeps pulling keeps getting the end.
    EXPECT_FALSE(Pull(*r));
    EXPECT_FALSE(Pull(*r));
    r->SafeInactivate();
    EXPECT_EQ(r->GetDescription(), "Read data stream from\n" + dir_.File("f.bin") +
                                       "\ntotal size: " + std::to_string(c.size));
  }
}

TEST_P(FileReaderTest, SeekKeepsReadsOnSectors) {
  struct Case {
    uint32_t sector;  // 0: the file system's
    int32_t origin;
    int64_t offset;
    uint64_t position;
  };
  const size_t size = 0x40000 + 5000;
  const Case cases[] = {
      {512, 2, 700, 700},   {0, 2, 700, 700},         {512, 1, -300, size - 300},
      {0, 1, -1, size - 1}, {0, 2, 0x40000, 0x40000}, {512, 2, 0x40000 + 513, 0x40000 + 513},
  };
  auto data = Pattern(size);
  std::string path = Write("s.bin", data);
  for (const Case& c : cases) {
    SCOPED_TRACE(testing::Message()
                 << "sector " << c.sector << " seek " << c.origin << "," << c.offset);
    FileReader::SetSectorSizeForTesting(c.sector);
    auto r = Open(path);
    const uint32_t s = c.sector ? c.sector : 4096;
    EXPECT_EQ(r->Seek(c.origin, c.offset), c.position);
    auto u = Pull(*r);
    ASSERT_TRUE(u);
    EXPECT_EQ(u->GetDataOffset(), c.position % s);
    EXPECT_EQ(u->GetBuffer()[0], data[c.position]);
    EXPECT_EQ(u->GetSize(), std::min<uint64_t>(size - c.position,
                                               detail::FileReader::kUnitSize - c.position % s));
    EXPECT_TRUE(
        std::equal(u->GetBuffer(), u->GetBuffer() + u->GetSize(), data.begin() + c.position));
    // Relative seeks count from the position after the unit.
    uint64_t after = c.position + u->GetSize();
    EXPECT_EQ(r->Seek(0, -10), after - 10);
    u = Pull(*r);
    ASSERT_TRUE(u);
    EXPECT_EQ(u->GetBuffer()[0], data[after - 10]);
    r->SafeInactivate();
  }
}

TEST_P(FileReaderTest, SeekToOrPastTheEndGivesEndOfStream) {
  FileReader::SetSectorSizeForTesting(512);
  auto data = Pattern(1000);
  auto r = Open(Write("e.bin", data));
  EXPECT_EQ(r->Seek(1, 0), 1000u);
  EXPECT_FALSE(Pull(*r));
  EXPECT_FALSE(Pull(*r));
  EXPECT_EQ(r->Seek(2, 5000), 5000u);
  EXPECT_FALSE(Pull(*r));
  EXPECT_EQ(r->Seek(2, 999), 999u);
  auto u = Pull(*r);
  ASSERT_TRUE(u);
  EXPECT_EQ(u->GetSize(), 1u);
  EXPECT_EQ(u->GetBuffer()[0], data[999]);
  // A seek before the start is refused and leaves the position alone.
  try {
    r->Seek(0, -5000);
    FAIL();
  } catch (const qverror::FileIOException& e) {
    EXPECT_EQ(e.GetFileName(), dir_.File("e.bin"));
    EXPECT_NE(e.GetMessage().find("failed to seek. New location: -4000"), std::string::npos)
        << e.GetMessage();
  }
  EXPECT_EQ(r->Seek(0, 0), 1000u);
  r->SafeInactivate();
  // Activating again starts over at the beginning.
  r->SafeActivate();
  u = Pull(*r);
  ASSERT_TRUE(u);
  EXPECT_EQ(u->GetSize(), 1000u);
}

TEST_P(FileReaderTest, BadInputsAreFileErrorsWithTheirText) {
  mkdir(dir_.File("folder").c_str(), 0755);
  struct Case {
    std::string path;
    std::string message;
  };
  const Case cases[] = {
      {"", "failed to load file. FileReader::SetFilename is not called?"},
      {dir_.File("missing.ts"), "failed to load file: " + dir_.File("missing.ts") +
                                    ". Win32 error: " + std::to_string(ENOENT)},
      {dir_.File("folder"),
       "failed to load file: " + dir_.File("folder") + ". Win32 error: " + std::to_string(EISDIR)},
      {"/dev/null", "failed to load file: /dev/null. Win32 error: " + std::to_string(EINVAL)},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.path);
    FileReaderPtr r = FileReader::CreateInstance();
    if (!c.path.empty()) r->SetFilename(c.path);
    try {
      r->SafeActivate();
      FAIL() << "activation must fail";
    } catch (const qverror::FileIOException& e) {
      EXPECT_EQ(e.GetMessage(), c.message);
      EXPECT_EQ(e.GetFileName(), c.path);
      EXPECT_EQ(std::string(e.what()).rfind(c.message + ", qvstream\\modules\\file_reader.cpp(", 0),
                0u)
          << e.what();
    }
    EXPECT_FALSE(r->IsActive());
    EXPECT_FALSE(r->GetNextUnit());
  }
}

TEST_P(FileReaderTest, FileThatShrinksWhileReadIsAnError) {
  // Cut inside the second block, on its boundary, and inside the first block.
  // Blocks read ahead before the cut must not be handed out as data the file still has.
  for (off_t cut : {off_t{0x40000 + 44000}, off_t{0x40000}, off_t{1000}, off_t{500000},
                    off_t{3 * 0x40000 + 5}}) {
    SCOPED_TRACE(cut);
    // Longer than the read-ahead window, so the cut is met by a read made after it.
    auto data = Pattern(16 * 0x40000);
    std::string path = Write("t.bin", data);
    auto r = Open(path);
    uint64_t delivered = 0;
    if (cut >= 0x40000) {
      auto first = Pull(*r);
      ASSERT_TRUE(first);
      delivered += first->GetSize();
    }
    ASSERT_EQ(truncate(path.c_str(), cut), 0);
    ExpectShrinkError(*r, path, delivered, cut);
    r->SafeInactivate();
  }
}

TEST_P(FileReaderTest, MisalignedDirectReadIsAnErrorNotEndOfFile) {
  if (GetParam()) GTEST_SKIP() << "only direct reads have an alignment rule";
  // A sector size finer than the device allows makes the direct read misaligned (EINVAL).
  FileReader::SetSectorSizeForTesting(8);
  auto r = Open(Write("m.bin", Pattern(100000)));
  r->Seek(2, 8);
  try {
    Pull(*r);
    FAIL() << "a refused read must not read as end of file";
  } catch (const qverror::FileIOException& e) {
    EXPECT_EQ(e.GetMessage().rfind("failed to read file. Win32 error: " + std::to_string(EINVAL) +
                                       ", actual_request_size: ",
                                   0),
              0u)
        << e.GetMessage();
  }
  r->SafeInactivate();
}

TEST(FileReaderImpl, RequestSmallerThanASectorIsRefused) {
  tv3test::TempDir dir;
  auto data = Pattern(10000);
  ASSERT_TRUE(tv3test::WriteFile(dir.File("x"), data.data(), data.size()));
  FileReaderImpl impl;
  impl.Open(dir.File("x"));
  alignas(4096) static uint8_t buf[4096];
  uint32_t offset = 0;
  try {
    impl.Read(buf, 100, offset);
    FAIL();
  } catch (const std::invalid_argument& e) {
    EXPECT_EQ(std::string(e.what()),
              "[FileReaderImpl::Read] request size must be equal or larger than disk sector size. "
              "Requested Size: 100, Sector Size: " +
                  std::to_string(impl.GetSectorSize()));
  }
  EXPECT_EQ(impl.Read(buf, 4096, offset), 4096u);
  impl.Close();
  EXPECT_EQ(impl.Read(buf, 4096, offset), 0u);  // closed: nothing to read
}

TEST(FileReader, TextsAndGraphRole) {
  FileReaderPtr r = FileReader::CreateInstance();
  EXPECT_EQ(r->GetName(), "FileReader");
  EXPECT_EQ(r->GetDescription(), "Read data stream from the specified file.");
  r->SetFilename("/x/y.ts");
  EXPECT_EQ(r->GetDescription(), "Read data stream from\n/x/y.ts");
  std::vector<ElementPtr> sources;
  r->GetSources(sources);
  EXPECT_TRUE(sources.empty());
}

TEST_P(FileReaderTest, SeeksBetweenSequentialReadsGiveTheRightBytes) {
  const uint64_t block = detail::FileReader::kUnitSize;
  const size_t size = 12 * block + 1234;
  auto data = Pattern(size);
  std::string path = Write("r.bin", data);
  struct Case {
    int pulls;  // sequential pulls before the seek (blocks after them are being read ahead)
    int32_t origin;
    int64_t offset;
  };
  const Case cases[] = {
      {2, 0, 0},                                      // no move: the queued block is the next
      {2, 2, static_cast<int64_t>(5 * block)},        // forward past the queued blocks
      {3, 2, static_cast<int64_t>(3 * block)},        // onto a queued block, on its start
      {3, 2, 0},                                      // back to the start
      {2, 2, static_cast<int64_t>(2 * block + 100)},  // unaligned
      {4, 1, -10},
      {1, 0, -static_cast<int64_t>(block) + 1},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(testing::Message() << c.pulls << " pulls, seek " << c.origin << "," << c.offset);
    auto r = Open(path);
    uint64_t pos = 0;
    for (int i = 0; i < c.pulls; ++i) {
      auto u = Pull(*r);
      ASSERT_TRUE(u);
      ASSERT_TRUE(std::equal(u->GetBuffer(), u->GetBuffer() + u->GetSize(), data.begin() + pos));
      pos += u->GetSize();
    }
    pos = r->Seek(c.origin, c.offset);
    std::vector<uint8_t> rest;
    while (auto u = Pull(*r))
      rest.insert(rest.end(), u->GetBuffer(), u->GetBuffer() + u->GetSize());
    EXPECT_TRUE(std::equal(rest.begin(), rest.end(), data.begin() + pos) &&
                rest.size() == size - pos)
        << "read " << rest.size() << " bytes from " << pos;
    r->SafeInactivate();
  }
  // Inactivated or dropped while blocks are still queued: the next run starts clean.
  auto r = Open(path);
  ASSERT_TRUE(Pull(*r));
  r->SafeInactivate();
  r->SafeActivate();
  const auto all = ReadAll(*r);
  EXPECT_EQ(all, data);
  ASSERT_TRUE(r->Seek(2, 0) == 0 && Pull(*r));
  r.reset();
}

// Readers that end with blocks still queued, and others that follow them, on several threads:
// each reader reads its own file's bytes, whatever reader ran before it.
TEST_P(FileReaderTest, ReadersEndedWithReadsQueuedLeaveTheNextOnesRight) {
  const uint64_t block = detail::FileReader::kUnitSize;
  std::vector<std::vector<uint8_t>> data;
  std::vector<std::string> paths;
  for (int f = 0; f < 4; ++f) {
    data.push_back(Pattern(6 * block + 77 * f));
    for (auto& b : data.back()) b = static_cast<uint8_t>(b + f);
    paths.push_back(Write("f" + std::to_string(f) + ".bin", data.back()));
  }
  std::atomic<int> wrong{0};
  std::vector<std::thread> threads;
  for (int t = 0; t < 4; ++t)
    threads.emplace_back([&, t] {
      for (int round = 0; round < 12; ++round) {
        const int f = (t + round) % 4;
        auto r = Open(paths[f]);
        if (round % 2) {  // one unit, then gone with the next blocks queued
          auto u = Pull(*r);
          if (!u || !std::equal(u->GetBuffer(), u->GetBuffer() + u->GetSize(), data[f].begin()))
            ++wrong;
        } else {
          std::vector<uint8_t> all;
          while (auto u = Pull(*r))
            all.insert(all.end(), u->GetBuffer(), u->GetBuffer() + u->GetSize());
          if (all != data[f]) ++wrong;
        }
        r->SafeInactivate();
      }
    });
  for (auto& th : threads) th.join();
  EXPECT_EQ(wrong.load(), 0);
}

// A file the page cache holds but for a stretch: that stretch is read from the device, with
// a few blocks queued after it, and the rest is copied from the cache instead of every later
// block going to the device once one has.
TEST_P(FileReaderTest, ReadsAheadOnlyWhereThePageCacheLacksTheData) {
  if (GetParam()) GTEST_SKIP() << "only direct reads are queued ahead";
  const uint64_t block = detail::FileReader::kUnitSize;
  // The page cache keeps large files in folios of up to 2 MiB and drops only whole ones.
  const uint64_t gap = 2 << 20, blocks_in_gap = gap / block;
  const auto data = Pattern(4 * gap);
  const std::string path = dir_.File("partly.bin");
  ASSERT_TRUE(tv3test::WriteFile(path, data.data(), data.size()));
  {
    const int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
    ASSERT_GE(fd, 0);
    ASSERT_EQ(::fdatasync(fd), 0);
    ASSERT_EQ(::posix_fadvise(fd, off_t(gap), off_t(gap), POSIX_FADV_DONTNEED), 0);
    ::close(fd);
  }
  auto r = Open(path);
  platform::UnbufferedFile probe;
  ASSERT_EQ(probe.Open(path), 0);
  if (!probe.IsCached(0, uint32_t(block)) || probe.IsCached(gap, uint32_t(block)) ||
      !probe.IsCached(2 * gap, uint32_t(block)))
    GTEST_SKIP() << "the kernel gives no page-cache census here";
  const uint64_t before = FileReader::ReadAheadCountsForTesting().blocks;
  const auto all = ReadAll(*r);
  const uint64_t queued = FileReader::ReadAheadCountsForTesting().blocks - before;
  EXPECT_EQ(all, data);
  EXPECT_GE(queued, 1u);  // the uncached blocks behind the first of them
  EXPECT_LE(queued, blocks_in_gap - 1);
  r->SafeInactivate();
}

// A reader sets up its read-ahead queue, and the kernel context behind it, only once a block
// has to come from the device: a process holding such a context waits for the kernel when it
// ends, and a file the page cache holds never needs one.
TEST_P(FileReaderTest, SetsUpReadAheadOnlyForDataFromTheDevice) {
  if (GetParam()) GTEST_SKIP() << "only direct reads are queued ahead";
  const auto data = Pattern(8 * detail::FileReader::kUnitSize + 100);
  const std::string path = dir_.File("whole.bin");
  ASSERT_TRUE(tv3test::WriteFile(path, data.data(), data.size()));
  platform::UnbufferedFile probe;
  ASSERT_EQ(probe.Open(path), 0);
  if (!probe.IsDirect() || !probe.IsCached(0, uint32_t(data.size())))
    GTEST_SKIP() << "the kernel gives no page-cache census here";
  for (const bool cached : {true, false}) {
    SCOPED_TRACE(cached ? "in the page cache" : "on the device only");
    if (!cached) {
      ASSERT_TRUE(tv3test::DropFromPageCache(path));
    }
    const auto before = FileReader::ReadAheadCountsForTesting();
    auto r = Open(path);
    const auto all = ReadAll(*r);
    r->SafeInactivate();
    const auto after = FileReader::ReadAheadCountsForTesting();
    EXPECT_EQ(all, data);
    EXPECT_EQ(after.contexts - before.contexts, cached ? 0u : 1u);
    if (cached) {
      EXPECT_EQ(after.blocks, before.blocks);
    } else {
      EXPECT_GT(after.blocks, before.blocks);
    }
  }
}

// Blocks the page cache holds are copied ahead by workers (here from the second block of a
// stream on, whatever the pace; never on two cores or fewer). The bytes are the file's either way,
// a seek drops what was copied ahead, and a file cut behind the copies ends in the error.
TEST_P(FileReaderTest, CopiesCachedBlocksAheadOnWorkers) {
  const uint64_t block = detail::FileReader::kUnitSize;
  const auto data = Pattern(10 * block + 300);
  const std::string path = dir_.File("cached.bin");
  if (!WriteCached(path, data)) GTEST_SKIP() << "the kernel gives no page-cache census here";
  // Scans of a few blocks each, as an indexer reads, never start the workers, whatever their
  // pace.
  {
    const uint64_t workers = FileReader::ReadAheadCountsForTesting().copy_workers;
    for (int scan = 0; scan < 6; ++scan) {
      auto r = Open(path);
      r->Seek(2, static_cast<int64_t>((scan % 3) * block));
      for (int i = 0; i < 6; ++i) {
        ASSERT_TRUE(Pull(*r));
        std::this_thread::sleep_for(std::chrono::milliseconds(1));
      }
      r->SafeInactivate();
    }
    EXPECT_EQ(FileReader::ReadAheadCountsForTesting().copy_workers, workers);
  }
  FileReader::ForceCopyAheadForTesting(true);
  struct Unforce {
    ~Unforce() { FileReader::ForceCopyAheadForTesting(false); }
  } unforce;
  cpu_set_t all_cores;
  ASSERT_EQ(sched_getaffinity(0, sizeof all_cores, &all_cores), 0);
  if (CPU_COUNT(&all_cores) > 2) {
    const auto before = FileReader::ReadAheadCountsForTesting();
    auto r = Open(path);
    EXPECT_EQ(ReadAll(*r), data);
    r->SafeInactivate();
    const auto after = FileReader::ReadAheadCountsForTesting();
    EXPECT_GE(after.copy_workers - before.copy_workers, 1u);
    EXPECT_GE(after.copied_blocks - before.copied_blocks, 8u);  // all but the first two
    EXPECT_EQ(after.contexts, before.contexts);                 // nothing went to the device

    // One block, as the start and end probes read: no worker.
    r = Open(path);
    ASSERT_TRUE(Pull(*r));
    r->Seek(1, -100);
    ASSERT_TRUE(Pull(*r));
    r->SafeInactivate();
    EXPECT_EQ(FileReader::ReadAheadCountsForTesting().copy_workers, after.copy_workers);

    // Copies ahead dropped by a seek back, and by one onto the middle of a copied block.
    for (const int64_t to : {int64_t{0}, static_cast<int64_t>(7 * block + 17)}) {
      r = Open(path);
      for (int i = 0; i < 5; ++i) ASSERT_TRUE(Pull(*r));
      ASSERT_EQ(r->Seek(2, to), uint64_t(to));
      const auto rest = ReadAll(*r);
      EXPECT_TRUE(rest.size() == data.size() - to &&
                  std::equal(rest.begin(), rest.end(), data.begin() + to))
          << "from " << to;
      r->SafeInactivate();
    }

    // Cut inside the blocks copied ahead of the consumer.
    const uint64_t workers = FileReader::ReadAheadCountsForTesting().copy_workers;
    r = Open(path);
    uint64_t delivered = 0;
    for (int i = 0; i < 5; ++i) delivered += Pull(*r)->GetSize();
    EXPECT_GT(FileReader::ReadAheadCountsForTesting().copy_workers, workers);
    std::this_thread::sleep_for(std::chrono::milliseconds(20));  // let the worker run ahead
    const off_t cut = off_t(7 * block + 999);
    ASSERT_EQ(truncate(path.c_str(), cut), 0);
    ExpectShrinkError(*r, path, delivered, cut);
    r->SafeInactivate();
    ASSERT_TRUE(tv3test::WriteFile(path, data.data(), data.size()));
  }

  // On two cores every read is a plain one.
  cpu_set_t two;
  CPU_ZERO(&two);
  for (int c = 0, n = 0; c < CPU_SETSIZE && n < 2; ++c)
    if (CPU_ISSET(c, &all_cores)) {
      CPU_SET(c, &two);
      ++n;
    }
  ASSERT_EQ(sched_setaffinity(0, sizeof two, &two), 0);
  const auto before = FileReader::ReadAheadCountsForTesting();
  auto r = Open(path);
  const auto got = ReadAll(*r);
  r->SafeInactivate();
  ASSERT_EQ(sched_setaffinity(0, sizeof all_cores, &all_cores), 0);
  EXPECT_EQ(got, data);
  EXPECT_EQ(FileReader::ReadAheadCountsForTesting().copy_workers, before.copy_workers);
}

// The judge's "no" to the copy workers holds for a while, not for the rest of the file: a long
// read tries them again, later each time.
TEST_P(FileReaderTest, CopyWorkersStoppedByTheJudgeAreTriedAgainLater) {
  cpu_set_t cores;
  ASSERT_EQ(sched_getaffinity(0, sizeof cores, &cores), 0);
  if (CPU_COUNT(&cores) <= 2) GTEST_SKIP() << "no copy workers on two cores";
  const uint64_t per_start = std::min(CPU_COUNT(&cores) - 2, 3);
  const uint64_t block = detail::FileReader::kUnitSize;
  const auto data = Pattern(140 * block + 77);
  const std::string path = dir_.File("long.bin");
  if (!WriteCached(path, data)) GTEST_SKIP() << "the kernel gives no page-cache census here";
  FileReader::RejectCopyAheadForTesting(true);
  struct Unreject {
    ~Unreject() { FileReader::RejectCopyAheadForTesting(false); }
  } unreject;
  const auto before = FileReader::ReadAheadCountsForTesting();
  auto r = Open(path);
  const auto all = ReadAll(*r);
  r->SafeInactivate();
  EXPECT_EQ(all, data);
  // Started after the first blocks, stopped, started again after the first wait, stopped;
  // the doubled wait outlasts the file.
  const auto after = FileReader::ReadAheadCountsForTesting();
  EXPECT_EQ(after.copy_workers - before.copy_workers, 2 * per_start);
  EXPECT_GT(after.copied_blocks, before.copied_blocks);
}

TEST(StreamUnit, AllocationFailureSaysBadAllocation) {
  try {
    detail::StreamUnit unit(0xFFFFFFFFu);  // more than a block can hold once rounded to pages
    FAIL();
  } catch (const std::bad_alloc& e) {
    EXPECT_STREQ(e.what(), "bad allocation");
  }
}
