// In and out points on ffmpeg-made program streams: the video branch starts where decoding
// of the in point's picture can begin (a closed GOP's I picture, else the I picture of the
// GOP before), and the reader cuts every stream after the out point.
#include <gtest/gtest.h>

#include "qvmpegrd/reader.h"
#include "qvmpegrd/reader_branch.h"
#include "reader_test_support.h"

namespace {

using readertest::MakeIndexer;
using readertest::Pulled;

constexpr int64_t kFrame = 1080000;  // 25 frames/s

std::string GopMedia(bool closed) {
  std::vector<std::string> args = {"-f", "lavfi", "-i", "testsrc=size=176x144:rate=25", "-t", "4"};
  args.insert(args.end(), readertest::GopVideoArgs().begin(), readertest::GopVideoArgs().end());
  if (closed) args.insert(args.end(), {"-flags", "+cgop"});
  args.insert(args.end(), {"-f", "vob"});
  return tv3test::EnsureMedia(closed ? "rd_gop_closed.mpg" : "rd_gop_open.mpg", args);
}

std::vector<Pulled> ReadVideo(const std::string& path, int64_t in_point, bool adjust,
                              size_t limit = 200000) {
  qvmpegrd::MpegReaderPtr reader = qvmpegrd::MpegReader::CreateInstance(MakeIndexer(path));
  reader->SetUseTSAdjuster(adjust);
  reader->SetInPoint(in_point);
  auto branch =
      readertest::Attach<qvmpegrd::MpegReaderVideoBranch>(reader, qvmpeg::CID(0, 0xE0, 0));
  reader->SafeActivate();
  branch->SafeActivate();
  std::vector<Pulled> v = readertest::PullAll(*branch, limit);
  branch->SafeInactivate();
  reader->SafeInactivate();
  return v;
}

struct InPointCase {
  bool closed;
  int64_t in_frame;     // display index of the in point
  int64_t first_frame;  // display index of the I picture delivery must start with, -1: any
};

// Where delivery must start in a whole read: the first picture (coded order) whose frame ends
// after the in point lies in the GOP of the last I picture before it; a closed GOP starts
// there, an open one at the I picture before that.
size_t ExpectedStart(const std::vector<Pulled>& all, int64_t in_point, bool closed) {
  if (in_point <= 0) return 0;
  size_t k = 0;
  while (k < all.size() && all[k].pts + kFrame <= in_point) ++k;
  std::vector<size_t> intra;
  for (size_t i = 0; i <= k && i < all.size(); ++i)
    if (all[i].type == 1) intra.push_back(i);
  if (intra.empty()) return 0;
  if (closed) return intra.back();
  return intra.size() >= 2 ? intra[intra.size() - 2] : 0;
}

TEST(ReaderInPoint, VideoStartsWhereDecodingCan) {
  const InPointCase cases[] = {
      {false, 30, 12},                 // open GOP: the I picture of the GOP before
      {true, 30, -1},                  // closed GOP: its own I picture
      {true, 50, -1},  {false, 5, 0},  // in the first GOP: from the start
      {false, 0, 0},                   // no in point
  };
  for (bool adjust : {false, true}) {
    for (const InPointCase& c : cases) {
      SCOPED_TRACE(std::string(c.closed ? "closed" : "open") + " in frame " +
                   std::to_string(c.in_frame) + (adjust ? " adjusted" : ""));
      const std::string path = GopMedia(c.closed);
      ASSERT_FALSE(path.empty());
      std::vector<Pulled> all = ReadVideo(path, 0, adjust);
      ASSERT_GT(all.size(), 90u);
      std::vector<Pulled> cut = ReadVideo(path, c.in_frame * kFrame, adjust);
      ASSERT_FALSE(cut.empty());
      const size_t start = ExpectedStart(all, c.in_frame * kFrame, c.closed);
      EXPECT_EQ(all[start].type, 1);
      if (c.first_frame >= 0) {
        EXPECT_EQ(all[start].pts, c.first_frame * kFrame);
      }
      if (c.closed && c.in_frame > 0) {
        EXPECT_GT(all[start].pts, (c.in_frame - 12) * kFrame);
      }
      // The first unit of every positioning sits at the index clock (0 here): the times are
      // those of the whole read shifted to the new first picture.
      EXPECT_EQ(cut[0].type, 1);
      ASSERT_EQ(cut.size(), all.size() - start);
      for (size_t i = 0; i < cut.size(); ++i)
        ASSERT_EQ(cut[i].pts - cut[0].pts, all[start + i].pts - all[start].pts) << i;
    }
  }
}

TEST(ReaderInPoint, PastTheEndKeepsTheHistoryThenEnds) {
  const std::string path = GopMedia(false);
  std::vector<Pulled> cut = ReadVideo(path, 1000 * kFrame, false);
  // The last two GOPs from the second-newest I picture, and nothing more.
  ASSERT_FALSE(cut.empty());
  EXPECT_EQ(cut[0].type, 1);
  EXPECT_LE(cut.size(), 24u + 2u);
}

TEST(ReaderOutPoint, UnitAtTheOutPointIsTheLast) {
  const std::string path =
      tv3test::EnsureMedia("rd_out.mpg", {"-f",   "lavfi", "-i",   "testsrc=size=176x144:rate=25",
                                          "-f",   "lavfi", "-i",   "sine=f=440:r=48000",
                                          "-t",   "2",     "-c:v", "mpeg2video",
                                          "-g",   "12",    "-bf",  "2",
                                          "-c:a", "mp2",   "-f",   "vob"});
  ASSERT_FALSE(path.empty());
  const qvmpeg::CID video(0, 0xE0, 0), audio(0, 0xC0, 0);
  auto read = [&](int64_t out_point, std::vector<Pulled>& v, std::vector<Pulled>& a) {
    qvmpegrd::MpegReaderPtr reader = qvmpegrd::MpegReader::CreateInstance(MakeIndexer(path));
    reader->SetOutPoint(out_point);
    auto vb = readertest::Attach<qvmpegrd::MpegReaderVideoBranch>(reader, video);
    auto ab = readertest::Attach<qvmpegrd::MpegReaderAudioBranch>(reader, audio);
    reader->SafeActivate();
    vb->SafeActivate();
    ab->SafeActivate();
    v = readertest::PullAll(*vb);
    a = readertest::PullAll(*ab);
    reader->SafeInactivate();
  };
  std::vector<Pulled> v, a;
  read(-1, v, a);
  ASSERT_GT(v.size(), 20u);
  ASSERT_GT(a.size(), 20u);
  auto t = [](const Pulled& p) { return (p.flags & 2) ? p.dts : p.pts; };
  // Out at the decoding time of video unit 20: units up to it stay, audio to the same time.
  const int64_t out = t(v[20]);
  std::vector<Pulled> vc, ac;
  read(out, vc, ac);
  ASSERT_EQ(vc.size(), 21u);
  EXPECT_EQ(t(vc.back()), out);
  size_t expect_audio = 0;
  while (expect_audio < a.size() && t(a[expect_audio]) <= out) ++expect_audio;
  EXPECT_EQ(ac.size(), expect_audio);
  // One tick before it: that unit goes too.
  read(out - 1, vc, ac);
  EXPECT_EQ(vc.size(), 20u);
}

TEST(ReaderPoints, MinusOneMeansNone) {
  const std::string path = GopMedia(false);
  qvmpegrd::MpegReaderPtr reader = qvmpegrd::MpegReader::CreateInstance(MakeIndexer(path));
  EXPECT_EQ(reader->GetInPoint(), 0);
  EXPECT_EQ(reader->GetOutPoint(), -1);
  reader->SetInPoint(-1);
  reader->SetOutPoint(-1);
  EXPECT_EQ(reader->GetInPoint(), 0);
  EXPECT_EQ(reader->GetOutPoint(), -1);
  reader->SetInPoint(5);
  reader->SetOutPoint(7);
  EXPECT_EQ(reader->GetInPoint(), 5);
  EXPECT_EQ(reader->GetOutPoint(), 7);
}

}  // namespace
