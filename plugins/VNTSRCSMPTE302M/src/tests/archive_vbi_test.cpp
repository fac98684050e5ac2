// Server archives through the test host: pictures of the sizes that carry their VBI lines off
// by two come out with every line moved up by two, any other size comes out as decoded. The
// reference is the same program stream delivered as a plain file.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "host_fixture.h"
#include "tpihost/host.h"
#include "tv3test/support.h"
#ifdef VNTSRC302_HAVE_SAF_MAKER
#include "saf_maker.h"
#endif

#ifdef VNTSRC302_HAVE_SAF_MAKER
namespace {

// One delivery's result: the frame size the host reports for the video output and one byte buffer
// per delivered video sample. Size 0x0 with no frames means the source did not open.
struct Pictures {
  int width = 0;
  int height = 0;
  std::vector<std::vector<uint8_t>> frames;
};

// Runs a whole import of one file in a host of its own, so the archive and the plain run share no
// host object. Failures are recorded with EXPECT, since a function returning a value cannot use
// ASSERT; the caller's size checks then stop the test.
Pictures DeliverPictures(const std::string& path) {
  Pictures p;
  tpihost::Host host;
  EXPECT_TRUE(importtest::LoadImport(host));
  EXPECT_EQ(host.Initialize(), 0);
  const uintptr_t inst = host.CreateInstance();
  const int r = host.OpenSource(inst, path);
  EXPECT_EQ(r, 0) << host.ErrorText(inst, r);
  if (r != 0) {
    host.DestroyInstance(inst);
    return p;
  }
  host.UseDefaultFormats(inst);
  TPIStreamFormat video{};
  EXPECT_EQ(host.GetOutputFormat(inst, 0, &video), 0);
  p.width = video.video.width;
  p.height = video.video.height;
  host.KeepVideoData(true);
  EXPECT_EQ(host.Deliver(inst), 0);
  EXPECT_EQ(host.Statuses().back().type, TPI_STATUS_FINISHED);
  // The bytes are copied out here, so the pictures outlive the instance and the host.
  for (const tpihost::Delivered& s : host.Samples(0)) p.frames.push_back(s.data);
  host.DestroyInstance(inst);
  EXPECT_EQ(host.LiveSamples(), 0);
  return p;
}

// Encodes one second at 25 pictures per second, 25 in all. The size is part of the file name, so
// each case gets its own media file.
std::vector<uint8_t> ArchiveVideo(int width, int height) {
  const std::string size = std::to_string(width) + "x" + std::to_string(height);
  const std::string path =
      tv3test::EnsureMedia("archive_vbi_" + size + ".m2v",
                           {"-f", "lavfi", "-i", "testsrc=size=" + size + ":rate=25:duration=1",
                            "-c:v", "mpeg2video", "-g", "12", "-bf", "2", "-flags", "+cgop",
                            "-sc_threshold", "1000000000", "-b:v", "2M", "-f", "mpeg2video"});
  return tv3test::ReadFile(path);
}

struct ArchiveCase {
  int width;
  int height;
  bool corrected;
};

class ImportArchiveVbi : public ::testing::TestWithParam<ArchiveCase> {};

TEST_P(ImportArchiveVbi, PicturesShowTheLineCorrectionOnlyForTheArchiveSizes) {
  const ArchiveCase c = GetParam();
  const std::vector<uint8_t> es = ArchiveVideo(c.width, c.height);
  ASSERT_FALSE(es.empty());
  // One call supplies both the archive and the program stream it is compared with, so a difference
  // in the pictures comes from the import path, not from a second encode.
  const qvmpegrd_test::SafArchive saf = qvmpegrd_test::MakeSaf(es, qvmpegrd_test::SafOptions());
  tv3test::TempDir tmp;
  const std::string plain = tmp.File("clip.mpg"), archive = tmp.File("clip.saf");
  ASSERT_TRUE(tv3test::WriteFile(plain, saf.mpeg.data(), saf.mpeg.size()));
  ASSERT_TRUE(tv3test::WriteFile(archive, saf.file.data(), saf.file.size()));
  const Pictures ref = DeliverPictures(plain);
  const Pictures got = DeliverPictures(archive);
  ASSERT_EQ(ref.width, c.width);
  ASSERT_EQ(ref.height, c.height);
  // The filter does not change the advertised frame size.
  ASSERT_EQ(got.width, c.width);
  ASSERT_EQ(got.height, c.height);
  ASSERT_EQ(got.frames.size(), 25u);
  ASSERT_EQ(got.frames.size(), ref.frames.size());
  const size_t h = size_t(c.height);
  for (size_t f = 0; f < got.frames.size(); ++f) {
    const std::vector<uint8_t>& a = got.frames[f];
    const std::vector<uint8_t>& b = ref.frames[f];
    ASSERT_EQ(a.size(), b.size()) << "frame " << f;
    ASSERT_FALSE(a.empty());
    ASSERT_EQ(a.size() % h, 0u);
    if (!c.corrected) {
      EXPECT_TRUE(a == b) << "frame " << f;
      continue;
    }
    // A test picture whose lines were all alike would pass the line checks below even unshifted;
    // this rules that out.
    EXPECT_FALSE(a == b) << "frame " << f;
    const size_t row = a.size() / h;
    auto line = [&](const std::vector<uint8_t>& v, size_t y) {
      return std::vector<uint8_t>(v.begin() + ptrdiff_t(y * row),
                                  v.begin() + ptrdiff_t((y + 1) * row));
    };
    size_t moved = 0;
    // Stops two lines early so that y + 2 stays inside the picture: at height 512, y runs from 0
    // to 509, giving 510 matches.
    for (size_t y = 0; y + 2 < h; ++y) moved += line(a, y) == line(b, y + 2);
    EXPECT_EQ(moved, h - 2) << "frame " << f;
    EXPECT_TRUE(line(a, h - 2) == line(b, h - 1)) << "frame " << f;
    EXPECT_TRUE(line(a, h - 1) == line(b, h - 1)) << "frame " << f;
  }
}

INSTANTIATE_TEST_SUITE_P(Sizes, ImportArchiveVbi,
                         ::testing::Values(ArchiveCase{720, 512, true}, ArchiveCase{720, 608, true},
                                           ArchiveCase{720, 576, false}),
                         [](const auto& info) {
                           // Test names may hold only letters, digits and underscores and must be
                           // unique, as in 720x512.
                           return std::to_string(info.param.width) + "x" +
                                  std::to_string(info.param.height);
                         });

}  // namespace
#endif
