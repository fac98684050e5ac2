// Readers on the real indexers: the index points position them, the last index gives the
// duration, and an audio-only file is refused before any reader exists.
#include <gtest/gtest.h>

#include "qvmpeg/mpeg_audio.h"
#include "qvmpegrd/indexer.h"
#include "qvmpegrd/reader.h"
#include "qvmpegrd/reader_branch.h"
#include "reader_test_support.h"

namespace {

using readertest::Pulled;

struct Stream {
  qvmpeg::CID cid;
  int probe_id;
  bool video;
  bool ac3;
  bool aes3 = false;
};

struct Case {
  const char* name;
  std::vector<std::string> args;
  std::vector<Stream> streams;
};

std::vector<std::string> Av(std::vector<std::string> tail) {
  std::vector<std::string> a = {"-f", "lavfi", "-i", "testsrc=size=176x144:rate=25",
                                "-f", "lavfi", "-i", "sine=f=440:r=48000",
                                "-t", "6"};
  a.insert(a.end(), readertest::GopVideoArgs().begin(), readertest::GopVideoArgs().end());
  a.insert(a.end(), tail.begin(), tail.end());
  return a;
}

std::vector<Case> Cases() {
  return {
      {"rd_ix_ps.mpg",
       Av({"-c:a", "mp2", "-f", "vob"}),
       {{{0, 0xE0, 0}, 0x1e0, true, false}, {{0, 0xC0, 0}, 0x1c0, false, false}}},
      {"rd_ix_ps_ac3.mpg",
       Av({"-c:a", "ac3", "-f", "vob"}),
       {{{0, 0xE0, 0}, 0x1e0, true, false}, {{0, 0xBD, 0x80}, 0x80, false, true}}},
      {"rd_ix_ts.ts",
       Av({"-c:a", "mp2", "-f", "mpegts"}),
       {{{0x100, 0xE0, 0}, 0x100, true, false}, {{0x101, 0xC0, 0}, 0x101, false, false}}},
      {"rd_ix_ts_ac3.ts",
       Av({"-c:a", "ac3", "-f", "mpegts"}),
       {{{0x100, 0xE0, 0}, 0x100, true, false}, {{0x101, 0xBD, 0}, 0x101, false, true}}},
  };
}

qvstream::ElementPtr Branch(const Stream& s, const qvmpegrd::MpegReaderPtr& reader) {
  if (s.video) {
    auto b = readertest::Attach<qvmpegrd::MpegReaderVideoBranch>(reader, s.cid);
    return b;
  }
  if (s.aes3) {
    auto b = readertest::Attach<qvmpegrd::MpegReaderSmpte302mBranch>(reader, s.cid);
    return b;
  }
  if (s.ac3) {
    auto b = readertest::Attach<qvmpegrd::MpegReaderAc3Branch>(reader, s.cid);
    return b;
  }
  auto b = readertest::Attach<qvmpegrd::MpegReaderAudioBranch>(reader, s.cid);
  return b;
}

std::vector<std::vector<Pulled>> ReadAll(const std::string& path,
                                         const std::vector<Stream>& streams, int64_t in_point,
                                         int64_t* duration) {
  qvmpegrd::IndexerPtr indexer = qvmpegrd::Indexer::CreateInstanceForFile(path);
  qvmpegrd::MpegReaderPtr reader = qvmpegrd::MpegReader::CreateInstance(indexer);
  reader->SetInPoint(in_point);
  std::vector<qvstream::ElementPtr> branches;
  for (const Stream& s : streams) branches.push_back(Branch(s, reader));
  reader->SafeActivate();
  for (auto& b : branches) b->SafeActivate();
  std::vector<std::vector<Pulled>> out;
  for (auto& b : branches)
    out.push_back(readertest::PullAll(*dynamic_cast<qvstream::MediaSource*>(b.get())));
  if (duration) *duration = reader->GetDuration();
  for (auto& b : branches) b->SafeInactivate();
  reader->SafeInactivate();
  indexer->Stop();
  return out;
}

TEST(ReaderIndexed, WholeFileMatchesFfprobe) {
  for (const Case& c : Cases()) {
    SCOPED_TRACE(c.name);
    const std::string path = tv3test::EnsureMedia(c.name, c.args);
    ASSERT_FALSE(path.empty());
    auto probe = readertest::ProbePackets(path);
    int64_t duration = -1;
    auto units = ReadAll(path, c.streams, 0, &duration);
    for (size_t i = 0; i < c.streams.size(); ++i) {
      SCOPED_TRACE(c.streams[i].cid.ToString());
      const auto& p = probe[c.streams[i].probe_id];
      ASSERT_EQ(units[i].size(), p.size());
      for (size_t k = 0; k < p.size(); ++k) {
        if (p[k].pts == INT64_MIN) continue;
        ASSERT_NEAR(double(units[i][k].pts - units[i][0].pts), double((p[k].pts - p[0].pts) * 300),
                    27000.0)
            << k;
      }
    }
    // ffprobe's own duration of a program stream is an estimate; its packets tell the end.
    EXPECT_NEAR(double(duration), double(readertest::ProbeEnd(probe)), 1080000.0);
  }
}

// Positioned by an index point in the middle of the file, the video still starts at the I
// picture of the GOP before the in point's, and every stream starts at its index clock.
TEST(ReaderIndexed, InPointThroughTheIndex) {
  for (const Case& c : Cases()) {
    SCOPED_TRACE(c.name);
    const std::string path = tv3test::EnsureMedia(c.name, c.args);
    auto whole = ReadAll(path, c.streams, 0, nullptr);
    const int64_t frame = 1080000;
    const int64_t in_point = 4 * 27000000 + 6 * frame;  // frame 106: inside the GOP from 96
    auto cut = ReadAll(path, c.streams, in_point, nullptr);
    const std::vector<Pulled>& v = cut[0];
    ASSERT_FALSE(v.empty());
    EXPECT_EQ(v[0].type, 1);
    // On the index's time line: the first picture (coded order) whose frame ends after the in
    // point lies in the GOP of the last I picture before it; delivery starts at the I picture
    // before that one (open GOPs).
    size_t k = 0;
    while (k < v.size() && v[k].pts + frame <= in_point) ++k;
    ASSERT_LT(k, v.size());
    int intra = 0;
    for (size_t i = 0; i <= k; ++i) intra += v[i].type == 1;
    EXPECT_EQ(intra, 2);
    // Positioned by the index, not from the start; the pictures are the whole read's.
    EXPECT_LT(v.size(), whole[0].size() - 24);
    size_t start = 0;
    while (start < whole[0].size() && std::llabs((whole[0][start].pts - whole[0][0].pts) -
                                                 (v[0].pts - v[0].pts % frame)) > frame / 2)
      ++start;
    ASSERT_LT(start, whole[0].size());
    EXPECT_EQ(v.size(), whole[0].size() - start);
    for (size_t i = 1; i < v.size(); ++i)
      ASSERT_EQ(v[i].pts - v[0].pts, whole[0][start + i].pts - whole[0][start].pts) << i;
    // Audio is not cut: it starts at the index point, before the in point.
    ASSERT_FALSE(cut[1].empty());
    EXPECT_LE(cut[1][0].pts, in_point);
    EXPECT_LT(cut[1].size(), whole[1].size());
  }
}

// Two segments cut together, the second one's clock 60 s ahead, read whole through the real
// indexer: every unit of both comes out, on one continuous time line.
TEST(ReaderIndexed, JoinedSegmentsStayContinuous) {
  const std::vector<std::string> a = Av({"-c:a", "mp2", "-f", "mpegts"});
  std::vector<std::string> b = a;
  b.insert(b.end() - 2, {"-output_ts_offset", "60"});
  const std::string first = tv3test::EnsureMedia("rd_ix_seg1.ts", a);
  const std::string second = tv3test::EnsureMedia("rd_ix_seg2.ts", b);
  tv3test::TempDir dir;
  const std::string joined = dir.File("joined.ts");
  std::vector<uint8_t> bytes = tv3test::ReadFile(first);
  const std::vector<uint8_t> tail = tv3test::ReadFile(second);
  bytes.insert(bytes.end(), tail.begin(), tail.end());
  ASSERT_TRUE(tv3test::WriteFile(joined, bytes.data(), bytes.size()));
  auto p1 = readertest::ProbePackets(first);
  auto p2 = readertest::ProbePackets(second);
  const std::vector<Stream> streams = {{{0x100, 0xE0, 0}, 0x100, true, false},
                                       {{0x101, 0xC0, 0}, 0x101, false, false}};
  int64_t duration = -1;
  auto units = ReadAll(joined, streams, 0, &duration);
  for (size_t i = 0; i < streams.size(); ++i) {
    SCOPED_TRACE(streams[i].cid.ToString());
    const int id = streams[i].probe_id;
    EXPECT_EQ(units[i].size(), p1[id].size() + p2[id].size());
    const int64_t step = i == 0 ? 1080000 : 648000;
    for (size_t k = 1; k < units[i].size(); ++k) {
      auto t = [](const Pulled& p) { return (p.flags & 2) ? p.dts : p.pts; };
      ASSERT_GT(t(units[i][k]), t(units[i][k - 1])) << k;
      ASSERT_LE(t(units[i][k]) - t(units[i][k - 1]), 3 * step) << k;
    }
  }
  EXPECT_GT(duration, 0);
}

TEST(ReaderIndexed, AudioOnlyFileIsRefusedByTheIndexerFactory) {
  const std::string path = tv3test::EnsureMedia(
      "rd_kind.mp2",
      {"-f", "lavfi", "-i", "sine=f=440:r=48000", "-t", "0.5", "-c:a", "mp2", "-f", "mp2"});
  try {
    qvmpegrd::Indexer::CreateInstanceForFile(path);
    ADD_FAILURE() << "indexed";
  } catch (const std::logic_error& e) {
    EXPECT_STREQ(e.what(), "[Indexer::CreateInstance] Not supported yet.");
  }
}

}  // namespace
