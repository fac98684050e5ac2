// Sample tables as the file stores them: 64-bit chunk offsets, and tables whose counts or
// sizes claim more than the file holds.
#include <gtest/gtest.h>

#include "platform/quicktime/movie.h"
#include "qt_media.h"
#include "qvqt2/exceptions.h"
#include "qvqt2/qt_demuxer.h"
#include "qvqt2/qt_demuxer_branch.h"
#include "tv3test/support.h"

namespace {

namespace qt = platform::quicktime;

uint32_t Be32(const std::vector<uint8_t>& d, size_t at) {
  return uint32_t(d[at]) << 24 | uint32_t(d[at + 1]) << 16 | uint32_t(d[at + 2]) << 8 | d[at + 3];
}
void Put32(std::vector<uint8_t>& d, size_t at, uint32_t v) {
  for (int b = 0; b < 4; ++b) d[at + size_t(b)] = uint8_t(v >> (24 - 8 * b));
}

std::vector<std::string> SampleHashes(const std::string& path) {
  qvqt2::QtDemuxerPtr demuxer = qvqt2::QtDemuxer::CreateInstance();
  demuxer->Open(path, true);
  auto branch = qvqt2::QtCompressedVideoBranch::CreateInstance(1, 0, 0, 0, -1.0);
  branch->SetDemuxer(demuxer);
  demuxer->SafeActivate();
  branch->SafeActivate();
  std::vector<std::string> hashes;
  try {
    while (auto u = branch->NextTypedUnit())
      hashes.push_back(tv3test::Sha256(u->GetBuffer(), u->GetSize()));
  } catch (...) {
    branch->SafeInactivate();
    demuxer->SafeInactivate();
    throw;
  }
  branch->SafeInactivate();
  demuxer->SafeInactivate();
  return hashes;
}

// The chunk offsets rewritten as 64-bit entries, as files past 4 GiB carry them.
TEST(SampleTableTest, SixtyFourBitChunkOffsetsReadTheSameSamples) {
  const std::string source = qttest::RawMovie();
  std::vector<uint8_t> d = tv3test::ReadFile(source);
  std::vector<size_t> chain = qttest::FindBox(d, "moov/trak/mdia/minf/stbl/stco");
  ASSERT_FALSE(chain.empty());
  size_t stco = chain.back();
  uint32_t count = Be32(d, stco + 12);
  std::vector<uint8_t> co64(16 + 8 * size_t(count), 0);
  Put32(co64, 0, uint32_t(co64.size()));
  std::memcpy(&co64[4], "co64", 4);
  Put32(co64, 12, count);
  for (uint32_t i = 0; i < count; ++i) Put32(co64, 20 + 8 * i, Be32(d, stco + 16 + 4 * i));
  uint32_t old = Be32(d, stco);
  d.erase(d.begin() + long(stco), d.begin() + long(stco + old));
  d.insert(d.begin() + long(stco), co64.begin(), co64.end());
  chain.pop_back();
  qttest::GrowBoxes(d, chain, int64_t(co64.size()) - int64_t(old));
  tv3test::TempDir dir;
  ASSERT_TRUE(tv3test::WriteFile(dir.File("co64.mov"), d.data(), d.size()));
  auto expected = SampleHashes(source);
  EXPECT_EQ(expected.size(), 10u);
  EXPECT_EQ(SampleHashes(dir.File("co64.mov")), expected);
}

// Counts and sizes that claim more than the file holds are refused before anything is sized
// for them: the open fails, or the one sample cannot be read.
TEST(SampleTableTest, ClaimsBeyondTheFileAreRefused) {
  const std::string source = qttest::RawMovie();
  const std::vector<uint8_t> original = tv3test::ReadFile(source);
  struct Case {
    const char* box;
    size_t field;  // byte offset inside the box
    uint32_t value;
    bool opens;
  } cases[] = {
      {"moov/trak/mdia/minf/stbl/stsz", 16, 0xFFFFFFFF, false},  // sample count
      {"moov/trak/mdia/minf/stbl/stsz", 12, 0x7FFFFFFF, false},  // constant size
      {"moov/trak/mdia/minf/stbl/stts", 12, 0x40000000, false},  // entry count
      {"moov/trak/mdia/minf/stbl/stsc", 12, 0x40000000, false},  // entry count
      {"moov/trak/mdia/minf/stbl/stco", 12, 0x40000000, false},  // entry count
      {"moov/trak/mdia/minf/stbl/stco", 16, 0xFFFFFF00, false},  // chunk past the end
      {"moov/trak/edts/elst", 12, 0x40000000, false},            // edit count
      {"moov/trak/mdia/minf/stbl/stsd", 12, 0x40000000, false},  // description count
  };
  tv3test::TempDir dir;
  for (const Case& c : cases) {
    SCOPED_TRACE(std::string(c.box) + " +" + std::to_string(c.field));
    std::vector<uint8_t> d = original;
    std::vector<size_t> chain = qttest::FindBox(d, c.box);
    ASSERT_FALSE(chain.empty());
    Put32(d, chain.back() + c.field, c.value);
    ASSERT_TRUE(tv3test::WriteFile(dir.File("bad.mov"), d.data(), d.size()));
    qvqt2::QtDemuxerPtr demuxer = qvqt2::QtDemuxer::CreateInstance();
    EXPECT_THROW(demuxer->Open(dir.File("bad.mov"), true), qvqt2::QTInvalidMovieException);
  }
  // The raw movie keeps one size for all samples; make it a table and let one entry claim
  // 2 GiB: the file opens, and reading that sample fails with the import's error.
  const std::string h264 = qttest::ChapterMovie();
  std::vector<uint8_t> d = tv3test::ReadFile(h264);
  std::vector<size_t> chain = qttest::FindBox(d, "moov/trak/mdia/minf/stbl/stsz");
  ASSERT_FALSE(chain.empty());
  ASSERT_EQ(Be32(d, chain.back() + 12), 0u);
  Put32(d, chain.back() + 20 + 4 * 3, 0x80000000);
  ASSERT_TRUE(tv3test::WriteFile(dir.File("size.mov"), d.data(), d.size()));
  try {
    SampleHashes(dir.File("size.mov"));
    FAIL();
  } catch (const qvqt2::QTRunTimeException& e) {
    EXPECT_EQ(e.GetNumber(), 1001);
    EXPECT_EQ(e.GetMessage(), "Can not get video sample");
  }
}

}  // namespace
